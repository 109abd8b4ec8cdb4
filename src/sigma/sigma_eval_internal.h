// The evaluator's state and the helpers its parts share: the matcher
// (predicates, conditions, the public entry points), the literal prefilter
// and routing. Not part of the public contract.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sigma/sigma_anyfield.h"
#include "sigma/sigma_internal.h"
#include "sigma/sigma_match.h"

struct pcre2_real_match_data_8;

struct sigma_eval_t {
  const sigma_db_t *db = nullptr;
  // Field cache: a field's entry is valid when its stamp equals epoch.
  std::vector<const char *> fv_ptr;
  std::vector<uint32_t> fv_len;
  std::vector<uint32_t> fv_stamp;
  pcre2_real_match_data_8 *match_data = nullptr;
  std::vector<uint32_t> clause_mask;
  std::vector<uint32_t> clause_stamp;
  std::vector<uint32_t> eval_stamp;
  uint32_t epoch = 0;
  struct {
    std::vector<uint32_t> seen;
    uint32_t epoch = 0;
    uint64_t probes = 0;
  } scratch;
  sigma_eval_stats_t stats{};
  int prefilter = SIGMA_PREFILTER_AUTO;

  // Derived at creation.
  // Logsource routing: what each rule's logsource says, per dimension
  // (techno/product, service/product, category), as value ids; an event's
  // declared values are looked up in the same tables.
  bool by_logsource = false;
  std::unordered_map<std::string_view, uint32_t> value_ids[3];
  std::vector<std::vector<uint32_t>> rule_values[3]; // per rule, empty: says nothing
  // Rules in scope per combination of declared values (most streams declare
  // few), and the stamp of the rules in scope for the current event.
  struct scope_t {
    std::vector<uint32_t> rules; // ascending
    std::vector<uint64_t> bits;  // the same rules as a bit set
  };
  std::unordered_map<std::string, scope_t> scope_cache;
  std::string scope_key; // the current event's combination, kept for its room
  const scope_t *cur_scope = nullptr; // the current event's, once routed
  bool has_clauses = false;          // prefilter usable: clause masks exist
  // Rules as bit sets of n_rules bits: those that need no clause (always
  // candidates), and those a clause was marked for in this event's pass, so
  // that the candidates are found a word at a time, in rule order, instead
  // of testing every rule in scope.
  std::vector<uint64_t> free_rules;
  std::vector<uint64_t> touched;
  std::vector<uint32_t> scan_fields; // fields with needle tables, in order
  // For an event given as pairs, the scan fields it has (positions in
  // scan_fields, in the order of its pairs), so that the prefilter visits
  // those alone; scan_pos: each field's position in scan_fields or SIGMA_NONE.
  std::vector<uint32_t> scan_pos;
  std::vector<uint32_t> present_scan;
  uint32_t n_present_scan = 0;
  bool pairs_event = false;
  // Numeric and network clauses grouped by field: positions in fwit ordered
  // by field, and the start of each field's run (plus the end).
  std::vector<uint32_t> fwit_order;
  std::vector<uint32_t> fwit_run;
  std::vector<uint32_t> bucket_hash; // open addressing: bucket index or SIGMA_NONE
  uint32_t bucket_hash_mask = 0;

  // Names of the database's fields and of every field routing reads, for
  // events given as pairs: open addressing over name_entry, a power of two.
  // An entry's value is the event's when its stamp is the epoch.
  struct name_entry {
    const char *name = nullptr;
    uint32_t len = 0;
    uint32_t field = SIGMA_NONE; // database field, or SIGMA_NONE
    uint32_t stamp = 0;
    const char *value = nullptr;
    uint32_t value_len = 0;
  };
  std::vector<name_entry> names;
  // The entries of the fields that declare a logsource (kDeclareNames).
  const name_entry *declare_entry[11] = {};
  std::vector<uint32_t> same_name; // per field: the next field of the same name

  // Per-event state.
  sigma_each_fn each = nullptr; // lists an event read through a lookup
  sigma_any_src any;            // the event's values, for keywords
  sigma_field_fn fn = nullptr;
  void *ctx = nullptr;
  sigma_hit_t *hits = nullptr;
  uint32_t max_hits = 0;
  uint32_t n_hits = 0;
};

