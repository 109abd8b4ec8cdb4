// The engine facade: which engine serves a line for each choice of option
// bits, and ln_normalize_to_str as its text form.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "engines/facade.h"
#include "normalizer/context.h"

namespace {

struct Ctx {
  ln_ctx ctx = ln_initCtx();
  Ctx(uint32_t opts, const char *rb) {
    if (opts) EXPECT_EQ(ln_setCtxOpts(ctx, opts), 0);
    EXPECT_EQ(ln_loadSamplesFromString(ctx, rb), 0);
  }
  ~Ctx() { ln_exitCtx(ctx); }
  vdr_served run(const std::string &line, vdr_engine_out *out) const {
    return vdr_engine_run(ctx, line.data(), line.size(), out);
  }
};

// VaderAD serves "rule=:%w:word%"; a maxval above 65535 makes it decline
// the whole rulebase.
constexpr const char *kServed = "version=2\nrule=:a %w:word%\n";
constexpr const char *kDeclined = "version=2\nrule=:a %w:word%\nrule=:n %x:number{\"maxval\":70000}%\n";

TEST(EngineFacade, EachModeServesWithItsEngine) {
  struct Case {
    uint32_t opts;
    const char *rb, *line;
    vdr_engine_mode mode;
    vdr_served by;
    bool declined;
  } cases[] = {
      {0, kServed, "a x", vdr_engine_mode::walker, vdr_served::walker, false},
      {LN_CTXOPT_TURBO, kServed, "a x", vdr_engine_mode::vaderad, vdr_served::vaderad, false},
      {LN_CTXOPT_TURBO | LN_CTXOPT_TURBO_STRICT, kServed, "a x", vdr_engine_mode::strict,
       vdr_served::vaderad, false},
      // A line VaderAD does not match: the walker's unparsed result, or none
      // under strict mode.
      {LN_CTXOPT_TURBO, kServed, "zzz", vdr_engine_mode::vaderad, vdr_served::walker, true},
      {LN_CTXOPT_TURBO | LN_CTXOPT_TURBO_STRICT, kServed, "zzz", vdr_engine_mode::strict,
       vdr_served::none, true},
      // Without a program even strict mode leaves the line to the walker.
      {LN_CTXOPT_TURBO | LN_CTXOPT_TURBO_STRICT, kDeclined, "a x", vdr_engine_mode::strict,
       vdr_served::walker, false},
  };
  for (const Case &k : cases) {
    Ctx c(k.opts, k.rb);
    EXPECT_EQ(vdr_engine_mode_of(c.ctx), k.mode) << k.opts;
    vdr_engine_out out;
    EXPECT_EQ(c.run(k.line, &out), k.by) << k.opts << " " << k.line;
    EXPECT_EQ(out.declined, k.declined) << k.opts << " " << k.line;
    if (k.by == vdr_served::vaderad) {
      ASSERT_NE(out.flat, nullptr);
      EXPECT_EQ(out.rule, 1u);
    }
    if (k.by == vdr_served::walker) {
      ASSERT_NE(out.walker, nullptr);
      fjson_object_put(out.walker);
    }
  }
}

TEST(EngineFacade, ReadinessNamesTheCompilersReason) {
  const char *why = nullptr;
  Ctx walker(0, kServed);
  EXPECT_FALSE(vdr_engine_vaderad_ready(walker.ctx, &why));
  EXPECT_STREQ(why, "VaderAD is not available for this rulebase");
  Ctx declined(LN_CTXOPT_TURBO, kDeclined);
  EXPECT_FALSE(vdr_engine_vaderad_ready(declined.ctx, &why));
  EXPECT_NE(std::string(why).find("maxval 70000"), std::string::npos) << why;
  Ctx served(LN_CTXOPT_TURBO, kServed);
  EXPECT_TRUE(vdr_engine_vaderad_ready(served.ctx, &why));
}

// The text entry point: the same text from either engine for a served line,
// and the engine that served it.
TEST(EngineFacade, TextOfEitherEngine) {
  Ctx w(0, kServed), v(LN_CTXOPT_TURBO, kServed);
  std::string texts[2];
  vdr_served by[2];
  const Ctx *ctxs[2] = {&w, &v};
  for (int i = 0; i < 2; ++i) {
    char *s = nullptr;
    size_t n = 0;
    ASSERT_EQ(vdr_engine_to_str(ctxs[i]->ctx, "a x", 3, &s, &n, &by[i]), 0);
    texts[i].assign(s, n);
    free(s);
  }
  EXPECT_EQ(by[0], vdr_served::walker);
  EXPECT_EQ(by[1], vdr_served::vaderad);
  EXPECT_EQ(texts[0], "{\"w\":\"x\"}");
  EXPECT_EQ(texts[1], texts[0]);
  char *s = nullptr;
  EXPECT_EQ(ln_normalize_to_str(v.ctx, "a x", 3, &s, nullptr), 0);
  EXPECT_STREQ(s, "{\"w\":\"x\"}");
  free(s);
}

} // namespace
