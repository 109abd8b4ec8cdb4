// The spec emitter: every refusal and its message, the exact text emitted,
// and the round trip that matters most: what is emitted loads in both
// engines and matches a sample built from its segments with exactly the
// named fields and the annotations.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/veldra.h"

namespace {

// rc is 0 when a rulebase is emitted and -1 when the spec is refused; text holds whichever output
// was produced.
struct emitted {
  int rc;
  std::string text; // the rulebase, or the message
};

// Checks that exactly one of the two outputs is set, copies it into a std::string and frees both,
// so callers compare plain strings.
emitted emit(const char *spec) {
  char *rb = nullptr, *err = nullptr;
  emitted e{vdr_spec_emit(spec, &rb, &err), ""};
  if (e.rc == 0) {
    EXPECT_EQ(err, nullptr);
    e.text = rb ? rb : "";
  } else {
    EXPECT_EQ(rb, nullptr);
    e.text = err ? err : "";
  }
  vdr_free(rb);
  vdr_free(err);
  return e;
}

// Lets cases built with std::string concatenation call emit directly.
emitted emit(const std::string &spec) { return emit(spec.c_str()); }

// A spec with one segment (given as JSON text) after a literal.
std::string one(const std::string &seg, const std::string &rest = "") {
  // For example one("{\"field\":\"user.name\"}") gives {"tag":"t","segments":[{"literal":"x
  // "},{"field":"user.name"}]}. Segments are numbered from 0 in messages, so the literal is
  // segment 0 and seg is segment 1. rest is placed after the array, for annotations.
  return "{\"tag\":\"t\",\"segments\":[{\"literal\":\"x \"}," + seg + "]" + rest + "}";
}

TEST(SpecEmit, Refusals) {
  // Tag checks come before format and segments, so a spec with segments but no tag still reports
  // the tag.
  const std::string tag_msg = "tag must be lower snake_case (a-z, digit, underscore), 1 to 62 characters";
  // 65 literal segments, one more than the 64 allowed.
  std::string many = "{\"tag\":\"t\",\"segments\":[";
  for (int i = 0; i < 65; ++i) many += std::string(i ? "," : "") + "{\"literal\":\"a\"}";
  many += "]}";
  // event.kind plus 32 labels makes 33 annotations, which the emitter refuses.
  std::string many_ann = "{\"event.kind\":\"a\"";
  for (int i = 0; i < 32; ++i) many_ann += ",\"labels.k" + std::to_string(i) + "\":\"v\"";
  many_ann += "}";
  // A valid while descriptor, so each repeat case reaches the parser check it is testing.
  const std::string repeat_ok_while = ",\"while\":{\"type\":\"literal\",\"text\":\",\"}";
  struct Case {
    std::string spec;
    std::string msg;
  } cases[] = {
      {"", "spec JSON is empty"},
      {"[1]", "spec is not a JSON object"},
      {"{\"tag\":\"t\"", "spec is not a JSON object"},
      {"{\"tag\":\"t\"} x", "spec is not a JSON object"},
      {one("{\"literal\":\"a\\u0000b\"}"), "spec holds a zero byte (\\u0000) in a string"},
      {"{\"segments\":[]}", tag_msg},
      {"{\"tag\":5}", tag_msg},
      {"{\"tag\":\"Bad\"}", tag_msg},
      {"{\"tag\":\"1ab\"}", tag_msg},
      {"{\"tag\":\"" + std::string(63, 'a') + "\"}", tag_msg},
      {"{\"tag\":\"t\",\"format\":1}", "format must be a string"},
      {"{\"tag\":\"t\",\"format\":\"json\"}",
       "format json is not in F v1 (text specs only; json mode comes later)"},
      {"{\"tag\":\"t\"}", "spec has no segments array"},
      {"{\"tag\":\"t\",\"segments\":{}}", "spec has no segments array"},
      {"{\"tag\":\"t\",\"segments\":[]}", "spec has no segments"},
      {many, "spec has more than 64 segments"},
      {one("\"x\""), "segment 1 is not an object"},
      {one("{\"field\":\"message\",\"type\":\"rest\"},{\"literal\":\"y\"}"),
       "segment 2: rest must be the last segment"},
      {one("{\"literal\":\"\"}"), "segment 1: empty literal"},
      {one("{\"literal\":\"100%\"}"), "segment 1: literal cannot contain '%' (that starts a field)"},
      {one("{\"literal\":\"a\\tb\"}"), "segment 1: literal has a control byte"},
      {one("{\"type\":\"word\"}"),
       "segment 1 has neither \"field\" (a field name) nor \"literal\" (a text)"},
      {one("{\"name\":\"user.name\",\"type\":\"word\"}"),
       "segment 1: the key of the field name is \"field\", not \"name\""},
      {one("{\"field\":\"\"}"), "segment 1: field name is empty"},
      {one("{\"field\":\"user.name\",\"type\":7}"), "segment 1: type must be a string"},
      {one("{\"field\":\"user.name\",\"type\":\"regex\"}"),
       "segment 1: type 'regex' is not a spec type (known: word, alpha, string, rest, char-to, "
       "char-sep, string-to, quoted-string, number, hexnumber, float, whitespace, ipv4, ipv6, "
       "mac48, date-rfc3164, date-rfc5424, date-iso, time-24hr, time-12hr, duration, "
       "kernel-timestamp, json, cef, cee-syslog, name-value-list, v2-iptables, checkpoint-lea, "
       "cisco-interface-spec, repeat, @optional_priority, @optional_observer_pid)"},
      {one("{\"field\":\"srcip\"}"), "segment 1: field 'srcip' is not in ECS 9.5.0"},
      {one("{\"field\":\"@timestamp\",\"type\":\"date-iso\",\"delim\":[]}"),
       "segment 1: delim must be a string"},
      {one("{\"field\":\"user.name\",\"type\":\"char-to\",\"delim\":\":\"}"),
       "segment 1: char-to delimiter cannot be '%', ':', or a control byte"},
      {one("{\"field\":\"user.name\",\"type\":\"char-sep\",\"delim\":\"\\t\"}"),
       "segment 1: char-sep delimiter cannot be '%', ':', or a control byte"},
      {one("{\"field\":\"user.name\",\"type\":\"char-to\",\"delim\":\", \"}"),
       "segment 1: char-to delimiter must be one ASCII character"},
      {one("{\"field\":\"user.name\",\"type\":\"char-to\",\"delim\":\"\xc3\xa9\"}"),
       "segment 1: char-to delimiter must be one ASCII character"},
      {one("{\"field\":\"user.name\",\"type\":\"string-to\",\"delim\":\"-\"}"),
       "segment 1: string-to delimiter must be at least 2 characters (a one-character delimiter "
       "never matches on either engine)"},
      {one("{\"field\":\"user.name\",\"type\":\"string-to\"}"),
       "segment 1: string-to delimiter must be at least 2 characters (a one-character delimiter "
       "never matches on either engine)"},
      {one("{\"field\":\"user.name\",\"type\":\"string-to\",\"delim\":\"a:b\"}"),
       "segment 1: string-to delimiter cannot contain '%', ':', or a control byte"},
      {one("{\"field\":\"acme.list\",\"type\":\"repeat\"}"),
       "segment 1: repeat needs a repeat object with parser and while"},
      {one("{\"field\":\"acme.list\",\"type\":\"repeat\",\"repeat\":[]}"),
       "segment 1: repeat needs a repeat object with parser and while"},
      {one("{\"field\":\"acme.list\",\"type\":\"repeat\",\"repeat\":{\"parser\":{}}}"),
       "segment 1: repeat.parser and repeat.while are required"},
      {one("{\"field\":\"acme.list\",\"type\":\"repeat\",\"repeat\":{\"parser\":\"word\"" +
           repeat_ok_while + "}}"),
       "segment 1: repeat.parser and repeat.while must be field descriptors (object or array)"},
      {one("{\"field\":\"acme.list\",\"type\":\"repeat\",\"repeat\":{\"parser\":{\"type\":"
           "\"literal\",\"text\":\"%\"}" + repeat_ok_while + "}}"),
       "segment 1: repeat cannot contain '%' (that ends the field)"},
      {one("{\"field\":\"acme.list\",\"type\":\"repeat\",\"repeat\":{\"parser\":[{\"type\":"
           "\"word\",\"name\":\"srcip\"}]" + repeat_ok_while + "}}"),
       "segment 1: repeat field 'srcip' is not in ECS 9.5.0"},
      {one("{\"field\":\"acme.list\",\"type\":\"repeat\",\"repeat\":{\"parser\":{\"type\":"
           "\"word\",\"name\":1}" + repeat_ok_while + "}}"),
       "segment 1: repeat field names must be strings"},
      {one("{\"field\":\"acme.list\",\"type\":\"repeat\",\"repeat\":{\"parser\":{\"type\":"
           "\"word\",\"name\":\"-\"},\"type\":\"word\"" + repeat_ok_while + "}}"),
       "segment 1: repeat key 'type' is not parser, while or an option"},
      // What the textual checks cannot see, loading the emitted text does.
      {one("{\"field\":\"acme.list\",\"type\":\"repeat\",\"repeat\":{\"parser\":{\"type\":"
           "\"nope\",\"name\":\"-\"}" + repeat_ok_while + "}}"),
       "the emitted rulebase does not load: invalid field type 'nope'; veldra help types lists "
       "the types"},
      {one("{\"field\":\"acme.list\",\"type\":\"repeat\",\"repeat\":{\"parser\":{\"type\":"
           "\"char-to\",\"name\":\"-\"}" + repeat_ok_while + "}}"),
       "the emitted rulebase does not load: char-to type needs 'extradata' parameter"},
      {one("{\"field\":\"user.name\"}", ",\"annotations\":[]"), "annotations must be an object"},
      {one("{\"field\":\"user.name\"}", ",\"annotations\":" + many_ann), "too many annotations"},
      {one("{\"field\":\"user.name\"}", ",\"annotations\":{\"srcip\":\"a\"}"),
       "annotation key 'srcip' is not in ECS 9.5.0"},
      {one("{\"field\":\"user.name\"}", ",\"annotations\":{\"@timestamp\":\"a\"}"),
       "annotation key '@timestamp' cannot be written (an annotate name holds letters, digits, "
       "'_' and '.' only)"},
      {one("{\"field\":\"user.name\"}", ",\"annotations\":{\"event.kind\":1}"),
       "annotation 'event.kind' value must be a string"},
      {one("{\"field\":\"user.name\"}", ",\"annotations\":{\"event.kind\":\"a\\nb\"}"),
       "annotation 'event.kind' value has a control byte"},
      {one("{\"field\":\"user.name\"}", ",\"annotations\":{\"event.kind\":\"say \\\"hi\\\"\"}"),
       "annotation 'event.kind' value cannot contain '\"' (an annotate value ends at the first "
       "double quote)"},
      {one("{\"literal\":\"" + std::string(65536, 'a') + "\"}"),
       "the rule line is longer than 65535 bytes, which the loader refuses"},
  };
  // Specs are cut to 200 characters in failure output, since one case holds a 65536-byte literal.
  for (const Case &c : cases) {
    emitted e = emit(c.spec);
    EXPECT_EQ(e.rc, -1) << c.spec.substr(0, 200);
    EXPECT_EQ(e.text, c.msg) << c.spec.substr(0, 200);
  }
  // A null spec is treated like an empty one; the cast selects the const char* overload.
  emitted n = emit(static_cast<const char *>(nullptr));
  EXPECT_EQ(n.text, "spec JSON is empty");
  // Outputs are optional.
  EXPECT_EQ(vdr_spec_emit("{}", nullptr, nullptr), -1);
  EXPECT_EQ(vdr_spec_emit("{\"tag\":\"t\",\"segments\":[{\"field\":\"message\"}]}", nullptr,
                          nullptr),
            0);
}

TEST(SpecEmit, ExactText) {
  // The two definitions emitted for @optional_priority: one reads a number between angle brackets,
  // the other is an empty literal, so a line without a priority still matches.
  const std::string prio = "type=@optional_priority:<%-:number{\"format\":\"number\"}%>\n"
                           "type=@optional_priority:%{\"type\":\"literal\", \"text\":\"\"}%\n";
  struct Case {
    std::string spec;
    std::string want;
  } cases[] = {
      {"{\"tag\":\"t\",\"segments\":[{\"field\":\"message\",\"type\":\"rest\"}]}",
       "version=2\nrule=t:%message:rest%\n"},
      {"{\"tag\":\"" + std::string(62, 'a') + "\",\"format\":\"text\",\"segments\":[{\"field\":"
       "\"user.name\"}]}",
       "version=2\nrule=" + std::string(62, 'a') + ":%user.name:word%\n"},
      // A blank is the default delimiter; a backslash is doubled for the
      // loader's unescaping, in delimiters and literals alike.
      {one("{\"field\":\"-\",\"type\":\"char-sep\"},{\"field\":\".\",\"type\":\"char-to\","
           "\"delim\":\"\\\\\"},{\"literal\":\"C:\\\\temp\"},{\"field\":\"user.name\",\"type\":"
           "\"string-to\",\"delim\":\"\\\\n\"},{\"field\":\"source.port\",\"type\":\"number\"}"),
       "version=2\nrule=t:x %-:char-sep: %%.:char-to:\\\\%C:\\\\temp%user.name:string-to:\\\\n%"
       "%source.port:number{\"format\":\"number\"}%\n"},
      // A named type used twice is defined once, ahead of the rule.
      {"{\"tag\":\"t\",\"segments\":[{\"field\":\"-\",\"type\":\"@optional_priority\"},"
       "{\"literal\":\" \"},{\"field\":\"-\",\"type\":\"@optional_priority\"}]}",
       "version=2\n" + prio + "rule=t:%-:@optional_priority% %-:@optional_priority%\n"},
      {one("{\"field\":\"acme.list\",\"type\":\"repeat\",\"repeat\":{\"parser\":{\"type\":"
           "\"word\",\"name\":\"-\"},\"while\":{\"type\":\"literal\",\"text\":\",\"}}}"),
       "version=2\nrule=t:x %acme.list:repeat{\"parser\":{\"type\":\"word\",\"name\":\"-\"},"
       "\"while\":{\"type\":\"literal\",\"text\":\",\"}}%\n"},
      // Annotation values are written as the loader reads them: unescaped.
      {one("{\"field\":\"user.name\"}",
           ",\"annotations\":{\"event.kind\":\"alert\",\"labels.path\":\"C:\\\\x\"}"),
       "version=2\nrule=t:x %user.name:word%\nannotate=t:+event.kind=\"alert\"\n"
       "annotate=t:+labels.path=\"C:\\x\"\n"},
  };
  // Each case must emit successfully, and the text is compared byte for byte. Outputs include the
  // 62-character tag (the longest allowed), word as the default type, and number fields gaining
  // their format option.
  for (const Case &c : cases) {
    emitted e = emit(c.spec);
    ASSERT_EQ(e.rc, 0) << e.text;
    EXPECT_EQ(e.text, c.want);
  }
}

// The types list starts with word and alpha. Only delimiter types carry "delim", only string-to
// also carries "strdelim", repeat carries "repeat", and the two @ types carry "named".
TEST(SpecEmit, TypesJson) {
  char *j = vdr_spec_types_json();
  ASSERT_NE(j, nullptr);
  const std::string s = j;
  vdr_free(j);
  EXPECT_EQ(s.rfind("{\"types\":[{\"name\":\"word\"},{\"name\":\"alpha\"},", 0), 0u) << s;
  EXPECT_NE(s.find("{\"name\":\"char-to\",\"delim\":true},{\"name\":\"char-sep\",\"delim\":true},"
                   "{\"name\":\"string-to\",\"delim\":true,\"strdelim\":true},"
                   "{\"name\":\"quoted-string\"},{\"name\":\"number\"},"),
            std::string::npos);
  EXPECT_NE(s.find("{\"name\":\"cisco-interface-spec\"},{\"name\":\"repeat\",\"repeat\":true},"
                   "{\"name\":\"@optional_priority\",\"named\":true},"
                   "{\"name\":\"@optional_observer_pid\",\"named\":true}]}"),
            std::string::npos);
  size_t n = 0;
  // Counting "{\"name\":" entries; moving one past each find counts every entry once.
  for (size_t p = 0; (p = s.find("{\"name\":", p)) != std::string::npos; ++p) ++n;
  // 32 entries, the same 32 names the unknown-type refusal lists.
  EXPECT_EQ(n, 32u);
}

// Round trip: emit, load into both engines, run one sample built from the
// segments through the comparison run.
struct round_trip {
  const char *spec;
  std::string sample;
  std::set<std::string> fields;                   // named fields the walker must produce
  std::map<std::string, std::string> annotations; // annotate name -> value
};

// True when a rulebase text holds a field of a structured payload type.
bool uses_structured_field(const std::string &rb) {
  // Any of these markers in the emitted text means a structured payload type. Some end in '%' so
  // that only a complete type name counts.
  for (const char *t : {":json%", ":cee-syslog%", ":name-value-list", ":cef%", ":checkpoint-lea",
                        ":v2-iptables", ":cisco-interface-spec", ":repeat"})
    if (rb.find(t) != std::string::npos) return true;
  return false;
}

// Emits the spec, loads it into both engines with JSON kept, runs the sample, and checks the
// status and the walker's exact set of top-level keys.
void check_round_trip(const round_trip &c) {
  // Every failure below is reported together with the spec that caused it.
  SCOPED_TRACE(c.spec);
  emitted e = emit(c.spec);
  ASSERT_EQ(e.rc, 0) << e.text;
  vdr_config cfg{};
  // The walker's JSON is kept so its keys and annotation values can be checked below.
  cfg.keep_json = 1;
  char *err = nullptr;
  vdr_run *run = vdr_run_new(e.text.c_str(), &cfg, &err);
  ASSERT_NE(run, nullptr) << (err ? err : "") << "\n" << e.text;
  vdr_free(err);
  // Neither engine reported a problem while loading.
  EXPECT_STREQ(vdr_run_diagnostics(run, VDR_ENGINE_LEGACY), "") << e.text;
  // VaderAD either compiled the rulebase quietly or declined it whole, saying
  // why (a field option it cannot run exactly as the walker does).
  const std::string turbo_diag = vdr_run_diagnostics(run, VDR_ENGINE_TURBO);
  // The turbo engine either loaded without messages or declined the whole rulebase with a reason.
  if (vdr_run_turbo_available(run))
    EXPECT_EQ(turbo_diag, "") << e.text;
  else
    EXPECT_NE(turbo_diag.find("VaderAD did not compile this rulebase: "), std::string::npos)
        << turbo_diag;
  // The newline ends the one sample; exactly one result must come back.
  ASSERT_EQ(vdr_run_samples(run, (c.sample + "\n").c_str(), nullptr, nullptr), 1u);
  size_t n = 0;
  const vdr_result *r = vdr_run_results(run, &n);
  ASSERT_EQ(n, 1u);
  // Match and equivalent both count as agreement; the statuses allowed as a gap are derived next.
  const bool agreed = r->status == VDR_STATUS_MATCH || r->status == VDR_STATUS_EQUIVALENT;
  // A coverage gap is what VaderAD yields when it declined the rulebase, or
  // when the rule holds a structured payload field, whose lines the VM still
  // hands back to the walker.
  const bool gap_allowed = r->status == VDR_STATUS_COVERAGE_GAP &&
                           (!vdr_run_turbo_available(run) || uses_structured_field(e.text));
  EXPECT_TRUE(agreed || gap_allowed) << vdr_status_name(r->status) << "\n" << e.text;

  ASSERT_NE(r->legacy_json, nullptr);
  fjson_object *root = fjson_tokener_parse(r->legacy_json);
  ASSERT_NE(root, nullptr);
  std::set<std::string> keys;
  // Only top-level names are collected; the walker writes dotted names as single flat keys, so
  // they compare whole.
  struct fjson_object_iterator it = fjson_object_iter_begin(root);
  struct fjson_object_iterator end = fjson_object_iter_end(root);
  for (; !fjson_object_iter_equal(&it, &end); fjson_object_iter_next(&it))
    keys.insert(fjson_object_iter_peek_name(&it));
  std::set<std::string> want = c.fields;
  // A matched walker result also carries event.tags, so it is always expected.
  want.insert("event.tags");
  // Each annotation must appear as a key with exactly its value, including backslashes that reach
  // the walker unescaped.
  for (const auto &a : c.annotations) {
    want.insert(a.first);
    fjson_object *v = nullptr;
    ASSERT_TRUE(fjson_object_object_get_ex(root, a.first.c_str(), &v)) << a.first;
    EXPECT_STREQ(fjson_object_get_string(v), a.second.c_str()) << a.first;
  }
  // The key sets must be equal. Fields named "-" add nothing, and the named types under "." add
  // their members, such as observer.name, process.name and process.pid.
  EXPECT_EQ(keys, want) << r->legacy_json;
  fjson_object_put(root);
  vdr_run_free(run);
}

// Together the cases use every spec type, each in a spec that must emit, load and match its
// sample.
TEST(SpecRoundTrip, EveryTypeLoadsAndMatches) {
  const round_trip cases[] = {
      {R"({"tag":"acme_scalars","segments":[
        {"field":".","type":"@optional_priority"},
        {"field":"event.created","type":"date-rfc3164"},{"literal":" "},
        {"field":".","type":"@optional_observer_pid"},{"literal":": "},
        {"field":"user.name"},{"literal":" "},
        {"field":"acme.alpha","type":"alpha"},{"literal":" "},
        {"field":"acme.string","type":"string"},{"literal":" "},
        {"field":"acme.charto","type":"char-to","delim":","},{"literal":","},
        {"field":"acme.charsep","type":"char-sep","delim":";"},{"literal":";"},
        {"field":"acme.strto","type":"string-to","delim":"--"},{"literal":"--"},
        {"field":"acme.quoted","type":"quoted-string"},{"literal":" "},
        {"field":"source.port","type":"number"},{"literal":" "},
        {"field":"acme.hex","type":"hexnumber"},{"literal":" "},
        {"field":"acme.float","type":"float"},
        {"field":"-","type":"whitespace"},
        {"field":"source.ip","type":"ipv4"},{"literal":" "},
        {"field":"destination.ip","type":"ipv6"},{"literal":" "},
        {"field":"source.mac","type":"mac48"},{"literal":" "},
        {"field":"event.start","type":"date-rfc5424"},{"literal":" "},
        {"field":"event.end","type":"date-iso"},{"literal":" "},
        {"field":"acme.t24","type":"time-24hr"},{"literal":" "},
        {"field":"acme.t12","type":"time-12hr"},{"literal":" "},
        {"field":"acme.dur","type":"duration"},{"literal":" "},
        {"field":"acme.kts","type":"kernel-timestamp"},{"literal":" C:\\temp\\ "},
        {"field":"message","type":"rest"}],
        "annotations":{"event.category":"network","labels.path":"C:\\temp\\x"}})",
       "<13>Jan  2 03:04:05 host1 sshd[123]: bob abc str1 to,sep;x--\"q q\" 42 0x1f 1.5   "
       "10.0.0.1 2001:db8::1 00:11:22:33:44:55 2024-01-02T03:04:05Z 2024-01-02 12:34:56 "
       "01:02:03 1:02:03 [12345.678901] C:\\temp\\ the rest",
       {"event.created", "observer.name", "process.name", "process.pid", "user.name",
        "acme.alpha", "acme.string", "acme.charto", "acme.charsep", "acme.strto", "acme.quoted",
        "source.port", "acme.hex", "acme.float", "source.ip", "destination.ip", "source.mac",
        "event.start", "event.end", "acme.t24", "acme.t12", "acme.dur", "acme.kts", "message"},
       {{"event.category", "network"}, {"labels.path", "C:\\temp\\x"}}},
      // The named types' other forms: no priority, no observer name.
      {R"({"tag":"acme_named","segments":[{"field":".","type":"@optional_priority"},
        {"literal":"x "},{"field":".","type":"@optional_observer_pid"},{"literal":": "},
        {"field":"message","type":"rest"}]})",
       "x cron[9]: job done", {"process.name", "process.pid", "message"}, {}},
      {R"({"tag":"acme_struct","segments":[
        {"field":"acme.json","type":"json"},{"literal":" | "},
        {"field":"acme.cisco","type":"cisco-interface-spec"},{"literal":" | "},
        {"field":"acme.list","type":"repeat","repeat":{"parser":[{"type":"alpha","name":"acme.item"}],
         "while":{"type":"literal","text":", "}}},{"literal":" | "},
        {"field":"acme.lea","type":"checkpoint-lea"}],
        "annotations":{"event.kind":"event","event.outcome":"success"}})",
       "{\"k\":1} | outside:10.0.0.1/80 | a, b, c | proto: tcp; src: 1.2.3.4;",
       {"acme.json", "acme.cisco", "acme.list", "acme.lea"},
       {{"event.kind", "event"}, {"event.outcome", "success"}}},
      {R"({"tag":"acme_nv","segments":[{"literal":"nv: "},{"field":"acme.nv","type":"name-value-list"}]})",
       "nv: x=1 y=2", {"acme.nv"}, {}},
      {R"({"tag":"acme_ipt","segments":[{"literal":"ipt: "},{"field":"acme.ipt","type":"v2-iptables"}]})",
       "ipt: IN=eth0 OUT= SRC=1.2.3.4", {"acme.ipt"}, {}},
      {R"({"tag":"acme_cee","segments":[{"field":"acme.cee","type":"cee-syslog"}]})",
       "@cee: {\"m\":\"x\"}", {"acme.cee"}, {}},
      {R"({"tag":"acme_cef","segments":[{"literal":"x "},{"field":"acme.cef","type":"cef"}],
        "annotations":{"labels.src":"a\\b"}})",
       "x CEF:0|Vendor|Product|1.0|100|name|5|src=1.2.3.4 act=blocked", {"acme.cef"},
       {{"labels.src", "a\\b"}}},
      // Backslashes in delimiters and literals match themselves.
      {R"({"tag":"acme_bs","segments":[{"field":"acme.a","type":"char-to","delim":"\\"},
        {"literal":"\\t"},{"field":"acme.b","type":"string-to","delim":"\\n"},{"literal":"\\n "},
        {"field":"-","type":"char-sep"},{"literal":" "},{"field":"acme.c"}]})",
       "ab\\tcd\\n skip end", {"acme.a", "acme.b", "acme.c"}, {}},
  };
  // Each case runs separately, so one failing spec does not hide the others.
  for (const round_trip &c : cases) check_round_trip(c);
}

} // namespace
