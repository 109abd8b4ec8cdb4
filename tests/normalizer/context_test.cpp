// Normalizer context: life cycle, bad handles, options and VaderAD state,
// message formatting and location prefix, unparsed binary data, version.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "load_helpers.h"
#include "engines/facade.h"
#include "normalizer/annot.h"
#include "normalizer/rewrite.h"
#include "normalizer/walker.h"
#include "vaderad/turbo.h"

namespace {

TEST(Context, InitCreatesRootAndSets) {
  // A fresh context has its object ID set and a root DAG node with one reference. It also has an
  // annotation set and a rewrite table, but no turbo state until an option asks for it. The node
  // count of one is the root alone.
  TestCtx t;
  ASSERT_NE(t.ctx, nullptr);
  EXPECT_EQ(t.ctx->objID, LN_OBJID_CTX);
  ASSERT_NE(t.ctx->pdag, nullptr);
  EXPECT_EQ(t.ctx->pdag->refcnt, 1);
  EXPECT_NE(t.ctx->pas, nullptr);
  EXPECT_NE(t.ctx->rewrites, nullptr);
  EXPECT_EQ(t.ctx->turbo, nullptr);
  EXPECT_EQ(t.ctx->nNodes, 1u);
  EXPECT_STREQ(ln_version(), "2.1.1");
  EXPECT_EQ(ln_hasAdvancedStats(), 0);
}

TEST(Context, BadHandleIsRefused) {
  // A zeroed struct does not carry LN_OBJID_CTX, so every entry point refuses it with -1. The
  // final check shows that the refused option call did not write opts.
  struct ln_ctx_s fake;
  memset(&fake, 0, sizeof(fake));
  EXPECT_EQ(ln_exitCtx(&fake), -1);
  EXPECT_EQ(ln_exitCtx(nullptr), -1);
  EXPECT_EQ(ln_setCtxOpts(&fake, 4), -1);
  EXPECT_EQ(ln_setDebugCB(&fake, nullptr, nullptr), -1);
  EXPECT_EQ(ln_setErrMsgCB(&fake, nullptr, nullptr), -1);
  EXPECT_EQ(ln_loadSamples(&fake, "x"), -1);
  EXPECT_EQ(ln_loadSamplesFromString(&fake, "rule=:a"), -1);
  EXPECT_EQ(fake.opts, 0u);
}

TEST(Context, OptionsOnlyAddAndTurboStateIsCreatedOnce) {
  TestCtx t;
  // Options are OR-ed in, never replaced: 0x04 and then 0x20 read back as 0x24. Setting 0x20
  // creates the turbo state once, and setting it again keeps the same pointer.
  EXPECT_EQ(ln_setCtxOpts(t.ctx, 0x04), 0);
  EXPECT_EQ(ln_setCtxOpts(t.ctx, 0x20), 0);
  ln_turbo_ctx_t *first = t.ctx->turbo;
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(ln_setCtxOpts(t.ctx, 0x20), 0);
  EXPECT_EQ(t.ctx->turbo, first);
  EXPECT_EQ(ln_getCtxOpts(t.ctx), 0x24u);
  // The stored debug flag is 0 or 1, not the value passed: 3 gives 1 and 2 gives 0.
  ln_enableDebug(t.ctx, 3);
  EXPECT_EQ(t.ctx->debug, 1);
  ln_enableDebug(t.ctx, 2);
  EXPECT_EQ(t.ctx->debug, 0);
}

TEST(Context, TurboCompileAfterLoadIsReportedOnDebugOnly) {
  TestCtx t(LN_CTXOPT_TURBO);
  // Whatever the compile outcome, a load with the turbo option reports it only on the debug sink,
  // never as an error. The plain context reports no compile failure.
  EXPECT_EQ(t.load("rule=:a\n"), 0);
  EXPECT_TRUE(t.errors.empty());
  EXPECT_TRUE(t.hasDebug("turbo VM compilation failed, using recursive walker") ||
              t.hasDebug("turbo VM ready"));
  TestCtx plain;
  EXPECT_EQ(plain.load("rule=:a\n"), 0);
  EXPECT_FALSE(plain.hasDebug("turbo VM compilation failed, using recursive walker"));
}

TEST(Context, MessageFormatting) {
  TestCtx t;
  // A 9000-byte message is cut to 8191 bytes: its start is kept and the last four bytes, from
  // offset 8187, are "...\n".
  ln_errprintf(t.ctx, 0, "%s", std::string(9000, 'x').c_str());
  ASSERT_EQ(t.errors.size(), 1u);
  EXPECT_EQ(t.errors[0].size(), 8191u);
  EXPECT_EQ(t.errors[0].substr(8187), "...\n");
  EXPECT_EQ(t.errors[0].substr(0, 10), std::string(10, 'x'));
  // errors are repeated on the debug sink
  ASSERT_FALSE(t.debug.empty());
  EXPECT_EQ(t.debug.back(), t.errors[0]);

  t.errors.clear();
  // A nonzero errno adds ": " and the system's text for that code after the formatted message.
  ln_errprintf(t.ctx, ENOENT, "open %s", "f");
  EXPECT_EQ(t.errors, std::vector<std::string>{"open f: No such file or directory"});

  t.debug.clear();
  ln_dbgprintf(t.ctx, "n=%d", 5);
  EXPECT_EQ(t.debug, std::vector<std::string>{"n=5"});

  // no sinks: nothing happens
  ln_setErrMsgCB(t.ctx, nullptr, nullptr);
  ln_setDebugCB(t.ctx, nullptr, nullptr);
  ln_errprintf(t.ctx, 0, "dropped");
  ln_dbgprintf(t.ctx, "dropped");
  // The debug vector still holds only "n=5", so neither call reached a callback after both were
  // cleared.
  EXPECT_EQ(t.debug, std::vector<std::string>{"n=5"});
}

TEST(Context, LocationPrefixOnlyWhileLoading) {
  TestCtx t;
  EXPECT_EQ(t.load("rule=:a\nrule=:b\nbad\n"), 0);
  EXPECT_EQ(t.errors,
            std::vector<std::string>{"rulebase file --NO-FILE--[3]: invalid record type detected: 'bad'"});
  EXPECT_EQ(t.ctx->conf_file, nullptr);
  EXPECT_EQ(t.ctx->include_level, 0);
  t.errors.clear();
  ln_errprintf(t.ctx, 0, "after");
  EXPECT_EQ(t.errors, std::vector<std::string>{"after"});
}

TEST(Context, UnparsedDataBinary) {
  struct Case {
    std::string rest;
    uint32_t opts;
    const char *hex; // null: no member
  };
  // A member is added only when the rest holds a control byte, such as 0x01, a tab or 0x7f. The
  // whole rest is then hex-encoded, for example "x\tY" gives 780959. Plain text, empty text, bytes
  // 0xff and 0xfe, and any text under LN_CTXOPT_NO_UNPARSED_BINARY add nothing.
  const std::vector<Case> cases = {
      {"ab", 0, nullptr},
      {std::string("a\x01", 2), 0, "6101"},
      {std::string("\x7f", 1), 0, "7f"},
      {std::string("x\tY", 3), 0, "780959"},
      {std::string("a\x01", 2), LN_CTXOPT_NO_UNPARSED_BINARY, nullptr},
      {"", 0, nullptr},
      {"\xff\xfe", 0, nullptr}, // high bytes are not control bytes
  };
  for (const auto &c : cases) {
    TestCtx t(c.opts);
    fjson_object *json = fjson_object_new_object();
    // The call returns 0 whether or not it adds the member.
    EXPECT_EQ(ln_addUnparsedDataBinaryField(t.ctx, c.rest.data(), c.rest.size(), json), 0);
    fjson_object *v = nullptr;
    const bool has = fjson_object_object_get_ex(json, "unparsed-data-binary", &v);
    EXPECT_EQ(has, c.hex != nullptr) << c.rest;
    if (has && c.hex) {
      EXPECT_STREQ(fjson_object_get_string(v), c.hex);
    }
    fjson_object_put(json);
  }
}

TEST(Context, ExitFreesEverything) {
  // Run under the address sanitizer: types, annotations, rewrite rules,
  // prefix and VaderAD state are all released.
  ln_ctx ctx = ln_initCtx();
  ln_setCtxOpts(ctx, LN_CTXOPT_TURBO);
  // The rulebase fills each part that exit must release: a prefix, a user type, a tagged rule
  // using it, and an annotation for that tag.
  ASSERT_EQ(ln_loadSamplesFromString(ctx,
                                     "prefix=x\ntype=@t:%a:word%\nrule=web:%b:@t% %c:rest%\n"
                                     "annotate=web:+k=\"v\"\n"),
            0);
  EXPECT_EQ(ln_exitCtx(ctx), 0);
}

} // namespace

