// The canonical result read in place must agree with the general way
// (vdr_canon_build and vdr_diff_compute over texts) whenever it decides, and
// leave to it whatever it does not take on.
#include <gtest/gtest.h>

#include <string>

#include "core/canon_view.h"
#include "core/veldra.h"
#include "vaderad/turbo_json.h"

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

// VaderAD's flat result read directly must give what reading the text its
// writer makes gives (the same leaves, tags and layout observations), and
// leave to the text whatever it does not take on.
struct flat {
  ln_fast_result_t r{};
  std::string names[8];
  std::string tag_texts[4];
  flat() = default;
  // A copy's fields name its own texts.
  flat(const flat &o) : r(o.r) {
    for (int i = 0; i < r.n_fields; ++i) {
      names[i] = o.names[i];
      r.fields[i].name = names[i].data();
    }
    for (int i = 0; i < r.n_tags; ++i) {
      tag_texts[i] = o.tag_texts[i];
      r.tags[i].tag = tag_texts[i].c_str();
    }
  }
  ln_fast_field_t &add(const std::string &name) {
    names[r.n_fields] = name;
    ln_fast_field_t &f = r.fields[r.n_fields++];
    f.name = names[r.n_fields - 1].data();
    f.name_len = static_cast<uint16_t>(name.size());
    return f;
  }
  flat &text(const std::string &name, const std::string &v, uint8_t flags = LN_FF_TEXT) {
    ln_fast_field_t &f = add(name);
    f.type = LN_FTYPE_STRING_INLINE;
    f.flags = flags;
    memcpy(f.v.inl, v.data(), v.size());
    f.inl_len = static_cast<uint32_t>(v.size());
    return *this;
  }
  flat &integer(const std::string &name, int64_t v) {
    ln_fast_field_t &f = add(name);
    f.type = LN_FTYPE_INT;
    f.v.i = v;
    return *this;
  }
  flat &dbl(const std::string &name, double v) {
    ln_fast_field_t &f = add(name);
    f.type = LN_FTYPE_DOUBLE;
    f.v.d = v;
    return *this;
  }
  flat &tag(const std::string &t) {
    tag_texts[r.n_tags] = t;
    r.tags[r.n_tags].tag = tag_texts[r.n_tags].c_str();
    ++r.n_tags;
    return *this;
  }
};

std::string leaves_of(vdr_canon_view &v) {
  vdr_canon_view none;
  vdr_canon_view_same(&v, &none); // sorts the leaves
  std::string s;
  for (const vdr_canon_leaf &l : v.leaves)
    s += std::string(v.paths.data() + l.path_off, l.path_len) + "=" + std::to_string(l.type) + ":" +
         std::string(l.val, l.val_len) + ";";
  for (std::string_view t : v.tags) s += "#" + std::string(t);
  return s + " " + std::to_string(v.tag_key) + std::to_string(v.saw_nested_object);
}

TEST(CanonView, FlatResultReadsAsItsText) {
  const struct {
    flat f;
    bool direct; // read without the text
  } cases[] = {
      {flat().text("user.name", "alice").text("source.ip", "10.0.0.1").tag("login"), true},
      {flat().text("port", "22").integer("n", -5).integer("big", 999999999999999999), true},
      {flat().text("a", "q\"b\\c").text("empty", "").tag("t1").tag("t0").tag("t1"), true},
      {flat().text("x.y.z", "1").text("x.w", "2").text("v", "3"), true},
      {flat(), true},
      {flat().integer("huge", 1000000000000000000), false}, // 19 digits: the text decides
      {flat().dbl("d", 1.5), false},
      {flat().text("j", "[1,2]", LN_FF_TEXT | LN_FF_RAW_JSON), false},
      {flat().text("u", "\xc3\xa9"), false},
      {flat().text("c", "a\tb"), false},
      {flat().text("n\"ame", "1"), false},
      {flat().text("a", "1").text("a", "2"), false},     // a name twice
      {flat().text("a", "1").text("a.b", "2"), false},   // a dotted prefix
      {flat().text("a.b", "1").text("a!", "2").text("a", "3"), false},
      {flat().text("a..b", "1"), false},
      {flat().text("tags.x", "1"), false},
      {flat().text("unparsed-data", "1"), false},
      {flat().text("k", "v").tag("t\\"), false},
  };
  for (const auto &c : cases) {
    vdr_canon_view direct, text;
    const bool read = vdr_canon_view_fields(&c.f.r, &direct);
    EXPECT_EQ(read, c.direct) << (c.f.r.n_fields ? c.f.names[0] : "{}");
    char *json = nullptr;
    size_t n = 0;
    ASSERT_EQ(ln_fast_to_json_alloc(&c.f.r, &json, &n), 0);
    const bool text_read = vdr_canon_view_text(json, n, &text);
    if (read) {
      // What is read directly is what the text reads, and the text holds no
      // name twice (which the reader would have left to the general way).
      ASSERT_TRUE(text_read) << json;
      EXPECT_EQ(leaves_of(direct), leaves_of(text)) << json;
    }
    free(json);
  }
  flat truncated;
  truncated.text("a", "1");
  truncated.r.flags |= LN_RF_TRUNCATED;
  vdr_canon_view v;
  EXPECT_FALSE(vdr_canon_view_fields(&truncated.r, &v));
}
