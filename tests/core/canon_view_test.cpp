// The canonical result read in place must agree with the general way
// (vdr_canon_build and vdr_diff_compute over texts) whenever it decides, and
// leave to it whatever it does not take on.
#include <gtest/gtest.h>

#include <string>

#include "core/canon_view.h"
#include "core/veldra.h"

namespace {

enum Verdict { SAME, DIFFER, DECLINE };

// The general way's answer: both texts parse, neither is unparsed and
// the diff is empty; with the shape it finds.
bool general_same(const char *walker, const char *turbo, uint32_t *shape) {
  fjson_object *a = fjson_tokener_parse(walker), *b = fjson_tokener_parse(turbo);
  vdr_canon ca{}, cb{};
  EXPECT_EQ(vdr_canon_build(a, &ca), 0);
  EXPECT_EQ(vdr_canon_build(b, &cb), 0);
  vdr_diff *d = nullptr;
  size_t n = 0;
  bool same = false;
  if (a && b && !ca.unparsed && !cb.unparsed) {
    EXPECT_EQ(vdr_diff_compute(&ca, &cb, &d, &n, shape), 0);
    same = n == 0;
  }
  vdr_diff_free(d, n);
  vdr_canon_free(&ca);
  vdr_canon_free(&cb);
  fjson_object_put(a);
  fjson_object_put(b);
  return same;
}

Verdict view_verdict(fjson_object *walker, const char *turbo, uint32_t *shape) {
  vdr_canon_view l, t;
  if (!vdr_canon_view_object(walker, &l) || l.unparsed) return DECLINE;
  if (!vdr_canon_view_text(turbo, strlen(turbo), &t)) return DECLINE;
  if (!vdr_canon_view_same(&l, &t)) return DIFFER;
  *shape = (l.saw_flat_dotted && t.saw_nested_object ? VDR_SHAPE_NESTED_DOTTED : 0u) |
           (l.tag_key == 0 && t.tag_key == 1 ? VDR_SHAPE_TAG_SPELLING : 0u);
  return SAME;
}

TEST(CanonView, AgreesWithTheGeneralWay) {
  struct Case {
    const char *walker, *turbo;
    Verdict want;
  } cases[] = {
      {R"({"a":"x","n":5,"b":true,"z":null})", R"({"z":null,"b":true,"n":5,"a":"x"})", SAME},
      {R"({"source.ip":"1.2.3.4","p":"22"})", R"({"p":"22","source":{"ip":"1.2.3.4"}})", SAME},
      {R"({"a":"x","event.tags":["t2","t1","t1"]})", R"({"a":"x","tags":["t1","t2"]})", SAME},
      {R"({"e":{},"l":[],"arr":[1,"2",{"c":null}]})", R"({"arr":[1,"2",{"c":null}],"e":{},"l":[]})",
       SAME},
      {R"({"s":"a\"b\\c\/d\n\t"})", R"({"s":"a\"b\\c/d\n\t"})", SAME},
      {R"({"n":-12,"z":0})", R"({"z":0,"n":-12})", SAME},
      {"{}", "{}", SAME},
      // Differences: a value, a type, a missing leaf, a tag.
      {R"({"a":"x"})", R"({"a":"y"})", DIFFER},
      {R"({"a":"5"})", R"({"a":5})", DIFFER},
      {R"({"a":"x","b":"y"})", R"({"a":"x"})", DIFFER},
      {R"({"a":"x","event.tags":["t1"]})", R"({"a":"x","tags":["t2"]})", DIFFER},
      {R"({"a":{"b":"x"}})", R"({"a":{"b":"x","c":"y"}})", DIFFER},
      // Left to the general way.
      {R"({"g":1.5})", R"({"g":1.5})", DECLINE},
      {R"({"u":"caf\u00e9"})", R"({"u":"caf\u00e9"})", DECLINE},
      {R"({"a":"x"})", R"({"a":"x","a":"x"})", DECLINE},
      {R"({"a":"x"})", R"({"a":{"b":1,"b":2}})", DECLINE},
      {R"({"n":007})", R"({"n":007})", DECLINE},
      {R"({"n":12345678901234567890})", R"({"n":12345678901234567890})", DECLINE},
      {R"({"unparsed-data":"x","originalmsg":"x"})", R"({"a":"x"})", DECLINE},
      {R"({"a":"x"})", R"({"unparsed-data":"x"})", DECLINE},
      {R"({"a":"x"})", R"({"a":"x"} trailing)", DECLINE},
      {R"({"a":"x"})", R"({"a":"x")", DECLINE},
      {R"({"a":"x","tags":"t"})", R"({"a":"x","tags":"t"})", DECLINE},
      {R"({"d":[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]})",
       R"({"d":[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]})", DECLINE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.walker) + " / " + c.turbo);
    fjson_object *w = fjson_tokener_parse(c.walker);
    uint32_t view_shape = 0, shape = 0;
    const Verdict v = view_verdict(w, c.turbo, &view_shape);
    fjson_object_put(w);
    EXPECT_EQ(v, c.want);
    if (v == DECLINE) continue;
    EXPECT_EQ(general_same(c.walker, c.turbo, &shape), v == SAME);
    if (v == SAME) EXPECT_EQ(view_shape, shape);
  }
}

// The walker can hold one name twice in an object (the tokener cannot make
// such an object): the general way reads its text, where the last member
// wins, so the view must not decide.
TEST(CanonView, NameTwiceInTheWalkersObjectIsLeftToTheGeneralWay) {
  for (bool nested : {false, true}) {
    fjson_object *root = fjson_object_new_object();
    fjson_object *o = root;
    if (nested) {
      o = fjson_object_new_object();
      fjson_object_object_add(root, "n", o);
    }
    fjson_object_object_add_ex(o, "a", fjson_object_new_string("x"), FJSON_OBJECT_ADD_KEY_IS_NEW);
    fjson_object_object_add_ex(o, "a", fjson_object_new_string("y"), FJSON_OBJECT_ADD_KEY_IS_NEW);
    vdr_canon_view v;
    EXPECT_FALSE(vdr_canon_view_object(root, &v)) << nested;
    fjson_object_put(root);
  }
}

TEST(CanonView, UnparsedWalkerResultIsReadAsUnparsed) {
  fjson_object *w = fjson_tokener_parse(R"({"originalmsg":"m","unparsed-data":"m"})");
  vdr_canon_view v;
  ASSERT_TRUE(vdr_canon_view_object(w, &v));
  EXPECT_EQ(v.unparsed, 1);
  fjson_object_put(w);
}

} // namespace
