// The correlation engine's evaluation: caps and rejection, the group table
// (keyed hash, LRU), and each correlation type's decision for one group,
// with suppression, the sweep of idle groups and one rule's work per event.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "sigma/classify_corr_state.h"

namespace corr_impl {

/* ---- keyed hash ----------------------------------------------------------
 * Group keys and distinct values come from the events, so their hash is
 * keyed with a per-engine random key: chosen values cannot force every group
 * into one chain. SipHash-2-4. */

inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// One SipHash round: it mixes the four state words by add, rotate and xor. The do-while wrapper
// lets the macro stand as a single statement after an if or inside a loop.
#define SIPROUND                                                                               \
  do {                                                                                         \
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);                                  \
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;                                                     \
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;                                                     \
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);                                  \
  } while (0)

// Computes the keyed 64-bit hash of len bytes under the engine key (k0, k1). Two rounds follow
// each 8-byte word and four follow the final marker, as SipHash-2-4 requires.
uint64_t siphash(const void *data, size_t len, uint64_t k0, uint64_t k1) {
  const unsigned char *in = static_cast<const unsigned char *>(data);
  uint64_t v0 = 0x736f6d6570736575ull ^ k0, v1 = 0x646f72616e646f6dull ^ k1;
  uint64_t v2 = 0x6c7967656e657261ull ^ k0, v3 = 0x7465646279746573ull ^ k1;
  // Rounds the length down to whole 8-byte words. For example, len 13 gives 8, which leaves 5 tail
  // bytes for the final block.
  const size_t whole = len & ~size_t{7};
  for (size_t i = 0; i < whole; i += 8) {
    uint64_t m = 0;
    // Assembles each word from byte 7 down to byte 0, so in[i] lands in the low byte. The result
    // is therefore little-endian on every host.
    for (int b = 7; b >= 0; --b) m = (m << 8) | in[i + static_cast<size_t>(b)];
    v3 ^= m;
    SIPROUND;
    SIPROUND;
    v0 ^= m;
  }
  // The last block carries the length's low byte in its top byte and the tail bytes below it. For
  // example, len 13 gives 13<<56 ORed with bytes 8..12 at shifts 0, 8, …, 32.
  uint64_t m = static_cast<uint64_t>(len) << 56;
  for (size_t i = whole; i < len; ++i) m |= static_cast<uint64_t>(in[i]) << (8 * (i - whole));
  v3 ^= m;
  SIPROUND;
  SIPROUND;
  v0 ^= m;
  // The xor into v2 marks finalization before the four closing rounds.
  v2 ^= 0xff;
  SIPROUND;
  SIPROUND;
  SIPROUND;
  SIPROUND;
  return v0 ^ v1 ^ v2 ^ v3;
}
#undef SIPROUND



int64_t to_int64(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775807.0) return INT64_MAX;
  if (d <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(d);
}

// Compares against the threshold converted to double. GTE and any op not listed fall to the
// default >=.
bool compare(corr_op_t op, double observed, int64_t threshold) {
  const double t = static_cast<double>(threshold);
  switch (op) {
    case CORR_OP_GT: return observed > t;
    case CORR_OP_LTE: return observed <= t;
    case CORR_OP_LT: return observed < t;
    case CORR_OP_EQ: return observed == t;
    default: return observed >= t;
  }
}

// Compares a count without converting it to signed. Every count is above a negative threshold, so
// the answer then depends only on the op: threshold -1 with GT gives true, and with LT or EQ gives
// false.
bool compare_int(corr_op_t op, uint64_t observed, int64_t threshold) {
  if (threshold < 0) return op == CORR_OP_GTE || op == CORR_OP_GT;
  const uint64_t t = static_cast<uint64_t>(threshold);
  switch (op) {
    case CORR_OP_GT: return observed > t;
    case CORR_OP_LTE: return observed <= t;
    case CORR_OP_LT: return observed < t;
    case CORR_OP_EQ: return observed == t;
    default: return observed >= t;
  }
}

// These four types take a number from value_field. CORR_VALUE_COUNT also reads value_field but
// counts distinct texts, so it is listed separately where a field is required.
bool is_value_type(corr_type_t t) {
  return t == CORR_VALUE_SUM || t == CORR_VALUE_AVG || t == CORR_VALUE_PERCENTILE ||
         t == CORR_VALUE_MEDIAN;
}

// The decimal number at the start of s: false unless at least one character
// converts and the result is finite.
bool read_number(const char *s, double *out) {
  if (!s) return false;
  char *end = nullptr;
  // strtod skips leading whitespace and ignores trailing text, so "12abc" reads as 12. Inf and NaN
  // spellings are then refused by the isfinite check.
  double d = strtod(s, &end);
  if (end == s || !std::isfinite(d)) return false;
  *out = d;
  return true;
}

// Largest count a ring of this capacity (or a distinct table) can show, and
// whether the threshold can ever be met by a value no larger than that.
bool reachable(corr_op_t op, int64_t threshold, uint64_t most) {
  // A ring or distinct table never shows more than `most`. GT therefore needs threshold < most:
  // with most 100, a threshold of 99 is reachable and 100 is not. GTE and EQ need threshold ≤
  // most. LT and LTE are always reachable by small counts.
  switch (op) {
    case CORR_OP_GT: return threshold < 0 || static_cast<uint64_t>(threshold) < most;
    case CORR_OP_GTE:
    case CORR_OP_EQ: return threshold <= 0 || static_cast<uint64_t>(threshold) <= most;
    default: return true;
  }
}

