// Routing of the evaluator: which buckets, or which rules by their
// logsource, an event's declared values select.
#include "sigma/sigma_eval_internal.h"

namespace sigma_ev {

uint32_t find_bucket(const sigma_eval_t *ev, const char *v, size_t n) {
  if (ev->bucket_hash.empty()) return SIGMA_NONE;
  const sigma_db_t *db = ev->db;
  uint32_t h = hash_bytes(reinterpret_cast<const uint8_t *>(v), n) & ev->bucket_hash_mask;
  for (;; h = (h + 1) & ev->bucket_hash_mask) {
    uint32_t b = ev->bucket_hash[h];
    if (b == SIGMA_NONE) return SIGMA_NONE;
    const sigma_str_t &k = db->bucket_keys[b];
    if (k.len == n && std::memcmp(db->strpool + k.off, v, n) == 0) return b;
  }
}

void index_buckets(sigma_eval_t *ev) {
  const sigma_db_t *db = ev->db;
  uint32_t size = 16;
  while (size < 2ull * db->n_buckets) size <<= 1;
  ev->bucket_hash.assign(size, SIGMA_NONE);
  ev->bucket_hash_mask = size - 1;
  for (uint32_t b = 0; b < db->n_buckets; b++) {
    const sigma_str_t &k = db->bucket_keys[b];
    if (k.len == 0) continue; // the any-bucket is never selected by a value
    const char *kp = db->strpool + k.off;
    uint32_t h = hash_bytes(reinterpret_cast<const uint8_t *>(kp), k.len) & ev->bucket_hash_mask;
    bool dup = false;
    for (; ev->bucket_hash[h] != SIGMA_NONE; h = (h + 1) & ev->bucket_hash_mask) {
      const sigma_str_t &o = db->bucket_keys[ev->bucket_hash[h]];
      if (o.len == k.len && std::memcmp(db->strpool + o.off, kp, k.len) == 0) dup = true;
    }
    if (!dup) ev->bucket_hash[h] = b; // the first bucket of a key wins
  }
}

// The event fields that declare each logsource dimension: its techno (a
// rule's product), its product (a rule's service), its categories.
enum { kDimProduct, kDimService, kDimCategory };
constexpr uint32_t kUnknownValue = 0xFFFFFFFEu; // declared, but no rule names it

void index_logsource(sigma_eval_t *ev) {
  const sigma_db_t *db = ev->db;
  static const std::string_view prefix[3] = {SIGMA_ROUTE_PRODUCT, SIGMA_ROUTE_SERVICE,
                                             SIGMA_ROUTE_CATEGORY};
  for (uint32_t b = 0; b < db->n_buckets; b++) {
    const sigma_str_t &k = db->bucket_keys[b];
    const std::string_view key(db->strpool + k.off, k.len);
    for (int d = 0; d < 3; d++) {
      if (key.substr(0, prefix[d].size()) != prefix[d]) continue;
      if (!ev->by_logsource) {
        ev->by_logsource = true;
        for (auto &rv : ev->rule_values) rv.assign(db->n_rules, {});
      }
      const std::string_view v = key.substr(prefix[d].size());
      const uint32_t id = ev->value_ids[d].emplace(v, uint32_t(ev->value_ids[d].size())).first->second;
      const sigma_bucket_t &bk = db->buckets[b];
      for (uint32_t i = 0; i < bk.idx_count; i++) {
        std::vector<uint32_t> &vals = ev->rule_values[d][db->bucket_idx[bk.idx_start + i]];
        if (std::find(vals.begin(), vals.end(), id) == vals.end()) vals.push_back(id);
      }
    }
  }
}

// A dimension the event does not declare, or the rule
// does not name, never skips a rule.
const sigma_eval_t::scope_t &logsource_scope(sigma_eval_t *ev, sigma_field_fn fn, void *ctx, bool pairs) {
  // At most one value for techno and product, one or eight categories: no
  // allocation per event.
  uint32_t declared[3][8];
  uint32_t n_declared[3] = {0, 0, 0};
  std::string &key = ev->scope_key;
  key.clear();
  for (int d = 0; d < 3; d++) {
    // Whether the event has the field (an empty value declares nothing).
    auto declare = [&](uint32_t j) {
      size_t vn = 0;
      const char *v = nullptr;
      if (pairs) { // the event's pairs are in the name table already
        const sigma_eval_t::name_entry *e = ev->declare_entry[j];
        if (e->stamp == ev->epoch && e->value) v = e->value, vn = e->value_len;
      } else {
        v = fn(ctx, kDeclareNames[j].name, kDeclareNames[j].len, &vn);
      }
      if (!v) return false;
      if (vn == 0) return true;
      auto it = ev->value_ids[d].find(std::string_view(v, vn));
      declared[d][n_declared[d]++] = it == ev->value_ids[d].end() ? kUnknownValue : it->second;
      return true;
    };
    if (!declare(uint32_t(d)) && d == kDimCategory)
      for (uint32_t i = 0; i < 8; i++) { // an array of categories, as events flatten it
        if (!declare(3 + i)) break;
      }
    std::sort(declared[d], declared[d] + n_declared[d]);
    for (uint32_t k = 0; k < n_declared[d]; k++)
      key.append(reinterpret_cast<const char *>(&declared[d][k]), sizeof(uint32_t));
    key.push_back('|');
  }
  auto hit = ev->scope_cache.find(key);
  if (hit != ev->scope_cache.end()) return hit->second;
  if (ev->scope_cache.size() >= 256) ev->scope_cache.clear();
  sigma_eval_t::scope_t &scope = ev->scope_cache[key];
  scope.bits.assign((size_t{ev->db->n_rules} + 63) / 64, 0);
  for (uint32_t r = 0; r < ev->db->n_rules; r++) {
    bool in = true;
    for (int d = 0; d < 3 && in; d++) {
      const std::vector<uint32_t> &says = ev->rule_values[d][r];
      if (says.empty() || n_declared[d] == 0) continue;
      in = false;
      for (uint32_t k = 0; k < n_declared[d]; k++)
        if (std::find(says.begin(), says.end(), declared[d][k]) != says.end()) in = true;
    }
    if (!in) continue;
    scope.rules.push_back(r);
    scope.bits[r >> 6] |= uint64_t{1} << (r & 63);
  }
  return scope;
}
} // namespace sigma_ev
