// Names written twice in one object: which are found (with their paths) and
// what the text is without them; and strings written by their length.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/veldra.h"

namespace {

struct found {
  long n;
  std::string paths; // comma-separated
  std::string once;  // the text without the repeats
};

found scan(const std::string &text) {
  found f;
  auto note = [](const char *p, size_t n, void *user) {
    auto *s = static_cast<std::string *>(user);
    if (!s->empty()) *s += ',';
    s->append(p, n);
  };
  f.n = vdr_json_repeated_names(text.data(), text.size(), nullptr, note, &f.paths);
  vdr_sb out;
  vdr_sb_init(&out);
  if (vdr_json_repeated_names(text.data(), text.size(), &out, nullptr, nullptr) >= 0)
    f.once.assign(out.buf ? out.buf : "", out.len);
  vdr_sb_free(&out);
  return f;
}

TEST(JsonNames, RepeatsArePathedAndLeftOut) {
  // Wider than the names the scanner compares one by one.
  std::string members;
  for (int i = 0; i < 70; ++i)
    members += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  const std::string wide = "{" + members + ",\"k3\":0,\"k69\":1}", wide_once = "{" + members + "}";
  struct Case {
    std::string text;
    long n;
    std::string paths, once;
  } cases[] = {
      {"{\"a\":1,\"b\":2}", 0, "", "{\"a\":1,\"b\":2}"},
      // The first member of a name stays, wherever the repeat stands.
      {"{ \"a\": \"q\", \"a\": \"p\" }", 1, "a", "{ \"a\": \"q\" }"},
      {"{\"a\":1,\"b\":2,\"a\":3,\"c\":4}", 1, "a", "{\"a\":1,\"b\":2,\"c\":4}"},
      {"{\"log\":{\"level\":\"x\",\"level\":\"y\"},\"tags\":[\"t\"]}", 1, "log.level",
       "{\"log\":{\"level\":\"x\"},\"tags\":[\"t\"]}"},
      // A repeat whose value holds repeats of its own goes whole.
      {"{\"a\":1,\"a\":{\"b\":1,\"b\":2}}", 2, "a,a.b", "{\"a\":1}"},
      {"{\"x\":[{\"k\":1,\"k\":2},{\"k\":3}]}", 1, "x[0].k", "{\"x\":[{\"k\":1},{\"k\":3}]}"},
      // The same name in two objects, and names that only look alike.
      {"{\"a\":{\"n\":1},\"b\":{\"n\":2},\"n\":3}", 0, "", "{\"a\":{\"n\":1},\"b\":{\"n\":2},\"n\":3}"},
      {"{\"a\\\"b\":1,\"a\":2,\"a\\\"b\":3}", 1, "a\\\"b", "{\"a\\\"b\":1,\"a\":2}"},
      {wide, 2, "k3,k69", wide_once},
      {"[1,{\"a\":null,\"a\":true}]", 1, "[1].a", "[1,{\"a\":null}]"},
      {"{}", 0, "", "{}"},
  };
  for (const Case &c : cases) {
    const found f = scan(c.text);
    EXPECT_EQ(f.n, c.n) << c.text;
    EXPECT_EQ(f.paths, c.paths) << c.text;
    EXPECT_EQ(f.once, c.once) << c.text;
  }
  for (const char *bad : {"{\"a\":1", "{\"a\" 1}", "{\"a\":1 \"b\":2}", "[1 2]", ""})
    EXPECT_EQ(vdr_json_repeated_names(bad, strlen(bad), nullptr, nullptr, nullptr), -1) << bad;
}

TEST(JsonNames, StringsAreWrittenByTheirLength) {
  fjson_object *o = fjson_object_new_object();
  fjson_object_object_add(o, "m", fjson_object_new_string_len("a\0b", 3));
  fjson_object *arr = fjson_object_new_array();
  fjson_object_array_add(arr, fjson_object_new_int(-7));
  fjson_object_array_add(arr, nullptr);
  fjson_object_array_add(arr, fjson_object_new_boolean(1));
  fjson_object_object_add(o, "l", arr);
  vdr_sb sb;
  vdr_sb_init(&sb);
  vdr_sb_json_value(&sb, o);
  EXPECT_EQ(std::string(sb.buf, sb.len), "{\"m\":\"a\\u0000b\",\"l\":[-7,null,true]}");
  vdr_sb_free(&sb);
  fjson_object_put(o);
}

} // namespace
