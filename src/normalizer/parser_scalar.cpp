// Field parsers for single tokens: literals, numbers, words, character runs,
// quoted strings and the configurable "string" parser.
//
// Every matching function works on npb->str[0, npb->strLen) only; no parser
// relies on a terminating zero byte behind the message.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "normalizer/json_text.h"
#include "normalizer/parser.h"
#include "normalizer/scalar_cores.h"

namespace {

using bytes::hex_val;
using bytes::is_alpha;
using bytes::is_digit;
using bytes::is_ws;
using bytes::is_xdigit;

// Copies len bytes into a new malloc'd buffer and appends a zero byte, so the copy works as a C
// string even when len is 0. It returns nullptr if allocation fails, and the caller releases the
// copy with free.
char *dup_bytes(const char *s, size_t len) {
  char *p = static_cast<char *>(malloc(len + 1));
  if (!p) return nullptr;
  if (len) memcpy(p, s, len);
  p[len] = '\0';
  return p;
}

// Compares two byte strings ignoring case, folding only ASCII 'A'-'Z'; every other byte must match
// exactly. For example, "Digit" equals "digit", but 'Ä' and 'ä' still differ.
bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Builds the view from the object's stored length rather than strlen, so the result can hold zero
// bytes inside it. A null string pointer gives an empty view.
std::string_view str_of(fjson_object *o) {
  const char *s = fjson_object_get_string(o);
  if (!s) return {};
  return {s, static_cast<size_t>(fjson_object_get_string_len(o))};
}

// Reads "maxval" as a signed 64-bit integer: a JSON integer, or a string that
// holds nothing but a decimal integer.
bool read_int64(fjson_object *v, int64_t *out) {
  // A JSON integer is taken as it is, with no range check against the limit's meaning.
  if (fjson_object_is_type(v, fjson_type_int)) {
    *out = fjson_object_get_int64(v);
    return true;
  }
  if (fjson_object_is_type(v, fjson_type_string)) {
    std::string s(str_of(v));
    // Rejects the empty string at once, because strtoll would otherwise consume nothing, leave end
    // on the terminator and seem to succeed with 0.
    if (s.empty()) return false;
    errno = 0;
    char *end = nullptr;
    long long x = strtoll(s.c_str(), &end, 10);
    // The text is accepted only if strtoll sets no error (ERANGE on overflow) and reads to the
    // end. "12x" fails on 'x'; leading whitespace and a sign are still accepted by strtoll.
    if (errno != 0 || *end != '\0') return false;
    *out = x;
    return true;
  }
  // Any other JSON type, such as a double or a boolean, is refused.
  return false;
}

// Shared constructor of "number", "float" and "hexnumber": keys "maxval"
// (when has_max) and "format"; every problem is reported, none fails.
template <class D>
void read_num_params(ln_ctx ctx, fjson_object *json, const char *tname, bool has_max, D *d,
                     int64_t *maxval) {
  // A missing or non-object configuration leaves the calloc'd defaults unchanged.
  if (!json || !fjson_object_is_type(json, fjson_type_object)) return;
  struct fjson_object_iterator it = fjson_object_iter_begin(json);
  struct fjson_object_iterator end = fjson_object_iter_end(json);
  while (!fjson_object_iter_equal(&it, &end)) {
    const char *key = fjson_object_iter_peek_name(&it);
    fjson_object *val = fjson_object_iter_peek_value(&it);
    // "maxval" is recognised only when has_max is set. For "float" it falls through to the last
    // branch and is reported as an invalid parameter.
    if (has_max && !strcmp(key, "maxval")) {
      int64_t m = 0;
      // On a bad value the caller's maxval keeps what it held before, so the limit stays unset.
      if (read_int64(val, &m))
        *maxval = m;
      else
        ln_errprintf(ctx, 0, "param 'maxval' must be integer but is: %s",
                     fjson_object_to_json_string(val));
    } else if (!strcmp(key, "format")) {
      const char *f = fjson_object_get_string(val);
      // An unknown or non-string format leaves fmt_mode as it was. The setting is only logged.
      if (f && !strcmp(f, "number"))
        d->fmt_mode = FMT_AS_NUMBER;
      else if (f && !strcmp(f, "string"))
        d->fmt_mode = FMT_AS_STRING;
      else
        ln_errprintf(ctx, 0, "invalid value for %s:format %s", tname, f ? f : "(null)");
    } else if (!strcmp(key, "name") && fjson_object_is_type(val, fjson_type_string) &&
               str_of(val) == "-") {
      // a discarded field keeps its "name" key; nothing to do
    } else {
      // Unknown keys are logged but never stop construction; the loop goes on to the next key.
      ln_errprintf(ctx, 0, "invalid param for %s: %s", tname, key);
    }
    fjson_object_iter_next(&it);
  }
}

// Required text parameter of "string-to", "char-to" and "char-sep".
bool get_extradata(fjson_object *json, std::string_view *out) {
  fjson_object *v = nullptr;
  // Fails if "extradata" is absent, JSON null or not a string. The view points into the JSON
  // object, so callers copy it with dup_bytes before the configuration can go away.
  if (!json || !fjson_object_object_get_ex(json, "extradata", &v) || !v ||
      !fjson_object_is_type(v, fjson_type_string))
    return false;
  *out = str_of(v);
  return true;
}

} // namespace

