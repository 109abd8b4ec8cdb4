// The Sigma evaluator: predicates, postfix condition evaluation, events
// given as pairs and the public entry points. The literal prefilter is in
// sigma_prefilter.cpp, routing in sigma_route.cpp.
#include "sigma/sigma_match.h"

#include <arpa/inet.h>
#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

// Defining the code unit width as 8 before including pcre2.h makes the unsuffixed names used
// below, such as pcre2_match and PCRE2_SPTR, refer to the 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "sigma/sigma_eval_internal.h"

using namespace sigma_ev;

namespace {

// The most buckets run_event collects for one event: once 16 are held, its add lambda drops any
// further bucket, the av_bucket included.
constexpr uint32_t kMaxCandidates = 16;
// The most entries the postfix condition stack of rule_fires holds; a condition that would push a
// 65th selection makes the rule not fire.
constexpr uint32_t kStackDepth = 64;

// The process-wide regular-expression match context, created once.
pthread_once_t g_mctx_once = PTHREAD_ONCE_INIT;
// Stays null if creation fails, and pcre2_match then runs with its default limits.
pcre2_match_context *g_mctx = nullptr;

void sigma_re_mctx_init() {
  g_mctx = pcre2_match_context_create(nullptr);
  if (g_mctx) {
    // These caps bound backtracking work per match; hitting one makes pcre2_match return a
    // negative code, which re_match reports as no match.
    pcre2_set_match_limit(g_mctx, 100000);
    pcre2_set_depth_limit(g_mctx, 10000);
  }
}

// A field name's hash, eight bytes at a time (names are looked up once per
// field of every event).
uint64_t hash_name(const char *p, size_t n) {
  const size_t len = n;
  // The length enters the seed, so names whose word loads give equal values but differ in length
  // still start from different states.
  uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
  // Whole 8-byte words go through memcpy, so the name needs no alignment.
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t x;
    std::memcpy(&x, p, 8);
    h = (h ^ x) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 29;
  }
  if (n) {
    // The last n bytes as the low bytes of x, by loads that may overlap
    // (the same bytes land on the same positions) instead of a copy of
    // variable length, which was a library call (callgrind, 1,000
    // generated rules, 10,000 events: 4.9 M instructions).
    uint64_t x;
    // At least one whole word was consumed, so an 8-byte load ending at the name's last byte stays
    // inside it; on a little-endian host the shift drops the already hashed bytes (len 11, n 3:
    // bytes 3..10 are loaded, the shift by 40 bits leaves bytes 8..10 low).
    if (len >= 8) {
      std::memcpy(&x, p + n - 8, 8);
      x >>= 8 * (8 - n);
    } else if (n >= 4) {
      uint32_t a, b;
      std::memcpy(&a, p, 4);
      std::memcpy(&b, p + n - 4, 4);
      x = a | (uint64_t{b} << (8 * (n - 4)));
    } else if (n >= 2) {
      uint16_t a, b;
      std::memcpy(&a, p, 2);
      std::memcpy(&b, p + n - 2, 2);
      x = a | (uint64_t{b} << (8 * (n - 2)));
    } else {
      x = uint8_t(*p);
    }
    h = (h ^ x) * 0xBF58476D1CE4E5B9ull;
  }
  // Callers keep only the low bits (hash & mask), so the high half is folded into them.
  h ^= h >> 32;
  return h;
}

// The lookup of an event given as pairs: every field it has is in the cache
// already, so a field asked for is absent.
const char *absent_field(void *, const char *, uint32_t, size_t *) { return nullptr; }

} // namespace

namespace sigma_ev {

bool parse_addr(const char *p, size_t n, uint8_t family, uint8_t addr[16]) {
  // The 45-byte cap is INET6_ADDRSTRLEN less its terminator, which keeps the copy and the NUL
  // inside buf; any other family fails.
  if (!p || n < 1 || n > 45 || (family != 4 && family != 6)) return false;
  char buf[46];
  std::memcpy(buf, p, n);
  buf[n] = '\0';
  // inet_pton needs the NUL-terminated copy and returns 1 only on a full parse; an IPv4 parse
  // fills just the first 4 bytes of addr.
  return inet_pton(family == 4 ? AF_INET : AF_INET6, buf, addr) == 1;
}

bool addr_in_cidr(const uint8_t addr[16], const sigma_cidr_t &c) {
  // A prefix wider than the family's address never matches; otherwise whole prefix bytes are
  // compared, then the top `rest` bits of the next byte (prefix 20: 2 bytes, then mask 0xF0 on
  // byte 2).
  if (c.prefix > (c.family == 4 ? 32 : 128)) return false;
  const uint32_t whole = c.prefix / 8, rest = c.prefix % 8;
  if (std::memcmp(addr, c.net, whole) != 0) return false;
  if (rest) {
    const uint8_t mask = uint8_t(0xFF << (8 - rest));
    if ((addr[whole] & mask) != (c.net[whole] & mask)) return false;
  }
  return true;
}

} // namespace sigma_ev