namespace {

// Contexts that share a loaded rulebase (one per thread) hold none of it
// themselves: the DAG, the rule table and VaderAD's program are the base's,
// each normalizes as the base does from several threads at once, a shared
// rulebase takes no further load, and the sharers go before the base.
TEST(ContextSharing, SharesTheRulebaseAndNormalizesAsTheBase) {
  TestCtx base(LN_CTXOPT_TURBO);
  ASSERT_EQ(base.load("rule=t:%host:word% says %msg:rest%\n"
                      "rule=:x %a:number% %b:ipv4%\n"
                      "annotate=t:+kind=\"say\"\n"),
            0);
  // Sharing is tested with a compiled turbo program, so each sharer must show how that program is
  // handed on.
  ASSERT_EQ(ln_turbo_is_available(base.ctx), 1);
  const std::vector<std::string> lines = {"a says hi there", "x 12 10.0.0.1", "nothing", "x 1 2"};
  // both renders a line through the walker and the turbo text path as one string, for example
  // "null / declined", so a difference from either engine shows up in the comparison.
  auto both = [&](ln_ctx c, const std::string &l) {
    fjson_object *j = nullptr;
    ln_normalize(c, l.data(), l.size(), &j);
    std::string walker = j ? fjson_object_to_json_string(j) : "null";
    fjson_object_put(j);
    char *text = nullptr;
    size_t n = 0;
    std::string turbo = ln_turbo_normalize_to_str(c, l.data(), l.size(), &text, &n) == 0
                            ? std::string(text, n)
                            : "declined";
    free(text);
    return walker + " / " + turbo;
  };
  std::vector<std::string> want;
  // The base's outputs, taken before any context shares it, are the reference for every thread.
  for (const std::string &l : lines) want.push_back(both(base.ctx, l));

  std::vector<ln_ctx> sharers;
  for (int i = 0; i < 3; ++i) sharers.push_back(ln_initCtxSharing(base.ctx));
  for (ln_ctx s : sharers) {
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->pdag, base.ctx->pdag);
    EXPECT_EQ(s->rules, base.ctx->rules);
    ASSERT_NE(s->turbo, nullptr);
    // Each sharer has its own turbo state, but mine.code equals theirs.code, so the compiled
    // program is the base's own.
    EXPECT_NE(s->turbo, base.ctx->turbo);
    ln_program_t mine, theirs;
    ln_turbo_program(s, &mine);
    ln_turbo_program(base.ctx, &theirs);
    EXPECT_EQ(mine.code, theirs.code);
  }
  std::vector<std::thread> threads;
  std::vector<std::vector<std::string>> got(sharers.size() + 1);
  // There is one thread per sharer and one more, t == sharers.size(), on the base itself. Each
  // runs 200 rounds so that concurrent use has time to overlap, but only round 0 is recorded.
  for (size_t t = 0; t <= sharers.size(); ++t)
    threads.emplace_back([&, t] {
      ln_ctx c = t < sharers.size() ? sharers[t] : base.ctx;
      for (int round = 0; round < 200; ++round)
        for (const std::string &l : lines) {
          std::string r = both(c, l);
          if (round == 0) got[t].push_back(r);
        }
    });
  for (std::thread &t : threads) t.join();
  for (const auto &g : got) EXPECT_EQ(g, want);

  // Once shared, neither the base nor a sharer accepts another load.
  EXPECT_EQ(base.load("rule=:y %a:word%\n"), -1);
  EXPECT_EQ(ln_loadSamplesFromString(sharers[0], "rule=:y %a:word%\n"), -1);
  EXPECT_EQ(ln_initCtxSharing(sharers[0]), nullptr); // share the base, not a sharer
  // Sharers are exited first. The base still gives its original output afterwards, so exiting a
  // sharer released nothing of the base.
  for (ln_ctx s : sharers) EXPECT_EQ(ln_exitCtx(s), 0);
  EXPECT_EQ(both(base.ctx, lines[0]), want[0]);
}

} // namespace
