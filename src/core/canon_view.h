// A canonical result read in place: the same leaves, tags and layout
// observations as vdr_canon_build, but pointing into the walker's object or
// VaderAD's JSON text instead of copying every path and value. The comparison
// run builds one per side for every sample and takes the general way (text,
// vdr_canon_build, vdr_diff_compute) only when the two are not the same or a
// side holds something this reader does not take on (a name written twice in
// one object, a fractional number, a \u escape, nesting past 30 levels).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct fjson_object;
struct ln_fast_result_t;

struct vdr_canon_leaf {
  uint32_t path_off; // into vdr_canon_view::paths
  uint32_t path_len;
  int type;          // fjson_type number
  bool owned;        // value held in vdr_canon_view::values (at val_off)
  const char *val;   // the value's text, no zero byte inside
  size_t val_off;
  size_t val_len;
};

struct vdr_canon_view {
  std::string paths;  // every leaf's path, back to back
  std::string values; // values that are not in the source as they read
  std::vector<vdr_canon_leaf> leaves;
  std::vector<std::string_view> tags;
  std::vector<std::string_view> names; // member names of the objects being read
  std::string path;                    // the path being read
  int tag_key = -1;                    // -1 none, 0 "event.tags", 1 "tags"
  int unparsed = 0;
  int saw_flat_dotted = 0;
  int saw_nested_object = 0;
  bool sorted = false; // the leaves are in the order vdr_canon_view_same sorts them in
};

// Reads the walker's result. true when read; false when the general way must
// decide (the view is then unusable). A result with "unparsed-data" is read
// as unparsed without its members.
bool vdr_canon_view_object(fjson_object *root, vdr_canon_view *v);
// Reads a JSON text as VaderAD writes it; false as above, also for a text
// whose result would read as unparsed.
bool vdr_canon_view_text(const char *text, size_t len, vdr_canon_view *v);
// Reads VaderAD's flat result as its JSON text would read (the writer nests
// dotted names, which the reader joins again), without writing the text.
// false when the text must be read instead: a value, name or tag the writer
// would escape past what the text reader takes on, a type other than text or
// integer, a name written twice or a dotted prefix of another, a name the
// text reads otherwise ("tags", "unparsed-data"), deep names, or a truncated
// result.
bool vdr_canon_view_fields(const ln_fast_result_t *r, vdr_canon_view *v);
// Whether two read results hold the same leaves and tags (the general way
// would find no difference). Sorts both.
bool vdr_canon_view_same(vdr_canon_view *a, vdr_canon_view *b);
