// The correlation engine's state (internal to classify_corr*.cpp): the
// group tables, time rings and distinct tables of each rule, the engine
// record, and the steps the evaluation part (classify_corr_eval.cpp) gives
// the public entry points (classify_corr.cpp).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sigma/classify_corr.h"

namespace corr_impl {


constexpr size_t kMaxRids = 64;      // rule-id table of a group, matching ids per event
constexpr size_t kReorderCap = 32;   // reorder buffer pairs per group
constexpr double kNoTime = -std::numeric_limits<double>::infinity();

enum stat_id {
  ST_GROUPS_EVICTED,
  ST_DISTINCT_EVICTED,
  ST_RING_EVICTED,
  ST_FIRES_SUPPRESSED,
  ST_FIRES_DROPPED,
  ST_RULES_REJECTED,
  ST_GROUP_FIELD_MISSING,
  ST_RID_TABLE_FULL,
  ST_RIDS_OVERFLOW,
  ST_GROUP_VALUES_DROPPED,
  ST_ALLOC_FAILURES,
  ST_NON_NUMERIC,
  ST_RPN_REJECTED,
  ST_LATE_EVENTS,
  ST_RING_PRESSURE,
  ST__COUNT
};

// SipHash-2-4 of the bytes under the key (classify_corr_eval.cpp).
uint64_t siphash(const void *data, size_t len, uint64_t k0, uint64_t k1);

struct hash_key {
  uint64_t k0 = 0, k1 = 0;
};

struct keyed_hash {
  const hash_key *key;
  size_t operator()(std::string_view s) const { return siphash(s.data(), s.size(), key->k0, key->k1); }
};

/* ---- time ring ------------------------------------------------------------
 * Event times (and, for value types, values) in arrival order. The storage
 * grows by doubling up to the cap, so an idle group costs little. */
struct time_ring {
  std::vector<double> t, v;
  size_t head = 0, count = 0;

  double time_at(size_t i) const { return t[(head + i) % t.size()]; }
  double value_at(size_t i) const { return v[(head + i) % t.size()]; }

  void grow(size_t size, bool values) {
    std::vector<double> nt(size), nv(values ? size : 0);
    for (size_t i = 0; i < count; ++i) {
      nt[i] = time_at(i);
      if (values) nv[i] = value_at(i);
    }
    t.swap(nt);
    v.swap(nv);
    head = 0;
  }

  // Pushes (time, value); when the ring is at cap the oldest entry is
  // overwritten and its time returned through `evicted`.
  bool push(double time, double value, bool values, size_t cap, double *evicted) {
    if (values && v.size() != t.size()) {
      std::vector<double> nv(t.size());
      v.swap(nv);
    }
    bool over = false;
    if (count == t.size()) {
      if (t.size() < cap) {
        grow(std::min(cap, std::max<size_t>(8, t.size() * 2)), values);
      } else {
        *evicted = t[head];
        head = (head + 1) % t.size();
        --count;
        over = true;
      }
    }
    size_t at = (head + count) % t.size();
    t[at] = time;
    if (values) v[at] = value;
    ++count;
    return over;
  }

