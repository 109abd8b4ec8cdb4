// Deriving the prefilter sections (necessary clauses) from compiled rules.
#include "sigma/sigma_clauses.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>

#include "sigma/sigma_internal.h"

namespace {

// One alternative of a clause: a needle (value_id) in a field, or a numeric
// or network test (op, ival) of a field.
struct atom {
  bool needle;
  uint16_t field;
  uint8_t op;
  uint32_t value_id;
  // For a numeric test, the compared number; for a CIDR test, the predicate's index into the
  // database's CIDR table (value_id is then unused).
  int64_t ival;
};
using clause = std::vector<atom>;
using clause_list = std::vector<clause>;

// A condition that would push past this depth yields no clauses for its rule, like any other
// malformed condition.
constexpr uint32_t kStackDepth = 64; // the evaluator's condition stack

struct deriver {
  const sigma_db_t &db;

  // The strength of a clause: the length of its shortest needle (a numeric
  // or network test counts as 4 bytes); longer needles are rarer.
  uint32_t strength(const clause &c) const {
    // An empty clause keeps UINT32_MAX. Example: needles of 5 and 3 bytes plus a numeric test give
    // min(5, 3, 4) = 3.
    uint32_t s = UINT32_MAX;
    for (const atom &a : c) s = std::min(s, a.needle ? db.values[a.value_id].len : 4u);
    return s;
  }

  // Negated and field-reference predicates, and field ids past n_fields other than the any-field
  // marker, yield no atom; a keyword gives an atom only for the four string tests.
  bool atom_of(const sigma_pred_t &p, atom *out) const {
    // A keyword (any field) is a needle like any other, but no number.
    const bool any = p.field_id == SIGMA_ANY_FIELD;
    if ((p.field_id >= db.n_fields && !any) || (p.flags & (SIGMA_PF_NEGATE | SIGMA_PF_FIELDREF)))
      return false;
    if (any && p.op != SIGMA_OP_EQ && p.op != SIGMA_OP_CONTAINS && p.op != SIGMA_OP_STARTSWITH &&
        p.op != SIGMA_OP_ENDSWITH)
      return false;
    switch (p.op) {
    case SIGMA_OP_EQ:
    case SIGMA_OP_CONTAINS:
    case SIGMA_OP_STARTSWITH:
    case SIGMA_OP_ENDSWITH:
      // The needle tables key on two bytes: shorter values cannot be found.
      if (p.value_id >= db.n_values || db.values[p.value_id].len < 2) return false;
      *out = atom{true, p.field_id, p.op, p.value_id, 0};
      return true;
    case SIGMA_OP_GT:
    case SIGMA_OP_GTE:
    case SIGMA_OP_LT:
    case SIGMA_OP_LTE:
    case SIGMA_OP_NUMEQ:
      *out = atom{false, p.field_id, p.op, 0, p.ival};
      return true;
    case SIGMA_OP_CIDR:
      // The CIDR index travels in ival.
      if (p.value_id >= db.n_cidrs) return false;
      *out = atom{false, p.field_id, p.op, 0, int64_t{p.value_id}};
      return true;
    default: return false;
    }
  }

  // One clause per group of the selection whose alternatives all qualify.
  clause_list of_selection(uint32_t si) const {
    clause_list out;
    if (si >= db.n_sels) return out;
    const sigma_sel_t &s = db.sels[si];
    const uint32_t end = s.pred_start + s.pred_count;
    // Predicates of one group are taken to be adjacent. A group becomes a clause only when every
    // predicate in it gives an atom; one that does not drops the whole group, and j still moves
    // past the group's end so the next group starts cleanly.
    for (uint32_t i = s.pred_start; i < end;) {
      uint32_t j = i;
      clause c;
      bool usable = true;
      for (; j < end && db.preds[j].group_id == db.preds[i].group_id; j++) {
        atom a;
        if (usable && atom_of(db.preds[j], &a)) c.push_back(a);
        else usable = false;
      }
      if (usable) out.push_back(std::move(c));
      i = j;
    }
    return out;
  }

