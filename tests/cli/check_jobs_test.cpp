// `check --jobs N` gives the report, the exit status and the progress line of
// one thread, byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_veldra.h"

namespace {

veldra_run run(std::vector<std::string> args) {
  veldra_call c;
  c.args = std::move(args);
  return run_veldra(c);
}

TEST(CheckJobs, SameReportOnAnyNumberOfThreads) {
  // The example samples hold matches, equivalents and coverage gaps, more
  // than one window of lines and enough for the progress line.
  const std::string ex = std::string(VELDRA_SOURCE_DIR) + "/examples";
  const std::vector<std::string> base{"check", "-r", ex + "/linux-syslog.rb", "-s",
                                      ex + "/samples.log"};
  for (const std::vector<std::string> &extra :
       {std::vector<std::string>{}, {"-f", "json", "--embed-inputs"}, {"--max", "2500"}}) {
    std::vector<veldra_run> runs;
    for (const char *jobs : {"1", "3"}) {
      std::vector<std::string> args = base;
      args.insert(args.end(), extra.begin(), extra.end());
      args.insert(args.end(), {"--jobs", jobs});
      runs.push_back(run(args));
    }
    EXPECT_NE(runs[0].err.find(" samples\n"), std::string::npos) << runs[0].err;
    for (size_t i = 1; i < runs.size(); ++i) {
      EXPECT_EQ(runs[i].status, runs[0].status);
      EXPECT_TRUE(runs[i].out == runs[0].out);
      EXPECT_EQ(runs[i].err, runs[0].err);
    }
  }
}

// The reports of a fixture that gives every status (matches, equivalents,
// coverage gaps, a name written twice, unparsed lines, repeated lines, blank
// lines, a carriage return), as the tool gave them before the lanes ran
// windows side by side: the same bytes on one, two and three threads.
TEST(CheckJobs, ReportsAsBeforeOnAnyNumberOfThreads) {
  const std::string fix = fixtures() + "/check_golden";
  const std::string unparsed =
      "veldra: 5 sample(s) matched no rule; --strict-unparsed makes them fail the gate\n";
  temp_dir d;
  // The samples 400 times over: several windows on every number of threads.
  std::string big;
  const std::string once = slurp(fix + "/samples.log");
  for (int i = 0; i < 400; ++i) big += once;
  spill(d / "big.log", big);
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
    std::string golden; // of standard output
  } cases[] = {
      {{"-s", "samples.log"}, 1, unparsed, "report.md"},
      {{"-s", "samples.log", "-f", "json", "--rule-coverage", "--sarif", d / "out.sarif"},
       1,
       unparsed,
       "report.json"},
      {{"-s", "samples.log", "--expect", "expect.jsonl", "-f", "json"},
       2,
       unparsed + "veldra: 1 sample(s) differ from their expectation, 1 have none\n",
       "expect-report.json"},
      {{"-s", d / "big.log", "-f", "json", "--summary-only"},
       1,
       "veldra: 8800/8800 samples\nveldra: 2000 sample(s) matched no rule; --strict-unparsed "
       "makes them fail the gate\n",
       "big-summary.json"},
      {{"-s", d / "big.log", "-f", "json", "--summary-only", "--max", "4500"},
       1,
       "veldra: 4500/4500 samples\nveldra: 1022 sample(s) matched no rule; --strict-unparsed "
       "makes them fail the gate\n",
       "big-max-summary.json"},
  };
  for (const char *jobs : {"1", "2", "3"})
    for (const auto &c : cases) {
      veldra_call call;
      call.cwd = fix;
      call.args = {"check", "-r", "golden.rb", "--jobs", jobs};
      call.args.insert(call.args.end(), c.args.begin(), c.args.end());
      const veldra_run r = run_veldra(call);
      EXPECT_EQ(r.status, c.status) << c.golden << " --jobs " << jobs;
      EXPECT_EQ(r.err, c.err) << c.golden << " --jobs " << jobs;
      EXPECT_TRUE(r.out == slurp(fix + "/" + c.golden)) << c.golden << " --jobs " << jobs;
      if (c.golden == "report.json") {
        EXPECT_TRUE(slurp(d / "out.sarif") == slurp(fix + "/report.sarif")) << "--jobs " << jobs;
      }
    }
  // Every record of the long input, and a sample limit inside the second
  // window, as one thread gives them (their reports are too long to keep).
  for (const std::vector<std::string> &extra :
       {std::vector<std::string>{"--rule-coverage"}, {"-f", "json", "--max", "4500"}}) {
    std::vector<veldra_run> runs;
    for (const char *jobs : {"1", "2", "3"}) {
      veldra_call call;
      call.cwd = fix;
      call.args = {"check", "-r", "golden.rb", "-s", d / "big.log", "--jobs", jobs};
      call.args.insert(call.args.end(), extra.begin(), extra.end());
      runs.push_back(run_veldra(call));
    }
    for (size_t i = 1; i < runs.size(); ++i) {
      EXPECT_EQ(runs[i].status, runs[0].status);
      EXPECT_TRUE(runs[i].out == runs[0].out) << extra.back();
      EXPECT_EQ(runs[i].err, runs[0].err);
    }
  }
}

TEST(CheckJobs, BadCountIsAUsageError) {
  for (const char *bad : {"0", "257", "two", ""}) {
    veldra_run r = run({"check", "-r", "x.rb", "-s", "x.log", "--jobs", bad});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, std::string("veldra: --jobs takes a whole number from 1 to 256, not '") + bad +
                         "'\n");
  }
}

} // namespace
