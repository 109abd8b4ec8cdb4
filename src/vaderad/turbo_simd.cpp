// Byte scanners for VaderAD. The byte-wise references come first; the SSE4.2
// block loops follow and hand every tail shorter than 16 bytes to the
// reference, so the two paths cannot disagree on the last partial block.
#include "vaderad/turbo_simd.h"

#include "base/bytes.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Set to 1 only on x86 targets; the SSE sections and the runtime CPU check are compiled only when
// it is 1, so other targets always take the byte-wise references.
#define LN_SIMD_X86 1
#else
#define LN_SIMD_X86 0
#endif

namespace {

using bytes::hex_val;
using bytes::is_digit;
using bytes::is_ws;

// Membership table for one set of characters: in[b] is true when byte b occurs in the
// NUL-terminated string. A NUL byte can never be a member, and an empty string yields a set that
// matches nothing.
struct ByteSet {
  bool in[256] = {};
  explicit ByteSet(const char *chars) {
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(chars); *p; ++p)
      in[*p] = true;
  }
};

// When true, use_sse reports false, so every dispatcher below and ln_simd_backend_name take the
// byte-wise path; ln_simd_force_bytewise is its only writer.
bool g_force_bytewise = false;

bool have_sse42() {
#if LN_SIMD_X86
  // The CPU is queried once, on the first call; later calls return the stored answer.
  static const bool yes = __builtin_cpu_supports("sse4.2");
  return yes;
#else
  return false;
#endif
}

// Every SSE path in this file is entered only through this check, so the SSE4.2 functions run only
// on a CPU that reports the feature.
inline bool use_sse() { return !g_force_bytewise && have_sse42(); }

const char *const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// consumed may exceed len: quoted and bracketed spans leave their delimiters out of len but count
// them in consumed.
void set_span(ln_span_t *s, const char *start, size_t len, size_t consumed) {
  s->start = start;
  s->len = len;
  s->consumed = consumed;
}

// Fixed positions of YYYY-MM-DD after the shape was checked.
bool iso_ranges(const char *p) {
  // Months 01 to 12 and days 01 to 31; the day is not checked against the month, so 2024-02-31
  // passes. The caller has already checked that the ten bytes exist and have the shape.
  const bool month = (p[5] == '0' && p[6] >= '1' && p[6] <= '9') ||
                     (p[5] == '1' && p[6] >= '0' && p[6] <= '2');
  const bool day = (p[8] == '0' && p[9] >= '1' && p[9] <= '9') ||
                   ((p[8] == '1' || p[8] == '2') && is_digit(p[9])) ||
                   (p[8] == '3' && (p[9] == '0' || p[9] == '1'));
  return month && day;
}

// Reads p[0] to p[9], so the caller must first check that ten bytes are there. Digits at offsets
// 0-3, 5-6 and 8-9 and dashes at 4 and 7 are the same positions as kIsoDigitNeed and kIsoDashNeed.
bool iso_shape_bytewise(const char *p) {
  static const int digits[] = {0, 1, 2, 3, 5, 6, 8, 9};
  for (int k : digits)
    if (!is_digit(static_cast<unsigned char>(p[k]))) return false;
  return p[4] == '-' && p[7] == '-';
}

bool rfc5424_shape_bytewise(const char *p) {
  // Adds the hour digits at 11-12 and the minute digits at 14-15 to the date positions, matching
  // kRfc5424DigitNeed; the bytes at 10 and 13 are checked later by rfc5424_rest.
  static const int digits[] = {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15};
  for (int k : digits)
    if (!is_digit(static_cast<unsigned char>(p[k]))) return false;
  return p[4] == '-' && p[7] == '-';
}

// The rest of an RFC 5424 timestamp once its first 16 bytes have the shape:
// the separator, the time, an optional fraction and an optional zone.
int rfc5424_rest(const char *b, size_t len, ln_span_t *span) {
  // Reads up to b[18], so callers require len >= 19. Offset 10 may be 'T' or a space.
  if (!(b[10] == 'T' || b[10] == ' ') || b[13] != ':' || b[16] != ':' ||
      !is_digit(static_cast<unsigned char>(b[17])) || !is_digit(static_cast<unsigned char>(b[18])))
    return LN_SIMD_EFORM;
  size_t i = 19;
  // A dot is consumed even with no digits after it, so a text ending "05." gives a span one byte
  // longer than one ending "05".
  if (i < len && b[i] == '.') {
    ++i;
    while (i < len && is_digit(static_cast<unsigned char>(b[i]))) ++i;
  }
  // Worked example: in "2024-01-02T03:04:05.123+01:00" the fraction moves i from 19 to 23, the
  // offset passes the len - 23 >= 6 test, and the span ends at 29.
  if (i < len && b[i] == 'Z') {
    ++i;
  } else if (i < len && (b[i] == '+' || b[i] == '-') && len - i >= 6 &&
             is_digit(static_cast<unsigned char>(b[i + 1])) &&
             is_digit(static_cast<unsigned char>(b[i + 2])) && b[i + 3] == ':' &&
             is_digit(static_cast<unsigned char>(b[i + 4])) &&
             is_digit(static_cast<unsigned char>(b[i + 5]))) {
    i += 6; // an incomplete offset stays outside the span
  }
  set_span(span, b, i, i);
  return LN_SIMD_OK;
}

