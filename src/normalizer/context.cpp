// Normalizer context: life cycle, option bits, the two message sinks, the
// load entry points and the hexadecimal copy of unparsed binary data.
#include "normalizer/context.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "normalizer/annot.h"
#include "normalizer/pdag.h"
#include "normalizer/rewrite.h"
#include "normalizer/rules.h"
#include "normalizer/samp.h"

namespace {

// Size of every message buffer including its NUL; longer messages are cut by fmt_msg.
constexpr size_t kMsgBuf = 8192;

// Formats into buf (kMsgBuf bytes). When the full text does not fit, its last
// four bytes become "...\n". Returns the length of the text in buf.
size_t fmt_msg(char *buf, const char *fmt, va_list ap) {
  // vsnprintf returns the length the full text would have had, so a result of kMsgBuf or more
  // means the text was cut; a negative result is an output error and yields an empty message.
  int n = vsnprintf(buf, kMsgBuf, fmt, ap);
  if (n < 0) {
    buf[0] = '\0';
    return 0;
  }
  if (static_cast<size_t>(n) >= kMsgBuf) {
    // Five bytes are copied, the NUL included, into the last positions: with kMsgBuf 8192 the text
    // is 8191 bytes and ends in "...\n".
    memcpy(buf + kMsgBuf - 5, "...\n", 5);
    return kMsgBuf - 1;
  }
  return static_cast<size_t>(n);
}

// Variadic form of fmt_msg, used to wrap an already formatted message; the attribute lets the
// compiler check the arguments against the format.
size_t fmt_msg2(char *buf, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
size_t fmt_msg2(char *buf, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  size_t n = fmt_msg(buf, fmt, ap);
  va_end(ap);
  return n;
}

// strerror_r comes in a GNU flavour (returns the text) and an XSI flavour
// (returns 0 and fills the buffer); accept either.
[[maybe_unused]] const char *err_text(int r, const char *buf) { return r == 0 ? buf : "Unknown error"; }
// Chosen when strerror_r returns the text pointer itself.
[[maybe_unused]] const char *err_text(const char *r, const char *) { return r; }

// ln_exitCtx sets objID to 0 first, so every entry point that checks this rejects a context being
// torn down.
bool ctx_ok(ln_ctx ctx) { return ctx != nullptr && ctx->objID == LN_OBJID_CTX; }

// A rulebase that is shared is read by other contexts (threads): it is not
// loaded into again.
bool can_load(ln_ctx ctx) { return ctx_ok(ctx) && !ctx->shared; }

// Steps shared by both loaders once the reader is done.
int finish_load(ln_ctx ctx, int r) {
  // A reader failure is passed on unchanged; binding and compiling follow only a complete load.
  if (r != 0) return r;
  // run_load has already undone its own increment, so a level above 0 means this load runs inside
  // another one; only the outermost call binds the rewrite tables.
  if (ctx->include_level == 0) {
    // The counter tells whether ln_rewrite_bind already reported why it failed; the generic
    // message is added only when it did not.
    const unsigned long before = ln_errCount();
    r = ln_rewrite_bind(ctx);
    if (r != 0) {
      if (ln_errCount() == before)
        ln_errprintf(ctx, 0, "rewrite tables could not be bound (error %d)", r);
      return r;
    }
  }
  // Runs after every successful load call, nested ones included, whenever an engine is attached.
  if (ctx->turbo != nullptr && ctx->engine != nullptr) ctx->engine->loaded(ctx);
  return 0;
}

} // namespace

ln_ctx ln_initCtx(void) {
  // calloc zeroes every field, so the options, turbo, engine, base, shared and the counters start
  // at 0 or null.
  auto *ctx = static_cast<ln_ctx>(calloc(1, sizeof(struct ln_ctx_s)));
  if (ctx == nullptr) return nullptr;
  ctx->objID = LN_OBJID_CTX;
  ctx->pdag = ln_newPDAG(ctx);
  ctx->pas = ctx->pdag ? ln_newAnnotSet(ctx) : nullptr;
  ctx->rewrites = ctx->pas ? ln_newRewriteSet(ctx) : nullptr;
  // Each part is made only when the previous one was, so testing rewrites alone catches a failure
  // at any of the three steps.
  if (ctx->rewrites == nullptr) {
    ln_deleteAnnotSet(ctx->pas);
    ln_pdagDelete(ctx->pdag);
    free(ctx);
    return nullptr;
  }
  return ctx;
}

ln_ctx ln_initCtxSharing(ln_ctx base) {
  // A context that already borrows a rulebase cannot be the base of another one.
  if (!ctx_ok(base) || base->base) return nullptr;
  auto *ctx = static_cast<ln_ctx>(calloc(1, sizeof(struct ln_ctx_s)));
  if (ctx == nullptr) return nullptr;
  ctx->objID = LN_OBJID_CTX;
  ctx->base = base;
  ctx->pdag = base->pdag;
  ctx->pas = base->pas;
  ctx->rewrites = base->rewrites;
  ctx->nNodes = base->nNodes;
  // The option bits are copied once; later changes to base are not seen.
  ctx->opts = base->opts;
  ctx->type_pdags = base->type_pdags;
  ctx->nTypes = base->nTypes;
  ctx->version = base->version;
  ctx->rules = base->rules;
  // With VaderAD attached, the new context gets its own runtime state from share while the ops
  // pointer is shared; out of memory there fails the whole call.
  if (base->turbo && base->engine) {
    ctx->engine = base->engine;
    ctx->turbo = base->engine->share(base);
    if (ctx->turbo == nullptr) {
      free(ctx);
      return nullptr;
    }
  }
  // Both sides are marked, so can_load refuses further loads on either one.
  base->shared = 1;
  ctx->shared = 1;
  return ctx;
}

int ln_exitCtx(ln_ctx ctx) {
  if (!ctx_ok(ctx)) return -1;
  ln_dbgprintf(ctx, "exitCtx %p", static_cast<void *>(ctx));
  // Cleared before teardown, so ctx_ok fails from here on.
  ctx->objID = 0;
  if (ctx->turbo && ctx->engine) ctx->engine->release(ctx->turbo);
  ctx->turbo = nullptr;
  // A sharing context owns only its struct and its VaderAD state; the DAGs, types and tables stay
  // with base.
  if (ctx->base) { // the rulebase is the base context's
    free(ctx);
    return 0;
  }
  ctx->ptree = nullptr; // no version-1 engine in this tool
  ln_pdagDelete(ctx->pdag);
  ctx->pdag = nullptr;
  for (int i = 0; i < ctx->nTypes; ++i) {
    free(ctx->type_pdags[i].name);
    ln_pdagDelete(ctx->type_pdags[i].pdag);
  }
  free(ctx->type_pdags);
  ctx->type_pdags = nullptr;
  ctx->nTypes = 0;
  if (ctx->rulePrefix) es_deleteStr(ctx->rulePrefix);
  ln_deleteAnnotSet(ctx->pas);
  ln_deleteRewriteSet(ctx->rewrites);
  ln_ruleTableFree(ctx);
  free(ctx);
  return 0;
}

// A bad context reads as 0, the same as a context with no options.
uint32_t ln_getCtxOpts(ln_ctx ctx) { return ctx_ok(ctx) ? ctx->opts : 0; }

int ln_setDebugCB(ln_ctx ctx, ln_msg_cb cb, void *cookie) {
  if (!ctx_ok(ctx)) return -1;
  ctx->dbgCB = cb;
  ctx->dbgCookie = cookie;
  return 0;
}

int ln_setErrMsgCB(ln_ctx ctx, ln_msg_cb cb, void *cookie) {
  if (!ctx_ok(ctx)) return -1;
  ctx->errmsgCB = cb;
  ctx->errmsgCookie = cookie;
  return 0;
}

void ln_enableDebug(ln_ctx ctx, int i) {
  // Only the low bit is kept: 2 turns debugging off and 3 turns it on.
  if (ctx_ok(ctx)) ctx->debug = static_cast<uint8_t>(i & 1);
}

namespace {

// One load call: names the input for message prefixes, counts the nesting
// level while the reader runs, then binds and compiles (finish_load).
template <class Reader>
int run_load(ln_ctx ctx, const char *conf_name, Reader read) {
  // The name is copied because message prefixes read conf_file while the reader runs.
  char *copy = strdup(conf_name);
  if (copy == nullptr) return LN_RC_NO_MEMORY;
  ctx->conf_file = copy;
  ctx->conf_ln_nbr = 0;
  ++ctx->include_level;
  int r;
  // Out-of-memory raised inside the reader becomes LN_RC_NO_MEMORY, so no exception leaves these
  // C-style entry points.
  try {
    r = read();
  } catch (const std::bad_alloc &) {
    r = LN_RC_NO_MEMORY;
  }
  --ctx->include_level;
  ctx->conf_file = nullptr;
  free(copy);
  return finish_load(ctx, r);
}

} // namespace

int ln_loadSamples(ln_ctx ctx, const char *file) {
  if (!can_load(ctx)) return -1;
  // A null file name gives 1, unlike the -1 returned for an unusable context.
  if (file == nullptr) return 1;
  return run_load(ctx, file, [&] { return ln_sampLoad(ctx, file); });
}

int ln_loadSamplesFromString(ln_ctx ctx, const char *text) {
  if (!can_load(ctx)) return -1;
  return run_load(ctx, "--NO-FILE--", [&] { return ln_sampLoadFromString(ctx, text); });
}

int ln_loadSamplesFromText(ln_ctx ctx, const char *text, const char *name) {
  if (!can_load(ctx)) return -1;
  if (text == nullptr || name == nullptr) return 1;
  return run_load(ctx, name, [&] { return ln_sampLoadText(ctx, name, text, strlen(text)); });
}

int ln_addUnparsedDataBinaryField(ln_ctx ctx, const char *str, size_t len,
                                  struct fjson_object *json) {
  // Returns 0 without adding anything when the option forbids it or when there is no text.
  if (ctx == nullptr || (ctx->opts & LN_CTXOPT_NO_UNPARSED_BINARY) || str == nullptr || len == 0)
    return 0;
  bool binary = false;
  for (size_t i = 0; i < len; ++i) {
    const auto c = static_cast<unsigned char>(str[i]);
    // Bytes below 32 and 127 count as binary; bytes 128 to 255 do not.
    if (c < 32 || c == 127) {
      binary = true;
      break;
    }
  }
  if (!binary) return 0;
  // This bound keeps the hex length within int for the cast below: 1073741823 bytes give
  // 2147483646 hex characters.
  if (len > 1073741823u) return -1002;
  if (json == nullptr) return -1;
  static const char hex[] = "0123456789abcdef";
  char *buf = static_cast<char *>(malloc(len * 2 + 1));
  if (buf == nullptr) return -1;
  for (size_t i = 0; i < len; ++i) {
    const auto c = static_cast<unsigned char>(str[i]);
    // High nibble first, so byte 0x0a becomes "0a".
    buf[2 * i] = hex[c >> 4];
    buf[2 * i + 1] = hex[c & 0x0f];
  }
  buf[2 * len] = '\0';
  fjson_object *v = fjson_object_new_string_len(buf, static_cast<int>(len * 2));
  free(buf);
  if (v == nullptr) return -1;
  fjson_object_object_add(json, "unparsed-data-binary", v);
  return 0;
}

const char *ln_version(void) { return "2.1.1"; }

int ln_hasAdvancedStats(void) { return 0; }

void ln_dbgprintf(ln_ctx ctx, const char *fmt, ...) {
  // With no debug sink, nothing is formatted.
  if (ctx == nullptr || ctx->dbgCB == nullptr) return;
  char buf[kMsgBuf];
  va_list ap;
  va_start(ap, fmt);
  size_t n = fmt_msg(buf, fmt, ap);
  va_end(ap);
  ctx->dbgCB(ctx->dbgCookie, buf, n);
}

namespace {
// Per thread, so a loader's before/after comparison counts only messages raised on its own thread.
thread_local unsigned long g_err_count = 0;
} // namespace

unsigned long ln_errCount(void) { return g_err_count; }

void ln_errprintf(ln_ctx ctx, int eno, const char *fmt, ...) {
  // Counted before the sink check, so errors are counted even when no sink is set.
  ++g_err_count;
  if (ctx == nullptr || ctx->errmsgCB == nullptr) return;
  char msg[kMsgBuf];
  va_list ap;
  va_start(ap, fmt);
  size_t n = fmt_msg(msg, fmt, ap);
  va_end(ap);
  const char *text = msg;
  char withErr[kMsgBuf];
  if (eno != 0) {
    char ebuf[256] = "";
    // ebuf starts empty, so the XSI form has defined text even when strerror_r leaves the buffer
    // alone.
    const char *etxt = err_text(strerror_r(eno, ebuf, sizeof(ebuf)), ebuf);
    // A message "open failed" with eno ENOENT becomes "open failed: No such file or directory".
    n = fmt_msg2(withErr, "%s: %s", msg, etxt);
    text = withErr;
  }
  char located[kMsgBuf];
  // While a load is running, the file and line are put in front, as in "rulebase file r.rb[12]:
  // ...".
  if (ctx->conf_file != nullptr) {
    n = fmt_msg2(located, "rulebase file %s[%d]: %s", ctx->conf_file,
                 static_cast<int>(ctx->conf_ln_nbr), text);
    text = located;
  }
  ctx->errmsgCB(ctx->errmsgCookie, text, n);
  // Each error also goes to the debug sink, so the debug log shows errors in sequence.
  ln_dbgprintf(ctx, "%s", text);
}
