/*
 * Parses one JSON value from the start of a byte range with tokeners kept per thread. A
 * default-depth tokener is tried first. Only when it stops on its depth limit, and the caller
 * allows more, does a second tokener of the requested depth parse the range again. Each tokener is
 * reset before every use and replaced when a different depth is asked for.
 */
#include "normalizer/json_text.h"

#include <libfastjson/json_tokener.h>

#include <new>

namespace {

// One tokener per thread and depth, reset for every value: creating one per
// field would cost an allocation on every json field of every message.
struct TokenerHolder {
  fjson_tokener *tok = nullptr;
  int depth = 0;
  ~TokenerHolder() {
    if (tok) fjson_tokener_free(tok);
  }
  fjson_tokener *get(int want) {
    if (tok && depth != want) {
      fjson_tokener_free(tok);
      tok = nullptr;
    }
    if (!tok) {
      tok = want == FJSON_TOKENER_DEFAULT_DEPTH ? fjson_tokener_new() : fjson_tokener_new_ex(want);
      if (!tok) throw std::bad_alloc();
      depth = want;
    }
    fjson_tokener_reset(tok);
    return tok;
  }
};

struct fjson_object *parse_with(fjson_tokener *tok, const char *s, size_t len, size_t *end) {
  *end = 0;
  // Lengths above INT_MAX are clamped, so at most INT_MAX bytes are read.
  const int n = len > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(len);
  struct fjson_object *v = fjson_tokener_parse_ex(tok, s, n);
  if (tok->char_offset > 0) *end = static_cast<size_t>(tok->char_offset);
  if (*end > len) *end = len;
  // A value the tokener returned together with an error is dropped, so callers see only complete
  // values.
  if (v != nullptr && fjson_tokener_get_error(tok) != fjson_tokener_success) {
    fjson_object_put(v);
    v = nullptr;
  }
  return v;
}

} // namespace

struct fjson_object *ln_json_parse_prefix(const char *s, size_t len, size_t *end, int max_depth) {
  thread_local TokenerHolder shallow, deep;
  fjson_tokener *tok = shallow.get(FJSON_TOKENER_DEFAULT_DEPTH);
  struct fjson_object *v = parse_with(tok, s, len, end);
  if (v || max_depth <= FJSON_TOKENER_DEFAULT_DEPTH || fjson_tokener_get_error(tok) != fjson_tokener_error_depth)
    return v;
  return parse_with(deep.get(max_depth), s, len, end);
}
