// The miner's line cutter.
//
// A syslog header (RFC 3164 date, host and "name[pid]:" tag, or the RFC 5424
// header) is read as one typed unit; the rest of the line is cut at
// separator characters (blanks and punctuation that structures messages:
// brackets, "=", ":", "|", quotes, ...) into tokens, each typed by the field
// parser that takes it whole (dates, times, addresses, numbers, quoted
// strings, JSON). A token holding a digit, or the value of a key=value
// pair, is variable by nature.
#include "core/miner_cut.h"

#include <cstring>
#include <string_view>

namespace vdr_mine {

namespace {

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

} // namespace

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


const char *field_type(uint32_t cls, const charset &chars, std::string_view sep, char *delim,
                       bool *span) {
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

} // namespace vdr_mine
