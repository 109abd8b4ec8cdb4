// Log lines to detections as a user pipes them: `normalize | sigma match |
// sigma correlate` over the bundled corpus and small fixtures. Routing that
// never loses a rule, event times read or reported, streamed results.
#include <gtest/gtest.h>

#include <libfastjson/json.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "run_veldra.h"

namespace {

std::string source_dir() { return std::string(VELDRA_SOURCE_DIR); }
std::string examples() { return source_dir() + "/examples"; }

veldra_run run(std::vector<std::string> args, std::string stdin_text = "") {
  veldra_call c;
  c.args = std::move(args);
  c.stdin_text = std::move(stdin_text);
  return run_veldra(c);
}

struct json_doc {
  fjson_object *o;
  explicit json_doc(const std::string &text) : o(fjson_tokener_parse(text.c_str())) {}
  ~json_doc() {
    if (o) fjson_object_put(o);
  }
  fjson_object *get(const char *path) const {
    fjson_object *cur = o;
    std::string p(path);
    size_t at = 0;
    while (cur && at <= p.size()) {
      size_t dot = p.find('.', at);
      if (dot == std::string::npos) dot = p.size();
      fjson_object *next = nullptr;
      if (!fjson_object_object_get_ex(cur, p.substr(at, dot - at).c_str(), &next)) return nullptr;
      cur = next;
      at = dot + 1;
    }
    return cur;
  }
  long long num(const char *path) const {
    fjson_object *v = get(path);
    return v ? fjson_object_get_int64(v) : -1;
  }
};

// Hits per rule title in a match document.
std::map<std::string, int> hits_by_title(const json_doc &d) {
  std::map<std::string, int> m;
  fjson_object *rows = d.get("rows");
  for (int i = 0; rows && i < fjson_object_array_length(rows); ++i) {
    fjson_object *hits = nullptr;
    fjson_object_object_get_ex(fjson_object_array_get_idx(rows, i), "hits", &hits);
    for (int k = 0; hits && k < fjson_object_array_length(hits); ++k) {
      fjson_object *t = nullptr;
      fjson_object_object_get_ex(fjson_object_array_get_idx(hits, k), "title", &t);
      ++m[t ? fjson_object_get_string(t) : ""];
    }
  }
  return m;
}

const char kWindowsRule[] = R"(title: Windows logon failure
name: win_fail
taxonomy: ecs
logsource:
  product: windows
  service: security
detection:
  selection:
    event.outcome: failure
  condition: selection
level: low
)";

