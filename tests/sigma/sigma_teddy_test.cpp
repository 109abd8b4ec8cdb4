// The multi-literal scan finds exactly the needles a plain case-folding
// search finds: random needle sets over a small alphabet (so that needles
// share prefixes, pairs and hash slots) against random values, compared
// needle by needle with sigma_memmem_ci.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "sigma/sigma_internal.h"
#include "sigma/sigma_match.h"

namespace {

std::string random_text(std::mt19937 &rng, size_t len) {
  // Mixed case, punctuation and two high bytes; sizeof less 2 keeps the terminating NUL out of the
  // picks.
  static const char kAlphabet[] = "abcABC-./\\ xyZ\x80\xff";
  std::uniform_int_distribution<size_t> pick(0, sizeof kAlphabet - 2);
  std::string s;
  for (size_t i = 0; i < len; i++) s += kAlphabet[pick(rng)];
  return s;
}

// Needle count and the upper bounds of needle and value lengths; both lengths are drawn from 2
// upward.
struct table_case {
  uint32_t needles;
  uint32_t max_needle;
  uint32_t max_value;
};

TEST(SigmaTeddy, ScanFindsWhatAPlainSearchFinds) {
  const table_case cases[] = {
      {1, 4, 40}, {7, 3, 60}, {60, 12, 120}, {400, 20, 300}, {3000, 9, 200},
  };
  for (uint32_t seed = 1; seed <= 6; seed++) {
    for (const table_case &c : cases) {
      // The stream depends on both seed and needle count, so each case and round differs and
      // repeats across runs.
      std::mt19937 rng(seed * 7919 + c.needles);
      std::uniform_int_distribution<uint32_t> needle_len(2, c.max_needle), value_len(2, c.max_value);
      std::string pool;
      std::vector<sigma_str_t> litndl;
      for (uint32_t i = 0; i < c.needles; i++) {
        std::string n = random_text(rng, needle_len(rng));
        litndl.push_back(sigma_str_t{uint32_t(pool.size()), uint32_t(n.size())});
        pool += n;
      }
      sigma_db_t db{};
      // Only the string pool and literal needle table are filled; ids 0 to n-1 make each reported
      // id an index into found.
      db.strpool = pool.data();
      db.strpool_len = uint32_t(pool.size());
      db.litndl = litndl.data();
      db.n_litndl = uint32_t(litndl.size());
      std::vector<uint32_t> ids(c.needles);
      for (uint32_t i = 0; i < c.needles; i++) ids[i] = i;
      sigma_teddy_t *t = sigma_teddy_build(&db, ids.data(), c.needles);
      ASSERT_NE(t, nullptr);
      for (int round = 0; round < 200; round++) {
        std::string v = random_text(rng, value_len(rng));
        // Plant a needle, case flipped, now and then.
        if (round % 3 == 0) {
          const sigma_str_t &s = litndl[rng() % c.needles];
          std::string n = pool.substr(s.off, s.len);
          for (char &ch : n)
            if (ch >= 'a' && ch <= 'z') ch = char(ch - 32);
          v.insert(rng() % (v.size() + 1), n);
        }
        std::vector<int> found(c.needles, 0);
        uint64_t probes = 0;
        // The first callback reports whether an id was already found, the second counts it; any
        // needle reported twice leaves found at 2 and fails below. probes is not checked.
        sigma_teddy_scan(
            t, reinterpret_cast<const uint8_t *>(v.data()), uint32_t(v.size()),
            [&](uint32_t id) { return found[id] > 0; }, [&](uint32_t id) { found[id]++; }, &probes);
        for (uint32_t i = 0; i < c.needles; i++) {
          // The expected answer is the plain case-folding search, needle by needle.
          const bool want = sigma_memmem_ci(v.data(), v.size(), pool.data() + litndl[i].off, litndl[i].len) != nullptr;
          ASSERT_EQ(found[i], want ? 1 : 0) << "seed " << seed << ", " << c.needles << " needles, needle '"
                                            << pool.substr(litndl[i].off, litndl[i].len) << "' in '" << v << "'";
        }
      }
      sigma_teddy_free(t);
    }
  }
}

} // namespace
