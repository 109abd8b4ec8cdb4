// Rule proposal by template mining.
//
// Tokens: a syslog header (RFC 3164 date, host and "name[pid]:" tag, or the
// RFC 5424 header) is read as one typed unit; the rest of the line is cut at
// separator characters (blanks and punctuation that structures messages:
// brackets, "=", ":", "|", quotes, ...) into tokens, each typed by the field
// parser that takes it whole (dates, times, addresses, numbers, quoted
// strings, JSON). A token holding a digit, or the value of a key=value
// pair, is variable by nature.
//
// Grouping: lines with the same header kind and program, token count,
// separators and first token meet in one bucket; a line joins the template of
// the bucket whose constant tokens it shares most (at least nine in ten of
// them: in most logs what varies holds digits, and words differ by event),
// and positions where they differ become fields typed by every value seen
// there. A template only takes a line when the rule it becomes still matches
// all its lines: a field before a separator other than a blank is a char-to
// field, so none of its values may hold that character.
//
// Rules: each template's first line, its example, is cut again and its
// tokens become the segments of a field spec, emitted by the spec emitter.
// Rules are ordered so that each matches the lines kept for it (its example
// and the lines that widened it).
#include "core/miner.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/propose.h"
#include "core/recognize.h"
#include "core/veldra.h"
#include "normalizer/walker.h"

