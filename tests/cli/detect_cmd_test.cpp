// `veldra detect` run as a user runs it: the same hits and fires as the pipe
// `normalize | sigma match --jsonl` and `normalize | sigma correlate --jsonl`
// on the bundled corpus and on generated streams, whatever the number of
// threads; streamed output; failures and their exit statuses.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "run_veldra.h"

namespace {

std::string examples() { return std::string(VELDRA_SOURCE_DIR) + "/examples"; }

veldra_run run(std::vector<std::string> args, std::string stdin_text = "") {
  veldra_call c;
  c.args = std::move(args);
  c.stdin_text = std::move(stdin_text);
  return run_veldra(c);
}

// Rules on what the bundled rulebase extracts, beside the bundled sshd
// rules: values with bytes the JSON text escapes (a broken byte 0xff is
// written \u00ff, which reads back as U+00FF), numbers with a fraction,
// array elements, booleans, tags, unparsed lines; and a correlation that
// groups by a field.
const char kRules[] = R"(
---
title: Odd user names
name: odd_user
taxonomy: ecs
logsource:
  product: linux
detection:
  sel:
    user.name|contains:
      - "\u00e9"
      - "\u00ff"
      - '"'
      - "\t"
  condition: sel
level: medium
---
title: Ratio with a fraction
name: ratio
taxonomy: ecs
detection:
  sel:
    ratio|startswith: '1.'
  condition: sel
level: low
---
title: Second item
name: item
taxonomy: ecs
detection:
  sel:
    items[1]: '2'
  condition: sel
level: low
---
title: Flag set
name: flag
taxonomy: ecs
detection:
  sel:
    flag: 'true'
  condition: sel
level: low
---
title: Tagged web
name: web_tag
taxonomy: ecs
detection:
  sel:
    tags[0]: web
  condition: sel
level: informational
---
title: Unparsed noise
name: noise
taxonomy: ecs
detection:
  sel:
    unparsed-data|contains: zz
  condition: sel
level: informational
---
title: High source port
name: high_port
taxonomy: ecs
detection:
  sel:
    source.port|gte: 50000
  condition: sel
level: low
---
title: Odd users from one address
name: odd_burst
correlation:
  type: event_count
  rules:
    - odd_user
  group-by:
    - source.ip
  timespan: 10m
  condition:
    gte: 3
level: high
)";

struct rules_db {
  temp_dir d;
  std::string sigmac, corr;
  rules_db() {
    spill(d / "rules.yml", slurp(examples() + "/sigma/sshd.yml") + kRules);
    sigmac = d / "rules.sigmac";
    corr = sigmac + ".corr.json";
    veldra_run c = run({"sigma", "compile", d / "rules.yml", "-o", sigmac, "--allow-unmapped"});
    EXPECT_EQ(c.status, 0) << c.err;
  }
};

// The numbers of the lines normalize writes an object for (from 1): every
// non-empty line, a carriage return before the line feed dropped.
std::vector<size_t> event_lines(const std::string &text) {
  std::vector<size_t> v;
  size_t line = 0;
  for (size_t p = 0; p < text.size();) {
    size_t e = text.find('\n', p);
    if (e == std::string::npos) e = text.size();
    ++line;
    size_t n = e - p;
    if (n && text[p + n - 1] == '\r') --n;
    if (n) v.push_back(line);
    p = e + 1;
  }
  return v;
}

// A pipe's result lines (its statistics left out) with the event index
// made the line number, each with that number.
std::vector<std::pair<size_t, std::string>> as_lines(const std::string &out,
                                                     const std::vector<size_t> &lines) {
  std::vector<std::pair<size_t, std::string>> v;
  for (const std::string &l : lines_of(out)) {
    if (l.rfind("{\"kpi\":", 0) == 0) continue;
    EXPECT_EQ(l.rfind("{\"event\":", 0), 0u) << l;
    const size_t comma = l.find(',');
    const size_t event = std::stoul(l.substr(9, comma - 9));
    EXPECT_LT(event, lines.size());
    const size_t n = event < lines.size() ? lines[event] : 0;
    v.emplace_back(n, "{\"line\":" + std::to_string(n) + l.substr(comma));
  }
  return v;
}

