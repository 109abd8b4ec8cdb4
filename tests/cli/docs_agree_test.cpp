// One truth for options: what each command accepts (asked of the built tool),
// what `veldra --help` lists for it, what the manual page lists and what the
// README uses must agree, so that no option is missing from or invented by
// any of them.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "cli/exit_code.h"
#include "run_veldra.h"

namespace {

using opt_set = std::set<std::string>;

const std::vector<std::string> kCommands = {
    "check",   "triad", "spec",          "propose",      "extract",         "normalize", "detect", "explain",
    "translate", "ecs", "sigma compile", "sigma match", "sigma correlate", "sigma lint"};

std::vector<std::string> words_of(const std::string &cmd) {
  std::vector<std::string> w;
  size_t p = 0;
  while (p <= cmd.size()) {
    size_t e = cmd.find(' ', p);
    if (e == std::string::npos) e = cmd.size();
    w.push_back(cmd.substr(p, e - p));
    p = e + 1;
  }
  return w;
}

opt_set long_options_in(const std::string &text) {
  opt_set s;
  static const std::regex re("--[a-z][a-z0-9-]*[a-z0-9]");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
    s.insert(it->str());
  s.erase("--help");
  s.erase("--version");
  s.erase("--name"); // "--name=VALUE", the syntax of every long option
  return s;
}

std::string man_text() {
  std::string t = slurp(std::string(VELDRA_SOURCE_DIR) + "/docs/veldra.1");
  std::string o;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '\\' && i + 1 < t.size() && t[i + 1] == '-') continue; // roff "\-"
    o += t[i];
  }
  return o;
}

// The options the command takes: every option named anywhere, tried on it.
opt_set accepted_by(const std::string &cmd, const opt_set &universe) {
  opt_set s;
  for (const std::string &opt : universe) {
    veldra_call c{words_of(cmd), "", "", {}};
    // "--help" after it: the value of a value option, or help after a
    // switch, so that nothing is run; an unknown option is refused first.
    c.args.push_back(opt);
    c.args.push_back("--help");
    veldra_run r = run_veldra(c);
    if (r.err.find("unknown option '" + opt + "'") == std::string::npos) s.insert(opt);
  }
  return s;
}

std::string diff(const opt_set &a, const opt_set &b) {
  std::string o;
  for (const std::string &x : a)
    if (!b.count(x)) o += " " + x;
  return o;
}

struct docs {
  std::string help, man, readme;
  opt_set universe;
  std::map<std::string, opt_set> accepted;
  docs() {
    help = run_veldra({{"--help"}, "", "", {}}).out;
    man = man_text();
    readme = slurp(std::string(VELDRA_SOURCE_DIR) + "/README.md");
    for (const std::string *t : {&help, &man, &readme})
      for (const std::string &o : long_options_in(*t)) universe.insert(o);
    for (const std::string &c : kCommands) accepted[c] = accepted_by(c, universe);
  }
};

const docs &the_docs() {
  static const docs d;
  return d;
}

// The options --help gives a command: its synopsis lines and its section.
opt_set help_options(const std::string &help, const std::string &cmd) {
  std::string synopsis, section;
  bool in_syn = false, in_sec = false;
  for (const std::string &l : lines_of(help)) {
    const size_t v = l.find("veldra ");
    if (v != std::string::npos && v <= 7) {
      in_syn = l.compare(v + 7, cmd.size() + 1, cmd + " ") == 0;
    } else if (!l.empty() && l[0] != ' ') {
      in_syn = false;
    }
    if (in_syn) synopsis += l + "\n";
    if (!l.empty() && l.back() == ':' && l.find("options:") != std::string::npos) {
      const std::string head = l.substr(0, l.size() - std::string(" options:").size());
      in_sec = head == cmd || (cmd.rfind("sigma ", 0) == 0 && head == "sigma match and correlate" &&
                               (cmd == "sigma match" || cmd == "sigma correlate"));
      continue;
    }
    if (l.empty()) in_sec = false;
    if (in_sec && l.size() > 2 && l[0] == ' ') {
      // only the option a line begins with: descriptions may name others
      static const std::regex lead("^\\s+(-[a-z], )?(--[a-z][a-z0-9-]*)");
      std::smatch m;
      // "match: ..." or "correlate: ..." narrows a shared section's entry
      if (std::regex_search(l, m, lead)) {
        const std::string rest = m.suffix().str();
        const size_t t = rest.find_first_not_of(" ABCDEFGHIJKLMNOPQRSTUVWXYZ");
        const std::string what = t == std::string::npos ? "" : rest.substr(t);
        const bool narrowed = what.rfind("match:", 0) == 0 || what.rfind("correlate:", 0) == 0;
        if (!narrowed || what.rfind(cmd.substr(6) + ":", 0) == 0) section += m[2].str() + "\n";
      }
    }
  }
  opt_set s = long_options_in(synopsis);
  for (const std::string &o : long_options_in(section)) s.insert(o);
  return s;
}

