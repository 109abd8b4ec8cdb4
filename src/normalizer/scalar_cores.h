// Parse cores of the scalar field types: what bytes a type accepts and what
// it reads from them, without building a value. The walker's parsers
// (parser_scalar.cpp) turn a core's answer into a libfastjson value and
// VaderAD's field opcodes (src/vaderad/turbo_vm_ops.cpp) into a field of its
// flat result; with one core per type the two engines accept the same bytes.
// Header only and inline: the VM calls these on its hot path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/bytes.h"

// "number": a run of digits 0-9 and its value as a signed 64-bit integer.
struct ln_digits_scan {
  size_t len;    // bytes of the run, 0 when none
  int64_t val;   // the value, valid unless overflow
  bool overflow; // the value does not fit in int64
};

inline ln_digits_scan ln_scan_digits(const char *s, size_t len) {
  ln_digits_scan d{0, 0, false};
  size_t n = 0;
  int64_t val = 0;
  // Eighteen digits always fit; past them every digit is checked.
  for (const size_t easy = len < 18 ? len : 18; n < easy && bytes::is_digit(static_cast<unsigned char>(s[n])); ++n)
    val = val * 10 + (s[n] - '0');
  for (; n < len && bytes::is_digit(static_cast<unsigned char>(s[n])); ++n) {
    const int dig = s[n] - '0';
    if (!d.overflow) {
      if (val > (INT64_MAX - dig) / 10)
        d.overflow = true;
      else
        val = val * 10 + dig;
    }
  }
  d.len = n;
  d.val = val;
  return d;
}

// "float": an optional '-', then digits with at most one '.'. The spans are
// offsets from the start.
struct ln_float_scan {
  size_t len; // bytes consumed, 0 when none
  bool neg, dot;
  size_t int_b, int_e;   // the integer digits
  size_t frac_b, frac_e; // the fraction digits (when dot)

  size_t int_len() const { return int_e - int_b; }
  size_t frac_len() const { return dot ? frac_e - frac_b : 0; }
  // A number needs a digit: a lone "-" or "." is none.
  bool has_digit() const { return int_len() + frac_len() != 0; }
  // Valid JSON number syntax as it stands: -?(0|[1-9][0-9]*)(.[0-9]+)?
  bool json_valid(const char *s) const {
    return int_len() > 0 && (int_len() == 1 || s[int_b] != '0') && (!dot || frac_len() > 0);
  }
  // Bytes ln_float_canonical writes at most.
  size_t canonical_cap() const { return len + 2; }
};

inline ln_float_scan ln_scan_float(const char *s, size_t len) {
  ln_float_scan f{};
  if (len == 0) return f;
  size_t i = 0;
  if (s[0] == '-') {
    f.neg = true;
    ++i;
  }
  f.int_b = f.int_e = i;
  for (; i < len; ++i) {
    if (s[i] == '.') {
      if (f.dot) break;
      f.dot = true;
      f.frac_b = f.frac_e = i + 1;
      continue;
    }
    if (!bytes::is_digit(static_cast<unsigned char>(s[i]))) break;
    if (f.dot)
      f.frac_e = i + 1;
    else
      f.int_e = i + 1;
  }
  f.len = i;
  return f;
}

// The float's text in JSON number syntax ("5." as 5, ".5" as 0.5, "007" as
// 7) into out (canonical_cap() bytes); returns its length.
inline size_t ln_float_canonical(const char *s, const ln_float_scan &f, char *out) {
  size_t w = 0;
  if (f.neg) out[w++] = '-';
  size_t k = f.int_b;
  while (k + 1 < f.int_e && s[k] == '0') ++k; // drop leading zeros, keep one
  if (k < f.int_e) {
    for (; k < f.int_e; ++k) out[w++] = s[k];
  } else {
    out[w++] = '0';
  }
  if (f.frac_len()) {
    out[w++] = '.';
    for (size_t j = f.frac_b; j < f.frac_e; ++j) out[w++] = s[j];
  }
  return w;
}

// "hexnumber": "0x", hex digits (possibly none), then a whitespace byte that
// is not consumed.
struct ln_hex_scan {
  size_t len;    // bytes consumed ("0x" and the digits), 0 when no match
  uint64_t val;  // valid unless overflow
  bool overflow; // more than 64 bits
};

inline ln_hex_scan ln_scan_hex(const char *s, size_t len) {
  ln_hex_scan h{0, 0, false};
  if (len < 2 || s[0] != '0' || s[1] != 'x') return h;
  size_t i = 2;
  uint64_t val = 0;
  for (; i < len && bytes::is_xdigit(static_cast<unsigned char>(s[i])); ++i) {
    if (val >> 60) h.overflow = true;
    if (!h.overflow) val = (val << 4) | static_cast<uint64_t>(bytes::hex_val(static_cast<unsigned char>(s[i])));
  }
  if (i >= len || !bytes::is_ws(static_cast<unsigned char>(s[i]))) return h;
  h.len = i;
  h.val = val;
  return h;
}

// "word": the bytes up to the next space or the end, at least one; 0 when
// none.
inline size_t ln_scan_word(const char *s, size_t len) {
  if (len == 0 || s[0] == ' ') return 0;
  const void *sp = memchr(s, ' ', len);
  return sp ? static_cast<size_t>(static_cast<const char *>(sp) - s) : len;
}

// "alpha": a run of ASCII letters; 0 when none.
inline size_t ln_scan_alpha(const char *s, size_t len) {
  size_t n = 0;
  while (n < len && bytes::is_alpha(static_cast<unsigned char>(s[n]))) ++n;
  return n;
}
