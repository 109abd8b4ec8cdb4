// The comparison run: version header, text preparation, loading both
// engines, one pass over the samples, classification and the tally.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/veldra.h"
#include "vaderad/turbo.h"

// Exposed by src/core/engine.cpp for tests.
vdr_status vdr_classify(bool legacy_unparsed, bool turbo_unparsed, size_t n_diffs, uint32_t shape,
                        int dup_names);
// Returns newly allocated text that the caller releases with vdr_free; PreparedText shows what it
// rewrites.
char *vdr_prepare_rulebase_text(const char *text);
// Counts each member whose name repeats an earlier one; a null object counts 0.
int vdr_count_dup_names(fjson_object *ev);
// Builds the load error text from one header per failed engine, each followed by that engine's
// diagnostics as given.
char *vdr_load_failure_message(bool legacy_failed, bool turbo_failed, const char *diag_legacy,
                               const char *diag_turbo);

namespace {

// Smallest rulebase the run tests share: one rule with two fields whose dotted names shape how the
// engines' results compare.
const char *const k_rb = "version=2\n"
                         "rule=login:user %user.name:word% from %source.ip:ipv4%\n";

// The cases pin the header rule: blank and comment lines may come first and whitespace (including
// a CR) may surround the line. A trailing comment, "version=20", an earlier version=1 line, an
// earlier rule, no header at all, empty text and null all give 0.
TEST(RunHeader, VersionTwoDetection) {
  struct Case {
    const char *text;
    int v2;
  } cases[] = {
      {"version=2\n", 1},
      {"  version=2\t\r\nrule=:x\n", 1},
      {"# comment\n\n \t\n\tversion=2", 1},
      {"version=2 # note\n", 0},
      {"version=20\n", 0},
      {"version=1\nversion=2\n", 0},
      {"rule=:x\nversion=2\n", 0},
      {"# only a comment\n", 0},
      {"", 0},
      {nullptr, 0},
  };
  // The message prints "null" for the null case because streaming a null char pointer is
  // undefined.
  for (const Case &k : cases)
    EXPECT_EQ(vdr_rulebase_is_v2(k.text), k.v2) << (k.text ? k.text : "null");
}

// The version line becomes '#' plus blanks of the same length, so later lines keep their
// positions. For example "  version=2\t\r" is 13 bytes and becomes '#' and 12 blanks. A missing
// final newline is added, as "rule=:a" becoming "rule=:a\n" shows.
TEST(RunHeader, PreparedText) {
  // The four type definitions that replace an include line naming basic_types.rb. The cases show
  // the name is matched as a path suffix, so my_basic_types.rb counts, but basic_types.r, types.rb
  // and a commented-out include are kept as written.
  const std::string prelude = "type=@IPaddr:%net_src_ip4:ipv4%\n"
                              "type=@IPaddr:%net_src_ip6:ipv6%\n"
                              "type=@ip:%..:ipv4%\n"
                              "type=@ip:%..:ipv6%\n";
  struct Case {
    const char *text;
    std::string want;
  } cases[] = {
      {"version=2\nrule=:a", "#        \nrule=:a\n"},
      {"# c\n  version=2\t\r\nrule=:a\n", "# c\n#            \nrule=:a\n"},
      {"version=2\ninclude= /opt/rb/basic_types.rb \t\r\nrule=:a\n",
       "#        \n" + prelude + "rule=:a\n"},
      {"version=2\n  include=my_basic_types.rb\n", "#        \n" + prelude},
      {"version=2\ninclude=types.rb\n", "#        \ninclude=types.rb\n"},
      {"version=2\ninclude=basic_types.r\n", "#        \ninclude=basic_types.r\n"},
      // The 14-character name alone is long enough.
      {"version=2\ninclude=basic_types.rb\n", "#        \n" + prelude},
      {"version=2\n# include=/x/basic_types.rb\n", "#        \n# include=/x/basic_types.rb\n"},
  };
  for (const Case &k : cases) {
    // Each case yields fresh text, so it is freed inside the loop rather than once at the end.
    char *p = vdr_prepare_rulebase_text(k.text);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p), k.want) << k.text;
    vdr_free(p);
  }
}

