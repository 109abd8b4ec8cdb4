// The correlation engine's entry points: engine lifecycle, events and
// contributions in, fires out, statistics. The state is described in
// classify_corr_state.h and evaluated in classify_corr_eval.cpp.
#include "sigma/classify_corr.h"
#include "sigma/classify_corr_state.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

using namespace corr_impl;

/* ---- public interface ------------------------------------------------------ */

corr_caps_t corr_caps_default(void) { return corr_caps_t{50000, 10000, 4096, 30.0, 0, 0}; }

// Temporal, temporal-ordered and beaconing rules are strong whatever their level; for other types
// the level decides, case-insensitively, and a null or empty level counts as "medium". Example:
// (CORR_EVENT_COUNT, "High") gives strong, (CORR_EVENT_COUNT, nullptr) gives weak.
corr_tier_t corr_tier_for(corr_type_t type, const char *level) {
  if (type == CORR_TEMPORAL || type == CORR_TEMPORAL_ORDERED || type == CORR_BEACONING)
    return CORR_TIER_STRONG;
  const char *l = level && *level ? level : "medium";
  return strcasecmp(l, "high") == 0 || strcasecmp(l, "critical") == 0 ? CORR_TIER_STRONG
                                                                       : CORR_TIER_WEAK;
}

// Evaluates a postfix condition against a bitmask of base rule positions. Kind 0 pushes bit
// rid_idx of mask (false for rid_idx of 64 or more), 1 ANDs and 2 ORs the top two values, and 3
// negates the top one. Example: [rid 0, rid 1, AND] with mask 0b11 is true; with mask 0b01 it is
// false.
int corr_cond_eval(const corr_ctok_t *cond, size_t n, uint64_t mask) {
  if (!cond || n == 0) return 0;
  bool stack[64];
  size_t sp = 0;
  for (size_t i = 0; i < n; ++i) {
    switch (cond[i].kind) {
      case 0:
        // A malformed expression yields 0: more than 64 pushed values, an operator without enough
        // operands, or an unknown kind.
        if (sp == 64) return 0;
        stack[sp++] = cond[i].rid_idx < 64 && ((mask >> cond[i].rid_idx) & 1);
        break;
      case 1:
      case 2:
        if (sp < 2) return 0;
        stack[sp - 2] = cond[i].kind == 1 ? (stack[sp - 2] && stack[sp - 1])
                                          : (stack[sp - 2] || stack[sp - 1]);
        --sp;
        break;
      case 3:
        if (sp < 1) return 0;
        stack[sp - 1] = !stack[sp - 1];
        break;
      default:
        return 0;
    }
  }
  // Exactly one value must remain, so [rid 0, rid 1] without an operator also yields 0.
  return sp == 1 && stack[0];
}

// An empty string means the rule is accepted. The reason is compared by pointer, so only those two
// constants get the cap value appended.
std::string corr_rule_reject_reason(const corr_rule_t *rule, const corr_caps_t *caps) {
  if (!rule) return "no rule";
  const corr_caps_t c = normalised_caps(caps);
  const char *why = reject_reason(*rule, c);
  if (!why) return std::string();
  if (why == kCountOverEvents) return std::string(why) + " " + std::to_string(c.max_events_per_group) + " events";
  if (why == kCountOverDistinct) return std::string(why) + " " + std::to_string(c.max_distinct) + " distinct values";
  return why;
}

