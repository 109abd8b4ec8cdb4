// `veldra normalize` run as a user runs it: what each engine writes, the
// same output on any number of threads, bad input lines, failures and their
// exit statuses, and a reader that goes away.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "run_veldra.h"

namespace {

const std::string kRulebase = "version=2\nrule=:%host:word% says %msg:rest%\n";

veldra_run run(std::vector<std::string> args, std::string stdin_text = "", std::string cwd = "") {
  veldra_call c;
  c.args = std::move(args);
  c.stdin_text = std::move(stdin_text);
  c.cwd = std::move(cwd);
  return run_veldra(c);
}

std::string examples() { return std::string(VELDRA_SOURCE_DIR) + "/examples"; }

// One schema whichever engine serves a line: the walker's result is nested
// and tagged as VaderAD writes it, byte for byte.
TEST(Normalize, BothEnginesWriteOneShape) {
  const std::string rb = examples() + "/linux-syslog.rb", samples = examples() + "/samples.log";
  veldra_run l = run({"normalize", "-r", rb, "-s", samples, "--engine", "legacy"});
  veldra_run t = run({"normalize", "-r", rb, "-s", samples, "--engine", "vaderad"});
  ASSERT_EQ(l.status, 0) << l.err;
  ASSERT_EQ(t.status, 0) << t.err;
  const auto ll = lines_of(l.out), tl = lines_of(t.out);
  ASSERT_EQ(ll.size(), tl.size());
  size_t served = 0;
  for (size_t i = 0; i < ll.size(); ++i) {
    if (tl[i].find("\"unparsed-data\"") != std::string::npos) continue; // VaderAD declined it
    ++served;
    EXPECT_EQ(ll[i], tl[i]) << "line " << i + 1;
  }
  // Integer arithmetic sets the bar: with 50 sample lines, 50 * 9 / 10 = 45, so at least 46 lines
  // must come from VaderAD rather than be declined.
  EXPECT_GT(served, ll.size() * 9 / 10);
  EXPECT_NE(ll[0].find("\"source\":{"), std::string::npos) << ll[0];
  // The legacy output has no dotted "event.tags" key, so the walker's names are written nested,
  // like VaderAD's.
  EXPECT_EQ(l.out.find("event.tags"), std::string::npos);

  // One rule VaderAD cannot compile makes the walker serve every line; the
  // stream keeps its shape.
  temp_dir d;
  // The appended rule with a maxval is one VaderAD cannot compile. It must produce the "did not
  // compile" warning while leaving the output identical to the compiled run's.
  spill(d / "declined.rb", slurp(rb) + "rule=:NEVER %n:number{\"maxval\":100000}% here\n");
  const std::string corpus = examples() + "/corpus/OpenSSH_2k.log";
  veldra_run compiled = run({"normalize", "-r", rb, "-s", corpus});
  veldra_run declined = run({"normalize", "-r", d / "declined.rb", "-s", corpus});
  ASSERT_EQ(compiled.status, 0) << compiled.err;
  ASSERT_EQ(declined.status, 0) << declined.err;
  EXPECT_NE(declined.err.find("did not compile"), std::string::npos) << declined.err;
  // EXPECT_TRUE on == rather than EXPECT_EQ keeps a failure from printing the two full corpus
  // outputs.
  EXPECT_TRUE(compiled.out == declined.out);

  // A name of more than 64 components has no nested form: that one result
  // is written as the walker holds it, and the run goes on.
  spill(d / "deep.rb", "version=2\nrule=:%host:word% says %data:json%\n");
  std::string key = "k";
  // 1 + 69 gives a name of 70 components, past the 64 that have a nested form. The expected output
  // keeps it as one dotted key inside "data".
  for (int i = 0; i < 69; ++i) key += ".k";
  veldra_run deep = run({"normalize", "-r", d / "deep.rb", "--engine", "legacy"},
                        "a says {\"" + key + "\":1}\nb says {\"x\":{\"y\":2}}\n");
  ASSERT_EQ(deep.status, 0) << deep.err;
  EXPECT_EQ(lines_of(deep.out),
            (std::vector<std::string>{"{\"data\":{\"" + key + "\":1},\"host\":\"a\"}",
                                      "{\"data\":{\"x\":{\"y\":2}},\"host\":\"b\"}"}));
}

// Values are written in the ECS type of their field, by both engines alike;
// --raw-values writes them as extracted.
TEST(Normalize, ValuesTakeTheirEcsType) {
  temp_dir d;
  spill(d / "t.rb",
        "version=2\n"
        "rule=:%@timestamp:date-rfc3164% pid=%process.pid:word% ok=%tls.established:word% "
        "cpu=%host.cpu.usage:word% code=%event.code:word% at=%event.created:word%\n");
  const std::string line = "Dec 10 06:55:46 pid=24200 ok=TRUE cpu=0.25 code=7 at=1765349746\n";
  // With --year 2017 and +01:00, "Dec 10 06:55:46" becomes 05:55:46Z. The epoch 1765349746 becomes
  // 2025-12-10T06:55:46Z. pid, cpu and TRUE become a number, a number and true. event.code stays
  // the string "7".
  const std::string typed =
      "{\"@timestamp\":\"2017-12-10T05:55:46Z\",\"event\":{\"code\":\"7\",\"created\":"
      "\"2025-12-10T06:55:46Z\"},\"host\":{\"cpu\":{\"usage\":0.25}},\"process\":{\"pid\":24200},"
      "\"tls\":{\"established\":true}}\n";
  for (const char *engine : {"vaderad", "legacy"}) {
    veldra_run r = run({"normalize", "-r", d / "t.rb", "--engine", engine, "--year", "2017",
                        "--timezone", "+01:00"},
                       line);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, typed) << engine;
    EXPECT_EQ(r.err, "") << engine;
    // --raw-values writes every value as the extracted string, including the timestamp text. This
    // run passes neither --year nor --timezone.
    veldra_run raw = run({"normalize", "-r", d / "t.rb", "--engine", engine, "--raw-values"}, line);
    EXPECT_EQ(raw.out,
              "{\"@timestamp\":\"Dec 10 06:55:46\",\"event\":{\"code\":\"7\",\"created\":"
              "\"1765349746\"},\"host\":{\"cpu\":{\"usage\":\"0.25\"}},\"process\":{\"pid\":"
              "\"24200\"},\"tls\":{\"established\":\"TRUE\"}}\n")
        << engine;
  }
  // A zone name: the offset of each date follows the zone's rules.
  if (access("/usr/share/zoneinfo/Europe/Paris", R_OK) == 0) {
    // Europe/Paris is +02:00 in July and +01:00 in January, so 06:55:46 becomes 04:55:46Z and
    // 05:55:46Z. The block is skipped where the tz database is not installed.
    veldra_run paris = run({"normalize", "-r", d / "t.rb", "--year", "2026", "--timezone",
                            "Europe/Paris"},
                           "Jul 10 06:55:46 pid=1 ok=true cpu=1 code=7 at=2026-01-10T06:55:46\n");
    ASSERT_EQ(paris.status, 0) << paris.err;
    EXPECT_NE(paris.out.find("\"@timestamp\":\"2026-07-10T04:55:46Z\""), std::string::npos)
        << paris.out;
    EXPECT_NE(paris.out.find("\"created\":\"2026-01-10T05:55:46Z\""), std::string::npos)
        << paris.out;
  }