int rfc3164(const char *b, size_t len, ln_span_t *span) {
  // Twelve bytes is the shortest text the later checks can accept, such as "Jan1 1:02:03", because
  // the spaces after the month may be zero.
  if (len < 12) return LN_SIMD_EFORM;
  bool month = false;
  // The month name is compared case-sensitively, over three bytes only.
  for (const char *m : kMonths)
    if (memcmp(b, m, 3) == 0) month = true;
  if (!month) return LN_SIMD_EFORM;
  size_t i = 3;
  while (i < len && b[i] == ' ') ++i;
  // The day is one or more digits with no range check and must be followed by exactly one space.
  size_t d0 = i;
  while (i < len && is_digit(static_cast<unsigned char>(b[i]))) ++i;
  if (i == d0 || i >= len || b[i] != ' ') return LN_SIMD_EFORM;
  ++i;
  // An optional year is taken only as four digits and a space between 1971 and 2099. Any other
  // four digits stay unconsumed and are read as the hour, so "Jan 1 1970 ..." fails when '7' is
  // found where ':' is needed.
  if (len - i >= 5 && is_digit(b[i]) && is_digit(b[i + 1]) && is_digit(b[i + 2]) &&
      is_digit(b[i + 3]) && b[i + 4] == ' ') {
    int y = (b[i] - '0') * 1000 + (b[i + 1] - '0') * 100 + (b[i + 2] - '0') * 10 + (b[i + 3] - '0');
    if (y >= 1971 && y <= 2099) i += 5;
  }
  // The hour is one or two digits; minutes and seconds are exactly two. Example: "Oct 11 22:14:15"
  // gives i = 7 after the day, 9 after the hour and a span of 15 bytes.
  size_t h0 = i;
  while (i < len && i - h0 < 2 && is_digit(static_cast<unsigned char>(b[i]))) ++i;
  if (i == h0) return LN_SIMD_EFORM;
  if (len - i < 6 || b[i] != ':' || !is_digit(b[i + 1]) || !is_digit(b[i + 2]) || b[i + 3] != ':' ||
      !is_digit(b[i + 4]) || !is_digit(b[i + 5]))
    return LN_SIMD_EFORM;
  i += 6;
  set_span(span, b, i, i);
  return LN_SIMD_OK;
}

// Shared by the public scanners and the references: the composite scanners
// differ only in which find functions they use.
struct Finders {
  // Byte search for single delimiters: index of the first match, or len when there is none.
  size_t (*find_char)(const char *, size_t, char);
  // Set search with the same return rule, given a NUL-terminated set.
  size_t (*find_char_set)(const char *, size_t, const char *);
};

// A word ends at the first ' ' only, not at other whitespace, and may run to the end of the
// buffer. An empty buffer or one starting with a space gives NOTFOUND with an empty span.
int word_with(const Finders &f, const char *buf, size_t len, ln_span_t *span) {
  if (!buf || !span) return LN_SIMD_EINVAL;
  set_span(span, buf, 0, 0);
  if (len == 0 || buf[0] == ' ') return LN_SIMD_NOTFOUND;
  size_t n = f.find_char(buf, len, ' ');
  set_span(span, buf, n, n);
  return LN_SIMD_OK;
}

// The delimiter is neither part of the span nor consumed. When it is absent the span covers the
// whole buffer and NOTFOUND is returned, so callers may still read the span.
int char_to_with(const Finders &f, const char *buf, size_t len, char delim, ln_span_t *span) {
  if (!buf || !span) return LN_SIMD_EINVAL;
  size_t n = f.find_char(buf, len, delim);
  set_span(span, buf, n, n);
  return n < len ? LN_SIMD_OK : LN_SIMD_NOTFOUND;
}

int char_to_set_with(const Finders &f, const char *buf, size_t len, const char *chars,
                     ln_span_t *span) {
  // An empty set matches nothing, so it returns NOTFOUND with the whole buffer as span.
  if (!buf || !chars || !span) return LN_SIMD_EINVAL;
  size_t n = f.find_char_set(buf, len, chars);
  set_span(span, buf, n, n);
  return n < len ? LN_SIMD_OK : LN_SIMD_NOTFOUND;
}

