// The engine choice, in one place. A normalizer context runs the walker
// alone, VaderAD with the walker for the lines VaderAD declines (option bit
// 0x20), or VaderAD alone (0x20 with 0x80, strict). The option bits are set
// here, which is where VaderAD is attached to a context; every path that
// normalizes a line (the comparison run, normalize, detect, explain and
// ln_normalize_to_str) asks this module which engine serves it. The
// normalizer and VaderAD below it know nothing of each other's runs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "normalizer/context.h"
#include "vaderad/turbo_vm.h"

// Adds option bits (never removes any). Bit 0x20 attaches VaderAD: each
// later load of the context compiles the rulebase for it, and contexts
// sharing the rulebase share the program. 0; -1 for a bad context;
// LN_RC_NO_MEMORY.
int ln_setCtxOpts(ln_ctx ctx, uint32_t opts);

// The line's result as JSON text (newly allocated, NUL-terminated): VaderAD's
// when it serves the line, else the walker's unless strict. 0, or the
// failing engine's code with *json_str null.
int ln_normalize_to_str(ln_ctx ctx, const char *str, size_t strLen, char **json_str,
                        size_t *json_len);

// Which engines a context's option bits choose.
enum class vdr_engine_mode { walker, vaderad, strict };
vdr_engine_mode vdr_engine_mode_of(ln_ctx ctx);

// True when VaderAD runs on ctx: it is on and compiled the rulebase.
// Otherwise *why (when why is given) says why, never null nor empty.
bool vdr_engine_vaderad_ready(ln_ctx ctx, const char **why);

// Which engine gave a line's result.
enum class vdr_served {
  vaderad, // out->flat, valid until ctx's next line
  walker,  // out->walker, the caller's to put (also when it did not match)
  none,    // VaderAD declined under strict mode, or out of memory
};

struct vdr_engine_out {
  const ln_fast_result_t *flat = nullptr;
  struct fjson_object *walker = nullptr;
  uint32_t rule = 0; // 1-based index in the rule table, 0 when none matched
  bool declined = false; // VaderAD ran on the line and declined it
};

// One line through the engines ctx's options choose: VaderAD first when it
// runs, the walker for the lines it declines unless strict. Strict mode
// without a program (VaderAD declined the rulebase) leaves every line to
// the walker, as ln_normalize_to_str does.
vdr_served vdr_engine_run(ln_ctx ctx, const char *line, size_t len, vdr_engine_out *out);
// The walker alone, for a line whose VaderAD result its caller cannot use.
vdr_served vdr_engine_walk(ln_ctx ctx, const char *line, size_t len, vdr_engine_out *out);
// Like ln_normalize_to_str, and *by (when given) says which engine served.
int vdr_engine_to_str(ln_ctx ctx, const char *line, size_t len, char **json_str,
                      size_t *json_len, vdr_served *by);