namespace {

constexpr size_t k_max_tokens = 24;      // then the rest of the line is one token
constexpr size_t k_max_templates = 4096; // lines that fit none beyond this are not placed
constexpr size_t k_max_reps = 4;         // lines kept per template to check its rule with
constexpr double k_similarity = 0.9;
constexpr size_t k_example_bytes = 255;

// Token classes: the field parser that takes the token whole.
enum : uint32_t {
  C_NUM = 1,
  C_IPV4 = 2,
  C_IPV6 = 4,
  C_MAC = 8,
  C_ISO = 16,
  C_TIME = 32,
  C_5424 = 64,
  C_3164 = 128,
  C_QUOTED = 256,
  C_JSON = 512,
  C_REST = 1024,
  C_WORD = 2048,
};

struct class_type {
  uint32_t cls;
  const char *type;
};
const class_type k_class_types[] = {
    {C_NUM, "number"},        {C_IPV4, "ipv4"},          {C_IPV6, "ipv6"},
    {C_MAC, "mac48"},         {C_ISO, "date-iso"},       {C_TIME, "time-24hr"},
    {C_5424, "date-rfc5424"}, {C_3164, "date-rfc3164"}, {C_QUOTED, "quoted-string"},
    {C_JSON, "json"},         {C_REST, "rest"},
};

bool is_sep_char(unsigned char c) { return c && strchr(" \t[](){}<>,;:=|\"'@", c) != nullptr; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ctl(unsigned char c) { return c < 0x20 || c == 0x7f; }

struct charset {
  uint64_t w[4] = {0, 0, 0, 0};
  void add(std::string_view s) {
    for (unsigned char c : s) w[c >> 6] |= uint64_t{1} << (c & 63);
  }
  bool has(unsigned char c) const { return (w[c >> 6] >> (c & 63)) & 1; }
  charset &operator|=(const charset &o) {
    for (int k = 0; k < 4; ++k) w[k] |= o.w[k];
    return *this;
  }
};

// The syslog header of a line.
struct header {
  enum { NONE, RFC3164, RFC5424 } kind = NONE;
  size_t len = 0;     // bytes up to the message
  size_t pri_len = 0; // "<n>" at the start
  size_t ver_off = 0, ver_len = 0;
  size_t date_off = 0, date_len = 0;
  size_t host_off = 0, host_len = 0;
  std::string_view program; // the tag's name, or the RFC 5424 app name
  size_t pid_off = 0, pid_len = 0;         // RFC 3164 "[pid]"
  size_t procid_off = 0, procid_len = 0;   // RFC 5424
  size_t msgid_off = 0, msgid_len = 0;     // RFC 5424
  bool tag = false;
};

struct token {
  size_t off = 0, len = 0, sep_len = 0;
  uint32_t cls = C_WORD;
  bool masked = false; // variable by nature
};

struct cut {
  header h;
  size_t lead = 0; // separator characters before the first token
  std::vector<token> toks;
};

size_t run_while(std::string_view s, size_t i, bool (*pred)(char)) {
  while (i < s.size() && pred(s[i])) ++i;
  return i;
}
bool not_blank(char c) { return c != ' '; }

header read_header(const vdr_recognizers &rz, std::string_view s) {
  header h;
  const size_t n = s.size();
  size_t p = 0;
  if (n > 2 && s[0] == '<') {
    size_t j = run_while(s, 1, is_digit);
    if (j > 1 && j <= 4 && j < n && s[j] == '>') p = h.pri_len = j + 1;
  }
  // RFC 5424: <pri>version timestamp host app procid msgid
  if (h.pri_len && p < n && is_digit(s[p])) {
    size_t v = run_while(s, p, is_digit);
    if (v - p <= 2 && v < n && s[v] == ' ') {
      size_t d = v + 1;
      size_t dl = rz.run(rz.rfc5424, s, d);
      if (dl >= 19 && d + dl < n && s[d + dl] == ' ') {
        size_t offs[4], lens[4], q = d + dl + 1;
        bool ok = true;
        for (int k = 0; k < 4 && ok; ++k) {
          size_t e = run_while(s, q, not_blank);
          ok = e > q && e < n;
          offs[k] = q;
          lens[k] = e - q;
          q = e + 1;
        }
        if (ok) {
          h.kind = header::RFC5424;
          h.ver_off = p;
          h.ver_len = v - p;
          h.date_off = d;
          h.date_len = dl;
          h.host_off = offs[0];
          h.host_len = lens[0];
          h.program = s.substr(offs[1], lens[1]);
          h.procid_off = offs[2];
          h.procid_len = lens[2];
          h.msgid_off = offs[3];
          h.msgid_len = lens[3];
          h.len = q;
          return h;
        }
      }
    }
  }
  // RFC 3164: [<pri>]date host [name[pid]: | name: ]
  size_t dl = rz.run(rz.rfc3164, s, p);
  if (dl < 15 || p + dl >= n || s[p + dl] != ' ') {
    h.pri_len = 0;
    return h;
  }
  size_t host = p + dl + 1;
  size_t he = run_while(s, host, not_blank);
  if (he == host || he >= n) {
    h.pri_len = 0;
    return h;
  }
  h.kind = header::RFC3164;
  h.date_off = p;
  h.date_len = dl;
  h.host_off = host;
  h.host_len = he - host;
  h.len = he + 1;
  size_t t = he + 1, e = t;
  while (e < n && s[e] != ' ' && s[e] != '[' && s[e] != ':' && s[e] != '%' &&
         !is_ctl(static_cast<unsigned char>(s[e])))
    ++e;
  if (e == t || e >= n) return h;
  size_t end = 0;
  if (s[e] == '[') {
    size_t d = run_while(s, e + 1, is_digit);
    if (d > e + 1 && d + 1 < n && s[d] == ']' && s[d + 1] == ':') {
      h.pid_off = e + 1;
      h.pid_len = d - e - 1;
      end = d + 2;
    }
  } else if (s[e] == ':') {
    end = e + 1;
  }
  if (!end || (end < n && s[end] != ' ')) return h;
  h.tag = true;
  h.program = s.substr(t, e - t);
  h.len = end < n ? end + 1 : end;
  return h;
}

// Cuts the message part of a line into tokens.
cut cut_line(const vdr_recognizers &rz, std::string_view s) {
  cut c;
  c.h = read_header(rz, s);
  const size_t n = s.size();
  // A "-" between a number and a digit ("20171223-22:15:29") parts two
  // numbers; elsewhere ("BREAK-IN", "blk_-1608", "run1-4096") it is part of
  // its word.
  auto digit_dash = [&](size_t k) {
    if (k == 0 || k + 1 >= n || s[k] != '-' || !is_digit(s[k + 1]) || !is_digit(s[k - 1]))
      return false;
    size_t b = k;
    while (b > 0 && is_digit(s[b - 1])) --b;
    return b == 0 || is_sep_char(static_cast<unsigned char>(s[b - 1])) || s[b - 1] == '-';
  };
  auto sep_at = [&](size_t k) {
    return is_sep_char(static_cast<unsigned char>(s[k])) || digit_dash(k);
  };
  auto boundary = [&](size_t k) { return k >= n || sep_at(k); };
  // A quoted string or a JSON value is one token even though it starts with
  // a separator character.
  auto opener = [&](size_t i, uint32_t &cls) -> size_t {
    if (s[i] == '"') {
      size_t q = rz.run(rz.quoted, s, i);
      if (q >= 2 && boundary(i + q)) {
        cls = C_QUOTED;
        return q;
      }
    } else if (s[i] == '{') {
      size_t j = rz.run(rz.json, s, i);
      if (j >= 2 && boundary(i + j)) {
        cls = C_JSON;
        return j;
      }
    }
    return 0;
  };
  auto separator = [&](size_t i) {
    uint32_t ignored;
    while (i < n && sep_at(i) && !opener(i, ignored)) ++i;
    return i;
  };
  size_t i = separator(c.h.len);
  c.lead = i - c.h.len;
  while (i < n) {
    token t;
    t.off = i;
    if (c.toks.size() == k_max_tokens) {
      t.len = n - i;
      t.cls = C_REST;
      t.masked = true;
      c.toks.push_back(t);
      break;
    }
    // A "/" before an address or a number ("/10.0.0.1:22") separates it.
    if (s[i] == '/' && i + 1 < n && !is_sep_char(static_cast<unsigned char>(s[i + 1]))) {
      vdr_recognizers::hit h = rz.typed(s, i + 1, false, 0);
      size_t d = run_while(s, i + 1, is_digit);
      if ((h.type && h.len && boundary(i + 1 + h.len)) || (d > i + 1 && boundary(d))) {
        if (c.toks.empty()) ++c.lead;
        else ++c.toks.back().sep_len;
        t.off = ++i;
      }
    }
    uint32_t cls = 0;
    size_t len = opener(i, cls);
    if (!len) {
      vdr_recognizers::hit h = rz.typed(s, i, false, 0);
      if (h.type && h.len && boundary(i + h.len)) {
        len = h.len;
        for (const class_type &ct : k_class_types)
          if (strcmp(ct.type, h.type) == 0) cls = ct.cls;
        if (!cls) cls = C_WORD;
      }
    }
    if (!len) {
      size_t j = i;
      while (j < n && !sep_at(j)) ++j;
      len = j - i;
      cls = C_WORD;
      if (len <= 18 && run_while(s, i, is_digit) == j) cls = C_NUM;
    }
    t.len = len;
    t.cls = cls;
    bool digit = false, bad = false;
    for (size_t k = i; k < i + len; ++k) {
      digit |= is_digit(s[k]);
      bad |= s[k] == '%' || is_ctl(static_cast<unsigned char>(s[k]));
    }
    // The value of a key=value pair varies by nature too.
    const bool value = i > 0 && s[i - 1] == '=' && !c.toks.empty();
    t.masked = digit || bad || value || !(cls & (C_WORD | C_QUOTED | C_JSON));
    i += len;
    size_t e = separator(i);
    t.sep_len = e - i;
    i = e;
    c.toks.push_back(t);
  }
  return c;
}

// The field type that takes every value of a position, given the separator
// after it (empty at the end of the line); null when no field can. A value
// of no single type before a blank is a word, before another separator
// character a char-to field, unless its values hold that character or it
// cannot be a delimiter (":"): then the field is a word that runs on to the
// next blank (*span is set) and takes the tokens up to it.
const char *field_type(uint32_t cls, const charset &chars, std::string_view sep, char *delim,
                       bool *span = nullptr) {
  for (const class_type &ct : k_class_types)
    if (cls == ct.cls) return ct.type;
  if (sep.empty()) return "rest";
  if (chars.has(' ')) return nullptr;
  const unsigned char d = static_cast<unsigned char>(sep[0]);
  if (d == ' ') return "word";
  if (d == ':' || d == '%' || is_ctl(d) || chars.has(d)) {
    if (span) *span = true;
    return "word";
  }
  *delim = static_cast<char>(d);
  return "char-to";
}

struct slot {
  std::string lit;
  bool var = false;
  uint32_t cls = 0;
  charset chars;
};

struct templ {
  std::string key;
  std::vector<slot> slots;
  std::vector<std::string> seps;
  size_t n_lines = 0;
  std::string example;
  std::vector<std::string> reps; // lines that widened it
};

std::string bucket_key(std::string_view s, const cut &c) {
  std::string k;
  k += static_cast<char>('0' + c.h.kind);
  k += c.h.pri_len ? 'p' : '-';
  k += c.h.tag ? 't' : '-';
  k += c.h.pid_len ? 'i' : '-';
  k.append(c.h.program);
  k += '\x1f';
  k.append(s.substr(c.h.len, c.lead));
  k += '\x1f';
  k += std::to_string(c.toks.size());
  for (const token &t : c.toks) {
    k += '\x1e';
    k.append(s.substr(t.off + t.len, t.sep_len));
  }
  k += '\x1f';
  if (!c.toks.empty() && !c.toks[0].masked) k.append(s.substr(c.toks[0].off, c.toks[0].len));
  else k += '\x01';
  return k;
}

} // namespace

struct vdr_miner {
  const vdr_alias_overlay *overlay = nullptr;
  std::string parser;
  bool has_parser = false;
  vdr_recognizers rz;
  std::vector<templ> templates;
  std::unordered_map<std::string, std::vector<size_t>> buckets;
  size_t lines_read = 0;
  size_t unplaced = 0;

