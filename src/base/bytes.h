// Byte classes and the FNV-1a hash, in one place for every module.
//
// The classes are the "C" locale's, spelled out so that a changed locale or a
// byte above 0x7f can never widen them. Header only: nothing here allocates
// or depends on anything above it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bytes {

constexpr bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
constexpr bool is_alpha(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
constexpr bool is_xdigit(unsigned char c) {
  return is_digit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}
// Space, tab, newline, vertical tab, form feed, carriage return.
constexpr bool is_ws(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The value of a hexadecimal digit, or -1 for any other byte.
constexpr int hex_val(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// FNV-1a, 32 and 64 bits.
constexpr uint32_t kFnv32Basis = 2166136261u;
constexpr uint32_t kFnv32Prime = 16777619u;
constexpr uint64_t kFnv64Basis = 14695981039346656037ull;
constexpr uint64_t kFnv64Prime = 1099511628211ull;

inline uint32_t fnv1a32(const void *data, size_t len, uint32_t h = kFnv32Basis) {
  const unsigned char *p = static_cast<const unsigned char *>(data);
  for (size_t i = 0; i < len; ++i) h = (h ^ p[i]) * kFnv32Prime;
  return h;
}

inline uint64_t fnv1a64(const void *data, size_t len, uint64_t h = kFnv64Basis) {
  const unsigned char *p = static_cast<const unsigned char *>(data);
  for (size_t i = 0; i < len; ++i) h = (h ^ p[i]) * kFnv64Prime;
  return h;
}

} // namespace bytes
