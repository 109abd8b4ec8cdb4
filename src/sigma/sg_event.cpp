// Events files read one event at a time, flattened to field/value pairs.
#include "sigma/sg_event.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include <libfastjson/json.h>

#include "core/event_time.h"
#include "core/sb.h"
#include "normalizer/json_text.h"
#include "sigma/sg_scan.h"

namespace {

// Beyond this many fields an event keeps a key index, so replacing a
// repeated key stays cheap for very wide events.
constexpr size_t kIndexFrom = 32;

struct json_ref {
  fjson_object *o = nullptr;
  ~json_ref() {
    if (o) fjson_object_put(o);
  }
};

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Line (from 1) of the byte at offset `at`, for messages.
size_t line_at(const sg_event_reader *r, size_t at) {
  size_t line = 1;
  for (const char *p = r->text, *end = r->text + at;
       (p = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)))); ++p)
    ++line;
  return line;
}

std::string at_line(const sg_event_reader *r, size_t at) {
  return " at line " + std::to_string(line_at(r, at));
}

// The JSON parser adds object members one by one, each after a search of the
// members before it: its time grows with the square of an object's size. So
// the members of an event are counted first (each is one ':' outside a
// string), over the value that starts at s: the whole of [s, s + n) when
// `whole`, else up to the bracket that closes the value. True when they are
// within SG_EVENT_MAX_MEMBERS.
bool members_within_cap(const char *s, size_t n, bool whole) {
  if (!whole && n > 0 && s[0] != '{' && s[0] != '[') return true; // a scalar
  size_t members = 0, depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < n; ++i) {
    const char c = s[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == ':' && ++members > SG_EVENT_MAX_MEMBERS) return false;
    else if (c == '{' || c == '[') ++depth;
    else if ((c == '}' || c == ']') && depth > 0 && --depth == 0 && !whole) return true;
  }
  return true;
}

// True when the n bytes at s hold one that is not part of a well-formed
// UTF-8 sequence. The parser takes such bytes into strings as they are; the
// event keeps them so, and is counted as read only in part.
bool has_bad_utf8(const char *s, size_t n) {
  for (size_t i = 0; i < n;) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t k = vdr_utf8_len(s + i, n - i);
    if (k == 0) return true;
    i += k;
  }
  return false;
}

std::string too_wide(const sg_event_reader *r, size_t at) {
  return "the event" + at_line(r, at) + " has more than " + std::to_string(SG_EVENT_MAX_MEMBERS) +
         " object members (limit " + std::to_string(SG_EVENT_MAX_MEMBERS) + ")";
}

void flatten(sg_event *ev, fjson_object *v, std::string &key) {
  if (!v) return; // null contributes nothing
  switch (fjson_object_get_type(v)) {
    case fjson_type_null:
      return;
    case fjson_type_object: {
      const size_t base = key.size();
      struct fjson_object_iterator it = fjson_object_iter_begin(v);
      struct fjson_object_iterator end = fjson_object_iter_end(v);
      while (!fjson_object_iter_equal(&it, &end)) {
        const char *name = fjson_object_iter_peek_name(&it);
        key.resize(base);
        if (base) key.push_back('.');
        key.append(name ? name : "");
        if (key.size() > SG_EVENT_MAX_KEY) key.resize(SG_EVENT_MAX_KEY);
        flatten(ev, fjson_object_iter_peek_value(&it), key);
        fjson_object_iter_next(&it);
      }
      key.resize(base);
      return;
    }
    case fjson_type_array: {
      const size_t base = key.size();
      const size_t n = static_cast<size_t>(fjson_object_array_length(v));
      // A Windows event's Data list holds its fields: kept whole up to its
      // own bound (see sg_scan.cpp).
      const size_t keep = key == SG_EVENT_DATA_LIST ? SG_EVENT_MAX_DATA + 1 : SG_EVENT_MAX_ARRAY;
      for (size_t i = 0; i < n && i < keep; ++i) {
        key.resize(base);
        key += "[" + std::to_string(i) + "]";
        if (key.size() > SG_EVENT_MAX_KEY) key.resize(SG_EVENT_MAX_KEY);
        flatten(ev, fjson_object_array_get_idx(v, static_cast<int>(i)), key);
      }
      key.resize(base);
      return;
    }
    case fjson_type_string:
      if (key.empty()) return;
      ev->add(ev->text.keep(key), ev->text.keep(std::string_view(fjson_object_get_string(v),
                                                                 static_cast<size_t>(fjson_object_get_string_len(v)))));
      return;
    default: {
      if (key.empty()) return;
      const char *text = fjson_object_to_json_string_ext(v, FJSON_TO_STRING_PLAIN);
      ev->add(ev->text.keep(key), ev->text.keep(text ? text : ""));
      return;
    }
  }
}