/* ------------------------------------------------------------------ literal */

int ln_constructLiteral(ln_ctx ctx, struct fjson_object *json, void **pdata) {
  *pdata = nullptr;
  fjson_object *text = nullptr;
  // "text" is the one required key of a literal; without it the construction fails with a
  // configuration error.
  if (!json || !fjson_object_object_get_ex(json, "text", &text) || !text) {
    ln_errprintf(ctx, 0, "literal type needs 'text' parameter");
    return LN_RC_BAD_CONFIG;
  }
  auto *d = static_cast<data_Literal *>(calloc(1, sizeof(data_Literal)));
  if (!d) return LN_RC_NO_MEMORY;
  std::string_view t = str_of(text);
  // For a non-string "text", the library's string form of the value is used and measured up to its
  // first zero byte.
  if (!fjson_object_is_type(text, fjson_type_string)) t = fjson_object_get_string(text);
  // The copy ends in a zero byte, so ln_DataForDisplayLiteral can return it as a C string.
  d->lit = dup_bytes(t.data(), t.size());
  d->len = t.size();
  const char *conf = fjson_object_to_json_string(json);
  // Keeps the whole configuration in serialised form for ln_JsonConfLiteral.
  d->json_conf = dup_bytes(conf, strlen(conf));
  if (!d->lit || !d->json_conf) {
    // The destructor can clean up a partly filled object: calloc left the unset pointer null, and
    // free ignores null.
    ln_destructLiteral(ctx, d);
    return LN_RC_NO_MEMORY;
  }
  *pdata = d;
  return 0;
}

void ln_destructLiteral(ln_ctx, void *pdata) {
  auto *d = static_cast<data_Literal *>(pdata);
  if (!d) return;
  free(d->lit);
  free(d->json_conf);
  free(d);
}

int ln_v2_parseLiteral(npb_t *npb, size_t *offs, void *pdata, const char *, size_t *parsed,
                       struct fjson_object **value) {
  *parsed = 0;
  auto *d = static_cast<data_Literal *>(pdata);
  if (!d) return LN_RC_NO_MATCH;
  size_t o = *offs;
  // The o > strLen test comes first so the subtraction cannot wrap. With strLen 10, o 8 and len 3,
  // only 2 bytes remain, so there is no match.
  if (o > npb->strLen || npb->strLen - o < d->len) return LN_RC_NO_MATCH;
  // An empty literal matches anywhere without comparing; otherwise the bytes must match exactly,
  // with case counted.
  if (d->len && memcmp(npb->str + o, d->lit, d->len) != 0) return LN_RC_NO_MATCH;
  *parsed = d->len;
  // The stored value is the literal's own text, which equals the matched bytes.
  return ln_json_put_string(value, d->lit, d->len);
}

const char *ln_DataForDisplayLiteral(ln_ctx, void *pdata) {
  auto *d = static_cast<data_Literal *>(pdata);
  // Returns "" rather than null so callers always get a printable string.
  return d && d->lit ? d->lit : "";
}

const char *ln_JsonConfLiteral(ln_ctx, void *pdata) {
  auto *d = static_cast<data_Literal *>(pdata);
  return d && d->json_conf ? d->json_conf : "";
}

// Appends the second literal's text to the first; add itself is left for its owner to free.
int ln_combineData_Literal(void *org, void *add) {
  auto *o = static_cast<data_Literal *>(org);
  auto *a = static_cast<data_Literal *>(add);
  if (!o || !a) return -1;
  // One extra byte holds the terminator. If realloc fails, o->lit is still valid and the first
  // literal is unchanged. For example, "ab" plus "cd" asks for 5 bytes and gives "abcd".
  char *n = static_cast<char *>(realloc(o->lit, o->len + a->len + 1));
  if (!n) return -1;
  if (a->len) memcpy(n + o->len, a->lit, a->len);
  o->len += a->len;
  n[o->len] = '\0';
  o->lit = n;
  return 0;
}

/* ------------------------------------------------------ number and friends */

int ln_constructNumber(ln_ctx ctx, struct fjson_object *json, void **pdata) {
  // calloc gives maxval 0, which the parser treats as "no limit".
  auto *d = static_cast<data_Number *>(calloc(1, sizeof(data_Number)));
  if (!d) return LN_RC_NO_MEMORY;
  // maxval is read into a local, because read_num_params only writes it when a valid value is
  // given.
  int64_t maxval = 0;
  read_num_params(ctx, json, "number", true, d, &maxval);
  d->maxval = maxval;
  *pdata = d;
  return 0;
}

void ln_destructNumber(ln_ctx, void *pdata) { free(pdata); }

