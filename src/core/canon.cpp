// Canonical form of one normalized result: the leaves flattened to dotted
// paths and sorted, the tag values as a sorted set, and a few observations
// about the layout (flat dotted names, nested objects, which tag member).
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <string>
#include <string_view>

#include "core/canon_view.h"
#include "core/veldra.h"
#include "vaderad/turbo_vm.h"

namespace {

char *dup_text(const char *s, size_t n) {
  char *p = static_cast<char *>(malloc(n + 1));
  if (!p) return nullptr;
  if (n) memcpy(p, s, n);
  p[n] = '\0';
  return p;
}

int add_leaf(vdr_canon *c, const std::string &path, int type, const char *value) {
  if (c->n == c->cap) {
    size_t cap = c->cap ? c->cap * 2 : 16;
    auto *f = static_cast<vdr_field *>(realloc(c->fields, cap * sizeof(vdr_field)));
    if (!f) return -1;
    c->fields = f;
    c->cap = cap;
  }
  char *p = dup_text(path.data(), path.size());
  char *v = p ? vdr_strdup_checked(value ? value : "") : nullptr;
  if (!v) {
    free(p);
    return -1;
  }
  c->fields[c->n++] = vdr_field{p, type, v};
  return 0;
}

// Appends one leaf per scalar, empty object or empty array below `path`.
// `path` is extended in place and restored before returning.
int flatten(vdr_canon *c, fjson_object *v, std::string &path) {
  int type = v ? static_cast<int>(fjson_object_get_type(v)) : fjson_type_null;
  switch (type) {
  case fjson_type_null:
    return add_leaf(c, path, fjson_type_null, "null");
  case fjson_type_object: {
    if (fjson_object_object_length(v) == 0) return add_leaf(c, path, fjson_type_object, "{}");
    const size_t base = path.size();
    fjson_object_iterator it = fjson_object_iter_begin(v);
    fjson_object_iterator end = fjson_object_iter_end(v);
    for (; !fjson_object_iter_equal(&it, &end); fjson_object_iter_next(&it)) {
      path.push_back('.');
      path.append(fjson_object_iter_peek_name(&it));
      int rc = flatten(c, fjson_object_iter_peek_value(&it), path);
      path.resize(base);
      if (rc != 0) return rc;
    }
    return 0;
  }
  case fjson_type_array: {
    int len = fjson_object_array_length(v);
    if (len <= 0) return add_leaf(c, path, fjson_type_array, "[]");
    const size_t base = path.size();
    for (int i = 0; i < len; ++i) {
      path.push_back('[');
      path.append(std::to_string(i));
      path.push_back(']');
      int rc = flatten(c, fjson_object_array_get_idx(v, i), path);
      path.resize(base);
      if (rc != 0) return rc;
    }
    return 0;
  }
  default:
    return add_leaf(c, path, type, fjson_object_get_string(v));
  }
}

// Adds the string form of every element of a non-empty array to the tag list;
// anything else contributes nothing.
int gather_tags(vdr_canon *c, fjson_object *v, size_t *tag_cap) {
  if (!v || fjson_object_get_type(v) != fjson_type_array) return 0;
  int len = fjson_object_array_length(v);
  for (int i = 0; i < len; ++i) {
    if (c->n_tags == *tag_cap) {
      size_t cap = *tag_cap ? *tag_cap * 2 : 8;
      auto *t = static_cast<char **>(realloc(c->tags, cap * sizeof(char *)));
      if (!t) return -1;
      c->tags = t;
      *tag_cap = cap;
    }
    fjson_object *e = fjson_object_array_get_idx(v, i);
    const char *s = e ? fjson_object_get_string(e) : "";
    char *copy = vdr_strdup_checked(s ? s : "");
    if (!copy) return -1;
    c->tags[c->n_tags++] = copy;
  }
  return 0;
}

void sort_tags(vdr_canon *c) {
  if (c->n_tags == 0) return;
  std::sort(c->tags, c->tags + c->n_tags,
            [](const char *a, const char *b) { return strcmp(a, b) < 0; });
  size_t w = 1;
  for (size_t r = 1; r < c->n_tags; ++r) {
    if (strcmp(c->tags[r], c->tags[w - 1]) == 0) {
      free(c->tags[r]);
    } else {
      c->tags[w++] = c->tags[r];
    }
  }
  c->n_tags = w;
}

int build(fjson_object *root, vdr_canon *out) {
  if (!root || fjson_object_get_type(root) != fjson_type_object) {
    out->unparsed = 1;
    return 0;
  }
  size_t tag_cap = 0;
  std::string path;
  fjson_object_iterator it = fjson_object_iter_begin(root);
  fjson_object_iterator end = fjson_object_iter_end(root);
  for (; !fjson_object_iter_equal(&it, &end); fjson_object_iter_next(&it)) {
    const char *name = fjson_object_iter_peek_name(&it);
    fjson_object *v = fjson_object_iter_peek_value(&it);
    if (strcmp(name, "unparsed-data") == 0) {
      out->unparsed = 1;
      continue;
    }
    // A result holding both tag members gets the union of their values;
    // tag_key records the member met last.
    if (strcmp(name, "event.tags") == 0) {
      out->tag_key = 0;
      if (gather_tags(out, v, &tag_cap) != 0) return -1;
      continue;
    }
    if (strcmp(name, "tags") == 0) {
      out->tag_key = 1;
      if (gather_tags(out, v, &tag_cap) != 0) return -1;
      continue;
    }
    if (strchr(name, '.')) out->saw_flat_dotted = 1;
    if (v && fjson_object_get_type(v) == fjson_type_object) out->saw_nested_object = 1;
    path.assign(name);
    if (flatten(out, v, path) != 0) return -1;
  }
  sort_tags(out);
  // Two leaves may share a path ("f[0]" beside the first element of "f", or
  // "a.b" beside "a":{"b"}): those are ordered by type and value too, so two
  // results holding the same leaves compare equal whichever order their
  // members came in.
  std::sort(out->fields, out->fields + out->n, [](const vdr_field &a, const vdr_field &b) {
    if (const int c = strcmp(a.path, b.path)) return c < 0;
    if (a.type != b.type) return a.type < b.type;
    return strcmp(a.value, b.value) < 0;
  });
  return 0;
}

} // namespace