// A rule is skipped for an event only when the event declares a source or
// category that contradicts the rule's logsource; an absent field never
// keeps a rule away.
TEST(Pipeline, RoutingNeverLosesARule) {
  temp_dir d;
  spill(d / "rules.yml", slurp(examples() + "/sigma/sshd.yml") + "---\n" + kWindowsRule);
  ASSERT_EQ(run({"sigma", "compile", d / "rules.yml", "-o", d / "rules.sigmac"}).status, 0);
  const std::string rb = examples() + "/linux-syslog.rb",
                    corpus = examples() + "/corpus/OpenSSH_2k.log";
  veldra_run plain = run({"normalize", "-r", rb, "-s", corpus, "-o", d / "plain.jsonl"});
  veldra_run stamped = run(
      {"normalize", "-r", rb, "-s", corpus, "--source-id", "linux-sshd", "-o", d / "stamped.jsonl"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  ASSERT_EQ(stamped.status, 0) << stamped.err;
  EXPECT_NE(slurp(d / "stamped.jsonl").find("\"product\":\"sshd\""), std::string::npos);

  veldra_run a = run({"sigma", "match", "--sigmac", d / "rules.sigmac", "--events", d / "plain.jsonl"});
  veldra_run b =
      run({"sigma", "match", "--sigmac", d / "rules.sigmac", "--events", d / "stamped.jsonl"});
  ASSERT_EQ(a.status, 0) << a.err;
  ASSERT_EQ(b.status, 0) << b.err;
  json_doc da(a.out), db(b.out);
  const auto ha = hits_by_title(da), hb = hits_by_title(db);
  // The break-in lines carry event.category intrusion_detection; the rule
  // for linux/sshd tests that category and sees all 85 of them.
  const std::string breakin = "SSH reverse mapping failed, possible break-in attempt";
  EXPECT_EQ(ha.at(breakin), 85);
  EXPECT_EQ(hb.at(breakin), 85);
  EXPECT_EQ(ha.at("SSH failed login"), hb.at("SSH failed login"));
  // Events that declare no source may be Windows events too; stamped ones
  // are not.
  EXPECT_GT(ha.count("Windows logon failure"), 0u);
  EXPECT_EQ(hb.count("Windows logon failure"), 0u);
  EXPECT_EQ(da.num("kpi.rules_skipped_by_routing"), 0);
  EXPECT_EQ(db.num("kpi.rules_skipped_by_routing"), 2000); // the Windows rule, once per event

  // The category dimension: a Sigma category is read in the ECS words
  // events use, and an event without one is never kept from a rule.
  spill(d / "cat.yml", R"(title: Process started
name: proc_start
taxonomy: ecs
logsource:
  category: process_creation
  product: linux
detection:
  selection:
    process.name: sshd
  condition: selection
level: low
)");
  ASSERT_EQ(run({"sigma", "compile", d / "cat.yml", "-o", d / "cat.sigmac"}).status, 0);
  struct {
    const char *event;
    int hits;
  } cases[] = {
      {R"({"process":{"name":"sshd"}})", 1},
      {R"({"process":{"name":"sshd"},"event":{"category":"process"}})", 1},
      {R"({"process":{"name":"sshd"},"event":{"category":["host","process"]}})", 1},
      {R"({"process":{"name":"sshd"},"event":{"category":"process_creation"}})", 1},
      {R"({"process":{"name":"sshd"},"event":{"category":"authentication"}})", 0},
      {R"({"process":{"name":"sshd"},"techno":"linux","product":"anything"})", 1},
      {R"({"process":{"name":"sshd"},"techno":"windows"})", 0},
  };
  for (const auto &c : cases) {
    veldra_run r = run({"sigma", "match", "--sigmac", d / "cat.sigmac", "--events", "-"}, c.event);
    ASSERT_EQ(r.status, 0) << r.err;
    json_doc m(r.out);
    EXPECT_EQ(m.num("kpi.hits"), c.hits) << c.event;
    EXPECT_EQ(m.num("kpi.rules_skipped_by_routing"), 1 - c.hits) << c.event;
  }
}

// A failed SSH login as `normalize` writes it (fields the demo rules read).
std::string failed_login(const std::string &ip, const std::string &time_member) {
  return "{" + time_member + (time_member.empty() ? "" : ",") +
         R"("event":{"category":"authentication","outcome":"failure"},"network":{"protocol":"ssh2"},)"
         R"("process":{"name":"sshd"},"source":{"ip":")" + ip + "\"}}\n";
}

struct demo_rules {
  temp_dir d;
  std::string sigmac, corr;
  demo_rules() {
    sigmac = d / "sshd.sigmac";
    corr = sigmac + ".corr.json";
    veldra_run c = run({"sigma", "compile", examples() + "/sigma/sshd.yml", "-o", sigmac});
    EXPECT_EQ(c.status, 0) << c.err;
  }
};

// Correlation places events by their time: twelve failures ten minutes apart
// never make ten in five minutes, whatever form the time is written in; an
// event without a readable time counts in no timespan and is reported.
TEST(Pipeline, CorrelationReadsTimeOrReportsIt) {
  demo_rules rules;
  struct {
    const char *name;
    int step_s;             // seconds between the failures
    const char *form;       // how the time is written
    long long fires, untimed;
  } cases[] = {
      {"IsoTenMinutesApart", 600, "iso", 0, 0},
      {"SyslogTenMinutesApart", 600, "syslog", 0, 0},
      {"EpochTenMinutesApart", 600, "epoch", 0, 0},
      {"IsoOneSecondApart", 1, "iso", 1, 0},
      {"SyslogOneSecondApart", 1, "syslog", 1, 0},
      {"NoTime", 1, "none", 0, 12},
      {"UnreadableTime", 1, "junk", 0, 12},
  };
  for (const auto &c : cases) {
    std::string events;
    for (int i = 0; i < 12; ++i) {
      const long long t = 1765349746 + static_cast<long long>(i) * c.step_s; // Dec 10 06:55:46 UTC
      char when[64] = "";
      time_t tt = static_cast<time_t>(t);
      struct tm tm;
      gmtime_r(&tt, &tm);
      const std::string form = c.form;
      if (form == "iso") strftime(when, sizeof when, "\"@timestamp\":\"%Y-%m-%dT%H:%M:%SZ\"", &tm);
      if (form == "syslog") strftime(when, sizeof when, "\"@timestamp\":\"%b %e %H:%M:%S\"", &tm);
      if (form == "epoch") snprintf(when, sizeof when, "\"@timestamp\":%lld", t);
      if (form == "junk") snprintf(when, sizeof when, "\"@timestamp\":\"soon\"");
      events += failed_login("10.0.0.1", when);
    }
    for (bool jsonl : {false, true}) {
      std::vector<std::string> args{"sigma", "correlate", "--sigmac", rules.sigmac, "--corr",
                                    rules.corr, "--events", "-"};
      if (jsonl) args.push_back("--jsonl");
      veldra_run r = run(args, events);
      ASSERT_EQ(r.status, 0) << c.name << r.err;
      const std::string kpi = jsonl ? lines_of(r.out).back() : r.out;
      json_doc doc(kpi);
      const char *fires = jsonl ? "kpi.fires" : "n_fires";
      const char *untimed = jsonl ? "kpi.events_without_time" : "events_without_time";
      EXPECT_EQ(doc.num(fires), c.fires) << c.name << " " << r.out;
      EXPECT_EQ(doc.num(untimed), c.untimed) << c.name;
      EXPECT_EQ(r.err.find("no readable time") != std::string::npos, c.untimed > 0)
          << c.name << r.err;
    }
  }
}

// A child veldra with its standard input and output on pipes.
using piped = veldra_piped;

// --jsonl writes each hit or fire as its event arrives, without waiting for
// the end of the input, and the statistics last.
TEST(Pipeline, JsonlStreamsResultsAsEventsArrive) {
  demo_rules rules;
  piped m({"sigma", "match", "--sigmac", rules.sigmac, "--events", "-", "--jsonl", "--with-event"});
  ASSERT_GT(m.pid, 0);
  const std::string ev = failed_login("10.0.0.9", "\"@timestamp\":\"2026-12-10T06:55:46Z\"");
  ASSERT_EQ(write(m.in, ev.data(), ev.size()), static_cast<ssize_t>(ev.size()));
  // The input stays open: the hit must come out all the same.
  const std::string first = m.read_lines(1, 20000);
  json_doc hit(first);
  EXPECT_EQ(hit.num("event"), 0) << first;
  ASSERT_NE(hit.get("title"), nullptr) << first;
  EXPECT_STREQ(fjson_object_get_string(hit.get("title")), "SSH failed login");
  EXPECT_STREQ(fjson_object_get_string(hit.get("level")), "low");
  EXPECT_STREQ(fjson_object_get_string(hit.get("fields.source.ip")), "10.0.0.9");
  std::string rest;
  EXPECT_EQ(m.finish(&rest), 0);
  json_doc kpi(rest);
  EXPECT_EQ(kpi.num("kpi.events"), 1) << rest;
  EXPECT_EQ(kpi.num("kpi.hits"), 1) << rest;

  // Correlation fires carry the group and the count.
  piped c({"sigma", "correlate", "--sigmac", rules.sigmac, "--corr", rules.corr, "--events", "-",
           "--jsonl"});
  std::string burst;
  for (int i = 0; i < 10; ++i)
    burst += failed_login("10.0.0.7", "\"@timestamp\":\"2026-12-10T06:55:4" + std::to_string(i) + "Z\"");
  ASSERT_EQ(write(c.in, burst.data(), burst.size()), static_cast<ssize_t>(burst.size()));
  const std::string fire_line = c.read_lines(1, 20000);
  json_doc fire(fire_line);
  EXPECT_EQ(fire.num("event"), 9) << fire_line;
  EXPECT_STREQ(fjson_object_get_string(fire.get("group")), "10.0.0.7");
  EXPECT_EQ(fire.num("count"), 10);
  EXPECT_STREQ(fjson_object_get_string(fire.get("corr_id")), "sshd_brute_force");
  EXPECT_EQ(c.finish(&rest), 0);
  EXPECT_EQ(json_doc(rest).num("kpi.fires"), 1) << rest;
}

// Both commands read what `normalize --keep-line` writes: the event is its
// "fields", never an empty event.
TEST(Pipeline, KeepLineOutputIsReadAsItsFields) {
  demo_rules rules;
  temp_dir d;
  const std::string rb = examples() + "/linux-syslog.rb",
                    corpus = examples() + "/corpus/OpenSSH_2k.log";
  ASSERT_EQ(run({"normalize", "-r", rb, "-s", corpus, "-o", d / "plain.jsonl"}).status, 0);
  ASSERT_EQ(run({"normalize", "-r", rb, "-s", corpus, "--keep-line", "-o", d / "kept.jsonl"}).status, 0);
  for (bool jsonl : {false, true}) {
    std::vector<std::string> base{"sigma", "match", "--sigmac", rules.sigmac, "--events"};
    if (jsonl) base.push_back("--jsonl");
    auto with = [&](const std::string &events) {
      std::vector<std::string> a = base;
      a.insert(a.begin() + 5, events);
      veldra_run r = run(a);
      EXPECT_EQ(r.status, 0) << r.err;
      return json_doc(jsonl ? lines_of(r.out).back() : r.out).num("kpi.hits");
    };
    const long long plain = with(d / "plain.jsonl");
    EXPECT_GT(plain, 700);
    EXPECT_EQ(with(d / "kept.jsonl"), plain);
  }
}

// Lines that cannot be read are named; everything else is written and the
// command ends with status 3.
TEST(Pipeline, BadEventLinesAreNamedAndTheRestWritten) {
  demo_rules rules;
  const std::string good = failed_login("10.0.0.1", "");
  const std::string in = "\xEF\xBB\xBF" + good + "\n  \r\nnot json\n" + good + "{\"a\":1} trailing\n" + good;
  veldra_run r = run({"sigma", "match", "--sigmac", rules.sigmac, "--events", "-", "--jsonl"}, in);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err,
            "veldra sigma match: line 4 of stdin: event JSON parse failed\n"
            "veldra sigma match: line 6 of stdin: event JSON parse failed\n");
  EXPECT_EQ(json_doc(lines_of(r.out).back()).num("kpi.hits"), 3) << r.out;

  veldra_run alone = run({"sigma", "match", "--sigmac", rules.sigmac, "--events", "-", "--with-event"}, good);
  EXPECT_EQ(alone.status, 3);
  EXPECT_EQ(alone.err, "veldra sigma match: --with-event needs --jsonl\n");
}

