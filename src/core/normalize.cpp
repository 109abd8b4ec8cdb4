// Normalization of single lines for `veldra normalize`: context set-up per
// engine and the JSON text of one line.
#include "core/normalize.h"

#include <strings.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engines/facade.h"
#include "normalizer/json_text.h"
#include "normalizer/walker.h"
#include "vaderad/turbo.h"
#include "vaderad/turbo_json.h"

namespace {

void collect_message(void *cookie, const char *msg, size_t len) {
  auto *sb = static_cast<vdr_sb *>(cookie);
  vdr_sb_putn(sb, msg ? msg : "", msg ? len : 0);
  vdr_sb_putc(sb, '\n');
}

void discard_message(void *, const char *, size_t) {}

// Where a result that holds a name twice is reported: the rule that matched
// and the list of the names left out.
struct repeat_sink {
  uint32_t rule = 0;
  vdr_norm_repeats *repeats = nullptr;
};

// Appends a serialized result, wrapped with the line when asked, with each
// name once per object (the first member of a name is kept, see
// vdr_json_repeated_names); the names left out go to the sink.
int put_result(vdr_sb *out, const char *json, size_t n, const char *line, size_t len,
               int keep_line, const repeat_sink &sink = repeat_sink{}) {
  auto note = [](const char *path, size_t plen, void *user) {
    auto *s = static_cast<const repeat_sink *>(user);
    if (s->repeats) s->repeats->push_back({s->rule, std::string(path, plen)});
  };
  vdr_sb once;
  vdr_sb_init(&once);
  if (vdr_json_repeated_names(json, n, nullptr, note, const_cast<repeat_sink *>(&sink)) > 0) {
    vdr_json_repeated_names(json, n, &once, nullptr, nullptr);
    if (once.oom) {
      vdr_sb_free(&once);
      return -1;
    }
    json = once.buf;
    n = once.len;
  }
  if (keep_line) vdr_sb_puts(out, "{\"fields\":");
  vdr_sb_json_text(out, json, n);
  if (keep_line) {
    vdr_sb_puts(out, ",\"line\":");
    vdr_sb_json_stringn(out, line, len);
    vdr_sb_putc(out, '}');
  }
  vdr_sb_free(&once);
  return out->oom ? -1 : 0;
}

// The walker's result as VaderAD's flat fields, so that one writer gives
// both engines' results one shape: members holding a non-empty object become
// dotted fields (as the VM stores a structured value), strings text fields,
// integers integer fields, any other value its JSON text; the rule tags
// ("event.tags") become the result's tags. Names and texts live in `store`.
struct flat_result {
  std::vector<ln_fast_field_t> fields;
  std::vector<const char *> tags;
  std::deque<std::string> store; // names made of a member and its parents
  std::vector<std::pair<const char *, fjson_object *>> members;

  void clear() {
    fields.clear();
    tags.clear();
    store.clear();
    members.clear();
  }

  // Names, strings and JSON texts are the object's own where they can be:
  // the object outlives the writing.
  void add(const char *name, size_t nlen, fjson_object *v) {
    if (v && fjson_object_is_type(v, fjson_type_object) && fjson_object_object_length(v) > 0) {
      struct fjson_object_iterator it = fjson_object_iter_begin(v);
      struct fjson_object_iterator end = fjson_object_iter_end(v);
      for (; !fjson_object_iter_equal(&it, &end); fjson_object_iter_next(&it)) {
        std::string &n = store.emplace_back(name, nlen);
        n += '.';
        n += fjson_object_iter_peek_name(&it);
        add(n.data(), n.size(), fjson_object_iter_peek_value(&it));
      }
      return;
    }
    ln_fast_field_t f{};
    f.name = name;
    f.name_len = static_cast<uint16_t>(nlen < 65535 ? nlen : 65535);
    if (v && fjson_object_is_type(v, fjson_type_string)) {
      // By its length: a zero byte is part of the string.
      const char *s = fjson_object_get_string(v);
      f.type = LN_FTYPE_STRING;
      f.flags = LN_FF_TEXT;
      f.v.str.ptr = s ? s : "";
      f.v.str.len = static_cast<uint32_t>(s ? fjson_object_get_string_len(v) : 0);
    } else if (v && fjson_object_is_type(v, fjson_type_int)) {
      f.type = LN_FTYPE_INT;
      f.v.i = fjson_object_get_int64(v);
    } else {
      const char *txt = v ? fjson_object_to_json_string_ext(v, FJSON_TO_STRING_PLAIN) : "null";
      f.type = LN_FTYPE_STRING;
      f.flags = LN_FF_TEXT | LN_FF_RAW_JSON;
      f.v.str.ptr = txt ? txt : "null";
      f.v.str.len = static_cast<uint32_t>(strlen(f.v.str.ptr));
    }
    fields.push_back(f);
  }

