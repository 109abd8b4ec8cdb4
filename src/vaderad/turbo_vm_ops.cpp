// Field and result opcodes of the VaderAD VM: text, scalar, date, time and
// address fields, tags, rule ids, static fields and field contexts. The
// dispatch table of turbo_vm.cpp calls them.
//
// Every field opcode accepts what the walker's parser of the same type accepts.
// The fixed-shape types (dates, times, addresses) call the walker's matching
// function without asking for a value, which allocates nothing; the text types
// use the scanning primitives.
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/bytes.h"
#include "normalizer/parser.h"
#include "normalizer/scalar_cores.h"
#include "vaderad/turbo_simd.h"
#include "vaderad/turbo_vm_internal.h"
#include "vaderad/turbo_vm_store.h"

using bytes::is_alpha;
using bytes::is_digit;
using bytes::is_ws;
using bytes::is_xdigit;

namespace ln_vm_impl {

// Resolves the field name of in through instr_name (the inline buffer of width bytes, or the
// string pool) and stores v[0, vlen) under it as text, not raw JSON. A pooled name outside the
// pool sets the run's error text and yields ST_ERROR without storing anything.
__attribute__((noinline)) StoreRc store_instr_text_named(ln_vm_t *vm, const ln_instr_t *in, const char *inline_name, size_t width,
                               const char *v, size_t vlen) {
  size_t nlen;
  const char *name = instr_name(vm, in, inline_name, width, &nlen);
  if (!name) return run_error(vm, "pooled field name outside the string pool"), ST_ERROR;
  return store_text(vm, name, nlen, v, vlen, false);
}

// ------------------------------------------------------------ text

HandlerResult op_literal(ln_vm_t *vm, const ln_instr_t *in) {
  // aux is the literal's length and data.str holds its bytes inline. A length over LN_LITERAL_MAX,
  // or more bytes than the input has left, fails before any byte is compared.
  const size_t n = in->aux;
  if (n > LN_LITERAL_MAX || rem(vm) < n) return H_FAIL;
  if (!ln_same_bytes(vm->ip, in->data.str, n)) return H_FAIL; // words, inline: literals are short
  vm->ip += n;
  return H_NEXT;
}

HandlerResult op_literal_ext(ln_vm_t *vm, const ln_instr_t *in) {
  const uint32_t off = in->data.lit_pool.off, n = in->data.lit_pool.len;
  // A span outside the pool is an error of the program rather than a mismatch, so it ends the run
  // (H_ERROR) instead of failing the path.
  if (!vm->prog->strpool || !ln_strpool_span_ok(vm->prog->strpool, vm->prog->strpool_len, off, n))
    return run_error(vm, "pooled literal outside the string pool");
  if (rem(vm) < n || memcmp(vm->ip, vm->prog->strpool + off, n) != 0) return H_FAIL;
  // The store runs before ip moves, so the stored value is the n input bytes just compared. If
  // after_store answers anything but H_NEXT, that answer is returned and ip stays where it was.
  if (in->flags & LN_IF_STORE) { // a named literal stores its text
    const char *name = ln_strpool_cstr(vm->prog->strpool, vm->prog->strpool_len, in->data.lit_pool.name_off);
    if (!name) return run_error(vm, "pooled field name outside the string pool");
    HandlerResult h = after_store(vm, store_text(vm, name, strlen(name), vm->ip, n, false));
    if (h != H_NEXT) return h;
  }
  vm->ip += n;
  return H_NEXT;
}

// Folds only ASCII A-Z on both sides; every other byte must be equal. With "error" in the
// instruction, the input "ERROR", "Error" or "error" matches and five bytes are consumed.
HandlerResult op_literal_ci(ln_vm_t *vm, const ln_instr_t *in) {
  const size_t n = in->aux;
  if (n > LN_LITERAL_MAX || rem(vm) < n) return H_FAIL;
  for (size_t i = 0; i < n; ++i) {
    unsigned char a = static_cast<unsigned char>(vm->ip[i]), b = static_cast<unsigned char>(in->data.str[i]);
    // Adding 32 maps 'A' (65) to 'a' (97); bytes outside A-Z are left as they are.
    if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a + 32);
    if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b + 32);
    if (a != b) return H_FAIL;
  }
  vm->ip += n;
  return H_NEXT;
}

// Matches exactly one byte, data.str[0]; at the end of the input it fails.
HandlerResult op_char(ln_vm_t *vm, const ln_instr_t *in) {
  if (rem(vm) == 0 || *vm->ip != in->data.str[0]) return H_FAIL;
  ++vm->ip;
  return H_NEXT;
}

// Consumes any single byte, so the only way it fails is at the end of the input.
HandlerResult op_any(ln_vm_t *vm, const ln_instr_t *) {
  if (rem(vm) == 0) return H_FAIL;
  ++vm->ip;
  return H_NEXT;
}

HandlerResult op_skip_space(ln_vm_t *vm, const ln_instr_t *in) {
  // At least one whitespace byte is required. The run is handed to field_text both as the value
  // and as the count of bytes to consume, so a named instruction can store the blanks it skipped.
  size_t n = ln_simd_skip_space(vm->ip, rem(vm));
  if (n == 0) return H_FAIL;
  return field_text(vm, in, vm->ip, n, n);
}

HandlerResult op_skip_n(ln_vm_t *vm, const ln_instr_t *in) {
  // Skips exactly aux bytes with no check on what they are, and fails when fewer remain.
  if (rem(vm) < in->aux) return H_FAIL;
  vm->ip += in->aux;
  return H_NEXT;
}