  // Without --year the date takes the year nearest to now: within half a
  // year of it.
  veldra_run now = run({"normalize", "-r", d / "t.rb"}, line);
  const size_t at = now.out.find("\"@timestamp\":\"");
  ASSERT_NE(at, std::string::npos) << now.out;
  // 14 is the length of "@timestamp" (10) plus its two quotes, colon and opening quote. The 4
  // digits after them are the year.
  const int year = std::stoi(now.out.substr(at + 14, 4));
  const time_t t = time(nullptr);
  struct tm tm;
  gmtime_r(&t, &tm);
  // A date of Dec 10 read near a year's turn can fall in the previous or next calendar year. So
  // the bound is one year either way of the current UTC year.
  EXPECT_LE(std::abs(year - (tm.tm_year + 1900)), 1) << now.out;

  // Values that do not convert stay as extracted; one warning per field.
  const std::string bad = "Dec 10 06:55:46 pid=x1 ok=maybe cpu=1,5 code=7 at=soon\n"
                          "Dec 10 06:55:47 pid=x2 ok=yes cpu=2 code=7 at=later\n";
  veldra_run w = run({"normalize", "-r", d / "t.rb", "--year", "2017"}, bad);
  ASSERT_EQ(w.status, 0) << w.err;
  EXPECT_NE(w.out.find("\"pid\":\"x1\""), std::string::npos) << w.out;
  // The second line's cpu=2 is written as a number while "1,5" stays a string, so conversion is
  // decided per value.
  EXPECT_NE(w.out.find("\"usage\":2}"), std::string::npos) << w.out;
  // Warnings are summed per field over the whole run rather than per line. Here they come in
  // field-name order: created 2, usage 1, pid 2, established 2.
  EXPECT_EQ(w.err,
            "veldra: warning: 2 values of event.created do not read as a date (its ECS type); "
            "they are written as extracted\n"
            "veldra: warning: 1 values of host.cpu.usage do not read as a number (its ECS type); "
            "they are written as extracted\n"
            "veldra: warning: 2 values of process.pid do not read as a whole number (its ECS "
            "type); they are written as extracted\n"
            "veldra: warning: 2 values of tls.established do not read as a boolean (its ECS "
            "type); they are written as extracted\n");
  for (const char *opt : {"--year", "--timezone", "--source-id"}) {
    // Each of these options given "Europe-x" is a usage error: status 3, with the option named on
    // standard error.
    veldra_run r = run({"normalize", "-r", d / "t.rb", opt, "Europe-x"}, line);
    EXPECT_EQ(r.status, 3) << opt;
    EXPECT_NE(r.err.find(opt), std::string::npos) << r.err;
  }
}

