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

// The documents of a text, in order. Reading stops at the first problem:
// `docs` keeps the documents read before it and `error` says what it is
// ("line L: ..."), empty when the whole text was read.
struct stream {
  std::vector<document> docs;
  std::string error;
  int error_doc = 0;  // the document it is in (0: before any document)
  int error_line = 0;
  int error_doc_line = 0; // where that document starts
  std::string where() const; // error with "document N, " in front when known
};

// Reads a whole text. More than max_docs documents is an error too. The
// documents are numbered from first_index on.
stream read_stream(std::string_view text, size_t max_docs, int first_index = 1);

// The same, throwing error for a problem.
std::vector<document> read_documents(std::string_view text, size_t max_docs);

} // namespace sg_yaml