int vdr_canon_build(struct fjson_object *root, vdr_canon *out) {
  if (!out) return -1;
  *out = vdr_canon{};
  out->tag_key = -1;
  try {
    return build(root, out);
  } catch (const std::bad_alloc &) {
    return -1;
  }
}

void vdr_canon_free(vdr_canon *c) {
  if (!c) return;
  for (size_t i = 0; i < c->n; ++i) {
    free(c->fields[i].path);
    free(c->fields[i].value);
  }
  free(c->fields);
  for (size_t i = 0; i < c->n_tags; ++i)
    free(c->tags[i]);
  free(c->tags);
  *c = vdr_canon{};
  c->tag_key = -1;
}

// ---- the canonical result read in place (canon_view.h) --------------------

namespace {

// Deeper results go the general way (the tokener's own limit is 32).
constexpr int k_view_depth = 30;

void view_reset(vdr_canon_view *v) {
  v->paths.clear();
  v->values.clear();
  v->leaves.clear();
  v->tags.clear();
  v->names.clear();
  v->path.clear();
  v->tag_key = -1;
  v->unparsed = 0;
  v->saw_flat_dotted = 0;
  v->saw_nested_object = 0;
  v->sorted = false;
}

void view_leaf(vdr_canon_view *v, int type, const char *val, size_t n) {
  vdr_canon_leaf l{};
  l.path_off = static_cast<uint32_t>(v->paths.size());
  l.path_len = static_cast<uint32_t>(v->path.size());
  v->paths += v->path;
  l.type = type;
  l.val = val;
  l.val_len = n;
  v->leaves.push_back(l);
}

void view_owned_leaf(vdr_canon_view *v, int type, std::string_view val) {
  view_leaf(v, type, nullptr, val.size());
  v->leaves.back().owned = true;
  v->leaves.back().val_off = v->values.size();
  v->values += val;
}

// The names of one object, from `from` in v->names: false when one is
// written twice.
bool names_distinct(const vdr_canon_view *v, size_t from) {
  const size_t n = v->names.size();
  for (size_t i = from; i < n; ++i)
    for (size_t j = i + 1; j < n; ++j)
      if (v->names[i] == v->names[j]) return false;
  return true;
}

bool view_value(vdr_canon_view *v, fjson_object *o, int depth) {
  if (depth > k_view_depth) return false;
  const int type = o ? static_cast<int>(fjson_object_get_type(o)) : fjson_type_null;
  switch (type) {
  case fjson_type_null:
    view_leaf(v, fjson_type_null, "null", 4);
    return true;
  case fjson_type_boolean:
    if (fjson_object_get_boolean(o))
      view_leaf(v, type, "true", 4);
    else
      view_leaf(v, type, "false", 5);
    return true;
  case fjson_type_int: {
    char buf[24];
    const int n = snprintf(buf, sizeof buf, "%lld", static_cast<long long>(fjson_object_get_int64(o)));
    view_owned_leaf(v, type, std::string_view(buf, static_cast<size_t>(n)));
    return true;
  }
  case fjson_type_string: {
    const char *s = fjson_object_get_string(o);
    view_leaf(v, type, s ? s : "", s ? strlen(s) : 0);
    return true;
  }
  case fjson_type_object: {
    if (fjson_object_object_length(o) == 0) {
      view_leaf(v, type, "{}", 2);
      return true;
    }
    const size_t base = v->path.size(), first = v->names.size();
    fjson_object_iterator it = fjson_object_iter_begin(o);
    fjson_object_iterator end = fjson_object_iter_end(o);
    for (; !fjson_object_iter_equal(&it, &end); fjson_object_iter_next(&it))
      v->names.emplace_back(fjson_object_iter_peek_name(&it));
    if (!names_distinct(v, first)) return false;
    v->names.resize(first);
    it = fjson_object_iter_begin(o);
    for (; !fjson_object_iter_equal(&it, &end); fjson_object_iter_next(&it)) {
      v->path.push_back('.');
      v->path.append(fjson_object_iter_peek_name(&it));
      if (!view_value(v, fjson_object_iter_peek_value(&it), depth + 1)) return false;
      v->path.resize(base);
    }
    return true;
  }
  case fjson_type_array: {
    const int len = fjson_object_array_length(o);
    if (len <= 0) {
      view_leaf(v, type, "[]", 2);
      return true;
    }
    const size_t base = v->path.size();
    for (int i = 0; i < len; ++i) {
      v->path.push_back('[');
      v->path.append(std::to_string(i));
      v->path.push_back(']');
      if (!view_value(v, fjson_object_array_get_idx(o, i), depth + 1)) return false;
      v->path.resize(base);
    }
    return true;
  }
  default: // a fractional number keeps its source text: the general way reads it
    return false;
  }
}

bool is_tag_member(std::string_view name, vdr_canon_view *v) {
  if (name == "event.tags") {
    v->tag_key = 0;
    return true;
  }
  if (name == "tags") {
    v->tag_key = 1;
    return true;
  }
  return false;
}

// The tags and the layout observations are those of build() above.
void view_finish(vdr_canon_view *v) {
  for (vdr_canon_leaf &l : v->leaves)
    if (l.owned) l.val = v->values.data() + l.val_off;
  std::sort(v->tags.begin(), v->tags.end());
  v->tags.erase(std::unique(v->tags.begin(), v->tags.end()), v->tags.end());
}

// A reader of the JSON texts VaderAD writes: what it does not take on sends
// the sample the general way.
struct text_reader {
  const char *p, *end;
  vdr_canon_view *v;
  bool escaped = false; // the latest string was decoded into its scratch text

