/*
 * Wires VaderAD, the compiled VM, into the normalizer context and picks which engine serves each
 * line. Setting LN_CTXOPT_TURBO through ln_setCtxOpts creates the turbo context once and installs
 * kVaderAD, whose load hook compiles the rulebase. The mode is walker unless that flag is set, and
 * strict when LN_CTXOPT_TURBO_STRICT is also set. vdr_engine_run and vdr_engine_to_str try VaderAD
 * first when it compiled, fall back to the walker unless strict, and report which engine served.
 */
#include "engines/facade.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "normalizer/walker.h"
#include "vaderad/turbo.h"
#include "vaderad/turbo_json.h"

namespace {

// Rejects null and any object whose objID tag is not the context's.
bool ctx_ok(ln_ctx ctx) { return ctx != nullptr && ctx->objID == LN_OBJID_CTX; }

void vaderad_loaded(ln_ctx ctx) {
  if (!(ctx->opts & LN_CTXOPT_TURBO)) return;
  if (ln_turbo_compile(ctx) == 0)
    ln_dbgprintf(ctx, "turbo VM ready");
  else
    ln_dbgprintf(ctx, "turbo VM compilation failed, using recursive walker");
}

// VaderAD as the normalizer context keeps it.
const ln_engine_ops kVaderAD = {vaderad_loaded, ln_turbo_ctx_share, ln_turbo_ctx_free};

// Needs both the option and a successful compile; with the option but a failed compile the walker
// serves.
bool vaderad_on(ln_ctx ctx) { return (ctx->opts & LN_CTXOPT_TURBO) && ln_turbo_is_available(ctx); }

} // namespace

int ln_setCtxOpts(ln_ctx ctx, uint32_t opts) {
  if (!ctx_ok(ctx)) return -1;
  // Options are only ever OR-ed in; nothing here clears one.
  ctx->opts |= opts;
  // The turbo context is made on the first call that sets the flag; later calls reuse it.
  if ((opts & LN_CTXOPT_TURBO) && ctx->turbo == nullptr) {
    ctx->turbo = ln_turbo_ctx_init();
    if (ctx->turbo == nullptr) return LN_RC_NO_MEMORY;
    ctx->engine = &kVaderAD;
  }
  return 0;
}

vdr_engine_mode vdr_engine_mode_of(ln_ctx ctx) {
  if (!ctx_ok(ctx) || !(ctx->opts & LN_CTXOPT_TURBO)) return vdr_engine_mode::walker;
  // STRICT without TURBO counts as walker mode, because of the check above.
  return ctx->opts & LN_CTXOPT_TURBO_STRICT ? vdr_engine_mode::strict : vdr_engine_mode::vaderad;
}

bool vdr_engine_vaderad_ready(ln_ctx ctx, const char **why) {
  if (ctx_ok(ctx) && ln_turbo_is_available(ctx)) return true;
  if (why) {
    const char *r = ln_turbo_compile_reason(ctx);
    *why = r && *r ? r : "VaderAD is not available for this rulebase";
  }
  return false;
}

vdr_served vdr_engine_walk(ln_ctx ctx, const char *line, size_t len, vdr_engine_out *out) {
  *out = vdr_engine_out{};
  // out was reset above, so on this path flat stays null and rule is whatever the walker reports.
  ln_normalize_with_rule(ctx, line, len, &out->walker, &out->rule);
  return out->walker ? vdr_served::walker : vdr_served::none;
}

vdr_served vdr_engine_run(ln_ctx ctx, const char *line, size_t len, vdr_engine_out *out) {
  *out = vdr_engine_out{};
  const vdr_engine_mode mode = vdr_engine_mode_of(ctx);
  if (mode != vdr_engine_mode::walker && ln_turbo_is_available(ctx)) {
    if (ln_turbo_normalize_raw(ctx, line, len, &out->flat) == 0) {
      out->rule = ln_turbo_matched_rule(ctx);
      return vdr_served::vaderad;
    }
    // Cleared so that a failed VaderAD attempt leaves no result for the caller to read.
    out->flat = nullptr;
    if (mode == vdr_engine_mode::strict) {
      out->declined = true;
      return vdr_served::none;
    }
  }
  const vdr_served by = vdr_engine_walk(ctx, line, len, out);
  // True exactly when VaderAD was on and compiled but the walker answered instead; false in walker
  // mode.
  out->declined = mode != vdr_engine_mode::walker && ln_turbo_is_available(ctx);
  return by;
}

int vdr_engine_to_str(ln_ctx ctx, const char *str, size_t strLen, char **json_str,
                      size_t *json_len, vdr_served *by) {
  if (json_str) *json_str = nullptr;
  if (json_len) *json_len = 0;
  if (by) *by = vdr_served::none;
  if (!ctx_ok(ctx) || !json_str) return -1;
  if (vaderad_on(ctx)) {
    char *s = nullptr;
    size_t n = 0;
    int tr = ln_turbo_normalize_to_str(ctx, str, strLen, &s, &n);
    // A zero return without text counts as a failure and falls through.
    if (tr == 0 && s) {
      *json_str = s;
      if (json_len) *json_len = n;
      if (by) *by = vdr_served::vaderad;
      return 0;
    }
    free(s);
    if (ctx->opts & LN_CTXOPT_TURBO_STRICT) {
      ln_dbgprintf(ctx, "turbo normalize_to_str failed and strict mode is on, not falling back");
      // A zero code with no text becomes -1, so strict failure never reads as success.
      return tr != 0 ? tr : -1;
    }
    ln_dbgprintf(ctx, "turbo normalize_to_str failed, fallback to walker");
  }
  fjson_object *json = nullptr;
  int r = ln_normalize(ctx, str, strLen, &json);
  if (r != 0) {
    if (json) fjson_object_put(json);
    return r;
  }
  // The string belongs to json, so it is copied before json is released.
  const char *txt = fjson_object_to_json_string_ext(json, FJSON_TO_STRING_PLAIN);
  size_t n = txt ? strlen(txt) : 0;
  char *copy = txt ? static_cast<char *>(malloc(n + 1)) : nullptr;
  if (copy) memcpy(copy, txt, n + 1);
  fjson_object_put(json);
  if (!copy) return LN_RC_NO_MEMORY;
  *json_str = copy;
  if (json_len) *json_len = n;
  if (by) *by = vdr_served::walker;
  return 0;
}

int ln_normalize_to_str(ln_ctx ctx, const char *str, size_t strLen, char **json_str,
                        size_t *json_len) {
  // vdr_engine_to_str without telling which engine served.
  return vdr_engine_to_str(ctx, str, strLen, json_str, json_len, nullptr);
}
