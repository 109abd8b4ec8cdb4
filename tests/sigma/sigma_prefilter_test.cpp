// The prefilter never changes an answer: for databases and events generated
// from fixed seeds, the hits with the prefilter forced on, forced off and in
// automatic mode equal those of a plain reference evaluation that routes the
// event and checks every candidate rule's predicates one by one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

// The 8-bit code unit width must be defined before pcre2.h is included so that pcre2_compile,
// pcre2_match and the match data calls resolve to the 8-bit API.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "sigma/sigma_match.h"
#include "sigma_gen.h"

namespace {

using namespace sigma_test;

// ---- reference evaluation: direct, eager, written from the rules ------------

struct reference {
  // Both members are references, so a reference object must not outlive the builder and event it
  // was made from; check_equivalence only builds it as a temporary.
  const builder &b;
  const event &e;

  std::string_view str(const sigma_str_t &s) const { return std::string_view(b.pool).substr(s.off, s.len); }
  // Linear scan that returns the first pair with that name, so of a repeated name only the first
  // value is ever seen; nullptr when the name is absent.
  const std::string *get(std::string_view name) const {
    for (const auto &[k, v] : e.kv)
      if (k == name) return &v;
    return nullptr;
  }
  // Folds only ASCII A-Z; bytes at or above 0x80 stay as they are.
  static std::string lower(std::string_view s) {
    std::string r(s);
    for (char &c : r)
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return r;
  }
  // Patterns compiled once per test process (the generator uses a handful).
  bool re(std::string_view pat, std::string_view v, bool cs) const {
    // Keyed by pattern text and case flag, so one pattern is compiled at most once per case mode;
    // the destructor frees every stored code when the static map is destroyed.
    struct cache : std::map<std::pair<std::string, bool>, pcre2_code *> {
      ~cache() {
        for (auto &kv : *this) pcre2_code_free(kv.second);
      }
    };
    static cache compiled;
    auto key = std::make_pair(std::string(pat), cs);
    auto it = compiled.find(key);
    if (it == compiled.end()) {
      int err;
      PCRE2_SIZE off;
      pcre2_code *c = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pat.data()), pat.size(),
                                    PCRE2_NEVER_BACKSLASH_C | (cs ? 0 : PCRE2_CASELESS), &err, &off, nullptr);
      // A failed compile is stored as nullptr, so it is not retried and the pattern then matches
      // nothing before negation is applied.
      it = compiled.emplace(key, c).first;
    }
    if (!it->second) return false;
    pcre2_match_data *md = pcre2_match_data_create(1, nullptr);
    int rc = pcre2_match(it->second, reinterpret_cast<PCRE2_SPTR>(v.data()), v.size(), 0, 0, md, nullptr);
    pcre2_match_data_free(md);
    // Any non-negative return counts as a match; negative values cover both no match and match
    // errors.
    return rc >= 0;
  }
  bool pred(const sigma_pred_t &p) const {
    // A missing field and a present one are both read through get, so the first value of a
    // repeated name decides.
    const std::string *v = get(str(b.fields[p.field_id]));
    bool r;
    // EXISTS needs the field present and non-empty; every other operator is false on an absent
    // field, which NEGATE at the end turns into true.
    if (p.op == SIGMA_OP_EXISTS) {
      r = v && !v->empty();
    } else if (!v) {
      r = false;
    } else if (p.op <= SIGMA_OP_ENDSWITH) {
      const std::string *ref = nullptr;
      std::string lit;
      // With SIGMA_PF_FIELDREF the value id names another event field, compared by its value; when
      // that field is absent the result is false.
      if (p.flags & SIGMA_PF_FIELDREF) {
        ref = get(str(b.fields[p.value_id]));
      } else {
        lit = std::string(str(b.values[p.value_id]));
        ref = &lit;
      }
      if (!ref) {
        r = false;
      } else {
        bool cs = p.flags & SIGMA_PF_CASE;
        // Without the case flag both sides are folded, so "CMD.EXE" contains "cmd" and starts with
        // "Cmd".
        std::string a = cs ? *v : lower(*v), c = cs ? *ref : lower(*ref);
        switch (p.op) {
        case SIGMA_OP_EQ: r = a == c; break;
        case SIGMA_OP_CONTAINS: r = a.find(c) != std::string::npos; break;
        case SIGMA_OP_STARTSWITH: r = a.size() >= c.size() && a.compare(0, c.size(), c) == 0; break;
        // Ends-with compares the tail: value "a.exe" and needle ".exe" compare from offset 5 - 4 =
        // 1; the size check makes a needle longer than the value false.
        default: r = a.size() >= c.size() && a.compare(a.size() - c.size(), c.size(), c) == 0; break;
        }
      }
    } else if (p.op == SIGMA_OP_RE) {
      r = re(str(b.values[p.value_id]), *v, p.flags & SIGMA_PF_CASE);
    } else if (p.op == SIGMA_OP_CIDR) {
      r = sigma_ip_in_cidr(v->data(), v->size(), &b.cidrs[p.value_id]);
    } else {
      // The remaining operators are numeric: a value sigma_parse_int rejects gives false, and the
      // default case is equality with ival.
      int64_t x;
      if (!sigma_parse_int(v->data(), v->size(), &x)) {
        r = false;
      } else {
        switch (p.op) {
        case SIGMA_OP_GT: r = x > p.ival; break;
        case SIGMA_OP_GTE: r = x >= p.ival; break;
        case SIGMA_OP_LT: r = x < p.ival; break;
        case SIGMA_OP_LTE: r = x <= p.ival; break;
        default: r = x == p.ival; break;
        }
      }
    }
    return (p.flags & SIGMA_PF_NEGATE) ? !r : r;
  }
  // Group ids 1,1,2 give (p0 || p1) && p2; runs are only adjacent, so ids 1,2,1 form three runs.
  // Every predicate in a run is evaluated, with no short cut.
  bool sel(uint32_t si) const {
    const sigma_sel_t &s = b.sels[si];
    if (s.pred_count == 0) return false;
    // AND over maximal runs of equal group_id, OR inside a run.
    uint32_t i = s.pred_start, end = s.pred_start + s.pred_count;
    while (i < end) {
      uint32_t j = i;
      bool any = false;
      while (j < end && b.preds[j].group_id == b.preds[i].group_id) any |= pred(b.preds[j++]);
      if (!any) return false;
      i = j;
    }
    return true;
  }
  // With no condition tokens a rule is the AND of all its selections and false when it has none;
  // otherwise the tokens are read as postfix over a stack of at most 64 values.
  bool rule(const sigma_rule_t &r) const {
    if (r.cond_count == 0) {
      if (r.sel_count == 0) return false;
      for (uint32_t s = 0; s < r.sel_count; s++)
        if (!sel(r.sel_start + s)) return false;
      return true;
    }
    std::vector<bool> st;
    for (uint32_t i = 0; i < r.cond_count; i++) {
      const sigma_ctok_t &t = b.cond[r.cond_start + i];
      if (t.kind == SIGMA_C_SEL) {
        // Malformed conditions give false rather than failing: a selection index past sel_count, a
        // full stack, NOT on an empty stack, a binary token with fewer than two values.
        if (t.sel_idx >= r.sel_count || st.size() == 64) return false;
        st.push_back(sel(r.sel_start + t.sel_idx));
      } else if (t.kind == SIGMA_C_NOT) {
        if (st.empty()) return false;
        st.back() = !st.back();
      } else {
        if (st.size() < 2) return false;
        bool rhs = st.back();
        st.pop_back();
        // Any token kind other than SEL and NOT is binary: AND when it is SIGMA_C_AND, OR
        // otherwise. Tokens s0 s1 AND NOT give !(s0 && s1).
        st.back() = t.kind == SIGMA_C_AND ? (st.back() && rhs) : (st.back() || rhs);
      }
    }
    // Exactly one value must remain; leftover operands make the rule false.
    return st.size() == 1 && st[0];
  }
  // Rules whose logsource no value the event declares contradicts, in rule
  // order: per dimension, a rule that names values and an event that
  // declares some must share one.
  std::vector<uint32_t> logsource_scope() const {
    // Bucket keys carry these prefixes; dimension 0 is filled from "techno", 1 from "product" and
    // 2 from the category fields.
    const char *kDim[3] = {"product:", "service:", "category:"};
    std::vector<std::string> declared[3];
    // Only non-empty values are declared, but the return tells whether the field exists at all, so
    // an empty "event.category" still stops the indexed fallback.
    auto declare = [&](int d, const char *name) {
      const std::string *v = get(name);
      if (v && !v->empty()) declared[d].push_back(*v);
      return v != nullptr;
    };
    declare(0, "techno");
    declare(1, "product");
    // Without "event.category", reads "event.category[0]" upward until the first missing index, at
    // most eight.
    if (!declare(2, "event.category"))
      for (int i = 0; i < 8 && declare(2, ("event.category[" + std::to_string(i) + "]").c_str()); i++) {
      }
    std::vector<uint32_t> rules;
    for (uint32_t r = 0; r < b.rules.size(); r++) {
      bool in = true;
      for (int d = 0; d < 3; d++) {
        bool names = false, shared = false;
        // A rule names a dimension when any bucket with that prefix lists it; shared when a
        // declared value equals the key after the prefix. Rule in "service:ssh" only, event
        // product "cron": excluded; event without product: kept.
        for (uint32_t k = 0; k < b.buckets.size(); k++) {
          const std::string_view key = str(b.bucket_keys[k]);
          if (key.substr(0, strlen(kDim[d])) != kDim[d]) continue;
          const uint32_t *idx = b.bucket_idx.data() + b.buckets[k].idx_start;
          if (std::find(idx, idx + b.buckets[k].idx_count, r) == idx + b.buckets[k].idx_count) continue;
          names = true;
          for (const std::string &v : declared[d]) shared |= key.substr(strlen(kDim[d])) == v;
        }
        if (names && !declared[d].empty() && !shared) in = false;
      }
      if (in) rules.push_back(r);
    }
    return rules;
  }
  std::vector<uint32_t> run(bool by_logsource = false) const {
    if (by_logsource) {
      std::vector<uint32_t> hits;
      for (uint32_t r : logsource_scope())
        if (rule(b.rules[r])) hits.push_back(b.rules[r].rule_id);
      return hits;
    }
    // Each routing field with a non-empty value picks at most the first bucket whose non-empty key
    // equals it exactly, case included.
    static const char *kRoute[] = {"event.category", "techno", "product", "technology", "observer.product",
                                   "event.provider", "event.module", "event.dataset", "log.syslog.appname"};
    std::vector<uint32_t> rules;
    bool routed = false;
    std::vector<uint32_t> cand;
    auto add = [&cand](uint32_t bk) {
      // At most 16 candidate buckets, each once; past the cap further buckets, empty-key ones
      // included, are dropped.
      if (cand.size() < 16 && std::find(cand.begin(), cand.end(), bk) == cand.end()) cand.push_back(bk);
    };
    if (!b.buckets.empty()) {
      for (const char *f : kRoute) {
        const std::string *v = get(f);
        if (!v || v->empty()) continue;
        routed = true;
        for (uint32_t k = 0; k < b.buckets.size(); k++)
          if (b.bucket_keys[k].len > 0 && str(b.bucket_keys[k]) == *v) {
            add(k);
            break;
          }
      }
      // Buckets with an empty key join after the routed ones, while the cap allows.
      for (uint32_t k = 0; k < b.buckets.size(); k++)
        if (b.bucket_keys[k].len == 0) add(k);
    }
    // With no buckets or no routing field present every rule is a candidate in rule order; once
    // any routing field is present only candidate buckets count, even if none matched its value.
    if (!routed) {
      for (uint32_t r = 0; r < b.rules.size(); r++) rules.push_back(r);
    } else {
      // Rules are gathered bucket by bucket without duplicates, so hits follow candidate order,
      // not rule order.
      for (uint32_t k : cand)
        for (uint32_t i = 0; i < b.buckets[k].idx_count; i++) {
          uint32_t r = b.bucket_idx[b.buckets[k].idx_start + i];
          if (std::find(rules.begin(), rules.end(), r) == rules.end()) rules.push_back(r);
        }
    }
    std::vector<uint32_t> hits;
    for (uint32_t r : rules)
      if (rule(b.rules[r])) hits.push_back(b.rules[r].rule_id);
    return hits;
  }
};

