// The YAML reader of the Sigma compiler (see compile_yaml.h).
#include "sigma/compile_yaml.h"

#include <yaml.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <unordered_set>

namespace sg_yaml {

namespace {

// Nesting deeper than this is refused: no rule needs it, and the tree is
// built recursively.
constexpr int kMaxDepth = 64;

// Length of the valid UTF-8 sequence at s[i], or 0.
size_t utf8_len(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  size_t n;
  uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) n = 2, cp = c & 0x1F;
  else if (c >= 0xE0 && c <= 0xEF) n = 3, cp = c & 0x0F;
  else if (c >= 0xF0 && c <= 0xF4) n = 4, cp = c & 0x07;
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
      (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  return n;
}

std::string line_text(int line) { return "line " + std::to_string(line); }

// Bytes first: a binary file is refused before any of it is interpreted.
void check_bytes(std::string_view text, int first_line) {
  int line = first_line;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++line;
      ++i;
      continue;
    }
    if ((c < 0x20 && c != '\t' && c != '\r') || c == 0x7F) {
      char msg[80];
      snprintf(msg, sizeof msg, ": control byte 0x%02X; this is not a YAML text", c);
      throw error(line_text(line) + msg);
    }
    size_t n = utf8_len(text, i);
    if (n == 0) throw error(line_text(line) + ": invalid UTF-8; this is not a YAML text");
    i += n;
  }
}

// The text of 1-based line `line`, without its line end.
std::string_view nth_line(std::string_view text, int line) {
  size_t pos = 0;
  for (int l = 1; l < line; ++l) {
    pos = text.find('\n', pos);
    if (pos == std::string_view::npos) return {};
    ++pos;
  }
  size_t end = text.find('\n', pos);
  return text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
}

// Core-schema tags; any other tag is refused.
constexpr std::string_view kCoreTag = "tag:yaml.org,2002:";

bool core_tag(std::string_view t) {
  if (t.substr(0, kCoreTag.size()) != kCoreTag) return false;
  t.remove_prefix(kCoreTag.size());
  return t == "str" || t == "null" || t == "bool" || t == "int" || t == "float" ||
         t == "seq" || t == "map";
}

struct event_holder {
  yaml_event_t ev{};
  bool live = false;
  ~event_holder() {
    if (live) yaml_event_delete(&ev);
  }
  void reset() {
    if (live) yaml_event_delete(&ev);
    live = false;
  }
};

class reader {
 public:
  reader(std::string_view text, int first_index, int first_line)
      : text_(text), first_index_(first_index), skip_(first_line - 1) {
    if (!yaml_parser_initialize(&p_)) throw std::bad_alloc();
    yaml_parser_set_input_string(&p_, reinterpret_cast<const unsigned char *>(text.data()),
                                 text.size());
    yaml_parser_set_encoding(&p_, YAML_UTF8_ENCODING);
  }
  ~reader() { yaml_parser_delete(&p_); }
  reader(const reader &) = delete;
  reader &operator=(const reader &) = delete;

  // Where each document read so far ends, and whether it was empty.
  struct span {
    int end_line;
    bool empty;
    int docs_before; // documents holding something before this one
  };

  void read(stream &out, size_t max_docs) {
    std::vector<span> spans;
    try {
      read_docs(out, max_docs, spans);
    } catch (const error &) {
      assign_tiers(out, spans, false);
      throw;
    }
    assign_tiers(out, spans, true);
  }

  int doc_index() const { return doc_index_; }
  int error_line() const { return error_line_; }
  int doc_line() const { return doc_line_; }

 private:
  std::string_view text_;
  yaml_parser_t p_{};
  event_holder e_;
  int first_index_;
  int skip_; // lines before the text
  int doc_index_ = 0;
  int error_line_ = 0;
  int doc_line_ = 1;

  void read_docs(stream &out, size_t max_docs, std::vector<span> &spans) {
    next(); // stream start
    for (;;) {
      doc_index_ = first_index_ + static_cast<int>(out.docs.size());
      doc_line_ = spans.empty() ? 1 : spans.back().end_line;
      next();
      if (e_.ev.type == YAML_STREAM_END_EVENT) break;
      doc_line_ = line_of(e_.ev.start_mark);
      // A document start.
      document d;
      d.index = doc_index_;
      next();
      d.root = value(0);
      d.first_line = d.root.line;
      next(); // document end
      spans.push_back({line_of(e_.ev.end_mark), d.root.kind == node::NUL,
                       static_cast<int>(out.docs.size())});
      if (d.root.kind != node::NUL) {
        if (out.docs.size() >= max_docs)
          throw error("more than " + std::to_string(max_docs) + " documents (limit " +
                      std::to_string(max_docs) + ")");
        out.docs.push_back(std::move(d));
      }
    }
  }