  void add(std::string_view s);
  char *result();
};

void vdr_miner::add(std::string_view s) {
  if (s.size() == 1 && s[0] == '\r') return;
  if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  ++lines_read;
  if (s.empty()) return;
  cut c = cut_line(rz, s);
  std::string key = bucket_key(s, c);
  std::vector<size_t> &bucket = buckets[key];
  const size_t nt = c.toks.size();
  std::vector<charset> chars(nt);
  for (size_t i = 0; i < nt; ++i) chars[i].add(s.substr(c.toks[i].off, c.toks[i].len));

  size_t best = SIZE_MAX;
  double best_sim = -1;
  for (size_t ti : bucket) {
    const templ &t = templates[ti];
    size_t n_const = 0, eq = 0;
    bool ok = true;
    for (size_t i = 0; i < nt && ok; ++i) {
      const slot &sl = t.slots[i];
      const token &tk = c.toks[i];
      std::string_view text = s.substr(tk.off, tk.len);
      const bool same = !sl.var && text == sl.lit;
      if (!sl.var) ++n_const;
      if (same) {
        ++eq;
        continue;
      }
      charset cs = sl.chars;
      cs |= chars[i];
      char d = 0;
      ok = field_type(sl.cls | tk.cls, cs, t.seps[i], &d) != nullptr;
    }
    if (!ok) continue;
    const double sim = n_const ? static_cast<double>(eq) / static_cast<double>(n_const) : 1.0;
    if (sim > best_sim) {
      best_sim = sim;
      best = ti;
    }
  }
  if (best != SIZE_MAX && best_sim >= k_similarity) {
    templ &t = templates[best];
    bool widened = false;
    for (size_t i = 0; i < nt; ++i) {
      slot &sl = t.slots[i];
      const token &tk = c.toks[i];
      std::string_view text = s.substr(tk.off, tk.len);
      if (!sl.var && text != sl.lit) {
        sl.var = true;
        sl.lit.clear();
        widened = true;
      }
      if ((sl.cls | tk.cls) != sl.cls) widened = true;
      sl.cls |= tk.cls;
      sl.chars |= chars[i];
    }
    ++t.n_lines;
    if (widened && t.reps.size() < k_max_reps) t.reps.emplace_back(s);
    return;
  }
  if (templates.size() >= k_max_templates) {
    ++unplaced;
    return;
  }
  templ t;
  t.key = key;
  t.n_lines = 1;
  t.example.assign(s);
  for (size_t i = 0; i < nt; ++i) {
    const token &tk = c.toks[i];
    slot sl;
    sl.cls = tk.cls;
    sl.chars = chars[i];
    std::string_view sep = s.substr(tk.off + tk.len, tk.sep_len);
    char d = 0;
    sl.var = tk.masked && field_type(tk.cls, sl.chars, sep, &d) != nullptr;
    if (!sl.var) sl.lit.assign(s.substr(tk.off, tk.len));
    t.slots.push_back(std::move(sl));
    t.seps.emplace_back(sep);
  }
  bucket.push_back(templates.size());
  templates.push_back(std::move(t));
}

namespace {

/* ---- rules ------------------------------------------------------------------- */

struct segment {
  bool is_lit = false;
  std::string text; // literal text, or the example's value
  std::string field, type;
  char delim = 0;
  std::string key;  // the literal before a key=value value
  std::string prev; // the literal word before the value
  double score = 0;
  std::vector<std::string> alts;
  bool fixed = false; // named by the header
};

void add_lit(std::vector<segment> &segs, std::string_view text) {
  if (text.empty()) return;
  if (!segs.empty() && segs.back().is_lit) {
    segs.back().text.append(text);
    return;
  }
  segment g;
  g.is_lit = true;
  g.text.assign(text);
  segs.push_back(std::move(g));
}

void add_field(std::vector<segment> &segs, std::string_view text, const char *field,
               const char *type) {
  segment g;
  g.text.assign(text);
  g.field = field;
  g.type = type;
  g.fixed = true;
  g.score = 0.95;
  segs.push_back(std::move(g));
}

// A separator: blanks and tabs holding a tab are the whitespace parser's
// unnamed field; the rest is literal.
void add_sep(std::vector<segment> &segs, std::string_view sep) {
  size_t i = 0;
  while (i < sep.size()) {
    if (sep[i] == ' ' || sep[i] == '\t') {
      size_t j = i;
      bool tab = false;
      while (j < sep.size() && (sep[j] == ' ' || sep[j] == '\t')) tab |= sep[j++] == '\t';
      if (tab) {
        add_field(segs, sep.substr(i, j - i), "-", "whitespace");
        segs.back().score = 0;
      } else {
        add_lit(segs, sep.substr(i, j - i));
      }
      i = j;
    } else {
      size_t j = i;
      while (j < sep.size() && sep[j] != ' ' && sep[j] != '\t') ++j;
      add_lit(segs, sep.substr(i, j - i));
      i = j;
    }
  }
}

std::string lower(std::string_view s) {
  std::string r(s);
  for (char &c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

// The word a literal ends with ("from" in "... from "), lower case.
std::string last_word(std::string_view lit) {
  size_t e = lit.size();
  while (e > 0 && (lit[e - 1] == ' ' || lit[e - 1] == ':' || lit[e - 1] == '=')) --e;
  size_t b = e;
  while (b > 0 && lit[b - 1] != ' ' && !is_sep_char(static_cast<unsigned char>(lit[b - 1]))) --b;
  return lower(lit.substr(b, e - b));
}

struct evidence_row {
  const char *word;
  const char *ip_name;    // for an address value
  const char *other_name; // for any other value
};
// A literal word right before a value, and the name it gives the value.
const evidence_row k_evidence[] = {
    {"from", "source.ip", "source.address"},
    {"to", "destination.ip", "destination.address"},
    {"src", "source.ip", "source.address"},
    {"dst", "destination.ip", "destination.address"},
    {"user", nullptr, "user.name"},
    {"username", nullptr, "user.name"},
    {"uid", nullptr, "user.id"},
    {"gid", nullptr, "group.id"},
    {"pid", nullptr, "process.pid"},
    {"host", "host.ip", "host.name"},
    {"hostname", nullptr, "host.name"},
};

struct category_row {
  const char *word;
  const char *category;
};
// Literal words of a rule that tell its event.category.
const category_row k_categories[] = {
    {"password", "authentication"},  {"authentication", "authentication"},
    {"authenticated", "authentication"}, {"login", "authentication"},
    {"logon", "authentication"},     {"logged", "authentication"},
    {"logout", "authentication"},    {"session", "session"},
    {"connection", "network"},       {"connected", "network"},
    {"disconnected", "network"},     {"socket", "network"},
};

bool is_ip_type(std::string_view t) { return t == "ipv4" || t == "ipv6"; }
bool is_date_type(std::string_view t) {
  return t == "date-iso" || t == "date-rfc3164" || t == "date-rfc5424";
}

// A name for a key of key=value outside the ECS tables: "labels." and the key
// in lower case with other characters as "_", when that is a usable name.
std::string labels_of(std::string_view key) {
  if (key.empty() || key.size() > 40) return "";
  std::string r = "labels.";
  for (char c : key) {
    char l = lower(std::string_view(&c, 1))[0];
    r += (l >= 'a' && l <= 'z') || is_digit(l) ? l : '_';
  }
  if (!(r[7] >= 'a' && r[7] <= 'z')) return "";
  return vdr_ecs_field_acceptable(r.c_str(), nullptr) ? r : "";
}

void name_fields(const vdr_miner &m, std::vector<segment> &segs, bool has_header) {
  std::unordered_set<std::string> taken;
  for (const segment &g : segs)
    if (!g.is_lit && g.fixed && g.field != "-") taken.insert(g.field);
  std::string last_ip; // the name of the last address named
  size_t n_field = 0;
  bool first_value = true;
  for (size_t k = 0; k < segs.size(); ++k) {
    segment &g = segs[k];
    if (g.is_lit) continue;
    if (g.field == "-") continue;
    ++n_field;
    if (g.fixed) continue;
    std::vector<std::string> cands;
    double score = 0;
    const std::string prev_lit = k > 0 && segs[k - 1].is_lit ? segs[k - 1].text : "";
    const std::string word = last_word(prev_lit);
    const bool keyed = !prev_lit.empty() && !word.empty() &&
                       (prev_lit.back() == '=' || prev_lit.back() == ':' ||
                        (prev_lit.size() > 1 && prev_lit.back() == ' ' &&
                         prev_lit[prev_lit.size() - 2] == ':'));
    // A key's aliases come first, then the word before the value, then the
    // key's ECS hints.
    std::vector<std::string> hinted;
    if (keyed) {
      g.key = word;
      const int from = vdr_propose_key_names(m.overlay, m.has_parser ? m.parser.c_str() : nullptr,
                                             word.c_str(), hinted);
      if (from == 2) {
        cands = std::move(hinted);
        hinted.clear();
        score = 0.92;
      }
    }
    if (cands.empty() && !word.empty()) {
      for (const evidence_row &r : k_evidence)
        if (word == r.word) {
          const char *nm = is_ip_type(g.type) && r.ip_name ? r.ip_name : r.other_name;
          cands.emplace_back(nm);
          score = 0.85;
        }
      if (word == "port") {
        if (last_ip == "source.ip") cands.emplace_back("source.port");
        else if (last_ip == "destination.ip") cands.emplace_back("destination.port");
        score = 0.85;
      }
    }
    if (cands.empty() && !hinted.empty()) score = 0.8;
    for (std::string &nm : hinted) cands.push_back(std::move(nm));
    if (cands.empty() && !has_header && first_value && is_date_type(g.type) && k == 0) {
      cands.emplace_back("@timestamp");
      score = 0.88;
    }
    if (cands.empty() && keyed) {
      std::string l = labels_of(word);
      if (!l.empty()) {
        cands.push_back(l);
        score = 0.6;
      }
    }
    first_value = false;
    g.field.clear();
    for (const std::string &c : cands)
      if (!taken.count(c) && vdr_ecs_field_acceptable(c.c_str(), nullptr)) {
        g.field = c;
        break;
      }
    if (g.field.empty()) {
      g.field = "labels.var" + std::to_string(n_field);
      score = 0;
    }
    g.score = score;
    taken.insert(g.field);
    for (const std::string &c : cands)
      if (c != g.field) g.alts.push_back(c);
    if (is_ip_type(g.type)) {
      if (g.field == "source.ip" || g.field == "destination.ip") last_ip = g.field;
      for (const char *a : {"source.ip", "destination.ip", "related.ip"})
        if (g.field != a && std::find(g.alts.begin(), g.alts.end(), a) == g.alts.end())
          g.alts.emplace_back(a);
    }
    g.alts.emplace_back("-");
  }
}

// The segments of a template's rule, with the event.category it shows
// evidence for and the header's program for an annotation.
struct rule_parts {
  std::vector<segment> segs;
  std::string category;
  std::string program_field, program;
};

rule_parts template_rule(const vdr_miner &m, const templ &t) {
  rule_parts r;
  std::string_view s = t.example;
  const cut c = cut_line(m.rz, s);
  std::vector<segment> &segs = r.segs;
  const header &h = c.h;
  if (h.pri_len) {
    add_lit(segs, "<");
    add_field(segs, s.substr(1, h.pri_len - 2), "log.syslog.priority", "number");
    add_lit(segs, ">");
  }
  if (h.kind == header::RFC5424) {
    add_lit(segs, s.substr(h.ver_off, h.ver_len + 1));
    add_field(segs, s.substr(h.date_off, h.date_len), "@timestamp", "date-rfc5424");
    add_lit(segs, " ");
    add_field(segs, s.substr(h.host_off, h.host_len), "host.name", "word");
    add_lit(segs, " ");
    add_lit(segs, h.program);
    add_lit(segs, " ");
    add_field(segs, s.substr(h.procid_off, h.procid_len), "log.syslog.procid", "word");
    add_lit(segs, " ");
    add_field(segs, s.substr(h.msgid_off, h.msgid_len), "log.syslog.msgid", "word");
    add_lit(segs, " ");
    r.program_field = "log.syslog.appname";
    r.program.assign(h.program);
  } else if (h.kind == header::RFC3164) {
    add_field(segs, s.substr(h.date_off, h.date_len), "@timestamp", "date-rfc3164");
    add_lit(segs, " ");
    add_field(segs, s.substr(h.host_off, h.host_len), "host.name", "word");
    add_lit(segs, s.substr(h.host_off + h.host_len, 1));
    if (h.tag) {
      add_lit(segs, h.program);
      if (h.pid_len) {
        add_lit(segs, "[");
        add_field(segs, s.substr(h.pid_off, h.pid_len), "process.pid", "number");
        add_lit(segs, "]");
      }
      const size_t colon = h.pid_len ? h.pid_off + h.pid_len + 1 : h.host_off + h.host_len + 1 +
                                                                        h.program.size();
      add_lit(segs, s.substr(colon, h.len - colon));
      r.program_field = "process.name";
      r.program.assign(h.program);
    }
  }
  add_lit(segs, s.substr(h.len, c.lead));
  for (size_t i = 0; i < c.toks.size(); ++i) {
    const token &tk = c.toks[i];
    const slot &sl = t.slots[i];
    std::string_view text = s.substr(tk.off, tk.len);
    std::string_view sep = s.substr(tk.off + tk.len, tk.sep_len);
    char d = 0;
    bool span = false;
    const char *type = sl.var ? field_type(sl.cls, sl.chars, sep, &d, &span) : nullptr;
    if (span) {
      // One word from here to the next blank; at the end of the line, the rest.
      size_t j = i;
      size_t blank = std::string_view::npos;
      for (; j < c.toks.size(); ++j) {
        std::string_view sj = s.substr(c.toks[j].off + c.toks[j].len, c.toks[j].sep_len);
        blank = sj.find(' ');
        if (blank != std::string_view::npos) break;
      }
      segment g;
      if (j == c.toks.size()) {
        g.text.assign(s.substr(tk.off));
        g.type = "rest";
        segs.push_back(std::move(g));
        break;
      }
      const size_t end = c.toks[j].off + c.toks[j].len + blank;
      g.text.assign(s.substr(tk.off, end - tk.off));
      g.type = "word";
      segs.push_back(std::move(g));
      add_sep(segs, s.substr(end, c.toks[j].off + c.toks[j].len + c.toks[j].sep_len - end));
      i = j;
      continue;
    }
    if (!sl.var) {
      add_lit(segs, text);
      if (r.category.empty()) {
        const std::string w = lower(text);
        for (const category_row &row : k_categories)
          if (w == row.word) r.category = row.category;
      }
    } else {
      segment g;
      g.text.assign(text);
      g.type = type ? type : "word";
      g.delim = d;
      segs.push_back(std::move(g));
    }
    add_sep(segs, sep);
  }
  name_fields(m, segs, h.kind != header::NONE);
  return r;
}

std::string rule_spec(const rule_parts &r, const std::string &tag) {
  vdr_sb sb;
  vdr_sb_init(&sb);
  vdr_sb_printf(&sb, "{\"tag\":\"%s\",\"segments\":[", tag.c_str());
  for (size_t k = 0; k < r.segs.size(); ++k) {
    const segment &g = r.segs[k];
    if (k) vdr_sb_putc(&sb, ',');
    if (g.is_lit) {
      vdr_sb_puts(&sb, "{\"literal\":");
      vdr_sb_json_stringn(&sb, g.text.data(), g.text.size());
    } else {
      vdr_sb_puts(&sb, "{\"field\":");
      vdr_sb_json_string(&sb, g.field.c_str());
      vdr_sb_puts(&sb, ",\"type\":");
      vdr_sb_json_string(&sb, g.type.c_str());
      if (g.delim) {
        vdr_sb_puts(&sb, ",\"delim\":");
        vdr_sb_json_stringn(&sb, &g.delim, 1);
      }
    }
    vdr_sb_putc(&sb, '}');
  }
  vdr_sb_puts(&sb, "],\"annotations\":{");
  bool first = true;
  if (!r.program.empty()) {
    vdr_sb_json_string(&sb, r.program_field.c_str());
    vdr_sb_putc(&sb, ':');
    vdr_sb_json_stringn(&sb, r.program.data(), r.program.size());
    first = false;
  }
  if (!r.category.empty()) {
    if (!first) vdr_sb_putc(&sb, ',');
    vdr_sb_puts(&sb, "\"event.category\":");
    vdr_sb_json_string(&sb, r.category.c_str());
  }
  vdr_sb_puts(&sb, "}}");
  char *t = vdr_sb_release(&sb);
  if (!t) throw std::bad_alloc();
  std::string out(t);
  vdr_free(t);
  return out;
}

// The template as text: literals as they stand, fields as <type>.
std::string signature_of(const rule_parts &r) {
  std::string sig;
  for (const segment &g : r.segs) {
    if (g.is_lit) sig += g.text;
    else if (g.type == "whitespace") sig += ' ';
    else sig += "<" + g.type + ">";
  }
  return sig;
}

} // namespace

char *vdr_miner::result() {
  const size_t nt = templates.size();
  std::vector<rule_parts> parts(nt);
  std::vector<std::string> tags(nt), rules(nt);
  std::vector<size_t> order;
  std::vector<vdr_propose_refusal> refused;
  for (size_t ti = 0; ti < nt; ++ti) {
    tags[ti] = "p" + std::to_string(ti);
    parts[ti] = template_rule(*this, templates[ti]);
    const std::string spec = rule_spec(parts[ti], tags[ti]);
    char *rb = nullptr, *err = nullptr;
    if (vdr_spec_emit(spec.c_str(), &rb, &err) == 0 && rb) {
      std::string_view text(rb);
      if (text.substr(0, 10) == "version=2\n") text.remove_prefix(10);
      rules[ti] = text;
      order.push_back(ti);
    } else {
      refused.push_back({tags[ti], err && *err ? err : "the spec emitter refused it"});
    }
    vdr_free(rb);
    vdr_free(err);
  }
  // Templates of more lines first: where two rules tie, the commoner event
  // keeps its lines.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return templates[a].n_lines > templates[b].n_lines;
  });
  std::vector<std::vector<std::string_view>> examples(nt);
  for (size_t ti = 0; ti < nt; ++ti) {
    examples[ti].push_back(templates[ti].example);
    for (const std::string &r : templates[ti].reps) examples[ti].push_back(r);
  }
  std::vector<size_t> missed;
  std::vector<std::string> caught_by;
  vdr_propose_order_rules(rules, tags, examples, order, missed, caught_by, true);
  std::string rulebase;
  if (!order.empty()) rulebase = "version=2\n";
  for (size_t ti : order) rulebase += rules[ti];