// The hits in one prefilter mode; the event given as its pairs (the first
// of a repeated name, as the lookup sees it) yields the same.
std::vector<uint32_t> run_mode(sigma_eval_t *ev, const event &e, int mode) {
  // The mode stays set on ev after the call. Hits beyond the 256 slots are not read, whatever
  // count the run returns.
  sigma_eval_set_prefilter(ev, mode);
  sigma_hit_t hits[256];
  uint32_t n = sigma_eval_run(ev, event::lookup, const_cast<event *>(&e), hits, 256);
  std::vector<uint32_t> ids;
  for (uint32_t i = 0; i < n && i < 256; i++) ids.push_back(hits[i].rule_id);
  std::vector<sigma_pair_t> pairs;
  // Keeps the first pair of each name, matching get and the lookup; the pairs point into e's
  // strings, so e must live through the second run.
  for (const auto &[k, v] : e.kv)
    if (std::none_of(pairs.begin(), pairs.end(), [&k](const sigma_pair_t &p) { return k == std::string_view(p.name, p.name_len); }))
      pairs.push_back(sigma_pair_t{k.data(), uint32_t(k.size()), v.data(), uint32_t(v.size())});
  n = sigma_eval_run_pairs(ev, pairs.data(), uint32_t(pairs.size()), hits, 256);
  std::vector<uint32_t> from_pairs;
  for (uint32_t i = 0; i < n && i < 256; i++) from_pairs.push_back(hits[i].rule_id);
  EXPECT_EQ(from_pairs, ids) << "event given as pairs, mode " << mode;
  return ids;
}

