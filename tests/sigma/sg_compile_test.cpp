// The Sigma compiler: golden rule files decoded record by record through the
// database loader, every refusal with its message, the limits, bad input and
// the capacity for a real rule set.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sigma/compile.h"
#include "sigma/pipeline.h"
#include "sigma/sigma_format.h"

namespace {

// Reads a fixture whole, in binary mode so CRLF line ends reach the compiler unchanged. A file
// that cannot be opened yields an empty string rather than an exception, because streaming an
// unopened buffer only sets the failbit on s.
std::string fixture(const std::string &name) {
  std::ifstream in(std::string(VELDRA_TEST_DIR) + "/fixtures/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Holds the outputs of one sg_compile_n call, copied into owned containers so a test can read them
// after the C buffers are released. rc stays -1 until the call sets it.
struct compiled {
  int rc = -1;
  std::vector<uint8_t> img;
  std::string corr, side, err;
  // Tells an absent correlation text from one that is present but empty; corr alone cannot show
  // the difference.
  bool has_corr = false;
};

// Passes the text as pointer and length, so embedded NUL bytes reach the compiler, then copies and
// frees each buffer it handed back. Every call also checks that a refused compile left image,
// correlation and sidecar unset, so each refusal test gets that check too.
compiled compile(const std::string &yaml) {
  compiled c;
  uint8_t *img = nullptr;
  size_t n = 0;
  char *corr = nullptr, *side = nullptr, *err = nullptr;
  c.rc = sg_compile_n(yaml.data(), yaml.size(), &img, &n, &corr, &side, &err);
  if (img) c.img.assign(img, img + n);
  // The comma operator makes both assignments one statement, so both run under the single if.
  if (corr) c.corr = corr, c.has_corr = true;
  if (side) c.side = side;
  if (err) c.err = err;
  // The outputs are released with free. free on a pointer still null does nothing, so outputs the
  // compiler never set are harmless here.
  free(img);
  free(corr);
  free(side);
  free(err);
  if (c.rc != 0) {
    EXPECT_TRUE(c.img.empty() && !c.has_corr && c.side.empty());
  }
  return c;
}

// A loaded image, freed with the database.
struct loaded {
  // Zero-initialized so the destructor's sigma_db_free always meets a defined struct, even when
  // loading failed.
  sigma_db_t db{};
  int rc = -1;
  // Loads a private heap copy of the image, so the loader never touches the test's vector. On
  // success the copy is left to the database and released by sigma_db_free. On failure it is freed
  // here at once.
  explicit loaded(const std::vector<uint8_t> &img) {
    uint8_t *buf = static_cast<uint8_t *>(malloc(img.size()));
    memcpy(buf, img.data(), img.size());
    rc = sigma_db_load_buffer(buf, img.size(), &db);
    if (rc != SIGMA_OK) free(buf);
  }
  ~loaded() { sigma_db_free(&db); }
  // Strings live in one pool. A sigma_str_t is an offset and a length into it, not a
  // NUL-terminated pointer, so the length bounds the copy.
  std::string str(const sigma_str_t &s) const { return std::string(db.strpool + s.off, s.len); }
  std::string value(uint32_t id) const { return id == SIGMA_NONE ? "<none>" : str(db.values[id]); }

  // One predicate as text: field, group, operator, flags and value.
  std::string pred(const sigma_pred_t &p) const {
    // Indexed by p.op, so this order must follow the operator numbering exactly. An entry out of
    // place would print every later operator under the wrong name.
    static const char *ops[] = {"EQ", "CONTAINS", "STARTSWITH", "ENDSWITH", "EXISTS", "GT",
                                "GTE", "LT", "LTE", "RE", "CIDR", "NUMEQ"};
    // Builds field, group, operator and flags, for example "a.eq g0 EQ f0", and the operand is
    // appended below.
    std::string s = str(db.fields[p.field_id]) + " g" + std::to_string(p.group_id) + " " +
                    ops[p.op] + " f" + std::to_string(p.flags);
    // For CIDR, value_id is an index into db.cidrs and prints as "#n". GT through LTE print the
    // integer in ival. Every other operator prints its quoted string value, if it has one.
    if (p.op == SIGMA_OP_CIDR) s += " #" + std::to_string(p.value_id);
    else if (p.op >= SIGMA_OP_GT && p.op <= SIGMA_OP_LTE) s += " " + std::to_string(p.ival);
    else if (p.value_id != SIGMA_NONE) s += " '" + value(p.value_id) + "'";
    // Only the string operators and CIDR may carry a value_id. For EXISTS, the four comparisons
    // and NUMEQ it must be SIGMA_NONE, so a stray value fails the test and names the predicate.
    if (p.op != SIGMA_OP_CIDR && p.op != SIGMA_OP_EQ && p.op != SIGMA_OP_CONTAINS &&
        p.op != SIGMA_OP_STARTSWITH && p.op != SIGMA_OP_ENDSWITH && p.op != SIGMA_OP_RE)
    {
      EXPECT_EQ(p.value_id, SIGMA_NONE) << s;
    }
    return s;
  }
  // A selection's predicates are one contiguous run of db.preds, starting at pred_start and
  // pred_count long.
  std::vector<std::string> sel(uint32_t i) const {
    std::vector<std::string> out;
    for (uint32_t k = 0; k < db.sels[i].pred_count; ++k)
      out.push_back(pred(db.preds[db.sels[i].pred_start + k]));
    return out;
  }
  // Renders a rule's stored postfix condition, with selections as their index and operators by
  // name; "a and not b" gives "0 1 NOT AND". kinds[0] is empty because that slot is the selection
  // token, which prints as a number.
  std::string cond(const sigma_rule_t &r) const {
    static const char *kinds[] = {"", "AND", "OR", "NOT"};
    std::string s;
    for (uint32_t k = 0; k < r.cond_count; ++k) {
      const sigma_ctok_t &t = db.cond[r.cond_start + k];
      if (!s.empty()) s += " ";
      s += t.kind == SIGMA_C_SEL ? std::to_string(t.sel_idx) : kinds[t.kind];
    }
    return s;
  }
  // The prefilter clauses of rule ri, as "[alt alt] [alt]": a needle in a
  // field "field~needle", a numeric or network test "field OP ival".
  std::string clauses(uint32_t ri) const {
    static const char *ops[] = {"EQ", "CONTAINS", "STARTSWITH", "ENDSWITH", "EXISTS", "GT",
                                "GTE", "LT", "LTE", "RE", "CIDR", "NUMEQ"};
    // Makes one list per clause, sized by db.rule_clauses[ri]; with no clause table every rule has
    // zero clauses. c.at throws on a clause_idx past that count, so a bad index fails the test
    // instead of writing outside the vector.
    std::vector<std::vector<std::string>> c(db.rule_clauses ? db.rule_clauses[ri] : 0);
    // Walks every needle's posting list and keeps the references that belong to rule ri. A needle
    // shared by several rules therefore appears under each of them.
    for (uint32_t n = 0; n < db.n_litndl; ++n)
      for (uint32_t k = 0; k < db.litpost[n].idx_count; ++k) {
        const sigma_litref_t &r = db.litpost_ref[db.litpost[n].idx_start + k];
        if (r.rule_idx == ri) c.at(r.clause_idx).push_back(str(db.fields[r.field_id]) + "~" + str(db.litndl[n]));
      }
    // Numeric and network tests are kept in fwit, which carries the rule and clause indices
    // directly rather than through a posting list.
    for (uint32_t i = 0; i < db.n_fwit; ++i)
      if (db.fwit[i].rule_idx == ri)
        c.at(db.fwit[i].clause_idx)
            .push_back(str(db.fields[db.fwit[i].field_id]) + " " + ops[db.fwit[i].op] + " " +
                       std::to_string(db.fwit[i].ival));
    std::string s;
    for (const auto &alts : c) {
      s += s.empty() ? "[" : " [";
      // Alternatives of one clause are space-separated inside one bracket pair, and clauses are
      // separate pairs: an AND of ORs.
      for (size_t k = 0; k < alts.size(); ++k) s += (k ? " " : "") + alts[k];
      s += "]";
    }
    // A rule must be in db.litav exactly when it has no clauses. Every rule is then reached either
    // through a clause or through that list, and never through both.
    const bool listed = std::find(db.litav, db.litav + db.n_litav, ri) != db.litav + db.n_litav;
    EXPECT_EQ(listed, c.empty()) << "rule " << ri << " " << s;
    return s;
  }
  // Renders each routing bucket as "[key: rule indices]". A bucket's indices are a contiguous run
  // of db.bucket_idx.
  std::string buckets() const {
    std::string s;
    for (uint32_t b = 0; b < db.n_buckets; ++b) {
      s += "[" + str(db.bucket_keys[b]) + ":";
      for (uint32_t k = 0; k < db.buckets[b].idx_count; ++k)
        s += " " + std::to_string(db.bucket_idx[db.buckets[b].idx_start + k]);
      s += "]";
    }
    return s;
  }
};

using V = std::vector<std::string>;

TEST(SigmaCompileGolden, EveryModifierWildcardEscapeAndNullDecodesExactly) {
  compiled c = compile(fixture("golden_modifiers.yml"));
  ASSERT_EQ(c.rc, 0) << c.err;
  // The size is asserted before the prefix is compared, so memcmp never reads past the end of a
  // short image.
  ASSERT_GE(c.img.size(), 148u);
  // Every image starts with this fixed 8-byte prefix, compared bytewise including its NUL bytes.
  EXPECT_EQ(memcmp(c.img.data(), "AMGS\x05\0\0\0", 8), 0);
  loaded L(c.img);
  ASSERT_EQ(L.rc, SIGMA_OK);
  ASSERT_EQ(L.db.n_rules, 1u);
  const sigma_rule_t &r = L.db.rules[0];
  EXPECT_EQ(r.rule_id, 1u);
  EXPECT_EQ(r.sel_start, 0u);
  ASSERT_EQ(r.sel_count, 7u);
  EXPECT_EQ(r.verdict, SIGMA_VERDICT_ALERT); // level low without hark_verdict
  EXPECT_EQ(r.severity, 1);
  EXPECT_EQ(r.score_x100, 10);
  EXPECT_EQ(L.value(r.name_id), "Modifiers");
  EXPECT_EQ(L.value(r.mitre_id), "T1059.004");
  // (sel_str or sel_wild) and not sel_null or sel_num and sel_re and sel_net and sel_list
  EXPECT_EQ(L.cond(r), "0 1 OR 5 NOT AND 2 3 AND 4 AND 6 AND OR");

  // Each key of the selection is a group of its own, numbered from g0 in the order the keys
  // appear.
  EXPECT_EQ(L.sel(0), (V{"a.eq g0 EQ f0 'plain'", "b.c g1 CONTAINS f0 'mid'",
                         "c.s g2 STARTSWITH f0 'C:\\Windows\\'", "d.e g3 ENDSWITH f0 '.exe'",
                         "e.cased g4 EQ f1 'MiXed'", "f.not g5 EQ f2 'bad'"}));
  // The expected spellings show how wildcards choose the operator. A leading '*' gives ENDSWITH
  // and a trailing one gives STARTSWITH. A lone '*' gives ENDSWITH ''. One inside the value gives
  // an anchored RE, where '*' is '.*', '?' is '.' and a literal dot is escaped. An escaped '\*'
  // stays a literal star.
  EXPECT_EQ(L.sel(1), (V{"w.lead g0 ENDSWITH f0 '.exe'", "w.trail g1 STARTSWITH f0 'cmd'",
                         "w.bare g2 ENDSWITH f0 ''", "w.mid g3 RE f0 '^.*a.*b.*$'",
                         "w.q g4 RE f0 '^a.c$'", "w.esc g5 CONTAINS f0 'a*b'",
                         "w.bs g6 STARTSWITH f0 'x\\'", "w.dot g7 RE f0 '^a\\.b.*c$'"}));
  // Numeric comparisons keep their operand as an integer in ival, negative ones included (-5), and
  // carry no string value.
  EXPECT_EQ(L.sel(2), (V{"n.gt g0 GT f0 10", "n.gte g1 GTE f0 -5", "n.lt g2 LT f0 100",
                         "n.lte g3 LTE f0 7"}));
  EXPECT_EQ(L.sel(3), (V{"r.plain g0 RE f1 '^ab+$'", "r.i g1 RE f0 'x'",
                         "r.ms g2 RE f1 '(?ms)y\\d'", "r.long g3 RE f0 '(?ms)z'"}));
  // ip2 points at #0 again, so an equal network is stored once and shared by both predicates.
  EXPECT_EQ(L.sel(4), (V{"ip g0 CIDR f0 #0", "ip6 g1 CIDR f0 #1", "egress g2 CIDR f0 #2",
                         "ip2 g3 CIDR f0 #0"}));
  // A null, '~', an empty value and absent all become EXISTS with flags f2. A quoted empty string
  // stays an EQ against ''.
  EXPECT_EQ(L.sel(5), (V{"x.null g0 EXISTS f2", "x.tilde g1 EXISTS f2", "x.empty g2 EXISTS f2",
                         "x.quoted_empty g3 EQ f0 ''", "x.notnull g4 EXISTS f0",
                         "x.exists g5 EXISTS f0", "x.absent g6 EXISTS f2"}));
  // One key's values form one run of alternatives; each key is a group of
  // its own, also a second key on the same field.
  EXPECT_EQ(L.sel(6), (V{"l.f g0 EQ f0 'one'", "l.f g0 EQ f0 'two'", "l.f g0 EXISTS f2",
                         "l.g g1 EQ f0 'solo'", "l.f g2 ENDSWITH f0 'three'"}));

  ASSERT_EQ(L.db.n_cidrs, 3u);
  const uint8_t v4[16] = {10}, v6[16] = {0x20, 0x01, 0x0d, 0xb8},
                bc[16] = {255, 255, 255, 255};
  EXPECT_EQ(L.db.cidrs[0].family, 4);
  EXPECT_EQ(L.db.cidrs[0].prefix, 8);
  EXPECT_EQ(memcmp(L.db.cidrs[0].net, v4, 16), 0);
  EXPECT_EQ(L.db.cidrs[1].family, 6);
  EXPECT_EQ(L.db.cidrs[1].prefix, 32);
  EXPECT_EQ(memcmp(L.db.cidrs[1].net, v6, 16), 0);
  EXPECT_EQ(L.db.cidrs[2].prefix, 32);
  EXPECT_EQ(memcmp(L.db.cidrs[2].net, bc, 16), 0);

  // One bucket keyed "product:sshd" holds rule 0. There is no catch-all bucket and no category
  // field, so both are SIGMA_NONE.
  EXPECT_EQ(L.buckets(), "[product:sshd: 0]");
  EXPECT_EQ(L.db.av_bucket, SIGMA_NONE);
  EXPECT_EQ(L.db.cat_field_id, SIGMA_NONE);
  // The OR of the two sides: the strongest clause of each, joined.
  EXPECT_EQ(L.clauses(0), "[c.s~C:\\Windows\\ w.lead~.exe l.f~three]");
  EXPECT_FALSE(c.has_corr);
  // n_preds 38 is the sum of the seven selections checked above: 6 + 8 + 4 + 4 + 4 + 7 + 5.
  EXPECT_EQ(c.side, "{\"n_rules\":1,\"n_preds\":38,\"n_sels\":7,\"rules\":[{\"id\":1}]}");
}

TEST(SigmaCompileGolden, CrlfRulesBucketsAndCorrelation) {
  compiled c = compile(fixture("golden_crlf.yml"));
  ASSERT_EQ(c.rc, 0) << c.err;
  loaded L(c.img);
  ASSERT_EQ(L.rc, SIGMA_OK);
  ASSERT_EQ(L.db.n_rules, 3u);
  const sigma_rule_t *r = L.db.rules;
  EXPECT_EQ(L.sel(0), V{"process.name g0 EQ f0 'bash'"});
  EXPECT_EQ(L.sel(1), V{"process.name g0 EQ f0 'sh'"});
  EXPECT_EQ(L.sel(2), V{"event.category g0 EQ f0 'process'"});
  EXPECT_EQ(L.cond(r[0]), "0");
  EXPECT_EQ(L.cond(r[1]), "0 0 NOT OR"); // a list of conditions is their OR
  EXPECT_EQ(r[2].cond_count, 0u);        // no condition: all selections
  EXPECT_EQ(r[0].verdict, SIGMA_VERDICT_BENIGN); // informational
  EXPECT_EQ(r[0].score_x100, 5);
  EXPECT_EQ(r[1].verdict, SIGMA_VERDICT_ESCALATE);
  EXPECT_EQ(r[1].severity, 4);
  EXPECT_EQ(r[1].score_x100, 50);
  EXPECT_EQ(r[2].verdict, SIGMA_VERDICT_BENIGN);
  EXPECT_EQ(r[2].severity, 2);
  EXPECT_EQ(L.value(r[2].name_id), "Anywhere");
  EXPECT_EQ(r[2].mitre_id, SIGMA_NONE);
  // Rules 0 and 1 are listed under each of their category keys. Rule 2 has no routing keys and
  // goes to the bucket with the empty key, whose index 3 is av_bucket.
  EXPECT_EQ(L.buckets(),
            "[category:process_creation: 0 1][category:process: 0 1][product:linux: 0][: 2]");
  EXPECT_EQ(L.db.av_bucket, 3u);
  EXPECT_EQ(L.str(L.db.fields[L.db.cat_field_id]), "event.category");
  // The correlation text names its database by the image's checksum.
  uint32_t crc;
  // The image's last four bytes are its checksum, read here in host byte order. The correlation
  // text must quote that exact number, so any change to the image bytes also changes the
  // correlation text.
  memcpy(&crc, c.img.data() + c.img.size() - 4, 4);
  EXPECT_EQ(c.corr,
            "{\"version\":1,\"sigmac_crc32c\":" + std::to_string(crc) +
            ",\"correlations\":[{\"id\":\"distinct_users\",\"title\":\"Distinct "
            "users\",\"type\":\"value_count\",\"base_rule_ids\":[1,2],\"group_by\":[\"host.name\","
            "\"source.ip\"],\"timespan_s\":7200,\"condition\":{\"op\":\"gt\",\"count\":4,"
            "\"field\":\"user.name\"},\"mitre\":\"T1110\",\"level\":\"high\"}]}");
  EXPECT_EQ(c.side,
            "{\"n_rules\":3,\"n_preds\":3,\"n_sels\":3,\"rules\":[{\"id\":1},{\"id\":2},{\"id\":3}]}");
}

// A rule around one detection block, for the tables below.
std::string rule(const std::string &detection, const std::string &head = "") {
  return "title: T\ntaxonomy: ecs\n" + head + "detection:\n" + detection;
}

// Rules as published use all of YAML: block scalars, flow collections,
// values over several lines, comments anywhere. Each form must read to the
// same values as the plain block form, so the two databases are the same
// bytes.
TEST(SigmaCompile, YamlFormsReadToTheSameValuesAsTheBlockForm) {
  // The reference form, written in plain block style. Every entry in forms must compile to the
  // same image bytes and the same correlation text.
  const std::string block =
      "title: Same\ntaxonomy: ecs\nlevel: high\nname: r\nlogsource:\n  category: "
      "process_creation\ndetection:\n  sel:\n    process.name:\n      - a.exe\n      - b "
      "c.exe\n    process.command_line|contains: 'one two three'\n    process.args: ''\n"
      "    process.title:\n  condition: sel\n---\nname: c\ncorrelation:\n  rules: r\n"
      "  group-by:\n    - host.name\n";
  struct {
    const char *what;
    std::string yaml;
  } forms[] = {
      {"flow collections, block scalars and a folded plain value",
       "title: Same\ntaxonomy: ecs\nlevel: high\nname: r\ndescription: |\n  Two lines\n"
       "  of text: with a colon\nlogsource: {category: process_creation}\ndetection:\n"
       "  sel:\n    process.name: [a.exe, \"b c.exe\"]\n    process.command_line|contains: one\n"
       "      two\n      three\n    process.args: \"\"\n    process.title: ~\n"
       "  condition: >-\n    sel\n---\n{name: c, correlation: {rules: [r], group-by: [host.name]}}\n"},
      {"comments, explicit document markers and a quoted multi-line value",
       "%YAML 1.1\n--- # the rule\ntitle: Same # the title\ntaxonomy: ecs\nlevel: 'high'\n"
       "name: r\nlogsource:\n  category: process_creation\ndetection:\n  sel:\n"
       "    process.name:\n    - a.exe # no indentation before the dash\n    - b c.exe\n"
       "    process.command_line|contains: \"one\n      two three\"\n    process.args: ''\n"
       "    process.title: null\n  condition: sel\n...\n---\nname: \"c\"\ncorrelation:\n  rules: !!str r\n"
       "  group-by:\n  - host.name\n"},
  };
  compiled want = compile(block);
  ASSERT_EQ(want.rc, 0) << want.err;
  for (const auto &f : forms) {
    compiled got = compile(f.yaml);
    ASSERT_EQ(got.rc, 0) << f.what << ": " << got.err;
    // Compares the whole vectors, so the images must match byte for byte and not just in size.
    EXPECT_TRUE(got.img == want.img) << f.what;
    EXPECT_EQ(got.corr, want.corr) << f.what;
  }
}

TEST(SigmaCompile, ConditionsCompileToPostfix) {
  struct {
    const char *cond, *postfix;
  } cases[] = {
      {"a and not b", "0 1 NOT AND"},
      {"a or b and c", "0 1 2 AND OR"},
      {"not not a", "0 NOT NOT"},
      {"not (a or b) and c", "0 1 OR NOT 2 AND"},
      {"( a )", "0"},
      {"a-b or a", "3 0 OR"},
      // Quantifiers: the OR or AND of the matching selections, as one operand.
      {"1 of a*", "0 3 OR"},
      {"all of them", "0 1 AND 2 AND 3 AND"},
      {"not 1 of a* and c", "0 3 OR NOT 2 AND"},
      {"1 of b", "1"},
      {"all of *-b", "3"},
  };
  // The selections are declared as a, b, c, a-b and numbered 0 to 3 in that order. "a-b or a"
  // therefore gives "3 0 OR", and "1 of a*" matches a and a-b, giving "0 3 OR".
  for (const auto &k : cases) {
    compiled c = compile(rule("  a:\n    f: 1\n  b:\n    f: 2\n  c:\n    f: 3\n  a-b:\n    f: 4\n"
                              "  condition: " + std::string(k.cond) + "\n"));
    ASSERT_EQ(c.rc, 0) << k.cond << ": " << c.err;
    loaded L(c.img);
    EXPECT_EQ(L.cond(L.db.rules[0]), k.postfix) << k.cond;
  }
}

TEST(SigmaCompile, RulesCarryTheirNecessaryClauses) {
  struct {
    const char *detection, *clauses;
  } cases[] = {
      {"  a:\n    f|contains: xyz\n  b:\n    g: abc\n  condition: a and b\n", "[f~xyz] [g~abc]"},
      {"  a:\n    f|contains: xyz\n  b:\n    g: abc\n  condition: a or b\n", "[f~xyz g~abc]"},
      {"  a:\n    f|contains: xyz\n  b:\n    g: abc\n  condition: a and not b\n", "[f~xyz]"},
      {"  a:\n    f|contains: xyz\n  condition: not a\n", ""},
      // An "or" with one side free of clauses leaves none.
      {"  a:\n    f|contains: xyz\n  b:\n    g|re: abc\n  condition: a or b\n", ""},
      // A group's alternatives form one clause; the strongest clause of each
      // side of an "or" is taken.
      {"  a:\n    f|endswith:\n      - ab\n      - .dll\n    g: longer\n  b:\n    h|gte: 3\n"
       "  condition: a or b\n",
       "[g~longer h GTE 3]"},
      // Negated, one-byte, empty, regular-expression and existence tests are
      // no clauses; numbers and networks are.
      {"  a:\n    f|contains|not: xyz\n    g: x\n    h: ''\n    i|re: abc\n    j|exists: true\n"
       "    k|lt: 9\n    l|cidr: 10.0.0.0/8\n  condition: a\n",
       "[k LT 9] [l CIDR 0]"},
      // A group with one unusable alternative is no clause.
      {"  a:\n    f:\n      - abc\n      - x\n  condition: a\n", ""},
  };
  // Each case is a single rule, so its clauses are the clauses of rule 0.
  for (const auto &k : cases) {
    compiled c = compile(rule(k.detection));
    ASSERT_EQ(c.rc, 0) << k.detection << ": " << c.err;
    loaded L(c.img);
    ASSERT_EQ(L.rc, SIGMA_OK);
    EXPECT_EQ(L.clauses(0), k.clauses) << k.detection;
  }
  // Needles equal under case folding are listed once, with a reference for
  // each rule.
  compiled c = compile(rule("  a:\n    f|contains: PowerShell\n  condition: a\n") + "---\n" +
                       rule("  a:\n    g: powershell\n  condition: a\n"));
  ASSERT_EQ(c.rc, 0) << c.err;
  loaded L(c.img);
  // Both spellings share one needle, stored as the first spelling seen, PowerShell. The second
  // rule's clause therefore shows that spelling on field g.
  ASSERT_EQ(L.db.n_litndl, 1u);
  EXPECT_EQ(L.clauses(0), "[f~PowerShell]");
  EXPECT_EQ(L.clauses(1), "[g~PowerShell]");
}

// Standard Sigma forms decoded: a list of mappings is one selection per
// mapping ORed under its name; "all" gives each value a group of its own;
// windash spells out each dash, or writes one pattern past two dashes.
TEST(SigmaCompile, ListsOfMappingsAllAndWindashDecodeExactly) {
  // List a gives two selections, 0 and 1, and b is selection 2. "a and not b" becomes "0 1 OR 2
  // NOT AND": the list is ORed as one operand before the AND.
  compiled c = compile(rule("  a:\n    - f: 1\n      g: 2\n    - f: 3\n  b:\n    h: 4\n"
                            "  condition: a and not b\n"));
  ASSERT_EQ(c.rc, 0) << c.err;
  loaded L(c.img);
  ASSERT_EQ(L.rc, SIGMA_OK);
  ASSERT_EQ(L.db.n_sels, 3u);
  EXPECT_EQ(L.sel(0), (V{"f g0 EQ f0 '1'", "g g1 EQ f0 '2'"}));
  EXPECT_EQ(L.sel(1), (V{"f g0 EQ f0 '3'"}));
  EXPECT_EQ(L.sel(2), (V{"h g0 EQ f0 '4'"}));
  EXPECT_EQ(L.cond(L.db.rules[0]), "0 1 OR 2 NOT AND");

  // The plain f key and the |all key on the same field give groups g0, g1 and g2. all gives each
  // value a group of its own, and a second key on f still opens a new group.
  compiled q = compile(rule("  s:\n    f|contains: z\n    f|contains|all:\n      - x\n      - y\n"
                            "    g|windash|contains|all:\n      - ' -a '\n      - '-b-c-d'\n"
                            "    h|windash: '*-x-y'\n"
                            "  condition: s\n"));
  ASSERT_EQ(q.rc, 0) << q.err;
  loaded Q(q.img);
  ASSERT_EQ(Q.rc, SIGMA_OK);
  // The three non-ASCII dash characters that windash spells out, besides '-' and '/'. They are
  // kept as raw UTF-8 bytes so the strings compare exactly.
  const std::string en = "\xE2\x80\x93", em = "\xE2\x80\x94", bar = "\xE2\x80\x95";
  V want = {"f g0 CONTAINS f0 'z'", "f g1 CONTAINS f0 'x'", "f g2 CONTAINS f0 'y'"};
  // ' -a ' holds one dash, so it becomes five CONTAINS alternatives, all in group g3.
  for (const std::string &d : {std::string("-"), std::string("/"), en, em, bar})
    want.push_back("g g3 CONTAINS f0 ' " + d + "a '");
  // '-b-c-d' holds three dashes, which would give 5 × 5 × 5 = 125 spellings. It becomes one RE
  // with an alternation at each dash, wrapped in '^.*' and '.*$' because it is a contains.
  want.push_back("g g4 RE f0 '^.*(?:-|/|" + en + "|" + em + "|" + bar + ")b(?:-|/|" + en + "|" +
                 em + "|" + bar + ")c(?:-|/|" + en + "|" + em + "|" + bar + ")d.*$'");
  // Two dashes: 25 spellings, the first dash varying fastest.
  const std::string dashes[] = {"-", "/", en, em, bar};
  // The outer loop runs over the second dash and the inner loop over the first. This matches the
  // expected order, where the first dash varies fastest, and gives 25 alternatives in g5.
  for (const std::string &second : dashes)
    for (const std::string &first : dashes)
      want.push_back("h g5 ENDSWITH f0 '" + first + "x" + second + "y'");
  EXPECT_EQ(Q.sel(0), want);
}

TEST(SigmaCompile, RefusalsNameTheLineAndTheProblem) {
  const std::string two = "  a:\n    f: 1\n  b:\n    f: 2\n";
  struct {
    std::string yaml, message;
  } cases[] = {
      // YAML that Sigma does not allow, or that is not YAML.
      {rule("  a: &anchor\n    f: x\n"), "document 1, line 4: anchors"},
      {rule("  a:\n    f: *anchor\n"), "line 5: aliases"},
      {rule("  a:\n    f: !custom x\n"), "line 5: tag '!custom' is not supported"},
      {rule("  a:\n    ? [f, g]\n    : x\n"), "line 5: complex keys"},
      {rule("  a:\n    f: x\n    f: y\n"), "line 6: duplicate key 'f'"},
      {rule("  a: {f: x, f: y}\n"), "line 4: duplicate key 'f'"},
      {rule("  a:\n    f: x\n  continued text\n"),
       "a line of text where 'key: value' was expected"},
      {"just some words\n", "document 1, line 1: a rule must be a mapping of keys"},
      {"title: t\nlevel:high\n", "a line of text where 'key: value' was expected"},
      {rule("  a:\n\tf: x\n"), "line 5: tab in indentation"},
      {rule("  a:\n    f: 'open\n"), "while scanning a quoted scalar (from line 5)"},
      {rule("  a:\n    f: x: y\n"), "line 5: mapping values are not allowed in this context "
                                    "(column 9); quote a value that holds ': '"},
      {rule("  a:\n    f: \"\\q\"\n"), "line 5: found unknown escape character"},
      {"title: x\ndetection:\n   a: 1\n  b: 2\n", "line 4: did not find expected key"},
      {"title: \x01\n", "line 1: control byte 0x01"},
      {std::string("title: a\0b\n", 11), "line 1: control byte 0x00"},
      {"a: b\ntitle: \xff\xfe\n", "line 2: invalid UTF-8"},
      {rule("  a:\n    f: x\n") + "---\ntitle: [\n", "document 2, line 8: "},
      {std::string(70, '[') + std::string(70, ']'), "line 1: nesting deeper than 64 levels"},
      // Documents.
      {"# only a comment\n---\n\n", "no YAML documents"},
      {rule("  condition: a\n"), "detection has no selections"},
      {"title: c\ncorrelation:\n  type: event_count\n  rules: a\n", "no selection rules"},
      {rule("  a:\n    - x\n    - [y]\n"), "line 6: selection 'a': a list of keywords holds only values"},
      {rule("  a:\n    - f: x\n    - y\n"), "line 6: selection 'a': every item of a list of mappings must be"},
      {rule("  a:\n    - f: x\n    -\n"), "every item of a list of mappings must be a mapping"},
      {rule("  a:\n"), "selection 'a' is empty"},
      {rule("  a:\n    f:\n      g: x\n"), "key 'f': a field takes a value or a list"},
      {rule("  a:\n    f: x\n  timeframe: 5m\n"), "'timeframe' is not supported"},
      // Modifiers and values.
      {rule("  a:\n    f|any: x\n"), "line 5: key 'f|any': unsupported field modifier 'any'"},
      {rule("  a:\n    f|windash|re: x\n"), "key 'f|windash|re': windash applies to text comparisons"},
      {rule("  a:\n    f|windash|cidr: 10.0.0.0/8\n"), "windash applies to text comparisons"},
      {rule("  a:\n    f|i|re: x\n"), "unsupported field modifier 'i'"},
      {rule("  a:\n    f|base64|contains: 'a*b'\n"),
       "line 5: key 'f|base64|contains': a value with wildcards cannot be encoded ('base64|contains')"},
      {rule("  a:\n    f|wide|base64|wide|base64|contains: " + std::string(255, 'v') + "\n"),
       "line 5: key 'f|wide|base64|wide|base64|contains': the encoded value is longer than 1023 "
       "characters (limit 1023)"},
      {rule("  a:\n    f|base64offset|contains: a\n"),
       "key 'f|base64offset|contains': the value is too short to be found at every base64 offset"},
      {rule("  a:\n    f|base64|re: x\n"),
       "key 'f|base64|re': an encoding modifier applies to text comparisons"},
      {rule("  a:\n    f|fieldref|gt: g\n"), "key 'f|fieldref|gt': fieldref applies to text comparisons"},
      {rule("  a:\n    f|fieldref|base64: g\n"), "fieldref compares with another field as it is"},
      {rule("  a:\n    f|windash|base64|contains: -x\n"),
       "windash together with an encoding modifier is not supported"},
      {rule("  a:\n    '|gt': 5\n"),
       "line 5: key '|gt': keywords (no field name) take text modifiers"},
      {rule("  a:\n    '|all': ~\n"), "a keyword selection holds a null value"},
      {rule("  a:\n    f|gt: abc\n"), "key 'f|gt': 'abc' is not a whole number"},
      {rule("  a:\n    f|gte: 12abc\n"), "'12abc' is not a whole number"},
      {rule("  a:\n    f|lt: 9223372036854775808\n"), "not a whole number in the 64-bit range"},
      {rule("  a:\n    f|exists: maybe\n"), "exists takes true or false"},
      {rule("  a:\n    f|cidr: 10.0.0.0/abc\n"), "invalid ipv4 cidr ('10.0.0.0/abc')"},
      {rule("  a:\n    f|cidr: 10.0.0.0/33\n"), "invalid ipv4 cidr"},
      {rule("  a:\n    f|cidr: 10.0.0/8\n"), "invalid ipv4 cidr"},
      {rule("  a:\n    f|cidr: '::1/129'\n"), "invalid ipv6 cidr"},
      {rule("  a:\n    f|cidr: 10.0.0.0\n"), "cidr needs address/prefix"},
      {rule("  a:\n    f|cidr: ''\n"), "empty cidr"},
      {rule("  a:\n    f|expand: x\n"), "|expand value is not a %placeholder%"},
      {rule("  a:\n    f|expand: '%other%'\n"), "unresolved |expand placeholder: other"},
      {rule("  a:\n    f|re: 'a('\n"), "key 'f|re': invalid regular expression"},
      // Conditions.
      {rule(two + "  condition: a b\n"), "'b' follows an operand; 'and' or 'or' is missing"},
      {rule(two + "  condition: a and\n"), "ends where a selection name was expected"},
      {rule(two + "  condition: and a\n"), "'and' where a selection name was expected"},
      {rule(two + "  condition: a and c\n"), "condition names a missing selection 'c'"},
      {rule(two + "  condition: a AND b\n"), "'AND' follows an operand"},
      {rule(two + "  condition: a and b*\n"), "bad token in condition at '*'"},
      {rule(two + "  condition: 2 of a*\n"), "'2 of' is not supported; write '1 of' or 'all of'"},
      {rule(two + "  condition: 1 of z*\n"), "'1 of z*' matches no selection"},
      {rule("  _a:\n    f: 1\n  condition: all of them\n"), "'all of them' matches no selection"},
      {rule(two + "  condition: 1 of\n"), "'1 of' needs a selection pattern or 'them'"},
      {rule(two + "  condition: 1 of(a)\n"), "'1 of' needs a selection pattern or 'them'"},
      {rule(two + "  condition: a 1 of b\n"), "'1' follows an operand"},
      {rule(two + "  condition: a or offset\n"), "condition names a missing selection 'offset'"},
      {rule(two + "  condition: (a\n"), "unbalanced ( in condition"},
      {rule(two + "  condition: a)\n"), "unbalanced ) in condition"},
      {rule(two + "  condition: ()\n"), "')' where a selection name was expected"},
      {rule(two + "  condition: a not b\n"), "'not' follows an operand"},
      {rule(two + "  condition: " + std::string(70, '(') + "a" + std::string(70, ')') + "\n"),
       "nested too deeply (limit 64)"},
      // Correlations.
      {rule(two, "name: r\n") + "---\ncorrelation:\n  type: event_count\n  rules: nope\n",
       "document 2, line 12: correlation names unknown rule 'nope'"},
      {rule(two, "name: r\n") + "---\ncorrelation:\n  type: event_count\n  rules: r\n"
                                "  timespan: 5ms\n",
       "timespan '5ms' is not a number followed by s, m, h or d"},
      {rule(two, "name: r\n") + "---\n" + rule(two, "name: r\n") +
           "---\ncorrelation:\n  rules: r\n",
       "document 3, line 20: correlation names rule 'r', which several rules share"},
      {rule(two, "name: r\n") + "---\ncorrelation:\n  type: chain\n  rules: r\n",
       "unknown correlation type 'chain'"},
      {rule(two, "name: r\n") + "---\ncorrelation:\n  type: value_count\n  rules: r\n",
       "correlation type value_count needs 'field'"},
      {rule(two, "name: r\n") + "---\ncorrelation:\n  rules: r\n  condition:\n    gte: 1\n"
                                "    lte: 5\n",
       "takes one comparison"},
      {rule(two, "name: r\n") + "---\ncorrelation:\n  rules: r\n  condition:\n    gte: ten\n",
       "needs a whole number, not 'ten'"},
      // Thresholds that would fire on every event, or never in `correlate`.
      {rule(two, "name: r\n") + "---\ncorrelation:\n  rules: r\n  condition:\n    gte: 0\n",
       "document 2, line 13: correlation condition 'gte' needs a count of at least 1 for type "
       "event_count"},
      {rule(two, "name: r\n") + "---\ntitle: C\nname: c\ncorrelation:\n  type: value_count\n"
                                "  rules: r\n  condition:\n    field: user.name\n    gt: 5000\n",
       "document 2 (\"C\"), line 12: correlation 1 (\"c\"): sigma correlate cannot run it: its count "
       "can never be reached: a group counts at most 1024 distinct values"},
      {rule(two, "name: r\n") + "---\ncorrelation:\n  rules: r\n  aliases:\n    x: y\n",
       "unsupported correlation key 'aliases'"},
  };
  // Each refusal must return -1 and contain the expected text as a substring. A case can therefore
  // check only the distinctive part, such as a line number, without the whole message.
  for (const auto &k : cases) {
    compiled c = compile(k.yaml);
    EXPECT_EQ(c.rc, -1) << k.yaml;
    EXPECT_NE(c.err.find(k.message), std::string::npos)
        << "input:\n" << k.yaml << "\nmessage: " << c.err << "\nwanted: " << k.message;
  }
}

TEST(SigmaCompile, EveryLimitIsAnErrorNamingDocumentKeyAndLimit) {
  // Builds fmt_head followed by n copies of item, replacing every "%d" in a copy with that copy's
  // index: "  s%d:\n" gives "  s0:\n", "  s1:\n" and so on.
  auto many = [](int n, const std::string &fmt_head, const std::string &item) {
    std::string s = fmt_head;
    for (int i = 0; i < n; ++i) {
      std::string line = item;
      for (size_t p; (p = line.find("%d")) != std::string::npos;) line.replace(p, 2, std::to_string(i));
      s += line;
    }
    return s;
  };
  struct {
    std::string yaml, message;
  } cases[] = {
      // The limits are far above what any published rule needs (a rule of
      // the public repository has up to 34 selections and 4,432 values in
      // one): one past each is refused.
      {rule(many(SG_MAX_SELS_PER_DOC + 1, "", "  s%d:\n    f: x\n")),
       "document 1 (\"T\"), line " + std::to_string(2 * (SG_MAX_SELS_PER_DOC + 1) + 2) +
           ": more than 256 selections in one rule (limit 256)"},
      {rule(many(SG_MAX_PAIRS_PER_SEL + 1, "  a:\n", "    f%d: x\n")),
       "line " + std::to_string(SG_MAX_PAIRS_PER_SEL + 5) +
           ": selection 'a' has more than 16384 values (limit 16384)"},
      {rule(many(SG_MAX_PAIRS_PER_SEL + 1, "  a:\n    f:\n", "      - v%d\n")),
       "selection 'a' has more than 16384 values"},
      {rule(many(SG_MAX_FIELDS_PER_SEL + 1, "  a:\n", "    f%d: x\n")),
       "too many keys in a selection (limit 4096)"},
      {rule("  a:\n    f: 1\n", "logsource:\n  service: " + std::string(256, 's') + "\n"),
       "line 4: value of 'service' is longer than 255 characters (limit 255)"},
      {rule("  a:\n    " + std::string(252, 'k') + "|gte: 1\n"),
       "key '" + std::string(252, 'k') + "|gte' is longer than 255 characters (limit 255)"},
      {rule("  a:\n    f: " + std::string(256, 'v') + "\n"),
       "line 5: value of 'f' is longer than 255 characters (limit 255)"},
      {rule("  a:\n    f: '" + std::string(1 << 20, 'v') + "'\n"), "longer than 255 characters"},
      {rule("  a:\n    f: 1\n  condition: " + std::string(2048, '(') + std::string(1, 'a') +
            std::string(2048, ')') + "\n"),
       "line 6: value of 'condition' is longer than 4095 characters (limit 4095)"},
      {"title: " + std::string(128, 't') + "\n", "'title' is longer than 127 characters"},
      {rule("  a:\n    f: 1\n", "name: r\n") +
           many(9, "---\ncorrelation:\n  rules:\n", "    - r\n"),
       "document 2, line 18: more than 8 items in 'rules' (limit 8)"},
      {rule("  a:\n    f: 1\n", "name: r\n") +
           many(9, "---\ncorrelation:\n  rules: r\n  group-by:\n", "    - g%d\n"),
       "more than 8 items in 'group-by' (limit 8)"},
      {many(SG_MAX_DOCS + 1, "", "---\ntitle: d%d\n"), "more than 8192 documents (limit 8192)"},
  };
  for (const auto &k : cases) {
    compiled c = compile(k.yaml);
    EXPECT_EQ(c.rc, -1);
    EXPECT_NE(c.err.find(k.message), std::string::npos)
        << "message: " << c.err << "\nwanted: " << k.message;
  }
}

TEST(SigmaCompile, BinaryAndHostileInputIsRefusedCleanly) {
  std::string binary;
  // 131 is odd, so (i × 131 + 7) mod 256 visits every byte value once in each 256 steps. The 4096
  // bytes hold each value 16 times, NUL and control bytes included.
  for (int i = 0; i < 4096; ++i) binary += static_cast<char>((i * 131 + 7) & 0xFF);
  std::string deep = "title: x\n";
  // Each line is indented one space more than the line before, so the keys nest 200 levels deep,
  // well past the 64-level limit.
  for (int i = 0; i < 200; ++i) deep += std::string(i, ' ') + "k" + std::to_string(i) + ":\n";
  std::string docs;
  // 10,000 documents, above the 8192-document limit that the limits test expects.
  for (int i = 0; i < 10000; ++i) docs += "---\ntitle: d\n";
  // The last two inputs are built with explicit lengths, so their NUL bytes stay in the text
  // instead of ending it.
  for (const std::string &in : {binary, deep, docs, std::string("\0\0\0", 3),
                                std::string("title: x\0detection: y", 20)}) {
    compiled c = compile(in);
    EXPECT_EQ(c.rc, -1);
    EXPECT_FALSE(c.err.empty());
  }
  // The deep input must fail for its nesting in particular, not just fail.
  EXPECT_NE(compile(deep).err.find("nesting deeper than 64 levels"), std::string::npos);
  // Many keys in one mapping: read in linear time.
  std::string wide = "title: w\ntaxonomy: ecs\n";
  // 200,000 keys in one mapping and no detection. The compile must get through every key and still
  // report the missing detection.
  for (int i = 0; i < 200000; ++i) wide += "k" + std::to_string(i) + ": v\n";
  EXPECT_NE(compile(wide).err.find("detection has no selections"), std::string::npos);
}

// Mutated rule files (a fixed sequence of edits, no randomness between runs):
// every one either compiles to an image that loads, or fails with a message;
// lint always answers with its JSON shape.
TEST(SigmaCompile, MutatedRuleFilesNeverCrashOrYieldBadImages) {
  // The golden files, and the rules in standard Sigma forms (lists of
  // mappings, all, windash, quantified conditions).
  const std::string bases[] = {
      fixture("golden_modifiers.yml") + "---\n" + fixture("golden_crlf.yml"), fixture("forms.yml")};
  // Bytes that change YAML structure: indicators, quotes, comment and flow marks, tab, space,
  // newline, escape, modifier bar and placeholder sign.
  const char inserts[] = {':', '-', '\'', '"', '#', '[', '\t', ' ', '\n', '*', '\\', '|', '%'};
  uint32_t x = 12345;
  // A linear congruential generator that wraps modulo 2^32 through unsigned overflow, started from
  // a fixed seed so each run makes the same edits. x >> 8 drops the low bits, which repeat with
  // short periods.
  auto next = [&x] { return x = x * 1103515245u + 12345u, x >> 8; };
  int compiled_ok = 0;
  for (int round = 0; round < 1000; ++round) {
    // Rounds 0 to 599 edit the two golden files joined as one stream; the remaining 400 edit
    // forms.yml.
    std::string y = bases[round < 600 ? 0 : 1];
    // One to three edits per round, each a replacement, an insertion, a deletion of up to 8 bytes
    // or a copied span.
    for (int edits = 1 + next() % 3; edits > 0; --edits) {
      size_t at = next() % y.size();
      switch (next() % 4) {
      case 0: y[at] = inserts[next() % sizeof inserts]; break;
      case 1: y.insert(at, 1, inserts[next() % sizeof inserts]); break;
      case 2: y.erase(at, 1 + next() % 8); break;
      // Copies up to 39 bytes from a random position to the edit point. substr clamps a span that
      // runs past the end.
      default: y.insert(at, y.substr(next() % y.size(), next() % 40)); break;
      }
      // Keeps y non-empty, so the next next() % y.size() never divides by zero.
      if (y.empty()) y = "x";
    }
    compiled c = compile(y);
    if (c.rc == 0) {
      ++compiled_ok;
      loaded L(c.img);
      // Any text that compiles must give an image that loads, and any refusal must carry a
      // message.
      ASSERT_EQ(L.rc, SIGMA_OK) << y;
    } else {
      ASSERT_FALSE(c.err.empty()) << y;
    }
    // Lint runs on every mutated text, whether it compiled or not. rfind at position 0 checks only
    // that the answer starts with an ok object holding a marks array. The answer is released with
    // sg_str_free, not free.
    char *t = sg_lint_json(y.c_str(), "linux-sshd", nullptr);
    ASSERT_TRUE(t);
    ASSERT_EQ(std::string(t).rfind("{\"ok\":true,\"marks\":[", 0), 0u);
    sg_str_free(t);
  }
  EXPECT_GT(compiled_ok, 0); // some edits (in comments, inside values) still compile
}

TEST(SigmaCompile, YamlFormsInsideTheSubsetReadAsYamlDoes) {
  // Comments, a list at the key's own indentation, quoted keys, escapes in
  // double quotes, '' in single quotes, a value holding '#' and ':' without
  // a blank, and a byte-order mark.
  compiled c = compile(
      "\xEF\xBB\xBFtitle: 'It''s'   # trailing comment\n"
      "taxonomy: ecs\n"
      "tags:\n- attack.t1003\n"
      "detection:\n"
      "  # an indented comment: not a key\n"
      "  sel:\n"
      "    'url.path|contains': a#b\n"
      "    url.full: http://x\n"
      "    d.q: \"tab\\there \\u00e9\"\n"
      "  condition: sel\n");
  ASSERT_EQ(c.rc, 0) << c.err;
  loaded L(c.img);
  // The '' in the single-quoted title becomes one apostrophe, and the byte-order mark before it is
  // not part of the key. The tag attack.t1003 becomes the technique id T1003.
  EXPECT_EQ(L.value(L.db.rules[0].name_id), "It's");
  EXPECT_EQ(L.value(L.db.rules[0].mitre_id), "T1003");
  EXPECT_EQ(L.sel(0), (V{"url.path g0 CONTAINS f0 'a#b'", "url.full g1 EQ f0 'http://x'",
                         "d.q g2 EQ f0 'tab\there \xc3\xa9'"}));
}

TEST(SigmaCompile, TwoThousandRulesOfTypicalShapeFitOneDatabase) {
  std::string yaml;
  // Each of the 2000 rules has the same logsource, three selections of one ENDSWITH and two
  // CONTAINS values, and the condition "sel_a and sel_b and not filter".
  for (int i = 0; i < 2000; ++i) {
    std::string n = std::to_string(i);
    yaml += "---\ntitle: Rule " + n + "\ntaxonomy: ecs\nlevel: high\nlogsource:\n"
            "  category: process_creation\n  product: windows\ndetection:\n";
    for (const char *s : {"sel_a", "sel_b", "filter"})
      yaml += std::string("  ") + s + ":\n    process.name|endswith: '\\p" + n +
              ".exe'\n    process.command_line|contains:\n      - '-x" + n +
              "'\n      - '/y'\n";
    yaml += "  condition: sel_a and sel_b and not filter\n";
  }
  compiled c = compile(yaml);
  ASSERT_EQ(c.rc, 0) << c.err;
  loaded L(c.img);
  ASSERT_EQ(L.rc, SIGMA_OK);
  EXPECT_EQ(L.db.n_rules, 2000u);
  // Each rule also gets its logsource's guards, ORed and ANDed to its
  // condition: no EventID (one predicate), Sysmon's 1 and Security's 4688
  // (EventID, and the channel or none: three predicates each).
  EXPECT_EQ(L.db.n_sels, 6000u + 3 * 2000u);
  EXPECT_EQ(L.db.n_preds, 18000u + 7 * 2000u);
  EXPECT_EQ(L.db.n_cond, 12000u + 6 * 2000u);
  // Rules sharing routing keys: one contiguous run per key, in rule order.
  ASSERT_EQ(L.db.n_buckets, 3u);
  // Three routing keys, and all 2000 rules share them, so each key lists every rule: 3 × 2000 =
  // 6000 indices.
  EXPECT_EQ(L.db.n_bucket_idx, 6000u);
  for (uint32_t b = 0; b < 3; ++b) {
    ASSERT_EQ(L.db.buckets[b].idx_count, 2000u);
    for (uint32_t k = 0; k < 2000; ++k)
      ASSERT_EQ(L.db.bucket_idx[L.db.buckets[b].idx_start + k], k);
  }
  // The last rule's title comes through intact, so names from 2000 documents do not collide in the
  // pool.
  EXPECT_EQ(L.value(L.db.rules[1999].name_id), "Rule 1999");
}

// Pipelines run by priority, then as given; each transformation sees what the
// ones before it left (map_string here looks at the name before it is mapped),
// applies only where its logsource condition holds, and a field mapped twice
// is an error naming both mappings.
TEST(SigmaPipeline, PriorityOrderConditionsAndMappingTwice) {
  // Parses one pipeline. An empty reason means success, and the file name appears only in
  // messages.
  auto load = [](const std::string &text, const std::string &file) {
    sg_pipeline p;
    std::string why = sg_pipeline_parse(text, file, p);
    EXPECT_EQ(why, "") << file;
    return p;
  };
  const sg_pipeline rename = load(
      "name: rename\npriority: 30\ntransformations:\n  - type: field_name_mapping\n"
      "    mapping:\n      Initiated: network.direction\n      Image: process.executable\n"
      "    rule_conditions:\n      - type: logsource\n        category: network_connection\n",
      "rename.yml");
  const sg_pipeline values = load(
      "name: values\npriority: 10\ntransformations:\n  - type: map_string\n"
      "    mapping:\n      'true': egress\n    field_name_conditions:\n"
      "      - type: include_fields\n        fields: [Initiated]\n",
      "values.yml");
  const sg_pipeline again = load(
      "name: again\npriority: 40\ntransformations:\n  - type: field_name_mapping\n"
      "    mapping: {process.executable: custom.exe}\n",
      "again.yml");
  const std::string rule_text =
      "title: T\nlogsource:\n  category: network_connection\ndetection:\n  sel:\n"
      "    Initiated: 'true'\n    Image|endswith: '\\x.exe'\n    Other: 'true'\n"
      "  condition: sel\n";
  // Takes the pipelines by value so sg_pipeline_order can sort this copy by priority before the
  // compile sees it.
  auto compile_with = [&](std::vector<sg_pipeline> ps, std::string &err) {
    sg_pipeline_order(ps);
    sg_compile_options o;
    o.pipelines = ps.data();
    o.n_pipelines = ps.size();
    o.allow_unmapped = true;
    uint8_t *img = nullptr;
    size_t n = 0;
    char *e = nullptr;
    // No correlation or sidecar output is requested; only the image and the error are read.
    int rc = sg_compile_opt(rule_text.data(), rule_text.size(), &o, &img, &n, nullptr, nullptr, &e);
    std::vector<uint8_t> out;
    if (img) out.assign(img, img + n);
    err = e ? e : "";
    free(img);
    free(e);
    // An image must come back exactly when rc is 0.
    EXPECT_EQ(rc == 0, !out.empty());
    return out;
  };
  std::string err;
  // Given rename first, values still runs first: its priority is lower.
  std::vector<uint8_t> img = compile_with({rename, values}, err);
  ASSERT_FALSE(img.empty()) << err;
  loaded L(img);
  ASSERT_EQ(L.rc, SIGMA_OK);
  // values, at priority 10, runs before rename at 30 and still sees the name Initiated, so 'true'
  // becomes egress. rename then renames Initiated and Image. Other keeps 'true', because
  // include_fields names only Initiated.
  EXPECT_EQ(L.sel(0), (V{"network.direction g0 EQ f0 'egress'",
                         "process.executable g1 ENDSWITH f0 '\\x.exe'", "Other g2 EQ f0 'true'"}));
  // Another category: neither mapping applies.
  img = compile_with({values}, err);
  ASSERT_FALSE(img.empty()) << err;
  loaded M(img);
  EXPECT_EQ(M.sel(0)[0], "Initiated g0 EQ f0 'egress'");
  img = compile_with({rename, again}, err);
  EXPECT_TRUE(img.empty());
  EXPECT_NE(err.find("field 'process.executable' was mapped by rename.yml, line 7 and is mapped "
                     "again by again.yml, line 5"),
            std::string::npos)
      << err;
}

// A pipeline's value placeholders: "%NAME%" under the expand modifier
// becomes the values the pipeline gives NAME (alternatives of the key), only
// for rules its conditions hold for; an undefined one is named.
TEST(SigmaPipeline, PlaceholdersExpandToThePipelinesValues) {
  sg_pipeline p;
  // Parses the placeholder pipeline once; it is restricted to windows rules by its logsource
  // condition.
  ASSERT_EQ(sg_pipeline_parse("name: ph\ntransformations:\n  - type: value_placeholders\n"
                              "    mapping:\n      known_cdcs: [dc1, 10.0.0.1]\n      one: x\n"
                              "    rule_conditions:\n      - type: logsource\n        product: windows\n",
                              "ph.yml", p),
            "");
  struct {
    const char *logsource, *key_value;
    V want;        // the selection's predicates; empty: refused
    const char *error;
  } cases[] = {
      {"windows", "Attributes|contains|expand: '%known_cdcs%'\n    Other: y",
       {"Attributes g0 CONTAINS f0 'dc1'", "Attributes g0 CONTAINS f0 '10.0.0.1'", "Other g1 EQ f0 'y'"},
       nullptr},
      {"windows", "A|expand: '%one%'", {"A g0 EQ f0 'x'"}, nullptr},
      {"linux", "A|expand: '%one%'", {}, "unresolved |expand placeholder: one"},
      {"windows", "A|expand: '%nobody%'", {}, "line 6: key 'A|expand': unresolved |expand placeholder: nobody"},
  };
  for (const auto &c : cases) {
    std::string text = std::string("title: T\nlogsource:\n  product: ") + c.logsource +
                       "\ndetection:\n  sel:\n    " + c.key_value + "\n  condition: sel\n";
    sg_compile_options o;
    o.pipelines = &p;
    o.n_pipelines = 1;
    o.allow_unmapped = true;
    uint8_t *img = nullptr;
    size_t n = 0;
    char *e = nullptr;
    int rc = sg_compile_opt(text.data(), text.size(), &o, &img, &n, nullptr, nullptr, &e);
    std::string err = e ? e : "";
    // A null image gives an empty vector, because the length is 0 when img is null.
    std::vector<uint8_t> out(img, img + (img ? n : 0));
    free(img);
    free(e);
    // Refused cases check only the return code and the message; nothing is loaded.
    if (c.error) {
      EXPECT_NE(rc, 0) << c.key_value;
      EXPECT_NE(err.find(c.error), std::string::npos) << err;
      continue;
    }
    ASSERT_EQ(rc, 0) << err;
    loaded L(out);
    ASSERT_EQ(L.rc, SIGMA_OK);
    // A list placeholder becomes alternatives in the key's one group g0, and Other stays a
    // separate group g1.
    EXPECT_EQ(L.sel(0), c.want) << c.key_value;
  }
  // A placeholder list must hold values.
  EXPECT_NE(sg_pipeline_parse("name: ph\ntransformations:\n  - type: value_placeholders\n"
                              "    mapping:\n      n: {a: b}\n",
                              "bad.yml", p)
                .find("bad.yml, line 5: placeholder 'n' must stand for a value or a list of values"),
            std::string::npos);
}

// wide|base64offset gives the spellings the SigmaHQ repository writes out by
// hand for the same text: rules/windows/process_creation/
// proc_creation_win_powershell_base64_frombase64string.yml (commit
// 8eaafff1f2845a696050e05e72ba1140ee190698, DRL 1.1, author named in the
// rule) lists these three UTF-16LE base64 strings beside the
// base64offset|contains form of '::FromBase64String'.
TEST(SigmaCompile, EncodingsSpellValuesAsPublishedRulesDo) {
  const std::string text = "title: T\ndetection:\n  sel:\n"
                           "    CommandLine|wide|base64offset|contains: '::FromBase64String'\n"
                           "  condition: sel\n";
  uint8_t *img = nullptr;
  size_t n = 0;
  char *e = nullptr;
  // Correlation and sidecar outputs are passed as null because only the image and the error are
  // wanted.
  ASSERT_EQ(sg_compile_n(text.data(), text.size(), &img, &n, nullptr, nullptr, &e), 0) << e;
  std::vector<uint8_t> out(img, img + n);
  free(img);
  loaded L(out);
  ASSERT_EQ(L.rc, SIGMA_OK);
  // The longest value takes every encoding of one level.
  const std::string longest = "title: T\ndetection:\n  sel:\n    f|wide|base64offset|contains: " +
                              std::string(SG_MAX_VALUE, 'v') + "\n  condition: sel\n";
  char *e2 = nullptr;
  EXPECT_EQ(sg_compile_n(longest.data(), longest.size(), nullptr, nullptr, nullptr, nullptr, &e2), 0)
      << e2;
  free(e2);
  // Three spellings, one for each base64 offset of the wide text. They are alternatives in one
  // group g0 and compared exactly against the published strings.
  EXPECT_EQ(L.sel(0), (V{"CommandLine g0 CONTAINS f0 'OgA6AEYAcgBvAG0AQgBhAHMAZQA2ADQAUwB0AHIAaQBuAGcA'",
                         "CommandLine g0 CONTAINS f0 'oAOgBGAHIAbwBtAEIAYQBzAGUANgA0AFMAdAByAGkAbgBnA'",
                         "CommandLine g0 CONTAINS f0 '6ADoARgByAG8AbQBCAGEAcwBlADYANABTAHQAcgBpAG4AZw'"}));
}

} // namespace
