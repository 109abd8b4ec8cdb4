// VaderAD entry points: running a message on a context and handing out its
// result as JSON text, a libfastjson object or the flat result, and the
// result accessors. The writer is turbo_json_write.cpp.
#include "vaderad/turbo_json.h"

#include <libfastjson/json.h>
#include <libfastjson/json_tokener.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vaderad/turbo.h"

namespace {

// Starting size of the context's JSON buffer; the writer grows it when the size estimate for a
// result exceeds it.
constexpr size_t kJsonBufInitial = 8192;

// ---------------------------------------------------------------- running

bool turbo_ready(ln_ctx ctx) {
  // Every entry point checks this: a context needs a compiled program with at least one
  // instruction and a JSON buffer, so a context whose runtime init failed before allocating the
  // buffer is refused.
  return ctx && ctx->objID == LN_OBJID_CTX && ctx->turbo && ctx->turbo->enabled &&
         ctx->turbo->code && ctx->turbo->code_len > 0 && ctx->turbo->json_buf;
}

// Steps shared by the entry points: clear, size the arena, run the VM. 0 when
// the program matched.
int run_message(ln_ctx ctx, const char *str, size_t len) {
  ln_turbo_ctx_t *t = ctx->turbo;
  // A null input with a non-zero length is refused; a null input of length zero runs as the empty
  // string.
  if (!str && len) return -1;
  if (!str) str = "";
  // Result, arena and VM are reset together, so pointers handed out for the previous message stop
  // being valid here.
  ln_fast_result_clear(&t->result);
  t->result.arena = &t->arena;
  ln_arena_reset(&t->arena);
  ln_vm_reset(&t->vm);
  // The arena is sized to twice the input before the run; the SIZE_MAX / 2 test comes first so
  // that 2 * len cannot overflow, e.g. len 1000 ensures 2000 bytes when the capacity is smaller.
  if (len > SIZE_MAX / 2 || (t->arena.capacity < 2 * len && ln_arena_ensure(&t->arena, 2 * len) != 0))
    return -1;
  ln_program_t prog;
  ln_turbo_program(ctx, &prog);
  // The index pointer is set on every run, because the VM is reset before each message.
  t->vm.index = &t->index; // built by the compiler with the program
  int rc = ln_vm_exec(&t->vm, &prog, str, len, &t->result);
  // Any result other than LN_VM_MATCH, an error included, declines the message;
  // ln_turbo_decline_reason later tells which case it was.
  if (rc != LN_VM_MATCH) {
    ln_dbgprintf(ctx, "turbo VM exec returned %d, error: %s", rc,
                 t->vm.error ? t->vm.error : "(none)");
    return -1;
  }
  return 0;
}

// Called only after a message was served, so the statistics count served messages and their bytes
// only.
void count_message(ln_turbo_ctx_t *t, size_t len) {
  ++t->stats.messages_processed;
  t->stats.total_bytes += len;
}

int normalize_to_str(ln_ctx ctx, const char *str, size_t len, char **json_str, size_t *json_len) {
  if (!turbo_ready(ctx) || !json_str) return -1;
  ln_turbo_ctx_t *t = ctx->turbo;
  if (run_message(ctx, str, len) != 0) return -1;
  // A truncated result is declined rather than written without its missing fields.
  if (t->result.flags & LN_RF_TRUNCATED) {
    ln_dbgprintf(ctx, "turbo: result truncated at %d fields, falling back to the walker",
                 static_cast<int>(t->result.n_fields));
    return -1;
  }
  size_t n = 0;
  if (ln_turbo_result_to_json(t, &n) != 0) {
    ln_dbgprintf(ctx, "turbo: the result cannot be written as JSON, declining the message");
    return -1;
  }
  // The writer ends the text with a NUL at json_buf[n], so n + 1 bytes are copied; the copy is
  // needed because json_buf is reused by the next message.
  char *copy = static_cast<char *>(malloc(n + 1));
  if (!copy) return -1;
  memcpy(copy, t->json_buf, n + 1);
  *json_str = copy;
  if (json_len) *json_len = n;
  count_message(t, len);
  return 0;
}

} // namespace

int ln_turbo_runtime_init(ln_turbo_ctx_t *t) {
  if (!t) return -1;
  if (ln_vm_init(&t->vm, &t->arena) != 0) return -1;
  // The index starts empty, which is the state ln_vm_index_build requires.
  t->index = ln_vm_index_t{};
  memset(&t->result, 0, sizeof t->result);
  t->result.arena = &t->arena;
  t->json_buf = static_cast<char *>(malloc(kJsonBufInitial));
  // On this failure the VM is already initialised, but the context stays refused by turbo_ready
  // because json_buf is null.
  if (!t->json_buf) return -1;
  t->json_buf_cap = kJsonBufInitial;
  return 0;
}


