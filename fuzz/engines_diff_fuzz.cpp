// Differential fuzzer of the two engines: every line of the input goes
// through the walker and VaderAD on one rulebase, and the run stops (abort)
// on VaderAD JSON that does not parse, on a message only VaderAD matches, or
// on both engines matching with values that differ, as `veldra check` would
// report them. VaderAD declining a message is allowed (the walker serves it).
// Crashes, hangs and sanitizer reports stop it too.
//
// The rulebase is the file named by VELDRA_FUZZ_RULEBASE, by default the
// bundled example.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engines/facade.h"
#include "engines_compare.h"

#ifndef VELDRA_SOURCE_DIR
#define VELDRA_SOURCE_DIR "."
#endif

namespace {

ln_ctx g_ctx = nullptr;
fjson_tokener *g_tok = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  const char *rb = getenv("VELDRA_FUZZ_RULEBASE");
  const std::string path = rb && *rb ? rb : VELDRA_SOURCE_DIR "/examples/linux-syslog.rb";
  g_ctx = ln_initCtx();
  g_tok = fjson_tokener_new();
  if (!g_ctx || !g_tok) abort();
  ln_setCtxOpts(g_ctx, LN_CTXOPT_TURBO | LN_CTXOPT_TURBO_STRICT);
  if (ln_loadSamples(g_ctx, path.c_str()) != 0 || !ln_turbo_is_available(g_ctx)) {
    fprintf(stderr, "engines_diff_fuzz: %s did not load or VaderAD did not compile it\n", path.c_str());
    abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *p = reinterpret_cast<const char *>(data), *end = p + size;
  for (int lines = 0; p < end && lines < 16; ++lines) {
    const char *eol = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
    if (!eol) eol = end;
    std::string line(p, eol);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) engines_fuzz::check_line(g_ctx, g_tok, line);
    p = eol < end ? eol + 1 : end;
  }
  return 0;
}