namespace {

// ---- comparisons --------------------------------------------------------------

bool sg_eq(const char *v, size_t vn, const char *c, size_t cn, bool cs) {
  // eq_bytes compares exactly cn bytes, case-sensitively when cs, so equality also needs equal
  // lengths.
  return vn == cn && eq_bytes(v, c, cn, cs);
}
bool sg_starts(const char *v, size_t vn, const char *c, size_t cn, bool cs) {
  return vn >= cn && eq_bytes(v, c, cn, cs);
}
bool sg_ends(const char *v, size_t vn, const char *c, size_t cn, bool cs) {
  return vn >= cn && eq_bytes(v + vn - cn, c, cn, cs);
}
bool sg_contains(const char *v, size_t vn, const char *c, size_t cn, bool cs) {
  // An empty constant is contained in any value, the empty one included.
  if (cn == 0) return true;
  if (cn > vn) return false;
  return find_bytes(v, vn, c, cn, cs) != nullptr;
}

bool re_match(sigma_eval_t *ev, uint32_t slot, const char *v, size_t vn) {
  const sigma_db_t *db = ev->db;
  // Regular expressions are indexed by predicate index; a predicate without compiled code never
  // matches.
  if (!db->re || slot >= db->re->code.size() || !db->re->code[slot]) return false;
  // No match without the literal every match contains: a search for it is
  // much cheaper than starting the expression (callgrind, 1,000 generated
  // rules, 10,000 events: 22,301 expression runs, 7.3 M instructions, became
  // 37 runs behind 22,301 searches of 3.9 M).
  const std::string &need = db->re->need[slot];
  if (!need.empty()) {
    if (!find_bytes(v, vn, need.data(), need.size(), db->preds[slot].flags & SIGMA_PF_CASE)) return false;
  }
  // The shared context is made once for all threads, although each evaluator is used by a single
  // thread.
  pthread_once(&g_mctx_once, sigma_re_mctx_init);
  // Match data is created per evaluator on first use, with room for one pair since only success or
  // failure is read; if creation fails, the predicate is false.
  if (!ev->match_data) {
    ev->match_data = pcre2_match_data_create(1, nullptr);
    if (!ev->match_data) return false;
  }
  // A null value is swapped for a valid one-byte buffer, so with vn 0 the expression runs against
  // the empty subject.
  static const char kEmpty[1] = {0};
  int rc = pcre2_match(static_cast<pcre2_code *>(db->re->code[slot]),
                       reinterpret_cast<PCRE2_SPTR>(v ? v : kEmpty), vn, 0, 0, ev->match_data,
                       g_mctx);
  return rc >= 0; // errors, limits included, are no match
}

bool pred_on_value(sigma_eval_t *ev, uint32_t pi, const char *v, uint32_t vn);

bool pred_raw(sigma_eval_t *ev, uint32_t pi) {
  const sigma_db_t *db = ev->db;
  const sigma_pred_t &p = db->preds[pi];
  // A keyword predicate holds when it holds for at least one value produced by sigma_any_value,
  // which reads either the database's fields or the event's pairs and each callback, according to
  // ev->any.
  if (p.field_id == SIGMA_ANY_FIELD)
    return sigma_any_value(
        ev->any, db->n_fields, [ev](uint32_t f, uint32_t *n) { return field_value(ev, f, n); },
        [ev, pi](const char *v, uint32_t vn) { return pred_on_value(ev, pi, v, vn); });
  uint32_t vn = 0;
  // A field id outside the database counts as an absent field.
  const char *v = p.field_id < db->n_fields ? field_value(ev, p.field_id, &vn) : nullptr;
  // EXISTS needs a non-empty value, so a field present with zero length fails it.
  if (p.op == SIGMA_OP_EXISTS) return v && vn > 0;
  if (!v) return false;
  return pred_on_value(ev, pi, v, vn);
}

// Predicate pi on one value (present) of its field.
bool pred_on_value(sigma_eval_t *ev, uint32_t pi, const char *v, uint32_t vn) {
  const sigma_db_t *db = ev->db;
  const sigma_pred_t &p = db->preds[pi];
  switch (p.op) {
  case SIGMA_OP_EQ:
  case SIGMA_OP_CONTAINS:
  case SIGMA_OP_STARTSWITH:
  case SIGMA_OP_ENDSWITH: {
    const char *c;
    uint32_t cn = 0;
    // With FIELDREF the constant is another field's value in this event; a reference above 0xFFFF,
    // outside the fields, or to an absent field fails the test.
    if (p.flags & SIGMA_PF_FIELDREF) {
      if (p.value_id > 0xFFFF || p.value_id >= db->n_fields) return false;
      c = field_value(ev, p.value_id, &cn);
      if (!c) return false;
    } else {
      // Otherwise the constant is a string-pool slice; an index outside the values table fails.
      if (p.value_id >= db->n_values) return false;
      c = db->strpool + db->values[p.value_id].off;
      cn = db->values[p.value_id].len;
    }
    bool cs = p.flags & SIGMA_PF_CASE;
    switch (p.op) {
    case SIGMA_OP_EQ: return sg_eq(v, vn, c, cn, cs);
    case SIGMA_OP_CONTAINS: return sg_contains(v, vn, c, cn, cs);
    case SIGMA_OP_STARTSWITH: return sg_starts(v, vn, c, cn, cs);
    default: return sg_ends(v, vn, c, cn, cs);
    }
  }
  case SIGMA_OP_RE: return re_match(ev, pi, v, vn);
  case SIGMA_OP_CIDR:
    return p.value_id < db->n_cidrs && sigma_ip_in_cidr(v, vn, &db->cidrs[p.value_id]);
  case SIGMA_OP_GT:
  case SIGMA_OP_GTE:
  case SIGMA_OP_LT:
  case SIGMA_OP_LTE:
  case SIGMA_OP_NUMEQ: {
    int64_t x;
    // The value must start as an integer (sigma_parse_int accepts trailing text, so "42abc"
    // compares as 42) before int_compare applies the operator against ival.
    return sigma_parse_int(v, vn, &x) && int_compare(p.op, x, p.ival);
  }
  default: return false;
  }
}

inline bool pred_match(sigma_eval_t *ev, uint32_t pi) {
  bool r = pred_raw(ev, pi);
  // Negation is applied to the raw result, so a negated test on an absent field is true.
  return (ev->db->preds[pi].flags & SIGMA_PF_NEGATE) ? !r : r;
}

// A selection: AND over runs of adjacent predicates with equal group_id, OR
// within a run.
bool sel_match(sigma_eval_t *ev, uint32_t si) {
  const sigma_db_t *db = ev->db;
  if (si >= db->n_sels) return false;
  const sigma_sel_t &s = db->sels[si];
  // An empty selection never holds.
  if (s.pred_count == 0) return false;
  const uint32_t end = s.pred_start + s.pred_count;
  bool group_true = false;
  uint16_t group = db->preds[s.pred_start].group_id;
  // Example: group ids 1,1,2 give (p0 OR p1) AND p2; a group that is already true skips its
  // remaining predicates, and the first group found false ends the scan with false. Equal ids that
  // are not adjacent form separate runs.
  for (uint32_t i = s.pred_start; i < end; i++) {
    const uint16_t g = db->preds[i].group_id;
    if (i != s.pred_start && g != group) {
      if (!group_true) return false;
      group = g;
      group_true = false;
    }
    if (!group_true && pred_match(ev, i)) group_true = true;
  }
  return group_true;
}

// ---- conditions ---------------------------------------------------------------

struct stack_entry {
  // known is -1 until the selection is evaluated or the entry is the result of an AND or OR.
  int8_t known; // -1 pending, 0 false, 1 true
  // A NOT applied while the selection is still pending, folded in when it is resolved.
  uint8_t neg;
  // Selection index relative to the rule's sel_start.
  uint32_t sel;
};

// Evaluates a pending selection at most once, applies its pending negation and stores the result
// in the entry.
inline bool resolve(sigma_eval_t *ev, const sigma_rule_t &r, stack_entry &e) {
  if (e.known < 0) {
    bool v = e.sel < r.sel_count && sel_match(ev, r.sel_start + e.sel);
    e.known = int8_t((v != bool(e.neg)) ? 1 : 0);
  }
  return e.known == 1;
}

bool rule_fires(sigma_eval_t *ev, const sigma_rule_t &r) {
  // Without condition tokens, the rule needs every one of its selections, and a rule with none
  // never fires.
  if (r.cond_count == 0) {
    if (r.sel_count == 0) return false;
    for (uint32_t s = 0; s < r.sel_count; s++)
      if (!sel_match(ev, r.sel_start + s)) return false;
    return true;
  }
  stack_entry st[kStackDepth];
  uint32_t sp = 0;
  const sigma_ctok_t *tok = ev->db->cond + r.cond_start;
  for (uint32_t i = 0; i < r.cond_count; i++) {
    switch (tok[i].kind) {
    case SIGMA_C_SEL:
      if (tok[i].sel_idx >= r.sel_count || sp == kStackDepth) return false;
      st[sp++] = stack_entry{-1, 0, tok[i].sel_idx};
      break;
    case SIGMA_C_NOT:
      if (sp < 1) return false;
      // NOT on a pending entry only toggles neg, so the selection is still evaluated lazily, if at
      // all.
      if (st[sp - 1].known < 0)
        st[sp - 1].neg ^= 1;
      else
        st[sp - 1].known = int8_t(!st[sp - 1].known);
      break;
    case SIGMA_C_AND:
    case SIGMA_C_OR: {
      if (sp < 2) return false;
      stack_entry &left = st[sp - 2];
      stack_entry &right = st[sp - 1];
      // The left operand is resolved first and the right one only when it decides the result: for
      // "a b and", b is never matched when a is false.
      bool lv = resolve(ev, r, left);
      bool v;
      if (tok[i].kind == SIGMA_C_AND)
        v = lv ? resolve(ev, r, right) : false;
      else
        v = lv ? true : resolve(ev, r, right);
      sp--;
      // The two operands are replaced by one resolved entry with no selection.
      st[sp - 1] = stack_entry{int8_t(v ? 1 : 0), 0, 0};
      break;
    }
    default: return false;
    }
  }
  // A well-formed condition leaves exactly one entry; underflow, overflow or an unknown token make
  // the rule not fire.
  return sp == 1 && resolve(ev, r, st[0]);
}

void eval_one_rule(sigma_eval_t *ev, uint32_t ri) {
  // The stamp keeps a rule from being evaluated or counted twice in one event, for example when it
  // sits in two candidate buckets.
  if (ev->eval_stamp[ri] == ev->epoch) return;
  ev->eval_stamp[ri] = ev->epoch;
  const sigma_db_t *db = ev->db;
  const sigma_rule_t &r = db->rules[ri];
  if (!rule_fires(ev, r)) return;
  // n_hits counts every firing rule, but only the first max_hits are written to hits.
  if (ev->hits && ev->n_hits < ev->max_hits) {
    sigma_hit_t &h = ev->hits[ev->n_hits];
    h.rule_id = r.rule_id;
    h.verdict = r.verdict;
    h.severity = r.severity;
    h.score_x100 = r.score_x100;
    h.mitre = nullptr;
    h.mitre_len = 0;
    // A mitre index outside the values table leaves the hit's technique null.
    if (r.mitre_id < db->n_values) {
      h.mitre = db->strpool + db->values[r.mitre_id].off;
      h.mitre_len = db->values[r.mitre_id].len;
    }
  }
  ev->n_hits++;
}


void begin_event(sigma_eval_t *ev, sigma_field_fn fn, void *ctx, sigma_hit_t *hits, uint32_t max_hits) {
  // A new epoch makes the previous event's cached field values and rule stamps stale without
  // clearing them.
  advance_epoch(ev);
  ev->cur_scope = nullptr;
  ev->n_present_scan = 0;
  ev->pairs_event = false;
  ev->fn = fn;
  ev->ctx = ctx;
  ev->any = sigma_any_src{nullptr, 0, ev->each, ctx};
  ev->hits = hits;
  // With no hits array, max_hits becomes 0, so eval_one_rule only counts.
  ev->max_hits = hits ? max_hits : 0;
  ev->n_hits = 0;
}

} // namespace