int string_to_with(const Finders &f, const char *buf, size_t len, const char *delim,
                   size_t delim_len, ln_span_t *span) {
  if (!buf || !span || !delim || delim_len == 0) return LN_SIMD_EINVAL;
  // Preset so that every NOTFOUND leaves the whole buffer as the span.
  set_span(span, buf, len, len);
  if (delim_len > len) return LN_SIMD_NOTFOUND;
  const size_t last = len - delim_len; // last possible start of the delimiter
  size_t i = 0;
  while (i <= last) {
    // The search for the delimiter's first byte covers only the last+1-i bytes where a whole
    // delimiter could still start; when none is found k equals last+1 and the loop ends. Example:
    // "ab--cd" with "--" has last 4 and finds k = 2.
    size_t k = i + f.find_char(buf + i, last + 1 - i, delim[0]);
    if (k > last) break;
    if (memcmp(buf + k, delim, delim_len) == 0) {
      set_span(span, buf, k, k);
      return LN_SIMD_OK;
    }
    // After a first-byte hit that is not a full match, the search resumes one byte later, so
    // overlapping candidates are all tried.
    i = k + 1;
  }
  return LN_SIMD_NOTFOUND;
}

int quoted_with(const Finders &f, const char *buf, size_t len, ln_span_t *span) {
  // A buffer shorter than two bytes is EINVAL, not EFORM.
  if (!buf || !span || len < 2) return LN_SIMD_EINVAL;
  const char q = buf[0];
  if (q != '"' && q != '\'') return LN_SIMD_EFORM;
  // NUL-terminated set of the stops: the opening quote and the backslash.
  const char stops[3] = {q, '\\', '\0'};
  size_t i = 1;
  while (i < len) {
    i += f.find_char_set(buf + i, len - i, stops);
    if (i >= len) break;
    if (buf[i] == q) {
      // The span holds the text between the quotes with its escapes left in place; consumed covers
      // both quotes.
      set_span(span, buf + 1, i - 1, i + 1);
      return LN_SIMD_OK;
    }
    // A backslash in the last byte moves i past len, so the loop ends and the unterminated string
    // is EFORM.
    i += 2; // a backslash makes the next byte ordinary
  }
  return LN_SIMD_EFORM;
}

int bracketed_with(const Finders &f, const char *buf, size_t len, char open, char close,
                   ln_span_t *span) {
  if (!buf || !span) return LN_SIMD_EINVAL;
  // The first byte must be the opening character; a closer that is missing at any depth gives
  // EFORM.
  if (len == 0 || buf[0] != open) return LN_SIMD_EFORM;
  // Close is tested before open in both loops, so when open equals close the first repeat of it
  // ends the span.
  if (open == '\0' || close == '\0') {
    // The set form cannot hold a NUL byte; count byte by byte.
    size_t depth = 1;
    for (size_t i = 1; i < len; ++i) {
      if (buf[i] == close) {
        if (--depth == 0) {
          set_span(span, buf + 1, i - 1, i + 1);
          return LN_SIMD_OK;
        }
      } else if (buf[i] == open) {
        ++depth;
      }
    }
    return LN_SIMD_EFORM;
  }
  const char stops[3] = {open, close, '\0'};
  // Depth counts open characters without regard to quotes. Example: "[a[b]c]" reaches depth 2 at
  // offset 2, returns to 0 at offset 6 and gives a span of 5 bytes with 7 consumed.
  size_t depth = 1, i = 1;
  while (i < len) {
    i += f.find_char_set(buf + i, len - i, stops);
    if (i >= len) break;
    if (buf[i] == close) {
      if (--depth == 0) {
        set_span(span, buf + 1, i - 1, i + 1);
        return LN_SIMD_OK;
      }
    } else {
      ++depth;
    }
    ++i;
  }
  return LN_SIMD_EFORM;
}

size_t unescape_with(const Finders &f, char *buf, size_t len) {
  if (!buf) return 0;
  // The prefix before the first backslash is already in place, so reading and writing start there
  // together; w never passes r, which lets each run move down with memmove.
  size_t r = f.find_char(buf, len, '\\'), w = r;
  while (r < len) {
    if (buf[r] != '\\') {
      // Copies a whole run up to the next backslash in one step.
      size_t n = f.find_char(buf + r, len - r, '\\');
      memmove(buf + w, buf + r, n);
      r += n;
      w += n;
      continue;
    }
    if (r + 1 >= len) { // trailing backslash is kept
      buf[w++] = buf[r++];
      break;
    }
    const char e = buf[r + 1];
    switch (e) {
    // Each known two-byte escape becomes one byte, so w falls one further behind r.
    case '"': case '\'': case '\\': buf[w++] = e; r += 2; continue;
    // Writes a real NUL byte into the output; the returned length still counts it.
    case '0': buf[w++] = '\0'; r += 2; continue;
    case 'n': buf[w++] = '\n'; r += 2; continue;
    case 'r': buf[w++] = '\r'; r += 2; continue;
    case 't': buf[w++] = '\t'; r += 2; continue;
    case 'x':
      // Needs two hex digits at r+2 and r+3 inside the buffer. Example: a\x41b becomes aAb and 3
      // is returned. With fewer digits the case falls through to the unknown-sequence copy.
      if (r + 3 < len && hex_val(buf[r + 2]) >= 0 && hex_val(buf[r + 3]) >= 0) {
        buf[w++] = static_cast<char>(hex_val(buf[r + 2]) * 16 + hex_val(buf[r + 3]));
        r += 4;
        continue;
      }
      break;
    default:
      break;
    }
    // Only r advances by one here, so the byte after the backslash is copied as plain text by the
    // next pass.
    buf[w++] = buf[r++]; // unknown sequence: keep the backslash
  }
  return w;
}

} // namespace