  void ws() {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r'))
      ++p;
  }
  // A string at p, its value in place or (with escapes) in `scratch`.
  bool string(std::string_view *out, std::string *scratch) {
    if (p >= end || *p != '"') return false;
    escaped = false;
    const char *s = ++p;
    // The writer's texts are valid JSON (no raw control bytes), so a string
    // runs to the first quote unless a backslash comes before it.
    const auto *q = static_cast<const char *>(memchr(s, '"', static_cast<size_t>(end - s)));
    if (!q) return false;
    const auto *b = static_cast<const char *>(memchr(s, '\\', static_cast<size_t>(q - s)));
    p = b ? b : q;
    if (*p == '"') {
      *out = std::string_view(s, static_cast<size_t>(p++ - s));
      return true;
    }
    escaped = true;
    scratch->assign(s, static_cast<size_t>(p - s));
    while (p < end && *p != '"') {
      const unsigned char c = static_cast<unsigned char>(*p++);
      if (c < 0x20) return false;
      if (c != '\\') {
        scratch->push_back(static_cast<char>(c));
        continue;
      }
      if (p >= end) return false;
      switch (*p++) {
      case '"': scratch->push_back('"'); break;
      case '\\': scratch->push_back('\\'); break;
      case '/': scratch->push_back('/'); break;
      case 'b': scratch->push_back('\b'); break;
      case 'f': scratch->push_back('\f'); break;
      case 'n': scratch->push_back('\n'); break;
      case 'r': scratch->push_back('\r'); break;
      case 't': scratch->push_back('\t'); break;
      default: return false; // \u escapes: the general way
      }
    }
    if (p >= end) return false;
    ++p;
    *out = *scratch;
    return true;
  }
  bool literal(const char *word, size_t n) {
    if (static_cast<size_t>(end - p) < n || memcmp(p, word, n) != 0) return false;
    p += n;
    return true;
  }
  // After a member or element: true with *more when a ',' follows, false
  // when neither a ',' nor `close` does.
  bool separator(char close, bool *more) {
    ws();
    if (p < end && (*p == ',' || *p == close)) {
      *more = *p++ == ',';
      return true;
    }
    return false;
  }
  // The tags: an array of plain strings (anything else goes the general way).
  bool tag_array() {
    if (p >= end || *p++ != '[') return false;
    ws();
    if (p < end && *p == ']') {
      ++p;
      return true;
    }
    std::string scratch;
    for (bool more = true; more;) {
      ws();
      std::string_view t;
      if (!string(&t, &scratch) || escaped || t.find('\0') != std::string_view::npos) return false;
      v->tags.push_back(t);
      if (!separator(']', &more)) return false;
    }
    return true;
  }
  // An object at p; the root (depth 0) also holds the tags and tells the
  // layout observations, and a root named "unparsed-data" is left to the
  // general way.
  bool object(int depth) {
    ++p;
    ws();
    if (p < end && *p == '}') {
      ++p;
      if (depth > 0) view_leaf(v, fjson_type_object, "{}", 2);
      return true;
    }
    const size_t base = v->path.size(), first = v->names.size();
    std::string scratch;
    for (bool more = true; more;) {
      ws();
      std::string_view name;
      // Escaped names go the general way.
      if (!string(&name, &scratch) || escaped || name.find('\0') != std::string_view::npos)
        return false;
      v->names.push_back(name);
      ws();
      if (p >= end || *p++ != ':') return false;
      ws();
      if (depth == 0) {
        if (name == "unparsed-data") return false;
        if (is_tag_member(name, v)) {
          if (!tag_array()) return false;
          if (!separator('}', &more)) return false;
          continue;
        }
        if (name.find('.') != std::string_view::npos) v->saw_flat_dotted = 1;
        if (p < end && *p == '{') v->saw_nested_object = 1;
        v->path.assign(name);
      } else {
        v->path.push_back('.');
        v->path.append(name);
      }
      if (!value(depth + 1)) return false;
      v->path.resize(base);
      if (!separator('}', &more)) return false;
    }
    if (!names_distinct(v, first)) return false;
    v->names.resize(first);
    return true;
  }
  bool value(int depth) {
    if (depth > k_view_depth) return false;
    ws();
    if (p >= end) return false;
    switch (*p) {
    case '{':
      return object(depth);
    case '[': {
      ++p;
      ws();
      if (p < end && *p == ']') {
        ++p;
        view_leaf(v, fjson_type_array, "[]", 2);
        return true;
      }
      const size_t base = v->path.size();
      for (size_t i = 0;; ++i) {
        v->path.push_back('[');
        v->path.append(std::to_string(i));
        v->path.push_back(']');
        if (!value(depth + 1)) return false;
        v->path.resize(base);
        bool more;
        if (!separator(']', &more)) return false;
        if (!more) return true;
      }
    }
    case '"': {
      std::string scratch;
      std::string_view s;
      if (!string(&s, &scratch)) return false;
      // A zero byte ends the value as the general way reads it.
      if (const size_t z = s.find('\0'); z != std::string_view::npos) s = s.substr(0, z);
      if (escaped)
        view_owned_leaf(v, fjson_type_string, s);
      else
        view_leaf(v, fjson_type_string, s.data(), s.size());
      return true;
    }
    case 't':
      if (!literal("true", 4)) return false;
      view_leaf(v, fjson_type_boolean, "true", 4);
      return true;
    case 'f':
      if (!literal("false", 5)) return false;
      view_leaf(v, fjson_type_boolean, "false", 5);
      return true;
    case 'n':
      if (!literal("null", 4)) return false;
      view_leaf(v, fjson_type_null, "null", 4);
      return true;
    default: {
      // Whole numbers as written (no sign of zero, no leading zero, at most
      // 18 digits) read back as the same text; any other goes the general way.
      const char *s = p;
      if (p < end && *p == '-') ++p;
      const char *d = p;
      while (p < end && *p >= '0' && *p <= '9')
        ++p;
      const size_t nd = static_cast<size_t>(p - d);
      if (nd == 0 || nd > 18 || (*d == '0' && (nd > 1 || d != s))) return false;
      if (p < end && (*p == '.' || *p == 'e' || *p == 'E')) return false;
      view_leaf(v, fjson_type_int, s, static_cast<size_t>(p - s));
      return true;
    }
    }
  }
};

bool leaf_less(const vdr_canon_view &cv, const vdr_canon_leaf &a, const vdr_canon_leaf &b) {
  const std::string_view pa(cv.paths.data() + a.path_off, a.path_len);
  const std::string_view pb(cv.paths.data() + b.path_off, b.path_len);
  if (const int c = pa.compare(pb)) return c < 0;
  if (a.type != b.type) return a.type < b.type;
  return std::string_view(a.val, a.val_len) < std::string_view(b.val, b.val_len);
}

} // namespace

