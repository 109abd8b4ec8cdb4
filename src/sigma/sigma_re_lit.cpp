// The literal a regular expression requires: read from the pattern's top
// level only, and given up (empty) wherever the reading could be wrong.
#include <cctype>
#include <cstring>
#include <string>

#include "sigma/sigma_internal.h"

namespace {

constexpr size_t kFail = size_t(-1);

// The position after the character class that starts at i ('['), or kFail.
size_t skip_class(const char *p, size_t n, size_t i) {
  size_t j = i + 1;
  if (j < n && p[j] == '^') j++;
  if (j < n && p[j] == ']') j++; // a leading ']' is a member
  while (j < n) {
    if (p[j] == '\\') {
      if (j + 1 >= n || p[j + 1] == 'Q') return kFail;
      j += 2;
    } else if (p[j] == '[' && j + 1 < n && (p[j + 1] == ':' || p[j + 1] == '.' || p[j + 1] == '=')) {
      const char close[2] = {p[j + 1], ']'};
      const void *e = memmem(p + j + 2, n - j - 2, close, 2);
      if (!e) return kFail;
      j = size_t(static_cast<const char *>(e) - p) + 2;
    } else if (p[j] == ']') {
      return j + 1;
    } else {
      j++;
    }
  }
  return kFail;
}

// The position after the group that starts at i ('('), or kFail.
size_t skip_group(const char *p, size_t n, size_t i) {
  int depth = 0;
  for (size_t j = i; j < n;) {
    if (p[j] == '\\') {
      if (j + 1 >= n || p[j + 1] == 'Q') return kFail;
      j += 2;
    } else if (p[j] == '[') {
      j = skip_class(p, n, j);
      if (j == kFail) return kFail;
    } else {
      if (p[j] == '(') depth++;
      if (p[j] == ')' && --depth == 0) return j + 1;
      j++;
    }
  }
  return kFail;
}

} // namespace

std::string sigma_re_required_literal(const char *p, size_t n) {
  std::string run, best;
  auto end_run = [&] {
    if (run.size() > best.size()) best = run;
    run.clear();
  };
  size_t i = 0;
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    int lit = -1; // the byte this atom matches, when it matches one byte only
    if (c == '|' || c == ')' || c == '*' || c == '+' || c == '?' || c == '{') {
      return {}; // alternatives, or a quantifier or brace this reading does not place
    } else if (c == '(') {
      if (i + 1 < n && p[i + 1] == '*') return {}; // verbs such as (*UTF)
      if (i + 1 < n && p[i + 1] == '?') {          // option settings such as (?i) or (?x)
        size_t j = i + 2;
        while (j < n && (isalpha(static_cast<unsigned char>(p[j])) || p[j] == '-' || p[j] == '^')) j++;
        if (j < n && p[j] == ')') return {};
      }
      i = skip_group(p, n, i);
    } else if (c == '[') {
      i = skip_class(p, n, i);
    } else if (c == '\\') {
      if (i + 1 >= n) return {};
      const unsigned char e = static_cast<unsigned char>(p[i + 1]);
      if (e < 0x80 && !isalnum(e)) {
        lit = e;
      } else if (!std::strchr("dDsSwWbBhHvVRAzZGKX", e) || e == 0) {
        return {}; // escapes with arguments, back references, \Q, code points
      }
      i += 2;
    } else {
      if (c != '.' && c != '^' && c != '$' && c < 0x80) lit = c;
      i++;
    }
    if (i == kFail) return {};
    // A quantifier: '+' keeps the atom but ends the run; '*', '?' and a
    // counted repeat may drop it.
    bool optional = false, repeated = false;
    if (i < n) {
      const char q = p[i];
      if (q == '*' || q == '?' || q == '+') {
        optional = q != '+';
        repeated = true;
        i++;
      } else if (q == '{') {
        size_t j = i + 1;
        while (j < n && (isdigit(static_cast<unsigned char>(p[j])) || p[j] == ',' || p[j] == ' ')) j++;
        if (j < n && p[j] == '}' && j > i + 1) {
          optional = repeated = true;
          i = j + 1;
        }
      }
      if (repeated && i < n && (p[i] == '+' || p[i] == '?')) i++; // possessive or lazy
    }
    if (lit >= 0 && !optional) {
      run += char(lit);
      if (repeated) end_run();
    } else {
      end_run();
    }
  }
  end_run();
  return best;
}