/* ------------------------------------------------------- byte-wise references */

namespace ln_simd_ref {

size_t find_char(const char *buf, size_t len, char c) {
  // A null buffer returns 0 rather than len; a byte that is absent returns len.
  if (!buf || len == 0) return 0;
  for (size_t i = 0; i < len; ++i)
    if (buf[i] == c) return i;
  return len;
}

size_t find_char_set(const char *buf, size_t len, const char *chars) {
  // An empty set matches no byte, so the whole length is returned.
  if (!buf || !chars || !*chars) return len;
  ByteSet set(chars);
  for (size_t i = 0; i < len; ++i)
    if (set.in[static_cast<unsigned char>(buf[i])]) return i;
  return len;
}

size_t find_not_char_set(const char *buf, size_t len, const char *chars) {
  // An empty set is allowed here: no byte is a member, so a non-empty buffer returns 0.
  if (!buf || !chars) return len;
  ByteSet set(chars);
  for (size_t i = 0; i < len; ++i)
    if (!set.in[static_cast<unsigned char>(buf[i])]) return i;
  return len;
}

// Counts the leading bytes that bytes::is_ws accepts.
size_t skip_space(const char *buf, size_t len) {
  if (!buf) return 0;
  size_t i = 0;
  while (i < len && is_ws(static_cast<unsigned char>(buf[i]))) ++i;
  return i;
}

size_t find_space(const char *buf, size_t len) {
  if (!buf) return 0;
  for (size_t i = 0; i < len; ++i)
    if (is_ws(static_cast<unsigned char>(buf[i]))) return i;
  return len;
}

// Reference finders for the composite scanners of this namespace, so those scanners never reach an
// SSE path.
static const Finders kRef{find_char, find_char_set};

// Each composite scanner of the reference runs the shared scanner on kRef.
int word(const char *buf, size_t len, ln_span_t *span) { return word_with(kRef, buf, len, span); }
int char_to(const char *buf, size_t len, char delim, ln_span_t *span) {
  return char_to_with(kRef, buf, len, delim, span);
}
int char_to_set(const char *buf, size_t len, const char *chars, ln_span_t *span) {
  return char_to_set_with(kRef, buf, len, chars, span);
}
int string_to(const char *buf, size_t len, const char *delim, size_t delim_len, ln_span_t *span) {
  return string_to_with(kRef, buf, len, delim, delim_len, span);
}
int quoted(const char *buf, size_t len, ln_span_t *span) { return quoted_with(kRef, buf, len, span); }
int bracketed(const char *buf, size_t len, char open, char close, ln_span_t *span) {
  return bracketed_with(kRef, buf, len, open, close, span);
}

// Takes exactly ten bytes; whatever follows the day is left to the caller.
int iso_date(const char *buf, size_t len, ln_span_t *span) {
  if (!buf || !span) return LN_SIMD_EINVAL;
  if (len < 10 || !iso_shape_bytewise(buf) || !iso_ranges(buf)) return LN_SIMD_EFORM;
  set_span(span, buf, 10, 10);
  return LN_SIMD_OK;
}

// A leading digit selects the RFC 5424 form and anything else the RFC 3164 form, whose length
// check also rejects an empty buffer.
int timestamp(const char *buf, size_t len, ln_span_t *span, int64_t *epoch_ms) {
  if (!buf || !span) return LN_SIMD_EINVAL;
  // After the argument check epoch_ms is set to 0; no path of this function computes it.
  if (epoch_ms) *epoch_ms = 0;
  if (len > 0 && is_digit(static_cast<unsigned char>(buf[0]))) {
    if (len < 19 || !rfc5424_shape_bytewise(buf)) return LN_SIMD_EFORM;
    return rfc5424_rest(buf, len, span);
  }
  return rfc3164(buf, len, span);
}

size_t unescape(char *buf, size_t len) { return unescape_with(kRef, buf, len); }

} // namespace ln_simd_ref

/* ------------------------------------------------------------- SSE4.2 blocks */