TEST(Normalize, AutoUsesVaderADWhereItServesTheLineAndTheWalkerElsewhere) {
  temp_dir d;
  spill(d / "r.rb", kRulebase);
  const std::string in = "alpha says hello\nno match here\n";
  veldra_run a = run({"normalize", "-r", d / "r.rb"}, in);
  veldra_run t = run({"normalize", "-r", d / "r.rb", "--engine", "vaderad"}, in);
  veldra_run l = run({"normalize", "-r", d / "r.rb", "--engine", "legacy"}, in);
  ASSERT_EQ(a.status, 0) << a.err;
  ASSERT_EQ(t.status, 0) << t.err;
  ASSERT_EQ(l.status, 0) << l.err;
  const auto al = lines_of(a.out), tl = lines_of(t.out), ll = lines_of(l.out);
  ASSERT_EQ(al.size(), 2u);
  ASSERT_EQ(tl.size(), 2u);
  ASSERT_EQ(ll.size(), 2u);
  // Auto's result for a line VaderAD serves is VaderAD's text exactly.
  EXPECT_EQ(al[0], tl[0]); // VaderAD's text for the line it serves
  EXPECT_NE(al[0].find("\"host\":\"alpha\""), std::string::npos) << al[0];
  // Unparsed: the walker says how far it got; VaderAD alone gives the whole line.
  EXPECT_EQ(al[1], ll[1]);
  // The walker matched "no" as host and stopped at " match", so its unparsed-data is the rest from
  // there. VaderAD reports the whole line.
  EXPECT_EQ(ll[1], "{\"originalmsg\":\"no match here\",\"unparsed-data\":\" match here\"}");
  EXPECT_EQ(tl[1], "{\"originalmsg\":\"no match here\",\"unparsed-data\":\"no match here\"}");
}

TEST(Normalize, OutputIsTheSameOnAnyNumberOfThreads) {
  // Twice the samples spans several input batches, so threads finish them
  // out of order and the writer must restore it.
  temp_dir d;
  const std::string one = slurp(examples() + "/samples.log");
  spill(d / "in.log", one + one);
  const std::string rb = examples() + "/linux-syslog.rb";
  veldra_run j1 = run({"normalize", "-r", rb, "-s", d / "in.log", "--jobs", "1"});
  veldra_run j3 = run({"normalize", "-r", rb, "-s", d / "in.log", "-j", "3"});
  ASSERT_EQ(j1.status, 0) << j1.err;
  ASSERT_EQ(j3.status, 0) << j3.err;
  // Comparing j1.out against j3.out alone would pass if both dropped lines. This count checks that
  // both copies of the samples were written.
  EXPECT_EQ(lines_of(j1.out).size(), 2 * lines_of(one).size());
  // EXPECT_TRUE avoids printing both long outputs when they differ.
  EXPECT_TRUE(j1.out == j3.out);
}