HandlerResult op_skip_to(ln_vm_t *vm, const ln_instr_t *in) {
  // The search covers only what is left of the input, so a byte that is absent gives k >= r and
  // fails the instruction.
  size_t r = rem(vm), k = ln_simd_find_char(vm->ip, r, in->data.str[0]);
  if (r == 0 || k >= r) return H_FAIL;
  // The handler also serves OP_SKIP_PAST, which consumes the byte as well. With "ab:c" and ':', k
  // is 2: the skip-to opcode leaves ip on ':' and the skip-past opcode leaves it on 'c'.
  vm->ip += k + (in->op == OP_SKIP_PAST ? 1 : 0);
  return H_NEXT;
}

// Never fails. It consumes up to and including the next '\n', or all the rest when there is none;
// with "ab\ncd" ip moves 3 bytes, and at the end of the input nothing moves.
HandlerResult op_skip_line(ln_vm_t *vm, const ln_instr_t *) {
  size_t r = rem(vm);
  if (r == 0) return H_NEXT;
  size_t k = ln_simd_find_char(vm->ip, r, '\n');
  vm->ip += k < r ? k + 1 : r;
  return H_NEXT;
}

HandlerResult op_assert_char(ln_vm_t *vm, const ln_instr_t *in) {
  // Only looks at the next byte and never consumes it.
  return rem(vm) > 0 && *vm->ip == in->data.str[0] ? H_NEXT : H_FAIL;
}
// At the top level, a terminal node passed where the input had already ended
// ends the walk in place of this deeper one: the walker's terminal check
// replaces a deeper end node with a shallower one at the same offset. Such a
// node left a FORK to its terminal sequence (which starts here) on the stack;
// the shallowest one wins, with the fields of the path taken.
HandlerResult op_assert_end(ln_vm_t *vm, const ln_instr_t *) {
  if (rem(vm) != 0) return H_FAIL;
  // Only at the top level (no open call). The scan runs from the oldest fork upward, so the
  // earliest pushed fork that qualifies wins.
  if (vm->call_sp == 0)
    for (uint32_t i = 0; i < vm->fork_sp; ++i) {
      const ln_fork_t &f = vm->forks[i];
      if (f.ip == vm->input_end && f.call_sp == 0 && vm->prog->code[f.pc].op == OP_ASSERT_END) {
        // Cutting the stack at i drops that fork and every later one. When the jump reaches the
        // target ASSERT_END, only older forks are left, none of them qualifies, and so that
        // instruction goes on with H_NEXT without jumping again.
        vm->fork_sp = i;
        vm->pc = f.pc;
        return H_JUMPED;
      }
    }
  return H_NEXT;
}
HandlerResult op_assert_start(ln_vm_t *vm, const ln_instr_t *) {
  // True only when nothing has been consumed yet, i.e. ip is still at the first byte of the input.
  return vm->ip == vm->input ? H_NEXT : H_FAIL;
}

// ------------------------------------------------------------ scalar fields

HandlerResult op_field_word(ln_vm_t *vm, const ln_instr_t *in) {
  const size_t r = rem(vm);
  size_t n = 0;
  // aux picks the character class: 0 a word (ln_scan_word), 1 a run of hex digits, any other value
  // a run of letters. An empty run fails.
  if (in->aux == 0) {
    n = ln_scan_word(vm->ip, r);
  } else if (in->aux == 1) {
    while (n < r && is_xdigit(static_cast<unsigned char>(vm->ip[n]))) ++n;
  } else {
    n = ln_scan_alpha(vm->ip, r);
  }
  if (n == 0) return H_FAIL;
  return field_text(vm, in, vm->ip, n, n);
}

// "number": a digit run; a run too large for int64 matches only as text
// without a maximum, as the walker's parser has it.
HandlerResult op_field_int(ln_vm_t *vm, const ln_instr_t *in) {
  // ds.len counts digits even when ds.overflow says the run does not fit int64; val is only usable
  // when overflow is false.
  const ln_digits_scan ds = ln_scan_digits(vm->ip, rem(vm));
  const size_t n = ds.len;
  const int64_t val = ds.val;
  const bool overflow = ds.overflow;
  if (n == 0) return H_FAIL;
  // The value is an integer for the unsigned opcode or with LN_IF_AS_NUMBER; otherwise it is
  // stored as the digit text.
  const bool as_int = in->op == OP_FIELD_UINT || (in->flags & LN_IF_AS_NUMBER);
  // For OP_FIELD_INT a nonzero aux is an inclusive maximum: with aux 255, "42" matches and "300"
  // fails.
  if (in->op == OP_FIELD_INT && in->aux != 0 && (overflow || val > in->aux)) return H_FAIL;
  // A digit run too long for int64 can still match, but only when it is kept as text and there is
  // no maximum.
  if (overflow && as_int) return H_FAIL;
  // OP_FIELD_UINT stores even without LN_IF_STORE.
  if (in->flags & LN_IF_STORE || in->op == OP_FIELD_UINT) {
    StoreRc rc;
    if (!as_int) {
      rc = store_instr_text(vm, in, in->data.str, sizeof in->data.str, vm->ip, n);
    } else if (ln_fast_field_t *f = plain_slot(vm, in, in->data.str)) {
      f->type = LN_FTYPE_INT;
      f->v.i = val;
      rc = ST_OK;
    } else {
      size_t nlen;
      const char *name = str_name(vm, in, &nlen);
      if (!name) return run_error(vm, "pooled field name outside the string pool");
      rc = store_int(vm, name, nlen, val);
    }
    if (rc == ST_ERROR) return H_ERROR;
    // Any other store result (a duplicate or a full result, for example) fails the instruction
    // without consuming the digits.
    if (rc != ST_OK) return H_FAIL; // a refused integer store fails the instruction
  }
  vm->ip += n;
  return H_NEXT;
}