namespace {

#if LN_SIMD_X86
// Per-function target attribute: these functions may use SSE4.2 instructions while the rest of the
// file does not, so they must be reached only after use_sse.
#define LN_SSE42 __attribute__((target("sse4.2")))

// Needs SSE2 only (every x86-64 has it), so it is inlined where it is called.
// A tail shorter than a block is read as the block ending at the last byte
// when the text is that long, and byte by byte otherwise.
inline size_t sse_find_char(const char *b, size_t len, char c) {
  const __m128i n = _mm_set1_epi8(c);
  size_t i = 0;
  for (; i + 16 <= len; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + i));
    int m = _mm_movemask_epi8(_mm_cmpeq_epi8(v, n));
    if (m) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(m)));
  }
  // A length that is a multiple of 16 has no tail; this also returns 0 for an empty text.
  if (i == len) return len;
  // For a tail of 1 to 15 bytes the last 16 bytes are reloaded, overlapping bytes already known to
  // hold no match, and the shift drops their bits. Example: len 20 leaves i = 16, the reload
  // covers bytes 4 to 19, and a shift of 12 keeps the bits of bytes 16 to 19.
  if (len >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + len - 16));
    const unsigned m = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, n))) >> (16 - (len - i));
    return m ? i + static_cast<size_t>(__builtin_ctz(m)) : len;
  }
  // Texts shorter than one block go to the reference.
  return i + ln_simd_ref::find_char(b + i, len - i, c);
}

// Bit k set when byte k of v is one of the set's characters. Sets of up to 64
// characters are compared in passes of 16.
struct SetChunks {
  // Up to four chunks of 16 set characters, each with its own count; n starts at 0 and counts the
  // filled chunks.
  __m128i chunk[4];
  int len[4];
  int n = 0;
};

LN_SSE42 bool load_set(const char *chars, SetChunks *s) {
  size_t n = strlen(chars);
  // Sets of more than 64 characters are refused, and the callers then scan with the reference.
  if (n > 64) return false;
  for (size_t off = 0; off < n; off += 16) {
    // The chunk is padded with zeros, but the explicit length given to the string compare keeps
    // the padding out of the set.
    char tmp[16] = {};
    size_t k = n - off < 16 ? n - off : 16;
    memcpy(tmp, chars + off, k);
    s->chunk[s->n] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(tmp));
    s->len[s->n] = static_cast<int>(k);
    ++s->n;
  }
  return true;
}

LN_SSE42 unsigned set_mask(const SetChunks &s, __m128i v) {
  unsigned m = 0;
  for (int k = 0; k < s.n; ++k) {
    // Equal-any mode: bit k of the low 16 bits is set when byte k of v equals any of the chunk's
    // counted characters; the masks of all chunks are ORed.
    __m128i r = _mm_cmpestrm(s.chunk[k], s.len[k], v, 16,
                             _SIDD_UBYTE_OPS | _SIDD_CMP_EQUAL_ANY | _SIDD_BIT_MASK);
    m |= static_cast<unsigned>(_mm_cvtsi128_si32(r)) & 0xFFFFu;
  }
  return m;
}

LN_SSE42 size_t sse_find_char_set(const char *b, size_t len, const char *chars) {
  SetChunks s;
  if (!load_set(chars, &s)) return ln_simd_ref::find_char_set(b, len, chars);
  size_t i = 0;
  for (; i + 16 <= len; i += 16) {
    unsigned m = set_mask(s, _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + i)));
    if (m) return i + static_cast<size_t>(__builtin_ctz(m));
  }
  // The index the reference returns for the tail is offset by i.
  return i + ln_simd_ref::find_char_set(b + i, len - i, chars);
}

LN_SSE42 size_t sse_find_not_char_set(const char *b, size_t len, const char *chars) {
  SetChunks s;
  if (!load_set(chars, &s)) return ln_simd_ref::find_not_char_set(b, len, chars);
  size_t i = 0;
  for (; i + 16 <= len; i += 16) {
    // Inverting the set mask marks bytes outside the set; with an empty set every bit is set and
    // offset 0 comes back, as in the reference.
    unsigned m = ~set_mask(s, _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + i))) & 0xFFFFu;
    if (m) return i + static_cast<size_t>(__builtin_ctz(m));
  }
  return i + ln_simd_ref::find_not_char_set(b + i, len - i, chars);
}

