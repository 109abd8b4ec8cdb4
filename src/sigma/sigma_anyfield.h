// Keywords: tests of any field. A keyword selection names no field; its
// values are looked for in every value of the event. The evaluator reaches
// those values three ways: the pairs of an event given whole, the listing
// function of one read through a lookup, or, with neither, the fields the
// database names (all a lookup can answer for).
#pragma once

#include <cstdint>

#include "sigma/sigma_match.h"

struct sigma_any_src {
  const sigma_pair_t *pairs = nullptr; // the event given whole, or null
  uint32_t n_pairs = 0;
  sigma_each_fn each = nullptr; // lists the fields of an event read through a lookup
  void *ctx = nullptr;          // the lookup's context
};

// Calls visit(value, length) for every value of the event until it returns
// true; whether one did. Without pairs or a listing function, field_value
// (f, &len) gives the value of database field f (null when absent) for f
// below n_fields.
template <class Visit, class FieldValue>
bool sigma_any_value(const sigma_any_src &src, uint32_t n_fields, FieldValue &&field_value,
                     Visit &&visit) {
  if (src.pairs) {
    for (uint32_t i = 0; i < src.n_pairs; i++)
      if (src.pairs[i].value && visit(src.pairs[i].value, src.pairs[i].value_len)) return true;
    return false;
  }
  if (src.each) {
    sigma_pair_t p;
    for (uint32_t i = 0; src.each(src.ctx, i, &p); i++)
      if (p.value && visit(p.value, p.value_len)) return true;
    return false;
  }
  for (uint32_t f = 0; f < n_fields; f++) {
    uint32_t n = 0;
    const char *v = field_value(f, &n);
    if (v && visit(v, n)) return true;
  }
  return false;
}