// "float": optional '-', digits and at most one '.' (the parse core of
// scalar_cores.h). As a number the text must hold a digit and is written in
// JSON number syntax ("5." as 5, ".5" as 0.5).
HandlerResult op_field_float(ln_vm_t *vm, const ln_instr_t *in) {
  const char *c = vm->ip;
  // f.len is the length of the scanned float text; 0 means no float starts at ip.
  const ln_float_scan f = ln_scan_float(c, rem(vm));
  const size_t i = f.len;
  if (i == 0) return H_FAIL;
  const bool as_number = in->flags & LN_IF_AS_NUMBER;
  // A scan with no digit (a lone "." or "-") can still match as text, but never as a number.
  if (as_number && !f.has_digit()) return H_FAIL;
  // Without LN_IF_STORE nothing is stored: the text is only consumed.
  if (!(in->flags & LN_IF_STORE)) {
    vm->ip += i;
    return H_NEXT;
  }
  if (!as_number) return field_text(vm, in, c, i, i);
  const char *txt = c;
  size_t tlen = i;
  // Text that is already a valid JSON number is stored straight from the input; only other forms
  // are rewritten into arena memory of canonical_cap() bytes.
  if (!f.json_valid(c)) {
    char *p = static_cast<char *>(ln_arena_alloc(vm->arena, f.canonical_cap()));
    if (!p) return run_error(vm, ln_vm_decline::out_of_memory, "arena exhausted");
    tlen = ln_float_canonical(c, f, p);
    txt = p;
  }
  size_t nlen;
  const char *name = str_name(vm, in, &nlen);
  if (!name) return run_error(vm, "pooled field name outside the string pool");
  // Stored raw, so the value is a JSON number rather than a string.
  HandlerResult h = after_store(vm, store_text(vm, name, nlen, txt, tlen, true));
  if (h != H_NEXT) return h;
  vm->ip += i;
  return H_NEXT;
}

// "hexnumber": "0x", hex digits (possibly none), then a whitespace byte.
HandlerResult op_field_hex(ln_vm_t *vm, const ln_instr_t *in) {
  const char *c = vm->ip;
  // hx.len is the matched length (0 for no match), hx.val the value and hx.overflow set when the
  // digits exceed 64 bits.
  const ln_hex_scan hx = ln_scan_hex(c, rem(vm));
  const size_t i = hx.len;
  const uint64_t val = hx.val;
  const bool overflow = hx.overflow;
  if (i == 0) return H_FAIL;
  // A nonzero aux is an inclusive maximum, checked before the integer range.
  if (in->aux != 0 && (overflow || val > in->aux)) return H_FAIL;
  const bool as_int = in->flags & LN_IF_AS_NUMBER;
  // Both int64 bounds: an integer value must fit the signed range.
  if (as_int && (overflow || val > static_cast<uint64_t>(INT64_MAX))) return H_FAIL;
  // As text, field_text stores or skips according to the instruction, and the value is the hex
  // text as written.
  if (!as_int) return field_text(vm, in, c, i, i);
  if (in->flags & LN_IF_STORE) {
    size_t nlen;
    const char *name = str_name(vm, in, &nlen);
    if (!name) return run_error(vm, "pooled field name outside the string pool");
    HandlerResult h = after_store(vm, store_int(vm, name, nlen, static_cast<int64_t>(val)));
    if (h != H_NEXT) return h;
  }
  vm->ip += i;
  return H_NEXT;
}

HandlerResult op_field_quoted(ln_vm_t *vm, const ln_instr_t *in) {
  const char *c = vm->ip;
  const size_t r = rem(vm);
  if (r == 0) return H_FAIL;
  // With "\"ab\" x", k is 2: the value is "ab" and 4 bytes are consumed, the two quotes included.
  if (in->aux == 2) { // quoted-string: no escapes
    if (r < 2 || c[0] != '"') return H_FAIL;
    size_t k = ln_simd_find_char(c + 1, r - 1, '"');
    if (k >= r - 1) return H_FAIL;
    return field_text(vm, in, c + 1, k, k + 2);
  }
  // When the input does not start with a quote, aux 0 and 1 read a bare word instead of failing.
  if (c[0] != '"') { // op-quoted-string without quotes: a word
    const size_t n = ln_scan_word(c, r);
    if (n == 0) return H_FAIL;
    return field_text(vm, in, c, n, n);
  }
  if (in->aux == 0) {
    // aux 0 has no escapes: the first quote after the opening one closes the value. A lone '"' at
    // the end of the input fails.
    size_t k = r > 1 ? ln_simd_find_char(c + 1, r - 1, '"') : 0;
    if (r < 2 || k >= r - 1) return H_FAIL;
    return field_text(vm, in, c + 1, k, k + 2);
  }
  // With escapes: the closing quote follows an even run of backslashes; the
  // value turns \\ into \ and \" into ".
  size_t i = 1, bs = 0;
  bool any_escape = false;
  for (; i < r; ++i) {
    if (c[i] == '\\') {
      ++bs;
      any_escape = true;
    } else {
      // A quote closes the value only after an even run of backslashes. For "a\"b" the quote after
      // the single backslash is skipped, the last quote closes, the value becomes a"b and 6 bytes
      // are consumed.
      if (c[i] == '"' && bs % 2 == 0) break;
      bs = 0;
    }
  }
  if (i >= r) return H_FAIL;
  const size_t close = i;
  // With no backslash, or when nothing is stored, the value is a slice of the input and no arena
  // memory is taken.
  if (!any_escape || !(in->flags & LN_IF_STORE)) return field_text(vm, in, c + 1, close - 1, close + 1);
  // close bytes are enough: the decoded value is never longer than the close - 1 bytes between the
  // quotes.
  char *p = static_cast<char *>(ln_arena_alloc(vm->arena, close));
  if (!p) return run_error(vm, ln_vm_decline::out_of_memory, "arena exhausted");
  size_t w = 0;
  for (size_t k = 1; k < close; ++k) {
    if (c[k] == '\\' && k + 1 < close && (c[k + 1] == '\\' || c[k + 1] == '"'))
      p[w++] = c[++k];
    else
      p[w++] = c[k];
  }
  return field_text(vm, in, p, w, close + 1);
}

