// Result shapes: hashes and identities.
#include "vaderad/turbo_shape.h"

#include "base/bytes.h"

#include <new>

namespace {

// One step per word; the bits are spread once at the end.
inline uint64_t mix(uint64_t h, uint64_t v) { return (h ^ v) * bytes::kFnv64Prime; }

} // namespace

// Hashes the field and tag counts, then each program name by address and length, and each other
// name by its length, ln_head_word and, past 8 bytes, its last 8 bytes. Middle bytes can differ
// under one hash, so holds still compares in full.
uint64_t ln_shape_hash(const ln_fast_result_t *r) {
  // The shift binds tighter than the xor, so the field count lands in the high half and the tag
  // count in the low bits.
  uint64_t h = 0x9e3779b97f4a7c15ull ^ static_cast<uint64_t>(r->n_fields) << 32 ^ r->n_tags;
  for (int i = 0; i < r->n_fields; ++i) {
    const ln_fast_field_t &f = r->fields[i];
    if (f.flags & LN_FF_NAME_PROGRAM) {
      h = mix(h, reinterpret_cast<uintptr_t>(f.name) ^ static_cast<uint64_t>(f.name_len) << 48);
      continue;
    }
    const size_t n = f.name ? f.name_len : 0;
    h = mix(h, n);
    if (!n) continue;
    h = mix(h, ln_head_word(f.name, n));
    if (n > 8) h = mix(h, ln_load8(f.name + n - 8));
  }
  for (int t = 0; t < r->n_tags && t < LN_FAST_MAX_TAGS; ++t)
    h = mix(h, reinterpret_cast<uintptr_t>(r->tags[t].tag));
  // mix only multiplies, so these final steps spread the high bits back down.
  h ^= h >> 29;
  h *= 0xff51afd7ed558ccdull;
  return h ^ (h >> 33);
}

void ln_shape_id::take(uint64_t h, const ln_fast_result_t *r) {
  // Clearing used first means a bad_alloc thrown from any push_back or append below leaves the
  // identity unmatched.
  used = false;
  names.clear();
  tags.clear();
  bytes.clear();
  for (int i = 0; i < r->n_fields;) {
    const ln_fast_field_t &f = r->fields[i];
    const uint32_t n = f.name ? f.name_len : 0;
    if (f.flags & LN_FF_NAME_PROGRAM) {
      names.push_back(ln_shape_name{f.name, 0, n, 1, n});
      ++i;
      continue;
    }
    // The run of names that follow this one in memory (none in the program).
    int j = i + 1;
    while (j < r->n_fields && !(r->fields[j].flags & LN_FF_NAME_PROGRAM) &&
           ln_name_follows(r->fields[j - 1], r->fields[j]))
      ++j;
    const ln_fast_field_t &last = r->fields[j - 1];
    // Names "a" at p and "bc" at p + 2 form a run of 2 with span p + 4 - p = 4 bytes, the
    // separator included.
    const uint32_t span = j - i > 1 ? static_cast<uint32_t>(last.name + last.name_len - f.name) : n;
    names.push_back(ln_shape_name{nullptr, static_cast<uint32_t>(bytes.size()), n,
                                  static_cast<uint32_t>(j - i), span});
    // A null name has n 0 and never starts a longer run, so span is 0 here.
    bytes.append(f.name ? f.name : "", span);
    for (int k = i + 1; k < j; ++k)
      names.push_back(ln_shape_name{nullptr, 0, r->fields[k].name_len, 0, 0});
    i = j;
  }
  for (int t = 0; t < r->n_tags && t < LN_FAST_MAX_TAGS; ++t) tags.push_back(r->tags[t].tag);
  hash = h;
  used = true;
}

ln_shape_entry *ln_shape_cache::find(uint64_t h, const ln_fast_result_t *r) {
  const size_t set = h % (kSlots / 2);
  for (uint8_t way = 0; way < 2; ++way) {
    ln_shape_entry *e = &slot[2 * set + way];
    if (!e->id.holds(h, r)) continue;
    // Marking this way recent makes take evict the other one.
    recent[set] = way;
    return e;
  }
  return nullptr;
}

ln_shape_entry *ln_shape_cache::take(uint64_t h, const ln_fast_result_t *r) {
  const size_t set = h % (kSlots / 2);
  // recent[set] 0 gives way 1, and 1 gives way 0.
  const uint8_t way = recent[set] ^ 1; // the way not used last
  ln_shape_entry *e = &slot[2 * set + way];
  recent[set] = way;
  e->clean = false;
  // The old layout is dropped before the new identity goes in, so it is never paired with the
  // wrong shape.
  e->text.clear();
  e->segs.clear();
  try {
    e->id.take(h, r);
  } catch (const std::bad_alloc &) {
    return nullptr; // left unused
  }
  return e;
}
