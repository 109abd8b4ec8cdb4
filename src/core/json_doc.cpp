// JSON documents the tool reads whole (field specs, alias overlays), parsed
// with the tokener's own rules in time linear in their size.
//
// The tokener replaces a member of the same name each time it adds one, a
// search through the members already there, so an object of n members costs
// n * n / 2 name comparisons. Here the tokener reads each scalar and each
// member name, and the objects and arrays around them are put together with
// members appended without a search; names are matched through a hash, and
// a repeated name replaces the earlier value in its place, as the tokener
// does. Blanks and comments between tokens, trailing commas, the nesting
// limit and every literal the tokener takes are the same.
#include <cctype>
#include <climits>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include <libfastjson/json_tokener.h>

#include "core/veldra.h"

namespace {

// The tokener's nesting limit: a value inside 32 others is refused.
constexpr int k_max_depth = 32;

struct reader {
  const char *s;
  size_t n;
  size_t i = 0;
  fjson_tokener *tok = nullptr;

  ~reader() {
    if (tok) fjson_tokener_free(tok);
  }

  // Blanks, "/* ... */" and "// ..." up to the line end, as between tokens.
  bool skip() {
    for (;;) {
      while (i < n && isspace(static_cast<unsigned char>(s[i]))) ++i;
      if (i + 1 < n && s[i] == '/' && s[i + 1] == '*') {
        const char *end = static_cast<const char *>(memmem(s + i + 2, n - i - 2, "*/", 2));
        if (!end) return false;
        i = static_cast<size_t>(end - s) + 2;
      } else if (i + 1 < n && s[i] == '/' && s[i + 1] == '/') {
        const void *nl = memchr(s + i, '\n', n - i);
        i = nl ? static_cast<size_t>(static_cast<const char *>(nl) - s) + 1 : n;
      } else {
        return true;
      }
    }
  }

  // A scalar read by the tokener: *ok false when it is not one. The value
  // may be null (JSON null).
  fjson_object *scalar(bool *ok) {
    *ok = false;
    if (!tok && !(tok = fjson_tokener_new())) throw std::bad_alloc();
    fjson_tokener_reset(tok);
    const size_t left = n - i;
    const int len = left > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(left);
    fjson_object *v = fjson_tokener_parse_ex(tok, s + i, len);
    if (fjson_tokener_get_error(tok) != fjson_tokener_success || tok->char_offset <= 0) {
      if (v) fjson_object_put(v);
      return nullptr;
    }
    i += static_cast<size_t>(tok->char_offset);
    *ok = true;
    return v;
  }

  bool value(int depth, fjson_object **out) {
    *out = nullptr;
    if (depth > k_max_depth || !skip() || i >= n) return false;
    if (s[i] == '{') return object(depth, out);
    if (s[i] == '[') return array(depth, out);
    bool ok = false;
    *out = scalar(&ok);
    return ok;
  }

  bool object(int depth, fjson_object **out) {
    ++i; // '{'
    // Members in order; the index finds a repeated name, whose value then
    // replaces the earlier one in its place. Map nodes do not move, so the
    // order may point at their names.
    std::unordered_map<std::string, size_t> index;
    std::vector<const std::string *> names;
    std::vector<fjson_object *> values;
    auto drop = [&] {
      for (fjson_object *v : values)
        if (v) fjson_object_put(v);
      return false;
    };
    for (;;) {
      if (!skip() || i >= n) return drop();
      if (s[i] == '}') break; // empty, or after a trailing comma
      if (s[i] != '"' && s[i] != '\'') return drop();
      bool ok = false;
      fjson_object *key = scalar(&ok);
      if (!ok || !key || !fjson_object_is_type(key, fjson_type_string)) {
        if (key) fjson_object_put(key);
        return drop();
      }
      std::string name = fjson_object_get_string(key); // cut at a zero byte, as the tokener's
      fjson_object_put(key);
      if (!skip() || i >= n || s[i] != ':') return drop();
      ++i;
      fjson_object *v = nullptr;
      if (!value(depth + 1, &v)) return drop();
      auto [it, fresh] = index.emplace(std::move(name), values.size());
      if (fresh) {
        names.push_back(&it->first);
        values.push_back(v);
      } else {
        if (values[it->second]) fjson_object_put(values[it->second]);
        values[it->second] = v;
      }
      if (!skip() || i >= n) return drop();
      if (s[i] == ',') {
        ++i;
        continue;
      }
      if (s[i] != '}') return drop();
      break;
    }
    ++i; // '}'
    fjson_object *obj = fjson_object_new_object();
    if (!obj) {
      drop();
      throw std::bad_alloc();
    }
    for (size_t k = 0; k < values.size(); ++k)
      fjson_object_object_add_ex(obj, names[k]->c_str(), values[k], FJSON_OBJECT_ADD_KEY_IS_NEW);
    *out = obj;
    return true;
  }

  bool array(int depth, fjson_object **out) {
    ++i; // '['
    fjson_object *arr = fjson_object_new_array();
    if (!arr) throw std::bad_alloc();
    for (;;) {
      if (!skip() || i >= n) break;
      if (s[i] == ']') {
        ++i;
        *out = arr;
        return true;
      }
      fjson_object *v = nullptr;
      if (!value(depth + 1, &v)) break;
      fjson_object_array_add(arr, v);
      if (!skip() || i >= n) break;
      if (s[i] == ',') {
        ++i;
        // "[1,]" ends here; "[,]" and "[1,,2]" do not.
        if (!skip() || i >= n) break;
        if (s[i] == ']') continue;
        if (s[i] == ',') break;
        continue;
      }
      if (s[i] != ']') break;
    }
    fjson_object_put(arr);
    return false;
  }
};

} // namespace

fjson_object *vdr_json_parse_doc(const char *text, size_t len) {
  if (!text) return nullptr;
  reader r{text, len};
  fjson_object *v = nullptr;
  if (!r.value(1, &v)) return nullptr;
  while (r.i < len && isspace(static_cast<unsigned char>(text[r.i]))) ++r.i;
  if (r.i != len || !v) {
    if (v) fjson_object_put(v);
    return nullptr;
  }
  return v;
}
