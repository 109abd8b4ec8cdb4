// The correlation artifact's check against a database and the engine's caps.
#include "sigma/corr_check.h"

#include <tuple>
#include <unordered_set>

#include "sigma/classify_corr.h"

std::string sg_corr_rules_problem(const corr_artifact_view &view, const sigma_db_t *db,
                                  size_t *at) {
  std::unordered_set<uint32_t> ids_of_db;
  for (uint32_t i = 0; db && i < db->n_rules; ++i) ids_of_db.insert(db->rules[i].rule_id);
  const corr_caps_t caps{SG_CORR_MAX_GROUPS, SG_CORR_MAX_DISTINCT, SG_CORR_MAX_EVENTS, 0, 0, 0};
  for (size_t i = 0; i < view.n; ++i) {
    const corr_rule_t &r = view.rules[i];
    if (at) *at = i;
    const std::string name = "correlation " + std::to_string(i + 1) + " (\"" + r.id + "\"): ";
    for (const auto &[ids, n, member] :
         {std::tuple{r.base_rule_ids, r.n_base_rule_ids, "base_rule_ids"},
          std::tuple{r.ordered_rule_ids, r.n_ordered_rule_ids, "ordered_rule_ids"}})
      for (size_t k = 0; db && k < n; ++k)
        if (!ids_of_db.count(ids[k]))
          return name + "\"" + member + "\" holds " + std::to_string(ids[k]) +
                 ", which names no rule of the database (" + std::to_string(db->n_rules) +
                 " rules)";
    const std::string why = corr_rule_reject_reason(&r, &caps);
    if (!why.empty()) return name + "sigma correlate cannot run it: " + why;
  }
  return std::string();
}