// Digits 0-9 as a signed 64-bit value. A run whose value does not fit is a
// match only where no number is needed (text format without a limit); it
// never yields a wrapped value.
int ln_v2_parseNumber(npb_t *npb, size_t *offs, void *pdata, const char *, size_t *parsed,
                      struct fjson_object **value) {
  *parsed = 0;
  auto *d = static_cast<data_Number *>(pdata);
  const char *c = npb->str;
  // An offset at or past the end of the message cannot start a number.
  if (*offs >= npb->strLen) return LN_RC_NO_MATCH;
  const ln_digits_scan ds = ln_scan_digits(c + *offs, npb->strLen - *offs);
  if (ds.len == 0) return LN_RC_NO_MATCH;
  // Without configuration data the parser uses no limit and text output.
  int64_t maxval = d ? d->maxval : 0;
  int mode = d ? d->fmt_mode : FMT_AS_STRING;
  // The limit applies only when maxval is positive, so 0 or a negative value turns it off. With
  // maxval 100, "250" does not match, "20" matches two bytes, and a run that overflowed is
  // rejected too.
  if (maxval > 0 && (ds.overflow || ds.val > maxval)) {
    // The debug message is printed only when ds.val holds the real value, not after overflow.
    if (!ds.overflow)
      ln_dbgprintf(npb->ctx, "number parser: val too large (max %lu, actual %lu)",
                   static_cast<unsigned long>(maxval), static_cast<unsigned long>(ds.val));
    return LN_RC_NO_MATCH;
  }
  // In number format an overflowed value cannot be stored as int64, so the run is refused. In text
  // format the digits are still matched as a string.
  if (ds.overflow && mode == FMT_AS_NUMBER) return LN_RC_NO_MATCH;
  *parsed = ds.len;
  // A null value pointer means the caller only wants the match length.
  if (!value) return 0;
  if (mode == FMT_AS_NUMBER) {
    *value = fjson_object_new_int64(ds.val);
    return *value ? 0 : LN_RC_NO_MEMORY;
  }
  // Text format keeps the exact bytes, leading zeros included: "007" stays "007".
  return ln_json_put_string(value, c + *offs, *parsed);
}

int ln_constructFloat(ln_ctx ctx, struct fjson_object *json, void **pdata) {
  auto *d = static_cast<data_Float *>(calloc(1, sizeof(data_Float)));
  if (!d) return LN_RC_NO_MEMORY;
  // Floats take no limit, so has_max is false and there is no maxval to return.
  read_num_params(ctx, json, "float", false, d, nullptr);
  *pdata = d;
  return 0;
}

void ln_destructFloat(ln_ctx, void *pdata) { free(pdata); }

// Optional '-', then digits with at most one '.'. In number format the value
// needs at least one digit (a lone "-" or "." is no number), and a text that
// is not valid JSON number syntax ("5.", ".5", "007") is written in its
// canonical form so that the serialised result stays valid JSON.
int ln_v2_parseFloat(npb_t *npb, size_t *offs, void *pdata, const char *, size_t *parsed,
                     struct fjson_object **value) {
  *parsed = 0;
  auto *d = static_cast<data_Float *>(pdata);
  int mode = d ? d->fmt_mode : FMT_AS_STRING;
  const size_t start = *offs;
  if (start >= npb->strLen) return LN_RC_NO_MATCH;
  const char *s = npb->str + start;
  const ln_float_scan f = ln_scan_float(s, npb->strLen - start);
  if (f.len == 0) return LN_RC_NO_MATCH;
  // In text format a lone "-" or "." still matches as a string; in number format it needs a digit.
  if (mode == FMT_AS_NUMBER && !f.has_digit()) return LN_RC_NO_MATCH;
  *parsed = f.len;
  if (!value) return 0;
  if (mode != FMT_AS_NUMBER) return ln_json_put_string(value, s, f.len);
  double val = 0, div = 1;
  // Builds the value digit by digit: first the integer part, then each fraction digit divided by a
  // growing power of ten. For "-12.5", val becomes 12, then 12 + 5/10 = 12.5, then the sign gives
  // -12.5.
  for (size_t k = f.int_b; k < f.int_e; ++k) val = val * 10 + (s[k] - '0');
  for (size_t k = f.frac_b; k < f.frac_b + f.frac_len(); ++k) {
    div *= 10;
    val += (s[k] - '0') / div;
  }
  if (f.neg) val = -val;
  try {
    std::string txt(s, f.len);
    // The serialisation text passed to fjson_object_new_double_s is the input as written, or its
    // canonical form when the input is not valid JSON number syntax.
    if (!f.json_valid(s)) {
      // The buffer is first sized to the largest possible canonical length, then cut to the length
      // ln_float_canonical reports.
      txt.resize(f.canonical_cap());
      txt.resize(ln_float_canonical(s, f, txt.data()));
    }
    *value = fjson_object_new_double_s(val, txt.c_str());
  } catch (const std::bad_alloc &) {
    *value = nullptr;
  }
  // An allocation failure in the try block, or a null object from the library, returns
  // LN_RC_NO_MEMORY.
  return *value ? 0 : LN_RC_NO_MEMORY;
}

int ln_constructHexNumber(ln_ctx ctx, struct fjson_object *json, void **pdata) {
  auto *d = static_cast<data_HexNumber *>(calloc(1, sizeof(data_HexNumber)));
  if (!d) return LN_RC_NO_MEMORY;
  int64_t maxval = 0;
  read_num_params(ctx, json, "hexnumber", true, d, &maxval);
  // A negative configured maxval turns into a large unsigned limit: -1 becomes 2^64-1, so only
  // overflowed values fail the limit.
  d->maxval = static_cast<uint64_t>(maxval);
  *pdata = d;
  return 0;
}

void ln_destructHexNumber(ln_ctx, void *pdata) { free(pdata); }