HandlerResult op_field_char_to(ln_vm_t *vm, const ln_instr_t *in) {
  const size_t r = rem(vm);
  size_t k;
  // The terminator set lies in the pool, and aux is its length in bytes.
  if (in->flags & LN_IF_CHARSET) {
    const char *set = vm->prog->strpool
                          ? ln_strpool_cstr(vm->prog->strpool, vm->prog->strpool_len,
                                            in->data.char_to.set_off)
                          : nullptr;
    if (!set || !ln_strpool_span_ok(vm->prog->strpool, vm->prog->strpool_len,
                                    in->data.char_to.set_off, in->aux))
      return run_error(vm, "terminator set outside the string pool");
    // When strlen matches aux there is no zero byte in the set and the SIMD set search can take it
    // as a C string; otherwise each input byte is looked up in all aux bytes.
    if (strlen(set) == in->aux) {
      k = ln_simd_find_char_set(vm->ip, r, set);
    } else { // the set holds a zero byte
      k = 0;
      while (k < r && !memchr(set, vm->ip[k], in->aux)) ++k;
    }
  } else if ((in->flags & LN_IF_CHARSEP) && in->data.char_to.delim == 0) {
    k = r; // char-sep without terminators takes the rest
  } else {
    k = r ? ln_simd_find_char(vm->ip, r, static_cast<char>(in->data.char_to.delim)) : 0;
  }
  // Unless LN_IF_CHARSEP is set, the value must be non-empty and the terminator must be present.
  // The terminator is never consumed: with "abc,d" and ',', k is 3 and ip stops on ','.
  if (!(in->flags & LN_IF_CHARSEP) && (k == 0 || k >= r)) return H_FAIL;
  if (in->flags & LN_IF_STORE) {
    HandlerResult h = after_store(vm, store_instr_text(vm, in, in->data.char_to.name,
                                                       sizeof in->data.char_to.name, vm->ip, k));
    if (h != H_NEXT) return h;
  }
  vm->ip += k;
  return H_NEXT;
}

HandlerResult op_field_str_to(ln_vm_t *vm, const ln_instr_t *in) {
  const size_t r = rem(vm), dlen = in->aux;
  const char *pool = vm->prog->strpool;
  if (!pool || !ln_strpool_span_ok(pool, vm->prog->strpool_len, in->data.str_to.delim_off, dlen))
    return run_error(vm, "string-to delimiter outside the string pool");
  // The delimiter must have at least two bytes, and the input must hold at least one value byte
  // plus the delimiter.
  if (dlen < 2 || r < dlen + 1) return H_FAIL;
  ln_span_t s;
  // The search starts one byte past ip, so the value always takes the first byte; n adds that byte
  // back to the span found.
  if (ln_simd_string_to(vm->ip + 1, r - 1, pool + in->data.str_to.delim_off, dlen, &s) != 0)
    return H_FAIL;
  const size_t n = s.len + 1;
  if (in->flags & LN_IF_STORE) {
    HandlerResult h = after_store(vm, store_instr_text(vm, in, in->data.str_to.name,
                                                       sizeof in->data.str_to.name, vm->ip, n));
    if (h != H_NEXT) return h;
  }
  vm->ip += n;
  return H_NEXT;
}

HandlerResult op_field_rest(ln_vm_t *vm, const ln_instr_t *in) {
  // Takes all that is left, even nothing, so it never fails on its own; a store can still stop it
  // through field_text.
  const size_t r = rem(vm);
  return field_text(vm, in, vm->ip, r, r);
}

// ------------------------------------------------------ dates, times, addresses

// Runs the walker's matching function of a fixed-shape type at ip without
// asking for a value; the consumed length, or 0 for no match.
size_t walker_match(ln_vm_t *vm, ln_parser_fn fn) {
  // The walker gets the whole input and the offset of ip, so its parser sees the same buffer and
  // position as in a walk.
  npb_t npb{};
  npb.str = vm->input;
  npb.strLen = static_cast<size_t>(vm->input_end - vm->input);
  size_t offs = static_cast<size_t>(vm->ip - vm->input), parsed = 0;
  // The null outputs ask for no value, so nothing is allocated. A nonzero return, or a match of
  // zero bytes, reads as no match.
  if (fn(&npb, &offs, nullptr, nullptr, &parsed, nullptr) != 0) return 0;
  return parsed;
}

HandlerResult walker_field(ln_vm_t *vm, const ln_instr_t *in, ln_parser_fn fn) {
  size_t n = walker_match(vm, fn);
  if (n == 0) return H_FAIL;
  return field_text(vm, in, vm->ip, n, n);
}

HandlerResult op_field_ipv4(ln_vm_t *vm, const ln_instr_t *in) { return walker_field(vm, in, ln_v2_parseIPv4); }
HandlerResult op_field_ipv6(ln_vm_t *vm, const ln_instr_t *in) { return walker_field(vm, in, ln_v2_parseIPv6); }
HandlerResult op_field_mac(ln_vm_t *vm, const ln_instr_t *in) { return walker_field(vm, in, ln_v2_parseMAC48); }
HandlerResult op_field_kernel_ts(ln_vm_t *vm, const ln_instr_t *in) {
  return walker_field(vm, in, ln_v2_parseKernelTimestamp);
}

HandlerResult op_field_time(ln_vm_t *vm, const ln_instr_t *in) {
  // aux 0 is a 24-hour time, 1 a 12-hour time and any other value a duration.
  ln_parser_fn fn = in->aux == 0 ? ln_v2_parseTime24hr : in->aux == 1 ? ln_v2_parseTime12hr : ln_v2_parseDuration;
  return walker_field(vm, in, fn);
}

