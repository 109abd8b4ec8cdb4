// Template miner: grouping accuracy on a real set, the rules it proposes
// (each line parsed by its own template's rule), names only with evidence,
// and the grouping accuracy measure itself.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/miner.h"
#include "core/veldra.h"
#include "../cli/run_veldra.h"

namespace {

struct Mined {
  fjson_object *root = nullptr;
  std::string rulebase;
  explicit Mined(const std::string &samples) {
    char *p = vdr_miner_propose(samples.c_str(), nullptr, nullptr);
    EXPECT_NE(p, nullptr);
    if (!p) return;
    root = vdr_json_parse_doc(p, strlen(p));
    vdr_free(p);
    EXPECT_NE(root, nullptr);
    rulebase = str("rulebase");
  }
  ~Mined() {
    if (root) fjson_object_put(root);
  }
  fjson_object *get(const char *k) const {
    fjson_object *v = nullptr;
    return root && fjson_object_object_get_ex(root, k, &v) ? v : nullptr;
  }
  std::string str(const char *k) const {
    fjson_object *v = get(k);
    return v ? fjson_object_get_string(v) : "";
  }
  long num(const char *k) const { return get(k) ? fjson_object_get_int64(get(k)) : -1; }
  // The rule line of a tag.
  std::string rule(const std::string &tag) const {
    for (const std::string &l : vdr_text_lines(rulebase))
      if (l.rfind("rule=" + tag + ":", 0) == 0) return l;
    return "";
  }
};

// The floor on a real set: proposing from all its lines and parsing them with
// the proposal groups the lines as their true events do.
TEST(Miner, GroupingAccuracyFloorOnHdfs) {
  const std::string dir = VELDRA_SOURCE_DIR "/bench/loghub/";
  const std::string text = slurp(dir + "HDFS_2k.log");
  const std::vector<std::string> lines = vdr_text_lines(text);
  const std::vector<std::string> truth = vdr_text_lines(slurp(dir + "HDFS_2k.eventids"));
  ASSERT_EQ(lines.size(), 2000u);
  ASSERT_EQ(truth.size(), 2000u);
  Mined m(text);
  EXPECT_EQ(m.num("lines_read"), 2000);
  const std::vector<std::string> tags = vdr_rule_tags(m.rulebase.c_str(), lines);
  ASSERT_EQ(tags.size(), lines.size());
  size_t parsed = 0;
  for (const std::string &t : tags) parsed += !t.empty();
  EXPECT_EQ(parsed, lines.size());
  EXPECT_GE(vdr_grouping_accuracy(truth, tags), 0.99);
}

// Lines of two events each group by event whatever their values; every line
// is parsed by the rule of its own template, and names come from evidence.
TEST(Miner, GroupsByEventAndNamesWithEvidence) {
  const std::string text =
      "Dec 10 06:55:46 LabSZ sshd[24200]: Failed password for root from 173.234.31.186 port 38926 ssh2\n"
      "Dec 10 06:55:48 LabSZ sshd[24202]: Failed password for root from 10.0.0.7 port 4022 ssh2\n"
      "Dec 10 07:01:02 LabSZ sshd[24210]: Connection closed by 10.0.0.9 [preauth]\n"
      "Dec  1 07:01:05 LabSZ sshd[24211]: Connection closed by 10.0.0.12 [preauth]\r\n"
      "<34>1 2003-10-11T22:14:15.003Z mymachine su 77 ID47 - user=alice took 12 ms\n"
      "<34>1 2003-10-11T22:15:15.003Z mymachine su 78 ID47 - user=bob took 7 ms\n"
      "node R02-M1-N0-C:J12-U11 state up\n"
      "node R23-M0-NE-C:J05-U01 state up\n"
      "\n";
  Mined m(text);
  EXPECT_EQ(m.num("lines_read"), 9);
  EXPECT_EQ(m.num("templates"), 4);
  const std::vector<std::string> lines = vdr_text_lines(text);
  const std::vector<std::string> tags = vdr_rule_tags(m.rulebase.c_str(), lines);
  const std::vector<std::string> want = {"p0", "p0", "p1", "p1", "p2", "p2", "p3", "p3", ""};
  EXPECT_EQ(tags, want) << m.rulebase;

  // The syslog header as one typed unit, the program as a literal that the
  // rule annotates; "from" and "port" name what follows them; a value with no
  // evidence gets a neutral name; "password" tells the category.
  EXPECT_EQ(m.rule("p0"),
            "rule=p0:%@timestamp:date-rfc3164% %host.name:word% "
            "sshd[%process.pid:number{\"format\":\"number\"}%]: Failed password for root from "
            "%source.ip:ipv4% port %source.port:number{\"format\":\"number\"}% %labels.var6:rest%");
  EXPECT_NE(m.rulebase.find("annotate=p0:+process.name=\"sshd\"\n"
                            "annotate=p0:+event.category=\"authentication\"\n"),
            std::string::npos);
  // An address with no word before it that says its direction is neutral.
  EXPECT_NE(m.rule("p1").find("closed by %labels.var4:ipv4% [preauth]"), std::string::npos);
  // RFC 5424: the header's fields, the key=value value named through the
  // alias table, no category without evidence.
  EXPECT_EQ(m.rule("p2"),
            "rule=p2:<%log.syslog.priority:number{\"format\":\"number\"}%>1 "
            "%@timestamp:date-rfc5424% %host.name:word% su %log.syslog.procid:word% "
            "%log.syslog.msgid:word% - user=%user.name:word% took "
            "%labels.var7:number{\"format\":\"number\"}% ms");
  EXPECT_EQ(m.rulebase.find("annotate=p2:+event.category"), std::string::npos);
  // A varying value before ":" (no char-to delimiter) is one word to the
  // next blank.
  EXPECT_EQ(m.rule("p3"), "rule=p3:node %labels.var1:word% state up");
}

// Lines of one event with different words are one template only when nearly
// all their constant tokens agree; a field before a separator other than a
// blank is a char-to field, and a line whose value holds that separator
// does not join (its rule would not match it).
TEST(Miner, WhenLinesJoinATemplate) {
  struct Case {
    std::string text;
    long templates;
  } cases[] = {
      {"job 1 done\njob 2 failed\n", 2},
      {"a b c d e f g h i j k 1\na b c d e f g h i j X 2\n", 1},
      {"id=4,state=up\nid=5,state=up\n", 1},
      {"[app1|main] start\n[app2|main] start\n", 1},
      {"k=a1 v\nk=a,2 v\n", 2},
      // a "-" inside a word stays in it, whatever digits are around it
      {"load /a/run1-4096 ok\nload /b/run7-12 ok\n", 1},
  };
  for (const Case &c : cases) {
    Mined m(c.text);
    EXPECT_EQ(m.num("templates"), c.templates) << c.text << m.rulebase;
    const std::vector<std::string> lines = vdr_text_lines(c.text);
    const std::vector<std::string> tags = vdr_rule_tags(m.rulebase.c_str(), lines);
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_NE(tags[i], "") << lines[i] << m.rulebase;
  }
}

TEST(Miner, GroupingAccuracy) {
  // Events A (3 lines) and B (1 line).
  const std::vector<std::string> truth = {"A", "A", "B", "A"};
  struct Case {
    std::vector<std::string> tags;
    double ga;
  } cases[] = {
      {{"x", "x", "y", "x"}, 1.0},
      {{"x", "x", "x", "x"}, 0.0},  // one group holds both events
      {{"x", "x", "y", "z"}, 0.25}, // A split
      {{"x", "x", "", "x"}, 1.0},   // an unparsed line is a group of its own
      {{"", "x", "y", "x"}, 0.25},
  };
  for (const Case &c : cases) EXPECT_DOUBLE_EQ(vdr_grouping_accuracy(truth, c.tags), c.ga);
}

// A number before "-" and a digit is a field of its own: a stamp such as
// "20171223-22:15:29:606" is numbers and separators, so the event's text after
// it stays literal and lines group by event, not by the shape of the stamp.
TEST(Miner, NumbersJoinedByADashAreFieldsOfTheirOwn) {
  const std::string text =
      "20171223-22:15:29:606|Step_LSC|30002312|onStandStepChanged 3579\n"
      "20171224-0:0:0:216|Step_LSC|30002312|onStandStepChanged 12\n"
      "20171223-22:15:29:636|Step_SPUtils|30002312|setTodayTotalDetailSteps=1514038440000##7007\n"
      "20171223-22:15:29:950|Step_SPUtils|30002312|setTodayTotalDetailSteps=1514038440000##7008\n"
      "20171223-22:19:58:428|HiH_HiBroadcastUtil|30002312|sendSyncFailedBroadcast\n";
  Mined m(text);
  const std::vector<std::string> lines = vdr_text_lines(text);
  const std::vector<std::string> tags = vdr_rule_tags(m.rulebase.c_str(), lines);
  ASSERT_EQ(tags.size(), 5u);
  EXPECT_EQ(tags[0], tags[1]) << m.rulebase;
  EXPECT_EQ(tags[2], tags[3]) << m.rulebase;
  EXPECT_NE(tags[0], tags[2]) << m.rulebase;
  EXPECT_NE(tags[4], tags[0]) << m.rulebase;
  EXPECT_NE(tags[4], tags[2]) << m.rulebase;
  for (const std::string &t : tags) EXPECT_NE(t, "") << m.rulebase;
  EXPECT_NE(m.rule(tags[0]).find("|Step_LSC|"), std::string::npos) << m.rule(tags[0]);
}

} // namespace