// ---- public helpers -------------------------------------------------------------

namespace sigma_ev {

// The needle's first byte (either case unless cs) found 16 positions at a
// time, then the rest compared: the one search of contains and of
// regular-expression literals, either case rule (callgrind, 1,000
// generated rules, 10,000 events: glibc's memmem and the folding search
// took 5.0 M instructions for the same calls, this 4.5 M).
const char *find_bytes(const char *hay, size_t hay_len, const char *needle, size_t needle_len, bool cs) {
  if (needle_len == 0) return hay;
  if (needle_len > hay_len) return nullptr;
  const uint8_t first = cs ? uint8_t(needle[0]) : sigma_fold(uint8_t(needle[0]));
  // When case is ignored and the folded first byte is a lowercase ASCII letter, upper is its
  // uppercase form, so both spellings are candidates; otherwise upper equals first.
  const uint8_t upper = (!cs && first >= 'a' && first <= 'z') ? uint8_t(first - 32) : first;
  const size_t last = hay_len - needle_len; // last candidate position
  size_t p = 0;
#ifdef __SSE2__
  const __m128i lo = _mm_set1_epi8(char(first)), up = _mm_set1_epi8(char(upper));
  // The vector loop covers 16 candidate positions while all of them are at or before last, so the
  // 16-byte load ends before hay_len (hay 40, needle 5: last 35, blocks at 0 and 16, the scalar
  // loop then checks 32..35).
  for (; p + 16 <= last + 1; p += 16) {
    __m128i blk = _mm_loadu_si128(reinterpret_cast<const __m128i *>(hay + p));
    uint32_t m = uint32_t(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(blk, lo), _mm_cmpeq_epi8(blk, up))));
    while (m) {
      // The lowest set bit is the earliest candidate, which keeps the first occurrence; m &= m - 1
      // moves to the next.
      size_t q = p + size_t(__builtin_ctz(m));
      // The first byte already matched in one of its cases, so only the remaining needle_len - 1
      // bytes are compared.
      if (eq_bytes(hay + q + 1, needle + 1, needle_len - 1, cs)) return hay + q;
      m &= m - 1;
    }
  }