// The event of a line `normalize --keep-line` (or `extract`) wrote: the
// object under "fields" of {"fields":{...},"line":"..."} (and "status"); null
// for anything else.
fjson_object *kept_line_fields(fjson_object *v) {
  if (!v || !fjson_object_is_type(v, fjson_type_object)) return nullptr;
  fjson_object *fields = nullptr, *line = nullptr;
  if (!fjson_object_object_get_ex(v, "fields", &fields) ||
      !fjson_object_object_get_ex(v, "line", &line) || !fjson_object_is_type(line, fjson_type_string))
    return nullptr;
  const int n = fjson_object_object_length(v);
  if (n != 2 && !(n == 3 && fjson_object_object_get_ex(v, "status", nullptr))) return nullptr;
  return fields && fjson_object_is_type(fields, fjson_type_object) ? fields : nullptr;
}

void finish_event(sg_event_reader *r, sg_event *ev, bool bad_utf8 = false);

// Builds the event from one parsed value; bad_utf8 when its text holds
// bytes that are not UTF-8.
void event_from(sg_event_reader *r, sg_event *ev, fjson_object *v, bool bad_utf8) {
  ev->clear();
  if (fjson_object *fields = kept_line_fields(v)) v = fields;
  std::string key;
  flatten(ev, v, key);
  finish_event(r, ev, bad_utf8);
}

// The reader's defaults and the event time.
void finish_event(sg_event_reader *r, sg_event *ev, bool bad_utf8) {
  auto marks = [](const sg_winevent_counts &w) { return w.bad_eventdata + w.unnamed_data + w.cut_data; };
  const uint64_t partial = marks(r->windows);
  if (bad_utf8) r->windows.bad_utf8++;
  if (((sg_event_windows_names(ev, &r->windows) && marks(r->windows) != partial) || bad_utf8) &&
      r->windows.partial_events++ == 0)
    r->windows.first_partial_line = line_at(r, r->event_at);
  if (!r->techno.empty() && !ev->get("techno")) ev->add("techno", ev->text.keep(r->techno));
  if (!r->product.empty() && !ev->get("product")) ev->add("product", ev->text.keep(r->product));
  for (const sg_kv &p : ev->kv)
    if (p.k == "@timestamp" || p.k == "_ts") {
      ev->has_ts = sg_parse_time(p.v, &ev->ts);
      if (!ev->has_ts) ev->ts = 0;
      break;
    }
}

int next_line(sg_event_reader *r, sg_event *ev, std::string *err) {
  while (r->pos < r->len) {
    const char *start = r->text + r->pos;
    const char *nl = static_cast<const char *>(memchr(start, '\n', r->len - r->pos));
    size_t n = nl ? static_cast<size_t>(nl - start) : r->len - r->pos;
    r->pos += n + (nl ? 1 : 0);
    while (n && (start[n - 1] == '\r' || start[n - 1] == ' ')) --n;
    while (n && (*start == ' ' || *start == '\t')) {
      ++start;
      --n;
    }
    if (n == 0) continue;
    // The common shape is read without building a JSON object, in linear
    // time (it declines past the member limit).
    ev->clear();
    if (sg_scan_event_object(start, n, ev)) {
      r->event_at = static_cast<size_t>(start - r->text);
      finish_event(r, ev);
      return 1;
    }
    const size_t at = static_cast<size_t>(start - r->text);
    r->event_at = at;
    if (!members_within_cap(start, n, true)) {
      *err = too_wide(r, at);
      return -1;
    }
    size_t end = 0;
    json_ref v;
    v.o = ln_json_parse_prefix(start, n, &end);
    bool rest_blank = true;
    for (size_t i = end; i < n; ++i)
      if (!blank(start[i])) rest_blank = false;
    if (!v.o && *start == '{') {
      // An object written over several lines (pretty-printed, one after
      // another): read to its closing brace.
      const size_t left = r->len - at;
      if (!members_within_cap(start, left, false)) {
        *err = too_wide(r, at);
        return -1;
      }
      v.o = ln_json_parse_prefix(start, left, &end);
      if (v.o && end > n) {
        r->pos = at + end;
        event_from(r, ev, v.o, has_bad_utf8(start, end));
        return 1;
      }
    }
    if (!v.o || !rest_blank) {
      *err = "event JSON parse failed" + at_line(r, at);
      return -1;
    }
    event_from(r, ev, v.o, has_bad_utf8(start, n));
    return 1;
  }
  r->done = true;
  return 0;
}