void ln_turbo_runtime_free(ln_turbo_ctx_t *t) {
  if (!t) return;
  // The shape cache lives in the VM, so it is cleared before the VM is destroyed.
  ln_turbo_json_shapes_clear(t);
  ln_vm_destroy(&t->vm);
  free(t->json_buf);
  t->json_buf = nullptr;
  t->json_buf_cap = 0;
}

int ln_turbo_normalize_to_str(ln_ctx ctx, const char *str, size_t len, char **json_str,
                              size_t *json_len) {
  // Outputs are cleared first so that every failure leaves them null and zero.
  if (json_str) *json_str = nullptr;
  if (json_len) *json_len = 0;
  return normalize_to_str(ctx, str, len, json_str, json_len);
}

int ln_turbo_normalize(ln_ctx ctx, const char *str, size_t len, struct fjson_object **json) {
  if (!json) return -1;
  *json = nullptr;
  char *text = nullptr;
  size_t n = 0;
  if (ln_turbo_normalize_to_str(ctx, str, len, &text, &n) != 0) return -1;
  fjson_tokener *tok = fjson_tokener_new();
  // The tokener takes an int length; a longer text or a failed tokener allocation gives null and
  // -1.
  fjson_object *o = tok && n <= static_cast<size_t>(INT_MAX)
                        ? fjson_tokener_parse_ex(tok, text, static_cast<int>(n))
                        : nullptr;
  // An object returned while the tokener reports an error is dropped, so only a complete parse is
  // handed out.
  if (o && fjson_tokener_get_error(tok) != fjson_tokener_success) {
    fjson_object_put(o);
    o = nullptr;
  }
  if (tok) fjson_tokener_free(tok);
  free(text);
  *json = o;
  return o ? 0 : -1;
}

int ln_turbo_normalize_raw(ln_ctx ctx, const char *str, size_t len, const ln_fast_result_t **result) {
  if (!result) return -1;
  *result = nullptr;
  // Unlike the text entry points, this one serves a truncated result as well; the caller sees it
  // through ln_fast_result_is_truncated.
  if (!turbo_ready(ctx) || run_message(ctx, str, len) != 0) return -1;
  *result = &ctx->turbo->result;
  count_message(ctx->turbo, len);
  return 0;
}

ln_vm_decline ln_turbo_decline_reason(ln_ctx ctx) {
  // Checks go from the earliest failure to the latest: VM error, then a run that never started,
  // then no rule matched, then truncation; when none applies, only the JSON writer can have
  // failed.
  if (!turbo_ready(ctx)) return ln_vm_decline::none;
  const ln_turbo_ctx_t *t = ctx->turbo;
  if (ln_vm_error(&t->vm)) return ln_vm_decline_reason(&t->vm);
  if (!t->vm.prog) return ln_vm_decline::line_too_long; // the arena could not take it
  if (!t->vm.matched_rule) return ln_vm_decline::no_match;
  if (t->result.flags & LN_RF_TRUNCATED) return ln_vm_decline::too_many_fields;
  return ln_vm_decline::unwritable;
}

ln_fast_result_t *ln_turbo_result(ln_ctx ctx) { return turbo_ready(ctx) ? &ctx->turbo->result : nullptr; }

int ln_turbo_result_owns(ln_ctx ctx, const void *p) {
  if (!ctx || !ctx->turbo || !p) return 0;
  // Either place holds memory that stays valid until the next message on this context.
  return ln_arena_contains(&ctx->turbo->arena, p) || ln_vm_holds_name(&ctx->turbo->vm, p);
}

int ln_turbo_result_add_text(ln_ctx ctx, const char *name, size_t nlen, const char *value,
                             size_t vlen) {
  ln_fast_result_t *r = ln_turbo_result(ctx);
  // The limits match the field's storage: a name length must fit 16 bits, a value length 32 bits,
  // and a full result takes no more fields.
  if (!r || !name || !nlen || nlen > UINT16_MAX || vlen > UINT32_MAX ||
      r->n_fields >= LN_FAST_MAX_FIELDS)
    return -1;
  ln_fast_field_t &f = r->fields[r->n_fields++];
  f = ln_fast_field_t{};
  f.name = name;
  f.name_len = static_cast<uint16_t>(nlen);
  f.type = LN_FTYPE_STRING;
  // The dotted flag is derived from the name itself and is reported by
  // ln_fast_result_get_field_typed.
  f.flags = LN_FF_TEXT | (memchr(name, '.', nlen) ? LN_FF_DOTTED : 0);
  f.v.str.ptr = value;
  f.v.str.len = static_cast<uint32_t>(vlen);
  // The names changed: the shape the VM found for them is not this one.
  ln_vm_shape_changed(&ctx->turbo->vm);
  return 0;
}

int ln_turbo_result_json(ln_ctx ctx, const char **json, size_t *len) {
  ln_fast_result_t *r = ln_turbo_result(ctx);
  if (!r || !json || !len || (r->flags & LN_RF_TRUNCATED)) return -1;
  if (ln_turbo_result_to_json(ctx->turbo, len) != 0) {
    ln_dbgprintf(ctx, "turbo: the result cannot be written as JSON, declining the message");
    return -1;
  }
  *json = ctx->turbo->json_buf;
  return 0;
}

