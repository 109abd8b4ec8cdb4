// Run-time structures shared by the database loader and the evaluator. Not
// part of the public contract.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "sigma/sigma_format.h"

// ASCII case folding: 'A'..'Z' to 'a'..'z', every other byte unchanged.
extern const uint8_t sigma_fold_table[256];
inline uint8_t sigma_fold(uint8_t b) { return sigma_fold_table[b]; }

// One needle of a literal prefilter table.
struct sigma_teddy_needle {
  const uint8_t *bytes; // into the string pool
  uint32_t len;         // at least 2
  uint32_t id;          // position in litndl
  uint32_t next;        // next needle of the same chain, or SIGMA_NONE
  uint32_t third;       // folded third byte of a long needle; 0xFFFF for a short one
  uint64_t tail8;       // needles of 8 or more bytes: their last 8 bytes, folded
};

// Folds the ASCII letters of 8 bytes at once ('A'..'Z' to 'a'..'z').
inline uint64_t sigma_fold8(uint64_t x) {
  const uint64_t ones = 0x0101010101010101ull, high = 0x8080808080808080ull;
  const uint64_t x7 = x & ~high; // no carry between bytes below
  const uint64_t ge_a = x7 + ones * (0x80 - 'A');
  const uint64_t gt_z = x7 + ones * (0x80 - 'Z' - 1);
  const uint64_t upper = ge_a & ~gt_z & ~x & high;
  return x | (upper >> 2);
}

// Literal prefilter over a set of needles: a bit filter on the folded key of
// each position, then hash chains keyed on the first three (long needles) or
// two (short needles) folded bytes. Every table is sized to its own number
// of needles (head tables: 4 entries per needle, 16 to 16384), so a table
// over few needles is small.
struct sigma_teddy_t {
  // The folded first two bytes of every needle, hashed like the key filters
  // below (key_bits_log2 bits): the first test at every position of a scan.
  std::vector<uint64_t> pair_bits;
  uint32_t bits;
  // Filters on the folded key of every needle (first three bytes of a long
  // needle, first two of a short one): one bit per hashed key, 32 to 64 bits
  // per needle (512 to 65536 bits), so that a scan touches the chain heads
  // only at positions where some needle may begin.
  uint32_t key_bits_log2;
  std::vector<uint64_t> long_bits;
  std::vector<uint64_t> short_bits;
  uint32_t n_short;
  std::vector<uint32_t> long_head;
  std::vector<uint32_t> short_head;
  std::vector<sigma_teddy_needle> needles;
};

inline uint32_t sigma_teddy_key_slot(uint32_t key, uint32_t log2) {
  return (key * 0x85EBCA6Bu) >> (32 - log2);
}
inline bool sigma_teddy_test(const uint64_t *bits, uint32_t key, uint32_t log2) {
  const uint32_t s = sigma_teddy_key_slot(key, log2);
  return (bits[s >> 6] >> (s & 63)) & 1;
}

inline uint32_t sigma_teddy_slot(uint32_t key, uint32_t bits) {
  return (key * 0x9E3779B1u) >> (32 - bits);
}

// Finds the needles of the table that occur in v (vn >= 2 bytes) under ASCII
// case folding: hit(id) for each, where id is the needle's position in
// litndl, unless skip(id) says it is known already (hit is then not called
// for it again at a later position). *probes counts the chain entries
// visited.
//
// At every position the folded pair of bytes is tested against pair_bits
// (most positions stop there); a pair that passes has its three-byte key
// tested against long_bits and its two-byte key against short_bits, and
// only then is the chain of the key walked. Within a chain, needles that
// share a prefix are told apart by their folded last 8 bytes first.
template <class Skip, class Hit>
inline void sigma_teddy_scan(const sigma_teddy_t *t, const uint8_t *v, uint32_t vn, Skip &&skip,
                             Hit &&hit, uint64_t *probes) {
  const uint64_t *pair_bits = t->pair_bits.data();
  const uint64_t *long_bits = t->long_bits.data();
  const uint64_t *short_bits = t->short_bits.data();
  const uint32_t log2 = t->key_bits_log2;
  const bool shorts = t->n_short > 0;
  uint64_t n_probes = 0;
  auto walk = [&](uint32_t i, uint32_t p) {
    const uint32_t remain = vn - p;
    for (; i != SIGMA_NONE; i = t->needles[i].next) {
      const sigma_teddy_needle &nd = t->needles[i];
      n_probes++;
      if (remain < nd.len || skip(nd.id)) continue;
      if (nd.third != 0xFFFF && nd.third != sigma_fold(v[p + 2])) continue;
      uint32_t head_len = nd.len;
      if (nd.len >= 8) {
        uint64_t x;
        std::memcpy(&x, v + p + nd.len - 8, 8);
        if (sigma_fold8(x) != nd.tail8) continue;
        head_len = nd.len - 8;
      }
      uint32_t k = 0;
      while (k < head_len && sigma_fold(v[p + k]) == sigma_fold(nd.bytes[k])) k++;
      if (k < head_len) continue;
      hit(nd.id);
    }
  };
  uint32_t key2 = uint32_t{sigma_fold(v[0])} << 8;
  for (uint32_t p = 0; p + 1 < vn; p++) {
    key2 = (key2 >> 8) | (uint32_t{sigma_fold(v[p + 1])} << 8);
    if (!sigma_teddy_test(pair_bits, key2, log2)) continue;
    if (p + 2 < vn) {
      const uint32_t key3 = key2 | (uint32_t{sigma_fold(v[p + 2])} << 16);
      if (sigma_teddy_test(long_bits, key3, log2)) {
        const uint32_t head = t->long_head[sigma_teddy_slot(key3, t->bits)];
        if (head != SIGMA_NONE) walk(head, p);
      }
    }
    if (shorts && sigma_teddy_test(short_bits, key2, log2)) {
      const uint32_t head = t->short_head[sigma_teddy_slot(key2, t->bits)];
      if (head != SIGMA_NONE) walk(head, p);
    }
  }
  *probes += n_probes;
}

// Builds a table over the needles of litndl whose positions are listed in
// ids (each at least 2 bytes long, validated against the pool). Null when
// memory runs out.
sigma_teddy_t *sigma_teddy_build(const sigma_db_t *db, const uint32_t *ids, uint32_t n);
void sigma_teddy_free(sigma_teddy_t *t);

// Compiled regular expressions, one slot per predicate (null = unusable).
struct sigma_re_table_t {
  std::vector<void *> code; // pcre2_code_8 *
  // Per slot: a literal every match contains (empty: none known), tested
  // before the expression is run; under the pattern's case rule.
  std::vector<std::string> need;
};

// The longest literal that every match of the pattern contains, read from
// its top level (outside groups and classes, without alternatives or option
// settings); empty where none is known.
std::string sigma_re_required_literal(const char *pattern, size_t len);
