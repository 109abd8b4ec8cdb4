// The Sigma front end's reports: match rows, routing and KPI, explanations,
// correlation over event times, and the error objects.
#include <gtest/gtest.h>

#include <libfastjson/json.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sigma/quarry.h"
#include "sigma_builder.h"

namespace {

using sigma_test::builder;
using sigma_test::pred_desc;

// A parsed report; fails the test when the text is not one JSON object.
struct report {
  fjson_object *root = nullptr;
  std::string text;
  // Takes ownership of t: the text is copied and then released with sg_str_free, so callers pass
  // the string returned by an sg_*_json call straight in. A null t becomes empty text, which fails
  // the parse checks.
  explicit report(char *t) {
    text = t ? t : "";
    sg_str_free(t);
    // A parse failure leaves root null; both expectations then fail and print the text, and every
    // later at() on this report yields null.
    root = fjson_tokener_parse(text.c_str());
    EXPECT_NE(root, nullptr) << text;
    EXPECT_TRUE(root && fjson_object_is_type(root, fjson_type_object)) << text;
  }
  // Drops the reference taken by the parse. Members returned by at() are borrowed from root and
  // must not be used after the report is gone.
  ~report() {
    if (root) fjson_object_put(root);
  }
  // A member by a path of names and indexes: at("rows", 0, "hits").
  template <typename... P> fjson_object *at(P... path) const {
    // The fold applies step to each path element from left to right. Once o turns null it stays
    // null, so a missing member anywhere in the path gives null instead of a crash.
    fjson_object *o = root;
    (step(o, path), ...);
    return o;
  }
  static void step(fjson_object *&o, const char *name) {
    fjson_object *v = nullptr;
    // A miss, or a null o from an earlier step, leaves o null.
    o = o && fjson_object_object_get_ex(o, name, &v) ? v : nullptr;
  }
  static void step(fjson_object *&o, int i) {
    // Only an array can be indexed; a name where an array should be, or an index into a non-array,
    // gives null.
    o = o && fjson_object_is_type(o, fjson_type_array) ? fjson_object_array_get_idx(o, i) : nullptr;
  }
  template <typename... P> std::string str(P... path) const {
    fjson_object *o = at(path...);
    // Absent members read as "<absent>", which no tested value equals. Booleans and numbers come
    // back as their JSON text, which is why flags are compared with "true" or "false" and a score
    // with "1.5".
    return o ? fjson_object_get_string(o) : "<absent>";
  }
  template <typename... P> int64_t num(P... path) const {
    fjson_object *o = at(path...);
    // -999 marks an absent member; the tests only expect counts and ids, so it cannot be mistaken
    // for a real value.
    return o ? fjson_object_get_int64(o) : -999;
  }
  template <typename... P> size_t len(P... path) const {
    fjson_object *o = at(path...);
    // Gives 0 both for a missing member and for a non-array, so len cannot tell an absent list
    // from an empty one.
    return o && fjson_object_is_type(o, fjson_type_array) ? fjson_object_array_length(o) : 0;
  }
};

// Compiles the builder to an image and loads it from memory. On failure the loader's message goes
// into the expectation, and the null engine is returned so the caller's ASSERT stops the test. The
// error text is released with free.
sg_engine *load(const builder &b) {
  std::vector<uint8_t> img = b.image();
  char *err = nullptr;
  sg_engine *e = sg_load_mem(img.data(), img.size(), &err);
  EXPECT_NE(e, nullptr) << (err ? err : "");
  free(err);
  return e;
}

// Rule 1 "Login" for product sshd; rule 2 (any bucket) with a negated
// case-sensitive test; rule 3 for product "web" only.
builder small_db() {
  builder b;
  // Matches the event with action "LOGIN" in MatchRowsRoutingAndKpi, so equality here ignores case
  // unless a flag asks otherwise.
  uint32_t r1 = b.rule(1, {{{"event.action", SIGMA_OP_EQ, "login"}}});
  b.rules[r1].name_id = b.value("Login \"quoted\"");
  b.rules[r1].mitre_id = b.value("T1078");
  // Hundredths of a point: 150 is reported as score "1.5".
  b.rules[r1].score_x100 = 150;
  b.rules[r1].severity = 3;
  // The first predicate is negated and case-sensitive, so against "root" the equality is false and
  // the negation fires. The second only asks that process.name exists.
  uint32_t r2 = b.rule(2, {{{"user.name", SIGMA_OP_EQ, "Root", SIGMA_PF_CASE | SIGMA_PF_NEGATE},
                            {"process.name", SIGMA_OP_EXISTS, "", 0, 1}}});
  b.rules[r2].verdict = SIGMA_VERDICT_BENIGN;
  uint32_t r3 = b.rule(3, {{{"url", SIGMA_OP_CONTAINS, "/admin"}}});
  b.rules[r3].verdict = SIGMA_VERDICT_ESCALATE;
  b.bucket("sshd", {r1});
  // The bucket with the empty name is selected for every routed event, alongside the event's own
  // bucket.
  b.bucket("", {r2});
  b.bucket("web", {r3});
  return b;
}

TEST(SgQuarry, MatchRowsRoutingAndKpi) {
  sg_engine *e = load(small_db());
  ASSERT_NE(e, nullptr);
  // Event 0 routes to sshd plus the empty bucket, and rules 1 and 2 fire. Event 1 routes but finds
  // nothing. Event 2 carries no routing field, so all three rules run and rule 3 fires. Event 3 is
  // routed through event.category "web", but "/home" lacks "/admin".
  const char *events =
      "{\"product\":\"sshd\",\"event\":{\"action\":\"LOGIN\"},\"user\":{\"name\":\"root\"},\"process\":{\"name\":\"sh\"}}\n"
      "{\"product\":\"db\"}\n"
      "{\"url\":\"/admin/x\"}\n"
      "{\"event\":{\"category\":\"web\"},\"url\":\"/home\"}\n";
  report r(sg_match_json(e, events, nullptr, nullptr));
  EXPECT_EQ(r.str("ok"), "true");
  EXPECT_EQ(r.num("n_rules"), 3);
  EXPECT_EQ(r.num("n_events"), 4);
  // Event 0: routed to sshd and the any-bucket; both rules fire.
  EXPECT_EQ(r.str("rows", 0, "route"), "product=sshd");
  EXPECT_EQ(r.num("rows", 0, "n_hits"), 2);
  EXPECT_EQ(r.str("rows", 0, "hits", 0, "title"), "Login \"quoted\"");
  EXPECT_EQ(r.str("rows", 0, "hits", 0, "mitre"), "T1078");
  EXPECT_EQ(r.str("rows", 0, "hits", 0, "score"), "1.5");
  EXPECT_EQ(r.str("rows", 0, "hits", 1, "verdict"), "benign");
  EXPECT_EQ(r.str("rows", 0, "hits", 1, "tier_preview"), "context");
  EXPECT_EQ(r.str("rows", 0, "hits", 1, "mitre"), "");
  // A "why" list only appears on rows without hits.
  EXPECT_EQ(r.at("rows", 0, "why"), nullptr); // rows with hits explain nothing
  // Event 1: routed, only the any-bucket selected, nothing fires.
  EXPECT_EQ(r.num("rows", 1, "n_hits"), 0);
  // why[0] is rule 1, which belongs to sshd and is out of scope for product db. why[1] is rule 2,
  // from the empty bucket, which is in scope but does not fire.
  EXPECT_EQ(r.str("rows", 1, "why", 0, "in_scope"), "false");
  EXPECT_EQ(r.str("rows", 1, "why", 1, "in_scope"), "true");
  // Event 2: not routed, every rule evaluated.
  EXPECT_EQ(r.str("rows", 2, "had_route"), "false");
  EXPECT_EQ(r.num("rows", 2, "hits", 0, "rule_id"), 3);
  // An escalate verdict previews as "confirmed"; the benign hit above previews as "context".
  EXPECT_EQ(r.str("rows", 2, "hits", 0, "tier_preview"), "confirmed");
  // Three hits: two on event 0 and one on event 2. The verdict counts split one each: rule 1 (no
  // verdict set, counted as alert), rule 2 benign and rule 3 escalate. Events 1 and 3 are routed
  // without hits, and only event 2 is unrouted.
  EXPECT_EQ(r.num("kpi", "hits"), 3);
  EXPECT_EQ(r.num("kpi", "alert"), 1);
  EXPECT_EQ(r.num("kpi", "benign"), 1);
  EXPECT_EQ(r.num("kpi", "escalate"), 1);
  EXPECT_EQ(r.num("kpi", "route_empty_hits"), 2);
  EXPECT_EQ(r.num("kpi", "events_routed"), 3);
  sg_free(e);
}

TEST(SgQuarry, WhyOnlyForSmallDatabases) {
  // Every rule misses on "y", so each would appear in "why". 16 rules give the full list and 17
  // give none, which places the size limit between them.
  for (uint32_t n : {16u, 17u}) {
    builder b;
    for (uint32_t i = 0; i < n; ++i) b.rule(i + 1, {{{"f", SIGMA_OP_EQ, "x"}}});
    sg_engine *e = load(b);
    ASSERT_NE(e, nullptr);
    report r(sg_match_json(e, "[{\"f\":\"y\"}]", nullptr, nullptr));
    EXPECT_EQ(r.len("rows", 0, "why"), n == 16 ? 16u : 0u) << n;
    sg_free(e);
  }
}

TEST(SgQuarry, ExplanationsAreExact) {
  sg_engine *e = load(small_db());
  ASSERT_NE(e, nullptr);
  // Case-sensitive "Root" against "root", negated: the predicate fires.
  report m(sg_match_json(e, "[{\"user\":{\"name\":\"root\"},\"process\":{\"name\":\"sh\"}}]", nullptr,
                         nullptr, SG_MATCH_EXPLAIN));
  EXPECT_EQ(m.num("rows", 0, "hits", 0, "rule_id"), 2);
  EXPECT_EQ(m.str("rows", 0, "hits", 0, "explain", 0, "matched"), "true");
  EXPECT_EQ(m.str("rows", 0, "hits", 0, "explain", 0, "preds", 0, "fired"), "true");
  EXPECT_EQ(m.str("rows", 0, "hits", 0, "explain", 0, "preds", 0, "negate"), "true");
  EXPECT_EQ(m.str("rows", 0, "hits", 0, "explain", 0, "preds", 1, "op"), "exists");

  // "Root" exactly: negated equality is false, so rule 2 does not fire and
  // its explanation says why.
  report x(sg_explain_json(e, "{\"user\":{\"name\":\"Root\"},\"process\":{\"name\":\"sh\"}}", 2,
                           nullptr, nullptr));
  EXPECT_EQ(x.str("hit"), "false");
  EXPECT_EQ(x.str("why"), "in scope but selection did not fire");
  EXPECT_EQ(x.str("preds", 0, "fired"), "false");
  EXPECT_EQ(x.str("preds", 0, "got"), "Root");
  // Routed elsewhere: out of scope.
  report y(sg_explain_json(e, "{\"product\":\"web\",\"event\":{\"action\":\"login\"}}", 1,
                           nullptr, nullptr));
  EXPECT_EQ(y.str("in_scope"), "false");
  EXPECT_EQ(y.str("why").rfind("Skipped:", 0), 0u);
  // An unknown rule id still yields an object, with an empty title and no predicates, rather than
  // an error.
  report z(sg_explain_json(e, "{\"a\":1}", 99, nullptr, nullptr));
  EXPECT_EQ(z.str("title"), "");
  EXPECT_EQ(z.len("preds"), 0u);
  sg_free(e);
}

// Explanations ask the evaluator itself: for every kind of test, a rule of
// one predicate is a hit exactly when its explanation says the predicate
// fired, on events where it holds and where it does not.
TEST(SgQuarry, ExplanationsAgreeWithTheRun) {
  struct row {
    pred_desc p;
    const char *event;
  };
  // For example, row 0 fires because equality ignores case by default, while row 1 adds
  // SIGMA_PF_CASE against the same event and misses.
  const row rows[] = {
      {{"f", SIGMA_OP_EQ, "Abc"}, "{\"f\":\"aBC\"}"},
      {{"f", SIGMA_OP_EQ, "Abc", SIGMA_PF_CASE}, "{\"f\":\"aBC\"}"},
      {{"f", SIGMA_OP_CONTAINS, "b"}, "{\"f\":\"ABC\"}"},
      {{"f", SIGMA_OP_STARTSWITH, "x"}, "{\"f\":\"abc\"}"},
      {{"f", SIGMA_OP_ENDSWITH, "C"}, "{\"f\":\"abc\"}"},
      {{"f", SIGMA_OP_RE, "^a.c$"}, "{\"f\":\"abc\"}"},
      {{"f", SIGMA_OP_RE, "^x"}, "{\"f\":\"abc\"}"},
      {{"f", SIGMA_OP_GT, "", 0, 0, 5}, "{\"f\":7}"},
      {{"f", SIGMA_OP_LTE, "", 0, 0, 5}, "{\"f\":7}"},
      {{"f", SIGMA_OP_EXISTS, ""}, "{\"g\":1}"},
      {{"f", SIGMA_OP_EXISTS, "", SIGMA_PF_NEGATE}, "{\"g\":1}"},
      {{"f", SIGMA_OP_EQ, "g", SIGMA_PF_FIELDREF}, "{\"f\":\"v\",\"g\":\"V\"}"},
      {{"f", SIGMA_OP_EQ, "abc", SIGMA_PF_NEGATE}, "{\"f\":\"abc\"}"},
  };
  builder b;
  // Rule id i+1 holds row i's single predicate in a single selection, so predicate, selection and
  // rule must all agree.
  for (size_t i = 0; i < std::size(rows); ++i) b.rule(static_cast<uint32_t>(i + 1), {{rows[i].p}});
  sg_engine *e = load(b);
  ASSERT_NE(e, nullptr);
  size_t hits = 0;
  for (size_t i = 0; i < std::size(rows); ++i) {
    report x(sg_explain_json(e, rows[i].event, static_cast<uint32_t>(i + 1), nullptr, nullptr));
    EXPECT_EQ(x.str("preds", 0, "fired"), x.str("hit")) << "row " << i << ": " << x.text;
    EXPECT_EQ(x.str("selections", 0, "matched"), x.str("hit")) << "row " << i;
    // The bool adds 1 for each hit.
    hits += x.str("hit") == "true";
  }
  // Both bounds must hold, so an evaluator or explainer stuck on one answer fails here.
  EXPECT_GT(hits, 3u); // the table holds hits and misses alike
  EXPECT_LT(hits, std::size(rows));
  sg_free(e);
}

TEST(SgQuarry, ErrorObjects) {
  sg_engine *e = load(small_db());
  ASSERT_NE(e, nullptr);
  struct error_case {
    char *text;
    const char *want;
  } cases[] = {
      {sg_match_json(nullptr, "[]", nullptr, nullptr), "no engine"},
      {sg_match_json(e, "garbage", nullptr, nullptr), "events must be JSON or JSONL"},
      {sg_match_json(e, "{\"a\":1}\n{\"a\":\n", nullptr, nullptr),
       "event JSON parse failed at line 2"},
      {sg_match_json(e, "[{\"a\":1}", nullptr, nullptr),
       "events JSON is not an array: it ends without ']' at line 1"},
      {sg_explain_json(e, "[]", 1, nullptr, nullptr), "no event"},
      {sg_correlate_json(e, "", "[]", nullptr, nullptr), "no corr json"},
      {sg_correlate_json(e, "{\"version\":2}", "[]", nullptr, nullptr),
       "corr json rejected: \"version\" is not 1"},
  };
  for (error_case &c : cases) {
    report r(c.text);
    EXPECT_EQ(r.str("ok"), "false") << r.text;
    EXPECT_EQ(r.str("error"), c.want) << r.text;
  }
  char *err = nullptr;
  // An empty buffer fails before the "not a valid .sigmac database" prefix the other load errors
  // carry.
  EXPECT_EQ(sg_load_mem(nullptr, 0, &err), nullptr);
  EXPECT_STREQ(err, "empty .sigmac");
  free(err);
  sg_free(e);
}

// A database that does not load is named with the cause, in words.
TEST(SgQuarry, LoadErrorsNameTheCause) {
  const std::vector<uint8_t> img = small_db().image();
  // Returns a copy of the image with one byte replaced.
  auto with = [&](size_t at, uint8_t v) {
    std::vector<uint8_t> c = img;
    c[at] = v;
    return c;
  };
  std::vector<uint8_t> longer = img;
  longer.push_back(0);
  std::vector<uint8_t> bad_index = with(16, 0xFF); // n_fields far beyond the image
  bad_index[17] = 0xFF;
  // Recomputes the checksum over everything but the last four bytes and stores it in host byte
  // order. The damaged image thus passes the checksum test, and the index check is what rejects
  // it.
  const uint32_t crc = sigma_crc32c(bad_index.data(), bad_index.size() - 4);
  memcpy(bad_index.data() + bad_index.size() - 4, &crc, 4);
  struct {
    std::vector<uint8_t> bytes;
    std::string want;
  } cases[] = {
      {{1, 2, 3}, "too short (3 bytes; this is not a compiled Sigma database)"},
      {std::vector<uint8_t>(16, 1), "bad magic (this is not a compiled Sigma database)"},
      {with(4, 9), "format version 9 is not supported (4 and 5 are)"},
      {std::vector<uint8_t>(img.begin(), img.begin() + 100),
       "truncated (100 of " + std::to_string(img.size()) + " bytes)"},
      {longer, "wrong size (" + std::to_string(img.size() + 1) + " bytes where the header says " +
                   std::to_string(img.size()) + ")"},
      {with(img.size() - 10, img[img.size() - 10] ^ 1), "bad checksum (the file is damaged)"},
      {bad_index, "index out of range (a section or record points outside the image)"},
  };
  for (const auto &k : cases) {
    char *err = nullptr;
    EXPECT_EQ(sg_load_mem(k.bytes.data(), k.bytes.size(), &err), nullptr);
    EXPECT_EQ(std::string(err ? err : ""), "not a valid .sigmac database: " + k.want);
    free(err);
  }
  char *err = nullptr;
  // A failed open carries the system's error text after the path; a directory is refused with its
  // own wording.
  EXPECT_EQ(sg_load_file("/nonexistent/x.sigmac", &err), nullptr);
  EXPECT_STREQ(err, "/nonexistent/x.sigmac: cannot open: No such file or directory");
  free(err);
  EXPECT_EQ(sg_load_file("/", &err), nullptr);
  EXPECT_STREQ(err, "/: cannot read: is a directory");
  free(err);
}

TEST(SgQuarry, CorrelationUsesEventTimes) {
  builder b;
  b.rule(1, {{{"event.action", SIGMA_OP_EQ, "fail"}}});
  sg_engine *e = load(b);
  ASSERT_NE(e, nullptr);
  // Correlation "brute" fires when a group of rule 1 hits, keyed by source.ip, reaches at least 3
  // within 60 seconds.
  const char *corr = R"({"version":1,"correlations":[
      {"id":"brute","title":"Brute","type":"event_count","base_rule_ids":[1],"group_by":["source.ip"],
       "timespan_s":60,"condition":{"op":"gte","count":3}}]})";
  // Event i is stamped i*step_s seconds after 12:00:00, with the minute as a single digit, so this
  // holds only below ten minutes. step 20 gives 12:00:00, 12:00:20 and 12:00:40, inside 60 s. step
  // 120 gives 12:00:00, 12:02:00 and 12:04:00, which spans 240 s.
  auto events = [](int step_s) {
    std::string s;
    for (int i = 0; i < 3; ++i)
      s += "{\"@timestamp\":\"2024-03-01T12:0" + std::to_string(i * step_s / 60) + ":" +
           (i * step_s % 60 < 10 ? "0" : "") + std::to_string(i * step_s % 60) +
           "Z\",\"event\":{\"action\":\"fail\"},\"source\":{\"ip\":\"10.0.0.9\"}}\n";
    return s;
  };
  // Three failures 20 s apart fire; 2 minutes apart they do not (same year).
  report near(sg_correlate_json(e, corr, events(20).c_str(), nullptr, nullptr));
  EXPECT_EQ(near.num("n_corr"), 1);
  EXPECT_EQ(near.num("n_rejected"), 0);
  EXPECT_EQ(near.num("caps_max_groups"), 512);
  ASSERT_EQ(near.len("fires"), 1u);
  // The fire is reported at index 2, the third failure, the one that brings the count to 3.
  EXPECT_EQ(near.num("fires", 0, "event"), 2);
  EXPECT_EQ(near.str("fires", 0, "corr_id"), "brute");
  EXPECT_EQ(near.str("fires", 0, "group"), "10.0.0.9");
  EXPECT_EQ(near.num("fires", 0, "observed"), 3);
  report far(sg_correlate_json(e, corr, events(120).c_str(), nullptr, nullptr));
  EXPECT_EQ(far.len("fires"), 0u);
  // Without times no event can be placed in a timespan: none counts, and
  // the report says how many there were.
  uint64_t untimed = 0;
  // The sixth argument is the warning slot, left null here. The seventh receives the number of
  // events without a time, which must equal the report's events_without_time.
  report idx(sg_correlate_json(
      e, corr, "[{\"event\":{\"action\":\"fail\"},\"source\":{\"ip\":\"a\"}},{\"event\":{\"action\":\"fail\"},\"source\":{\"ip\":\"a\"}},{\"event\":{\"action\":\"fail\"},\"source\":{\"ip\":\"a\"}}]",
      nullptr, nullptr, nullptr, &untimed));
  EXPECT_EQ(idx.len("fires"), 0u);
  EXPECT_EQ(idx.num("events_without_time"), 3);
  EXPECT_EQ(untimed, 3u);
  sg_free(e);
}

