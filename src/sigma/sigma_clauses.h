// Prefilter sections derived from compiled rules: for each rule, up to 32
// necessary conditions ("clauses") that an event must satisfy before the rule
// is worth evaluating. A clause is a set of alternatives, each a needle that
// must occur in a field or a numeric or network test of a field; the clause
// holds when one alternative does.
//
// Soundness is the whole contract: whenever a rule fires for an event, every
// one of its clauses holds for that event, so skipping a rule with an unseen
// clause never changes an answer.
#pragma once

#include <cstdint>
#include <vector>

#include "sigma/sigma_format.h"

struct sigma_prefilter_sections {
  std::vector<sigma_str_t> litndl; // into the database's pool (its values)
  std::vector<sigma_litpost_t> litpost;
  std::vector<sigma_litref_t> litpost_ref;
  std::vector<uint32_t> litav;
  std::vector<uint8_t> rule_clauses;
  std::vector<sigma_fwit_t> fwit;

  // Points the prefilter views of db at these sections (empty ones null).
  void attach(sigma_db_t *db) const;
};

// Derives the sections from the rule records of db (fields, values, preds,
// sels, cond, rules, cidrs; the prefilter views are ignored). Needles are
// the comparison values themselves, so no string is added to the pool;
// needles equal under ASCII case folding are listed once. Throws
// std::bad_alloc.
//
// Per rule: a selection contributes one clause per group (a run of
// alternatives) whose predicates are all plain, non-negated comparisons with
// a literal of two bytes or more, or numeric or CIDR tests. The condition
// combines them: AND keeps both sides' clauses, OR joins the strongest clause
// of each side into one, NOT (and a malformed condition) keeps none. A rule
// left without clauses is always a candidate.
void sigma_derive_prefilter(const sigma_db_t &db, sigma_prefilter_sections *out);