int next_element(sg_event_reader *r, sg_event *ev, std::string *err) {
  auto skip = [r] {
    while (r->pos < r->len && blank(r->text[r->pos])) ++r->pos;
  };
  auto broken = [r, err](const char *what) {
    *err = std::string("events JSON is not an array: ") + what + at_line(r, r->pos);
    return -1;
  };
  skip();
  if (r->pos < r->len && r->text[r->pos] == ']') {
    ++r->pos;
    skip();
    r->done = true;
    if (r->pos != r->len) return broken("text after the closing ']'");
    return 0;
  }
  if (!members_within_cap(r->text + r->pos, r->len - r->pos, false)) {
    *err = too_wide(r, r->pos);
    return -1;
  }
  size_t end = 0;
  json_ref v;
  r->event_at = r->pos;
  v.o = ln_json_parse_prefix(r->text + r->pos, r->len - r->pos, &end);
  if (!v.o)
    return broken(r->pos == r->len         ? "it ends without ']'"
                  : r->pos + end >= r->len ? "it ends inside an element"
                                           : "an element does not parse");
  const bool bad_utf8 = has_bad_utf8(r->text + r->pos, end);
  r->pos += end;
  skip();
  if (r->pos < r->len && r->text[r->pos] == ',') {
    ++r->pos;
    skip();
    if (r->pos < r->len && r->text[r->pos] == ']') return broken("a trailing comma");
  } else if (!(r->pos < r->len && r->text[r->pos] == ']')) {
    return broken(r->pos == r->len ? "it ends without ']'" : "',' or ']' expected");
  }
  event_from(r, ev, v.o, bad_utf8);
  return 1;
}

} // namespace

std::string_view sg_arena::keep_in_new_block(std::string_view s) {
  const size_t need = s.size() + 1;
  while (block_ < blocks_.size() && blocks_[block_].size - used_ < need) {
    ++block_;
    used_ = 0;
  }
  if (block_ == blocks_.size()) {
    size_t size = blocks_.empty() ? 4096 : blocks_.back().size * 2;
    while (size < need) size *= 2;
    blocks_.push_back(block{std::make_unique_for_overwrite<char[]>(size), size});
    used_ = 0;
  }
  char *d = blocks_[block_].p.get() + used_;
  if (!s.empty()) memcpy(d, s.data(), s.size());
  d[s.size()] = '\0';
  used_ += need;
  return std::string_view(d, s.size());
}

void sg_event::clear() {
  kv.clear();
  text.clear();
  indexed_ = 0;
  ts = 0;
  has_ts = false;
}

void sg_event::index_put(size_t pos) {
  const size_t mask = index_.size() - 1;
  size_t i = std::hash<std::string_view>{}(kv[pos].k) & mask;
  while (index_[i]) i = (i + 1) & mask;
  index_[i] = static_cast<uint32_t>(pos + 1);
  ++indexed_;
}

// (Re)builds the index over every pair, at most half full.
void sg_event::index_grow() {
  size_t size = 64;
  while (size < 4 * (kv.size() + 1)) size *= 2;
  index_.assign(size, 0);
  indexed_ = 0;
  for (size_t i = 0; i < kv.size(); ++i) index_put(i);
}

size_t sg_event::find(std::string_view k) const {
  if (indexed_) {
    const size_t mask = index_.size() - 1;
    for (size_t i = std::hash<std::string_view>{}(k) & mask; index_[i]; i = (i + 1) & mask)
      if (kv[index_[i] - 1].k == k) return index_[i] - 1;
    return SIZE_MAX;
  }
  for (size_t i = 0; i < kv.size(); ++i)
    if (kv[i].k == k) return i;
  return SIZE_MAX;
}

void sg_event::add(std::string_view k, std::string_view v) {
  if (k.empty()) return;
  if (!indexed_ && kv.size() >= kIndexFrom) index_grow();
  const size_t at = find(k);
  if (at != SIZE_MAX) {
    kv[at].v = v;
    return;
  }
  kv.push_back(sg_kv{k, v});
  if (indexed_) index_added();
}

void sg_event::index_added() {
  if (2 * (indexed_ + 1) > index_.size()) index_grow();
  else index_put(kv.size() - 1);
}

const std::string_view *sg_event::get(std::string_view k) const {
  const size_t at = find(k);
  return at == SIZE_MAX ? nullptr : &kv[at].v;
}

bool sg_events_begin(sg_event_reader *r, const char *text, size_t len, const char *techno,
                     const char *product, std::string *err) {
  *r = sg_event_reader{};
  r->techno = techno ? techno : "";
  r->product = product ? product : "";
  size_t i = 0;
  // A byte order mark some editors put before UTF-8 text.
  if (text && len >= 3 && memcmp(text, "\xEF\xBB\xBF", 3) == 0) i = 3;
  while (text && i < len && blank(text[i])) ++i;
  if (!text || i == len || (text[i] != '[' && text[i] != '{')) {
    *err = "events must be JSON or JSONL";
    return false;
  }
  r->text = text;
  r->len = len;
  r->lines = text[i] == '{';
  r->pos = r->lines ? i : i + 1;
  return true;
}

int sg_events_next(sg_event_reader *r, sg_event *ev, std::string *err) {
  if (r->done) return 0;
  try {
    return r->lines ? next_line(r, ev, err) : next_element(r, ev, err);
  } catch (const std::bad_alloc &) {
    *err = "out of memory";
    r->done = true;
    return -1;
  }
}

bool sg_parse_time(std::string_view text, double *out) {
  return vdr_parse_time(text, vdr_time_opts{}, out);
}