// Whitespace as two ranges for the range mode of the string compare.
LN_SSE42 unsigned space_mask(__m128i v) {
  // Pairs of inclusive bounds, 9 to 13 and 32 to 32, with the length 4 counting the four bound
  // bytes: tab through carriage return, and space.
  const __m128i ranges = _mm_setr_epi8(9, 13, 32, 32, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  __m128i r = _mm_cmpestrm(ranges, 4, v, 16, _SIDD_UBYTE_OPS | _SIDD_CMP_RANGES | _SIDD_BIT_MASK);
  return static_cast<unsigned>(_mm_cvtsi128_si32(r)) & 0xFFFFu;
}

LN_SSE42 size_t sse_skip_space(const char *b, size_t len) {
  size_t i = 0;
  for (; i + 16 <= len; i += 16) {
    // A set bit marks a byte that is not whitespace; the lowest one is where skipping stops.
    unsigned m = ~space_mask(_mm_loadu_si128(reinterpret_cast<const __m128i *>(b + i))) & 0xFFFFu;
    if (m) return i + static_cast<size_t>(__builtin_ctz(m));
  }
  return i + ln_simd_ref::skip_space(b + i, len - i);
}

LN_SSE42 size_t sse_find_space(const char *b, size_t len) {
  size_t i = 0;
  for (; i + 16 <= len; i += 16) {
    unsigned m = space_mask(_mm_loadu_si128(reinterpret_cast<const __m128i *>(b + i)));
    if (m) return i + static_cast<size_t>(__builtin_ctz(m));
  }
  return i + ln_simd_ref::find_space(b + i, len - i);
}

// Bits of the 16-byte block that hold a decimal digit, and those equal to '-'.
LN_SSE42 unsigned digit_mask(__m128i v) {
  // The compares are signed, so bytes of 0x80 and above read as negative and never count as
  // digits.
  __m128i ge = _mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1));
  __m128i le = _mm_cmplt_epi8(v, _mm_set1_epi8('9' + 1));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(ge, le)));
}
LN_SSE42 unsigned dash_mask(__m128i v) {
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('-'))));
}

// Bits 4 and 7 of the dash mask, the two dashes of YYYY-MM-DD.
constexpr unsigned kIsoDashNeed = (1u << 4) | (1u << 7);
// Bits 0-3, 5-6 and 8-9 are the digits of the date; the RFC 5424 mask adds bits 11-12 and 14-15
// for hour and minute, the same offsets as the byte-wise shape checks.
constexpr unsigned kIsoDigitNeed = 0x0Fu | (1u << 5) | (1u << 6) | (1u << 8) | (1u << 9);
constexpr unsigned kRfc5424DigitNeed =
    kIsoDigitNeed | (1u << 11) | (1u << 12) | (1u << 14) | (1u << 15);

LN_SSE42 bool sse_shape(const char *b, unsigned digits_need) {
  // Always loads 16 bytes, so callers need len >= 16 even though fewer positions are tested.
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b));
  return (digit_mask(v) & digits_need) == digits_need && (dash_mask(v) & kIsoDashNeed) == kIsoDashNeed;
}
#endif

size_t find_char_any(const char *b, size_t len, char c) {
#if LN_SIMD_X86
  // No null check here; the public callers and the composite scanners pass a non-null buffer.
  if (use_sse()) return sse_find_char(b, len, c);
#endif
  return ln_simd_ref::find_char(b, len, c);
}

size_t find_char_set_any(const char *b, size_t len, const char *chars) {
  // Checked before the SSE path because load_set calls strlen on the set; a null or empty set
  // returns len without scanning.
  if (!b || !chars || !*chars) return len;
#if LN_SIMD_X86
  if (use_sse()) return sse_find_char_set(b, len, chars);
#endif
  return ln_simd_ref::find_char_set(b, len, chars);
}

// Dispatching finders: the public composite scanners below pick SSE or byte-wise on each call
// through use_sse.
const Finders kAny{find_char_any, find_char_set_any};

} // namespace

/* ---------------------------------------------------------------- public API */

const char *ln_simd_backend_name(void) { return use_sse() ? "sse42" : "bytewise"; }

// Any non-zero argument forces the byte-wise paths; the previous setting comes back as 0 or 1, so
// a caller can restore it.
int ln_simd_force_bytewise(int on) {
  int prev = g_force_bytewise ? 1 : 0;
  g_force_bytewise = on != 0;
  return prev;
}

size_t ln_simd_find_char(const char *buf, size_t len, char c) {
  // A null buffer or zero length returns 0.
  if (!buf || len == 0) return 0;
  return find_char_any(buf, len, c);
}

size_t ln_simd_find_char_set(const char *buf, size_t len, const char *chars) {
  return find_char_set_any(buf, len, chars);
}

size_t ln_simd_find_not_char_set(const char *buf, size_t len, const char *chars) {
  // An empty set is passed through; both paths then return 0 for a non-empty buffer.
  if (!buf || !chars) return len;
#if LN_SIMD_X86
  if (use_sse()) return sse_find_not_char_set(buf, len, chars);
#endif
  return ln_simd_ref::find_not_char_set(buf, len, chars);
}

size_t ln_simd_skip_chars(const char *buf, size_t len, const char *chars) {
  // The count of leading bytes that belong to the set.
  return ln_simd_find_not_char_set(buf, len, chars);
}

