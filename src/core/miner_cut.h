// The miner's line cutter, shared by its grouping and its rule making: a
// syslog header is read as one typed unit and the rest of the line is cut at
// separator characters into tokens typed by the field parser that takes each
// whole. Internal to the miner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/recognize.h"

namespace vdr_mine {

constexpr size_t k_max_tokens = 24; // then the rest of the line is one token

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

inline bool is_sep_char(unsigned char c) {
  return c && std::string_view(" \t[](){}<>,;:=|\"'@").find(static_cast<char>(c)) !=
                  std::string_view::npos;
}
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_ctl(unsigned char c) { return c < 0x20 || c == 0x7f; }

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

// The header and tokens of a line.
cut cut_line(const vdr_recognizers &rz, std::string_view s);

// The field type that takes every value of a position, given the separator
// after it (empty at the end of the line); null when no field can. A value
// of no single type before a blank is a word, before another separator
// character a char-to field, unless its values hold that character or it
// cannot be a delimiter (":"): then the field is a word that runs on to the
// next blank (*span is set) and takes the tokens up to it.
const char *field_type(uint32_t cls, const charset &chars, std::string_view sep, char *delim,
                       bool *span = nullptr);

} // namespace vdr_mine
