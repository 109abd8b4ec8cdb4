// The literal a regular expression requires: what the reading finds or gives
// up on, and, for every pattern of the table, that each subject the compiled
// expression matches contains the literal (random subjects built from the
// pattern's own characters, so that many of them match).
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <random>
#include <string>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "sigma/sigma_internal.h"
#include "sigma/sigma_match.h"

namespace {

struct lit_case {
  const char *pattern;
  const char *literal;
};

const lit_case kCases[] = {
    {"abc", "abc"},
    {"aqzrvxxx[0-9]{2,}nc -e", "aqzrvxxx"},
    {"^.*\\\\windows\\\\temp\\\\.*\\.exe$", "\\windows\\temp\\"},
    {"ab?cdef", "cdef"},     // an optional byte ends the run and is dropped
    {"abcd?ef", "abc"},
    {"xab*cdef", "cdef"},    // so does one repeated from zero
    {"ab+cdef", "cdef"},     // a repeated byte is kept but ends the run
    {"abc{2}def", "def"},    // a counted repeat is taken as optional
    {"ab*?cd+?e", "cd"},     // lazy and possessive suffixes
    {"(foo|bar)bazz", "bazz"},
    {"(?:a|b)+xyz(?=q)", "xyz"},
    {"[a-z]+\\.dll", ".dll"},
    {"[]x]yz[^]]w", "yz"},
    {"[[:alpha:]]abc", "abc"},
    {"\\d{3}-\\d{4}", "-"},
    {"\\bcmd\\.exe\\b", "cmd.exe"},
    {"a.b.cd", "cd"},
    // Given up: alternatives, option settings, verbs, escapes with arguments.
    {"abc|def", ""},
    {"(?i)abc", ""},
    {"(?x) a b c", ""},
    {"(*UTF)abc", ""},
    {"\\x41bc", ""},
    {"\\Qa|b\\E", ""},
    {"\\p{L}abc", ""},
    {"a{b", ""},
    {"(abc", ""},
    {"[abc", ""},
    {"", ""},
};

TEST(SigmaRegexLiteral, ReadsTheTopLevelOrGivesUp) {
  for (const lit_case &c : kCases)
    EXPECT_EQ(sigma_re_required_literal(c.pattern, strlen(c.pattern)), c.literal) << c.pattern;
}

TEST(SigmaRegexLiteral, EveryMatchContainsTheLiteral) {
  std::mt19937 rng(31);
  pcre2_match_data *md = pcre2_match_data_create(1, nullptr);
  for (const lit_case &c : kCases) {
    for (uint32_t opts : {0u, uint32_t(PCRE2_CASELESS)}) {
      int err = 0;
      PCRE2_SIZE off = 0;
      pcre2_code *re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(c.pattern), strlen(c.pattern), opts, &err, &off, nullptr);
      if (!re) continue;
      const std::string need = sigma_re_required_literal(c.pattern, strlen(c.pattern));
      // Subjects: bytes of the pattern, digits and spaces, case flipped now
      // and then, with the literal or the pattern's own text less a few
      // bytes inserted.
      std::string alphabet = std::string(c.pattern) + "0123456789 AZ";
      int matched = 0;
      for (int k = 0; k < 3000; k++) {
        std::string s;
        const size_t len = rng() % 24;
        for (size_t i = 0; i < len; i++) {
          char ch = alphabet[rng() % alphabet.size()];
          if (rng() % 4 == 0) ch = char(isupper(ch) ? tolower(ch) : toupper(ch));
          s += ch;
        }
        std::string piece = k % 3 == 0 ? need : k % 3 == 1 ? std::string(c.pattern) : std::string();
        for (int cut = k % 3 == 1 ? 1 + int(rng() % 3) : 0; cut > 0 && !piece.empty(); cut--)
          piece.erase(rng() % piece.size(), 1); // the pattern's text less a few bytes
        s.insert(rng() % (s.size() + 1), piece);
        if (pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), 0, 0, md, nullptr) < 0) continue;
        matched++;
        const bool has = (opts & PCRE2_CASELESS) ? sigma_memmem_ci(s.data(), s.size(), need.data(), need.size()) != nullptr : s.find(need) != std::string::npos;
        ASSERT_TRUE(has) << "pattern '" << c.pattern << "' matched '" << s << "' without '" << need << "'";
      }
      pcre2_code_free(re);
    }
  }
  pcre2_match_data_free(md);
}

} // namespace