// The table fixes the order the rules are tried in. Both engines unparsed wins over everything.
// Walker parsed but turbo unparsed is a coverage gap unless names repeat. Turbo parsed alone is
// turbo-only. When both parse, repeated names win while the difference count stays within the
// duplicate count (1 of 1, 2 of 2) but not past it (3 of 2). With no differences, a nonzero shape
// gives equivalent and zero gives match.
TEST(RunClassify, FirstRuleThatApplies) {
  struct Case {
    // lu and tu say whether the legacy walker and the turbo engine left the sample unparsed; n is
    // the difference count, shape the shape mark and dups the repeated-name count passed to
    // vdr_classify.
    bool lu, tu;
    size_t n;
    uint32_t shape;
    int dups;
    vdr_status want;
  } cases[] = {
      {true, true, 0, 0, 0, VDR_STATUS_UNPARSED_BOTH},
      {false, true, 0, 0, 0, VDR_STATUS_COVERAGE_GAP},
      // VaderAD declined a walker result that holds a name twice: the name is
      // the finding.
      {false, true, 0, 0, 3, VDR_STATUS_DUP_FIELD},
      {true, false, 0, 0, 0, VDR_STATUS_TURBO_ONLY},
      {false, false, 0, 0, 0, VDR_STATUS_MATCH},
      {false, false, 0, 2, 0, VDR_STATUS_EQUIVALENT},
      // A name written twice is reported even when both engines agree.
      {false, false, 0, 0, 1, VDR_STATUS_DUP_FIELD},
      {false, false, 0, 1, 1, VDR_STATUS_DUP_FIELD},
      {false, false, 1, 0, 1, VDR_STATUS_DUP_FIELD},
      {false, false, 2, 0, 2, VDR_STATUS_DUP_FIELD},
      {false, false, 3, 0, 2, VDR_STATUS_DIVERGENCE},
      {false, false, 1, 0, 0, VDR_STATUS_DIVERGENCE},
  };
  // The failure message prints every input so a broken row can be told apart from the others.
  for (const Case &k : cases)
    EXPECT_EQ(vdr_classify(k.lu, k.tu, k.n, k.shape, k.dups), k.want)
        << k.lu << k.tu << " n=" << k.n << " shape=" << k.shape << " dups=" << k.dups;
}

// Each occurrence after the first counts: "msg" three times adds 2 and "x" twice adds 1, giving 3.
TEST(RunClassify, DuplicateNamesInTheWalkerEvent) {
  struct Case {
    std::vector<const char *> names;
    int dups;
  } cases[] = {
      {{"a", "b"}, 0},
      {{"msg", "a", "msg"}, 1},
      {{"msg", "msg", "msg", "x", "x"}, 3},
      {{}, 0},
  };
  for (const Case &k : cases) {
    fjson_object *o = fjson_object_new_object();
    // FJSON_OBJECT_ADD_KEY_IS_NEW skips the library's check for an existing key, which is what
    // lets one object hold the same name twice here.
    for (const char *n : k.names)
      fjson_object_object_add_ex(o, n, fjson_object_new_int(1), FJSON_OBJECT_ADD_KEY_IS_NEW);
    EXPECT_EQ(vdr_count_dup_names(o), k.dups) << k.names.size();
    fjson_object_put(o);
  }
  // Past 64 members the count goes through a hash table; same answer.
  fjson_object *big = fjson_object_new_object();
  for (int i = 0; i < 200; ++i)
    fjson_object_object_add_ex(big, ("f" + std::to_string(i % 150)).c_str(),
                               fjson_object_new_int(i), FJSON_OBJECT_ADD_KEY_IS_NEW);
  EXPECT_EQ(vdr_count_dup_names(big), 50);
  fjson_object_put(big);
  // A null object counts as having no repeats.
  EXPECT_EQ(vdr_count_dup_names(nullptr), 0);
}

// Owns one run and its error text for a test scope; the destructor frees both whether or not
// vdr_run_new succeeded.
struct RunHolder {
  vdr_run *run = nullptr;
  char *err = nullptr;
  // A null cfg asks vdr_run_new for its default settings; on failure run stays null and err
  // receives the message.
  RunHolder(const char *text, vdr_config *cfg = nullptr) { run = vdr_run_new(text, cfg, &err); }
  ~RunHolder() {
    vdr_run_free(run);
    vdr_free(err);
  }
};

// Records every progress call as (done, total), so tests can check how often and with what numbers
// the run reported.
struct Calls {
  std::vector<std::pair<size_t, size_t>> seen;
  // Static so it can be passed as a plain function pointer, with the Calls object arriving through
  // the user pointer.
  static void cb(size_t done, size_t total, void *user) {
    static_cast<Calls *>(user)->seen.emplace_back(done, total);
  }
};

// The status a walker-matched sample of k_rb gets: both engines match it, and
// VaderAD nests the dotted names into objects, so the two results are
// equivalent rather than identical.
vdr_status matched_status(const vdr_run *run) {
  // The equivalent status only holds when the turbo engine actually compiled k_rb, so that is
  // asserted before it is used as the expected value.
  EXPECT_EQ(vdr_run_turbo_available(run), 1);
  return VDR_STATUS_EQUIVALENT;
}

