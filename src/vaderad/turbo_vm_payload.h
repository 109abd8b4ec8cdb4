// Pieces the structured readers of the VaderAD VM share (turbo_vm_struct.cpp
// for the exact path and the parse-core sinks, turbo_vm_json.cpp for the
// native JSON scanner). Internal to src/vaderad.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "vaderad/turbo_shape.h"
#include "vaderad/turbo_vm_struct.h"

struct ln_parser_s;

namespace ln_vm_impl {

// Ends the run: the walker serves the line, for the reason why.
inline ln_vms decline(ln_vm_t *vm, ln_vm_decline why, const char *msg) {
  vm->decline = why;
  vm->error = msg;
  return ln_vms::decline;
}

// A key the VM would read as a name operator ("", "-", or one starting ".."),
// which no field name can stand for at the root.
inline bool operator_name(std::string_view key) {
  return key.empty() || key == "-" || key.substr(0, 2) == "..";
}

// ".." or a name starting "...": what the VM's stores read as the name of
// the enclosing field context.
inline bool context_operator(const char *n, size_t len) {
  return (len == 2 && n[0] == '.' && n[1] == '.') || (len >= 3 && memcmp(n, "...", 3) == 0);
}

// The outcome of ln_vm_store_value or ln_vm_store_members.
inline ln_vms store_rc(int rc) {
  if (rc < 0) return ln_vms::decline;
  return rc == 1 ? ln_vms::fail : ln_vms::next;
}

// Levels of JSON nesting a result may reach (the root object included).
constexpr size_t kMaxNesting = 30;

// The number of dots in w: one bit per dot byte, summed by a multiply.
inline size_t dots_in(uint64_t w) {
  return static_cast<size_t>(((ln_dot_bytes(w) >> 7) * 0x0101010101010101ull) >> 56);
}

inline size_t name_components(const char *name, size_t n) {
  size_t c = 1, i = 0;
  for (; i + 8 <= n; i += 8) c += dots_in(ln_load8(name + i));
  if (i < n) c += dots_in(ln_head_word(name + i, n - i));
  return c;
}

// Whether two of the fields from `from` on have one name: a flat dotted key
// beside the same path through nested objects ("a.b" beside "a":{"b"}) is two
// members of the walker's object, but VaderAD's writer would nest both into
// one object, and a reader of the text keeps one of them.
inline bool members_share_a_name(const ln_fast_result_t *r, int from) {
  for (int a = from; a < r->n_fields; ++a)
    for (int b = a + 1; b < r->n_fields; ++b)
      if (r->fields[a].name_len == r->fields[b].name_len &&
          ln_same_bytes(r->fields[a].name, r->fields[b].name, r->fields[a].name_len))
        return true;
  return false;
}

// Bytes up to the first zero byte: the walker's object keys and JSON text
// end there.
inline __attribute__((always_inline)) size_t cut_at_zero(const char *s, size_t n) {
  if (n <= 16) {
    // The usual short name or value: two words (overlapping when shorter),
    // tested for a zero byte at once; memchr finds where.
    const uint64_t a = ln_head_word(s, n < 8 ? n : 8), b = n > 8 ? ln_load8(s + n - 8) : ~0ull;
    constexpr uint64_t ones = 0x0101010101010101ull, high = 0x8080808080808080ull;
    // ln_head_word pads with zero bytes: compare its bytes past n with the pad.
    const uint64_t pad = n < 8 ? ~0ull << (8 * n) : 0;
    const uint64_t za = ((a | pad) - ones) & ~(a | pad) & high, zb = (b - ones) & ~b & high;
    if (!za && !zb) return n;
  }
  const void *z = n ? memchr(s, 0, n) : nullptr;
  return z ? static_cast<size_t>(static_cast<const char *>(z) - s) : n;
}

// Reads a json or cee-syslog payload natively (turbo_vm_json.cpp).
ln_vms run_json(ln_vm_t *vm, struct ln_parser_s *prs, size_t offs, size_t *parsed);

} // namespace ln_vm_impl