// --jobs reads and evaluates events on several threads and writes the same
// bytes as one job: hits in input order, bad lines named in order on
// standard error, the same statistics. The input spans several batches
// (over 2 MiB) with hits, misses and bad lines spread through it.
TEST(Pipeline, MatchJobsWriteWhatOneJobWrites) {
  demo_rules rules;
  temp_dir d;
  std::string in;
  for (int i = 0; i < 12000; ++i) {
    const std::string ip = "10.0." + std::to_string(i % 200) + "." + std::to_string(i % 7);
    if (i % 997 == 5)
      in += "not json " + std::to_string(i) + "\n";
    else if (i % 3 == 0)
      in += failed_login(ip, "\"@timestamp\":\"2026-12-10T06:55:46Z\"");
    else
      in += R"({"event":{"category":"network"},"message":")" + std::string(150, 'x') + ip + "\"}\n";
  }
  ASSERT_GT(in.size(), size_t(2) << 20);
  spill(d / "events.jsonl", in);
  std::vector<veldra_run> runs;
  for (const char *jobs : {"1", "2", "5"})
    runs.push_back(run({"sigma", "match", "--sigmac", rules.sigmac, "--events", d / "events.jsonl",
                        "--jsonl", "--with-event", "--jobs", jobs}));
  runs.push_back(run({"sigma", "match", "--sigmac", rules.sigmac, "--events", "-", "--jsonl",
                      "--with-event", "-j", "3"}, in));
  const veldra_run &one = runs[0];
  EXPECT_EQ(one.status, 3);
  EXPECT_EQ(json_doc(lines_of(one.out).back()).num("kpi.hits"), 4000 - 4) << lines_of(one.out).back();
  EXPECT_NE(one.err.find("line 6 of "), std::string::npos) << one.err;
  for (size_t k = 1; k < runs.size(); ++k) {
    EXPECT_EQ(runs[k].status, one.status) << k;
    EXPECT_TRUE(runs[k].out == one.out) << "jobs run " << k << " wrote other hits";
    // The run from standard input names it where the others name the file.
    const std::string err = std::regex_replace(runs[k].err, std::regex("of stdin:"),
                                               "of " + std::string(d / "events.jsonl") + ":");
    EXPECT_EQ(err, one.err) << k;
  }

  for (const char *bad : {"0", "257", "two", ""}) {
    veldra_run r = run({"sigma", "match", "--sigmac", rules.sigmac, "--events", d / "events.jsonl",
                        "--jsonl", "--jobs", bad});
    EXPECT_EQ(r.status, 3) << bad;
    EXPECT_EQ(r.err, std::string("veldra: --jobs takes a whole number from 1 to 256, not '") + bad + "'\n");
  }
}

