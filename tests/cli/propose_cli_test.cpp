// `veldra propose` end to end: the lines it uses, refused input, the parser
// guess from the samples file name and where the proposal goes.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "core/veldra.h"
#include "run_veldra.h"

namespace {

veldra_run run(const std::vector<std::string> &args, const std::string &in = "") {
  return run_veldra({args, in, "", {}});
}

// The signature method reads the first 256 lines.
TEST(ProposeCli, UsesTheFirstLinesAndSaysSo) {
  temp_dir d;
  std::string many;
  for (int i = 0; i < 300; ++i) many += "user=u" + std::to_string(i) + "\n\r\n";
  spill(d / "many.log", many);
  veldra_run r = run({"propose", "--method", "signature", "-s", d / "many.log"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "veldra: propose used the first 256 of 300 sample lines\n");
  EXPECT_NE(r.out.find("\"n_lines\":256,\"example\":\"user=u0\""), std::string::npos);

  // A line of a lone carriage return is skipped; an empty line is a line,
  // its cluster refused with the reason, and it counts.
  spill(d / "cr.log", "deny\r\n\r\n\nallow\n");
  r = run({"propose", "--method", "signature", "-s", d / "cr.log"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\"lines\":[{\"spans\":[{\"field\":\"event.action\",\"type\":\"word\","
                       "\"text\":\"deny\"}]},{\"spans\":[]},{\"spans\":[{"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\"refused\":[{\"tag\":\"p1\",\"reason\":\"spec has no segments\"}]"),
            std::string::npos)
      << r.out;
  spill(d / "blank.log", std::string(300, '\n'));
  r = run({"propose", "--method", "signature", "-s", d / "blank.log"});
  EXPECT_EQ(r.err, "veldra: propose used the first 256 of 300 sample lines\n");

  // All lines used: nothing said. Standard input works as a file does.
  r = run({"propose", "--method", "signature", "-s", "-", "-o", d / "p.json"}, "user=u1\nuser=u2");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
  EXPECT_NE(slurp(d / "p.json").find("\"n_lines\":2,"), std::string::npos);
}

TEST(ProposeCli, RefusedInput) {
  temp_dir d;
  std::string nul = "user=a\n";
  nul += std::string(70000, 'x') + '\0' + "user=b\n";
  spill(d / "nul.log", nul);
  spill(d / "ok.log", "user=a\n");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"propose", "-s", d / "nul.log"},
       "veldra: " + d / "nul.log" + " holds a zero byte at offset 70007; it is not text and is refused\n"},
      {{"propose", "-s", "-", "--aliases", "-"},
       "veldra: stdin can feed only one input; name a file for the other\n"},
      {{"propose", "-s", d.path}, "veldra: cannot open " + d.path + ": Is a directory\n"},
  };
  for (const Case &c : cases) {
    veldra_run r = run(c.args);
    EXPECT_EQ(r.status, 3) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

// An overlay that is not one JSON object is refused before any work, by
// propose as by translate.
TEST(ProposeCli, BrokenOverlayIsRefusedAsTranslateRefusesIt) {
  temp_dir d;
  spill(d / "clean.log", "user=alice action=deny\n");
  spill(d / "x.rb", "version=2\nrule=:%srcip:ipv4%\n");
  const std::string deep = std::string(40, '[') + std::string(40, ']');
  const std::pair<const char *, std::string> overlays[] = {
      {"text.json", "not json at all"},
      {"cut.json", R"({"global":{"user":"user.name")"},
      {"array.json", R"([{"global":{}}])"},
      {"deep.json", "{\"global\":" + deep + "}"},
      {"two.json", "{} {}"},
  };
  for (const auto &[name, text] : overlays) {
    spill(d / name, text);
    veldra_run p = run({"propose", "-s", d / "clean.log", "--aliases", d / name});
    EXPECT_EQ(p.status, 3) << name;
    EXPECT_EQ(p.out, "") << name;
    EXPECT_EQ(p.err, "veldra: propose failed (bad aliases JSON: " + d / name +
                         " is not one JSON object)\n");
    veldra_run t = run({"translate", "-r", d / "x.rb", "--aliases", d / name});
    EXPECT_EQ(t.status, 3) << name;
    EXPECT_EQ(t.out, "") << name;
    EXPECT_EQ(t.err, "veldra: translate failed (bad aliases JSON?)\n") << name;
  }
}

TEST(ProposeCli, ParserGuessFromTheSamplesName) {
  temp_dir d;
  spill(d / "fw.log.txt", "k=10.0.0.1\n");
  spill(d / "aliases.json", R"({"by_parser":{"fw.log":{"k":"destination.ip"}}})");
  veldra_run r = run({"propose", "--method", "signature", "-s", d / "fw.log.txt", "--aliases", d / "aliases.json"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\"field\":\"destination.ip\""), std::string::npos) << r.out;
  // From standard input nothing is guessed.
  r = run({"propose", "--method", "signature", "-s", "-", "--aliases", d / "aliases.json"}, "k=10.0.0.1\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\"field\":\"source.ip\""), std::string::npos) << r.out;
}