bool vdr_canon_view_object(fjson_object *root, vdr_canon_view *v) {
  view_reset(v);
  if (!root || fjson_object_get_type(root) != fjson_type_object) return false;
  fjson_object_iterator it = fjson_object_iter_begin(root);
  fjson_object_iterator end = fjson_object_iter_end(root);
  for (; !fjson_object_iter_equal(&it, &end); fjson_object_iter_next(&it)) {
    const char *name = fjson_object_iter_peek_name(&it);
    v->names.emplace_back(name);
    if (strcmp(name, "unparsed-data") == 0) v->unparsed = 1;
  }
  if (v->unparsed) return true;
  if (!names_distinct(v, 0)) return false;
  v->names.clear();
  it = fjson_object_iter_begin(root);
  for (; !fjson_object_iter_equal(&it, &end); fjson_object_iter_next(&it)) {
    const char *name = fjson_object_iter_peek_name(&it);
    fjson_object *val = fjson_object_iter_peek_value(&it);
    if (is_tag_member(name, v)) {
      if (!val || fjson_object_get_type(val) != fjson_type_array) return false;
      const int n = fjson_object_array_length(val);
      for (int i = 0; i < n; ++i) {
        fjson_object *e = fjson_object_array_get_idx(val, i);
        if (!e || fjson_object_get_type(e) != fjson_type_string) return false;
        v->tags.emplace_back(fjson_object_get_string(e));
      }
      continue;
    }
    if (strchr(name, '.')) v->saw_flat_dotted = 1;
    if (val && fjson_object_get_type(val) == fjson_type_object) v->saw_nested_object = 1;
    v->path.assign(name);
    if (!view_value(v, val, 1)) return false;
  }
  view_finish(v);
  return true;
}