// databases is the number of generated databases, events the number of events run against each.
struct equivalence_case {
  const char *name;
  gen_options opts;
  uint32_t databases;
  uint32_t events;
};

void check_equivalence(const equivalence_case &c) {
  uint64_t total_hits = 0, prefilter_runs = 0, skipped = 0;
  for (uint32_t d = 0; d < c.databases; d++) {
    // d = 0 gives seed 17 and d = 1 gives 1017; the event generator's seed is derived from it, so
    // every database has its own fixed stream.
    const uint64_t seed = 1000 * d + 17;
    builder b = generate_db(seed, c.opts);
    sigma_db_t db{};
    ASSERT_EQ(load(b.image(), &db), SIGMA_OK) << c.name << " seed " << seed;
    sigma_eval_t *ev = sigma_eval_create(&db);
    ASSERT_NE(ev, nullptr);
    rng g(seed ^ 0xABCDEF);
    for (uint32_t i = 0; i < c.events; i++) {
      event e = generate_event(g);
      // Each event is checked in three modes on the same evaluator; the statistics read after the
      // loop add up all of these runs.
      const std::vector<uint32_t> want = reference{b, e}.run(c.opts.logsource);
      ASSERT_EQ(run_mode(ev, e, SIGMA_PREFILTER_OFF), want) << c.name << " seed " << seed << " event " << i;
      ASSERT_EQ(run_mode(ev, e, SIGMA_PREFILTER_ALWAYS), want) << c.name << " seed " << seed << " event " << i;
      ASSERT_EQ(run_mode(ev, e, SIGMA_PREFILTER_AUTO), want) << c.name << " seed " << seed << " event " << i;
      total_hits += want.size();
    }
    // The linear run agrees with the reference on an unrouted event.
    event plain = generate_event(g);
    // Removes four of the routing names; the others in kRoute, if generated, still route the
    // reference.
    std::erase_if(plain.kv, [](const auto &kv) {
      return kv.first == "event.category" || kv.first == "product" || kv.first == "event.module" ||
             kv.first == "log.syslog.appname";
    });
    sigma_hit_t hits[256];
    uint32_t n = sigma_eval_run_linear(ev, event::lookup, &plain, hits, 256);
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < n; i++) ids.push_back(hits[i].rule_id);
    const std::vector<uint32_t> want_plain = reference{b, plain}.run();
    EXPECT_EQ(ids, want_plain) << c.name << " seed " << seed;
    sigma_eval_stats_t st;
    sigma_eval_get_stats(ev, &st);
    prefilter_runs += st.prefilter_runs;
    // Considered minus evaluated counts the rules the prefilter turned away, summed over every run
    // on this evaluator.
    skipped += st.rules_considered - st.rules_evaluated;
    sigma_eval_free(ev);
    sigma_db_free(&db);
  }
  // The generated data exercise what they are meant to.
  EXPECT_GT(total_hits, 0u) << c.name;
  // Prefilter use is demanded only when the generator was asked for prefilter data.
  if (c.opts.with_prefilter) {
    EXPECT_GT(prefilter_runs, 0u) << c.name;
    EXPECT_GT(skipped, 0u) << c.name << ": the prefilter never rejected a rule";
  }
}

TEST(SigmaPrefilter, PerFieldNeedles) { check_equivalence({"per-field needles", {40, false, true, true}, 40, 150}); }
TEST(SigmaPrefilter, AnyFieldNeedles) { check_equivalence({"any-field needles", {40, true, true, true}, 30, 150}); }
TEST(SigmaPrefilter, LogsourceScope) {
  // Only this case gives a fifth option value; the reference routes by logsource scope exactly
  // when c.opts.logsource is set.
  check_equivalence({"logsource scope", {40, false, true, true, true}, 40, 150});
}
TEST(SigmaPrefilter, SoundClausesOnly) { check_equivalence({"sound clauses only", {40, false, false, true}, 30, 150}); }
TEST(SigmaPrefilter, LargeBucketsAutomaticMode) {
  // Two databases only, with the first option at 900 where the other cases use 40.
  check_equivalence({"large buckets (automatic mode engages)", {900, false, true, true}, 2, 150});
}
TEST(SigmaPrefilter, NoPrefilterSections) {
  check_equivalence({"no prefilter sections", {40, false, false, false}, 10, 100});
}

} // namespace
