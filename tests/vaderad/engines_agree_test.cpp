// Both engines on small rulebases whose names collide: with each other
// ("a" beside "a.b"), with the rule tags, with the name operators (".",
// "..", "..."), across user-defined types, annotations and structured
// payloads, and on rules that end where a shorter rule ends. VaderAD must give
// the walker's result or decline the line (a coverage gap: the walker serves
// it); the comparison run is the judge, as in `veldra check`.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/veldra.h"

namespace {

enum Expect {
  SERVED,      // VaderAD gives the walker's result
  SERVED_OR_GAP // or declines the line
};

struct Case {
  const char *name;
  const char *rulebase; // after the version header
  const char *line;
  Expect expect;
};

std::string nested(int levels) {
  return "j " + std::string(static_cast<size_t>(levels), '[') + std::string(static_cast<size_t>(levels), ']');
}

void check_case(const Case &c, const std::string &line) {
  SCOPED_TRACE(c.name);
  const std::string rb = std::string("version=2\n") + c.rulebase;
  char *err = nullptr;
  vdr_config cfg{};
  cfg.keep_json = 1;
  vdr_run *run = vdr_run_new(rb.c_str(), &cfg, &err);
  ASSERT_NE(run, nullptr) << (err ? err : "");
  ASSERT_EQ(vdr_run_turbo_available(run), 1) << vdr_run_diagnostics(run, VDR_ENGINE_TURBO);
  vdr_run_samples(run, (line + "\n").c_str(), nullptr, nullptr);
  size_t n = 0;
  const vdr_result *res = vdr_run_results(run, &n);
  ASSERT_EQ(n, 1u);
  const vdr_result &r = res[0];
  const std::string texts = std::string("\nwalker:  ") + (r.legacy_json ? r.legacy_json : "") +
                            "\nVaderAD: " + (r.turbo_json ? r.turbo_json : "");
  EXPECT_TRUE(r.legacy_json && !strstr(r.legacy_json, "\"unparsed-data\"")) << texts; // the walker matched
  const bool served = r.status == VDR_STATUS_MATCH || r.status == VDR_STATUS_EQUIVALENT;
  if (c.expect == SERVED) {
    EXPECT_TRUE(served) << vdr_status_name(r.status) << texts;
    EXPECT_EQ(r.turbo_rule, r.legacy_rule) << texts; // the same rule's tags and annotations
  } else {
    // A decline, reported as the name the walker's result holds twice when
    // it holds one.
    const bool declined = r.status == VDR_STATUS_COVERAGE_GAP ||
                          (r.status == VDR_STATUS_DUP_FIELD && !r.turbo_json);
    EXPECT_TRUE(served || declined) << vdr_status_name(r.status) << texts;
  }
  vdr_run_free(run);
  vdr_free(err);
}

TEST(EnginesAgree, NamesThatCollideAndShallowerEnds) {
  const Case cases[] = {
      // A field named ".." inside a user-defined type: alone it stands for
      // the type's object, beside other fields it is a member "..".
      {"dotdot alone", "type=@one:%..:word%\nrule=:t %y:@one% end\n", "t p end", SERVED},
      {"dotdot beside b", "type=@two:%..:word% %b:word%\nrule=:t %y:@two% end\n", "t p q end", SERVED_OR_GAP},
      {"dotdot in a merged type", "type=@b:%..:word%\ntype=@a:%.:@b%\nrule=:%y:@a%\n", "p", SERVED},
      {"dotdot type in a type", "type=@k:%k:word%\ntype=@a:%..:@k%\nrule=:%y:@a%\n", "p", SERVED},
      {"dotdot type beside a field", "type=@k:%k:word%\ntype=@a:%..:@k% %b:word%\nrule=:%y:@a%\n", "p q",
       SERVED_OR_GAP},
      // A terminal node at the end of the input ends the walk in place of a
      // deeper one reached over nothing: its tags and annotations, not the
      // deeper rule's.
      {"shallower end", "rule=t1:x %a:word%\nrule=t2:x %a:word%%r:rest%\n", "x abc", SERVED},
      {"shallower end, annotated",
       "rule=t1:x %a:word%\nrule=t2:x %a:word%%r:rest%\nannotate=t1:+k=\"1\"\nannotate=t2:+k=\"2\"\n", "x abc",
       SERVED},
      {"shallowest of three", "rule=t1:x %a:word%\nrule=t2:x %a:word%%r:rest%\nrule=t3:x %a:word%%r:rest%%s:rest%\n",
       "x abc", SERVED},
      {"shallower end beside a deeper dotted name", "rule=t1:x %a:word%\nrule=t2:x %a:word%%a.b:rest%\n",
       "x abc", SERVED_OR_GAP},
      {"deeper end when input remains", "rule=t1:x %a:word%\nrule=t2:x %a:word% %r:rest%\n", "x abc def", SERVED},
      // The divergences a rulebase fuzzer found, one rulebase and one line each.
      {"scalar beside dotted", "rule=:%a:word% %a.c:word%\n", "x y", SERVED_OR_GAP},
      {"annotation beside dotted field", "rule=t:%a.b:word%\nannotate=t:+a=\"v\"\n", "p", SERVED_OR_GAP},
      {"scalar beside type", "type=@t:%k:word%\nrule=:%n:word% %n:@t%\n", "p q", SERVED_OR_GAP},
      {"annotation replaces a type", "type=@t:%k:word%\nrule=t:%a:@t%\nannotate=t:+a=\"v\"\n", "p",
       SERVED_OR_GAP},
      {"annotation inside a type", "type=@t:%k:word%\nrule=t:%a:@t%\nannotate=t:+a.k=\"v\"\n", "p",
       SERVED_OR_GAP},
      {"merged type beside type", "type=@t:%b:word%\nrule=:%.:@t% %b:@t%\n", "p q", SERVED_OR_GAP},
      {"three dots", "rule=:%...:word%\n", "p", SERVED_OR_GAP},
      {"four dots", "rule=:%....:word%\n", "p", SERVED_OR_GAP},
      {"three dots in a type", "type=@t:%...:word%\nrule=:%x:@t%\n", "p", SERVED_OR_GAP},
      {"type named dotdot", "type=@t:%k:word%\nrule=:%..:@t%\n", "p", SERVED_OR_GAP},
      {"key=value named dotdot", "rule=:%..:name-value-list%\n", "k=v", SERVED_OR_GAP},
      {"field under tags", "rule=t:%tags.x:word%\n", "p", SERVED_OR_GAP},
      {"annotation under tags", "rule=t:%a:word%\nannotate=t:+tags.x=\"v\"\n", "p", SERVED_OR_GAP},
      {"field named event.tags", "rule=t:%event.tags:word%\n", "p", SERVED_OR_GAP},
      {"dot scalar", "rule=:%.:word%\n", "p", SERVED_OR_GAP},
      {"annotation named dotdot", "rule=t:%a:word%\nannotate=t:+..=\"v\"\n", "p", SERVED_OR_GAP},
      // A name bound twice: the walker's object holds it twice.
      {"one name twice", "rule=:%a:word% %a:word%\n", "x y", SERVED_OR_GAP},
      {"one name twice through a merged repeat",
       "rule=:%{\"name\":\".\",\"type\":\"repeat\",\"parser\":[{\"type\":\"number\",\"name\":\"a\"},"
       "{\"type\":\"literal\",\"text\":\":\"},{\"type\":\"word\",\"name\":\"a\"}],"
       "\"while\":{\"type\":\"literal\",\"text\":\",\"}}% %a:word% %a:word%\n",
       "0:w0 p p", SERVED_OR_GAP},
      // Two members of one name that hold objects: the walker keeps both (or
      // the merge replaces one), the writer would merge their members.
      {"two payloads of one name", "rule=:%n:json% %n:cef%\n", "{\"a\":{\"b\":1}} CEF:0|V|P|1.0|100|Name|5|",
       SERVED_OR_GAP},
      {"type and payload of one name", "type=@t:x%e:ipv6%\nrule=:%m:@t% %m:json% %a:word%\n",
       "x::1 {\"a\":{\"b\":1}} p", SERVED_OR_GAP},
      {"merged payload and a payload", "rule=:%.:json% %n:cef%\n", "{\"n\":{\"a\":1}} CEF:0|V|P|1.0|100|Name|5|",
       SERVED_OR_GAP},
      {"two payloads named dotdot", "rule=:%..:name-value-list{\"assignator\":\":\"}%%..:name-value-list%\n",
       "n:x.y ..:n=v a=v", SERVED_OR_GAP},
      {"type named with three dots", "type=@t:=%a:word%\nrule=:%...:@t%\n", "=p", SERVED_OR_GAP},
      {"payloads of different names", "rule=:%n:json% %m:cef%\n", "{\"a\":{\"b\":1}} CEF:0|V|P|1.0|100|Name|5|",
       SERVED},
      // The common shapes stay served.
      {"annotation replaces a field", "rule=t:%a:word%\nannotate=t:+a=\"v\"\n", "p", SERVED},
      {"dotted fields", "rule=t:%a.b:word% %a.c:word%\nannotate=t:+x.y=\"v\"\n", "p q", SERVED},
      {"type fields", "type=@t:%k:word% %j:word%\nrule=:%a:@t% %b:word%\n", "p q r", SERVED},
  };
  for (const Case &c : cases) check_case(c, c.line);
}

// A json payload is matched by the walker as deep as a walk may go; VaderAD
// writes the shallow ones and declines the deep ones.
TEST(EnginesAgree, DeepJsonStaysMatched) {
  const Case shallow{"json", "rule=:j %p:json%\n", "", SERVED};
  check_case(shallow, nested(29));
  const Case deep{"json", "rule=:j %p:json%\n", "", SERVED_OR_GAP};
  for (int levels : {30, 32, 33, 40, 500}) {
    SCOPED_TRACE(levels);
    check_case(deep, nested(levels));
  }
}

} // namespace