  int line_of(const yaml_mark_t &m) const { return static_cast<int>(m.line) + 1 + skip_; }

  [[noreturn]] void fail(int line, const std::string &what) {
    error_line_ = line;
    throw error(line_text(line) + ": " + what);
  }

  void next() {
    e_.reset();
    if (!yaml_parser_parse(&p_, &e_.ev)) {
      if (p_.error == YAML_MEMORY_ERROR) throw std::bad_alloc();
      int line = line_of(p_.problem_mark);
      std::string_view l = nth_line(text_, line - skip_);
      size_t lead = l.find_first_not_of(' ');
      if (lead != std::string_view::npos && l[lead] == '\t')
        fail(line, "tab in indentation (YAML indents with spaces only)");
      std::string_view problem = p_.problem ? p_.problem : "not YAML";
      std::string what(problem);
      if (p_.context)
        what += " " + std::string(p_.context) + " (from line " +
                std::to_string(line_of(p_.context_mark)) + ")";
      else
        what += " (column " + std::to_string(p_.problem_mark.column + 1) + ")";
      // The usual slips, said in the rule author's terms.
      if (problem.find("mapping values are not allowed") != std::string_view::npos)
        what += "; quote a value that holds ': '";
      else if (problem.find("could not find expected ':'") != std::string_view::npos)
        what += "; a line of text where 'key: value' was expected (a ':' that ends a key is "
                "followed by a blank)";
      else if (problem.find("unknown escape") != std::string_view::npos)
        what += "; write \\\\ for a backslash in double quotes, or use single quotes";
      fail(line, what);
    }
    e_.live = true;
  }

  void refuse_anchor_and_tag(const unsigned char *anchor, const unsigned char *tag, int line) {
    if (anchor) fail(line, "anchors (&name) are not supported");
    if (tag && !core_tag(reinterpret_cast<const char *>(tag)))
      fail(line, "tag '" + std::string(reinterpret_cast<const char *>(tag)) +
                     "' is not supported (only the core schema's !!str, !!int, !!float, "
                     "!!bool, !!null, !!seq and !!map)");
  }

  // The node whose first event is the current one.
  node value(int depth) {
    const yaml_event_t &ev = e_.ev;
    node n;
    n.line = line_of(ev.start_mark);
    if (depth > kMaxDepth) fail(n.line, "nesting deeper than 64 levels");
    switch (ev.type) {
    case YAML_ALIAS_EVENT: fail(n.line, "aliases (*name) are not supported; quote a value that starts with '*'");
    case YAML_SCALAR_EVENT: {
      refuse_anchor_and_tag(ev.data.scalar.anchor, ev.data.scalar.tag, n.line);
      const char *tag = reinterpret_cast<const char *>(ev.data.scalar.tag);
      std::string_view tv = tag ? tag : "";
      if (tv == "tag:yaml.org,2002:seq" || tv == "tag:yaml.org,2002:map")
        fail(n.line, "a single value tagged as a collection");
      n.text.assign(reinterpret_cast<const char *>(ev.data.scalar.value), ev.data.scalar.length);
      const bool plain = ev.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
      const bool null_word = n.text.empty() || n.text == "~" || n.text == "null" ||
                             n.text == "Null" || n.text == "NULL";
      if (tv == "tag:yaml.org,2002:null") {
        if (!null_word) fail(n.line, "a value tagged !!null that is not null");
        n.text.clear();
        return n;
      }
      if (plain && null_word && tv.empty()) {
        n.text.clear();
        return n;
      }
      n.kind = node::SCALAR;
      n.quoted = !plain || !tv.empty();
      return n;
    }
    case YAML_SEQUENCE_START_EVENT: {
      refuse_anchor_and_tag(ev.data.sequence_start.anchor, ev.data.sequence_start.tag, n.line);
      n.kind = node::SEQ;
      for (;;) {
        next();
        if (e_.ev.type == YAML_SEQUENCE_END_EVENT) break;
        n.seq.push_back(value(depth + 1));
      }
      return n;
    }
    case YAML_MAPPING_START_EVENT: {
      refuse_anchor_and_tag(ev.data.mapping_start.anchor, ev.data.mapping_start.tag, n.line);
      n.kind = node::MAP;
      std::unordered_set<std::string> keys; // a linear search would be quadratic
      for (;;) {
        next();
        if (e_.ev.type == YAML_MAPPING_END_EVENT) break;
        entry en;
        en.line = line_of(e_.ev.start_mark);
        if (e_.ev.type == YAML_SCALAR_EVENT) // a key keeps its text, null words too
          en.key.assign(reinterpret_cast<const char *>(e_.ev.data.scalar.value),
                        e_.ev.data.scalar.length);
        node k = value(depth + 1);
        if (k.kind == node::MAP || k.kind == node::SEQ)
          fail(en.line, "complex keys (a list or mapping as a key) are not supported");
        if (en.key.empty() && k.kind == node::NUL) fail(en.line, "empty key");
        if (en.key.find('\0') != std::string::npos) fail(en.line, "a key holds a NUL byte");
        if (!keys.insert(en.key).second) fail(en.line, "duplicate key '" + en.key + "'");
        next();
        en.val = value(depth + 1);
        n.map.push_back(std::move(en));
      }
      return n;
    }
    default: fail(n.line, "unexpected YAML event");
    }
  }