  vdr_sb sb;
  vdr_sb_init(&sb);
  vdr_sb_printf(&sb,
                "{\"ok\":true,\"namer\":\"alias-first\",\"method\":\"miner\",\"lines_read\":%zu,"
                "\"templates\":%zu,\"unplaced\":%zu,\"clusters\":[",
                lines_read, nt, unplaced);
  for (size_t ti = 0; ti < nt; ++ti) {
    const templ &t = templates[ti];
    if (ti) vdr_sb_putc(&sb, ',');
    vdr_sb_puts(&sb, "{\"tag\":");
    vdr_sb_json_string(&sb, tags[ti].c_str());
    vdr_sb_puts(&sb, ",\"signature\":");
    const std::string sig = signature_of(parts[ti]);
    vdr_sb_json_stringn(&sb, sig.data(), sig.size());
    vdr_sb_printf(&sb, ",\"n_lines\":%zu,\"example\":", t.n_lines);
    vdr_propose_put_text(&sb, t.example, k_example_bytes);
    vdr_sb_puts(&sb, ",\"segments\":[");
    const std::vector<segment> &segs = parts[ti].segs;
    for (size_t k = 0; k < segs.size(); ++k) {
      const segment &g = segs[k];
      if (k) vdr_sb_putc(&sb, ',');
      if (g.is_lit) {
        vdr_sb_puts(&sb, "{\"kind\":\"literal\",\"literal\":");
        vdr_sb_json_stringn(&sb, g.text.data(), g.text.size());
        vdr_sb_putc(&sb, '}');
        continue;
      }
      vdr_propose_put_field(&sb, g.field, g.type, g.key, g.text, g.score, g.alts.data(),
                            g.alts.size());
    }
    vdr_sb_puts(&sb, "]}");
  }
  vdr_sb_puts(&sb, "],\"rulebase\":");
  vdr_sb_json_stringn(&sb, rulebase.data(), rulebase.size());
  vdr_propose_put_checks(&sb, refused, missed, tags, caught_by);
  vdr_sb_putc(&sb, '}');
  return vdr_sb_release(&sb);
}

vdr_miner *vdr_miner_new(const vdr_alias_overlay *overlay, const char *parser) {
  try {
    auto *m = new vdr_miner;
    m->overlay = overlay;
    if (parser) {
      m->parser = parser;
      m->has_parser = true;
    }
    return m;
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

int vdr_miner_add(vdr_miner *m, const char *line, size_t len) {
  try {
    m->add(std::string_view(line ? line : "", line ? len : 0));
    return 0;
  } catch (const std::bad_alloc &) {
    return -1;
  }
}

char *vdr_miner_result(vdr_miner *m) {
  try {
    return m->result();
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

void vdr_miner_free(vdr_miner *m) { delete m; }

char *vdr_miner_propose(const char *samples, const vdr_alias_overlay *overlay, const char *parser) {
  vdr_miner *m = vdr_miner_new(overlay, parser);
  if (!m) return nullptr;
  std::string_view text = samples ? std::string_view(samples) : std::string_view();
  size_t p = 0;
  char *out = nullptr;
  bool ok = true;
  while (p < text.size() && ok) {
    size_t nl = text.find('\n', p);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    ok = vdr_miner_add(m, text.data() + p, end - p) == 0;
    p = end + 1;
  }
  if (ok) out = vdr_miner_result(m);
  vdr_miner_free(m);
  return out;
}

std::vector<std::string> vdr_rule_tags(const char *rulebase,
                                       const std::vector<std::string> &lines) {
  std::vector<std::string> tags;
  ln_ctx ctx = ln_initCtx();
  if (!ctx) throw std::bad_alloc();
  if (ln_loadSamplesFromString(ctx, rulebase) == 0) {
    tags.reserve(lines.size());
    for (const std::string &l : lines) tags.push_back(vdr_propose_rule_tag(ctx, l));
  }
  ln_exitCtx(ctx);
  return tags;
}

std::vector<std::string> vdr_text_lines(std::string_view text) {
  std::vector<std::string> out;
  size_t p = 0;
  while (p < text.size()) {
    size_t nl = text.find('\n', p);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view l = text.substr(p, end - p);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    out.emplace_back(l);
    p = end + 1;
  }
  return out;
}

double vdr_grouping_accuracy(const std::vector<std::string> &truth,
                             const std::vector<std::string> &tags) {
  const size_t n = std::min(truth.size(), tags.size());
  if (!n) return 0;
  std::unordered_map<std::string, size_t> truth_size;
  for (size_t i = 0; i < n; ++i) ++truth_size[truth[i]];
  // A group is right when all its lines share one true event and it has as
  // many lines as that event.
  struct group {
    std::string event;
    size_t size = 0;
    bool mixed = false;
  };
  std::unordered_map<std::string, group> groups;
  for (size_t i = 0; i < n; ++i) {
    if (tags[i].empty()) continue;
    group &g = groups[tags[i]];
    if (g.size == 0) g.event = truth[i];
    else if (g.event != truth[i]) g.mixed = true;
    ++g.size;
  }
  size_t right = 0;
  for (size_t i = 0; i < n; ++i) {
    if (tags[i].empty()) {
      right += truth_size[truth[i]] == 1;
      continue;
    }
    const group &g = groups[tags[i]];
    right += !g.mixed && g.size == truth_size[truth[i]];
  }
  return static_cast<double>(right) / static_cast<double>(n);
}