namespace sigma_ev {

// The automatic prefilter engages for a candidate bucket of more than this
// many rules. The scan of the bucket's fields costs about as much as
// evaluating 20 to 30 rules directly (sigma_bench, one core: 100 rules in
// buckets of ~12, 0.89 us per event off, 1.30 us on; 1,000 rules in buckets
// of ~125, 9.7 us off, 3.0 us on), so buckets above 32 rules are scanned.
constexpr uint32_t kAutoPrefilterRules = 32;

// The routing fields, in the order they are consulted.
inline constexpr struct {
  const char *name;
  uint32_t len;
} kRouteFields[] = {
    {"event.category", 14}, {"techno", 6},         {"product", 7},
    {"technology", 10},     {"observer.product", 16}, {"event.provider", 14},
    {"event.module", 12},   {"event.dataset", 13},   {"log.syslog.appname", 18},
};

// The fields that declare a logsource, in the order logsource routing reads
// them: techno (a rule's product), product (a rule's service), the category
// and the elements of an array of categories.
inline constexpr struct {
  const char *name;
  uint32_t len;
} kDeclareNames[11] = {{"techno", 6},
                       {"product", 7},
                       {"event.category", 14},
                       {"event.category[0]", 17},
                       {"event.category[1]", 17},
                       {"event.category[2]", 17},
                       {"event.category[3]", 17},
                       {"event.category[4]", 17},
                       {"event.category[5]", 17},
                       {"event.category[6]", 17},
                       {"event.category[7]", 17}};

inline uint32_t hash_bytes(const uint8_t *p, size_t n) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 16777619u;
  return h;
}

// ---- field values -------------------------------------------------------------

inline const char *field_value(sigma_eval_t *ev, uint32_t f, uint32_t *len) {
  if (ev->fv_stamp[f] != ev->epoch) {
    const sigma_str_t &s = ev->db->fields[f];
    size_t n = 0;
    const char *p = ev->fn(ev->ctx, ev->db->strpool + s.off, s.len, &n);
    ev->fv_ptr[f] = p;
    ev->fv_len[f] = p ? uint32_t(n > 0xFFFFFFFFu ? 0xFFFFFFFFu : n) : 0;
    ev->fv_stamp[f] = ev->epoch;
  }
  *len = ev->fv_len[f];
  return ev->fv_ptr[f];
}

inline void advance_epoch(sigma_eval_t *ev) {
  if (++ev->epoch == 0) {
    std::fill(ev->clause_stamp.begin(), ev->clause_stamp.end(), 0);
    std::fill(ev->eval_stamp.begin(), ev->eval_stamp.end(), 0);
    std::fill(ev->fv_stamp.begin(), ev->fv_stamp.end(), 0);
    ev->epoch = 1;
  }
}

// ---- comparisons --------------------------------------------------------------

// The first occurrence of the needle in the haystack, byte for byte (cs) or
// under ASCII case folding; null when absent. An empty needle is found at
// the start.
const char *find_bytes(const char *hay, size_t hay_len, const char *needle, size_t needle_len, bool cs);

// The text (1 to 45 bytes) as an address of the family (4 or 6).
bool parse_addr(const char *p, size_t n, uint8_t family, uint8_t addr[16]);
// An address of the entry's family inside its prefix.
bool addr_in_cidr(const uint8_t addr[16], const sigma_cidr_t &c);

// An address parsed at most once per value: 0 not yet, 1 parsed, 2 not an
// address of that family.
struct parsed_addr {
  int state = 0;
  uint8_t bytes[16];
};

inline bool eq_bytes(const char *a, const char *b, size_t n, bool cs) {
  if (cs) return std::memcmp(a, b, n) == 0;
  for (size_t i = 0; i < n; i++)
    if (sigma_fold(uint8_t(a[i])) != sigma_fold(uint8_t(b[i]))) return false;
  return true;
}

inline bool int_compare(uint8_t op, int64_t v, int64_t x) {
  switch (op) {
  case SIGMA_OP_GT: return v > x;
  case SIGMA_OP_GTE: return v >= x;
  case SIGMA_OP_LT: return v < x;
  case SIGMA_OP_LTE: return v <= x;
  case SIGMA_OP_NUMEQ: return v == x;
  default: return false;
  }
}

// ---- the prefilter (sigma_prefilter.cpp) ----------------------------------------

// Scans the event's fields and tests its numeric and network values, marking
// the clauses seen; cand (n_cand buckets, or null for every field) limits
// the fields scanned to those the candidate buckets test.
void prefilter_pass(sigma_eval_t *ev, const uint32_t *cand, uint32_t n_cand);

// Whether a rule's necessary clauses were all seen by this event's pass.
inline bool rule_is_candidate(const sigma_eval_t *ev, uint32_t r) {
  const uint32_t need = ev->db->clause_need[r];
  if (need == 0) return true;
  return ev->clause_stamp[r] == ev->epoch && (ev->clause_mask[r] & need) == need;
}

// ---- routing (sigma_route.cpp) ------------------------------------------------

// The bucket whose key is the value, or SIGMA_NONE.
uint32_t find_bucket(const sigma_eval_t *ev, const char *v, size_t n);
// Hashes the bucket keys of an image that routes by bucket values.
void index_buckets(sigma_eval_t *ev);
// Reads the logsource keys of the buckets; leaves by_logsource false when
// the image has none (it routes by bucket values).
void index_logsource(sigma_eval_t *ev);
// The rules in scope for the event: every rule whose logsource no declared
// value contradicts.
// Its fields are asked of fn, or, for an event given as pairs (already in
// the name table), read from the name table.
const sigma_eval_t::scope_t &logsource_scope(sigma_eval_t *ev, sigma_field_fn fn, void *ctx, bool pairs);

} // namespace sigma_ev