TEST(Normalize, BadLinesAreHandledAsCheckReadsThem) {
  temp_dir d;
  spill(d / "r.rb", kRulebase);
  struct bad_case {
    const char *name;
    // Input built with an explicit length so that embedded zero bytes are kept rather than ending
    // the literal.
    std::string in;
    std::vector<std::string> extra; // options
    std::string out;
    // The exact standard error, which is empty except for the --max-line warning naming the line
    // and the byte limit.
    std::string err;
  } cases[] = {
      {"CrLfAndEmptyLinesAndNoFinalLineFeed",
       "a says x\r\n\n\r\nb says y",
       {},
       "{\"host\":\"a\",\"msg\":\"x\"}\n{\"host\":\"b\",\"msg\":\"y\"}\n",
       ""},
      {"ZeroByteIsAByteOfItsLine",
       std::string("a says x\nb says y\0c says z\nd says w\n", 35),
       {},
       "{\"host\":\"a\",\"msg\":\"x\"}\n{\"host\":\"b\",\"msg\":\"y\\u0000c says z\"}\n"
       "{\"host\":\"d\",\"msg\":\"w\"}\n",
       ""},
      {"ZeroByteOnTheWalker",
       std::string("a\0b says x\0y\n\0\n", 15),
       {"--engine", "legacy", "--keep-line"},
       "{\"fields\":{\"host\":\"a\\u0000b\",\"msg\":\"x\\u0000y\"},\"line\":\"a\\u0000b says "
       "x\\u0000y\"}\n"
       "{\"fields\":{\"originalmsg\":\"\\u0000\",\"unparsed-data\":\"\"},\"line\":\"\\u0000\"}\n",
       ""},
      {"InvalidUtf8IsEscaped",
       "a says \xff\xc3\xa9\n",
       {"--engine", "legacy"},
       "{\"host\":\"a\",\"msg\":\"\\u00ff\xc3\xa9\"}\n",
       ""},
      {"LongLineIsReportedUnparsed",
       "a says 1234567890\nb says y\n",
       {"--max-line", "10"},
       "{\"originalmsg\":\"a says 123\",\"unparsed-data\":\"a says 123\"}\n"
       "{\"host\":\"b\",\"msg\":\"y\"}\n",
       "veldra: warning: line 1 of stdin is longer than 10 bytes; its first 10 bytes are reported "
       "as unparsed\n"},
      {"KeepLineWraps",
       "a says \"q\"\n",
       {"--keep-line", "--engine", "legacy"},
       "{\"fields\":{\"host\":\"a\",\"msg\":\"\\\"q\\\"\"},\"line\":\"a says \\\"q\\\"\"}\n",
       ""},
  };
  for (const bad_case &c : cases) {
    // Each case runs on one and two threads, so splitting into batches must not change line
    // numbers, escaping or warnings.
    for (const char *jobs : {"1", "2"}) {
      std::vector<std::string> args{"normalize", "-r", d / "r.rb", "-j", jobs};
      args.insert(args.end(), c.extra.begin(), c.extra.end());
      veldra_run r = run(args, c.in);
      EXPECT_EQ(r.status, 0) << c.name;
      EXPECT_EQ(r.out, c.out) << c.name;
      EXPECT_EQ(r.err, c.err) << c.name;
    }
  }
}

// A rule that binds one name twice: the name is written once, with the value
// of its last binding (the one a lookup by name returns), and the rule is
// named once on standard error however many lines it matched. VaderAD
// declines such a line, so the walker writes it (VaderAD alone leaves it
// unparsed, below).
TEST(Normalize, ANameBoundTwiceIsWrittenOnce) {
  temp_dir d;
  spill(d / "r.rb", "version=2\nrule=t:%log.level:word% %log.level:rest%\nrule=:x %a:word% %a:word%\n");
  const std::string in = "notice Sun Dec\nx p q\nwarn Mon\n";
  // The last binding wins: "notice Sun Dec" gives log.level "Sun Dec" from rest, not "notice". "x
  // p q" gives a = "q". Rule t's tag is written as "tags":["t"].
  const std::string want = "{\"log\":{\"level\":\"Sun Dec\"},\"tags\":[\"t\"]}\n{\"a\":\"q\"}\n"
                           "{\"log\":{\"level\":\"Mon\"},\"tags\":[\"t\"]}\n";
  for (const char *engine : {"auto", "legacy"}) {
    for (const char *jobs : {"1", "2"}) {
      veldra_run r = run({"normalize", "-r", d / "r.rb", "--engine", engine, "-j", jobs}, in);
      EXPECT_EQ(r.status, 0) << engine;
      EXPECT_EQ(r.out, want) << engine;
      // Rule 2 matches two input lines, yet it is named once, by file and line, next to rule 3.
      EXPECT_EQ(r.err, "veldra: warning: the rule at " + d / "r.rb" +
                           ":2 binds log.level more than once; it is written once, with the value "
                           "of its last binding\n"
                           "veldra: warning: the rule at " + d / "r.rb" +
                           ":3 binds a more than once; it is written once, with the value of its "
                           "last binding\n")
          << engine;
    }
  }
  veldra_run v = run({"normalize", "-r", d / "r.rb", "--engine", "vaderad"}, in);
  EXPECT_EQ(v.status, 0);
  // VaderAD alone leaves all three lines unparsed, whole.
  EXPECT_EQ(v.out, "{\"originalmsg\":\"notice Sun Dec\",\"unparsed-data\":\"notice Sun Dec\"}\n"
                   "{\"originalmsg\":\"x p q\",\"unparsed-data\":\"x p q\"}\n"
                   "{\"originalmsg\":\"warn Mon\",\"unparsed-data\":\"warn Mon\"}\n");
}