// "0x" and hex digits, followed by whitespace. As for "number", a value that
// does not fit (in number format: above the largest JSON integer, 2^63-1)
// does not match instead of wrapping.
int ln_v2_parseHexNumber(npb_t *npb, size_t *offs, void *pdata, const char *, size_t *parsed,
                         struct fjson_object **value) {
  *parsed = 0;
  auto *d = static_cast<data_HexNumber *>(pdata);
  const char *c = npb->str;
  if (*offs >= npb->strLen) return LN_RC_NO_MATCH;
  const ln_hex_scan h = ln_scan_hex(c + *offs, npb->strLen - *offs);
  if (h.len == 0) return LN_RC_NO_MATCH;
  uint64_t maxval = d ? d->maxval : 0;
  int mode = d ? d->fmt_mode : FMT_AS_STRING;
  // A limit of 0 means no limit. An overflowed value fails any limit that is set.
  if (maxval != 0 && (h.overflow || h.val > maxval)) {
    if (!h.overflow)
      ln_dbgprintf(npb->ctx, "hexnumber parser: val too large (max %lu, actual %lu)",
                   static_cast<unsigned long>(maxval), static_cast<unsigned long>(h.val));
    return LN_RC_NO_MATCH;
  }
  // Values above INT64_MAX do not fit the signed JSON integer, so in number format they do not
  // match. 0x8000000000000000 is the smallest such value.
  if (mode == FMT_AS_NUMBER && (h.overflow || h.val > static_cast<uint64_t>(INT64_MAX)))
    return LN_RC_NO_MATCH;
  *parsed = h.len;
  if (!value) return 0;
  if (mode == FMT_AS_NUMBER) {
    *value = fjson_object_new_int64(static_cast<int64_t>(h.val));
    return *value ? 0 : LN_RC_NO_MEMORY;
  }
  // Text format copies the h.len scanned bytes unchanged, keeping their original case.
  return ln_json_put_string(value, c + *offs, *parsed);
}

/* --------------------------------------------------------------- char runs */

int ln_v2_parseWhitespace(npb_t *npb, size_t *offs, void *, const char *, size_t *parsed,
                          struct fjson_object **value) {
  *parsed = 0;
  size_t i = *offs;
  while (i < npb->strLen && is_ws(static_cast<unsigned char>(npb->str[i]))) ++i;
  // Zero whitespace, including an offset at or past the end, is no match.
  if (i == *offs) return LN_RC_NO_MATCH;
  *parsed = i - *offs;
  return ln_json_put_string(value, npb->str + *offs, *parsed);
}

int ln_v2_parseWord(npb_t *npb, size_t *offs, void *, const char *, size_t *parsed,
                    struct fjson_object **value) {
  *parsed = 0;
  if (*offs >= npb->strLen) return LN_RC_NO_MATCH;
  const size_t n = ln_scan_word(npb->str + *offs, npb->strLen - *offs);
  // ln_scan_word decides the length; an empty run is no match.
  if (n == 0) return LN_RC_NO_MATCH;
  *parsed = n;
  return ln_json_put_string(value, npb->str + *offs, *parsed);
}

int ln_v2_parseAlpha(npb_t *npb, size_t *offs, void *, const char *, size_t *parsed,
                     struct fjson_object **value) {
  *parsed = 0;
  if (*offs >= npb->strLen) return LN_RC_NO_MATCH;
  const size_t n = ln_scan_alpha(npb->str + *offs, npb->strLen - *offs);
  // Same pattern as word, with ln_scan_alpha choosing the bytes.
  if (n == 0) return LN_RC_NO_MATCH;
  *parsed = n;
  return ln_json_put_string(value, npb->str + *offs, *parsed);
}

int ln_v2_parseRest(npb_t *npb, size_t *offs, void *, const char *, size_t *parsed,
                    struct fjson_object **value) {
  *parsed = 0;
  // Rest always matches, even at the very end of the message, where it takes 0 bytes and stores an
  // empty string.
  if (*offs > npb->strLen) return LN_RC_NO_MATCH;
  *parsed = npb->strLen - *offs;
  return ln_json_put_string(value, npb->str + *offs, *parsed);
}

/* ---------------------------------------------------------------- string-to */

int ln_constructStringTo(ln_ctx ctx, struct fjson_object *json, void **pdata) {
  std::string_view ed;
  // The text to search for is required; without it the construction fails.
  if (!get_extradata(json, &ed)) {
    ln_errprintf(ctx, 0, "string-to type needs 'extradata' parameter");
    return LN_RC_BAD_CONFIG;
  }
  auto *d = static_cast<data_StringTo *>(calloc(1, sizeof(data_StringTo)));
  if (!d) return LN_RC_NO_MEMORY;
  d->toFind = dup_bytes(ed.data(), ed.size());
  // The length is stored so the search stays correct even if the text holds zero bytes.
  d->len = ed.size();
  if (!d->toFind) {
    free(d);
    return LN_RC_NO_MEMORY;
  }
  *pdata = d;
  return 0;
}

void ln_destructStringTo(ln_ctx, void *pdata) {
  auto *d = static_cast<data_StringTo *>(pdata);
  if (!d) return;
  free(d->toFind);
  free(d);
}

