// The YAML reader of the Sigma compiler, lint and pipeline files: a YAML
// stream read by libyaml into one tree per document.
//
// Everything YAML defines is read as YAML defines it (block and flow
// collections, block scalars, quoted and multi-line values, comments, several
// documents). What Sigma does not allow, or what would change a rule's
// meaning, is refused with a message naming the document and line: duplicate
// keys, anchors and aliases, tags outside the core schema, keys that are not
// single values, a zero byte, control bytes, invalid UTF-8, nesting deeper
// than 64 levels.
//
// Values are text: a plain scalar that the core schema reads as null ("",
// "~", "null", "Null", "NULL", or an explicit !!null) is NUL, every other
// scalar keeps its text (numbers and booleans too).
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace sg_yaml {

// A refused input; what() names the document (when known) and the line.
struct error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct entry;

struct node {
  enum kind_t { NUL, SCALAR, MAP, SEQ };
  kind_t kind = NUL;
  int line = 0;          // line of the scalar, or of the first key / item
  std::string text;      // SCALAR: the value with quotes, escapes and folding resolved
  bool quoted = false;   // SCALAR: written in quotes or as a block scalar
  std::vector<entry> map; // MAP: keys in order, no duplicates
  std::vector<node> seq;  // SEQ: items in order

  const node *get(std::string_view key) const;
  const entry *get_entry(std::string_view key) const;
};

struct entry {
  std::string key;
  int line = 0;
  node val;
};

// One document of a stream.
struct document {
  int index = 0;         // 1-based among the documents that hold something
  int first_line = 0;    // line of the document's content
  std::string hark_tier; // from a "# hark-tier:" comment line at column 0
  node root;             // never NUL: empty documents are not counted
};

// A problem found while reading: what (starting "line L: ..."), the document
// it is in (0: before any document) and its line (0: none).
struct problem {
  std::string what;
  int doc = 0;
  int line = 0;
  std::string where() const; // what, with "document N, " in front when known
};

// The documents of a text, in order, and the problems found. Without
// `resume` reading stops at the first problem. With it, reading starts again
// at the next "---" line after the start of a document YAML cannot read, so
// one broken document does not hide the ones after it; documents keep their
// numbers and lines. Bytes that are no YAML text (control bytes, invalid
// UTF-8) and more than max_docs documents always stop the reading.
struct stream {
  std::vector<document> docs;
  std::vector<problem> problems;
};

stream read_stream(std::string_view text, size_t max_docs, bool resume = false);

// The same, throwing error for a problem.
std::vector<document> read_documents(std::string_view text, size_t max_docs);

} // namespace sg_yaml
