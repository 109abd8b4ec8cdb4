// The literal prefilter of the evaluator: one pass over each scanned field
// value for all the needles of its table, and the numeric and network tests
// grouped by field, marking the clauses each rule needs.
#include "sigma/sigma_eval_internal.h"

namespace sigma_ev {

namespace {

// ---- the prefilter ------------------------------------------------------------

inline void mark_clause(sigma_eval_t *ev, uint32_t rule, uint32_t clause) {
  if (ev->clause_stamp[rule] != ev->epoch) {
    ev->clause_stamp[rule] = ev->epoch;
    ev->clause_mask[rule] = 0;
    ev->touched[rule >> 6] |= uint64_t{1} << (rule & 63);
  }
  ev->clause_mask[rule] |= 1u << clause;
}

inline void teddy_walk(sigma_eval_t *ev, const sigma_teddy_t *t, uint32_t i, const uint8_t *v,
                       uint32_t p, uint32_t vn) {
  const sigma_db_t *db = ev->db;
  const uint32_t remain = vn - p;
  uint64_t probes = 0;
  for (; i != SIGMA_NONE; i = t->needles[i].next) {
    const sigma_teddy_needle &nd = t->needles[i];
    probes++;
    if (ev->scratch.seen[nd.id] == ev->scratch.epoch || remain < nd.len) continue;
    if (nd.third != 0xFFFF && nd.third != sigma_fold(v[p + 2])) continue;
    // Needles that share a prefix share a chain: compare their folded last
    // 8 bytes first, then the rest.
    uint32_t head_len = nd.len;
    if (nd.len >= 8) {
      uint64_t x;
      std::memcpy(&x, v + p + nd.len - 8, 8);
      if (sigma_fold8(x) != nd.tail8) continue;
      head_len = nd.len - 8;
    }
    if (!eq_bytes(reinterpret_cast<const char *>(v + p), reinterpret_cast<const char *>(nd.bytes),
                  head_len, false))
      continue;
    ev->scratch.seen[nd.id] = ev->scratch.epoch;
    ev->stats.literal_hits++;
    const sigma_litpost_t &lp = db->litpost[nd.id];
    for (uint32_t k = 0; k < lp.idx_count; k++) {
      const sigma_litref_t &ref = db->litpost_ref[lp.idx_start + k];
      if (ref.field_id == SIGMA_ANY_FIELD || ref.field_id == ev->cur_field)
        mark_clause(ev, ref.rule_idx, ref.clause_idx);
    }
  }
  ev->scratch.probes += probes;
}

// Scans one value: at every position 0 .. vn-2, the long chain of the
// three-byte key (when three bytes remain) and the short chain of the
// two-byte key (when there are short needles), each only when the key
// filter lets it through. The folded bytes roll along the value.
void teddy_scan(sigma_eval_t *ev, const sigma_teddy_t *t, const uint8_t *v, uint32_t vn) {
  const uint64_t *long_bits = t->long_bits.data();
  const uint64_t *short_bits = t->short_bits.data();
  const uint32_t log2 = t->key_bits_log2;
  const bool shorts = t->n_short > 0;
  uint32_t f0 = sigma_fold(v[0]), f1 = sigma_fold(v[1]);
  for (uint32_t p = 0; p + 1 < vn; p++) {
    const uint32_t key2 = f0 | (f1 << 8);
    if (p + 2 < vn) {
      const uint32_t f2 = sigma_fold(v[p + 2]);
      const uint32_t key3 = key2 | (f2 << 16);
      if (sigma_teddy_test(long_bits, key3, log2)) {
        const uint32_t head = t->long_head[sigma_teddy_slot(key3, t->bits)];
        if (head != SIGMA_NONE) teddy_walk(ev, t, head, v, p, vn);
      }
      f0 = f1;
      f1 = f2;
    }
    if (shorts && sigma_teddy_test(short_bits, key2, log2)) {
      const uint32_t head = t->short_head[sigma_teddy_slot(key2, t->bits)];
      if (head != SIGMA_NONE) teddy_walk(ev, t, head, v, p, vn);
    }
  }
}

} // namespace

void prefilter_pass(sigma_eval_t *ev, const uint32_t *cand, uint32_t n_cand) {
  const sigma_db_t *db = ev->db;
  std::fill(ev->touched.begin(), ev->touched.end(), 0);
  // Numeric and network clauses, field by field: each value is read as an
  // integer and as an address once, not once per clause (a rule set with
  // a few hundred CIDR clauses parsed the same address for each).
  for (size_t k = 0; k + 1 < ev->fwit_run.size(); k++) {
    const uint32_t *first = ev->fwit_order.data() + ev->fwit_run[k];
    const uint32_t *last = ev->fwit_order.data() + ev->fwit_run[k + 1];
    uint32_t vn;
    const char *v = field_value(ev, db->fwit[*first].field_id, &vn);
    if (!v || vn == 0) continue;
    int64_t x = 0;
    const bool is_int = sigma_parse_int(v, vn, &x);
    parsed_addr addr4, addr6;
    // Rules share tests (one network in many rules): an equal test next to
    // the previous one takes its answer.
    const sigma_fwit_t *prev = nullptr;
    bool ok = false;
    for (const uint32_t *i = first; i != last; i++) {
      const sigma_fwit_t &w = db->fwit[*i];
      if (prev && prev->op == w.op && prev->ival == w.ival) {
        if (ok) mark_clause(ev, w.rule_idx, w.clause_idx);
        continue;
      }
      prev = &w;
      ok = false;
      if (w.op == SIGMA_OP_CIDR) {
        if (w.ival < 0 || w.ival >= int64_t{db->n_cidrs}) continue; // ok stays false
        const sigma_cidr_t &c = db->cidrs[w.ival];
        parsed_addr &a = c.family == 6 ? addr6 : addr4;
        if (a.state == 0) a.state = parse_addr(v, vn, c.family, a.bytes) ? 1 : 2;
        ok = a.state == 1 && addr_in_cidr(a.bytes, c);
      } else {
        ok = is_int && int_compare(w.op, x, w.ival);
      }
      if (ok) mark_clause(ev, w.rule_idx, w.clause_idx);
    }
  }
  if (!db->teddy) return;
  for (uint32_t f : ev->scan_fields) {
    const sigma_teddy_t *t = db->teddy;
    if (!db->lit_any_field) {
      if (db->bucket_fields && cand) {
        bool wanted = false;
        const uint32_t byte = f >> 3, bit = 1u << (f & 7);
        for (uint32_t c = 0; c < n_cand && !wanted; c++)
          wanted = db->bucket_fields[uint64_t{cand[c]} * db->bucket_fields_stride + byte] & bit;
        if (!wanted) continue;
      }
      if (db->field_teddy) t = db->field_teddy[f];
    }
    uint32_t vn;
    const char *v = field_value(ev, f, &vn);
    if (!v || vn < 2) continue;
    ev->cur_field = f;
    if (++ev->scratch.epoch == 0) {
      std::fill(ev->scratch.seen.begin(), ev->scratch.seen.end(), 0);
      ev->scratch.epoch = 1;
    }
    ev->stats.bytes_scanned += vn;
    teddy_scan(ev, t, reinterpret_cast<const uint8_t *>(v), vn);
  }
}

} // namespace sigma_ev