int ln_v2_parseStringTo(npb_t *npb, size_t *offs, void *pdata, const char *, size_t *parsed,
                        struct fjson_object **value) {
  *parsed = 0;
  auto *d = static_cast<data_StringTo *>(pdata);
  // A search text shorter than 2 bytes never matches.
  if (!d || d->len < 2) return LN_RC_NO_MATCH;
  size_t o = *offs;
  if (o >= npb->strLen) return LN_RC_NO_MATCH;
  // The search starts one byte after the offset, so the field always has at least one byte. For
  // "abc::d" with "::" at offset 0, the haystack is "bc::d" and pos is 2, so parsed is 3 and the
  // value is "abc". The terminator itself is not consumed.
  std::string_view hay(npb->str + o + 1, npb->strLen - o - 1);
  size_t pos = hay.find(std::string_view(d->toFind, d->len));
  if (pos == std::string_view::npos) return LN_RC_NO_MATCH;
  *parsed = pos + 1;
  return ln_json_put_string(value, npb->str + o, *parsed);
}

/* ------------------------------------------------------ char-to / char-sep */

namespace {
// Builds the shared configuration for char-to and char-sep. Each byte of extradata marks its entry
// in the 256-entry term table, and term_chars keeps the text for display.
template <class D>
int construct_terms(ln_ctx ctx, fjson_object *json, void **pdata, const char *msg) {
  std::string_view ed;
  if (!get_extradata(json, &ed)) {
    ln_errprintf(ctx, 0, "%s", msg);
    return LN_RC_BAD_CONFIG;
  }
  auto *d = static_cast<D *>(calloc(1, sizeof(D)));
  if (!d) return LN_RC_NO_MEMORY;
  // The count is set only after the copy succeeds; on failure the partial object is freed and
  // *pdata is not set.
  d->term_chars = dup_bytes(ed.data(), ed.size());
  if (!d->term_chars) {
    free(d);
    return LN_RC_NO_MEMORY;
  }
  d->n_term_chars = ed.size();
  // Bytes that appear twice just mark the same entry again. An empty extradata leaves every entry
  // false.
  for (unsigned char ch : ed) d->term[ch] = true;
  *pdata = d;
  return 0;
}
} // namespace

int ln_constructCharTo(ln_ctx ctx, struct fjson_object *json, void **pdata) {
  return construct_terms<data_CharTo>(ctx, json, pdata, "char-to type needs 'extradata' parameter");
}

void ln_destructCharTo(ln_ctx, void *pdata) {
  auto *d = static_cast<data_CharTo *>(pdata);
  if (!d) return;
  free(d->term_chars);
  free(d->data_for_display);
  free(d);
}

int ln_v2_parseCharTo(npb_t *npb, size_t *offs, void *pdata, const char *, size_t *parsed,
                      struct fjson_object **value) {
  *parsed = 0;
  auto *d = static_cast<data_CharTo *>(pdata);
  if (!d) return LN_RC_NO_MATCH;
  size_t i = *offs;
  while (i < npb->strLen && !d->term[static_cast<unsigned char>(npb->str[i])]) ++i;
  // Char-to needs at least one byte and a terminator before the end of the message. With
  // terminators ",;" on "ab;c", parsed is 2, and ';' is left for the next parser.
  if (i == *offs || i >= npb->strLen) return LN_RC_NO_MATCH;
  *parsed = i - *offs;
  return ln_json_put_string(value, npb->str + *offs, *parsed);
}

const char *ln_DataForDisplayCharTo(ln_ctx, void *pdata) {
  auto *d = static_cast<data_CharTo *>(pdata);
  // A fixed text is returned on missing data or allocation failure, so the caller always gets a
  // string.
  if (!d) return "malloc error";
  // The display text is built on the first call, cached in d, and freed by ln_destructCharTo.
  if (!d->data_for_display) {
    size_t n = d->n_term_chars;
    // The 10 extra bytes cover "char-to{" (8), '}' and the terminator. Terminators ",;" give
    // "char-to{,;}".
    char *p = static_cast<char *>(malloc(n + 10));
    if (!p) return "malloc error";
    memcpy(p, "char-to{", 8);
    if (n) memcpy(p + 8, d->term_chars, n);
    p[8 + n] = '}';
    p[9 + n] = '\0';
    d->data_for_display = p;
  }
  return d->data_for_display;
}

int ln_constructCharSeparated(ln_ctx ctx, struct fjson_object *json, void **pdata) {
  return construct_terms<data_CharSeparated>(ctx, json, pdata,
                                             "char-separated type needs 'extradata' parameter");
}

void ln_destructCharSeparated(ln_ctx, void *pdata) {
  auto *d = static_cast<data_CharSeparated *>(pdata);
  if (!d) return;
  free(d->term_chars);
  free(d);
}

int ln_v2_parseCharSeparated(npb_t *npb, size_t *offs, void *pdata, const char *, size_t *parsed,
                             struct fjson_object **value) {
  *parsed = 0;
  auto *d = static_cast<data_CharSeparated *>(pdata);
  // An offset equal to strLen is allowed here and yields an empty field.
  if (!d || *offs > npb->strLen) return LN_RC_NO_MATCH;
  size_t i = *offs;
  while (i < npb->strLen && !d->term[static_cast<unsigned char>(npb->str[i])]) ++i;
  *parsed = i - *offs;
  return ln_json_put_string(value, npb->str + *offs, *parsed);
}