// Reads a run of digits as the walker's date parsers do (saturating at
// 100000000); advances i past it.
inline int date_run(const char *s, size_t len, size_t &i, size_t *nd) {
  int v = 0;
  const size_t b = i;
  while (i < len && is_digit(static_cast<unsigned char>(s[i]))) {
    // Once v reaches 100000000, later digits are still consumed but no longer added, so v cannot
    // overflow: "123456789012" gives 123456789 and consumes all twelve digits.
    if (v < 100000000) v = v * 10 + (s[i] - '0');
    ++i;
  }
  *nd = i - b;
  return v;
}

// The length of the RFC 3164 timestamp at s, 0 for none: the walker's
// "date-rfc3164" test, with the month name found by one switch instead of a
// scan of the twelve names.
size_t rfc3164_len(const char *s, size_t len) {
  // Three bytes are the least that can hold a month name.
  if (len < 3) return 0;
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned>(c - 'A' + 'a') : c; };
  // The three bytes, lowercased for A-Z only, are packed into 24 bits, so "Jan", "JAN" and "jan"
  // all give the key of the 'j','a','n' case.
  const unsigned key = lower(static_cast<unsigned char>(s[0])) << 16 |
                       lower(static_cast<unsigned char>(s[1])) << 8 | lower(static_cast<unsigned char>(s[2]));
  switch (key) {
  case 'j' << 16 | 'a' << 8 | 'n': case 'f' << 16 | 'e' << 8 | 'b': case 'm' << 16 | 'a' << 8 | 'r':
  case 'a' << 16 | 'p' << 8 | 'r': case 'm' << 16 | 'a' << 8 | 'y': case 'j' << 16 | 'u' << 8 | 'n':
  case 'j' << 16 | 'u' << 8 | 'l': case 'a' << 16 | 'u' << 8 | 'g': case 's' << 16 | 'e' << 8 | 'p':
  case 'o' << 16 | 'c' << 8 | 't': case 'n' << 16 | 'o' << 8 | 'v': case 'd' << 16 | 'e' << 8 | 'c': break;
  default: return 0;
  }
  // The usual form "Mmm dd hh:mm:ss" (day padded with a blank or two
  // digits) read in one go; anything else takes the general reading below.
  const auto d = [s](size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(s[k]) - '0'); };
  // d(k) <= 9 tests for a digit: a byte below '0' wraps around in unsigned arithmetic and gives a
  // huge value. A 16th byte, if there is one, must not be a digit.
  if (len >= 15 && s[3] == ' ' && (s[4] == ' ' || d(4) <= 9) && d(5) <= 9 && s[6] == ' ' && d(7) <= 9 &&
      d(8) <= 9 && s[9] == ':' && d(10) <= 9 && d(11) <= 9 && s[12] == ':' && d(13) <= 9 && d(14) <= 9 &&
      (len == 15 || d(15) > 9)) {
    const unsigned day = (s[4] == ' ' ? 0 : d(4) * 10) + d(5);
    // "Oct  3 14:05:09" gives day 3 and 15 bytes; with a ':' after the seconds the length is 16. A
    // second of 60 is accepted. Values out of range fall through to the general reading.
    if (day >= 1 && day <= 31 && d(7) * 10 + d(8) <= 23 && d(10) * 10 + d(11) <= 59 &&
        d(13) * 10 + d(14) <= 60)
      return len > 15 && s[15] == ':' ? 16 : 15;
  }
  size_t i = 3, n = 0;
  if (i >= len || s[i] != ' ') return 0;
  ++i;
  // One extra blank is allowed, for the space that pads a one-digit day.
  if (i < len && s[i] == ' ') ++i; // padding before a one-digit day
  const int day = date_run(s, len, i, &n);
  if (n == 0 || day < 1 || day > 31 || i >= len || s[i] != ' ') return 0;
  ++i;
  { // an optional year between the day and the time is skipped
    // The year is tried on a copy of the position: "Oct 3 2023 14:05:09" skips 2023, while "14" in
    // "Oct 3 14:05:09" is not in (1970, 2100) and is read as the hour.
    size_t j = i;
    const int y = date_run(s, len, j, &n);
    if (n > 0 && y > 1970 && y < 2100) {
      if (j >= len || s[j] != ' ') return 0;
      i = j + 1;
    }
  }
  const int hour = date_run(s, len, i, &n);
  if (n == 0 || hour > 23 || i >= len || s[i] != ':') return 0;
  ++i;
  const int minute = date_run(s, len, i, &n);
  if (n == 0 || minute > 59 || i >= len || s[i] != ':') return 0;
  ++i;
  const int second = date_run(s, len, i, &n);
  if (n == 0 || second > 60) return 0;
  // A trailing ':' after the seconds is consumed as part of the timestamp.
  if (i < len && s[i] == ':') ++i;
  return i;
}

// FIELD_DATE: aux 1 is an ISO date; otherwise the high byte of aux picks the
// form (1 RFC 5424, 0 RFC 3164) and, with flag 0x80, the low byte is the
// format mode (2 Unix seconds, 3 milliseconds).
HandlerResult op_field_date(ln_vm_t *vm, const ln_instr_t *in) {
  if (in->aux == 1) return walker_field(vm, in, ln_v2_parseISODate);
  // Any high byte other than 1 means RFC 3164. RFC 5424 is matched by the walker's own function,
  // RFC 3164 by rfc3164_len.
  const int kind = (in->aux >> 8) == 1 ? 1 : 0;
  size_t n = kind ? walker_match(vm, ln_v2_parseRFC5424Date) : rfc3164_len(vm->ip, rem(vm));
  if (n == 0) return H_FAIL;
  // Without LN_IF_DATE_CONVERT the date is kept as its text.
  if (!(in->flags & LN_IF_DATE_CONVERT)) return field_text(vm, in, vm->ip, n, n);
  const int ms = (in->aux & 0xFF) == FMT_AS_TIMESTAMP_UX_MS;
  size_t parsed = 0;
  int64_t ts = 0;
  // The conversion must succeed as well as the match, or the path fails; ip still advances by the
  // matched length n, not by parsed.
  if (ln_turbo_date2unix(kind, vm->ip, n, ms, &parsed, &ts) != 0 || parsed == 0) return H_FAIL;
  if (in->flags & LN_IF_STORE) {
    size_t nlen;
    const char *name = str_name(vm, in, &nlen);
    if (!name) return run_error(vm, "pooled field name outside the string pool");
    HandlerResult h = after_store(vm, store_int(vm, name, nlen, ts));
    if (h != H_NEXT) return h;
  }
  vm->ip += n;
  return H_NEXT;
}