  // The VM stores fields in the order of the line and the walker adds its
  // members as its recursion unwinds, last field first: the members are
  // taken back to front, so that a name stored twice is written in the same
  // order by both.
  void add_result(fjson_object *json) {
    struct fjson_object_iterator it = fjson_object_iter_begin(json);
    struct fjson_object_iterator end = fjson_object_iter_end(json);
    for (; !fjson_object_iter_equal(&it, &end); fjson_object_iter_next(&it))
      members.emplace_back(fjson_object_iter_peek_name(&it), fjson_object_iter_peek_value(&it));
    for (size_t k = members.size(); k-- > 0;) {
      fjson_object *v = members[k].second;
      if (strcmp(members[k].first, "event.tags") == 0 && v &&
          fjson_object_is_type(v, fjson_type_array)) {
        const int n = fjson_object_array_length(v);
        for (int t = 0; t < n; ++t) {
          const char *tag = fjson_object_get_string(fjson_object_array_get_idx(v, t));
          tags.push_back(tag ? tag : "");
        }
        continue;
      }
      add(members[k].first, strlen(members[k].first), v);
    }
  }
};

// The ECS type of a field. Each thread remembers the types of the names it
// met (a line's names repeat from line to line), so the catalogue is
// searched once per name: names in the program by address, others by their
// bytes. Without these caches `normalize -j 1` on 1 M corpus lines took
// 1.55-1.60 s user instead of 0.92-0.99 s.
int field_type(const ln_fast_field_t &f) {
  const size_t n = f.name_len;
  if (f.flags & LN_FF_NAME_PROGRAM)
    return vdr_program_name_memo<int, 10>(f.name, n, [](const char *p, size_t k) {
      return vdr_ecs_field_type(p, k);
    });
  struct by_bytes {
    uint16_t len;
    uint8_t type;
    char name[61];
  };
  thread_local by_bytes seen[512] = {};
  if (n > sizeof seen[0].name) return vdr_ecs_field_type(f.name, n);
  uint64_t head = 0, tail = 0;
  memcpy(&head, f.name, n < 8 ? n : 8);
  if (n > 8) memcpy(&tail, f.name + n - 8, 8);
  const uint64_t h = (head * 0x9E3779B97F4A7C15ull) ^ (tail * 0xC2B2AE3D27D4EB4Full) ^ n;
  by_bytes &m = seen[(h >> 40) % 512];
  if (m.len != n || memcmp(m.name, f.name, n) != 0) {
    m.len = static_cast<uint16_t>(n);
    memcpy(m.name, f.name, n);
    m.type = static_cast<uint8_t>(vdr_ecs_field_type(f.name, n));
  }
  return m.type;
}

// A date as ISO 8601 UTC into iso (48 bytes); 0 when it does not read as
// one. Lines of a stream often share their time: the last text read is
// remembered with its answer (`normalize -j 1`, 1 M corpus lines: 0.93-0.98 s
// user with it, 1.00-1.29 s without).
size_t iso_date(std::string_view text, const vdr_time_opts &time, char *iso) {
  struct last_date {
    char text[48];
    size_t len = SIZE_MAX;
    vdr_time_opts opts;
    char iso[48];
    size_t iso_len = 0;
  };
  thread_local last_date last;
  if (text.size() == last.len && text.size() <= sizeof last.text &&
      memcmp(text.data(), last.text, text.size()) == 0 && last.opts.year == time.year &&
      last.opts.zone_offset == time.zone_offset && last.opts.now == time.now) {
    memcpy(iso, last.iso, last.iso_len);
    return last.iso_len;
  }
  double at;
  size_t n;
  if (!vdr_parse_time(text, time, &at) || (n = vdr_format_time(at, iso, 48)) == 0 ||
      n > LN_FAST_INLINE_MAX)
    return 0;
  if (text.size() <= sizeof last.text) {
    memcpy(last.text, text.data(), text.size());
    last.len = text.size();
    last.opts = time;
    memcpy(last.iso, iso, n);
    last.iso_len = n;
  }
  return n;
}

// A whole number of JSON number syntax without fraction or exponent that
// fits int64 (leading zeros allowed).
bool read_integer(std::string_view s, int64_t *out) {
  size_t i = s.size() && s[0] == '-' ? 1 : 0;
  if (i == s.size() || s.size() - i > 19) return false;
  uint64_t v = 0;
  for (size_t k = i; k < s.size(); ++k) {
    if (s[k] < '0' || s[k] > '9') return false;
    v = v * 10 + static_cast<uint64_t>(s[k] - '0');
  }
  if (v > (i ? 9223372036854775808ull : 9223372036854775807ull)) return false;
  *out = i ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

// A number in JSON number syntax.
bool read_number(std::string_view s, double *out) {
  if (s.empty() || s.size() > 64 || !ln_json_text_valid(s.data(), s.size())) return false;
  const char c = s[0];
  if (c != '-' && (c < '0' || c > '9')) return false;
  char buf[65];
  memcpy(buf, s.data(), s.size());
  buf[s.size()] = '\0';
  char *end = nullptr;
  const double d = strtod(buf, &end);
  if (end != buf + s.size() || !std::isfinite(d)) return false;
  *out = d;
  return true;
}

void set_inline(ln_fast_field_t &f, const char *s, size_t n) {
  f.type = LN_FTYPE_STRING_INLINE;
  f.flags = static_cast<uint8_t>((f.flags & ~LN_FF_RAW_JSON) | LN_FF_TEXT);
  memcpy(f.v.inl, s, n);
  f.v.inl[n] = '\0';
  f.inl_len = static_cast<uint32_t>(n);
}

void set_number(ln_fast_field_t &f) {
  f.flags = static_cast<uint8_t>(f.flags & ~(LN_FF_RAW_JSON | LN_FF_TEXT));
}

// Rewrites the value in ECS type t; false when it does not read as one.
bool convert(ln_fast_field_t &f, int t, const vdr_time_opts &time) {
  std::string_view text;
  if (f.type == LN_FTYPE_STRING) text = std::string_view(f.v.str.ptr, f.v.str.len);
  else if (f.type == LN_FTYPE_STRING_INLINE) text = std::string_view(f.v.inl, f.inl_len);
  const bool raw = f.flags & LN_FF_RAW_JSON;
  switch (t) {
  case VDR_ECS_INTEGER: {
    if (f.type == LN_FTYPE_INT) return true;
    int64_t v;
    if (f.type == LN_FTYPE_NULL || !read_integer(text, &v)) return false;
    f.type = LN_FTYPE_INT;
    f.v.i = v;
    set_number(f);
    return true;
  }
  case VDR_ECS_FLOAT: {
    if (f.type == LN_FTYPE_INT || f.type == LN_FTYPE_DOUBLE) return true;
    double d;
    if (f.type == LN_FTYPE_NULL || !read_number(text, &d)) return false;
    f.type = LN_FTYPE_DOUBLE;
    f.v.d = d;
    set_number(f);
    return true;
  }
  case VDR_ECS_BOOLEAN: {
    if (f.type == LN_FTYPE_BOOL) return true;
    bool b;
    if (text.size() == 4 && strncasecmp(text.data(), "true", 4) == 0) b = true;
    else if (text.size() == 5 && strncasecmp(text.data(), "false", 5) == 0) b = false;
    else return false;
    f.type = LN_FTYPE_BOOL;
    f.v.b = b;
    set_number(f);
    return true;
  }
  case VDR_ECS_DATE: {
    char num[32];
    if (f.type == LN_FTYPE_INT) {
      text = std::string_view(num, static_cast<size_t>(snprintf(num, sizeof num, "%lld",
                                                                static_cast<long long>(f.v.i))));
    } else if (f.type != LN_FTYPE_STRING && f.type != LN_FTYPE_STRING_INLINE) {
      return false;
    } else if (raw && (text.empty() || text[0] == '"' || text[0] == '[' || text[0] == '{')) {
      return false;
    }
    char iso[48];
    const size_t n = iso_date(text, time, iso);
    if (n == 0) return false;
    set_inline(f, iso, n);
    return true;
  }
  default:
    return true;
  }
}

// Every value in the ECS type of its field, unless raw values are asked for.
void type_values(ln_fast_field_t *fields, size_t n, const vdr_norm_opts &o) {
  if (o.raw_values) return;
  for (size_t i = 0; i < n; ++i) {
    ln_fast_field_t &f = fields[i];
    if (!f.name || !f.name_len) continue;
    const int t = field_type(f);
    if (t != VDR_ECS_TEXT && !convert(f, t, o.time) && o.untyped)
      o.untyped->add(f.name, f.name_len, t);
  }
}

bool has_field(const ln_fast_field_t *f, size_t n, const char *name) {
  const size_t len = strlen(name);
  for (size_t i = 0; i < n; ++i)
    if (f[i].name_len == len && memcmp(f[i].name, name, len) == 0) return true;
  return false;
}

// The walker's object of the latest event of this thread: the event's
// fields point into it until the next one is made.
struct held_object {
  fjson_object *json = nullptr;
  void hold(fjson_object *j) {
    if (json) fjson_object_put(json);
    json = j;
  }
  ~held_object() { hold(nullptr); }
};
thread_local held_object held;

// The walker's result (owned from now on) in VaderAD's shape, stamped and
// typed, as the event.
void walker_event(const vdr_norm_opts &o, fjson_object *json, uint32_t rule, vdr_norm_event *ev) {
  held.hold(json);
  thread_local flat_result flat; // its vectors keep their room from line to line
  flat.clear();
  flat.add_result(json);
  for (const auto &[name, value] : {std::pair{"techno", &o.techno}, std::pair{"product", &o.product}})
    if (!value->empty() && !has_field(flat.fields.data(), flat.fields.size(), name)) {
      ln_fast_field_t f{};
      f.name = name;
      f.name_len = static_cast<uint16_t>(strlen(name));
      f.type = LN_FTYPE_STRING;
      f.flags = LN_FF_TEXT;
      f.v.str.ptr = value->data();
      f.v.str.len = static_cast<uint32_t>(value->size());
      flat.fields.push_back(f);
    }
  type_values(flat.fields.data(), flat.fields.size(), o);
  ev->fields = flat.fields.data();
  ev->n_fields = flat.fields.size();
  ev->tags = flat.tags.data();
  ev->n_tags = flat.tags.size();
  ev->rule = rule;
  ev->walker = json;
  ev->unparsed = fjson_object_object_get_ex(json, "unparsed-data", nullptr);
}

// The VaderAD result of the line, stamped and typed, as the event; false
// when VaderAD does not serve the line (no result, or one it cannot write).
bool vaderad_event(ln_ctx ctx, const vdr_norm_opts &o, const ln_fast_result_t *r,
                   vdr_norm_event *ev) {
  ev->n_stamped_from = r->n_fields;
  for (const auto &[name, value] : {std::pair{"techno", &o.techno}, std::pair{"product", &o.product}})
    if (!value->empty() && !has_field(r->fields, r->n_fields, name) &&
        ln_turbo_result_add_text(ctx, name, strlen(name), value->data(), value->size()) != 0)
      return false;
  ln_fast_result_t *mut = ln_turbo_result(ctx);
  type_values(mut->fields, mut->n_fields, o);
  if (ln_turbo_result_json(ctx, &ev->text, &ev->text_len) != 0) return false;
  thread_local std::vector<const char *> tags;
  tags.clear();
  for (int t = 0; t < mut->n_tags && t < LN_FAST_MAX_TAGS; ++t)
    tags.push_back(mut->tags[t].tag ? mut->tags[t].tag : "");
  ev->fields = mut->fields;
  ev->n_fields = mut->n_fields;
  ev->tags = tags.data();
  ev->n_tags = tags.size();
  ev->rule = ln_turbo_matched_rule(ctx);
  return true;
}

} // namespace

int vdr_norm_event_json(const vdr_norm_event &ev, const vdr_norm_opts &o, vdr_sb *out,
                        vdr_norm_repeats *repeats) {
  const repeat_sink sink{ev.rule, repeats};
  try {
    if (ev.text) return put_result(out, ev.text, ev.text_len, ev.line, ev.len, o.keep_line, sink);
    char *text = nullptr;
    size_t n = 0;
    if (ln_fast_fields_to_json(ev.fields, ev.n_fields, ev.tags, ev.n_tags, &text, &n) != 0) {
      // Names of more than 64 components (a payload nested that deep) have
      // no nested form: such a result is written as the walker holds it.
      vdr_sb own;
      vdr_sb_init(&own);
      vdr_sb_json_value(&own, ev.walker);
      const int rc =
          own.oom ? -1 : put_result(out, own.buf, own.len, ev.line, ev.len, o.keep_line, sink);
      vdr_sb_free(&own);
      return rc;
    }
    const int rc = put_result(out, text, n, ev.line, ev.len, o.keep_line, sink);
    free(text);
    return rc;
  } catch (const std::bad_alloc &) {
    return -1;
  }
}

namespace {
} // namespace

void vdr_norm_untyped::add(const char *name, size_t len, int type) {
  std::lock_guard<std::mutex> lock(m);
  auto &c = count[std::string(name, len)];
  c.first = type;
  ++c.second;
}

ln_ctx vdr_norm_ctx_load(const char *text, const char *name, vdr_norm_engine engine, vdr_sb *diag,
                         char **expanded) {
  *expanded = nullptr;
  ln_ctx ctx = vdr_norm_ctx_new(text, name, engine, diag);
  if (ctx) return ctx;
  *expanded = vdr_expand_basic_types(text);
  if (!*expanded) return nullptr;
  vdr_sb_free(diag);
  vdr_sb_init(diag);
  return vdr_norm_ctx_new(*expanded, name, engine, diag);
}

ln_ctx vdr_norm_ctx_new(const char *text, const char *name, vdr_norm_engine engine,
                        vdr_sb *diag) {
  ln_ctx ctx = ln_initCtx();
  if (!ctx) return nullptr;
  if (diag)
    ln_setErrMsgCB(ctx, collect_message, diag);
  else
    ln_setErrMsgCB(ctx, discard_message, nullptr);
  uint32_t opts = 0;
  if (engine == VDR_NORM_AUTO) opts = LN_CTXOPT_TURBO;
  if (engine == VDR_NORM_VADERAD) opts = LN_CTXOPT_TURBO | LN_CTXOPT_TURBO_STRICT;
  ln_setCtxOpts(ctx, opts);
  int rc;
  try {
    rc = ln_loadSamplesFromText(ctx, text, name);
  } catch (const std::bad_alloc &) {
    rc = -1;
  }
  if (rc != 0) {
    ln_exitCtx(ctx);
    return nullptr;
  }
  // Messages after loading (none are expected) have nowhere to go.
  ln_setErrMsgCB(ctx, discard_message, nullptr);
  return ctx;
}

int vdr_norm_unparsed_event(ln_ctx ctx, const vdr_norm_opts &o, const char *line, size_t len,
                           vdr_norm_event *ev) {
  *ev = vdr_norm_event{};
  ev->line = line;
  ev->len = len;
  fjson_object *json = fjson_object_new_object();
  if (!json) return -1;
  fjson_object *a = ln_json_string(line, len), *b = ln_json_string(line, len);
  if (a) fjson_object_object_add(json, "originalmsg", a);
  if (b) fjson_object_object_add(json, "unparsed-data", b);
  try {
    if (a && b && ln_addUnparsedDataBinaryField(ctx, line, len, json) == 0) {
      walker_event(o, json, 0, ev);
      return 0;
    }
  } catch (const std::bad_alloc &) {
  }
  fjson_object_put(json);
  return -1;
}

int vdr_norm_unparsed(ln_ctx ctx, const vdr_norm_opts &o, const char *line, size_t len,
                      vdr_sb *out) {
  vdr_norm_event ev;
  if (vdr_norm_unparsed_event(ctx, o, line, len, &ev) != 0) return -1;
  return vdr_norm_event_json(ev, o, out);
}

int vdr_norm_event_of(ln_ctx ctx, const vdr_norm_opts &o, const char *line, size_t len,
                      vdr_norm_event *ev) {
  *ev = vdr_norm_event{};
  ev->line = line;
  ev->len = len;
  try {
    // The engines ctx's options choose serve the line; a VaderAD result
    // that cannot be stamped or written is served as VaderAD declining it.
    vdr_engine_out out;
    vdr_served by = vdr_engine_run(ctx, line, len, &out);
    if (by == vdr_served::vaderad) {
      if (vaderad_event(ctx, o, out.flat, ev)) return 0;
      *ev = vdr_norm_event{};
      ev->line = line;
      ev->len = len;
      if (vdr_engine_mode_of(ctx) == vdr_engine_mode::strict)
        return vdr_norm_unparsed_event(ctx, o, line, len, ev);
      vdr_engine_walk(ctx, line, len, &out);
    } else if (by == vdr_served::none && out.declined) {
      return vdr_norm_unparsed_event(ctx, o, line, len, ev);
    }
    // The walker: its result whether it matched or not (unparsed lines get
    // "originalmsg" and "unparsed-data" from it); only a missing object
    // means it ran out of memory.
    if (!out.walker) return -1;
    walker_event(o, out.walker, out.rule, ev);
    return 0;
  } catch (const std::bad_alloc &) {
    return -1;
  }
}

int vdr_norm_line(ln_ctx ctx, const vdr_norm_opts &o, const char *line, size_t len, vdr_sb *out,
                  vdr_norm_repeats *repeats) {
  vdr_norm_event ev;
  if (vdr_norm_event_of(ctx, o, line, len, &ev) != 0) return -1;
  return vdr_norm_event_json(ev, o, out, repeats);
}