/* ------------------------------------------------------------ quoted texts */

int ln_v2_parseQuotedString(npb_t *npb, size_t *offs, void *, const char *, size_t *parsed,
                            struct fjson_object **value) {
  *parsed = 0;
  size_t o = *offs;
  // Needs an opening '"' and at least one more byte for the closing quote.
  if (o >= npb->strLen || npb->strLen - o < 2 || npb->str[o] != '"') return LN_RC_NO_MATCH;
  // The first '"' after the opening one closes the string; backslashes have no special meaning
  // here.
  const void *q = memchr(npb->str + o + 1, '"', npb->strLen - o - 1);
  if (!q) return LN_RC_NO_MATCH;
  size_t close = static_cast<size_t>(static_cast<const char *>(q) - npb->str);
  *parsed = close + 1 - o;
  return ln_json_put_string(value, npb->str + o + 1, close - o - 1);
}

int ln_constructOpQuotedString(ln_ctx ctx, struct fjson_object *json, void **pdata) {
  bool esc = false;
  fjson_object *v = nullptr;
  // "escape" is optional and defaults to false; if present it must be a JSON boolean, and null is
  // refused as well.
  if (json && fjson_object_object_get_ex(json, "escape", &v)) {
    if (!v || !fjson_object_is_type(v, fjson_type_boolean)) {
      ln_errprintf(ctx, 0, "op-quoted-string's 'escape' field should be boolean");
      return LN_RC_BAD_CONFIG;
    }
    esc = fjson_object_get_boolean(v);
  }
  auto *d = static_cast<data_OpQuotedString *>(calloc(1, sizeof(data_OpQuotedString)));
  if (!d) return LN_RC_NO_MEMORY;
  d->escape = esc;
  *pdata = d;
  return 0;
}

void ln_destructOpQuotedString(ln_ctx, void *pdata) { free(pdata); }

int ln_v2_parseOpQuotedString(npb_t *npb, size_t *offs, void *pdata, const char *name,
                              size_t *parsed, struct fjson_object **value) {
  *parsed = 0;
  auto *d = static_cast<data_OpQuotedString *>(pdata);
  const char *c = npb->str;
  size_t n = npb->strLen, o = *offs;
  if (o >= n) return LN_RC_NO_MATCH;
  // Text without an opening quote is handed to the word parser, which needs no configuration data.
  if (c[o] != '"') return ln_v2_parseWord(npb, offs, nullptr, name, parsed, value);
  size_t i = o + 1;
  if (!d || !d->escape) {
    // The i < n guard keeps memchr from getting a zero or wrapped length when the quote is the
    // last byte.
    const void *q = i < n ? memchr(c + i, '"', n - i) : nullptr;
    if (!q) return LN_RC_NO_MATCH;
    size_t close = static_cast<size_t>(static_cast<const char *>(q) - c);
    *parsed = close + 1 - o;
    return ln_json_put_string(value, c + i, close - i);
  }
  // The closing quote is the first one after an even run of backslashes.
  size_t bs = 0;
  // bs counts the backslashes directly before the current byte. For a"b after a backslash, the
  // quote comes after one backslash (odd), so it is escaped and bs resets. After two backslashes
  // (even), the quote closes the string.
  for (; i < n; ++i) {
    if (c[i] == '\\') {
      ++bs;
    } else {
      if (c[i] == '"' && bs % 2 == 0) break;
      bs = 0;
    }
  }
  // A string that is not closed before the end of the message does not match.
  if (i >= n) return LN_RC_NO_MATCH;
  size_t close = i;
  *parsed = close + 1 - o;
  if (!value) return 0;
  try {
    std::string v;
    v.reserve(close - o - 1);
    for (size_t k = o + 1; k < close; ++k) {
      if (c[k] == '\\' && k + 1 < close && (c[k + 1] == '\\' || c[k + 1] == '"')) {
        v += c[k + 1];
        ++k;
      } else {
        v += c[k];
      }
    }
    return ln_json_put_string(value, v.data(), v.size());
  } catch (const std::bad_alloc &) {
    *parsed = 0;
    return LN_RC_NO_MEMORY;
  }
}

/* ------------------------------------------------------------------- string */