bool vdr_canon_view_text(const char *text, size_t len, vdr_canon_view *v) {
  view_reset(v);
  text_reader r{text, text + len, v};
  r.ws();
  if (r.p >= r.end || *r.p != '{' || !r.object(0)) return false;
  r.ws();
  if (r.p != r.end) return false;
  view_finish(v);
  return true;
}

namespace {

// Bytes the writer copies as they are and the text reader takes back
// unchanged in a name or a tag: printable ASCII but the quote and the
// backslash. A value may hold those two as well (the reader unescapes them).
// Eight bytes at a time: a byte of 0x80 or more, or less than 0x20 (the
// usual borrow test, exact as a test for "any"), or equal to q or b. With
// `dots`, also tells whether a '.' occurs.
constexpr uint64_t k_ones = 0x0101010101010101ull, k_high = 0x8080808080808080ull;

inline uint64_t has_byte(uint64_t x, unsigned char c) {
  const uint64_t y = x ^ (k_ones * c);
  return (y - k_ones) & ~y & k_high;
}

bool plain_bytes(const char *s, size_t n, bool value, bool *dots = nullptr) {
  uint64_t bad = 0, dot = 0;
  for (size_t i = 0; i < n; i += 8) {
    uint64_t x = 0x4141414141414141ull; // 'A' past the end
    memcpy(&x, s + i, n - i < 8 ? n - i : 8);
    bad |= x | ((x - k_ones * 0x20) & ~x);
    if (!value) bad |= has_byte(x, '"') | has_byte(x, '\\');
    if (dots) dot |= has_byte(x, '.');
  }
  if (dots) *dots = (dot & k_high) != 0;
  return (bad & k_high) == 0;
}

// Whether the text reader would take the integer's decimal text back as a
// whole number (at most 18 digits).
bool short_integer(int64_t i) {
  constexpr int64_t k_max = 999999999999999999;
  return i >= -k_max && i <= k_max;
}

// Over sorted leaves: no path twice and none a dotted prefix of another
// (the paths that start with a path follow it).
bool paths_apart(const vdr_canon_view &v) {
  const std::vector<vdr_canon_leaf> &ls = v.leaves;
  auto path_of = [&v](const vdr_canon_leaf &l) {
    return std::string_view(v.paths.data() + l.path_off, l.path_len);
  };
  for (size_t i = 0; i < ls.size(); ++i) {
    const std::string_view p = path_of(ls[i]);
    for (size_t j = i + 1; j < ls.size(); ++j) {
      const std::string_view q = path_of(ls[j]);
      if (q.substr(0, p.size()) != p) break;
      if (q.size() == p.size() || q[p.size()] == '.') return false;
    }
  }
  return true;
}

} // namespace

