// Explaining lines: the nearest rules of an unmatched line, where they
// stopped and what they expected; the rule and field spans of a matched one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/explain.h"
#include "core/normalize.h"
#include "normalizer/rules.h"

namespace {

struct loaded {
  ln_ctx ctx = nullptr;
  explicit loaded(const std::string &rb, vdr_norm_engine engine = VDR_NORM_LEGACY) {
    vdr_sb diag;
    vdr_sb_init(&diag);
    ctx = vdr_norm_ctx_new(rb.c_str(), "t.rb", engine, &diag);
    EXPECT_TRUE(ctx != nullptr && (!diag.buf || !*diag.buf))
        << (diag.buf ? diag.buf : "load failed");
    vdr_sb_free(&diag);
  }
  ~loaded() {
    if (ctx) ln_exitCtx(ctx);
  }
};

std::string expect_text(const vdr_near_rule &n) {
  vdr_sb sb;
  vdr_sb_init(&sb);
  for (size_t i = 0; i < n.expected.size(); ++i) {
    if (i) vdr_sb_puts(&sb, " | ");
    vdr_explain_expect_text(n.expected[i], &sb);
  }
  std::string s = sb.buf ? sb.buf : "";
  vdr_sb_free(&sb);
  return s;
}

struct unmatched_case {
  const char *what;
  std::string rulebase; // after "version=2\n"; rule i is on line i + 1
  std::string line;
  size_t stop;
  // Per nearest rule: "LINE: EXPECTATION", in rulebase order.
  std::vector<std::string> nearest;
};

TEST(Explain, NearestRulesOfUnmatchedLines) {
  const std::vector<unmatched_case> cases = {
      {"literal, stop at the first byte that differs",
       "rule=:sshd: session opened\n", "sshd: session closed", 14, {"2: literal \"opened\""}},
      {"integer family", "rule=:pid %p:number% end\n", "pid x end", 4, {"2: field p (number)"}},
      {"address family: IPv6 where ipv4 is wanted",
       "rule=:from %src:ipv4% port %port:number%\n", "from ::1 port 22", 5,
       {"2: field src (ipv4)"}},
      {"date family", "rule=:%d:date-rfc3164% up\n", "Foo 12 10:00:00 up", 0,
       {"2: field d (date-rfc3164)"}},
      {"structured family", "rule=:data %j:json%\n", "data {\"a\":", 5, {"2: field j (json)"}},
      {"options are named", "rule=:val %v:char-to:x% end\n", "val abc end", 4,
       {"2: field v (char-to {\"extradata\":\"x\"})"}},
      {"text after the rule's end", "rule=:done %n:number%\n", "done 12 more", 7,
       {"2: end of line"}},
      {"alternatives after a shared prefix, both listed at one offset",
       "rule=:a %x:number% z\nrule=:a %y:word% q\n", "a 12 r", 5,
       {"2: literal \"z\"", "3: literal \"q\""}},
      {"only the rules that got furthest",
       "rule=:a %x:number% z\nrule=:a %y:number% q\nrule=:b %y:number%\n", "a 12 zz", 6,
       {"2: end of line"}},
      {"a rule the DAG tries later comes first when the rulebase says so",
       "rule=:%w:word% x\nrule=:%n:number% y\n", "12 q", 3,
       {"2: literal \"x\"", "3: literal \"y\""}},
      {"inside a user-defined type: the path through it",
       "type=@hp:%ip:ipv4%:%port:number%\nrule=:conn %peer:@hp% closed\n", "conn 1.2.3.4:x closed",
       13, {"3: field port (number) in %peer:@hp% (t.rb:2)"}},
      {"an empty line", "rule=:x %n:number%\n", "", 0, {"2: literal \"x \""}},
      {"at most five rules",
       "rule=:k a\nrule=:k b\nrule=:k c\nrule=:k d\nrule=:k e\nrule=:k f\n", "k z", 2,
       {"2: literal \"a\"", "3: literal \"b\"", "4: literal \"c\"", "5: literal \"d\"",
        "6: literal \"e\""}},
  };
  for (const unmatched_case &c : cases) {
    SCOPED_TRACE(c.what);
    loaded l("version=2\n" + c.rulebase);
    ASSERT_TRUE(l.ctx);
    vdr_explainer ex(l.ctx);
    vdr_explanation x;
    ASSERT_EQ(ex.explain(c.line.data(), c.line.size(), x), 0);
    EXPECT_FALSE(x.matched);
    EXPECT_EQ(x.stop, c.stop);
    std::vector<std::string> got;
    for (const vdr_near_rule &n : x.nearest) {
      EXPECT_EQ(n.stop, c.stop);
      got.push_back(std::to_string(ln_ruleGet(l.ctx, n.rule)->line) + ": " + expect_text(n));
    }
    EXPECT_EQ(got, c.nearest);
  }
}

// A matched line names its rule and every field with its type and span; the
// explainer then serves the next line from a clean slate.
TEST(Explain, MatchedLineHasRuleAndSpans) {
  loaded l("version=2\n"
           "rule=:x %n:number%\n"
           "rule=ssh:from %src:ipv4% port %port:number% as %-:word%\n");
  ASSERT_TRUE(l.ctx);
  vdr_explainer ex(l.ctx);
  vdr_explanation x;
  const std::string bad = "from 1.2.3.4 port q as u";
  ASSERT_EQ(ex.explain(bad.data(), bad.size(), x), 0);
  ASSERT_FALSE(x.matched);
  const std::string line = "from 1.2.3.4 port 22 as u";
  ASSERT_EQ(ex.explain(line.data(), line.size(), x), 0);
  ASSERT_TRUE(x.matched);
  EXPECT_EQ(ln_ruleGet(l.ctx, x.rule)->line, 3u);
  EXPECT_TRUE(x.nearest.empty());
  ASSERT_EQ(x.fields.size(), 2u); // "-" keeps no value and is not listed
  EXPECT_EQ(x.fields[0].name, "src");
  EXPECT_EQ(x.fields[0].type, "ipv4");
  EXPECT_EQ(x.fields[0].from, 5u);
  EXPECT_EQ(x.fields[0].to, 12u);
  EXPECT_EQ(x.fields[1].name, "port");
  EXPECT_EQ(x.fields[1].from, 18u);
  EXPECT_EQ(x.fields[1].to, 20u);
}

// A matched line lists the fields inside user-defined types under the field
// that holds them, as the result nests them, and only those of the attempt
// that matched: not those of an alternative inside the type that gave up,
// nor those of a rule the walk left after the type had matched.
TEST(Explain, MatchedLineListsFieldsInsideUserTypes) {
  struct matched_case {
    const char *what;
    std::string rulebase, line;
    std::vector<std::string> fields; // "name type from-to", line order
  };
  const std::string ep = "type=@ep:%ip:ipv4%:%port:number%\n";
  const std::vector<matched_case> cases = {
      {"a type's members", ep + "rule=:from %src:@ep% to %dst:word%\n", "from 1.2.3.4:80 to x",
       {"src @ep 5-15", "src.ip ipv4 5-12", "src.port number 13-15", "dst word 19-20"}},
      {"the alternative that matched", "type=@v:%a:number%-x\ntype=@v:%b:word%\nrule=:v=%val:@v% end\n",
       "v=12-y end", {"val @v 2-6", "val.b word 2-6"}},
      {"the rule that matched", ep + "rule=:%p:@ep% A\nrule=:%q:@ep% B\n", "1.2.3.4:80 B",
       {"q @ep 0-10", "q.ip ipv4 0-7", "q.port number 8-10"}},
      {"members merged by the name '.'", ep + "rule=:%.:@ep% end\n", "1.2.3.4:80 end",
       {"ip ipv4 0-7", "port number 8-10"}},
      {"a type inside a type",
       "type=@addr:%ip:ipv4%\ntype=@ep2:%a:@addr%:%port:number%\nrule=:to %dst:@ep2%\n",
       "to 1.2.3.4:80",
       {"dst @ep2 3-13", "dst.a @addr 3-10", "dst.a.ip ipv4 3-10", "dst.port number 11-13"}},
      {"a field kept by no name", ep + "rule=:%-:@ep% %w:word%\n", "1.2.3.4:80 z", {"w word 11-12"}},
  };
  for (const matched_case &c : cases) {
    SCOPED_TRACE(c.what);
    loaded l("version=2\n" + c.rulebase);
    ASSERT_TRUE(l.ctx);
    vdr_explainer ex(l.ctx);
    vdr_explanation x;
    ASSERT_EQ(ex.explain(c.line.data(), c.line.size(), x), 0);
    ASSERT_TRUE(x.matched);
    std::vector<std::string> got;
    for (const vdr_field_span &f : x.fields)
      got.push_back(f.name + " " + f.type + " " + std::to_string(f.from) + "-" +
                    std::to_string(f.to));
    EXPECT_EQ(got, c.fields);
  }
}

// A matched line names the engine that serves it: VaderAD, or the walker with
// the reason VaderAD declines the line (its structured stores refuse the
// payload whole, its check of the result's names at MATCH, its result).
TEST(Explain, EngineOfMatchedLinesAndVaderADsDeclineReason) {
  const std::string rb = "rule=:KV %kv:name-value-list%\n"
                         "rule=:DOT %.:name-value-list%\n"
                         "rule=:C %c:cef%\n"
                         "rule=:J %.:json%\n"
                         "rule=:W %w:word%\n";
  std::string deep = "k", many;
  for (int i = 0; i < 30; ++i) deep += ".k";
  for (int i = 0; i < 200; ++i) many += " k" + std::to_string(i) + "=v";
  struct engine_case {
    std::string line;
    const char *key; // null: VaderAD serves it
  };
  const std::vector<engine_case> cases = {
      {"KV a=1 b=2 a=3", nullptr},
      {std::string("KV a=x\0y b=2", 12), nullptr}, // a value cut at its zero byte
      {"KV a=1 b=2 ..=3", nullptr},
      {"KV ..=x", nullptr},                        // a lone ".." member is the value
      {"W x", nullptr},
      {"KV a=1 " + deep + "=2", "nesting-too-deep"},
      {"KV" + many, "too-many-fields"},
      {"DOT -=1", "name-operator"},
      {"DOT ..=1", "name-operator"},
      {"DOT a.b=1 a=2", "names-clash"},
      {"DOT tags=1", "names-clash"},
      {"C CEF:0|V|P|1|id|name|5|a=1" + many, "too-many-fields"},
      {"J [1,2]", "not-an-object"},
      {"J {\"-\":1}", "name-operator"},
      // Two members that flatten to one name, and a "." key holding keys
      // that start with '.' (names starting "..."): found by the
      // differential fuzzer.
      {"J {\"x\":{\"n\":\"y\"},\"x.n\":1}", "names-share"},
      {"J {\".\":{\"a\":\"x\"},\".\":{\".b\":\"y\"}}", "name-operator"},
  };
  loaded l(std::string("version=2\n") + rb, VDR_NORM_AUTO);
  ASSERT_NE(l.ctx, nullptr);
  for (const engine_case &c : cases) {
    SCOPED_TRACE(c.line);
    vdr_explainer ex(l.ctx);
    vdr_explanation x;
    ASSERT_EQ(ex.explain(c.line.data(), c.line.size(), x), 0);
    ASSERT_TRUE(x.matched);
    const vdr_engine_choice e = vdr_explain_engine(l.ctx, c.line.data(), c.line.size());
    if (!c.key) {
      EXPECT_STREQ(e.engine, "VaderAD") << e.why;
      EXPECT_EQ(e.key, nullptr);
      continue;
    }
    EXPECT_STREQ(e.engine, "walker");
    EXPECT_STREQ(e.key, c.key) << e.why;
    EXPECT_EQ(e.why.rfind("VaderAD declines this line: ", 0), 0u) << e.why;
  }
}

} // namespace