// Runs detect on the samples and the pipe of three commands, and expects
// the same results: detect's hits of a line, then its fires, in line order.
// Returns detect's output.
std::string expect_same_as_pipe(const rules_db &rules, const std::string &rb,
                                const std::string &samples, const std::vector<std::string> &extra) {
  temp_dir d;
  std::vector<std::string> norm{"normalize", "-r", rb, "-s", samples, "-o", d / "events.jsonl"};
  norm.insert(norm.end(), extra.begin(), extra.end());
  const veldra_run n = run(norm);
  EXPECT_EQ(n.status, 0) << n.err;
  const veldra_run m = run({"sigma", "match", "--sigmac", rules.sigmac, "--events",
                            d / "events.jsonl", "--jsonl", "--with-event"});
  const veldra_run c = run({"sigma", "correlate", "--sigmac", rules.sigmac, "--corr", rules.corr,
                            "--events", d / "events.jsonl", "--jsonl", "--with-event"});
  EXPECT_EQ(m.status, 0) << m.err;
  EXPECT_EQ(c.status, 0) << c.err;
  const std::vector<size_t> lines = event_lines(slurp(samples));
  const auto hits = as_lines(m.out, lines), fires = as_lines(c.out, lines);
  std::vector<std::string> want;
  for (size_t h = 0, f = 0; h < hits.size() || f < fires.size();)
    if (f == fires.size() || (h < hits.size() && hits[h].first <= fires[f].first))
      want.push_back(hits[h++].second);
    else
      want.push_back(fires[f++].second);

  std::string first;
  for (const char *jobs : {"1", "3"}) {
    std::vector<std::string> args{"detect", "-r", rb, "--sigmac", rules.sigmac, "--corr",
                                  rules.corr, "-s", samples, "--with-event", "--jobs", jobs};
    args.insert(args.end(), extra.begin(), extra.end());
    const veldra_run r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> got = lines_of(r.out);
    EXPECT_FALSE(got.empty());
    if (got.empty()) return "";
    EXPECT_EQ(got.back().rfind("{\"kpi\":{\"lines\":", 0), 0u) << got.back();
    got.pop_back();
    EXPECT_EQ(got.size(), want.size()) << "--jobs " << jobs;
    size_t differ = 0;
    for (size_t i = 0; i < got.size() && i < want.size() && differ < 5; ++i)
      if (got[i] != want[i]) {
        ++differ;
        ADD_FAILURE() << "--jobs " << jobs << ", result " << i << "\n detect: " << got[i]
                      << "\n pipe:   " << want[i];
      }
    if (first.empty())
      first = r.out;
    else
      EXPECT_TRUE(first == r.out) << "--jobs 3 differs from --jobs 1";
  }
  return first;
}

TEST(Detect, SameResultsAsThePipeOnTheBundledCorpus) {
  rules_db rules;
  temp_dir d;
  std::string all;
  for (const char *f : {"/corpus/OpenSSH_2k.log", "/corpus/Linux_2k.log", "/samples.log",
                        "/structured.log"}) {
    all += slurp(examples() + f);
    if (!all.empty() && all.back() != '\n') all += '\n';
  }
  spill(d / "all.log", all);
  const std::string out = expect_same_as_pipe(rules, examples() + "/linux-syslog.rb", d / "all.log",
                                              {"--source-id", "linux-sshd"});
  EXPECT_NE(out.find("\"corr_id\":\"sshd_brute_force\""), std::string::npos);
  EXPECT_NE(out.find("\"title\":\"Tagged web\""), std::string::npos);
}