// What the demo must find in the bundled OpenSSH lines, worked out from the
// raw lines alone: each rule's lines by a pattern of their own text, and the
// brute-force fires by counting failed logins per source address over the
// last five minutes as the correlation rule says (at least ten; a fire
// silences its address for five minutes).
struct demo_expectation {
  int failed = 0, invalid = 0, breakin = 0, fires = 0;
};

demo_expectation expect_from_raw_lines(const std::string &path) {
  const std::regex failed(R"(^(\w{3}) +(\d+) (\d\d):(\d\d):(\d\d) \S+ sshd\[\d+\]: )"
                          R"((message repeated \d+ times: \[ )?Failed [a-z]+ for .* from )"
                          R"(([0-9.]+) port \d+ ssh2\]?$)");
  const std::regex invalid(R"(sshd\[\d+\]: Invalid user .+ from [0-9.]+$)");
  const std::regex breakin(R"(sshd\[\d+\]: reverse mapping checking getaddrinfo for \S+ )"
                           R"(\[[0-9.]+\] failed - POSSIBLE BREAK-IN ATTEMPT!$)");
  demo_expectation e;
  struct group {
    std::vector<long> times;
    long quiet_until = -1;
  };
  std::map<std::string, group> groups;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    std::smatch m;
    if (std::regex_search(line, invalid)) ++e.invalid;
    if (std::regex_search(line, breakin)) ++e.breakin;
    if (!std::regex_match(line, m, failed)) continue;
    ++e.failed;
    const long t = std::stol(m[2]) * 86400 + std::stol(m[3]) * 3600 + std::stol(m[4]) * 60 +
                   std::stol(m[5]);
    group &g = groups[m[7]];
    g.times.push_back(t);
    std::erase_if(g.times, [t](long x) { return x < t - 300; });
    if (g.times.size() >= 10 && t >= g.quiet_until) {
      g.quiet_until = t + 300;
      ++e.fires;
    }
  }
  return e;
}