namespace {
// Class names are compared ignoring case. An unknown class is logged and adds nothing, but
// construction goes on.
void permit_class(ln_ctx ctx, data_String *d, std::string_view cls) {
  auto range = [d](int a, int b) {
    // Marks every byte from a to b, inclusive.
    for (int ch = a; ch <= b; ++ch) d->perm_chars[ch] = true;
  };
  if (ieq(cls, "digit")) {
    range('0', '9');
  } else if (ieq(cls, "hexdigit")) {
    range('0', '9');
    range('A', 'F');
    range('a', 'f');
  } else if (ieq(cls, "alpha")) {
    range('A', 'Z');
    range('a', 'z');
  } else if (ieq(cls, "alnum")) {
    range('0', '9');
    range('A', 'Z');
    range('a', 'z');
  } else {
    ln_errprintf(ctx, 0, "invalid character class '%s'", std::string(cls).c_str());
  }
}

void permit_chars(data_String *d, std::string_view chars) {
  for (unsigned char ch : chars) d->perm_chars[ch] = true;
}

// Applies one configuration key. Bad values for the mode keys and the quote characters return
// LN_RC_BAD_CONFIG and stop construction; unknown keys are only logged. Keys are matched ignoring
// case, except "name".
int string_option(ln_ctx ctx, data_String *d, const char *key, fjson_object *val,
                  bool *last_mode_none) {
  std::string_view k(key);
  std::string sval(str_of(val));
  if (ieq(k, "quoting.mode")) {
    if (ieq(sval, "auto"))
      d->quoteMode = ST_QUOTE_AUTO;
    else if (ieq(sval, "none"))
      d->quoteMode = ST_QUOTE_NONE;
    else if (ieq(sval, "required"))
      d->quoteMode = ST_QUOTE_REQD;
    else {
      ln_errprintf(ctx, 0, "invalid quoting.mode for string parser: %s", sval.c_str());
      return LN_RC_BAD_CONFIG;
    }
    *last_mode_none = d->quoteMode == ST_QUOTE_NONE;
  } else if (ieq(k, "quoting.escape.mode")) {
    if (ieq(sval, "none"))
      d->flags.esc_md = 0;
    else if (ieq(sval, "backslash"))
      d->flags.esc_md = ST_ESC_BACKSLASH;
    else if (ieq(sval, "double"))
      d->flags.esc_md = ST_ESC_DOUBLE;
    else if (ieq(sval, "both"))
      d->flags.esc_md = ST_ESC_BACKSLASH | ST_ESC_DOUBLE;
    else {
      ln_errprintf(ctx, 0, "invalid quoting.escape.mode for string parser: %s", sval.c_str());
      return LN_RC_BAD_CONFIG;
    }
  } else if (ieq(k, "quoting.char.begin") || ieq(k, "quoting.char.end")) {
    bool begin = ieq(k, "quoting.char.begin");
    // The quote characters must be exactly one byte each.
    if (sval.size() != 1) {
      ln_errprintf(ctx, 0,
                   begin ? "quoting.char.begin must be exactly one character but is: '%s'"
                         : "quoting.char.end must be exactly one character but is: '%s'",
                   sval.c_str());
      return LN_RC_BAD_CONFIG;
    }
    (begin ? d->qchar_begin : d->qchar_end) = sval[0];
  } else if (ieq(k, "matching.mode")) {
    if (ieq(sval, "strict"))
      d->matching = ST_MATCH_EXACT;
    else if (ieq(sval, "lazy"))
      d->matching = ST_MATCH_LAZY;
    else {
      ln_errprintf(ctx, 0, "invalid matching.mode for string parser: %s", sval.c_str());
      return LN_RC_BAD_CONFIG;
    }
  } else if (ieq(k, "option.dashIsEmpty")) {
    d->dashIsEmpty = fjson_object_get_boolean(val) ? 1 : 0;
  } else if (ieq(k, "matching.permitted")) {
    // Setting matching.permitted starts from an empty table, replacing the default of all bytes.
    // For example, [{"class":"digit"},{"chars":"-"}] permits only digits and '-'.
    memset(d->perm_chars, 0, sizeof d->perm_chars);
    if (fjson_object_is_type(val, fjson_type_string)) {
      permit_chars(d, str_of(val));
    } else if (fjson_object_is_type(val, fjson_type_array)) {
      int n = fjson_object_array_length(val);
      for (int i = 0; i < n; ++i) {
        fjson_object *el = fjson_object_array_get_idx(val, i);
        // Array elements that are not objects are skipped without a message.
        if (!el || !fjson_object_is_type(el, fjson_type_object)) continue;
        fjson_object *x = nullptr;
        if (fjson_object_object_get_ex(el, "chars", &x) && x) permit_chars(d, str_of(x));
        if (fjson_object_object_get_ex(el, "class", &x) && x) permit_class(ctx, d, str_of(x));
      }
    } else {
      // For any other value type the table stays cleared, and the error is only logged.
      ln_errprintf(ctx, 0, "matching.permitted is invalid object type, given as '%s",
                   fjson_object_to_json_string(val));
    }
  } else if (k == "name" && sval == "-") {
    // A discarded field keeps its "-" name among the parameters; like the
    // other parsers, accept it without a message.
  } else {
    ln_errprintf(ctx, 0, "invalid param for string: %s", key);
  }
  return 0;
}
} // namespace