  clause_list of_rule(const sigma_rule_t &r) const {
    // With no condition tokens, the clauses of every selection are required together, as an AND.
    if (r.cond_count == 0) {
      clause_list all;
      for (uint32_t s = 0; s < r.sel_count; s++) {
        clause_list c = of_selection(r.sel_start + s);
        all.insert(all.end(), c.begin(), c.end());
      }
      return all;
    }
    // The condition is read in postfix order. Each stack entry is a list of clauses that must all
    // hold, and an empty list requires nothing.
    std::vector<clause_list> st;
    for (uint32_t i = 0; i < r.cond_count; i++) {
      const sigma_ctok_t &t = db.cond[r.cond_start + i];
      switch (t.kind) {
      case SIGMA_C_SEL:
        if (t.sel_idx >= r.sel_count || st.size() == kStackDepth) return {};
        st.push_back(of_selection(r.sel_start + t.sel_idx));
        break;
      case SIGMA_C_NOT:
        if (st.empty()) return {};
        // Nothing derived from a negated operand must hold, so the operand then requires nothing.
        st.back().clear();
        break;
      case SIGMA_C_AND:
      case SIGMA_C_OR: {
        if (st.size() < 2) return {};
        clause_list rhs = std::move(st.back());
        st.pop_back();
        clause_list &lhs = st.back();
        if (t.kind == SIGMA_C_AND) {
          // Both sides must hold, so all their clauses are kept.
          lhs.insert(lhs.end(), rhs.begin(), rhs.end());
        } else if (lhs.empty() || rhs.empty()) {
          // One side requires nothing, so the OR requires nothing.
          lhs.clear();
        } else {
          // Either side's strongest clause holds when the OR does.
          auto best = [this](const clause_list &l) {
            return *std::max_element(l.begin(), l.end(), [this](const clause &a, const clause &b) {
              return strength(a) < strength(b);
            });
          };
          clause joined = best(lhs);
          const clause other = best(rhs);
          joined.insert(joined.end(), other.begin(), other.end());
          // Example: lhs clauses of strength 6 and 3 and an rhs clause of strength 4 give one
          // clause holding the atoms of the 6 and the 4. Its strength is 4.
          lhs.assign(1, std::move(joined));
        }
        break;
      }
      default: return {};
      }
    }
    // A condition that leaves other than one operand yields no clauses.
    if (st.size() != 1) return {};
    return std::move(st[0]);
  }
};

} // namespace

// The database then points into these vectors, so they must outlive its use and must not change
// size. An empty section becomes a null pointer.
void sigma_prefilter_sections::attach(sigma_db_t *db) const {
  db->litndl = litndl.empty() ? nullptr : litndl.data();
  db->n_litndl = uint32_t(litndl.size());
  db->litpost = litpost.empty() ? nullptr : litpost.data();
  db->litpost_ref = litpost_ref.empty() ? nullptr : litpost_ref.data();
  db->n_litpost_ref = uint32_t(litpost_ref.size());
  db->litav = litav.empty() ? nullptr : litav.data();
  db->n_litav = uint32_t(litav.size());
  db->rule_clauses = rule_clauses.empty() ? nullptr : rule_clauses.data();
  db->fwit = fwit.empty() ? nullptr : fwit.data();
  db->n_fwit = uint32_t(fwit.size());
}

void sigma_derive_prefilter(const sigma_db_t &db, sigma_prefilter_sections *out) {
  *out = sigma_prefilter_sections{};
  if (db.n_rules == 0) return;
  const deriver d{db};
  std::unordered_map<std::string, uint32_t> needle_of; // folded text -> needle
  std::vector<std::vector<sigma_litref_t>> refs;       // per needle
  out->rule_clauses.assign(db.n_rules, 0);
  for (uint32_t ri = 0; ri < db.n_rules; ri++) {
    clause_list cl = d.of_rule(db.rules[ri]);
    // stable_sort keeps equally strong clauses in their derived order, so the cut is the same on
    // every run.
    if (cl.size() > SIGMA_MAX_CLAUSES) {
      // Keep the strongest.
      std::stable_sort(cl.begin(), cl.end(),
                       [&d](const clause &a, const clause &b) { return d.strength(a) > d.strength(b); });
      cl.resize(SIGMA_MAX_CLAUSES);
    }
    out->rule_clauses[ri] = uint8_t(cl.size());
    // A rule with no clause is listed in litav.
    if (cl.empty()) out->litav.push_back(ri);
    for (uint32_t c = 0; c < cl.size(); c++) {
      for (const atom &a : cl[c]) {
        if (!a.needle) {
          // Each non-needle atom becomes one fwit entry carrying its rule, field, clause position,
          // op and ival.
          sigma_fwit_t w{};
          w.rule_idx = ri;
          w.field_id = a.field;
          w.clause_idx = uint8_t(c);
          w.op = a.op;
          w.ival = a.ival;
          out->fwit.push_back(w);
          continue;
        }
        const sigma_str_t &v = db.values[a.value_id];
        // Needles are keyed by their folded text, so values equal after sigma_fold share one
        // entry. The first value seen is the one stored in litndl.
        std::string key(db.strpool + v.off, v.len);
        for (char &ch : key) ch = char(sigma_fold(uint8_t(ch)));
        auto [it, fresh] = needle_of.try_emplace(std::move(key), uint32_t(out->litndl.size()));
        if (fresh) {
          out->litndl.push_back(v);
          refs.emplace_back();
        }
        sigma_litref_t r{};
        r.rule_idx = ri;
        r.field_id = a.field;
        r.clause_idx = uint8_t(c);
        std::vector<sigma_litref_t> &list = refs[it->second];
        // Only a ref equal to the needle's last one is skipped. Example: the same needle twice in
        // one clause on one field gives one ref.
        if (list.empty() || std::memcmp(&list.back(), &r, sizeof r) != 0) list.push_back(r);
      }
    }
  }
  out->litpost.reserve(refs.size());
  for (const auto &list : refs) {
    // Entry i gives the start and count of needle i's refs in litpost_ref, in litndl's order.
    out->litpost.push_back(sigma_litpost_t{uint32_t(out->litpost_ref.size()), uint32_t(list.size())});
    out->litpost_ref.insert(out->litpost_ref.end(), list.begin(), list.end());
  }
}
