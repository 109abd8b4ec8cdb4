// The parse cores of the number types, which both engines call: what each
// accepts, the value it reads and where it stops being exact.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "normalizer/scalar_cores.h"

namespace {

// The scan reads leading decimal digits. len counts every digit consumed, even when the value
// overflows: 23 for the run before "x". INT64_MAX still fits, and one more overflows.
TEST(ScalarCores, DigitsStopAtTheFirstNonDigitAndFlagOverflow) {
  struct Case {
    const char *in;
    size_t len;
    int64_t val;
    bool overflow;
  } cases[] = {
      {"", 0, 0, false},
      {"x1", 0, 0, false},
      {"0042 ", 4, 42, false},
      {"123456789012345678", 18, 123456789012345678, false},
      {"9223372036854775807", 19, INT64_MAX, false},
      {"9223372036854775808", 19, 0, true},
      {"99999999999999999999999x", 23, 0, true},
  };
  // val is only compared when no overflow is expected, because it is not defined after one.
  for (const Case &k : cases) {
    const ln_digits_scan d = ln_scan_digits(k.in, strlen(k.in));
    EXPECT_EQ(d.len, k.len) << k.in;
    EXPECT_EQ(d.overflow, k.overflow) << k.in;
    if (!k.overflow) EXPECT_EQ(d.val, k.val) << k.in;
  }
}

// The span takes one dot at most, so "1.2.3" stops after "1.2". Leading zeros and a bare dot end
// make the text invalid JSON, and the canonical form then drops them or adds a zero: ".5" becomes
// "0.5" and "007" becomes "7".
TEST(ScalarCores, FloatSpansAndCanonicalText) {
  struct Case {
    const char *in;
    size_t len;
    bool has_digit, valid;
    const char *canonical; // for the invalid ones
  } cases[] = {
      {"1.5 ", 3, true, true, nullptr},   {"-0.25", 5, true, true, nullptr},
      {"5.", 2, true, false, "5"},        {".5", 2, true, false, "0.5"},
      {"007", 3, true, false, "7"},       {"-00.10", 6, true, false, "-0.10"},
      {"1.2.3", 3, true, true, nullptr},  {"-", 1, false, false, nullptr},
      {".", 1, false, false, nullptr},    {"x", 0, false, false, nullptr},
  };
  for (const Case &k : cases) {
    const ln_float_scan f = ln_scan_float(k.in, strlen(k.in));
    EXPECT_EQ(f.len, k.len) << k.in;
    // An empty span has no digits to test.
    if (f.len == 0) continue;
    EXPECT_EQ(f.has_digit(), k.has_digit) << k.in;
    EXPECT_EQ(f.json_valid(k.in), k.valid) << k.in;
    if (k.canonical) {
      // The buffer is sized by canonical_cap and then cut to the length that ln_float_canonical
      // reports it wrote.
      std::string out(f.canonical_cap(), '\0');
      out.resize(ln_float_canonical(k.in, f, out.data()));
      EXPECT_EQ(out, k.canonical) << k.in;
    }
  }
}

// The "0x" digits only count when whitespace follows them, and len excludes that whitespace.
// "0x\t" gives 2 and value 0; sixteen f digits fit, and seventeen digits overflow.
TEST(ScalarCores, HexNeedsTheTrailingWhitespace) {
  struct Case {
    const char *in;
    size_t len;
    uint64_t val;
    bool overflow;
  } cases[] = {
      {"0x1F ", 4, 0x1f, false},
      {"0x\t", 2, 0, false},
      {"0x1F", 0, 0, false},   // nothing after the digits
      {"0x1Fg ", 0, 0, false}, // a byte that is neither
      {"1x1 ", 0, 0, false},
      {"0xffffffffffffffff ", 18, UINT64_MAX, false},
      {"0x10000000000000000 ", 19, 0, true},
  };
  for (const Case &k : cases) {
    const ln_hex_scan h = ln_scan_hex(k.in, strlen(k.in));
    EXPECT_EQ(h.len, k.len) << k.in;
    if (h.len == 0) continue;
    EXPECT_EQ(h.overflow, k.overflow) << k.in;
    if (!k.overflow) EXPECT_EQ(h.val, k.val) << k.in;
  }
}

} // namespace
