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
  // An event given as pairs has its scan fields listed; otherwise every
  // scan field is asked for. (callgrind, 1,000 generated rules, 10,000
  // events: the pass took 54.2 M instructions visiting every scan field of
  // the database, 42.2 M visiting the event's.)
  // One value of field (SIGMA_NONE for a keyword scan, which marks only
  // the references to any field) through table t.
  auto scan = [ev, db](const sigma_teddy_t *t, uint32_t field, const char *v, uint32_t vn) {
    if (++ev->scratch.epoch == 0) {
      std::fill(ev->scratch.seen.begin(), ev->scratch.seen.end(), 0);
      ev->scratch.epoch = 1;
    }
    ev->stats.bytes_scanned += vn;
    const uint32_t epoch = ev->scratch.epoch;
    uint32_t *seen = ev->scratch.seen.data();
    sigma_teddy_scan(
        t, reinterpret_cast<const uint8_t *>(v), vn, [&](uint32_t id) { return seen[id] == epoch; },
        [&](uint32_t id) {
          seen[id] = epoch;
          ev->stats.literal_hits++;
          const sigma_litpost_t &lp = db->litpost[id];
          for (uint32_t k = 0; k < lp.idx_count; k++) {
            const sigma_litref_t &ref = db->litpost_ref[lp.idx_start + k];
            if (ref.field_id == SIGMA_ANY_FIELD || ref.field_id == field)
              mark_clause(ev, ref.rule_idx, ref.clause_idx);
          }
        },
        &ev->scratch.probes);
  };
  const uint32_t n_scan = ev->pairs_event ? ev->n_present_scan : uint32_t(ev->scan_fields.size());
  for (uint32_t k = 0; k < n_scan; k++) {
    const uint32_t f = ev->scan_fields[ev->pairs_event ? ev->present_scan[k] : k];
    const sigma_teddy_t *t = db->teddy;
    if (db->bucket_fields && cand) {
      bool wanted = false;
      const uint32_t byte = f >> 3, bit = 1u << (f & 7);
      for (uint32_t c = 0; c < n_cand && !wanted; c++)
        wanted = db->bucket_fields[uint64_t{cand[c]} * db->bucket_fields_stride + byte] & bit;
      if (!wanted) continue;
    }
    if (db->field_teddy) t = db->field_teddy[f];
    uint32_t vn;
    const char *v = field_value(ev, f, &vn);
    if (!v || vn < 2) continue;
    scan(t, f, v, vn);
  }
  // Keyword needles, over every value of the event.
  if (db->any_teddy)
    sigma_any_value(
        ev->any, db->n_fields, [ev](uint32_t f, uint32_t *n) { return field_value(ev, f, n); },
        [&](const char *v, uint32_t vn) {
          if (vn >= 2) scan(db->any_teddy, SIGMA_NONE, v, vn);
          return false;
        });
}

} // namespace sigma_ev