// The miner, the default method: reads every line, says how many it read
// and how many templates it found, and its rulebase passes check on its own
// samples with both engines.
TEST(ProposeCli, MinerProposalPassesCheckOnItsSamples) {
  temp_dir d;
  std::string lines;
  for (int i = 0; i < 300; ++i) {
    lines += "Dec 10 06:55:" + std::to_string(10 + i % 50) + " gw sshd[" + std::to_string(100 + i) +
             "]: Accepted password for u" + std::to_string(i % 7) + " from 10.0.0." +
             std::to_string(i % 250) + " port " + std::to_string(1024 + i) + " ssh2\n";
    lines += "2024-01-02 10:00:0" + std::to_string(i % 10) + ",123 - WARN  [Worker:" +
             std::to_string(i) + ":Pool@12] - queue size=" + std::to_string(i * 3) + "\n";
  }
  spill(d / "s.log", lines);
  veldra_run r = run({"propose", "-s", d / "s.log"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("\"method\":\"miner\",\"lines_read\":600,\"templates\":2,"),
            std::string::npos)
      << r.out.substr(0, 300);
  fjson_object *doc = vdr_json_parse_doc(r.out.c_str(), r.out.size());
  ASSERT_NE(doc, nullptr);
  fjson_object *rb = nullptr;
  ASSERT_TRUE(fjson_object_object_get_ex(doc, "rulebase", &rb));
  spill(d / "p.rb", fjson_object_get_string(rb));
  fjson_object_put(doc);
  veldra_run c = run({"check", "-r", d / "p.rb", "-s", d / "s.log", "--format", "json"});
  EXPECT_EQ(c.status, 0) << c.out.substr(0, 600);
  EXPECT_NE(c.out.find("\"unparsed\":0,\"coverage-gap\":0,\"turbo-only\":0,\"divergence\":0"),
            std::string::npos)
      << c.out.substr(0, 600);

  // --max-lines stops the reading there and says so.
  r = run({"propose", "-s", d / "s.log", "--max-lines", "10"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "veldra: propose used the first 10 of 600 sample lines\n");
  EXPECT_NE(r.out.find("\"lines_read\":10,"), std::string::npos);
}

TEST(ProposeCli, MethodAndMaxLinesAreChecked) {
  temp_dir d;
  spill(d / "s.log", "a 1\n");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--method", "drain"}, "veldra: --method takes miner or signature, not 'drain'\n"},
      {{"--max-lines", "0"}, "veldra: --max-lines takes a whole number from 1 up, not '0'\n"},
      {{"--max-lines", "-3"}, "veldra: --max-lines takes a whole number from 1 up, not '-3'\n"},
      {{"--max-lines", "9x"}, "veldra: --max-lines takes a whole number from 1 up, not '9x'\n"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = {"propose", "-s", d / "s.log"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    veldra_run r = run(args);
    EXPECT_EQ(r.status, 3) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // The signature method keeps its own limit under a larger --max-lines.
  veldra_run r = run({"propose", "-s", d / "s.log", "--method", "signature", "--max-lines", "999"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("\"method\""), std::string::npos);
}

} // namespace