size_t ln_simd_skip_space(const char *buf, size_t len) {
  if (!buf) return 0;
#if LN_SIMD_X86
  if (use_sse()) return sse_skip_space(buf, len);
#endif
  return ln_simd_ref::skip_space(buf, len);
}

size_t ln_simd_find_space(const char *buf, size_t len) {
  if (!buf) return 0;
#if LN_SIMD_X86
  if (use_sse()) return sse_find_space(buf, len);
#endif
  return ln_simd_ref::find_space(buf, len);
}

int ln_simd_word(const char *buf, size_t len, ln_span_t *span) {
  if (!buf || !span) return LN_SIMD_EINVAL;
  set_span(span, buf, 0, 0);
  if (len == 0 || buf[0] == ' ') return LN_SIMD_NOTFOUND;
  const size_t n = find_char_any(buf, len, ' '); // as word_with, without the table
  set_span(span, buf, n, n);
  return LN_SIMD_OK;
}
int ln_simd_char_to(const char *buf, size_t len, char delim, ln_span_t *span) {
  return char_to_with(kAny, buf, len, delim, span);
}
int ln_simd_char_to_set(const char *buf, size_t len, const char *chars, ln_span_t *span) {
  return char_to_set_with(kAny, buf, len, chars, span);
}
int ln_simd_string_to(const char *buf, size_t len, const char *delim, size_t delim_len,
                      ln_span_t *span) {
  return string_to_with(kAny, buf, len, delim, delim_len, span);
}
int ln_simd_quoted(const char *buf, size_t len, ln_span_t *span) {
  return quoted_with(kAny, buf, len, span);
}
int ln_simd_bracketed(const char *buf, size_t len, char open, char close, ln_span_t *span) {
  return bracketed_with(kAny, buf, len, open, close, span);
}
size_t ln_simd_unescape(char *buf, size_t len) { return unescape_with(kAny, buf, len); }

int ln_simd_iso_date(const char *buf, size_t len, ln_span_t *span) {
#if LN_SIMD_X86
  // Only texts of 16 bytes or more take the SSE path, since sse_shape loads a full block; shorter
  // and null inputs go to the reference, which checks the same positions byte by byte.
  if (buf && span && len >= 16 && use_sse()) {
    if (!sse_shape(buf, kIsoDigitNeed) || !iso_ranges(buf)) return LN_SIMD_EFORM;
    set_span(span, buf, 10, 10);
    return LN_SIMD_OK;
  }
#endif
  return ln_simd_ref::iso_date(buf, len, span);
}

int ln_simd_timestamp(const char *buf, size_t len, ln_span_t *span, int64_t *epoch_ms) {
#if LN_SIMD_X86
  // Only digit-first texts of at least 19 bytes, the length rfc5424_rest reads, take the block
  // shape check; RFC 3164 text and short text use the reference.
  if (buf && span && len >= 19 && use_sse() && is_digit(static_cast<unsigned char>(buf[0]))) {
    if (epoch_ms) *epoch_ms = 0;
    if (!sse_shape(buf, kRfc5424DigitNeed)) return LN_SIMD_EFORM;
    return rfc5424_rest(buf, len, span);
  }
#endif
  return ln_simd_ref::timestamp(buf, len, span, epoch_ms);
}

// Numbers are short: one byte-wise pass.
namespace {
// Parses an optional sign and decimal digits into r; consumed counts the sign and every digit,
// including digits read after an overflow.
int decimal(const char *buf, size_t len, ln_number_t *r, bool allow_minus) {
  if (!buf || !r) return LN_SIMD_EINVAL;
  *r = ln_number_t{};
  size_t i = 0;
  // A '+' is accepted by both forms; a '-' makes the unsigned form fail with EFORM before any
  // digit is read.
  if (i < len && (buf[i] == '+' || buf[i] == '-')) {
    if (buf[i] == '-') {
      if (!allow_minus) return LN_SIMD_EFORM;
      r->negative = true;
    }
    ++i;
  }
  const size_t d0 = i;
  uint64_t mag = 0;
  bool over = false;
  for (; i < len && is_digit(static_cast<unsigned char>(buf[i])); ++i) {
    uint64_t dig = static_cast<uint64_t>(buf[i] - '0');
    // mag > (UINT64_MAX - dig) / 10 holds exactly when mag * 10 + dig would exceed UINT64_MAX;
    // after that the remaining digits are consumed but not added.
    if (!over && (mag > (UINT64_MAX - dig) / 10))
      over = true;
    else if (!over)
      mag = mag * 10 + dig;
  }
  // A sign with no digits after it, or no digits at all, is EFORM.
  if (i == d0) return LN_SIMD_EFORM;
  r->consumed = i;
  if (!allow_minus) { // unsigned
    r->overflow = over;
    // The int64_t field receives the bits of mag, or of UINT64_MAX on overflow.
    r->value = static_cast<int64_t>(over ? UINT64_MAX : mag);
    return LN_SIMD_OK;
  }
  // Both int64 bounds: a magnitude of 2^63 fits only when negative.
  const uint64_t limit = r->negative ? (1ull << 63) : static_cast<uint64_t>(INT64_MAX);
  // Examples: "-9223372036854775808" has a magnitude equal to the limit and gives INT64_MIN;
  // "9223372036854775808" exceeds INT64_MAX and is clamped to INT64_MAX with overflow set.
  if (over || mag > limit) {
    r->overflow = true;
    r->value = r->negative ? INT64_MIN : INT64_MAX;
  } else {
    // 0 - mag is computed in unsigned arithmetic, so a magnitude of 2^63 needs no signed negation.
    r->value = r->negative ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
  }
  return LN_SIMD_OK;
}
} // namespace