HandlerResult op_syslog_pri(ln_vm_t *vm, const ln_instr_t *) {
  const char *c = vm->ip;
  const size_t r = rem(vm);
  // "<1>" is the shortest priority, hence at least three bytes.
  if (r < 3 || c[0] != '<') return H_FAIL;
  size_t i = 1;
  int v = 0;
  while (i < r && i <= 3 && is_digit(static_cast<unsigned char>(c[i]))) v = v * 10 + (c[i++] - '0');
  // At least one digit and a closing '>' are required, with a value of at most 191. For "<34>",
  // facility is 34 / 8 = 4, severity 34 % 8 = 2, and 4 bytes are consumed.
  if (i == 1 || i >= r || c[i] != '>' || v > 191) return H_FAIL;
  StoreRc rc = store_int(vm, "facility", 8, v / 8);
  // severity is stored only if the facility store succeeded.
  if (rc == ST_OK) rc = store_int(vm, "severity", 8, v % 8);
  if (rc == ST_ERROR) return H_ERROR;
  // Only an error or a duplicate stops the instruction; any other result code still consumes the
  // priority.
  if (rc == ST_DUP) return H_FAIL;
  vm->ip += i + 1;
  return H_NEXT;
}

HandlerResult op_syslog_ts(ln_vm_t *vm, const ln_instr_t *in) {
  ln_span_t s;
  // s.len is the length of the stored value and s.consumed the number of input bytes the timestamp
  // takes; the two can differ.
  if (ln_simd_timestamp(vm->ip, rem(vm), &s, nullptr) != 0) return H_FAIL;
  size_t nlen;
  const char *name = str_name(vm, in, &nlen);
  if (!name) return run_error(vm, "pooled field name outside the string pool");
  // An empty name stores the value as "timestamp".
  if (nlen == 0) {
    name = "timestamp";
    nlen = 9;
  }
  HandlerResult h = after_store(vm, store_text(vm, name, nlen, vm->ip, s.len, false));
  if (h != H_NEXT) return h;
  vm->ip += s.consumed;
  return H_NEXT;
}

// ------------------------------------------------------------ result opcodes

HandlerResult op_tag(ln_vm_t *vm, const ln_instr_t *in) {
  ln_fast_result_t *r = vm->result;
  size_t len;
  const char *tag = str_name(vm, in, &len); // NUL-terminated inline or in the pool
  if (!tag) return run_error(vm, "pooled tag outside the string pool");
  // With no result, or an empty tag, the tag is matched and nothing is recorded.
  if (!r || len == 0) return H_NEXT;
  // vm->names is indexed by the instruction's position in the code. The cached hash is used only
  // when the entry is ok and names this very tag pointer.
  const ln_vm_name_t *c = vm->names ? &vm->names[in - vm->prog->code] : nullptr;
  const uint32_t h = c && c->ok && c->name == tag ? c->tag_hash : tag_hash(tag, len);
  // tag_hash is a 32-bit filter: a hash of 70 sets bit 6 (70 % 32). The tags are scanned for a
  // duplicate only when that bit is already set, and they are compared by hash and pointer, not by
  // bytes.
  if (r->tag_hash[h % 32]) {
    for (int i = 0; i < r->n_tags; ++i)
      if (r->tags[i].hash == h && r->tags[i].tag == tag) return H_NEXT;
  }
  // A tag past LN_FAST_MAX_TAGS is dropped and the result is marked truncated; the instruction
  // still succeeds.
  if (r->n_tags >= LN_FAST_MAX_TAGS) {
    r->flags |= LN_RF_TRUNCATED;
    return H_NEXT;
  }
  r->tags[r->n_tags++] = ln_tag_entry_t{tag, h};
  r->tag_hash[h % 32] = 1;
  return H_NEXT;
}

HandlerResult op_rule_id(ln_vm_t *vm, const ln_instr_t *in) {
  size_t len;
  const char *rule = str_name(vm, in, &len);
  if (!rule) return run_error(vm, "pooled rule id outside the string pool");
  // An empty id changes nothing; otherwise the id of the latest RULE_ID run replaces any earlier
  // one.
  if (vm->result && len) {
    vm->result->rule_id = rule;
    vm->result->flags |= LN_RF_MATCHED;
  }
  return H_NEXT;
}