#endif
  for (; p <= last; p++) {
    const uint8_t b = uint8_t(hay[p]);
    if ((b == first || b == upper) && eq_bytes(hay + p + 1, needle + 1, needle_len - 1, cs)) return hay + p;
  }
  return nullptr;
}

} // namespace sigma_ev

const char *sigma_memmem_ci(const char *hay, size_t hay_len, const char *needle, size_t needle_len) {
  return find_bytes(hay, hay_len, needle, needle_len, false);
}

bool sigma_parse_int(const char *p, size_t n, int64_t *out) {
  size_t i = 0;
  bool neg = false;
  if (n > 0 && (p[0] == '+' || p[0] == '-')) {
    if (n < 2) return false;
    neg = p[0] == '-';
    i = 1;
  }
  // At least one digit must follow the optional sign; "+" or "-" alone and "" are rejected.
  if (i >= n || p[i] < '0' || p[i] > '9') return false;
  // Accumulate as a negative number so that INT64_MIN is representable.
  int64_t acc = 0;
  bool sat = false;
  for (; i < n && p[i] >= '0' && p[i] <= '9'; i++) {
    int d = p[i] - '0';
    if (sat) continue;
    // Before acc * 10 - d could go below INT64_MIN, the value is marked saturated; later digits
    // are still consumed but ignored.
    if (acc < (INT64_MIN + d) / 10) {
      sat = true;
      continue;
    }
    acc = acc * 10 - d;
  }
  // Example: "9223372036854775808" reaches acc == INT64_MIN without saturating, and as a positive
  // number it becomes INT64_MAX.
  if (sat) {
    *out = neg ? INT64_MIN : INT64_MAX;
  } else if (neg) {
    *out = acc;
  } else {
    *out = acc == INT64_MIN ? INT64_MAX : -acc;
  }
  return true;
}