// A walker result nested deeper than the JSON library's default depth of 32
// (user types inside user types) is still a matched result, not unparsed.
// VaderAD's call stack holds LN_VM_MAX_CALLS (16) user-type levels, so at
// these depths it declines the sample and the walker alone serves it: a
// coverage gap, where a walker side read as unparsed would give unparsed.
TEST(RunSamples, DeeplyNestedResultsStayMatched) {
  // 31 stays under the JSON library's default depth of 32, 40 passes it, and 400 passes it far.
  for (int depth : {31, 40, 400}) {
    // Type t0 reads a number and each t_i reads "(" t_{i-1} ")". At depth 2 the rule therefore
    // matches "x ((7))".
    std::string rb = "version=2\ntype=@t0:%v:number%\n";
    for (int i = 1; i <= depth; ++i)
      rb += "type=@t" + std::to_string(i) + ":(%v:@t" + std::to_string(i - 1) + "%)\n";
    rb += "rule=:x %p:@t" + std::to_string(depth) + "%\n";
    const std::string line = "x " + std::string(depth, '(') + "7" + std::string(depth, ')');
    RunHolder r(rb.c_str());
    ASSERT_NE(r.run, nullptr) << r.err;
    // The single sample line must come back as exactly one result.
    ASSERT_EQ(vdr_run_samples(r.run, line.c_str(), nullptr, nullptr), 1u);
    size_t n = 0;
    const vdr_result *res = vdr_run_results(r.run, &n);
    ASSERT_EQ(n, 1u);
    // The turbo engine still loaded the rulebase; only this sample is declined, which is what
    // makes the status a coverage gap.
    EXPECT_EQ(vdr_run_turbo_available(r.run), 1);
    EXPECT_EQ(res[0].status, VDR_STATUS_COVERAGE_GAP) << depth;
  }
}

TEST(RunSamples, LinesRecordsAndTally) {
  RunHolder r(k_rb);
  ASSERT_NE(r.run, nullptr) << (r.err ? r.err : "");
  // A 2 MiB line checks that splitting samples puts no limit on line length.
  std::string big(2 * 1024 * 1024, 'x');
  std::string samples = "user alice from 10.0.0.1\r\n" // CRLF
                        "\n\r\n"                       // blank lines
                        "garbage \x01\xff bytes\n" +   // binary bytes, unparsed
                        big +
                        "\n" +                    // one line of megabytes
                        "user bob from 10.0.0.2"; // no line end
  Calls calls;
  // Blank lines, including one holding only CR LF, are not samples. A trailing line with no
  // newline is one, so five text lines give 4.
  EXPECT_EQ(vdr_run_samples(r.run, samples.c_str(), Calls::cb, &calls), 4u);
  size_t n = 0;
  const vdr_result *res = vdr_run_results(r.run, &n);
  ASSERT_EQ(n, 4u);
  // The CR of a CRLF ending is stripped from the stored line.
  EXPECT_STREQ(res[0].line, "user alice from 10.0.0.1");
  EXPECT_STREQ(res[1].line, "garbage \x01\xff bytes");
  // The huge line is stored whole, not cut.
  EXPECT_EQ(strlen(res[2].line), big.size());
  EXPECT_STREQ(res[3].line, "user bob from 10.0.0.2");
  const vdr_status m = matched_status(r.run);
  // Results keep input order: the two valid logins match, and the binary line and the long 'x'
  // line are unparsed by both engines.
  const vdr_status want[] = {m, VDR_STATUS_UNPARSED_BOTH, VDR_STATUS_UNPARSED_BOTH, m};
  for (size_t i = 0; i < n; ++i) {
    // index counts samples, not input lines, so the skipped blank lines leave no gaps.
    EXPECT_EQ(res[i].index, i);
    EXPECT_EQ(res[i].status, want[i]) << i;
    EXPECT_EQ(res[i].legacy_json, nullptr) << "JSON texts are kept only on request";
    EXPECT_EQ(res[i].turbo_json, nullptr);
  }
  // The tally is an array indexed by status value.
  const size_t *t = vdr_run_tally(r.run);
  EXPECT_EQ(t[m], 2u);
  EXPECT_EQ(t[VDR_STATUS_UNPARSED_BOTH], 2u);
  // The total counts the samples, not the blank lines, so the last progress
  // call reads 4 of 4.
  ASSERT_EQ(calls.seen.size(), 1u);
  EXPECT_EQ(calls.seen[0], std::make_pair(size_t{4}, size_t{4}));
}