HandlerResult op_static_field(ln_vm_t *vm, const ln_instr_t *in) {
  if (!vm->result) return H_NEXT;
  const char *key, *val;
  size_t klen = in->aux, vlen;
  const ln_vm_name_t *c = vm->names ? &vm->names[in - vm->prog->code] : nullptr;
  // The key and value prepared when the program was indexed are used first.
  if (c && c->value) { // read when the program was indexed
    key = c->name;
    klen = c->len;
    val = c->value;
    vlen = c->value_len;
  } else if (in->flags & LN_IF_POOLED_KV) {
    const char *pool = vm->prog->strpool;
    if (!pool) return H_NEXT;
    const uint32_t plen = vm->prog->strpool_len;
    if (!ln_strpool_span_ok(pool, plen, in->data.kv_pool.key_off, klen) ||
        !ln_strpool_span_ok(pool, plen, in->data.kv_pool.val_off, in->data.kv_pool.val_len))
      return run_error(vm, "static field outside the string pool");
    key = pool + in->data.kv_pool.key_off;
    val = pool + in->data.kv_pool.val_off;
    vlen = in->data.kv_pool.val_len;
  } else {
    key = in->data.kv.key;
    if (key[0] == '\0') return H_NEXT;
    // Inline form: strnlen caps each length at its buffer, so text without a zero byte takes the
    // whole buffer.
    klen = strnlen(key, sizeof in->data.kv.key);
    val = in->data.kv.val;
    vlen = strnlen(val, sizeof in->data.kv.val);
  }
  if (klen == 0) return H_NEXT;
  StoreRc rc;
  // LN_IF_REPLACE goes through store_replace; otherwise a new slot is taken and filled with the
  // value as text.
  if (in->flags & LN_IF_REPLACE) {
    rc = store_replace(vm, key, klen, val, vlen, true);
  } else {
    ln_fast_field_t *f = new_slot(vm, key, klen, true);
    rc = f ? ST_OK : ST_FULL;
    if (f) ln_set_text(f, val, vlen, false);
  }
  // A full result or a refused store does not fail the path; only a store error ends the run.
  return rc == ST_ERROR ? H_ERROR : H_NEXT;
}

HandlerResult op_ctx_push(ln_vm_t *vm, const ln_instr_t *in) {
  // The stack overflowing is a run error, not a path failure.
  if (vm->field_ctx_sp >= LN_VM_MAX_FIELD_CTX) return run_error(vm, "field context stack overflow");
  size_t nlen;
  const char *n = str_name(vm, in, &nlen);
  if (!n) return run_error(vm, "pooled field name outside the string pool");
  const ln_field_ctx_t *outer = vm->field_ctx_sp ? &vm->field_ctx[vm->field_ctx_sp - 1] : nullptr;
  const char *name = n;
  size_t len = nlen;
  // ".." takes the enclosing context's name and marks it. That context must discard, or have a
  // real name (neither empty nor "."), or the run ends with an error.
  if (nlen == 2 && n[0] == '.' && n[1] == '.') {
    // The type's object is the member ".." of the enclosing type's object
    // (see build_field_name); outside one the walker keeps a member "..".
    ln_field_ctx_t *c = vm->field_ctx_sp ? &vm->field_ctx[vm->field_ctx_sp - 1] : nullptr;
    if (!c || (!c->discard && (!c->name || c->name_len == 0 || (c->name_len == 1 && c->name[0] == '.'))))
      return run_error(vm, "a field named \"..\" outside a user-defined type");
    c->dotdot = 1;
    name = c->name;
    len = c->name_len;
  } else if (outer && !(nlen == 0 || (nlen == 1 && (n[0] == '-' || n[0] == '.'))) && outer->name &&
             outer->name_len > 0 && !(outer->name_len == 1 && outer->name[0] == '.') &&
             !outer->discard) {
    const size_t total = outer->name_len + 1 + nlen;
    // The joined name must fit name_len's 16 bits.
    if (total >= 65536) return run_error(vm, ln_vm_decline::name_too_long, "field name too long");
    char *p = static_cast<char *>(ln_arena_alloc(vm->arena, total));
    if (!p) return run_error(vm, ln_vm_decline::out_of_memory, "arena exhausted");
    memcpy(p, outer->name, outer->name_len);
    p[outer->name_len] = '.';
    memcpy(p + outer->name_len + 1, n, nlen);
    name = p;
    len = total;
  }
  ln_field_ctx_t &c = vm->field_ctx[vm->field_ctx_sp++];
  c.name = name;
  c.name_len = static_cast<uint16_t>(len);
  c.is_nested = in->op == OP_CTX_NEST;
  // "-" discards, and a discarding context makes every context opened inside it discard as well.
  c.discard = (len == 1 && name[0] == '-') || (outer && outer->discard);
  c.dotdot = 0;
  // The field count at the push is what the pop compares against, to find a context in which
  // nothing was stored.
  c.n_fields_at_push = vm->result ? vm->result->n_fields : 0;
  c.member = 0;
  // A type's object is a member of its own, unless ".." makes it stand for
  // the enclosing one.
  if (vm->result && !c.discard && len > 0 && !(nlen == 2 && n[0] == '.' && n[1] == '.')) {
    const int k = add_member(vm, name, len, false, static_cast<int>(c.n_fields_at_push));
    c.member = static_cast<uint8_t>(k + 1);
  }
  return H_NEXT;
}

HandlerResult op_ctx_pop(ln_vm_t *vm, const ln_instr_t *) {
  // Popping an empty stack ends the run with an error.
  if (vm->field_ctx_sp == 0) return run_error(vm, "field context stack underflow");
  // A copy is taken because the slot is released by the decrement.
  const ln_field_ctx_t c = vm->field_ctx[--vm->field_ctx_sp];
  // A member ".." beside others stays a member of that name in the walker.
  if (c.dotdot && !c.discard && vm->result && vm->result->n_fields != c.n_fields_at_push + 1)
    return run_error(vm, "a field named \"..\" beside other fields of its type");
  // A member index past n_members no longer names a live entry and is left alone.
  if (c.member && c.member <= vm->n_members && vm->result)
    vm->members[c.member - 1].to = static_cast<uint8_t>(vm->result->n_fields + 1); // with an empty {}
  // A sub-structure in which nothing was stored still appears, as {}.
  if (vm->result && !c.discard && c.name && c.name_len > 0 && !(c.name_len == 1 && c.name[0] == '.') &&
      vm->result->n_fields == c.n_fields_at_push) {
    ln_fast_field_t *f = new_slot(vm, c.name, c.name_len);
    if (f) ln_set_text(f, "{}", 2, true);
  }
  return H_NEXT;
}

} // namespace ln_vm_impl