// extern gives the const object external linkage, so other translation units can name it.
// reject_reason returns these very pointers.
extern const char *const kCountOverEvents;
const char *const kCountOverEvents = "its count can never be reached: a group holds at most";
extern const char *const kCountOverDistinct;
const char *const kCountOverDistinct =
    "its count can never be reached: a group counts at most";

// Why the engine does not take a rule, or null when it does.
const char *reject_reason(const corr_rule_t &r, const corr_caps_t &caps) {
  // Checks run in order and the first failure names the reason. Structural checks come before the
  // reachability checks, which are the only ones that read caps.
  if (!r.id || !*r.id) return "it has no id";
  if (r.type < 0 || r.type >= CORR_TYPE__MAX) return "its type is unknown";
  if (r.n_base_rule_ids == 0 || !r.base_rule_ids) return "it names no base rule";
  // The bound keeps n_group_by within the fixed vals[CORR_MAX_GROUP_BY] array that process_rule
  // fills.
  if (r.n_group_by > CORR_MAX_GROUP_BY || (r.n_group_by && !r.group_by))
    return "it has more than 8 group-by fields";
  for (size_t i = 0; i < r.n_group_by; ++i)
    if (!r.group_by[i]) return "a group-by field has no name";
  if (r.timespan_s <= 0) return "its timespan is not positive";
  // Each alias row corresponds to the base rule at the same position and must hold n_group_by
  // names. process_rule picks the row by that position.
  if (r.alias_group_by && r.n_alias_group_by != r.n_base_rule_ids)
    return "its alias group-by list is not as long as its base rule list";
  if (r.alias_group_by)
    for (size_t i = 0; i < r.n_alias_group_by; ++i) {
      if (!r.alias_group_by[i]) return "an alias group-by row is missing";
      for (size_t j = 0; j < r.n_group_by; ++j)
        if (!r.alias_group_by[i][j]) return "an alias group-by name is missing";
    }
  // These types read value_field on every event, so a rule of such a type without one could never
  // be evaluated.
  if ((r.type == CORR_VALUE_COUNT || is_value_type(r.type)) && (!r.value_field || !*r.value_field))
    return "its type needs a value field";
  if (r.type == CORR_VALUE_PERCENTILE && r.value_percentile > 100)
    return "its percentile is above 100";
  if (r.type == CORR_BEACONING) {
    // cv_permille bounds the ratio of standard deviation to mean interval, in thousandths. For
    // example, 100 allows a deviation of up to 10% of the mean.
    if (r.beacon_cv_permille < 1) return "beaconing needs cv_permille of at least 1";
    if (r.cond_count < 3) return "beaconing needs a count of at least 3";
    // Bucket counts must be 0 (timestamp mode) or 2..1024, and no more than timespan_s, so every
    // bucket is at least a second wide. Timespan 60 with 120 buckets is rejected.
    if (r.beacon_n_buckets != 0 &&
        (r.beacon_n_buckets < 2 || r.beacon_n_buckets > 1024 || r.beacon_n_buckets > r.timespan_s))
      return "beaconing n_buckets must be 0 or from 2 to 1024 and at most the timespan";
  }
  if (r.n_cond && !r.cond) return "its condition has no tokens";
  // The condition mask has one bit per base-rule position in a uint64, so a condition cannot
  // address more than kMaxRids rules.
  if (r.n_cond && r.n_base_rule_ids > kMaxRids)
    return "a condition over more than 64 base rules is not supported";
  // A threshold no state can reach would make the rule silently never fire.
  if (r.type == CORR_EVENT_COUNT && !reachable(r.cond_op, r.cond_count, caps.max_events_per_group))
    return kCountOverEvents;
  // The distinct table never holds more than max_distinct values. With max_distinct 1000, "gte
  // 1001" is rejected.
  if (r.type == CORR_VALUE_COUNT && !reachable(r.cond_op, r.cond_count, caps.max_distinct))
    return kCountOverDistinct;
  if (r.type == CORR_BEACONING) {
    // Timestamp mode can hold at most the ring capacity, and bucket mode at most n_buckets
    // occupied buckets. With 10 buckets, a count of 12 is rejected.
    uint64_t most = r.beacon_n_buckets ? static_cast<uint64_t>(r.beacon_n_buckets)
                                       : caps.max_events_per_group;
    if (static_cast<uint64_t>(r.cond_count) > most)
      return "its count exceeds the timestamps or buckets a group holds";
  }
  return nullptr;
}

// The caps as the engine applies them: zeros take the defaults.
corr_caps_t normalised_caps(const corr_caps_t *caps) {
  // Null caps take every default, and zero fields in supplied caps take the default one by one.
  corr_caps_t c = caps ? *caps : corr_caps_default();
  const corr_caps_t d = corr_caps_default();
  if (c.max_groups == 0) c.max_groups = d.max_groups;
  if (c.max_distinct == 0) c.max_distinct = d.max_distinct;
  if (c.max_events_per_group == 0) c.max_events_per_group = d.max_events_per_group;
  // Written as !(x > 0) so that NaN is also replaced.
  if (!(c.sweep_interval_s > 0)) c.sweep_interval_s = 30.0;
  // A watermark of 0 turns off the reorder buffer in evaluate.
  if (!std::isfinite(c.watermark_s) || c.watermark_s < 0) c.watermark_s = 0;
  return c;
}