// The correlation artifact is read as strictly as the compiler writes it:
// every rule that would be dropped, clamped or fire on every event refuses
// the artifact, naming the correlation and the member; and an artifact that
// names its database must name this one.
TEST(SgQuarry, CorrelationArtifactsAreCheckedAgainstTheDatabase) {
  builder b;
  b.rule(1, {{{"event.action", SIGMA_OP_EQ, "fail"}}});
  b.rule(2, {{{"event.action", SIGMA_OP_EQ, "ok"}}});
  sg_engine *e = load(b);
  ASSERT_NE(e, nullptr);
  // The engine's image checksum is what an artifact's sigmac_crc32c must equal.
  const std::string crc = std::to_string(e->image_crc);
  const std::string good =
      R"("id":"brute","type":"event_count","base_rule_ids":[1,2],"group_by":["source.ip"],)"
      R"("timespan_s":60,"condition":{"op":"gte","count":3})";
  // The good rule with one member replaced (or added).
  auto with = [&](const std::string &member, const std::string &value) {
    std::string r = good;
    const std::string key = "\"" + member + "\":";
    size_t at = r.find(key);
    if (at == std::string::npos) return "{\"version\":1,\"sigmac_crc32c\":" + crc +
                                         ",\"correlations\":[{" + r + "," + key + value + "}]}";
    size_t end = at + key.size(), depth = 0;
    for (; end < r.size(); ++end) {
      if (r[end] == '{' || r[end] == '[') ++depth;
      if (r[end] == '}' || r[end] == ']') --depth;
      if (depth == 0 && (r[end] == ',' || end + 1 == r.size())) break;
    }
    if (end + 1 == r.size()) ++end;
    r.replace(at, end - at, key + value);
    return "{\"version\":1,\"sigmac_crc32c\":" + crc + ",\"correlations\":[{" + r + "}]}";
  };
  const std::string name = "corr json rejected: correlation 1 (\"brute\"): ";
  struct {
    std::string corr, want;
  } cases[] = {
      {with("condition", R"({"op":"gte","count":-3})"),
       name + "\"condition.count\" is -3; a threshold of type event_count is a whole number of "
              "at least 1"},
      {with("condition", R"({"op":"gte","count":0})"),
       name + "\"condition.count\" is 0; a threshold of type event_count is a whole number of "
              "at least 1"},
      {with("condition", R"({"op":"gte","count":2.5})"),
       name + "\"condition.count\" is 2.5, not a whole number"},
      {with("condition", R"({"op":"most","count":3})"),
       name + "\"condition.op\" is \"most\", not one of gte, gt, lte, lt, eq"},
      {with("condition", R"({"op":"gte","count":300})"),
       name + "sigma correlate cannot run it: its count can never be reached: a group holds at "
              "most 256 events"},
      {with("base_rule_ids", "[0]"),
       name + "\"base_rule_ids\" holds 0; rule ids are whole numbers from 1 to 4294967295"},
      {with("base_rule_ids", "[99999999999]"),
       name + "\"base_rule_ids\" holds 99999999999; rule ids are whole numbers from 1 to "
              "4294967295"},
      {with("base_rule_ids", "[1,7]"),
       name + "\"base_rule_ids\" holds 7, which names no rule of the database (2 rules)"},
      {with("base_rule_ids", "[]"), name + "\"base_rule_ids\" must list at least one rule id"},
      {with("group_by", "[1,null,{}]"), name + "\"group_by\" item 1 is 1, not a field name"},
      {with("group_by", R"(["a",""])"), name + "\"group_by\" item 2 is \"\", not a field name"},
      {with("timespan_s", "1e308"),
       name + "\"timespan_s\" is 1e308; a timespan is a whole number of seconds from 1 to "
              "2147483647"},
      {with("timespan_s", "0"),
       name + "\"timespan_s\" is 0; a timespan is a whole number of seconds from 1 to "
              "2147483647"},
      {with("type", R"("sometimes")"),
       name + "\"type\" is \"sometimes\", not one of event_count, value_count, temporal, "
              "temporal_ordered, value_sum, value_avg, beaconing, value_percentile, value_median"},
      {with("type", R"("value_sum")"),
       name + "\"condition.field\" is missing; type value_sum names the field it reads"},
      {with("title", "7"), name + "\"title\" must be a text"},
      {with("id", R"("")"),
       "corr json rejected: correlation 1: \"id\" is missing or empty; every correlation needs "
       "one"},
      {"{\"version\":1,\"sigmac_crc32c\":" + crc + ",\"correlations\":[{" + good + "},7]}",
       "corr json rejected: correlation 2: is 7, not an object"},
      {"{\"version\":1,\"sigmac_crc32c\":-1,\"correlations\":[]}",
       "corr json rejected: \"sigmac_crc32c\" is -1, not a checksum"},
      {"{\"version\":1,\"sigmac_crc32c\":" + std::to_string(e->image_crc ^ 1) +
           ",\"correlations\":[{" + good + "}]}",
       "corr json rejected: it was written for another database"},
  };
  for (const auto &k : cases) {
    report r(sg_correlate_json(e, k.corr.c_str(), "[]", nullptr, nullptr));
    EXPECT_EQ(r.str("ok"), "false") << k.corr;
    // Only the prefix is compared, so an error may go on past the wanted text. Messages count
    // correlations and group_by items from 1, and an empty id leaves the name out.
    EXPECT_EQ(r.str("error").substr(0, k.want.size()), k.want) << k.corr;
  }
  // The good rule fires; without the record of its database it is taken,
  // with a warning.
  const std::string events = R"({"_ts":1,"event":{"action":"fail"},"source":{"ip":"a"}}
{"_ts":2,"event":{"action":"ok"},"source":{"ip":"a"}}
{"_ts":3,"event":{"action":"fail"},"source":{"ip":"a"}}
)";
  // An artifact without sigmac_crc32c is accepted, but the warning appears both in the out
  // parameter and in the report. The out string is released with sg_str_free.
  for (bool recorded : {true, false}) {
    const std::string corr = std::string("{\"version\":1,") +
                             (recorded ? "\"sigmac_crc32c\":" + crc + "," : "") +
                             "\"correlations\":[{" + good + "}]}";
    char *warning = nullptr;
    report r(sg_correlate_json(e, corr.c_str(), events.c_str(), nullptr, nullptr, &warning));
    EXPECT_EQ(r.str("ok"), "true") << r.text;
    EXPECT_EQ(r.len("fires"), 1u) << r.text;
    EXPECT_EQ(warning != nullptr, !recorded);
    EXPECT_EQ(r.at("warning") != nullptr, !recorded);
    if (warning) EXPECT_EQ(r.str("warning"), warning);
    sg_str_free(warning);
  }
  sg_free(e);
}

} // namespace
