// Conditions: the text of a rule's condition becomes postfix tokens over its
// selections ("1 of", "all of" and "them" expanded here).
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "sigma/compile_model.h"

namespace sg_cc {

// Condition tokens of the tokenizer.
enum { TK_SEL = 1, TK_AND, TK_OR, TK_NOT, TK_LP, TK_RP };
const int prec[] = {0, 0, 2, 1, 3, 0, 0};

bool word_char(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// A selection name pattern: '*' stands for any run of characters.
bool glob_match(std::string_view pat, std::string_view name) {
  size_t p = 0, n = 0, star = std::string_view::npos, back = 0;
  while (n < name.size()) {
    if (p < pat.size() && pat[p] == '*') {
      star = p++;
      back = n;
    } else if (p < pat.size() && pat[p] == name[n]) {
      ++p, ++n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++back;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  return p == pat.size();
}

// Infix condition to postfix tokens, checking the form as it goes: an operand
// is expected at the start, after an operator and after '('.
void compile_condition(const sg_doc &d, std::vector<sigma_ctok_t> &out) {
  const std::string &s = d.condition;
  auto bad = [&](const std::string &why) {
    doc_fail(d, d.condition_line, "condition '" + s + "': " + why);
  };
  std::vector<int> ops;
  bool want_operand = true;
  auto emit = [&](int tk, uint32_t sel) {
    sigma_ctok_t t{};
    t.kind = tk == TK_SEL ? SIGMA_C_SEL : tk == TK_AND ? SIGMA_C_AND : tk == TK_OR ? SIGMA_C_OR
                                                                                    : SIGMA_C_NOT;
    t.sel_idx = sel;
    out.push_back(t);
  };
  // A selection name is the OR of the selections under it: one, or one per
  // mapping of a list of mappings (they are adjacent).
  auto emit_named = [&](std::string_view name) {
    size_t k = 0;
    while (k < d.sels.size() && d.sels[k].name != name) ++k;
    if (k == d.sels.size()) return false;
    for (size_t j = k; j < d.sels.size() && d.sels[j].name == name; ++j) {
      emit(TK_SEL, static_cast<uint32_t>(j));
      if (j > k) emit(TK_OR, 0);
    }
    return true;
  };
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == ' ' || c == '\t') {
      ++i;
      continue;
    }
    if (c == '(') {
      if (!want_operand) bad("'(' after an operand; an operator ('and', 'or') is missing");
      if (ops.size() >= 64) bad("nested too deeply (limit 64)");
      ops.push_back(TK_LP);
      ++i;
      continue;
    }
    if (c == ')') {
      if (want_operand) bad("')' where a selection name was expected");
      while (!ops.empty() && ops.back() != TK_LP) emit(ops.back(), 0), ops.pop_back();
      if (ops.empty()) bad("unbalanced ) in condition");
      ops.pop_back();
      ++i;
      continue;
    }
    size_t j = i;
    while (j < s.size() && (word_char(s[j]) || s[j] == '-')) ++j;
    if (j == i) bad(std::string("bad token in condition at '") + c + "'");
    std::string_view w = std::string_view(s).substr(i, j - i);
    i = j;
    int tk = w == "and" ? TK_AND : w == "or" ? TK_OR : w == "not" ? TK_NOT : TK_SEL;
    if (tk == TK_SEL) {
      if (!want_operand) bad("'" + std::string(w) + "' follows an operand; 'and' or 'or' is missing");
      // "1 of PATTERN" and "all of PATTERN" (PATTERN a name with '*'
      // wildcards, or "them"): the OR or AND of the matching selections.
      size_t n = i;
      while (n < s.size() && (s[n] == ' ' || s[n] == '\t')) ++n;
      bool quantified = s.compare(n, 2, "of") == 0 && (n + 2 == s.size() || !word_char(s[n + 2]));
      if (!quantified) {
        if (!emit_named(w)) bad("condition names a missing selection '" + std::string(w) + "'");
        want_operand = false;
        continue;
      }
      if (w != "1" && w != "all")
        bad("'" + std::string(w) + " of' is not supported; write '1 of' or 'all of'");
      size_t p0 = n + 2;
      while (p0 < s.size() && (s[p0] == ' ' || s[p0] == '\t')) ++p0;
      size_t p1 = p0;
      while (p1 < s.size() && (word_char(s[p1]) || s[p1] == '-' || s[p1] == '*')) ++p1;
      if (p1 == p0 || p0 == n + 2) bad("'" + std::string(w) + " of' needs a selection pattern or 'them'");
      std::string_view pat = std::string_view(s).substr(p0, p1 - p0);
      i = p1;
      bool them = pat == "them";
      size_t matched = 0;
      for (size_t k = 0; k < d.sels.size(); ++k) {
        const std::string &name = d.sels[k].name;
        if (k > 0 && d.sels[k - 1].name == name) continue; // later mappings of a list
        // "them" leaves out the names starting with '_', by Sigma convention
        // kept for helper selections that are referred to by name.
        if (them ? name[0] == '_' : !glob_match(pat, name)) continue;
        emit_named(name);
        if (matched++) emit(w == "1" ? TK_OR : TK_AND, 0);
      }
      if (matched == 0)
        bad("'" + std::string(w) + " of " + std::string(pat) + "' matches no selection");
      want_operand = false;
    } else if (tk == TK_NOT) {
      if (!want_operand) bad("'not' follows an operand; 'and' or 'or' is missing");
      if (ops.size() >= 64) bad("nested too deeply (limit 64)");
      ops.push_back(TK_NOT); // prefix: pops nothing, so "not not a" reads as it should
    } else {
      if (want_operand) bad("'" + std::string(w) + "' where a selection name was expected");
      while (!ops.empty() && ops.back() != TK_LP && prec[ops.back()] >= prec[tk])
        emit(ops.back(), 0), ops.pop_back();
      if (ops.size() >= 64) bad("nested too deeply (limit 64)");
      ops.push_back(tk);
      want_operand = true;
    }
  }
  if (want_operand) bad(out.empty() && ops.empty() ? "empty condition" : "ends where a selection name was expected");
  while (!ops.empty()) {
    if (ops.back() == TK_LP) bad("unbalanced ( in condition");
    emit(ops.back(), 0);
    ops.pop_back();
  }
}

} // namespace sg_cc