// Generated lines: the corpus's own shapes with values that the JSON text
// escapes or changes (non-ASCII, broken UTF-8, quotes, tabs), JSON payloads
// with fractions, exponents, arrays, nulls, booleans, dotted and repeated
// keys, and lines no rule matches, blank lines and CRLF.
TEST(Detect, SameResultsAsThePipeOnGeneratedStreams) {
  rules_db rules;
  std::mt19937 rng(20261213);
  auto pick = [&rng](const std::vector<std::string> &v) { return v[rng() % v.size()]; };
  const std::vector<std::string> users = {"root", "b\xc3\xa9la", "x\xffy", "say\"hi\"", "tab\tbed",
                                          "zz top", "admin", "\xe2\x82\xac"};
  const std::vector<std::string> ips = {"10.0.0.1", "10.0.0.2", "192.0.2.9"};
  const std::vector<std::string> payloads = {
      R"({"ratio":1.5,"items":[1,2,3],"flag":true,"user":{"name":"ann"}})",
      R"({"ratio":1e3,"items":[],"flag":false,"x":null})",
      R"({"ratio":0.1,"items":["a","2"],"a.b":"dotted","a":{"c":1}})",
      R"({"user":{"name":"r\u00e9my"},"user":{"name":"dup"},"client":{"ip":"10.0.0.1","port":50001}})",
      R"({"deep":{"a":{"b":{"c":{"d":[{"e":1.25}]}}}},"n":-0,"big":123456789012345678901})",
      R"({"":"empty key","items":[null,2],"flag":"true","tags":"mine"})",
  };
  std::string text;
  for (int i = 0; i < 3000; ++i) {
    const int sec = i / 4;
    char ts[32];
    snprintf(ts, sizeof ts, "Dec 10 %02d:%02d:%02d", 6 + sec / 3600, (sec / 60) % 60, sec % 60);
    switch (rng() % 6) {
    case 0:
    case 1:
      text += std::string(ts) + " LabSZ sshd[24200]: Failed password for " + pick(users) +
              " from " + pick(ips) + " port " + std::to_string(40000 + rng() % 20000) + " ssh2";
      break;
    case 2:
      text += std::string(ts) + " LabSZ sshd[24200]: Invalid user " + pick(users) + " from " +
              pick(ips);
      break;
    case 3:
      text += (rng() % 2 ? "RAW " : "NESTED ") + pick(payloads);
      break;
    case 4:
      text += "zz garbage " + std::to_string(rng()) + (rng() % 2 ? " \xc3\x28" : "");
      break;
    default:
      text += (rng() % 2) ? "" : "   ";
      break;
    }
    text += (rng() % 5 == 0) ? "\r\n" : "\n";
  }
  temp_dir d;
  spill(d / "gen.log", text);
  // JSON payloads kept whole: merged into the event, or under one name.
  spill(d / "gen.rb", slurp(examples() + "/linux-syslog.rb") +
                          "prefix=\nrule=:RAW %.:json%\nrule=web:NESTED %payload:json%\n");
  const std::string out = expect_same_as_pipe(rules, d / "gen.rb", d / "gen.log", {});
  for (const char *title : {"Odd user names", "Ratio with a fraction", "Second item", "Flag set",
                            "Unparsed noise", "High source port", "Odd users from one address"})
    EXPECT_NE(out.find(std::string("\"title\":\"") + title + "\""), std::string::npos) << title;
}

