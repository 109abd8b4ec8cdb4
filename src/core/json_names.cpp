// JSON text of libfastjson values with strings taken by their length, and
// the one place that finds (and drops) a member name written twice in one
// object.
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/veldra.h"

int vdr_sb_json_value(vdr_sb *sb, fjson_object *v) {
  switch (fjson_object_get_type(v)) {
  case fjson_type_null:
    return vdr_sb_puts(sb, "null");
  case fjson_type_boolean:
    return vdr_sb_puts(sb, fjson_object_get_boolean(v) ? "true" : "false");
  case fjson_type_string:
    return vdr_sb_json_stringn(sb, fjson_object_get_string(v),
                               static_cast<size_t>(fjson_object_get_string_len(v)));
  case fjson_type_array: {
    vdr_sb_putc(sb, '[');
    const int n = fjson_object_array_length(v);
    for (int i = 0; i < n; ++i) {
      if (i) vdr_sb_putc(sb, ',');
      vdr_sb_json_value(sb, fjson_object_array_get_idx(v, i));
    }
    return vdr_sb_putc(sb, ']');
  }
  case fjson_type_object: {
    vdr_sb_putc(sb, '{');
    bool first = true;
    fjson_object_iterator it = fjson_object_iter_begin(v);
    fjson_object_iterator end = fjson_object_iter_end(v);
    for (; !fjson_object_iter_equal(&it, &end); fjson_object_iter_next(&it)) {
      if (!first) vdr_sb_putc(sb, ',');
      first = false;
      vdr_sb_json_string(sb, fjson_object_iter_peek_name(&it));
      vdr_sb_putc(sb, ':');
      vdr_sb_json_value(sb, fjson_object_iter_peek_value(&it));
    }
    return vdr_sb_putc(sb, '}');
  }
  default: {
    // Numbers: the library's own text (a double keeps its source text).
    const char *t = fjson_object_to_json_string_ext(v, FJSON_TO_STRING_PLAIN);
    return t ? vdr_sb_puts(sb, t) : (sb->oom = 1, -1);
  }
  }
}

namespace {

// One level of the path to where the reader is.
struct name_step {
  std::string_view name; // member name; no data for an array element
  size_t index;          // element index
};

// A reader of one JSON text (as the engines' writers produce it) that keeps
// the names of the enclosing members (a path is only spelled out for a
// repeat) and the spans of the members it drops.
struct name_scan {
  name_scan(const char *text, size_t len, vdr_name_cb c, void *u, std::vector<name_step> &w,
            std::vector<std::string_view> &nm)
      : s(text), n(len), cb(c), user(u), where(w), names(nm) {
    where.clear();
    names.clear();
  }
  const char *s;
  size_t n;
  vdr_name_cb cb;
  void *user;
  size_t i = 0;
  bool bad = false;
  size_t repeats = 0;
  std::vector<std::pair<size_t, size_t>> drop; // [from, to) spans left out
  std::vector<name_step> &where;
  std::vector<std::string_view> &names; // names of the open objects, innermost last

  void blanks() {
    while (i < n && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r'))
      ++i;
  }

  // A string literal from its opening quote; the raw bytes between the
  // quotes (escapes as written: both writers escape one name one way).
  std::string_view string() {
    if (i >= n || s[i] != '"') {
      bad = true;
      return {};
    }
    const size_t from = ++i;
    for (;;) {
      const void *q = i < n ? memchr(s + i, '"', n - i) : nullptr;
      if (!q) {
        bad = true;
        return {};
      }
      i = static_cast<size_t>(static_cast<const char *>(q) - s);
      size_t slashes = 0; // an odd run of backslashes escapes the quote
      while (i - slashes > from && s[i - slashes - 1] == '\\') ++slashes;
      if (slashes % 2 == 0) break;
      ++i;
    }
    return std::string_view(s + from, i++ - from);
  }

  void report() {
    std::string path;
    for (const name_step &st : where) {
      if (st.name.data()) {
        if (!path.empty()) path += '.';
        path.append(st.name);
      } else {
        path += '[' + std::to_string(st.index) + ']';
      }
    }
    cb(path.data(), path.size(), user);
  }

  // After a member or an element: true at a comma (more follow, the comma
  // is passed), false at the closing byte (passed) or anything else (bad).
  bool more(char close) {
    blanks();
    if (i < n && s[i] == ',') {
      ++i;
      return true;
    }
    if (i < n && s[i] == close)
      ++i;
    else
      bad = true;
    return false;
  }

  void value() {
    blanks();
    if (i >= n) {
      bad = true;
      return;
    }
    if (s[i] == '{') return object();
    if (s[i] == '[') return array();
    if (s[i] == '"') {
      string();
      return;
    }
    for (; i < n; ++i) { // a number, true, false or null
      const char c = s[i];
      if (c == ',' || c == '}' || c == ']' || c == ' ' || c == '\t' || c == '\r' || c == '\n')
        break;
    }
  }

  void array() {
    ++i;
    blanks();
    if (i < n && s[i] == ']') {
      ++i;
      return;
    }
    where.push_back({std::string_view(), 0});
    for (size_t k = 0; !bad; ++k) {
      where.back().index = k;
      value();
      if (!more(']')) break;
    }
    where.pop_back();
  }

  void object() {
    ++i;
    blanks();
    if (i < n && s[i] == '}') {
      ++i;
      return;
    }
    const size_t base = names.size();
    std::unordered_set<std::string_view> many; // once there are many names
    size_t comma = 0;                           // offset of the comma before this member
    where.push_back({});
    for (bool first = true; !bad; first = false) {
      blanks();
      const std::string_view name = string();
      if (bad) break;
      bool seen = false;
      if (many.empty()) {
        for (size_t k = base; k < names.size() && !seen; ++k) seen = names[k] == name;
        if (!seen) names.push_back(name);
        if (names.size() - base == 64) many.insert(names.begin() + base, names.end());
      } else {
        seen = !many.insert(name).second;
      }
      blanks();
      if (i >= n || s[i] != ':') {
        bad = true;
        break;
      }
      ++i;
      where.back() = {name, 0};
      if (seen) {
        ++repeats;
        if (cb) report();
      }
      const size_t inner = drop.size();
      value();
      if (seen && !first) {
        drop.resize(inner); // the whole member goes, with what it held
        drop.emplace_back(comma, i);
      }
      blanks();
      comma = i;
      if (!more('}')) break;
    }
    where.pop_back();
    names.resize(base);
  }
};

} // namespace

long vdr_json_repeated_names(const char *text, size_t n, vdr_sb *out, vdr_name_cb cb,
                             void *user) {
  // The names' room is kept per thread: most results are scanned without
  // an allocation.
  static thread_local std::vector<name_step> where;
  static thread_local std::vector<std::string_view> names;
  name_scan sc(text, n, cb, user, where, names);
  try {
    sc.value();
  } catch (...) {
    return -1;
  }
  if (sc.bad) return -1;
  if (out) {
    size_t at = 0;
    for (const auto &[from, to] : sc.drop) {
      vdr_sb_putn(out, text + at, from - at);
      at = to;
    }
    vdr_sb_putn(out, text + at, n - at);
    if (out->oom) return -1;
  }
  return static_cast<long>(sc.repeats);
}