// Lines of one event whose chunk between blanks differs in inner structure
// (a thread name) have one rule, the chunk a word field (the rest at the end
// of the line); lines of other events stay apart: a word differs, a chunk is
// constant in one and varies in the other, or too little is shared.
TEST(Miner, MergesTemplatesOfOneEventAcrossAChunk) {
  const std::string zk =
      "2015-07-30 17:55:26,200 - WARN  [WorkerSender[myid=1]:QuorumCnxManager@368] - Cannot open channel to 2 at election address /10.10.34.12:3888\n"
      "2015-07-30 17:56:26,201 - WARN  [WorkerSender[myid=1]:QuorumCnxManager@368] - Cannot open channel to 3 at election address /10.10.34.13:3888\n"
      "2015-07-30 23:44:58,183 - WARN  [QuorumPeer[myid=1]/0:0:0:0:0:0:0:0:2181:QuorumCnxManager@368] - Cannot open channel to 2 at election address /10.10.34.12:3888\n"
      "2015-07-30 23:45:58,184 - WARN  [QuorumPeer[myid=1]/0:0:0:0:0:0:0:0:2181:QuorumCnxManager@368] - Cannot open channel to 3 at election address /10.10.34.13:3888\n"
      "2015-07-30 23:46:58,185 - WARN  [WorkerSender[myid=1]:QuorumCnxManager@368] - Cannot send packet to 2 at election address /10.10.34.12:3888\n"
      "2015-07-30 23:47:58,186 - WARN  [QuorumPeer[myid=1]/0:0:0:0:0:0:0:0:2181:QuorumCnxManager@368] - Cannot send packet to 2 at election address /10.10.34.12:3888\n";
  struct Case {
    std::string text;
    std::vector<int> groups; // lines of one number share a rule
    std::string in_rule;     // in the rule of the first line
  } cases[] = {
      {zk, {0, 0, 0, 0, 1, 1}, "WARN  [%labels.var4:word% - Cannot open channel to "},
      {"job done by peer [a[1]:x]\njob done by peer [b/2:3:x]\n", {0, 0}, " peer [%labels.var1:rest%"},
      // the constant head of the chunk stays literal, so the key still names the value
      {"auth failure; logname= uid=0 euid=0 tty=ssh ruser= rhost=173.234.31.186 x\n"
       "auth failure; logname= uid=0 euid=0 tty=ssh ruser= rhost=ec2-54-222-1-2.cn-north-1.aws.com.cn x\n",
       {0, 0}, " ruser= rhost=%"},
      // the words of a chunk of one shape differ
      {"22:19:58|Store|bulkSave() size = 4,total = 30\n"
       "22:19:59|Store|saveStat() size = 1,total = 48\n",
       {0, 1}, ""},
      // a constant chunk against a varying one of another shape
      {"- 11 RAS KERNEL FATAL force load/store alignment...0\n"
       "- 12 RAS KERNEL FATAL dbcr0=0x0 dbsr=0x1 ccr0=0x4\n",
       {0, 1}, ""},
      // all the message varies: what is shared is the header's
      {"- 11 RAS KERNEL FATAL lr:00004ed0 cr:28244842 xer:2 ctr:8\n"
       "- 12 RAS KERNEL FATAL r24=0x0f r25=0x03 r26=0x0f r27=0xff\n",
       {0, 1}, ""},
  };
  for (const Case &c : cases) {
    Mined m(c.text);
    const std::vector<std::string> lines = vdr_text_lines(c.text);
    const std::vector<std::string> tags = vdr_rule_tags(m.rulebase.c_str(), lines);
    ASSERT_EQ(tags.size(), c.groups.size()) << c.text;
    for (size_t i = 0; i < tags.size(); ++i) {
      EXPECT_NE(tags[i], "") << lines[i] << "\n" << m.rulebase;
      for (size_t j = 0; j < i; ++j) {
        EXPECT_EQ(tags[i] == tags[j], c.groups[i] == c.groups[j])
            << lines[j] << "\n" << lines[i] << "\n" << m.rulebase;
      }
    }
    if (!c.in_rule.empty()) {
      EXPECT_NE(m.rule(tags[0]).find(c.in_rule), std::string::npos) << m.rule(tags[0]);
    }
  }
}