// Reads a run of digits the way the walker's date parsers do (saturating).
static int date_digits(const char *s, size_t len, size_t &i, size_t *nd = nullptr) {
  // Like date_run, except that nd is optional; digits after 100000000 is reached are consumed but
  // not added.
  int v = 0;
  size_t n = 0;
  while (i < len && is_digit(static_cast<unsigned char>(s[i]))) {
    if (v < 100000000) v = v * 10 + (s[i] - '0');
    ++i;
    ++n;
  }
  if (nd) *nd = n;
  return v;
}

static bool date_char(const char *s, size_t len, size_t &i, char c) {
  // Consumes the byte only when it is the expected one, so a failed check leaves i unchanged.
  if (i >= len || s[i] != c) return false;
  ++i;
  return true;
}

int ln_turbo_date2unix(int kind, const char *s, size_t len, int ms, size_t *parsed, int64_t *ts) {
  // On every failure *parsed and *ts are left at 0 (after the checks below), and the return is -1.
  if (!s || !parsed || !ts) return -1;
  *parsed = 0;
  *ts = 0;
  size_t i = 0, n = 0;
  // kind 1 reads RFC 5424: year-month-dayThh:mm:ss, an optional fraction, then 'Z' or a +hh:mm /
  // -hh:mm offset.
  if (kind == 1) {
    const int year = date_digits(s, len, i);
    if (!date_char(s, len, i, '-')) return -1;
    const int month = date_digits(s, len, i);
    if (month < 1 || month > 12 || !date_char(s, len, i, '-')) return -1;
    const int day = date_digits(s, len, i);
    if (day < 1 || day > 31 || !date_char(s, len, i, 'T')) return -1;
    const int hour = date_digits(s, len, i);
    if (hour > 23 || !date_char(s, len, i, ':')) return -1;
    const int minute = date_digits(s, len, i);
    if (minute > 59 || !date_char(s, len, i, ':')) return -1;
    const int second = date_digits(s, len, i);
    if (second > 60) return -1;
    int msec = 0;
    if (i < len && s[i] == '.') {
      ++i;
      // Only the first three fraction digits count, padded to milliseconds: ".5" gives 500,
      // ".123456" gives 123. A '.' with no digit after it fails.
      size_t k = 0;
      while (i < len && is_digit(static_cast<unsigned char>(s[i]))) {
        if (k < 3) msec = msec * 10 + (s[i] - '0');
        ++k;
        ++i;
      }
      if (k == 0) return -1;
      for (; k < 3; ++k) msec *= 10;
    }
    // A zone is required: input that ends after the seconds or the fraction fails.
    if (i >= len) return -1;
    int oh = 0, om = 0;
    // 'Z' keeps the '+' mode with a zero offset, which is UTC.
    char mode = '+';
    if (s[i] == 'Z') {
      ++i;
    } else if (s[i] == '+' || s[i] == '-') {
      mode = s[i++];
      oh = date_digits(s, len, i);
      if (oh > 23 || !date_char(s, len, i, ':')) return -1;
      om = date_digits(s, len, i);
      if (om > 59) return -1;
    } else {
      return -1;
    }
    int64_t t = syslogTime2time_t(year, month, day, hour, minute, second, oh, om, mode);
    *ts = ms ? t * 1000 + msec : t;
    *parsed = i;
    return 0;
  }
  // kind 0 reads RFC 3164, with the same steps as rfc3164_len.
  static const char months[12][4] = {"jan", "feb", "mar", "apr", "may", "jun",
                                     "jul", "aug", "sep", "oct", "nov", "dec"};
  if (len < 3) return -1;
  int month = 0;
  for (int m = 0; m < 12 && !month; ++m) {
    bool eq = true;
    // OR-ing 0x20 lowercases an ASCII letter, so month names compare without regard to case.
    for (int k = 0; k < 3 && eq; ++k) eq = (s[k] | 0x20) == months[m][k] && is_alpha(s[k]);
    if (eq) month = m + 1;
  }
  if (!month) return -1;
  i = 3;
  if (!date_char(s, len, i, ' ')) return -1;
  // A second blank before a one-digit day is allowed.
  if (i < len && s[i] == ' ') ++i;
  const int day = date_digits(s, len, i, &n);
  if (n == 0 || day < 1 || day > 31 || !date_char(s, len, i, ' ')) return -1;
  {
    size_t j = i;
    const int y = date_digits(s, len, j, &n);
    // A year between the day and the time is skipped only when it lies strictly between 1970 and
    // 2100, as in rfc3164_len.
    if (n > 0 && y > 1970 && y < 2100) {
      if (!date_char(s, len, j, ' ')) return -1;
      i = j;
    }
  }
  const int hour = date_digits(s, len, i, &n);
  if (n == 0 || hour > 23 || !date_char(s, len, i, ':')) return -1;
  const int minute = date_digits(s, len, i, &n);
  if (n == 0 || minute > 59 || !date_char(s, len, i, ':')) return -1;
  const int second = date_digits(s, len, i, &n);
  if (n == 0 || second > 60) return -1;
  if (i < len && s[i] == ':') ++i;
  // The year comes from the current UTC clock, so the same text can convert to different values
  // from one year to the next; the time is read with offset 0, as UTC.
  const time_t now = time(nullptr);
  struct tm tm;
  gmtime_r(&now, &tm);
  int64_t t = syslogTime2time_t(tm.tm_year + 1900, month, day, hour, minute, second, 0, 0, '+');
  *ts = ms ? t * 1000 : t;
  *parsed = i;
  return 0;
}