TEST(Normalize, LongLineLongerThanOneReadIsCutAndTheNextLinesKept) {
  // A line far longer than one read of the input: the reader drops its tail
  // while keeping the lines after it.
  temp_dir d;
  spill(d / "r.rb", kRulebase);
  // A 700000-byte line followed by two short ones.
  std::string in = "a says " + std::string(700000, 'x') + "\nb says y\nc says z\n";
  veldra_run r = run({"normalize", "-r", d / "r.rb", "--max-line", "100000"}, in);
  ASSERT_EQ(r.status, 0) << r.err;
  const auto out = lines_of(r.out);
  ASSERT_EQ(out.size(), 3u);
  // The line is cut to 100000 bytes, which appear once as originalmsg and once as unparsed-data.
  // The 37 bytes are the frame {"originalmsg":"","unparsed-data":""}.
  EXPECT_EQ(out[0].size(), 2 * 100000u + 37u);
  EXPECT_EQ(out[1], "{\"host\":\"b\",\"msg\":\"y\"}");
  EXPECT_EQ(out[2], "{\"host\":\"c\",\"msg\":\"z\"}");
  EXPECT_NE(r.err.find("line 1 of stdin is longer than 100000 bytes"), std::string::npos);
}

TEST(Normalize, FailuresAndTheirExitStatuses) {
  temp_dir d;
  spill(d / "r.rb", kRulebase);
  spill(d / "v1.rb", "rule=:%a:word%\n");
  spill(d / "broken.rb", "version=2\nrule=:%a:nosuchtype%\n");
  spill(d / "in.log", "a says x\n");
  struct fail_case {
    const char *name;
    std::vector<std::string> args;
    int status;
    // Only this prefix is compared, so text after it, such as the system's error message, may
    // vary.
    std::string err; // start of standard error
  } cases[] = {
      {"NoRulebase", {"normalize"}, 3, "veldra: normalize needs --rulebase\n"},
      {"BadEngine", {"normalize", "-r", "r.rb", "--engine", "fast"}, 3,
       "veldra: --engine must be auto, vaderad or legacy, not 'fast'\n"},
      {"BadJobs", {"normalize", "-r", "r.rb", "--jobs", "0"}, 3,
       "veldra: --jobs takes a whole number from 1 to 256, not '0'\n"},
      {"BadMaxLine", {"normalize", "-r", "r.rb", "--max-line", "1k"}, 3,
       "veldra: --max-line takes a number of bytes from 1 to 2147483647, not '1k'\n"},
      {"NotVersion2", {"normalize", "-r", "v1.rb"}, 5,
       "veldra: v1.rb is not a version=2 rulebase; it must be migrated before it can be loaded\n"},
      {"NoSuchRulebase", {"normalize", "-r", "none.rb"}, 3, "veldra: cannot open none.rb: "},
      {"NoSuchSamples", {"normalize", "-r", "r.rb", "-s", "none.log"}, 3,
       "veldra: cannot open none.log: "},
      {"SamplesAreADirectory", {"normalize", "-r", "r.rb", "-s", "."}, 3,
       "veldra: cannot open .: Is a directory\n"},
      {"LoadErrorNamesFileAndLine", {"normalize", "-r", "broken.rb", "-s", "in.log"}, 3,
       "veldra: rulebase failed to load:\nveldra: rulebase file broken.rb[2]: invalid field type "
       "'nosuchtype'; veldra help types lists the types\n"},
      {"BothFromStdin", {"normalize", "-r", "-", "-s", "-"}, 3,
       "veldra: stdin can feed only one input; name a file for the other\n"},
      {"OutputOverInput", {"normalize", "-r", "r.rb", "-s", "in.log", "-o", "in.log"}, 3,
       "veldra: refusing to write in.log: it is the same file as the input in.log\n"},
      {"UnwritableOutput", {"normalize", "-r", "r.rb", "-s", "in.log", "-o", "no/dir/out"}, 3,
       "veldra: cannot write no/dir/out: "},
  };
  for (const fail_case &c : cases) {
    // Each case runs with d as the working directory, so the relative names r.rb, in.log and
    // none.rb resolve there.
    veldra_run r = run(c.args, "", d.path);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
  }
  // The OutputOverInput refusal left the input untouched.
  EXPECT_EQ(slurp(d / "in.log"), "a says x\n");
}