TEST(RunSamples, CountingEdgeCases) {
  RunHolder r(k_rb);
  ASSERT_NE(r.run, nullptr);
  Calls calls;
  // "a", two blank lines, then "b" without a newline: two samples, and one progress call at 2 of
  // 2.
  EXPECT_EQ(vdr_run_samples(r.run, "a\r\n\r\n\nb", Calls::cb, &calls), 2u);
  ASSERT_EQ(calls.seen.size(), 1u);
  EXPECT_EQ(calls.seen[0], std::make_pair(size_t{2}, size_t{2}));
  // Null sample text gives 0 samples; a null callback is accepted.
  EXPECT_EQ(vdr_run_samples(r.run, nullptr, nullptr, nullptr), 0u);

  // A fresh run, so nothing from the run above counts toward this one.
  RunHolder empty(k_rb);
  Calls c2;
  // Empty text still produces one final progress call, reading 0 of 0.
  EXPECT_EQ(vdr_run_samples(empty.run, "", Calls::cb, &c2), 0u);
  ASSERT_EQ(c2.seen.size(), 1u);
  EXPECT_EQ(c2.seen[0], std::make_pair(size_t{0}, size_t{0}));
}

TEST(RunSamples, MaxSamplesStopsEarly) {
  // Zero-initialised, so every setting except the one assigned below keeps its default.
  vdr_config cfg{};
  cfg.max_samples = 2;
  RunHolder r(k_rb, &cfg);
  ASSERT_NE(r.run, nullptr);
  Calls calls;
  // Five lines are offered, but the run stops after max_samples of them.
  EXPECT_EQ(vdr_run_samples(r.run, "a\nb\nc\nd\ne\n", Calls::cb, &calls), 2u);
  ASSERT_EQ(calls.seen.size(), 1u);
  EXPECT_EQ(calls.seen[0], std::make_pair(size_t{2}, size_t{2})); // the total is the limit
  size_t n = 0;
  vdr_run_results(r.run, &n);
  EXPECT_EQ(n, 2u);
}

// Progress is reported at each multiple of 500 and once more when the run ends, so a run of
// exactly 1000 reports 1000 of 1000 twice.
TEST(RunSamples, ProgressEvery500AndAtTheEnd) {
  RunHolder r(k_rb);
  ASSERT_NE(r.run, nullptr);
  std::string samples;
  for (int i = 0; i < 1000; ++i)
    samples += "user u" + std::to_string(i) + " from 10.0.0.1\n";
  Calls calls;
  EXPECT_EQ(vdr_run_samples(r.run, samples.c_str(), Calls::cb, &calls), 1000u);
  std::vector<std::pair<size_t, size_t>> want = {{500, 1000}, {1000, 1000}, {1000, 1000}};
  EXPECT_EQ(calls.seen, want);
  // All 1000 generated logins match the one rule, so the whole tally lands on the matched status.
  EXPECT_EQ(vdr_run_tally(r.run)[matched_status(r.run)], 1000u);
}

TEST(RunSamples, KeepJsonKeepsTheWalkerText) {
  vdr_config cfg{};
  // Asks the run to keep each result's JSON text, which is otherwise left null.
  cfg.keep_json = 1;
  RunHolder r(k_rb, &cfg);
  ASSERT_NE(r.run, nullptr);
  ASSERT_EQ(vdr_run_samples(r.run, "user alice from 10.0.0.1\nnothing\n", nullptr, nullptr), 2u);
  // The count output is optional; the results are read here without it.
  const vdr_result *res = vdr_run_results(r.run, nullptr);
  ASSERT_NE(res[0].legacy_json, nullptr);
  fjson_object *o = fjson_tokener_parse(res[0].legacy_json);
  ASSERT_NE(o, nullptr);
  fjson_object *v = nullptr;
  // In the walker's JSON the dotted name is a single flat key, not a nested object.
  ASSERT_TRUE(fjson_object_object_get_ex(o, "user.name", &v));
  EXPECT_STREQ(fjson_object_get_string(v), "alice");
  fjson_object_put(o);
  ASSERT_NE(res[1].legacy_json, nullptr);
  // A line no rule matches still gets walker JSON, holding the unparsed-data marker.
  EXPECT_NE(strstr(res[1].legacy_json, "unparsed-data"), nullptr);
}