// Unmatched lines are counted in the statistics and named on standard
// error; they are matched as their unparsed result all the same.
TEST(Detect, UnparsedLinesAreCountedNotDropped) {
  rules_db rules;
  const veldra_run r = run({"detect", "-r", examples() + "/linux-syslog.rb", "--sigmac",
                            rules.sigmac, "-j", "2"},
                           "zz one\n\nDec 10 06:55:46 LabSZ sshd[1]: Invalid user bob from 10.0.0.1\r\nzz two");
  ASSERT_EQ(r.status, 0) << r.err;
  const auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_EQ(lines[0].rfind("{\"line\":1,", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("\"title\":\"Unparsed noise\""), std::string::npos);
  EXPECT_EQ(lines[1].rfind("{\"line\":3,", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind("{\"line\":4,", 0), 0u) << lines[2];
  EXPECT_NE(lines[3].find("\"lines\":4,\"events\":3,\"unparsed\":2,\"hits\":3"), std::string::npos)
      << lines[3];
  EXPECT_NE(r.err.find("2 of 3 lines matched no rule"), std::string::npos) << r.err;
}

// A hit is written while the input stays open, and a correlation fire as
// soon as its last event is read.
TEST(Detect, ResultsLeaveWhenTheInputPauses) {
  rules_db rules;
  veldra_piped p({"detect", "-r", examples() + "/linux-syslog.rb", "--sigmac", rules.sigmac,
                  "--corr", rules.corr, "--source-id", "linux-sshd", "-j", "2"});
  ASSERT_GT(p.pid, 0);
  std::string burst;
  for (int i = 0; i < 10; ++i)
    burst += "Dec 10 06:55:4" + std::to_string(i) +
             " LabSZ sshd[1]: Failed password for root from 10.9.9.9 port 22 ssh2\n";
  ASSERT_EQ(write(p.in, burst.data(), burst.size()), static_cast<ssize_t>(burst.size()));
  const std::string got = p.read_lines(11, 20000);
  const auto lines = lines_of(got);
  ASSERT_EQ(lines.size(), 11u) << got;
  EXPECT_EQ(lines[9].rfind("{\"line\":10,\"rule_id\":1,", 0), 0u) << lines[9];
  EXPECT_EQ(lines[10].rfind("{\"line\":10,\"corr_id\":\"sshd_brute_force\"", 0), 0u) << lines[10];
  EXPECT_NE(lines[10].find("\"group\":\"10.9.9.9\",\"count\":10"), std::string::npos) << lines[10];
  std::string rest;
  EXPECT_EQ(p.finish(&rest), 0);
  EXPECT_NE(rest.find("\"fires\":1"), std::string::npos) << rest;
}

TEST(Detect, FailuresAndTheirExitStatuses) {
  rules_db rules;
  temp_dir d;
  const std::string rb = examples() + "/linux-syslog.rb";
  spill(d / "v1.rb", "rule=:%a:word%\n");
  spill(d / "broken.rb", "version=2\nrule=:%a:nosuchtype%\n");
  spill(d / "bad.sigmac", "not a database");
  spill(d / "lines.log", "x\n");
  spill(d / "other.yml", slurp(examples() + "/sigma/sshd.yml") + kRules + R"(---
title: One more
name: one_more
taxonomy: ecs
detection:
  sel:
    a: b
  condition: sel
)");
  ASSERT_EQ(run({"sigma", "compile", d / "other.yml", "-o", d / "other.sigmac",
                 "--allow-unmapped"}).status, 0);
  struct failure {
    std::vector<std::string> args;
    int status;
    const char *message;
  };
  const std::vector<failure> cases = {
      {{"-r", rb}, 3, "detect needs --rulebase and --sigmac"},
      {{"-r", d / "v1.rb", "--sigmac", rules.sigmac}, 5, "is not a version=2 rulebase"},
      {{"-r", d / "broken.rb", "--sigmac", rules.sigmac, "-s", d / "lines.log"}, 3, "broken.rb"},
      {{"-r", rb, "--sigmac", d / "bad.sigmac", "-s", d / "lines.log"}, 3, "bad.sigmac"},
      {{"-r", rb, "--sigmac", d / "none.sigmac", "-s", d / "lines.log"}, 3, "none.sigmac"},
      {{"-r", rb, "--sigmac", d / "other.sigmac", "--corr", rules.corr, "-s", d / "lines.log"},
       3, "written for another database"},
      {{"-r", rb, "--sigmac", rules.sigmac, "-s", d / "missing.log"}, 3, "missing.log"},
      {{"-r", rb, "--sigmac", rules.sigmac, "--jobs", "0"}, 3, "--jobs takes a whole number"},
      {{"-r", rb, "--sigmac", rules.sigmac, "--source-id", "Linux"}, 3, "--source-id must be"},
      {{"-r", rb, "--sigmac", rules.sigmac, "-s", d / "lines.log", "-o", d / "lines.log"}, 3, ""},
      {{"-r", rb, "--sigmac", "-", "-s", "-"}, 3, "stdin can feed only one input"},
  };
  for (const failure &f : cases) {
    std::vector<std::string> args{"detect"};
    args.insert(args.end(), f.args.begin(), f.args.end());
    const veldra_run r = run(args);
    EXPECT_EQ(r.status, f.status) << args[2] << " " << r.err;
    EXPECT_NE(r.err.find(f.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << r.err;
  }
  EXPECT_EQ(slurp(d / "lines.log"), "x\n");
}

} // namespace