  // "# hark-tier:" comment lines (column 0) go to the document they stand
  // in: the first one that ends at or after them.
  // Only up to the last document read when reading stopped early, so that
  // starting again after a broken document costs no second pass over the rest.
  void assign_tiers(stream &out, const std::vector<span> &spans, bool whole) {
    int line = skip_;
    size_t pos = 0;
    while (pos <= text_.size()) {
      if (!whole && (spans.empty() || line >= spans.back().end_line)) break;
      size_t end = text_.find('\n', pos);
      if (end == std::string_view::npos) end = text_.size();
      std::string_view t = text_.substr(pos, end - pos);
      ++line;
      pos = end + 1;
      if (t.substr(0, 12) != "# hark-tier:") continue;
      while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\r'))
        t.remove_suffix(1);
      std::string_view v = t.substr(12);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
      v = v.substr(0, v.find(' '));
      // The owning span (they are in line order), and its document among
      // the ones that hold something.
      size_t owner = static_cast<size_t>(
          std::lower_bound(spans.begin(), spans.end(), line,
                           [](const span &sp, int l) { return sp.end_line < l; }) -
          spans.begin());
      if (spans.empty()) continue;
      if (owner == spans.size()) owner = spans.size() - 1;
      if (spans[owner].empty) continue;
      const size_t idx = static_cast<size_t>(spans[owner].docs_before);
      if (idx < out.docs.size()) out.docs[idx].hark_tier = std::string(v);
    }
  }
};

} // namespace

const entry *node::get_entry(std::string_view key) const {
  for (const entry &e : map)
    if (e.key == key) return &e;
  return nullptr;
}

const node *node::get(std::string_view key) const {
  const entry *e = get_entry(key);
  return e ? &e->val : nullptr;
}

std::string problem::where() const {
  if (doc > 0 && line > 0) return "document " + std::to_string(doc) + ", " + what;
  return what;
}

stream read_stream(std::string_view text, size_t max_docs, bool resume) {
  stream out;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  try {
    check_bytes(text, 1);
  } catch (const error &e) {
    out.problems.push_back({e.what(), 0, std::stoi(std::string(e.what()).substr(5))});
    return out;
  }
  int first_index = 1, first_line = 1;
  for (;;) {
    reader r(text, first_index, first_line);
    try {
      r.read(out, max_docs);
      return out;
    } catch (const error &e) {
      out.problems.push_back({e.what(), r.doc_index(), r.error_line()});
    }
    if (!resume || r.error_line() == 0 || r.doc_index() == 0) return out;
    // Past the line where the broken document starts, then to the next
    // "---" line.
    size_t pos = 0;
    int line = first_line;
    for (; pos < text.size() && line <= r.doc_line(); ++line) {
      size_t end = text.find('\n', pos);
      pos = end == std::string_view::npos ? text.size() : end + 1;
    }
    for (; pos < text.size(); ++line) {
      size_t end = text.find('\n', pos);
      if (end == std::string_view::npos) end = text.size();
      std::string_view t = text.substr(pos, end - pos);
      if (t.substr(0, 3) == "---" &&
          (t.size() == 3 || t[3] == ' ' || t[3] == '\t' || t[3] == '\r'))
        break;
      pos = end + 1;
    }
    if (pos >= text.size()) return out;
    text = text.substr(pos);
    first_line = line;
    first_index = r.doc_index() + 1;
  }
}

std::vector<document> read_documents(std::string_view text, size_t max_docs) {
  stream s = read_stream(text, max_docs);
  if (!s.problems.empty()) throw error(s.problems.front().where());
  return std::move(s.docs);
}

} // namespace sg_yaml
