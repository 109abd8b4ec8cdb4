// The Sigma front end's small pieces (quarry.cpp): error texts, pool strings,
// the words its reports use, and the lookups over a read event that the
// evaluator and the correlation engine ask.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sigma/sigma_format.h"
#include "sigma/sigma_match.h"

namespace sg_quarry {

// A malloc'd copy (null when out of memory).
char *dup_text(const char *s);
// {"ok":false,"error":MESSAGE}, the message escaped whatever it holds.
char *error_json(std::string_view msg);
// At most max bytes of s, never ending inside a UTF-8 sequence.
std::string_view cut(std::string_view s, size_t max);
std::string_view pool_str(const sigma_db_t &db, const sigma_str_t &s);
std::string_view value_text(const sigma_db_t &db, uint32_t id);
// The evaluator's lookup over an sg_event (ctx), and the listing of its
// fields for keywords.
const char *lookup(void *ctx, const char *name, uint32_t len, size_t *out_len);
bool each_field(void *ctx, uint32_t i, sigma_pair_t *out);
// Field lookup for the correlation engine (ctx: an sg_event): absent or
// empty is null.
const char *corr_lookup(void *ctx, const char *name);
const char *verdict_word(uint8_t v);
const char *tier_word(uint8_t v);
const char *op_name(uint8_t op);

} // namespace sg_quarry