int ln_constructString(ln_ctx ctx, struct fjson_object *json, void **pdata) {
  *pdata = nullptr;
  // The defaults are auto quoting, both escape modes, strict matching, '"' as both quote
  // characters and every byte permitted.
  auto *d = static_cast<data_String *>(calloc(1, sizeof(data_String)));
  if (!d) return LN_RC_NO_MEMORY;
  d->quoteMode = ST_QUOTE_AUTO;
  d->flags.strip_quotes = 1;
  d->flags.esc_md = ST_ESC_BACKSLASH | ST_ESC_DOUBLE;
  d->matching = ST_MATCH_EXACT;
  d->qchar_begin = d->qchar_end = '"';
  memset(d->perm_chars, 1, sizeof d->perm_chars);
  bool last_mode_none = false;
  int r = 0;
  try {
    if (json && fjson_object_is_type(json, fjson_type_object)) {
      struct fjson_object_iterator it = fjson_object_iter_begin(json);
      struct fjson_object_iterator end = fjson_object_iter_end(json);
      // Keys are applied in order, and the loop stops at the first one that fails.
      while (r == 0 && !fjson_object_iter_equal(&it, &end)) {
        r = string_option(ctx, d, fjson_object_iter_peek_name(&it),
                          fjson_object_iter_peek_value(&it), &last_mode_none);
        fjson_object_iter_next(&it);
      }
    }
  } catch (const std::bad_alloc &) {
    // std::string allocations inside string_option can throw; they are turned into a return code
    // here.
    r = LN_RC_NO_MEMORY;
  }
  if (r != 0) {
    // On any failure the data is freed and *pdata stays nullptr.
    free(d);
    return r;
  }
  // Applied after the loop, so quoting.mode "none" clears escaping even if "quoting.escape.mode"
  // comes later.
  if (last_mode_none) d->flags.esc_md = 0;
  *pdata = d;
  return 0;
}

void ln_destructString(ln_ctx, void *pdata) { free(pdata); }

int ln_v2_parseString(npb_t *npb, size_t *offs, void *pdata, const char *, size_t *parsed,
                      struct fjson_object **value) {
  *parsed = 0;
  auto *d = static_cast<data_String *>(pdata);
  if (!d) return LN_RC_NO_MATCH;
  const char *c = npb->str;
  const size_t n = npb->strLen, o = *offs;
  if (o >= n) return LN_RC_NO_MATCH;
  const bool esc_bs = d->flags.esc_md & ST_ESC_BACKSLASH;
  const bool esc_dq = d->flags.esc_md & ST_ESC_DOUBLE;
  bool quoted = false;
  // Required quoting needs the begin character at the offset; auto quoting uses quotes only if it
  // is there; "none" never treats the field as quoted.
  if (d->quoteMode == ST_QUOTE_REQD) {
    if (c[o] != d->qchar_begin) return LN_RC_NO_MATCH;
    quoted = true;
  } else if (d->quoteMode == ST_QUOTE_AUTO) {
    quoted = c[o] == d->qchar_begin;
  }
  size_t i = quoted ? o + 1 : o;
  const size_t vbeg = i;
  bool has_esc = false, closed = false;
  while (i < n) {
    unsigned char ch = static_cast<unsigned char>(c[i]);
    // Inside quotes, the end character closes the field unless doubled escaping is on and the next
    // byte repeats it. With '"', "a""b" gives the value a"b.
    if (quoted && c[i] == d->qchar_end) {
      if (esc_dq && i + 1 < n && c[i + 1] == d->qchar_end) {
        has_esc = true;
        i += 2;
        continue;
      }
      closed = true;
      break;
    }
    // A backslash makes the next byte the one checked below, so an escaped end character cannot
    // close the field.
    if (ch == '\\' && esc_bs && i + 1 < n) {
      has_esc = true;
      ++i;
      ch = static_cast<unsigned char>(c[i]);
    }
    // Unquoted fields end at a space.
    if (!quoted && ch == ' ') break;
    // A byte outside the permitted set ends an unquoted field there, but makes a quoted field
    // fail.
    if (!d->perm_chars[ch]) {
      if (quoted) return LN_RC_NO_MATCH;
      break;
    }
    ++i;
  }
  if (quoted && !closed) return LN_RC_NO_MATCH;
  const size_t vend = i;
  // An empty unquoted field does not match; an empty quoted field, "", does.
  if (!quoted && vend == vbeg) return LN_RC_NO_MATCH;
  const size_t fend = quoted ? vend + 1 : vend; // end of the whole field
  // In strict mode the field must be followed by a space or the end of the message. With only
  // digits permitted, "12ab" stops at 'a' and fails; in lazy mode it matches "12".
  if (d->matching == ST_MATCH_EXACT && fend < n && c[fend] != ' ') return LN_RC_NO_MATCH;
  *parsed = fend - o;
  if (!value) return 0;
  // With dashIsEmpty, a value of exactly "-" is stored as an empty string, while parsed still
  // counts the dash.
  if (d->dashIsEmpty && vend - vbeg == 1 && c[vbeg] == '-') return ln_json_put_string(value, "", 0);
  // Without escapes the value is the raw byte range between the quotes.
  if (!has_esc) return ln_json_put_string(value, c + vbeg, vend - vbeg);
  try {
    std::string v;
    v.reserve(vend - vbeg);
    // Unescaping follows the same rules as the scan: a doubled end character (only when quoted) or
    // a backslash pair gives the second byte.
    for (size_t k = vbeg; k < vend; ++k) {
      if (quoted && esc_dq && c[k] == d->qchar_end && k + 1 < vend && c[k + 1] == d->qchar_end) {
        v += c[k];
        ++k;
      } else if (esc_bs && c[k] == '\\' && k + 1 < vend) {
        v += c[k + 1];
        ++k;
      } else {
        v += c[k];
      }
    }
    return ln_json_put_string(value, v.data(), v.size());
  } catch (const std::bad_alloc &) {
    *parsed = 0;
    return LN_RC_NO_MEMORY;
  }
}