/* ---- group table ---------------------------------------------------------- */

void lru_unlink(corr_rule_state &rs, corr_group *g) {
  // The LRU list keeps the most recently used group at the head and the least recently used at the
  // tail. Unlinking patches the neighbours, or head and tail when the group is at an end.
  if (g->lru_prev) g->lru_prev->lru_next = g->lru_next;
  else rs.lru_head = g->lru_next;
  if (g->lru_next) g->lru_next->lru_prev = g->lru_prev;
  else rs.lru_tail = g->lru_prev;
  g->lru_prev = g->lru_next = nullptr;
}

// g must already be unlinked. Pushing a node that is still linked would break the list.
void lru_front(corr_rule_state &rs, corr_group *g) {
  g->lru_prev = nullptr;
  g->lru_next = rs.lru_head;
  if (rs.lru_head) rs.lru_head->lru_prev = g;
  rs.lru_head = g;
  if (!rs.lru_tail) rs.lru_tail = g;
}

void remove_group(corr_rule_state &rs, corr_group *g) {
  // The table size is a power of two, so masking the hash picks the bucket. The pointer-to-pointer
  // walk removes a chain head and a middle node with the same code.
  corr_group **p = &rs.table[g->hash & (rs.table.size() - 1)];
  while (*p && *p != g) p = &(*p)->chain;
  if (*p) *p = g->chain;
  lru_unlink(rs, g);
  --rs.n_groups;
  // The group is freed here, so callers must not touch g afterwards.
  delete g;
}