TEST(Normalize, WritesAFileOnlyWhenItSucceeds) {
  temp_dir d;
  spill(d / "r.rb", kRulebase);
  spill(d / "in.log", "a says x\n");
  veldra_run ok = run({"normalize", "-r", "r.rb", "-s", "in.log", "-o", "out.jsonl"}, "", d.path);
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(slurp(d / "out.jsonl"), "{\"host\":\"a\",\"msg\":\"x\"}\n");
  // A failed read (a file that opens but cannot be read) leaves the earlier
  // output in place and no temporary file beside it.
  veldra_run bad =
      run({"normalize", "-r", "r.rb", "-s", "/proc/self/mem", "-o", "out.jsonl"}, "", d.path);
  EXPECT_EQ(bad.status, 3);
  EXPECT_EQ(slurp(d / "out.jsonl"), "{\"host\":\"a\",\"msg\":\"x\"}\n");
  std::string listing;
  // ls -A lists hidden entries too, so a temporary file left behind with a leading dot would show
  // in the sorted listing.
  FILE *p = popen(("ls -A '" + d.path + "'").c_str(), "r");
  char buf[256];
  while (p && fgets(buf, sizeof buf, p)) listing += buf;
  if (p) pclose(p);
  // Exactly the three files that existed before the failed run remain.
  EXPECT_EQ(listing, "in.log\nout.jsonl\nr.rb\n");
}

TEST(Normalize, BrokenPipeEndsQuietlyWithStatus3) {
  temp_dir d;
  spill(d / "r.rb", kRulebase);
  std::string in;
  for (int i = 0; i < 5000; ++i) in += "host" + std::to_string(i) + " says hello\n";
  spill(d / "in.log", in);
  // The read end is closed before the child starts, so its first write fails.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  const std::string err_path = d / "stderr";
  pid_t pid = fork();
  if (pid == 0) {
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err < 0) _exit(127);
    dup2(fds[1], 1);
    dup2(err, 2);
    // The default SIGPIPE action is restored in case the test process ignores it, because an
    // ignored disposition survives exec. A child that left SIGPIPE alone would then die by signal
    // and fail the WIFEXITED check below.
    signal(SIGPIPE, SIG_DFL);
    const std::string rb = d / "r.rb", samples = d / "in.log";
    execl(VELDRA_BIN, VELDRA_BIN, "normalize", "-r", rb.c_str(), "-s", samples.c_str(), "-j", "2",
          static_cast<char *>(nullptr));
    _exit(127);
  }
  // The parent drops its copy of the write end, so the pipe has no reader and no writer but the
  // child.
  close(fds[1]);
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st)) << "killed by signal " << WTERMSIG(st);
  EXPECT_EQ(WEXITSTATUS(st), 3);
  // Quietly means nothing at all on standard error.
  EXPECT_EQ(slurp(err_path), "");
}

TEST(Normalize, HelpListsTheCommand) {
  veldra_run r = run({"normalize", "--help"});
  EXPECT_EQ(r.status, 0);
  // The usage line and the options heading are both expected on standard output, with status 0.
  EXPECT_NE(r.out.find("veldra normalize --rulebase FILE"), std::string::npos);
  EXPECT_NE(r.out.find("normalize options:"), std::string::npos);
}

} // namespace