bool vdr_canon_view_fields(const ln_fast_result_t *r, vdr_canon_view *v) {
  view_reset(v);
  if (!r || (r->flags & LN_RF_TRUNCATED) || r->n_fields > LN_FAST_MAX_FIELDS ||
      r->n_tags > LN_FAST_MAX_TAGS)
    return false;
  for (int i = 0; i < r->n_fields; ++i) {
    const ln_fast_field_t &f = r->fields[i];
    if (!f.name || f.name_len == 0) continue; // the writer skips it too
    const std::string_view name(f.name, f.name_len);
    bool dotted = false;
    if (!plain_bytes(f.name, f.name_len, false, &dotted)) return false;
    // The writer nests at every '.': an empty component, or more levels than
    // the reader follows, and the text decides.
    int components = 1;
    for (size_t k = 0; dotted && k < name.size(); ++k)
      if (name[k] == '.') {
        if (k == 0 || name[k - 1] == '.' || k + 1 == name.size()) return false;
        ++components;
      }
    if (components > 20) return false;
    const std::string_view head = name.substr(0, name.find('.'));
    if (head == "tags" || head == "unparsed-data") return false;
    if (components > 1) v->saw_nested_object = 1;
    v->path.assign(name);
    switch (f.type) {
    case LN_FTYPE_STRING:
    case LN_FTYPE_STRING_INLINE: {
      if (f.flags & LN_FF_RAW_JSON) return false;
      const char *s = f.type == LN_FTYPE_STRING ? f.v.str.ptr : f.v.inl;
      const size_t n = f.type == LN_FTYPE_STRING ? f.v.str.len : f.inl_len;
      if ((n && !s) || !plain_bytes(s, n, true)) return false;
      view_leaf(v, fjson_type_string, n ? s : "", n);
      break;
    }
    case LN_FTYPE_INT: {
      if (!short_integer(f.v.i)) return false;
      char buf[24];
      const int n = snprintf(buf, sizeof buf, "%lld", static_cast<long long>(f.v.i));
      view_owned_leaf(v, fjson_type_int, std::string_view(buf, static_cast<size_t>(n)));
      break;
    }
    default:
      return false;
    }
  }
  // Sorted by path, which is the order vdr_canon_view_same sorts in once no
  // path occurs twice: each leaf keyed by its first eight bytes (big-endian,
  // so keys order as the bytes do), the full paths compared only on equal
  // keys. A name written twice, or one that is a dotted prefix of another,
  // would meet another member of its name in one object of the text.
  std::vector<vdr_canon_leaf> &ls = v->leaves;
  auto path_of = [v](const vdr_canon_leaf &l) {
    return std::string_view(v->paths.data() + l.path_off, l.path_len);
  };
  auto key_of = [&](const vdr_canon_leaf &l) {
    unsigned char b[8] = {};
    memcpy(b, v->paths.data() + l.path_off, l.path_len < 8 ? l.path_len : 8);
    uint64_t k = 0;
    for (unsigned char c : b) k = k << 8 | c;
    return k;
  };
  struct keyed {
    uint64_t key;
    vdr_canon_leaf leaf;
  };
  keyed small[LN_FAST_MAX_FIELDS];
  const size_t n = ls.size();
  for (size_t i = 0; i < n; ++i) {
    const keyed e{key_of(ls[i]), ls[i]};
    size_t j = i;
    for (; j > 0; --j) {
      const keyed &p = small[j - 1];
      if (p.key < e.key || (p.key == e.key && path_of(p.leaf) < path_of(e.leaf))) break;
      small[j] = p;
    }
    small[j] = e;
  }
  for (size_t i = 0; i < n; ++i) ls[i] = small[i].leaf;
  if (!paths_apart(*v)) return false;
  v->sorted = true;
  for (int t = 0; t < r->n_tags; ++t) {
    const char *tag = r->tags[t].tag ? r->tags[t].tag : "";
    const size_t n = strlen(tag);
    if (!plain_bytes(tag, n, false)) return false;
    v->tags.emplace_back(tag, n);
  }
  if (r->n_tags > 0) v->tag_key = 1;
  view_finish(v);
  return true;
}

bool vdr_canon_view_same(vdr_canon_view *a, vdr_canon_view *b) {
  if (a->leaves.size() != b->leaves.size() || a->tags != b->tags) return false;
  auto by_a = [a](const vdr_canon_leaf &x, const vdr_canon_leaf &y) { return leaf_less(*a, x, y); };
  auto by_b = [b](const vdr_canon_leaf &x, const vdr_canon_leaf &y) { return leaf_less(*b, x, y); };
  if (!a->sorted) std::sort(a->leaves.begin(), a->leaves.end(), by_a);
  if (!b->sorted) std::sort(b->leaves.begin(), b->leaves.end(), by_b);
  for (size_t i = 0; i < a->leaves.size(); ++i) {
    const vdr_canon_leaf &x = a->leaves[i], &y = b->leaves[i];
    if (x.type != y.type ||
        std::string_view(a->paths.data() + x.path_off, x.path_len) !=
            std::string_view(b->paths.data() + y.path_off, y.path_len) ||
        std::string_view(x.val, x.val_len) != std::string_view(y.val, y.val_len))
      return false;
  }
  return true;
}