bool same_values(const corr_group *g, const char *const *values, size_t n) {
  // An exact match of every value decides identity after the hashes agree, so a hash collision
  // never merges two groups.
  if (g->values.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (g->values[i] != values[i]) return false;
  return true;
}

uint64_t group_hash(const corr_engine_t *e, const char *const *values, size_t n) {
  // Values joined by NUL bytes: no value holds one, so the encoding is unique.
  thread_local std::string buf;
  buf.clear();
  // Each value is followed by a NUL, so ("ab","c") and ("a","bc") hash different byte strings. The
  // per-thread buffer saves an allocation on each event.
  for (size_t i = 0; i < n; ++i) {
    buf.append(values[i]);
    buf.push_back('\0');
  }
  return siphash(buf.data(), buf.size(), e->key.k0, e->key.k1);
}

// Finds or creates the group; null when memory runs out. Caller holds rs.mu.
corr_group *find_group(corr_engine_t *e, corr_rule_state &rs, const char *const *values, size_t n,
                       uint64_t h) {
  // The mask is valid only while table.size() stays a power of two, which doubling preserves.
  size_t mask = rs.table.size() - 1;
  for (corr_group *g = rs.table[h & mask]; g; g = g->chain)
    if (g->hash == h && same_values(g, values, n)) {
      // A hit moves the group to the LRU head, which marks it most recent for eviction.
      if (rs.lru_head != g) {
        lru_unlink(rs, g);
        lru_front(rs, g);
      }
      return g;
    }
  try {
    // At max_groups the least recently used group is evicted before insertion, and all of its
    // state is lost.
    if (rs.n_groups >= e->caps.max_groups && rs.lru_tail) {
      remove_group(rs, rs.lru_tail);
      e->count(ST_GROUPS_EVICTED);
    }
    // The table grows before the load passes 3/4. With 16 slots it holds 12 groups, and adding the
    // 13th ((12+1)*4 = 52 > 48) doubles it to 32.
    if ((rs.n_groups + 1) * 4 > rs.table.size() * 3) {
      // Rehashing relinks the existing nodes and copies no group. If allocating `bigger` throws,
      // the old table is untouched.
      std::vector<corr_group *> bigger(rs.table.size() * 2, nullptr);
      for (corr_group *chain : rs.table)
        while (chain) {
          corr_group *next = chain->chain;
          corr_group *&slot = bigger[chain->hash & (bigger.size() - 1)];
          chain->chain = slot;
          slot = chain;
          chain = next;
        }
      rs.table.swap(bigger);
      mask = rs.table.size() - 1;
    }
    // The unique_ptr frees the half-built group if copying a value throws before it is linked.
    auto g = std::make_unique<corr_group>();
    g->values.reserve(n);
    for (size_t i = 0; i < n; ++i) g->values.emplace_back(values[i]);
    g->hash = h;
    corr_group *raw = g.release();
    raw->chain = rs.table[h & mask];
    rs.table[h & mask] = raw;
    lru_front(rs, raw);
    ++rs.n_groups;
    return raw;
  } catch (const std::bad_alloc &) {
    e->count(ST_ALLOC_FAILURES);
    return nullptr;
  }
}

/* ---- per-type evaluation --------------------------------------------------- */

struct eval_in {
  double now;
  // Equal to now minus timespan_s. State older than this has left the window.
  double window_start;
  const uint32_t *ids; // matching base ids, base_rule_ids order
  size_t n_ids;
  const char *value; // value_field's text, or null
};

void ring_push(corr_engine_t *e, const corr_rule_t &r, corr_group *g, double now, double value,
               bool values) {
  double old = 0;
  // push returns true when the full ring overwrote its oldest entry and reports that entry's time
  // in `old`.
  if (g->ring.push(now, value, values, e->caps.max_events_per_group, &old)) {
    e->count(ST_RING_EVICTED);
    // Pressure means the lost entry was still in the newer half of the window. For example, with
    // timespan 60, now 100 and old 75 ≥ 70, pressure is counted.
    if (old >= now - r.timespan_s / 2.0) e->count(ST_RING_PRESSURE);
  }
}

void contrib_expire(corr_group *g, double ws) {
  while (!g->contrib.empty() && g->contrib.front().t < ws) g->contrib.pop_front();
}

void contrib_totals(const corr_group *g, uint64_t *count, double *sum) {
  // Totals are recomputed on each call by walking every entry, which bounds the cost by
  // max_events_per_group.
  uint64_t c = 0;
  double s = 0;
  for (const contrib_entry &ce : g->contrib) {
    c += ce.count; // at most cap entries of 2^32 each: no wrap in 64 bits
    s += ce.sum;
  }
  *count = c;
  *sum = s;
}

void contrib_add(corr_engine_t *e, corr_group *g, double ts, uint32_t count, double sum) {
  // At capacity the oldest entry is dropped first, even when the new entry is older than all the
  // rest.
  if (g->contrib.size() >= e->caps.max_events_per_group) {
    g->contrib.pop_front();
    e->count(ST_RING_EVICTED);
  }
  // Kept in time order so that expiry from the front is exact.
  auto at = g->contrib.end();
  while (at != g->contrib.begin() && std::prev(at)->t > ts) --at;
  // The backward scan stops after all entries with t ≤ ts, so equal times keep arrival order and
  // in-order arrivals insert at the end.
  g->contrib.insert(at, contrib_entry{ts, count, sum});
}

// Keeps (base id, last seen) pairs and searches them linearly. Times are refreshed with max, so an
// out-of-order older event never pulls one back. New ids are refused once kMaxRids pairs exist,
// and afterwards pairs last seen before ws are removed.
void rid_update(corr_engine_t *e, corr_group *g, const uint32_t *ids, size_t n, double now,
                double ws) {
  for (size_t i = 0; i < n; ++i) {
    bool found = false;
    for (auto &p : g->rids)
      if (p.first == ids[i]) {
        p.second = std::max(p.second, now);
        found = true;
        break;
      }
    if (found) continue;
    if (g->rids.size() >= kMaxRids) {
      e->count(ST_RID_TABLE_FULL);
      continue;
    }
    g->rids.emplace_back(ids[i], now);
  }
  g->rids.erase(std::remove_if(g->rids.begin(), g->rids.end(),
                               [ws](const std::pair<uint32_t, double> &p) { return p.second < ws; }),
                g->rids.end());
}

bool rid_seen(const corr_group *g, uint32_t id) {
  for (const auto &p : g->rids)
    if (p.first == id) return true;
  return false;
}

// The temporal decision over the rule-id table and the remote mask.
bool temporal_decide(const corr_rule_t &r, const corr_group *g) {
  // Starts from the bits sent by other instances and ORs in the local base rules seen, with bit k
  // standing for base_rule_ids[k].
  uint64_t mask = g->remote_mask;
  const size_t n = std::min(r.n_base_rule_ids, kMaxRids);
  for (size_t k = 0; k < n; ++k)
    if (rid_seen(g, r.base_rule_ids[k])) mask |= uint64_t{1} << k;
  // With a condition, the postfix tokens decide over the mask. Without one, every base rule must
  // have been seen.
  if (r.n_cond) return corr_cond_eval(r.cond, r.n_cond, mask) != 0;
  // Shifting 1 by 64 is undefined, so the full mask is built separately. For example, n=3 gives
  // 0b111.
  const uint64_t all = n == 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1;
  return (mask & all) == all;
}

bool holds(const uint32_t *ids, size_t n, uint32_t id) {
  for (size_t i = 0; i < n; ++i)
    if (ids[i] == id) return true;
  return false;
}

// Applies one event (or one released pair) to an ordered sequence; true on a
// completion.
bool sequence_apply(const corr_engine_t *e, const corr_rule_t &r, corr_group *g,
                    const uint32_t *ids, size_t n, double t) {
  // Steps follow ordered_rule_ids when the rule has them and base_rule_ids otherwise.
  const uint32_t *steps = r.n_ordered_rule_ids ? r.ordered_rule_ids : r.base_rule_ids;
  const size_t n_steps = r.n_ordered_rule_ids ? r.n_ordered_rule_ids : r.n_base_rule_ids;
  // A partial sequence is dropped once its first step leaves the window. For example, with
  // timespan 60, a first step at 10 and an event at 75, 10 < 15 resets it.
  if (g->steps > 0 && g->first_step < t - r.timespan_s) g->steps = 0;
  bool advanced = false;
  // One event carrying several ids can take several consecutive steps: ids {A,B} against steps A,B
  // completes in a single call.
  while (g->steps < n_steps && holds(ids, n, steps[g->steps])) {
    // Under event-time ordering, a step older than the previous step does not advance the
    // sequence.
    if (e->caps.event_time_ordering && g->steps > 0 && t < g->last_step) break;
    if (g->steps == 0) g->first_step = t;
    g->last_step = t;
    ++g->steps;
    advanced = true;
  }
  if (g->steps == n_steps) {
    // Completion resets the progress, so the next sequence starts from its first step.
    g->steps = 0;
    return true;
  }
  // A repeated first step starts the sequence afresh: A at 0, A at 50 and B
  // at 70 in a 60 s window is a sequence (the second A), not a stale one.
  if (!advanced && g->steps > 0 && holds(ids, n, steps[0])) {
    g->steps = 1;
    g->first_step = g->last_step = t;
  }
  return false;
}

// Releases the buffered pairs up to `limit` (all of them when `all`);
// returns the number of completions.
size_t reorder_release(const corr_engine_t *e, const corr_rule_t &r, corr_group *g, double limit,
                       bool all) {
  // The buffer is sorted by time, so release stops at the first pair past the limit. Each (time,
  // id) pair goes through sequence_apply alone, and the released prefix is erased.
  size_t done = 0, k = 0;
  for (; k < g->reorder.size(); ++k) {
    const auto &p = g->reorder[k];
    if (!all && p.first > limit) break;
    if (sequence_apply(e, r, g, &p.second, 1, p.first)) ++done;
  }
  g->reorder.erase(g->reorder.begin(), g->reorder.begin() + static_cast<ptrdiff_t>(k));
  return done;
}

bool beacon_timestamps(const corr_rule_t &r, const corr_group *g) {
  // Takes the mean of the n-1 gaps between consecutive ring times and their population variance,
  // and fires when the squared deviation limit is at least the variance. For times 0, 10, 20, 31,
  // the mean is 10.33 and the variance 0.222; cv_permille 100 gives a limit of 1.033, whose square
  // 1.068 passes.
  const size_t n = g->ring.count;
  if (n < 3 || static_cast<int64_t>(n) < r.cond_count) return false;
  double total = 0;
  for (size_t i = 1; i < n; ++i) total += g->ring.time_at(i) - g->ring.time_at(i - 1);
  const double m = total / static_cast<double>(n - 1);
  // A zero mean (all times equal) or a NaN mean never fires.
  if (!(m > 0)) return false;
  double var = 0;
  for (size_t i = 1; i < n; ++i) {
    double d = g->ring.time_at(i) - g->ring.time_at(i - 1) - m;
    var += d * d;
  }
  var /= static_cast<double>(n - 1);
  const double lim = m * r.beacon_cv_permille / 1000.0;
  return lim * lim >= var;
}

// Bucket mode; `occupied` receives the number of occupied buckets examined.
bool beacon_buckets(const corr_rule_t &r, corr_group *g, double now, int64_t *occupied) {
  *occupied = 0;
  const int64_t n = r.beacon_n_buckets;
  // Buckets are timespan/n seconds wide: a 60 s span with 6 buckets gives 10 s each.
  const double width = static_cast<double>(r.timespan_s) / static_cast<double>(n);
  // A negative or NaN time, or a bad width, yields no decision and reports 0 occupied.
  if (!(now >= 0) || !(width > 0)) return false;
  const double q = std::floor(now / width);
  // Bucket numbers stay far inside the 64-bit range.
  if (!(q < 9.0e15)) return false;
  const int64_t cur = static_cast<int64_t>(q);
  // Slots are created on first use, one per bucket. Each holds (bucket number, hits), with -1
  // meaning never used.
  if (g->buckets.size() != static_cast<size_t>(n))
    g->buckets.assign(static_cast<size_t>(n), std::pair<int64_t, uint32_t>{-1, 0});
  // Slots are reused modulo n, and a slot holding an older bucket number restarts at zero. For
  // example, now 125 with width 10 gives cur 12, which uses slot 0.
  auto &slot = g->buckets[static_cast<size_t>(cur % n)];
  if (slot.first != cur) slot = {cur, 0};
  // The hit count stops at UINT32_MAX instead of wrapping.
  if (slot.second < UINT32_MAX) ++slot.second;
  std::vector<int64_t> occ;
  // Scans the last n bucket numbers, for example 7..12 for cur 12 and n 6. A slot counts only if
  // it holds exactly that number, so leftovers from earlier laps are ignored.
  for (int64_t b = cur - n + 1; b <= cur; ++b) {
    if (b < 0) continue;
    const auto &s = g->buckets[static_cast<size_t>(b % n)];
    if (s.first == b && s.second > 0) occ.push_back(b);
  }
  *occupied = static_cast<int64_t>(occ.size());
  if (occ.size() <= 2 || static_cast<int64_t>(occ.size()) < r.cond_count) return false;
  const double span = static_cast<double>(occ.back() - occ.front() + 1);
  // Occupied buckets must fill at least 70% of the span from the first to the last. Buckets 7, 9,
  // 11 span 5 and fill 3 < 3.5, so they fail.
  if (static_cast<double>(occ.size()) < 0.7 * span) return false;
  const size_t gaps = occ.size() - 1;
  double total = 0;
  for (size_t i = 1; i < occ.size(); ++i) total += static_cast<double>(occ[i] - occ[i - 1]);
  // Uses the same deviation test as timestamp mode, applied to the gaps between occupied bucket
  // numbers. For example, 7..12 all occupied gives gaps of 1 and a variance of 0.
  const double m = total / static_cast<double>(gaps);
  if (!(m > 0)) return false;
  double var = 0;
  for (size_t i = 1; i < occ.size(); ++i) {
    double d = static_cast<double>(occ[i] - occ[i - 1]) - m;
    var += d * d;
  }
  var /= static_cast<double>(gaps);
  const double lim = m * r.beacon_cv_permille / 1000.0;
  return lim * lim >= var;
}

void distinct_feed(corr_engine_t *e, corr_group *g, const char *value, double now, double ws) {
  // The table is created on the first event and hashes with the engine key, like the group table.
  if (!g->distinct) g->distinct = std::make_unique<distinct_table>(&e->key);
  distinct_table &d = *g->distinct;
  // Expiry pops from the least recently touched end while that entry's time is before ws. A map
  // entry must be erased before its list node, because the key is a view into that node.
  while (!d.lru.empty() && d.lru.back().t < ws) {
    d.map.erase(std::string_view(d.lru.back().value));
    d.lru.pop_back();
  }
  // An event without a value still expires old entries but adds nothing.
  if (!value) return;
  auto it = d.map.find(std::string_view(value));
  if (it != d.map.end()) {
    it->second->t = std::max(it->second->t, now);
    // A seen value has its time refreshed and moves to the front, so it outlives values not seen
    // since.
    d.lru.splice(d.lru.begin(), d.lru, it->second);
    return;
  }
  // At max_distinct the least recently touched value is evicted to make room.
  if (d.map.size() >= e->caps.max_distinct && !d.lru.empty()) {
    d.map.erase(std::string_view(d.lru.back().value));
    d.lru.pop_back();
    e->count(ST_DISTINCT_EVICTED);
  }
  d.lru.push_front(distinct_entry{value, now});
  // The key views the string inside the list node, which stays in place for as long as the node
  // exists.
  d.map.emplace(std::string_view(d.lru.front().value), d.lru.begin());
}

size_t distinct_count(const corr_group *g) { return g->distinct ? g->distinct->map.size() : 0; }

// Sum, average or percentile over the ring and contributions; false when
// there is nothing to compute over.
bool value_stat(corr_rule_state &rs, corr_group *g, double *out) {
  // Sum and average include contributed counts and sums. Percentile and median use only the local
  // ring, because contributions carry no individual values.
  const corr_rule_t &r = *rs.rule;
  uint64_t ccount;
  double csum;
  contrib_totals(g, &ccount, &csum);
  if (r.type == CORR_VALUE_SUM || r.type == CORR_VALUE_AVG) {
    double sum = csum;
    for (size_t i = 0; i < g->ring.count; ++i) sum += g->ring.value_at(i);
    if (r.type == CORR_VALUE_SUM) {
      *out = sum;
      return true;
    }
    const uint64_t n = ccount + g->ring.count;
    // An empty group has no average, but SUM reports 0 and returns true.
    if (n == 0) return false;
    *out = sum / static_cast<double>(n);
    return true;
  }
  const size_t n = g->ring.count;
  if (n == 0) return false;
  // Reuses the rule's scratch vector, which is only touched under rs.mu.
  std::vector<double> &s = rs.sort_scratch;
  s.resize(n);
  for (size_t i = 0; i < n; ++i) s[i] = g->ring.value_at(i);
  double p = 50;
  if (r.type == CORR_VALUE_PERCENTILE) {
    // A percentile below 1 means 95, values above 100 are capped at 100, and median uses 50.
    p = r.value_percentile < 1 ? 95 : std::min(r.value_percentile, 100);
  }
  // Nearest rank: k = ceil(n·p/100) - 1. For n=10, p=95 gives k=9 (the largest value) and p=50
  // gives k=4 (the fifth smallest). nth_element only partially orders the array.
  double idx = std::ceil(static_cast<double>(n) * p / 100.0) - 1;
  size_t k = idx < 1 ? 0 : static_cast<size_t>(idx);
  if (k > n - 1) k = n - 1;
  std::nth_element(s.begin(), s.begin() + static_cast<ptrdiff_t>(k), s.end());
  *out = s[k];
  return true;
}

bool event_count_decide(const corr_rule_t &r, corr_group *g, double ws, int64_t *observed) {
  g->ring.expire(ws);
  contrib_expire(g, ws);
  uint64_t cc;
  double cs;
  contrib_totals(g, &cc, &cs);
  // The observed count adds the ring's in-window events to the contributed counts, and the
  // reported value is clamped to int64.
  const uint64_t obs = g->ring.count + cc;
  *observed = static_cast<int64_t>(std::min<uint64_t>(obs, INT64_MAX));
  return compare_int(r.cond_op, obs, r.cond_count);
}

// Evaluates the rule for one event on its group; caller holds rs.mu.
bool evaluate(corr_engine_t *e, corr_rule_state &rs, corr_group *g, const eval_in &in,
              int64_t *observed) {
  const corr_rule_t &r = *rs.rule;
  const double ws = in.window_start;
  switch (r.type) {
    case CORR_EVENT_COUNT:
      // The ring stores only times for this type; the value slot is unused.
      ring_push(e, r, g, in.now, 0, false);
      return event_count_decide(r, g, ws, observed);
    case CORR_VALUE_COUNT: {
      distinct_feed(e, g, in.value, in.now, ws);
      const size_t obs = distinct_count(g);
      *observed = static_cast<int64_t>(obs);
      // An event without a value never fires, though the table still expires old values.
      if (!in.value) return false;
      return compare_int(r.cond_op, obs, r.cond_count);
    }
    case CORR_TEMPORAL: {
      rid_update(e, g, in.ids, in.n_ids, in.now, ws);
      *observed = static_cast<int64_t>(g->rids.size());
      return temporal_decide(r, g);
    }
    case CORR_TEMPORAL_ORDERED: {
      // With a condition, the rid table is also kept so the condition can be checked on
      // completion.
      if (r.n_cond) rid_update(e, g, in.ids, in.n_ids, in.now, ws);
      size_t done = 0;
      // High_mark is the newest time buffered. An event older than high_mark - watermark is late
      // and applied at once, while others are buffered per id in time order and released once
      // high_mark - watermark reaches them. For example, with watermark 5 and high_mark 100, an
      // event at 93 is late, and one at 97 waits until high_mark reaches 102.
      if (e->caps.event_time_ordering && e->caps.watermark_s > 0) {
        const double wm = e->caps.watermark_s;
        if (g->high_mark != kNoTime && in.now < g->high_mark - wm) {
          e->count(ST_LATE_EVENTS);
          if (sequence_apply(e, r, g, in.ids, in.n_ids, in.now)) ++done;
        } else {
          for (size_t i = 0; i < in.n_ids; ++i) {
            // A full buffer drops its oldest pair, which is counted as a late event.
            if (g->reorder.size() >= kReorderCap) {
              g->reorder.erase(g->reorder.begin());
              e->count(ST_LATE_EVENTS);
            }
            auto at = std::upper_bound(
                g->reorder.begin(), g->reorder.end(), in.now,
                [](double t, const std::pair<double, uint32_t> &p) { return t < p.first; });
            g->reorder.insert(at, {in.now, in.ids[i]});
          }
          g->high_mark = std::max(g->high_mark, in.now);
        }
        done += reorder_release(e, r, g, g->high_mark - wm, false);
      } else if (sequence_apply(e, r, g, in.ids, in.n_ids, in.now)) {
        done = 1;
      }
      *observed = static_cast<int64_t>(r.n_base_rule_ids);
      if (!done) return false;
      // A completion fires only when the condition also holds over the rid table.
      return r.n_cond ? temporal_decide(r, g) : true;
    }
    case CORR_BEACONING: {
      // Timestamp mode uses the ring and ws. Bucket mode keeps its own window through bucket
      // numbers.
      if (r.beacon_n_buckets == 0) {
        ring_push(e, r, g, in.now, 0, false);
        g->ring.expire(ws);
        *observed = static_cast<int64_t>(g->ring.count);
        return beacon_timestamps(r, g);
      }
      return beacon_buckets(r, g, in.now, observed);
    }
    case CORR_VALUE_SUM:
    case CORR_VALUE_AVG:
    case CORR_VALUE_PERCENTILE:
    case CORR_VALUE_MEDIAN: {
      double v = 0;
      const bool numeric = read_number(in.value, &v);
      // A value that is not numeric is counted and not stored. Such an event cannot fire even if
      // the statistic is already over the threshold.
      if (numeric) ring_push(e, r, g, in.now, v, true);
      else e->count(ST_NON_NUMERIC);
      g->ring.expire(ws);
      contrib_expire(g, ws);
      double stat = 0;
      if (!numeric || !value_stat(rs, g, &stat)) return false;
      *observed = to_int64(stat);
      return compare(r.cond_op, stat, r.cond_count);
    }
    default:
      return false;
  }
}

// Reports a yes: suppression, then the fire with copies of the group values
// (taken while the caller still holds the rule's lock).
bool emit(corr_engine_t *e, corr_rule_state &rs, corr_group *g, double now, int64_t observed,
          call_out &out) {
  const corr_rule_t &r = *rs.rule;
  // After a fire, the group stays silent for one timespan. For example, a fire at 100 with
  // timespan 60 suppresses fires before 160.
  if (now < g->suppress_until) {
    e->count(ST_FIRES_SUPPRESSED);
    return false;
  }
  // The suppression is set before the room check, so a fire dropped for lack of room still
  // suppresses the group.
  g->suppress_until = now + r.timespan_s;
  // n_fires counts every unsuppressed fire, which is why the call's return can exceed max_fires.
  const size_t idx = out.n_fires++;
  if (!out.fires || idx >= out.max_fires) {
    e->count(ST_FIRES_DROPPED);
    return true;
  }
  corr_fire_t &f = out.fires[idx];
  f = corr_fire_t{};
  f.rule_id = r.id;
  f.title = r.title;
  f.type = r.type;
  f.technique = r.mitre;
  f.level = r.level && *r.level ? r.level : "medium";
  f.tier = corr_tier_for(r.type, r.level);
  f.fidelity_weight = corr_tier_weight(f.tier);
  f.group_by = r.group_by;
  f.observed = observed;
  f.threshold = r.cond_count;
  f.value_field = (r.type == CORR_VALUE_COUNT || is_value_type(r.type)) ? r.value_field : nullptr;
  f.base_rule_ids = r.base_rule_ids;
  f.n_base_rule_ids = r.n_base_rule_ids;
  f.remote = g->remote ? 1 : 0;
  const size_t n = g->values.size();
  // A rule without group-by fields has no values, so the fire's group stays null.
  if (n == 0) return true;
  // All fires of one call share the scratch array, and scratch_used advances past each fire's
  // values. If they do not fit, this fire keeps a null group.
  if (!out.scratch || out.scratch_used + n > out.scratch_cap) {
    e->count(ST_GROUP_VALUES_DROPPED);
    return true;
  }
  char **dst = out.scratch + out.scratch_used;
  for (size_t i = 0; i < n; ++i) {
    // The copies let the fire outlive the group after the lock is released. corr_fires_release
    // frees them.
    dst[i] = strdup(g->values[i].c_str());
    if (!dst[i]) {
      // On failure the copies made so far are freed, scratch_used is unchanged and the group stays
      // null.
      for (size_t j = 0; j < i; ++j) free(dst[j]);
      e->count(ST_ALLOC_FAILURES);
      return true;
    }
  }
  out.scratch_used += n;
  f.group = dst;
  f.n_group = n;
  return true;
}

void sweep_if_due(corr_engine_t *e, double now) {
  // try_to_lock lets one caller sweep while the others skip it instead of waiting.
  std::unique_lock<std::mutex> lock(e->global, std::try_to_lock);
  if (!lock.owns_lock()) return;
  // The first call only records the time, so the first sweep comes one interval later.
  if (!e->swept) {
    e->swept = true;
    e->last_sweep = now;
    return;
  }
  if (!(now - e->last_sweep >= e->caps.sweep_interval_s)) return;
  e->last_sweep = now;
  for (auto &rsp : e->rules) {
    corr_rule_state &rs = *rsp;
    std::lock_guard<std::mutex> rl(rs.mu);
    const double idle = now - rs.rule->timespan_s;
    // Walks each rule from the LRU tail under its lock and removes groups not seen within one
    // timespan. prev is read first because remove_group frees g.
    for (corr_group *g = rs.lru_tail; g;) {
      corr_group *prev = g->lru_prev;
      if (g->last_seen < idle) remove_group(rs, g);
      g = prev;
    }
  }
}

// Handles one rule for one event.
void process_rule(corr_engine_t *e, corr_rule_state &rs, uint32_t via_id, const uint32_t *ids,
                  size_t n_ids, corr_field_fn fn, void *ctx, double now, call_out &out) {
  const corr_rule_t &r = *rs.rule;
  const char *vals[CORR_MAX_GROUP_BY];
  const char *const *names = r.group_by;
  // When alias rows exist, the first position of the base rule this rule was reached through
  // selects which field names to read.
  if (r.alias_group_by) {
    auto it = rs.positions.find(via_id);
    if (it != rs.positions.end() && !it->second.empty()) names = r.alias_group_by[it->second[0]];
  }
  for (size_t i = 0; i < r.n_group_by; ++i) {
    vals[i] = fn ? fn(ctx, names[i]) : nullptr;
    // A missing group-by field skips the event for this rule entirely.
    if (!vals[i]) {
      e->count(ST_GROUP_FIELD_MISSING);
      return;
    }
  }
  // The event's matching base ids in base_rule_ids order, at most 64.
  uint32_t pos[kMaxRids + 1];
  size_t n_pos = 0;
  bool overflow = false;
  {
    // Gathers every position of the event's ids in base_rule_ids, since one id may sit at several
    // positions. Sorting and removing duplicates gives base_rule_ids order, and positions past
    // kMaxRids are cut and counted.
    thread_local std::vector<uint32_t> all;
    all.clear();
    for (size_t i = 0; i < n_ids; ++i) {
      auto it = rs.positions.find(ids[i]);
      if (it != rs.positions.end()) all.insert(all.end(), it->second.begin(), it->second.end());
    }
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    for (uint32_t p : all) {
      if (n_pos == kMaxRids) {
        overflow = true;
        break;
      }
      pos[n_pos++] = p;
    }
  }
  if (overflow) e->count(ST_RIDS_OVERFLOW);
  uint32_t matched[kMaxRids];
  size_t n_matched = 0;
  // Maps positions back to ids, keeping each id once. For example, base list {7,9,7} with event
  // ids {7} gives positions 0 and 2, which yield matched {7}.
  for (size_t i = 0; i < n_pos; ++i)
    if (!holds(matched, n_matched, r.base_rule_ids[pos[i]])) matched[n_matched++] = r.base_rule_ids[pos[i]];

  // Fields and the hash are read before the lock is taken, so the callback never runs under rs.mu.
  const char *value = r.value_field && fn ? fn(ctx, r.value_field) : nullptr;
  const uint64_t h = group_hash(e, vals, r.n_group_by);

  std::lock_guard<std::mutex> lock(rs.mu);
  corr_group *g = find_group(e, rs, vals, r.n_group_by, h);
  if (!g) return;
  // max keeps an out-of-order older time from making the group look idle to the sweep sooner.
  g->last_seen = std::max(g->last_seen, now);
  eval_in in{now, now - r.timespan_s, matched, n_matched, value};
  int64_t observed = 0;
  // An allocation failure during evaluation is counted and the fire skipped, and the guard still
  // releases rs.mu.
  try {
    if (evaluate(e, rs, g, in, &observed)) emit(e, rs, g, now, observed, out);
  } catch (const std::bad_alloc &) {
    e->count(ST_ALLOC_FAILURES);
  }
}


} // namespace corr_impl