// Rejected rules are counted and skipped rather than failing the whole engine. Null is returned
// only when allocation fails; the unique_ptr then frees the partly built engine.
corr_engine_t *corr_engine_new(const corr_rule_t *rules, size_t n, const corr_caps_t *caps) {
  try {
    auto e = std::make_unique<corr_engine_t>();
    for (auto &s : e->stats) s.store(0);
    e->caps = normalised_caps(caps);
    std::random_device rd;
    // The engine's hash key is drawn from std::random_device, two 32-bit draws per half, so each
    // engine gets its own key.
    e->key.k0 = (static_cast<uint64_t>(rd()) << 32) ^ rd();
    e->key.k1 = (static_cast<uint64_t>(rd()) << 32) ^ rd();
    for (size_t i = 0; i < n && rules; ++i) {
      const corr_rule_t &r = rules[i];
      if (r.n_cond && r.n_base_rule_ids > kMaxRids) {
        e->count(ST_RPN_REJECTED);
        continue;
      }
      if (reject_reason(r, e->caps)) {
        e->count(ST_RULES_REJECTED);
        continue;
      }
      auto rs = std::make_unique<corr_rule_state>();
      // Only a pointer into the caller's rules array is kept, so that array must outlive the
      // engine.
      rs->rule = &r;
      rs->table.assign(16, nullptr);
      // positions maps each base rule id to every index it holds in base_rule_ids; a repeated id
      // gets several positions.
      for (size_t k = 0; k < r.n_base_rule_ids; ++k)
        rs->positions[r.base_rule_ids[k]].push_back(static_cast<uint32_t>(k));
      const uint32_t at = static_cast<uint32_t>(e->rules.size());
      // index maps a base rule id to the positions in e->rules of the rules it feeds, which is how
      // corr_on_event finds them.
      for (const auto &p : rs->positions) e->index[p.first].push_back(at);
      // emplace does not replace an existing entry, so with a repeated rule id the first accepted
      // rule keeps the by_id lookup.
      e->by_id.emplace(r.id, at);
      e->rules.push_back(std::move(rs));
    }
    return e.release();
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

void corr_engine_free(corr_engine_t *engine) {
  if (!engine) return;
  // Groups are freed by walking each rule's LRU list from its head.
  for (auto &rs : engine->rules)
    for (corr_group *g = rs->lru_head; g;) {
      corr_group *next = g->lru_next;
      delete g;
      g = next;
    }
  delete engine;
}

size_t corr_on_event(corr_engine_t *e, const uint32_t *rule_ids, size_t n_rule_ids,
                     corr_field_fn field_fn, void *ctx, double now, corr_fire_t *fires,
                     size_t max_fires, char **scratch, size_t scratch_cap) {
  // Nothing is processed for a non-finite time or an empty id list; the due sweep runs before any
  // rule.
  if (!e || !rule_ids || n_rule_ids == 0 || e->rules.empty() || !std::isfinite(now)) return 0;
  sweep_if_due(e, now);
  call_out out{fires, max_fires, scratch, scratch_cap};
  try {
    // Each rule at most once per event, in the order its ids come. The
    // stamps belong to the calling thread; every call takes a fresh stamp,
    // so engines sharing a thread never see each other's marks.
    thread_local std::vector<uint64_t> visited;
    thread_local uint64_t stamp = 0;
    if (visited.size() < e->rules.size()) visited.resize(e->rules.size(), 0);
    ++stamp;
    for (size_t i = 0; i < n_rule_ids; ++i) {
      auto it = e->index.find(rule_ids[i]);
      if (it == e->index.end()) continue;
      for (uint32_t at : it->second) {
        // A rule reached through several of the event's ids runs only once, with the first of
        // those ids passed as the triggering one.
        if (visited[at] == stamp) continue;
        visited[at] = stamp;
        process_rule(e, *e->rules[at], rule_ids[i], rule_ids, n_rule_ids, field_fn, ctx, now, out);
      }
    }
  } catch (const std::bad_alloc &) {
    // An allocation failure stops the remaining rules, but fires already written are still counted
    // in the return value.
    e->count(ST_ALLOC_FAILURES);
  }
  return out.n_fires;
}

size_t corr_flush(corr_engine_t *e, corr_fire_t *fires, size_t max_fires, char **scratch,
                  size_t scratch_cap) {
  if (!e) return 0;
  call_out out{fires, max_fires, scratch, scratch_cap};
  // Only temporal-ordered rules are flushed. Each group's buffered events are released with the
  // final flag set, the rule condition is checked if there is one, and the fire is stamped with
  // the newest buffered time, read before the release.
  for (auto &rsp : e->rules) {
    corr_rule_state &rs = *rsp;
    if (rs.rule->type != CORR_TEMPORAL_ORDERED) continue;
    std::lock_guard<std::mutex> lock(rs.mu);
    for (corr_group *g = rs.lru_head; g; g = g->lru_next) {
      if (g->reorder.empty()) continue;
      const double at = g->reorder.back().first;
      if (reorder_release(e, *rs.rule, g, 0, true) == 0) continue;
      if (rs.rule->n_cond && !temporal_decide(*rs.rule, g)) continue;
      emit(e, rs, g, at, static_cast<int64_t>(rs.rule->n_base_rule_ids), out);
    }
  }
  return out.n_fires;
}

// Each group string is released with free, and the fields are reset, so releasing the same fires
// twice frees nothing again. The group array itself is not freed.
void corr_fires_release(corr_fire_t *fires, size_t n) {
  if (!fires) return;
  for (size_t i = 0; i < n; ++i) {
    if (fires[i].group)
      for (size_t k = 0; k < fires[i].n_group; ++k) free(fires[i].group[k]);
    fires[i].group = nullptr;
    fires[i].n_group = 0;
  }
}

int corr_contrib_kind_for(corr_type_t type) {
  switch (type) {
    case CORR_EVENT_COUNT: return 1;
    case CORR_VALUE_COUNT: return 3;
    case CORR_TEMPORAL: return 4;
    case CORR_VALUE_SUM:
    case CORR_VALUE_AVG: return 2;
    // Rule types with no contribution kind, such as ordered temporal and beaconing, give -1.
    default: return -1;
  }
}

size_t corr_on_contribution(corr_engine_t *e, const corr_contrib_t *c, corr_field_fn field_fn,
                            void *ctx, corr_fire_t *fires, size_t max_fires, char **scratch,
                            size_t scratch_cap) {
  if (!e || !c) return 0;
  // Event contributions take the normal event path; every other kind targets a single rule, chosen
  // by id, and a single group.
  if (c->kind == CORR_CONTRIB_EVENT)
    return corr_on_event(e, c->rule_ids, c->n_rule_ids, field_fn, ctx, c->ts, fires, max_fires,
                         scratch, scratch_cap);
  if (!c->rule_id || !std::isfinite(c->ts)) return 0;
  sweep_if_due(e, c->ts);
  auto it = e->by_id.find(c->rule_id);
  if (it == e->by_id.end()) return 0;
  corr_rule_state &rs = *e->rules[it->second];
  const corr_rule_t &r = *rs.rule;
  // The value count must equal the rule's group-by count and every value must be present;
  // otherwise nothing is fed and the missing-field counter rises.
  if (c->n_values != r.n_group_by || (r.n_group_by && !c->values)) {
    e->count(ST_GROUP_FIELD_MISSING);
    return 0;
  }
  for (size_t i = 0; i < r.n_group_by; ++i)
    if (!c->values[i]) {
      e->count(ST_GROUP_FIELD_MISSING);
      return 0;
    }
  const uint64_t h = group_hash(e, c->values, r.n_group_by);
  // max_fires is capped at 1, since a contribution can fire at most one group.
  call_out out{fires, static_cast<size_t>(max_fires ? 1 : 0), scratch, scratch_cap};
  std::lock_guard<std::mutex> lock(rs.mu);
  corr_group *g = find_group(e, rs, c->values, r.n_group_by, h);
  if (!g) return 0;
  g->last_seen = std::max(g->last_seen, c->ts);
  g->remote = true;
  // Entries older than ws expire. Example: ts 1000 and timespan 300 give ws 700.
  const double ws = c->ts - r.timespan_s;
  // A count of zero or less is taken as 1.
  const uint32_t count = c->count <= 0 ? 1 : static_cast<uint32_t>(c->count);
  bool yes = false;
  int64_t observed = 0;
  try {
    // The contribution kind must suit the rule type; a mismatched pair changes no window, leaves
    // yes false and emits nothing.
    if (c->kind == CORR_CONTRIB_COUNT && r.type == CORR_EVENT_COUNT) {
      contrib_add(e, g, c->ts, count, 0);
      yes = event_count_decide(r, g, ws, &observed);
    } else if (c->kind == CORR_CONTRIB_SUM &&
               (r.type == CORR_VALUE_SUM || r.type == CORR_VALUE_AVG)) {
      // A non-finite sum is rejected before anything is added to the group.
      if (!std::isfinite(c->sum)) {
        e->count(ST_NON_NUMERIC);
        return 0;
      }
      contrib_add(e, g, c->ts, count, c->sum);
      g->ring.expire(ws);
      contrib_expire(g, ws);
      double stat = 0;
      if (value_stat(rs, g, &stat)) {
        observed = to_int64(stat);
        yes = compare(r.cond_op, stat, r.cond_count);
      }
    } else if (c->kind == CORR_CONTRIB_DISTINCT && r.type == CORR_VALUE_COUNT) {
      distinct_feed(e, g, c->value, c->ts, ws);
      observed = static_cast<int64_t>(distinct_count(g));
      // A null value still reports the distinct count but never fires.
      yes = c->value && compare_int(r.cond_op, distinct_count(g), r.cond_count);
    } else if (c->kind == CORR_CONTRIB_RIDMASK && r.type == CORR_TEMPORAL) {
      // Bits from remote nodes accumulate in remote_mask; rid_update then runs with no local ids.
      g->remote_mask |= c->rid_mask;
      rid_update(e, g, nullptr, 0, c->ts, ws);
      observed = static_cast<int64_t>(g->rids.size());
      yes = temporal_decide(r, g);
    }
    if (yes) emit(e, rs, g, c->ts, observed, out);
  } catch (const std::bad_alloc &) {
    e->count(ST_ALLOC_FAILURES);
    return 0;
  }
  return out.n_fires ? 1 : 0;
}

// Builds the rule id followed by each value, each value preceded by a tab; a null value leaves an
// empty field. The return is the length without the terminator, or 0 when cap is too small.
// Example: "r1" with ["a", null] gives "r1\ta\t", length 5, and needs cap 6.
size_t corr_owner_key(char *dst, size_t cap, const char *rule_id, const char *const *values,
                      size_t n) {
  if (!dst || !rule_id) return 0;
  size_t len = strlen(rule_id);
  for (size_t i = 0; i < n; ++i) len += 1 + (values && values[i] ? strlen(values[i]) : 0);
  if (len + 1 > cap) return 0;
  char *p = dst;
  p = stpcpy(p, rule_id);
  for (size_t i = 0; i < n; ++i) {
    *p++ = '\t';
    if (values && values[i]) p = stpcpy(p, values[i]);
  }
  *p = '\0';
  return len;
}

// Hashes the same layout as corr_owner_key: h*33+byte starting at 5381, with 9 (the tab byte)
// mixed in before each value. The result then passes through a fixed 32-bit finalizer and is
// reduced modulo n_owners. Unlike the group hash it uses no random key, so the same inputs give
// the same owner in every process.
uint32_t corr_owner_index(const char *rule_id, const char *const *values, size_t n,
                          uint32_t n_owners) {
  if (n_owners == 0) return 0;
  uint32_t h = 5381;
  for (const char *p = rule_id ? rule_id : ""; *p; ++p) h = h * 33 + static_cast<unsigned char>(*p);
  for (size_t i = 0; i < n; ++i) {
    h = h * 33 + 9;
    if (values && values[i])
      for (const char *p = values[i]; *p; ++p) h = h * 33 + static_cast<unsigned char>(*p);
  }
  h ^= h >> 16;
  h *= 0x85EBCA6Bu;
  h ^= h >> 13;
  h *= 0xC2B2AE35u;
  h ^= h >> 16;
  return h % n_owners;
}

size_t corr_engine_rule_count(const corr_engine_t *e) { return e ? e->rules.size() : 0; }

const corr_rule_t *corr_engine_rule_at(const corr_engine_t *e, size_t i) {
  return e && i < e->rules.size() ? e->rules[i]->rule : nullptr;
}

size_t corr_engine_total_groups(corr_engine_t *e) {
  if (!e) return 0;
  size_t total = 0;
  for (auto &rs : e->rules) {
    // Each rule is locked in turn, so the total is not one snapshot across all rules.
    std::lock_guard<std::mutex> lock(rs->mu);
    total += rs->n_groups;
  }
  return total;
}

size_t corr_engine_groups_for(corr_engine_t *e, const char *rule_id) {
  if (!e || !rule_id) return 0;
  auto it = e->by_id.find(rule_id);
  if (it == e->by_id.end()) return 0;
  corr_rule_state &rs = *e->rules[it->second];
  std::lock_guard<std::mutex> lock(rs.mu);
  return rs.n_groups;
}

void corr_engine_stats(const corr_engine_t *e, corr_stats_t *out) {
  if (!out) return;
  // A null engine reports all zeros. The loads are relaxed, so counters read together need not
  // agree with one another.
  uint64_t v[ST__COUNT] = {};
  if (e)
    for (int i = 0; i < ST__COUNT; ++i) v[i] = e->stats[i].load(std::memory_order_relaxed);
  static_assert(sizeof(corr_stats_t) == sizeof v, "one counter per statistic");
  memcpy(out, v, sizeof v);
}

// Returns 1 when any of the ids is among the rule's base rule ids, checking every pair.
int corr_rule_hits(const corr_rule_t *rule, const uint32_t *rule_ids, size_t n) {
  if (!rule || !rule_ids) return 0;
  for (size_t i = 0; i < n; ++i)
    for (size_t k = 0; k < rule->n_base_rule_ids; ++k)
      if (rule->base_rule_ids[k] == rule_ids[i]) return 1;
  return 0;
}