// The bundled demo end to end: the one-line pipeline of the README, from
// the corpus to the correlation fires, and the hits of each rule.
TEST(Pipeline, BundledDetectionDemo) {
  const std::string corpus = examples() + "/corpus/OpenSSH_2k.log";
  const demo_expectation want = expect_from_raw_lines(corpus);
  ASSERT_GT(want.failed, 0);
  ASSERT_GT(want.fires, 0);
  demo_rules rules;
  temp_dir d;
  const std::string bin = VELDRA_BIN;
  const std::string normalize = "'" + bin + "' normalize -r '" + examples() +
                                "/linux-syslog.rb' --source-id linux-sshd -s '" + corpus + "'";
  const std::string pipeline = normalize + " | '" + bin + "' sigma correlate --sigmac '" +
                               rules.sigmac + "' --corr '" + rules.corr +
                               "' --events - --jsonl > '" + (d / "fires.jsonl") + "'";
  ASSERT_EQ(system(pipeline.c_str()), 0);
  const auto fires = lines_of(slurp(d / "fires.jsonl"));
  ASSERT_FALSE(fires.empty());
  json_doc kpi(fires.back());
  EXPECT_EQ(kpi.num("kpi.fires"), want.fires) << fires.back();
  EXPECT_EQ(kpi.num("kpi.events_without_time"), 0);
  EXPECT_EQ(static_cast<long long>(fires.size()) - 1, want.fires);
  for (size_t i = 0; i + 1 < fires.size(); ++i) {
    json_doc f(fires[i]);
    EXPECT_STREQ(fjson_object_get_string(f.get("corr_id")), "sshd_brute_force");
    EXPECT_GE(f.num("count"), 10);
  }

  const std::string match = normalize + " | '" + bin + "' sigma match --sigmac '" + rules.sigmac +
                            "' --events - > '" + (d / "match.json") + "'";
  ASSERT_EQ(system(match.c_str()), 0);
  json_doc m(slurp(d / "match.json"));
  const auto hits = hits_by_title(m);
  EXPECT_EQ(hits.at("SSH failed login"), want.failed);
  EXPECT_EQ(hits.at("SSH login attempt for an unknown user"), want.invalid);
  EXPECT_EQ(hits.at("SSH reverse mapping failed, possible break-in attempt"), want.breakin);
  EXPECT_EQ(m.num("kpi.hits"), want.failed + want.invalid + want.breakin);
}

} // namespace
