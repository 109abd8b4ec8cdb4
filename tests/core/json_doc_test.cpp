// Whole JSON documents read in linear time: the same answer as the tokener
// (accepted or not, and the same tree) on its edge cases and on generated
// documents, and repeated names replace earlier values in their place.
#include <gtest/gtest.h>

#include <libfastjson/json_tokener.h>

#include <cctype>
#include <functional>
#include <random>
#include <string>

#include "core/veldra.h"

namespace {

// The tokener's reading of a whole text (blanks after the value allowed), as
// compact JSON, or "REFUSED".
std::string by_tokener(const std::string &text) {
  fjson_tokener *tok = fjson_tokener_new();
  fjson_object *v = fjson_tokener_parse_ex(tok, text.c_str(), static_cast<int>(text.size()));
  bool ok = fjson_tokener_get_error(tok) == fjson_tokener_success && v;
  // char_offset is where the tokener stopped reading; a negative offset counts as 0, so a document
  // with any text left over is refused.
  size_t end = tok->char_offset > 0 ? static_cast<size_t>(tok->char_offset) : 0;
  while (end < text.size() && isspace(static_cast<unsigned char>(text[end]))) ++end;
  // Only blanks may follow the value. For "{\"a\":1}x", parsing stops at 7, 'x' is not a blank, so
  // end stays 7 against size 8 and the result is "REFUSED".
  ok = ok && end == text.size();
  std::string r = ok ? fjson_object_to_json_string_ext(v, FJSON_TO_STRING_PLAIN) : "REFUSED";
  // The value is released even when refused, since a value may have been built before trailing
  // text was found.
  if (v) fjson_object_put(v);
  fjson_tokener_free(tok);
  return r;
}

std::string by_reader(const std::string &text) {
  // A null result means the reader refused the text.
  fjson_object *v = vdr_json_parse_doc(text.data(), text.size());
  std::string r = v ? fjson_object_to_json_string_ext(v, FJSON_TO_STRING_PLAIN) : "REFUSED";
  if (v) fjson_object_put(v);
  return r;
}

TEST(JsonDoc, AgreesWithTheTokenerOnItsEdgeCases) {
  // Nesting of 32 and 33 arrays probes the depth at which the two readers must agree to stop.
  const std::string deep_ok = std::string(32, '[') + std::string(32, ']');
  const std::string deep_no = std::string(33, '[') + std::string(33, ']');
  std::string obj31, obj32;
  for (int i = 0; i < 31; ++i) obj31 += "{\"a\":";
  // obj32 is built from the 31 open objects before obj31 gets its own tail, giving 32 nested
  // objects around 1 against obj31's 31.
  obj32 = obj31 + "{\"a\":1}" + std::string(31, '}');
  obj31 += "1" + std::string(31, '}');
  const char *cases[] = {
      "{}", " { } \n", "[]", "{\"a\":1,}", "[1,2,]", "{'a':'b'}", "{\"a\":1 /* c */ }",
      "// lead\n{\"a\":[1, // x\n 2]}", "{\"a\":nan,\"b\":Infinity,\"c\":-Infinity,\"d\":TRUE}",
      "{\"k\":1,\"k\":2,\"j\":3}", "{\"k\":{\"x\":1},\"k\":null}", "{\"\\u0000k\":1,\"\":2}",
      "{\"a\":\"\\ud800\",\"b\":\"\\u00e9\\n\"}", "{\"a\":null}", "[null,true,false,-0,1e999,0.5]",
      "{a:1}", "[,]", "{,}", "{\"a\" 1}", "{\"a\":1 \"b\":2}", "[1 2]", "{\"a\":1}x", "[1,,2]",
      "{\"a\":1,,\"b\":2}", "{\"a\":.5}", "{\"a\":+1}", "{\"a\":0x10}", "{\"a\":01}", "{\"a\":tru}",
      "{\"a\":\"\\x\"}", "{\"a\":", "{\"a\":1", "[1", "{\"a\":\"b", "{\"a\":1}{}", "null", "1", "\"s\"",
      "", "   ", "{\"a\":1 /* open", "[1]]", "{\"a\":[}]}",
  };
  for (const char *c : cases) EXPECT_EQ(by_reader(c), by_tokener(c)) << c;
  for (const std::string &c : {deep_ok, deep_no, obj31, obj32})
    EXPECT_EQ(by_reader(c), by_tokener(c)) << c.size();
}

// Random small documents, well formed and cut or bent at a random byte.
TEST(JsonDoc, AgreesWithTheTokenerOnGeneratedDocuments) {
  // A fixed seed makes every run produce the same 3000 documents, so a failing document can be
  // reproduced.
  std::mt19937 rng(37);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  std::function<std::string(int)> gen = [&](int depth) -> std::string {
    // Past depth 4 only kinds 2 to 5, the scalars, are drawn, which ends the recursion; 0 is an
    // object and 1 an array.
    const int kind = depth > 4 ? 2 + pick(4) : pick(6);
    if (kind == 0) {
      std::string s = "{";
      // Keys are drawn from k0 to k2, so repeated names in one object are common.
      for (int k = 0, n = pick(5); k < n; ++k)
        s += (k ? "," : "") + std::string("\"k") + std::to_string(pick(3)) + "\" : " + gen(depth + 1);
      // One object in four gets a trailing comma, which the tokener may accept.
      return s + (pick(4) == 0 ? ",}" : "}");
    }
    if (kind == 1) {
      std::string s = "[";
      for (int k = 0, n = pick(5); k < n; ++k) s += (k ? ", " : "") + gen(depth + 1);
      return s + "]";
    }
    static const char *scalars[] = {"1", "-2.5e3", "\"x\\\"y\"", "true", "null", "'q'", "\"\""};
    return scalars[pick(7)];
  };
  static const char bends[] = "{}[],:\"' x1/";
  for (int round = 0; round < 3000; ++round) {
    std::string doc = gen(0);
    // Only odd rounds are bent: the document is either cut at a random byte or has that byte
    // replaced by one from bends, whose final NUL is excluded by the size minus one.
    if (round % 2 && !doc.empty()) {
      const size_t at = rng() % doc.size();
      if (pick(2)) doc.resize(at);
      else doc[at] = bends[pick(static_cast<int>(sizeof bends - 1))];
    }
    EXPECT_EQ(by_reader(doc), by_tokener(doc)) << doc;
  }
}

} // namespace
