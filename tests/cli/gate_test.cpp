// `check` as a gate that fails for the right reasons, end to end: load
// errors (and extract and normalize refusing such a rulebase), a run that
// matches nothing, names written twice, and expected values per sample.
#include <gtest/gtest.h>

#include <libfastjson/json.h>

#include <string>
#include <vector>

#include "run_veldra.h"

namespace {

// Runs the binary with the given arguments and working directory and no standard input.
veldra_run run(std::vector<std::string> args, const std::string &cwd = "") {
  return run_veldra({std::move(args), "", cwd, {}});
}

// Returns nullptr for a null object or a missing key, so chained lookups yield nullptr instead of
// touching a missing level.
fjson_object *get(fjson_object *o, const char *key) {
  fjson_object *v = nullptr;
  return o && fjson_object_object_get_ex(o, key, &v) ? v : nullptr;
}

std::string str(fjson_object *o) { return o ? fjson_object_get_string(o) : "<none>"; }

// The results of a SARIF log as (ruleId, uri, startLine).
struct sarif_hit {
  std::string rule, uri;
  int line;
  std::string message;
};
// Reads the first run's results, taking the first location of each. Without a results array the
// vector is empty. The strings are copied before fjson_object_put releases the tree, so the hits
// outlive it.
std::vector<sarif_hit> sarif_results(const std::string &text) {
  std::vector<sarif_hit> hits;
  fjson_object *root = fjson_tokener_parse(text.c_str());
  fjson_object *res = get(fjson_object_array_get_idx(get(root, "runs"), 0), "results");
  for (int i = 0; i < (res ? fjson_object_array_length(res) : 0); ++i) {
    fjson_object *r = fjson_object_array_get_idx(res, i);
    fjson_object *loc = get(fjson_object_array_get_idx(get(r, "locations"), 0), "physicalLocation");
    hits.push_back({str(get(r, "ruleId")), str(get(get(loc, "artifactLocation"), "uri")),
                    fjson_object_get_int(get(get(loc, "region"), "startLine")),
                    str(get(get(r, "message"), "text"))});
  }
  fjson_object_put(root);
  return hits;
}

// A misspelled record, a parameter the type does not take and an unmatched
// "%": each was left out of the rulebase, which loads nonetheless.
const char kBroken[] = "version=2\n"
                       "rul=x:foo\n"
                       "rule=:n %a:number{\"max\":3}%\n"
                       "rule=:abc %d\n"
                       "rule=:ok %w:word%\n";
const char kLoadErrors[] =
    "veldra: rulebase file bad.rb[2]: invalid record type detected: 'rul'\n"
    "veldra: rulebase file bad.rb[3]: invalid param for number: max\n"
    "veldra: rulebase file bad.rb[4]: line has 'rule=' at begin of line, which does look like a "
    "typo in the previous lines (unmatched % character) and is forbidden. If valid, please "
    "re-format the rule to start with other characters. Rule ignored.\n"
    "veldra: rulebase has 3 load error(s)\n";

TEST(Gate, LoadErrorsFailEveryCommandThatLoads) {
  temp_dir d;
  spill(d / "bad.rb", kBroken);
  spill(d / "s.log", "ok x\nnope\n");
  struct load_case {
    std::vector<std::string> args;
    std::string err; // after the load errors
  } cases[] = {
      {{"check", "-r", "bad.rb", "-s", "s.log", "-f", "json", "-o", "rep.json", "--sarif",
        "rep.sarif"},
       "veldra: 1 sample(s) matched no rule; --strict-unparsed makes them fail the gate\n"},
      {{"extract", "-r", "bad.rb", "-s", "s.log"}, ""},
      {{"normalize", "-r", "bad.rb", "-s", "s.log"}, ""},
      {{"normalize", "-r", "bad.rb", "-s", "s.log", "--engine", "legacy", "-j", "2"}, ""},
  };
  for (const load_case &c : cases) {
    veldra_run r = run(c.args, d.path);
    EXPECT_EQ(r.status, 3) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
    EXPECT_EQ(r.err, kLoadErrors + c.err) << c.args[0];
  }

  // check still writes its report, the load errors first, and a SARIF
  // result for each at its file and line.
  fjson_object *rep = fjson_tokener_parse(slurp(d / "rep.json").c_str());
  ASSERT_NE(rep, nullptr);
  // The JSON report keeps the three errors in file order, each with its file, its line (2, 3, 4)
  // and a kind.
  EXPECT_EQ(str(get(rep, "verdict")), "load-errors");
  fjson_object *errs = get(rep, "load_errors");
  ASSERT_EQ(errs ? fjson_object_array_length(errs) : 0, 3);
  const char *kinds[] = {"load-record-type", "load-field-parameter", "load-unmatched-percent"};
  for (int i = 0; i < 3; ++i) {
    fjson_object *e = fjson_object_array_get_idx(errs, i);
    EXPECT_EQ(str(get(e, "file")), "bad.rb");
    EXPECT_EQ(fjson_object_get_int(get(e, "line")), i + 2);
    EXPECT_EQ(str(get(e, "kind")), kinds[i]);
  }
  fjson_object_put(rep);
  const std::vector<sarif_hit> hits = sarif_results(slurp(d / "rep.sarif"));
  // The first three SARIF results are the load errors, at the same rule ids and lines. Further
  // results may follow.
  ASSERT_GE(hits.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(hits[i].rule, kinds[i]);
    EXPECT_EQ(hits[i].uri, "bad.rb");
    EXPECT_EQ(hits[i].line, i + 2);
  }
  const std::string md = run({"check", "-r", "bad.rb", "-s", "s.log"}, d.path).out;
  // Without -f the report is Markdown, and it must begin with the load-errors section (the match
  // sits at offset 0).
  EXPECT_EQ(md.find("# veldra report\n\n## Load errors\n\nThe rulebase has 3 load error(s)"), 0u)
      << md;

  // --summary-only withholds the messages, not the failure.
  veldra_run quiet = run({"check", "-r", "bad.rb", "-s", "s.log", "--summary-only"}, d.path);
  EXPECT_EQ(quiet.status, 3);
  // rfind with a start of 0 tests for a prefix: the count line comes first with its note, and the
  // exit status stays 3.
  EXPECT_EQ(quiet.err.rfind("veldra: rulebase has 3 load error(s) (details withheld by "
                            "--summary-only)\n",
                            0),
            0u)
      << quiet.err;
}

TEST(Gate, ARunThatMatchesNothingFails) {
  temp_dir d;
  spill(d / "r.rb", "version=2\nrule=:%host:word% says %msg:rest%\n");
  spill(d / "none.log", "nothing\n\nnada at all\n");
  spill(d / "some.log", "nothing\na says b\n");
  spill(d / "empty.log", "\n");
  // none.log has two non-blank lines and one blank one. The message counts 2 samples, so blank
  // lines are not samples.
  struct case_t {
    const char *samples;
    std::vector<std::string> extra;
    int status;
    std::string err;
  } cases[] = {
      {"none.log", {}, 4, "veldra: no sample matched any rule (2 samples)\n"},
      {"none.log", {"--strict-unparsed"}, 4, "veldra: no sample matched any rule (2 samples)\n"},
      {"some.log",
       {},
       0,
       "veldra: 1 sample(s) matched no rule; --strict-unparsed makes them fail the gate\n"},
      {"empty.log", {}, 0, ""}, // nothing read, nothing to match
  };
  for (const case_t &c : cases) {
    // The report goes to /dev/null; only status and standard error are compared.
    std::vector<std::string> args{"check", "-r", "r.rb", "-s", c.samples, "-o", "/dev/null"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    veldra_run r = run(args, d.path);
    EXPECT_EQ(r.status, c.status) << c.samples;
    EXPECT_EQ(r.err, c.err) << c.samples;
  }
}

// A rule that binds one name twice gives the same result on both engines:
// still reported, with the rule and the name, and the exit status stays 0.
TEST(Gate, ANameWrittenTwiceIsReportedWithItsRule) {
  temp_dir d;
  spill(d / "r.rb", "version=2\n# levels\nrule=t:%log.level:word% %log.level:rest%\n"
                    "rule=:x %a:word%\n");
  spill(d / "s.log", "notice Sun Dec 04\nx p\n");
  // The loop runs the same check twice with different options. The duplicate is reported either
  // way and the exit status stays 0, even under --strict-unparsed.
  for (const char *strict : {"--max", "--strict-unparsed"}) {
    std::vector<std::string> args{"check", "-r", "r.rb", "-s", "s.log", "-f", "json",
                                  "--sarif", "rep.sarif", strict};
    // --max takes a value, so its 0 is appended after the flag.
    if (std::string(strict) == "--max") args.push_back("0");
    veldra_run r = run(args, d.path);
    EXPECT_EQ(r.status, 0) << strict << r.err;
    fjson_object *rep = fjson_tokener_parse(r.out.c_str());
    ASSERT_NE(rep, nullptr) << r.out;
    EXPECT_EQ(fjson_object_get_int(get(get(rep, "summary"), "duplicate-field-name")), 1);
    EXPECT_EQ(fjson_object_get_int(get(get(rep, "summary"), "match")), 1);
    fjson_object *s = fjson_object_array_get_idx(get(rep, "samples"), 0);
    EXPECT_EQ(str(get(s, "status")), "duplicate-field-name");
    EXPECT_STREQ(fjson_object_to_json_string_ext(get(s, "duplicate_names"), FJSON_TO_STRING_PLAIN),
                 "[\"log.level\"]");
    EXPECT_EQ(str(get(get(s, "rule"), "file")), "r.rb");
    EXPECT_EQ(fjson_object_get_int(get(get(s, "rule"), "line")), 3);
    fjson_object_put(rep);
    const std::vector<sarif_hit> hits = sarif_results(slurp(d / "rep.sarif"));
    ASSERT_FALSE(hits.empty()); // the sample, then the ECS lint's findings
    EXPECT_EQ(hits[0].rule, "duplicate-field-name");
    EXPECT_EQ(hits[0].line, 3);
    EXPECT_NE(hits[0].message.find("(log.level)"), std::string::npos) << hits[0].message;
  }
  const std::string md = run({"check", "-r", "r.rb", "-s", "s.log"}, d.path).out;
  EXPECT_NE(md.find("Written twice in one object: `log.level` (rule at `r.rb:3`).\n"),
            std::string::npos)
      << md;
}

// Blessing the bundled example and then renaming one rule's field: the
// samples of that rule differ from their expectations (exit 2), at that
// rule's line; --update-expect takes the new results and the gate passes.
TEST(Gate, ExpectationsOfTheBundledExample) {
  temp_dir d;
  const std::string ex = std::string(VELDRA_SOURCE_DIR) + "/examples";
  std::string rb = slurp(ex + "/linux-syslog.rb");
  spill(d / "ex.rb", rb);
  // extract with --keep-line writes the expectations file that check --expect reads.
  veldra_run bless = run({"extract", "-r", "ex.rb", "-s", ex + "/samples.log", "--keep-line", "-o",
                          "exp.jsonl"},
                         d.path);
  ASSERT_EQ(bless.status, 0) << bless.err;
  const std::string blessed = slurp(d / "exp.jsonl");

  veldra_run same = run({"check", "-r", "ex.rb", "--expect", "exp.jsonl", "-f", "json"}, d.path);
  EXPECT_EQ(same.status, 0) << same.err;
  // Unchanged rules must meet every expectation. The total met here is the number every later run
  // must add up to.
  EXPECT_NE(same.out.find("\"expectations\":{\"met\":4013,\"differ\":0,\"missing\":0}"),
            std::string::npos);

  // Rename the field of the rule on line 64 and nothing else.
  const std::string from = "%source.ip:ipv4% port %source.port:number% %network.protocol:word%";
  size_t line_start = 0;
  for (int i = 1; i < 64; ++i) line_start = rb.find('\n', line_start) + 1;
  const size_t at = rb.find(from, line_start);
  ASSERT_LT(at, rb.find('\n', line_start));
  // "%source.ip:" is 11 characters long, so the replacement renames only that field to client.ip.
  rb.replace(at, 11, "%client.ip:");
  spill(d / "ex.rb", rb);

  veldra_run changed = run({"check", "-r", "ex.rb", "--expect", "exp.jsonl", "-f", "json",
                            "--sarif", "rep.sarif"},
                           d.path);
  EXPECT_EQ(changed.status, 2);
  EXPECT_NE(changed.err.find(" sample(s) differ from their expectation, 0 have none\n"),
            std::string::npos)
      << changed.err;
  fjson_object *rep = fjson_tokener_parse(changed.out.c_str());
  fjson_object *ec = get(get(rep, "summary"), "expectations");
  const int differ = fjson_object_get_int(get(ec, "differ"));
  EXPECT_GT(differ, 0);
  // met plus differ equals the blessed total, so every sample either meets or differs, and none
  // lacks an expectation.
  EXPECT_EQ(fjson_object_get_int(get(ec, "met")) + differ, 4013);
  fjson_object *s = fjson_object_array_get_idx(get(rep, "samples"), 0);
  EXPECT_EQ(str(get(s, "expectation")), "differs");
  // The first sample's diff lists client.ip, now produced but not expected, and source.ip,
  // expected but now absent.
  EXPECT_STREQ(fjson_object_to_json_string_ext(get(s, "expectation_diffs"), FJSON_TO_STRING_PLAIN),
               "[{\"path\":\"client.ip\",\"kind\":\"missing-in-legacy\",\"expected_type\":\"absent\","
               "\"got_type\":\"string\",\"expected\":null,\"got\":\"173.234.31.186\"},"
               "{\"path\":\"source.ip\",\"kind\":\"missing-in-turbo\",\"expected_type\":\"string\","
               "\"got_type\":\"absent\",\"expected\":\"173.234.31.186\",\"got\":null}]");
  fjson_object_put(rep);
  int at_rule = 0;
  for (const sarif_hit &h : sarif_results(slurp(d / "rep.sarif")))
    if (h.rule == "expectation") {
      EXPECT_EQ(h.uri, "ex.rb");
      EXPECT_EQ(h.line, 64);
      ++at_rule;
    }
  EXPECT_EQ(at_rule, differ);

  // Samples given apart from the expectations must each have one.
  spill(d / "more.log", "Dec 10 06:55:48 LabSZ sshd[24200]: Failed password for invalid user "
                        "webmaster from 173.234.31.186 port 1 ssh2\n");
  veldra_run missing =
      run({"check", "-r", "ex.rb", "--expect", "exp.jsonl", "-s", "more.log", "-o", "m.md"},
          d.path);
  // A sample given with -s that has no entry in the expectations file makes the gate fail with 2,
  // and the report says so.
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(slurp(d / "m.md").find("; no expectation\n"), std::string::npos);

  veldra_run update = run({"check", "-r", "ex.rb", "--expect", "exp.jsonl", "--update-expect",
                           "-o", "/dev/null"},
                          d.path);
  EXPECT_EQ(update.status, 0) << update.err;
  // --update-expect rewrites the file, reports how many entries changed and passes. The plain
  // check afterwards passes too.
  EXPECT_NE(update.err.find("veldra: " + std::to_string(differ) + " expectation(s) changed in "
                            "exp.jsonl\n"),
            std::string::npos)
      << update.err;
  EXPECT_NE(slurp(d / "exp.jsonl"), blessed);
  // The rewritten file is what extract writes for these samples.
  EXPECT_EQ(slurp(d / "exp.jsonl"),
            run({"extract", "-r", "ex.rb", "-s", ex + "/samples.log", "--keep-line"}, d.path).out);
  EXPECT_EQ(run({"check", "-r", "ex.rb", "--expect", "exp.jsonl", "-o", "/dev/null"}, d.path).status,
            0);

  // Refused: a rulebase with load errors, an expectations file of another
  // form, --update-expect alone.
  spill(d / "bad.rb", kBroken);
  // This line has "line" but no "fields", so it is not in the form extract --keep-line writes.
  spill(d / "not.jsonl", "{\"line\":\"x\"}\n");
  struct refusal {
    std::vector<std::string> args;
    std::string err;
  } refusals[] = {
      {{"check", "-r", "bad.rb", "--expect", "exp.jsonl", "--update-expect"},
       std::string(kLoadErrors) + "veldra: --update-expect refused: the rulebase has load errors\n"},
      {{"check", "-r", "ex.rb", "--expect", "not.jsonl"},
       "veldra: not.jsonl: line 1: not an object with \"fields\" and \"line\" (as extract "
       "--keep-line writes)\n"},
      {{"check", "-r", "ex.rb", "-s", "more.log", "--update-expect"},
       "veldra: --update-expect needs --expect FILE\n"},
  };
  for (const refusal &c : refusals) {
    veldra_run r = run(c.args, d.path);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, c.err);
  }
}

} // namespace
