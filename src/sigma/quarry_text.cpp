// The Sigma front end's small pieces: error texts, pool strings, report
// words and the lookups over a read event.
#include "sigma/quarry_text.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/sb.h"
#include "sigma/sg_event.h"

namespace sg_quarry {

char *dup_text(const char *s) {
  size_t n = strlen(s);
  char *p = static_cast<char *>(malloc(n + 1));
  // Copies n + 1 bytes so the terminating NUL comes along; a failed malloc gives null.
  if (p) memcpy(p, s, n + 1);
  return p;
}

// {"ok":false,"error":MESSAGE}, the message escaped whatever it holds.
char *error_json(std::string_view msg) {
  vdr_sb sb;
  vdr_sb_init(&sb);
  vdr_sb_puts(&sb, "{\"ok\":false,\"error\":");
  vdr_sb_json_stringn(&sb, msg.data(), msg.size());
  vdr_sb_putc(&sb, '}');
  char *out = vdr_sb_release(&sb);
  // When the builder could not allocate, a fixed out-of-memory text is returned instead, which is
  // itself null if that copy fails too.
  return out ? out : dup_text("{\"ok\":false,\"error\":\"out of memory\"}");
}

// At most max bytes of s, never ending inside a UTF-8 sequence.
std::string_view cut(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  // Here s is longer than max, so s[max] exists. Steps back while s[n] is a continuation byte
  // (10xxxxxx), so the cut falls before a lead byte. Example: "aé" is 61 C3 A9; with max 2, s[2] =
  // A9 is a continuation byte, n becomes 1 and the result is "a".
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

std::string_view pool_str(const sigma_db_t &db, const sigma_str_t &s) {
  return std::string_view(db.strpool + s.off, s.len);
}

std::string_view value_text(const sigma_db_t &db, uint32_t id) {
  // An id at or past n_values gives an empty view instead of reading past the values table.
  return id < db.n_values ? pool_str(db, db.values[id]) : std::string_view();
}

const char *lookup(void *ctx, const char *name, uint32_t len, size_t *out_len) {
  const std::string_view *v = static_cast<const sg_event *>(ctx)->get(std::string_view(name, len));
  // A missing field answers null and leaves *out_len untouched.
  if (!v) return nullptr;
  *out_len = v->size();
  return v->data();
}

bool each_field(void *ctx, uint32_t i, sigma_pair_t *out) {
  const sg_event *ev = static_cast<const sg_event *>(ctx);
  // The evaluator asks for i = 0, 1, ... until this false.
  if (i >= ev->kv.size()) return false;
  // Key and value lengths wider than 32 bits are clamped to UINT32_MAX.
  const sg_kv &p = ev->kv[i];
  *out = sigma_pair_t{p.k.data(), static_cast<uint32_t>(std::min<size_t>(p.k.size(), UINT32_MAX)),
                      p.v.data(), static_cast<uint32_t>(std::min<size_t>(p.v.size(), UINT32_MAX))};
  return true;
}

const char *corr_lookup(void *ctx, const char *name) {
  sg_event *ev = static_cast<sg_event *>(ctx);
  const std::string_view *v = ev->get(name);
  // An empty value counts as absent, the same as a missing field.
  return v && !v->empty() ? ev->c_str(*v) : nullptr;
}

const char *verdict_word(uint8_t v) {
  switch (v) {
    case SIGMA_VERDICT_ALERT: return "alert";
    case SIGMA_VERDICT_BENIGN: return "benign";
    case SIGMA_VERDICT_ESCALATE: return "escalate";
    default: return "unknown";
  }
}

// Same verdict codes as verdict_word, named as tiers instead.
const char *tier_word(uint8_t v) {
  switch (v) {
    case SIGMA_VERDICT_ALERT: return "strong";
    case SIGMA_VERDICT_BENIGN: return "context";
    case SIGMA_VERDICT_ESCALATE: return "confirmed";
    default: return "unknown";
  }
}

const char *op_name(uint8_t op) {
  static const char *const names[] = {"eq", "contains", "startswith", "endswith", "exists", "gt",
                                      "gte", "lt", "lte", "re", "cidr"};
  // Codes 0 to 10 index the table; any other code gives "op".
  return op < 11 ? names[op] : "op";
}

} // namespace sg_quarry