  void expire(double window_start) {
    while (count && t[head] < window_start) {
      head = (head + 1) % t.size();
      --count;
    }
  }
};

// Counts and sums contributed by other engine instances, with their time so
// that they leave the window like local events do.
struct contrib_entry {
  double t;
  uint32_t count;
  double sum;
};

struct distinct_entry {
  std::string value;
  double t;
};

struct distinct_table {
  std::list<distinct_entry> lru; // most recently seen first
  std::unordered_map<std::string_view, std::list<distinct_entry>::iterator, keyed_hash> map;
  explicit distinct_table(const hash_key *k) : map(16, keyed_hash{k}) {}
};

struct corr_group {
  std::vector<std::string> values;
  uint64_t hash = 0;
  time_ring ring;
  std::deque<contrib_entry> contrib;
  std::unique_ptr<distinct_table> distinct;
  std::vector<std::pair<uint32_t, double>> rids; // base rule id, last time
  size_t steps = 0;
  double first_step = 0, last_step = 0;
  std::vector<std::pair<double, uint32_t>> reorder; // ascending time
  double high_mark = kNoTime;
  std::vector<std::pair<int64_t, uint32_t>> buckets; // beacon: bucket number, hits
  double last_seen = kNoTime;
  double suppress_until = kNoTime;
  bool remote = false;
  uint64_t remote_mask = 0;
  corr_group *chain = nullptr;
  corr_group *lru_prev = nullptr, *lru_next = nullptr;
};

struct corr_rule_state {
  const corr_rule_t *rule = nullptr;
  std::vector<corr_group *> table;
  size_t n_groups = 0;
  corr_group *lru_head = nullptr, *lru_tail = nullptr; // head: most recent
  std::mutex mu;
  std::vector<double> sort_scratch; // percentile sorting, guarded by mu
  // Base rule id -> its positions in base_rule_ids, ascending.
  std::unordered_map<uint32_t, std::vector<uint32_t>> positions;
};

struct call_out {
  corr_fire_t *fires;
  size_t max_fires;
  char **scratch;
  size_t scratch_cap;
  size_t n_fires = 0;
  size_t scratch_used = 0;
};


} // namespace corr_impl

struct corr_engine_t {
  std::vector<std::unique_ptr<corr_impl::corr_rule_state>> rules;
  corr_caps_t caps{};
  double last_sweep = 0;
  bool swept = false;
  std::mutex global;
  std::unordered_map<uint32_t, std::vector<uint32_t>> index; // base id -> rule positions
  std::unordered_map<std::string, uint32_t> by_id;
  std::atomic<uint64_t> stats[corr_impl::ST__COUNT];
  corr_impl::hash_key key;

  void count(corr_impl::stat_id s, uint64_t n = 1) { stats[s].fetch_add(n, std::memory_order_relaxed); }
};


namespace corr_impl {

// The steps of classify_corr_eval.cpp the entry points use.

// The tails of the "count can never be reached" reasons (compared by
// address: reject_reason returns one of them).
extern const char *const kCountOverEvents;
extern const char *const kCountOverDistinct;

int64_t to_int64(double d);
bool compare(corr_op_t op, double observed, int64_t threshold);
bool compare_int(corr_op_t op, uint64_t observed, int64_t threshold);
const char *reject_reason(const corr_rule_t &r, const corr_caps_t &caps);
corr_caps_t normalised_caps(const corr_caps_t *caps);
uint64_t group_hash(const corr_engine_t *e, const char *const *values, size_t n);
corr_group *find_group(corr_engine_t *e, corr_rule_state &rs, const char *const *values, size_t n,
                       uint64_t h);
void contrib_expire(corr_group *g, double ws);
void contrib_totals(const corr_group *g, uint64_t *count, double *sum);
void contrib_add(corr_engine_t *e, corr_group *g, double ts, uint32_t count, double sum);
void rid_update(corr_engine_t *e, corr_group *g, const uint32_t *ids, size_t n, double now,
                double ws);
// An event count group's decision: its window expired to ws, the events it
// holds plus those contributed counted into *observed, compared.
bool event_count_decide(const corr_rule_t &r, corr_group *g, double ws, int64_t *observed);
bool temporal_decide(const corr_rule_t &r, const corr_group *g);
size_t reorder_release(const corr_engine_t *e, const corr_rule_t &r, corr_group *g, double limit,
                       bool all);
void distinct_feed(corr_engine_t *e, corr_group *g, const char *value, double now, double ws);
size_t distinct_count(const corr_group *g);
bool value_stat(corr_rule_state &rs, corr_group *g, double *out);
bool emit(corr_engine_t *e, corr_rule_state &rs, corr_group *g, double now, int64_t observed,
          call_out &out);
void sweep_if_due(corr_engine_t *e, double now);
void process_rule(corr_engine_t *e, corr_rule_state &rs, uint32_t via_id, const uint32_t *ids,
                  size_t n_ids, corr_field_fn fn, void *ctx, double now, call_out &out);

} // namespace corr_impl