int ln_simd_number(const char *buf, size_t len, ln_number_t *result) {
  return decimal(buf, len, result, true);
}

int ln_simd_unsigned(const char *buf, size_t len, ln_number_t *result) {
  return decimal(buf, len, result, false);
}

int ln_simd_hex(const char *buf, size_t len, ln_number_t *result) {
  if (!buf || !result) return LN_SIMD_EINVAL;
  *result = ln_number_t{};
  size_t i = 0;
  // The 0x or 0X prefix is skipped only when a hex digit follows it; "0x" alone parses as the
  // single digit 0 with consumed 1.
  if (len >= 3 && buf[0] == '0' && (buf[1] == 'x' || buf[1] == 'X') && hex_val(buf[2]) >= 0) i = 2;
  const size_t d0 = i;
  uint64_t v = 0;
  for (; i < len && hex_val(static_cast<unsigned char>(buf[i])) >= 0; ++i) {
    // Overflow is flagged when the top nibble is already in use before the shift, so leading zeros
    // never overflow and 16 significant digits fit; the stored value then becomes the bits of
    // UINT64_MAX.
    if (v >> 60) result->overflow = true;
    v = (v << 4) | static_cast<uint64_t>(hex_val(static_cast<unsigned char>(buf[i])));
  }
  if (i == d0) return LN_SIMD_EFORM;
  result->consumed = i;
  result->value = static_cast<int64_t>(result->overflow ? UINT64_MAX : v);
  return LN_SIMD_OK;
}

int ln_simd_ipv4(const char *buf, size_t len, ln_ipv4_t *result) {
  if (!buf || !result) return LN_SIMD_EINVAL;
  *result = ln_ipv4_t{};
  if (len < 7) return LN_SIMD_EFORM;
  size_t i = 0;
  uint32_t addr = 0;
  for (int g = 0; g < 4; ++g) {
    if (g > 0) {
      if (i >= len || buf[i] != '.') return LN_SIMD_EFORM;
      ++i;
    }
    size_t s = i;
    unsigned v = 0;
    while (i < len && is_digit(static_cast<unsigned char>(buf[i]))) {
      // Three digits were already read; a fourth one fails the whole address rather than ending
      // the octet.
      if (i - s == 3) return LN_SIMD_EFORM; // a fourth digit
      v = v * 10 + static_cast<unsigned>(buf[i] - '0');
      ++i;
    }
    // Each octet needs one to three digits and a value of at most 255; leading zeros are accepted,
    // so "010" is 10.
    if (i == s || v > 255) return LN_SIMD_EFORM;
    result->octets[g] = static_cast<uint8_t>(v);
    addr = (addr << 8) | v;
  }
  result->addr = addr;
  result->consumed = i;
  result->valid = true;
  return LN_SIMD_OK;
}

// A port is ':' and one to five digits of at most 65535; anything else after
// the address leaves the ':' unconsumed and the port 0.
int ln_simd_ipv4_port(const char *buf, size_t len, ln_ipv4_t *ip, uint16_t *port) {
  // A null buf or ip is reported by ln_simd_ipv4 as EINVAL, after port has been cleared.
  if (!port) return LN_SIMD_EINVAL;
  *port = 0;
  int r = ln_simd_ipv4(buf, len, ip);
  if (r != LN_SIMD_OK) return r;
  size_t i = ip->consumed;
  if (i < len && buf[i] == ':') {
    size_t s = ++i;
    unsigned v = 0;
    // At most five digits are read, so v stays below 100000 and cannot overflow.
    while (i < len && i - s < 5 && is_digit(static_cast<unsigned char>(buf[i])))
      v = v * 10 + static_cast<unsigned>(buf[i++] - '0');
    if (i > s && v <= 65535 && !(i < len && is_digit(static_cast<unsigned char>(buf[i])))) {
      *port = static_cast<uint16_t>(v);
      ip->consumed = i;
    }
  }
  return LN_SIMD_OK;
}
