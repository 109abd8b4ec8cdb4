// Normalization of single lines for `veldra normalize`: context set-up per
// engine and the JSON text of one line.
#include "core/normalize.h"

#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>
#include <string>
#include <utility>
#include <vector>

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

// Appends a serialized result, wrapped with the line when asked.
int put_result(vdr_sb *out, const char *json, size_t n, const char *line, size_t len,
               int keep_line) {
  if (keep_line) vdr_sb_puts(out, "{\"fields\":");
  vdr_sb_json_text(out, json, n);
  if (keep_line) {
    vdr_sb_puts(out, ",\"line\":");
    vdr_sb_json_stringn(out, line, len);
    vdr_sb_putc(out, '}');
  }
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
  std::deque<std::string> store;

  void add(const std::string &name, fjson_object *v) {
    if (v && fjson_object_is_type(v, fjson_type_object) && fjson_object_object_length(v) > 0) {
      struct fjson_object_iterator it = fjson_object_iter_begin(v);
      struct fjson_object_iterator end = fjson_object_iter_end(v);
      for (; !fjson_object_iter_equal(&it, &end); fjson_object_iter_next(&it))
        add(name + "." + fjson_object_iter_peek_name(&it), fjson_object_iter_peek_value(&it));
      return;
    }
    ln_fast_field_t f{};
    const std::string &n = store.emplace_back(name);
    f.name = n.data();
    f.name_len = static_cast<uint16_t>(n.size() < 65535 ? n.size() : 65535);
    if (v && fjson_object_is_type(v, fjson_type_string)) {
      // The walker's JSON text ends a string at its first zero byte.
      const char *s = fjson_object_get_string(v);
      f.type = LN_FTYPE_STRING;
      f.flags = LN_FF_TEXT;
      f.v.str.ptr = s ? s : "";
      f.v.str.len = static_cast<uint32_t>(s ? strlen(s) : 0);
    } else if (v && fjson_object_is_type(v, fjson_type_int)) {
      f.type = LN_FTYPE_INT;
      f.v.i = fjson_object_get_int64(v);
    } else {
      const char *txt = v ? fjson_object_to_json_string_ext(v, FJSON_TO_STRING_PLAIN) : "null";
      const std::string &t = store.emplace_back(txt ? txt : "null");
      f.type = LN_FTYPE_STRING;
      f.flags = LN_FF_TEXT | LN_FF_RAW_JSON;
      f.v.str.ptr = t.data();
      f.v.str.len = static_cast<uint32_t>(t.size());
    }
    fields.push_back(f);
  }

  // The VM stores fields in the order of the line and the walker adds its
  // members as its recursion unwinds, last field first: the members are
  // taken back to front, so that a name stored twice is written in the same
  // order by both.
  void add_result(fjson_object *json) {
    std::vector<std::pair<const char *, fjson_object *>> members;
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
      add(members[k].first, v);
    }
  }
};

// The walker's result in VaderAD's shape, wrapped with the line when asked.
int put_object(vdr_sb *out, fjson_object *json, const char *line, size_t len, int keep_line) {
  flat_result flat;
  flat.add_result(json);
  char *text = nullptr;
  size_t n = 0;
  if (ln_fast_fields_to_json(flat.fields.data(), flat.fields.size(), flat.tags.data(),
                             flat.tags.size(), &text, &n) != 0)
    return -1;
  const int rc = put_result(out, text, n, line, len, keep_line);
  free(text);
  return rc;
}

} // namespace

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

int vdr_norm_unparsed(ln_ctx ctx, const char *line, size_t len, int keep_line, vdr_sb *out) {
  fjson_object *json = fjson_object_new_object();
  if (!json) return -1;
  fjson_object *a = ln_json_string(line, len), *b = ln_json_string(line, len);
  if (a) fjson_object_object_add(json, "originalmsg", a);
  if (b) fjson_object_object_add(json, "unparsed-data", b);
  int rc = a && b && ln_addUnparsedDataBinaryField(ctx, line, len, json) == 0
               ? put_object(out, json, line, len, keep_line)
               : -1;
  fjson_object_put(json);
  return rc;
}

int vdr_norm_line(ln_ctx ctx, vdr_norm_engine engine, const char *line, size_t len, int keep_line,
                  vdr_sb *out) {
  try {
    if (engine != VDR_NORM_LEGACY && ln_turbo_is_available(ctx)) {
      char *text = nullptr;
      size_t n = 0;
      if (ln_turbo_normalize_to_str(ctx, line, len, &text, &n) == 0 && text) {
        int rc = put_result(out, text, n, line, len, keep_line);
        free(text);
        return rc;
      }
      free(text);
      if (engine == VDR_NORM_VADERAD) return vdr_norm_unparsed(ctx, line, len, keep_line, out);
    }
    // The walker: its result whether it matched or not (unparsed lines get
    // "originalmsg" and "unparsed-data" from it); only a missing object
    // means it ran out of memory.
    fjson_object *json = nullptr;
    ln_normalize(ctx, line, len, &json);
    if (!json) return -1;
    int rc = put_object(out, json, line, len, keep_line);
    fjson_object_put(json);
    return rc;
  } catch (const std::bad_alloc &) {
    return -1;
  }
}