// ---------------------------------------------------------------- accessors

int ln_fast_result_field_count(const ln_fast_result_t *r) { return r ? r->n_fields : 0; }

int ln_fast_result_is_truncated(const ln_fast_result_t *r) {
  return r && (r->flags & LN_RF_TRUNCATED) ? 1 : 0;
}

// Only the two string kinds have text; any other type yields null and zero, which get_field still
// reports with a 0 return.
static bool text_of(const ln_fast_field_t &f, const char **s, size_t *n) {
  if (f.type == LN_FTYPE_STRING) {
    *s = f.v.str.ptr;
    *n = f.v.str.len;
    return true;
  }
  if (f.type == LN_FTYPE_STRING_INLINE) {
    *s = f.v.inl;
    *n = f.inl_len;
    return true;
  }
  *s = nullptr;
  *n = 0;
  return false;
}

int ln_fast_result_get_field(const ln_fast_result_t *r, int idx, const char **name, size_t *nlen,
                             const char **value, size_t *vlen) {
  if (!r || idx < 0 || idx >= r->n_fields) return -1;
  const ln_fast_field_t &f = r->fields[idx];
  if (name) *name = f.name;
  if (nlen) *nlen = f.name_len;
  const char *s;
  size_t n;
  text_of(f, &s, &n);
  if (value) *value = s;
  if (vlen) *vlen = n;
  return 0;
}

int ln_fast_result_get_field_typed(const ln_fast_result_t *r, int idx, const char **name,
                                   size_t *nlen, int *type, int *flags, const char **sval,
                                   size_t *slen, int64_t *ival, double *dval) {
  if (!r || idx < 0 || idx >= r->n_fields) return -1;
  const ln_fast_field_t &f = r->fields[idx];
  if (name) *name = f.name;
  if (nlen) *nlen = f.name_len;
  if (type) *type = f.type;
  // Only the dotted and raw-JSON flags are exposed; other flag bits stay internal.
  if (flags) *flags = f.flags & (LN_FF_DOTTED | LN_FF_RAW_JSON);
  const char *s;
  size_t n;
  text_of(f, &s, &n);
  if (sval) *sval = s;
  if (slen) *slen = n;
  // Ints come out as their value and booleans as 1 or 0; every other type reports 0.
  if (ival) *ival = f.type == LN_FTYPE_INT ? f.v.i : f.type == LN_FTYPE_BOOL ? (f.v.b ? 1 : 0) : 0;
  if (dval) *dval = f.type == LN_FTYPE_DOUBLE ? f.v.d : 0.0;
  return 0;
}

// Searches from the last stored field backwards, so among equal names the newest wins; names match
// by exact length, so "src" does not match "src.ip".
static int newest(const ln_fast_result_t *r, const char *name) {
  if (!r || !name) return -1;
  const size_t n = strlen(name);
  for (int i = r->n_fields - 1; i >= 0; --i)
    if (r->fields[i].name_len == n && memcmp(r->fields[i].name, name, n) == 0) return i;
  return -1;
}

int ln_fast_result_get_string(const ln_fast_result_t *r, const char *name, const char **value,
                              size_t *vlen) {
  int i = newest(r, name);
  const char *s;
  size_t n;
  // Only the newest field of that name is looked at: if it is not text, the result is -1 even when
  // an older text field has the name.
  if (i < 0 || !text_of(r->fields[i], &s, &n)) return -1;
  if (value) *value = s;
  if (vlen) *vlen = n;
  return 0;
}

int ln_fast_result_get_int(const ln_fast_result_t *r, const char *name, int64_t *value) {
  if (!r || !name) return -1;
  const size_t n = strlen(name);
  // Non-int fields are skipped, so with "port" stored first as an int and later as a string, this
  // still finds the int.
  for (int i = r->n_fields - 1; i >= 0; --i) {
    const ln_fast_field_t &f = r->fields[i];
    if (f.type == LN_FTYPE_INT && f.name_len == n && memcmp(f.name, name, n) == 0) {
      if (value) *value = f.v.i;
      return 0;
    }
  }
  return -1;
}

int ln_fast_result_tag_count(const ln_fast_result_t *r) { return r ? r->n_tags : 0; }

const char *ln_fast_result_get_tag(const ln_fast_result_t *r, int idx) {
  // Out-of-range indexes give null rather than failing.
  return r && idx >= 0 && idx < r->n_tags ? r->tags[idx].tag : nullptr;
}

int ln_fast_result_has_tag(const ln_fast_result_t *r, const char *tag) {
  if (!r || !tag) return 0;
  for (int i = 0; i < r->n_tags; ++i)
    if (r->tags[i].tag && strcmp(r->tags[i].tag, tag) == 0) return 1;
  return 0;
}

const char *ln_fast_result_get_rule_id(const ln_fast_result_t *r) { return r ? r->rule_id : nullptr; }