TEST(DocsAgree, HelpListsExactlyWhatEachCommandTakes) {
  const docs &d = the_docs();
  for (const std::string &cmd : kCommands) {
    const opt_set h = help_options(d.help, cmd);
    const opt_set &a = d.accepted.at(cmd);
    EXPECT_EQ(diff(a, h), "") << cmd << ": accepted but not in --help";
    EXPECT_EQ(diff(h, a), "") << cmd << ": in --help but refused";
  }
}

TEST(DocsAgree, ManPageNamesEveryOptionOfItsCommands) {
  const docs &d = the_docs();
  // The manual's option sections, each for the commands it names.
  const std::vector<std::pair<std::string, std::vector<std::string>>> sections = {
      {"CHECK OPTIONS", {"check"}},
      {"NORMALIZE OPTIONS", {"normalize"}},
      {"DETECT OPTIONS", {"detect"}},
      {"EXPLAIN OPTIONS", {"explain"}},
      {"EXTRACT OPTIONS", {"extract"}},
      {"TRIAD OPTIONS", {"triad"}},
      {"SPEC, PROPOSE AND TRANSLATE OPTIONS", {"spec", "propose", "translate"}},
      {"ECS AND SIGMA OPTIONS",
       {"ecs", "sigma compile", "sigma match", "sigma correlate", "sigma lint"}}};
  for (const auto &[title, cmds] : sections) {
    const size_t b = d.man.find(".SH " + title + "\n");
    ASSERT_NE(b, std::string::npos) << title;
    const size_t e = d.man.find("\n.SH ", b + 1);
    // the options each entry (.TP) is about, not those its text mentions
    std::string heads;
    bool next = false;
    for (const std::string &l : lines_of(d.man.substr(b, e - b))) {
      if (next) heads += l + "\n";
      next = l == ".TP";
    }
    const opt_set in_man = long_options_in(heads);
    opt_set taken;
    for (const std::string &c : cmds) {
      EXPECT_EQ(diff(d.accepted.at(c), in_man), "") << c << ": accepted but not under " << title;
      for (const std::string &o : d.accepted.at(c)) taken.insert(o);
    }
    EXPECT_EQ(diff(in_man, taken), "") << title << ": named but taken by none of its commands";
  }
}

TEST(DocsAgree, ReadmeUsesOnlyOptionsTheCommandsTake) {
  const docs &d = the_docs();
  opt_set all;
  for (const auto &[c, s] : d.accepted)
    for (const std::string &o : s) all.insert(o);
  // the README also names options of other tools (the benchmark, valgrind)
  all.insert("--structured");
  all.insert("--tool");
  EXPECT_EQ(diff(long_options_in(d.readme), all), "") << "README names options no command takes";
  // Each example line's options belong to its command.
  for (const std::string &l : lines_of(d.readme)) {
    for (const std::string &c : kCommands) {
      const size_t at = l.find("veldra " + c + " ");
      if (at == std::string::npos) continue;
      size_t end = l.find('|', at);
      const opt_set used = long_options_in(l.substr(at, end == std::string::npos ? end : end - at));
      EXPECT_EQ(diff(used, d.accepted.at(c)), "") << "README: " << l;
    }
  }
}

// One text per exit status: --help, the manual page and the README say what
// `veldra help exit-codes` says (the guide's table is that output).
std::string flat(const std::string &text) {
  std::string o;
  for (const std::string &l : lines_of(text)) {
    std::string line = l;
    for (const char *macro : {".TP", ".BR ", ".B ", ".SH "})
      if (line.rfind(macro, 0) == 0) line = line.substr(strlen(macro));
    o += line + " ";
  }
  std::string w;
  for (char c : o)
    if (!(c == ' ' && (w.empty() || w.back() == ' '))) w += c;
  return w;
}

TEST(DocsAgree, ExitStatusesMeanTheSameEverywhere) {
  const docs &d = the_docs();
  const size_t h = d.help.find("exit status (veldra help exit-codes):");
  const size_t m = d.man.find(".SH EXIT STATUS");
  const size_t r = d.readme.find("Exit status, for every command");
  ASSERT_NE(h, std::string::npos);
  ASSERT_NE(m, std::string::npos);
  ASSERT_NE(r, std::string::npos);
  const std::map<std::string, std::string> texts = {
      {"--help", flat(d.help.substr(h))},
      {"manual page", flat(d.man.substr(m, d.man.find("\n.SH ", m + 1) - m))},
      {"README", flat(d.readme.substr(r))}};
  for (const exit_status_doc &e : kExitStatuses)
    for (const auto &[where, text] : texts)
      EXPECT_NE(text.find(std::to_string(e.code) + " " + e.meaning), std::string::npos)
          << where << " says otherwise of exit status " << e.code << ": " << e.meaning;
}

} // namespace