TEST(RunNew, RefusalsAndLoadFailures) {
  // A rulebase without the version=2 header is refused before any engine loads it.
  RunHolder v1("rule=:x\n");
  EXPECT_EQ(v1.run, nullptr);
  ASSERT_NE(v1.err, nullptr);
  EXPECT_STREQ(v1.err,
               "not a version=2 rulebase: the first non-comment line must be 'version=2'. v1 "
               "rulebases are out of scope for veldra and must be migrated first.");

  // An include that is not the basic-types file is passed on and fails to
  // load on both engines; each part carries that engine's own messages.
  RunHolder inc("version=2\ninclude=/nonexistent/veldra/types.rb\nrule=:x\n");
  EXPECT_EQ(inc.run, nullptr);
  ASSERT_NE(inc.err, nullptr);
  std::string e = inc.err;
  const std::string l = "rulebase failed to load on the legacy walker:\n";
  const std::string t = "rulebase failed to load on VaderAD:\n";
  // The message must start with the walker's header, followed by the turbo engine's header.
  ASSERT_EQ(e.compare(0, l.size(), l), 0) << e;
  size_t tpos = e.find(t);
  ASSERT_NE(tpos, std::string::npos) << e;
  // The test expects the text after each header to be equal, since both engines fail on the same
  // missing include.
  EXPECT_EQ(e.substr(l.size(), tpos - l.size()), e.substr(tpos + t.size())) << e;
  EXPECT_NE(e.find("types.rb"), std::string::npos) << e;

  // The basic-types include is expanded into the prelude, so no file is read.
  RunHolder bt("version=2\ninclude=/nonexistent/veldra/basic_types.rb\nrule=:from %src:@ip%\n");
  ASSERT_NE(bt.run, nullptr) << (bt.err ? bt.err : "");
  EXPECT_EQ(vdr_run_samples(bt.run, "from 10.1.2.3\n", nullptr, nullptr), 1u);
  EXPECT_EQ(vdr_run_results(bt.run, nullptr)[0].status, VDR_STATUS_MATCH); // no dotted names

  // Without a message pointer nothing leaks and nothing is returned.
  EXPECT_EQ(vdr_run_new("rule=:x\n", nullptr, nullptr), nullptr);
}

// Each failed engine contributes its header and its diagnostics unchanged; when both fail, the
// walker part comes first.
TEST(RunNew, LoadFailureOnOneEngineNamesOnlyThatEngine) {
  struct Case {
    bool l, t;
    const char *want;
  } cases[] = {
      {true, false, "rulebase failed to load on the legacy walker:\nL1\n"},
      {false, true, "rulebase failed to load on VaderAD:\nT1\nT2\n"},
      {true, true,
       "rulebase failed to load on the legacy walker:\nL1\nrulebase failed to load on "
       "VaderAD:\nT1\nT2\n"},
  };
  for (const Case &k : cases) {
    char *m = vdr_load_failure_message(k.l, k.t, "L1\n", "T1\nT2\n");
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m, k.want);
    vdr_free(m);
  }
}

TEST(RunNew, FromFileResolvesNothingButThePath) {
  std::string dir = testing::TempDir();
  std::string path = dir + "/veldra_run_test.rb";
  {
    // The inner scope closes the stream, so the file is complete on disk before it is loaded.
    std::ofstream out(path);
    out << k_rb;
  }
  char *err = nullptr;
  vdr_run *run = vdr_run_new_from_file(path.c_str(), nullptr, &err);
  ASSERT_NE(run, nullptr) << (err ? err : "");
  // A successful load leaves the message pointer untouched at null.
  EXPECT_EQ(err, nullptr);
  EXPECT_STREQ(vdr_run_diagnostics(run, VDR_ENGINE_LEGACY), "");
  EXPECT_EQ(vdr_run_samples(run, "user carol from 192.168.1.1\n", nullptr, nullptr), 1u);
  EXPECT_EQ(vdr_run_tally(run)[matched_status(run)], 1u);
  vdr_run_free(run);
  std::remove(path.c_str());

  // err is still null from the successful load above, so it can be reused here.
  vdr_run *missing = vdr_run_new_from_file((dir + "/veldra_no_such.rb").c_str(), nullptr, &err);
  EXPECT_EQ(missing, nullptr);
  ASSERT_NE(err, nullptr);
  // An unreadable file is reported as a load failure on the legacy walker.
  EXPECT_EQ(std::string(err).rfind("rulebase failed to load on the legacy walker:\n", 0), 0u)
      << err;
  vdr_free(err);

  // Null runs are accepted: freeing does nothing, diagnostics are empty and the turbo engine
  // counts as unavailable.
  vdr_run_free(nullptr);
  EXPECT_STREQ(vdr_run_diagnostics(nullptr, VDR_ENGINE_TURBO), "");
  EXPECT_EQ(vdr_run_turbo_available(nullptr), 0);
}

} // namespace