bool sigma_ip_in_cidr(const char *p, size_t n, const sigma_cidr_t *c) {
  uint8_t addr[16];
  // A null entry, or text that does not parse as the entry's family, is not in the range.
  return c && parse_addr(p, n, c->family, addr) && addr_in_cidr(addr, *c);
}

// ---- evaluator ------------------------------------------------------------------

sigma_eval_t *sigma_eval_create(const sigma_db_t *db) {
  if (!db) return nullptr;
  try {
    auto *ev = new sigma_eval_t;
    ev->db = db;
    // The per-field caches get at least one slot, even for a database with no fields.
    const size_t nf = db->n_fields ? db->n_fields : 1;
    ev->fv_ptr.assign(nf, nullptr);
    ev->fv_len.assign(nf, 0);
    ev->fv_stamp.assign(nf, 0);
    ev->eval_stamp.assign(db->n_rules, 0);
    // The prefilter is usable only when the database has clause requirements and either
    // literal-scan data or field tests.
    ev->has_clauses = db->clause_need && (db->teddy || db->n_fwit > 0);
    if (ev->has_clauses) {
      ev->clause_mask.assign(db->n_rules, 0);
      ev->clause_stamp.assign(db->n_rules, 0);
      // touched and free_rules are bitsets of 64 rules per word; free_rules marks rules needing no
      // clause, which stay candidates whatever the prefilter sees.
      ev->touched.assign((size_t{db->n_rules} + 63) / 64, 0);
      ev->free_rules.assign(ev->touched.size(), 0);
      for (uint32_t r = 0; r < db->n_rules; r++)
        if (db->clause_need[r] == 0) ev->free_rules[r >> 6] |= uint64_t{1} << (r & 63);
    }
    if (ev->has_clauses && db->n_fwit > 0) {
      ev->fwit_order.resize(db->n_fwit);
      for (uint32_t i = 0; i < db->n_fwit; i++) ev->fwit_order[i] = i;
      // By field, then by test, so that equal tests of a field are adjacent.
      std::stable_sort(ev->fwit_order.begin(), ev->fwit_order.end(), [db](uint32_t a, uint32_t b) {
        const sigma_fwit_t &x = db->fwit[a], &y = db->fwit[b];
        if (x.field_id != y.field_id) return x.field_id < y.field_id;
        if (x.op != y.op) return x.op < y.op;
        return x.ival < y.ival;
      });
      // fwit_run holds the start of each field's run in fwit_order, then n_fwit as the end (sorted
      // field ids 2,2,5 give 0, 2, 3).
      for (uint32_t i = 0; i < db->n_fwit; i++)
        if (i == 0 || db->fwit[ev->fwit_order[i]].field_id != db->fwit[ev->fwit_order[i - 1]].field_id)
          ev->fwit_run.push_back(i);
      ev->fwit_run.push_back(db->n_fwit);
    }
    if (db->teddy) {
      ev->scratch.seen.assign(db->n_litndl, 0);
      for (uint32_t f = 0; f < db->n_fields; f++)
        if (!db->field_teddy || db->field_teddy[f]) ev->scan_fields.push_back(f);
      ev->scan_pos.assign(db->n_fields, SIGMA_NONE);
      for (uint32_t k = 0; k < ev->scan_fields.size(); k++) ev->scan_pos[ev->scan_fields[k]] = k;
      ev->present_scan.assign(ev->scan_fields.size(), 0);
    }
    {
      // The name table size stays a power of two so that hash & mask selects a slot (10 fields
      // need at least 60 slots, giving 64).
      size_t size = 16;
      while (size < 2 * (size_t{db->n_fields} + 20)) size <<= 1;
      ev->names.assign(size, sigma_eval_t::name_entry{});
      auto entry = [ev](const char *name, uint32_t len) -> sigma_eval_t::name_entry & {
        const size_t mask = ev->names.size() - 1;
        for (size_t h = hash_name(name, len) & mask;; h = (h + 1) & mask) {
          sigma_eval_t::name_entry &e = ev->names[h];
          // Linear probing: the lambda returns the existing entry for the name or claims the first
          // empty slot.
          if (!e.name || (e.len == len && std::memcmp(e.name, name, len) == 0)) {
            e.name = name;
            e.len = len;
            return e;
          }
        }
      };
      ev->same_name.assign(db->n_fields, SIGMA_NONE);
      // Walking the fields downward leaves each name's chain in ascending order (fields 3 and 7 of
      // one name: the entry's field is 3, and same_name[3] is 7).
      for (uint32_t f = db->n_fields; f-- > 0;) {
        sigma_eval_t::name_entry &e = entry(db->strpool + db->fields[f].off, db->fields[f].len);
        ev->same_name[f] = e.field; // fields of one name are chained
        e.field = f;
      }
      // The names routing reads, so that it finds them in an event given
      // as pairs.
      for (const auto &r : kRouteFields) entry(r.name, r.len);
      // These entry pointers stay valid because names is not resized after this block.
      for (uint32_t j = 0; j < 11; j++) ev->declare_entry[j] = &entry(kDeclareNames[j].name, kDeclareNames[j].len);
    }
    index_logsource(ev);
    // Bucket indexing is built only when routing does not go by logsource.
    if (db->n_buckets > 0 && !ev->by_logsource) index_buckets(ev);
    return ev;
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

void sigma_eval_free(sigma_eval_t *ev) {
  if (!ev) return;
  // The match data exists only if a regular expression ran; pcre2_match_data_free accepts null.
  pcre2_match_data_free(ev->match_data);
  delete ev;
}

void sigma_eval_set_prefilter(sigma_eval_t *ev, int mode) {
  if (!ev) return;
  ev->prefilter = mode < 0 ? 0 : mode > 2 ? 2 : mode;
}

void sigma_eval_get_stats(const sigma_eval_t *ev, sigma_eval_stats_t *out) {
  if (!out) return;
  *out = ev ? ev->stats : sigma_eval_stats_t{};
}

void sigma_eval_reset_stats(sigma_eval_t *ev) {
  if (ev) ev->stats = sigma_eval_stats_t{};
}

uint32_t sigma_eval_run_linear(sigma_eval_t *ev, sigma_field_fn fn, void *ctx, sigma_hit_t *hits,
                               uint32_t max_hits) {
  if (!ev || !fn) return 0;
  begin_event(ev, fn, ctx, hits, max_hits);
  // Rules are evaluated in database order; no stats are updated.
  for (uint32_t r = 0; r < ev->db->n_rules; r++) eval_one_rule(ev, r);
  return ev->n_hits;
}

namespace {

// The entry of a name, or null.
const sigma_eval_t::name_entry *find_name(const sigma_eval_t *ev, const char *name, uint32_t len) {
  const size_t mask = ev->names.size() - 1;
  // Probing stops at the first empty slot, which means the name is not in the table.
  for (size_t h = hash_name(name, len) & mask;; h = (h + 1) & mask) {
    const sigma_eval_t::name_entry &e = ev->names[h];
    if (!e.name) return nullptr;
    if (e.len == len && std::memcmp(e.name, name, len) == 0) return &e;
  }
}

// Fills the field cache and the routing values from the pairs of an event.
void take_pairs(sigma_eval_t *ev, const sigma_pair_t *pairs, uint32_t n) {
  for (uint32_t i = 0; i < n; i++) {
    const sigma_pair_t &p = pairs[i];
    auto *e = const_cast<sigma_eval_t::name_entry *>(find_name(ev, p.name, p.name_len));
    // Names the table does not hold are ignored.
    if (!e) continue;
    e->stamp = ev->epoch;
    e->value = p.value;
    // A null value is stored with length 0.
    e->value_len = p.value ? p.value_len : 0;
    for (uint32_t f = e->field; f != SIGMA_NONE; f = ev->same_name[f]) {
      // The first time a scanned field gets a value in this event, its scan position is appended
      // to present_scan, the list of scanned fields present in the event.
      if (ev->fv_stamp[f] != ev->epoch && !ev->scan_pos.empty() && ev->scan_pos[f] != SIGMA_NONE)
        ev->present_scan[ev->n_present_scan++] = ev->scan_pos[f];
      ev->fv_ptr[f] = p.value;
      ev->fv_len[f] = e->value_len;
      // The epoch stamp marks this cached value as belonging to the current event.
      ev->fv_stamp[f] = ev->epoch;
    }
  }
}

// The lookup routing uses for an event given as pairs (ctx: the evaluator).
const char *pair_value(void *ctx, const char *name, uint32_t len, size_t *out_len) {
  const auto *ev = static_cast<const sigma_eval_t *>(ctx);
  const sigma_eval_t::name_entry *e = find_name(ev, name, len);
  // An entry last filled in an earlier epoch, or with a null value, counts as absent.
  if (!e || e->stamp != ev->epoch || !e->value) return nullptr;
  *out_len = e->value_len;
  return e->value;
}

} // namespace

static uint32_t run_event(sigma_eval_t *ev, sigma_field_fn fn, void *ctx, sigma_hit_t *hits,
                          uint32_t max_hits, const sigma_pair_t *pairs, uint32_t n_pairs);

uint32_t sigma_eval_run_pairs(sigma_eval_t *ev, const sigma_pair_t *pairs, uint32_t n,
                              sigma_hit_t *hits, uint32_t max_hits) {
  if (!ev || (n && !pairs)) return 0;
  // absent_field is the lookup, since take_pairs has already cached every field of the event.
  return run_event(ev, absent_field, nullptr, hits, max_hits, pairs, n);
}

uint32_t sigma_eval_run(sigma_eval_t *ev, sigma_field_fn fn, void *ctx, sigma_hit_t *hits,
                        uint32_t max_hits) {
  if (!ev || !fn) return 0;
  return run_event(ev, fn, ctx, hits, max_hits, nullptr, 0);
}

// One event: routing, prefilter, evaluation of the candidates.
static uint32_t run_event(sigma_eval_t *ev, sigma_field_fn fn, void *ctx, sigma_hit_t *hits,
                          uint32_t max_hits, const sigma_pair_t *pairs, uint32_t n_pairs) {
  const sigma_db_t *db = ev->db;
  begin_event(ev, fn, ctx, hits, max_hits);
  // Routing reads fields the database may not test: for an event given as
  // pairs it finds them among the pairs.
  sigma_field_fn route_fn = fn;
  void *route_ctx = ctx;
  if (pairs) {
    ev->pairs_event = true;
    take_pairs(ev, pairs, n_pairs);
    // Keyword predicates read the pairs themselves instead of the each callback.
    ev->any = sigma_any_src{pairs, n_pairs, nullptr, nullptr};
    route_fn = pair_value;
    route_ctx = ev;
  }
  ev->stats.events++;

  if (ev->by_logsource) {
    // Logsource routing: the scope lists rules in rule order, and its bitset is read below and by
    // sigma_eval_in_scope.
    const sigma_eval_t::scope_t &scope = logsource_scope(ev, route_fn, route_ctx, pairs != nullptr);
    ev->cur_scope = &scope;
    const size_t n_scope = scope.rules.size();
    ev->stats.rules_considered += n_scope;
    ev->stats.rules_skipped_routing += db->n_rules - n_scope;
    // In AUTO mode the prefilter runs only when the scope holds more than kAutoPrefilterRules
    // rules.
    const bool use_pf = ev->has_clauses && ev->prefilter != SIGMA_PREFILTER_OFF &&
                        (ev->prefilter == SIGMA_PREFILTER_ALWAYS || n_scope > kAutoPrefilterRules);
    if (!use_pf) {
      ev->stats.rules_evaluated += n_scope;
      for (uint32_t r : scope.rules) eval_one_rule(ev, r);
      return ev->n_hits;
    }
    prefilter_pass(ev, nullptr, 0);
    ev->stats.prefilter_runs++;
    ev->stats.literal_probes = ev->scratch.probes;
    // The candidates: rules in scope that need no clause or had one marked,
    // a word of 64 rules at a time, in rule order (the order of the scope).
    // At 1,000 generated rules, testing every rule in scope took 28 M of
    // 290 M instructions for 10,000 events (callgrind).
    const uint64_t *in = scope.bits.data();
    const uint64_t *touched = ev->touched.data(), *free_rules = ev->free_rules.data();
    for (size_t w = 0; w < scope.bits.size(); w++) {
      for (uint64_t m = (touched[w] | free_rules[w]) & in[w]; m; m &= m - 1) {
        // Bit b of word w is rule w * 64 + b; rule_is_candidate then checks that the rule's clause
        // needs were met.
        const uint32_t r = uint32_t(w * 64 + size_t(__builtin_ctzll(m)));
        if (!rule_is_candidate(ev, r)) continue;
        ev->stats.rules_evaluated++;
        eval_one_rule(ev, r);
      }
    }
    return ev->n_hits;
  }

  uint32_t cand[kMaxCandidates];
  uint32_t n_cand = 0;
  bool routed = false;
  if (db->n_buckets > 0) {
    auto add = [&](uint32_t b) {
      if (b == SIGMA_NONE || n_cand == kMaxCandidates) return;
      for (uint32_t c = 0; c < n_cand; c++)
        if (cand[c] == b) return;
      cand[n_cand++] = b;
    };
    for (uint32_t k = 0; k < sizeof kRouteFields / sizeof kRouteFields[0]; k++) {
      const char *v;
      size_t vn = 0;
      // The first routing field reads the database's category field through the field cache when
      // the database names one; the others use the routing lookup.
      if (k == 0 && db->cat_field_id != SIGMA_NONE) {
        uint32_t n32;
        v = field_value(ev, db->cat_field_id, &n32);
        vn = n32;
      } else {
        v = route_fn(route_ctx, kRouteFields[k].name, kRouteFields[k].len, &vn);
      }
      if (!v || vn == 0) continue;
      routed = true;
      add(find_bucket(ev, v, vn));
    }
    // The av_bucket joins the candidates whenever some routing field matched.
    add(db->av_bucket);
  }

  // With no routing value present, every rule is evaluated as if unrouted.
  if (!routed) {
    ev->stats.rules_considered += db->n_rules;
    ev->stats.rules_evaluated += db->n_rules;
    for (uint32_t r = 0; r < db->n_rules; r++) eval_one_rule(ev, r);
    return ev->n_hits;
  }
  // Routing values were present but selected no bucket, so no rule can fire.
  if (n_cand == 0) {
    ev->stats.rules_skipped_routing += db->n_rules;
    return 0;
  }

  bool use_pf = false;
  if (ev->has_clauses && ev->prefilter != SIGMA_PREFILTER_OFF) {
    for (uint32_t c = 0; c < n_cand; c++) {
      // The av_bucket alone never turns the prefilter on.
      if (cand[c] == db->av_bucket) continue;
      if (ev->prefilter == SIGMA_PREFILTER_ALWAYS || db->buckets[cand[c]].idx_count > kAutoPrefilterRules) {
        use_pf = true;
        break;
      }
    }
  }
  if (use_pf) {
    prefilter_pass(ev, cand, n_cand);
    ev->stats.prefilter_runs++;
    ev->stats.literal_probes = ev->scratch.probes;
  }
  uint32_t considered = 0;
  for (uint32_t c = 0; c < n_cand; c++) {
    const sigma_bucket_t &b = db->buckets[cand[c]];
    ev->stats.rules_considered += b.idx_count;
    considered += b.idx_count;
    const uint32_t *idx = db->bucket_idx + b.idx_start;
    for (uint32_t k = 0; k < b.idx_count; k++) {
      const uint32_t r = idx[k];
      if (use_pf && !rule_is_candidate(ev, r)) continue;
      ev->stats.rules_evaluated++;
      eval_one_rule(ev, r);
    }
  }
  // considered counts a rule once per bucket it sits in, so it can exceed n_rules; the skipped
  // count then stays 0.
  ev->stats.rules_skipped_routing += db->n_rules > considered ? db->n_rules - considered : 0;
  return ev->n_hits;
}

void sigma_eval_set_each(sigma_eval_t *ev, sigma_each_fn each) {
  if (ev) ev->each = each;
}

bool sigma_eval_routes_by_logsource(const sigma_eval_t *ev) { return ev && ev->by_logsource; }

bool sigma_eval_in_scope(const sigma_eval_t *ev, uint32_t r) {
  // cur_scope is set only by a logsource-routed run and cleared by each begin_event, so this is
  // false after any other start.
  return ev && ev->cur_scope && r < ev->db->n_rules && ((ev->cur_scope->bits[r >> 6] >> (r & 63)) & 1);
}

void sigma_eval_begin(sigma_eval_t *ev, sigma_field_fn fn, void *ctx) {
  if (ev) begin_event(ev, fn, ctx, nullptr, 0);
}

bool sigma_eval_pred_holds(sigma_eval_t *ev, uint32_t pi) {
  // ev->fn is set by begin_event, so a predicate is tested only after an event was started with a
  // non-null lookup.
  return ev && ev->fn && pi < ev->db->n_preds && pred_match(ev, pi);
}

bool sigma_eval_sel_holds(sigma_eval_t *ev, uint32_t si) {
  return ev && ev->fn && sel_match(ev, si);
}
