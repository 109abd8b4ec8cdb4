// The user's guide against the code: the field-type reference is the output of
// `veldra help types`, and every example in it does what the page says.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "normalizer/parser.h"
#include "run_veldra.h"

namespace {

const std::string kGuide = std::string(VELDRA_SOURCE_DIR) + "/docs/guide/";

TEST(GuideFieldTypes, PageIsTheHelpOutput) {
  veldra_run r = run_veldra({{"help", "types"}, "", "", {}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slurp(kGuide + "field-types.md"), r.out)
      << "regenerate with: veldra help types > docs/guide/field-types.md";
  for (const ln_parser_info &p : parser_lookup_table)
    EXPECT_NE(r.out.find(std::string("\n## ") + p.name + "\n"), std::string::npos) << p.name;
}

TEST(GuideFieldTypes, EveryExampleGivesItsResult) {
  temp_dir dir;
  for (const ln_parser_info &p : parser_lookup_table) {
    SCOPED_TRACE(p.name);
    spill(dir / "t.rb", std::string("version=2\nrule=:") + p.doc.example_rule + "\n");
    veldra_run r = run_veldra(
        {{"normalize", "--rulebase", dir / "t.rb", "--raw-values"}, p.doc.example_line + std::string("\n"), "", {}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("rulebase file"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, p.doc.example_result + std::string("\n"));
    // Every type documents its options, even when it has none.
    ASSERT_NE(p.doc.options, nullptr);
  }
}

// An example of a guide page: a ```rulebase block, a ```log block and the
// ```json block of what normalize --raw-values writes for those lines.
struct page_example {
  std::string page;
  int line = 0;
  std::string rulebase, log, json;
};

std::vector<page_example> examples_of(const std::string &page) {
  std::vector<page_example> found;
  page_example cur;
  std::string *into = nullptr;
  int n = 0, have = 0; // have: 1 rulebase, 2 and log
  for (const std::string &l : lines_of(slurp(kGuide + page))) {
    ++n;
    if (into != nullptr) {
      if (l == "```") {
        into = nullptr;
        if (have == 3) {
          found.push_back(cur);
          cur = page_example{};
          have = 0;
        }
      } else {
        *into += l + "\n";
      }
      continue;
    }
    if (l == "```rulebase") {
      EXPECT_EQ(have, 0) << page << ":" << n << ": a rulebase block before the last one's lines and result";
      cur = page_example{page, n, "", "", ""};
      into = &cur.rulebase;
      have = 1;
    } else if (l == "```log") {
      EXPECT_EQ(have, 1) << page << ":" << n << ": lines without a rulebase block before them";
      into = &cur.log;
      have = 2;
    } else if (l == "```json") {
      if (have != 2) continue; // JSON shown for another reason
      into = &cur.json;
      have = 3;
    }
  }
  EXPECT_EQ(have, 0) << page << ": an example without its lines or result";
  return found;
}

TEST(GuideExamples, EveryRulebaseExampleGivesItsResult) {
  std::vector<std::string> pages;
  if (DIR *d = opendir(kGuide.c_str())) {
    while (dirent *e = readdir(d)) {
      std::string n = e->d_name;
      if (n.size() > 3 && n.compare(n.size() - 3, 3, ".md") == 0) pages.push_back(n);
    }
    closedir(d);
  }
  ASSERT_FALSE(pages.empty());
  size_t total = 0;
  temp_dir dir;
  for (const std::string &page : pages)
    for (const page_example &x : examples_of(page)) {
      ++total;
      SCOPED_TRACE(x.page + ":" + std::to_string(x.line));
      spill(dir / "t.rb", "version=2\n" + x.rulebase);
      veldra_run r = run_veldra({{"normalize", "--rulebase", dir / "t.rb", "--raw-values"}, x.log, "", {}});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out, x.json);
    }
  EXPECT_GT(total, 0u);
}

// The shell lines of the README's ```sh blocks (continuations joined), but
// the make targets, which build and test the tree itself.
std::vector<std::string> readme_commands() {
  std::vector<std::string> cmds;
  bool in_sh = false;
  std::string cur;
  for (const std::string &l : lines_of(slurp(std::string(VELDRA_SOURCE_DIR) + "/README.md"))) {
    if (!in_sh) {
      in_sh = l == "```sh";
      continue;
    }
    if (l == "```") {
      in_sh = false;
      continue;
    }
    if (!l.empty() && l.back() == '\\') {
      cur += l.substr(0, l.size() - 1);
      continue;
    }
    cur += l;
    if (cur.rfind("make ", 0) != 0 && !cur.empty()) cmds.push_back(cur);
    cur.clear();
  }
  return cmds;
}

TEST(GuideReadme, EveryExampleRunsOnTheBundledFiles) {
  const std::vector<std::string> cmds = readme_commands();
  ASSERT_GT(cmds.size(), 10u);
  temp_dir dir;
  const std::string bin = VELDRA_BIN;
  const std::string bindir = bin.substr(0, bin.rfind('/'));
  ASSERT_EQ(symlink((std::string(VELDRA_SOURCE_DIR) + "/examples").c_str(), (dir / "examples").c_str()), 0);
  for (const std::string &c : cmds) {
    SCOPED_TRACE(c);
    spill(dir / "cmd.sh", "set -e\nset -o pipefail 2>/dev/null || true\n" + c + "\n");
    const std::string run = "cd '" + dir.path + "' && PATH='" + bindir + "':\"$PATH\" bash cmd.sh >out 2>err";
    const int st = system(run.c_str());
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0)
        << "exit " << WEXITSTATUS(st) << "\n" << slurp(dir / "err");
  }
  // what the examples promise to write
  for (const char *f : {"report.json", "lines.jsonl", "accepted.rb", "kit/parser.rulebase",
                        "kit/meta.yaml", "ecs.rb", "proposal.json", "sshd.sigmac", "linux.jsonl"})
    EXPECT_EQ(access((dir / f).c_str(), R_OK), 0) << f;
}

TEST(GuideHelp, UnknownTopicIsAUsageError) {
  veldra_run r = run_veldra({{"help", "nosuch"}, "", "", {}});
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("unknown topic 'nosuch'"), std::string::npos);
  EXPECT_NE(r.err.find("types"), std::string::npos);
}


// The reference pages `veldra help` prints are the tables of the guide, word
// for word.
TEST(GuideReference, TopicsAreTheGuidesTables) {
  const std::vector<std::pair<std::string, std::string>> topics = {
      {"statuses", "glossary.md"}, {"lint-marks", "glossary.md"}, {"exit-codes", "commands.md"}};
  for (const auto &[topic, page] : topics) {
    veldra_run r = run_veldra({{"help", topic}, "", "", {}});
    ASSERT_EQ(r.status, 0) << topic << ": " << r.err;
    ASSERT_FALSE(r.out.empty()) << topic;
    EXPECT_NE(slurp(kGuide + page).find("\n" + r.out), std::string::npos)
        << page << " lacks the table of `veldra help " << topic << "`:\n" << r.out;
  }
}

// Every mark `sigma lint` gives has its row in `veldra help lint-marks`, and
// every row there is a mark the command gives.
TEST(GuideReference, LintMarksAreTheMarksLintGives) {
  temp_dir d;
  spill(d / "a.yml",
        // no taxonomy, no verdict, no tier: three marks
        "title: A\nlevel: high\nlogsource:\n  product: linux\n  service: sshd\n"
        "detection:\n  sel:\n    user.name: root\n  condition: sel\n"
        // a logsource of another source
        "---\ntitle: B\ntaxonomy: ecs\nlevel: low\nhark_verdict: benign\n"
        "logsource:\n  product: windows\n  service: security\n"
        "detection:\n  sel:\n    user.name: root\n  condition: sel\n"
        // a rule the compiler refuses
        "---\ntitle: C\ntaxonomy: ecs\nlevel: low\nhark_verdict: benign\n"
        "detection:\n  sel:\n    user.name: root\n  condition: nosuch\n"
        // YAML that does not read
        "---\ntitle: [D\n");
  spill(d / "b.yml",
        "title: Whoami\nlevel: low\nhark_verdict: benign\nlogsource:\n  category: "
        "process_creation\n  product: windows\ndetection:\n  selection:\n    Image|endswith: "
        "'\\whoami.exe'\n  condition: selection\n");
  std::string marks;
  marks += run_veldra({{"sigma", "lint", "a.yml", "--source-id", "linux-sshd"}, "", d.path, {}}).out;
  marks += run_veldra({{"sigma", "lint", "b.yml", "--pipeline", "ecs_dns", "--allow-unmapped"}, "",
                       d.path, {}})
               .out;
  const std::string table = run_veldra({{"help", "lint-marks"}, "", "", {}}).out;
  std::set<std::string> rows_seen;
  static const std::regex mark("\\{\"kind\":\"([a-z-]+)\",\"token\":\"([^\"]*)\"");
  for (auto it = std::sregex_iterator(marks.begin(), marks.end(), mark); it != std::sregex_iterator();
       ++it) {
    const std::string kind = (*it)[1], token = (*it)[2];
    std::string row = "| `" + kind + "` | `" + token + "` |";
    if (token.rfind("document ", 0) == 0) {
      row = "| `" + kind + "` | `document N` |";
      if (table.find(row) == std::string::npos) row = "| `" + kind + "` | `document N` or `input` |";
    } else if (token == "input") {
      row = "| `" + kind + "` | `document N` or `input` |";
    }
    EXPECT_NE(table.find(row), std::string::npos) << "no row for the mark " << kind << " " << token;
    rows_seen.insert(row);
  }
  for (const std::string &l : lines_of(table)) {
    if (l.rfind("| `", 0) != 0) continue;
    const std::string head = l.substr(0, l.find(" |", l.find(" | ") + 3) + 2);
    EXPECT_TRUE(rows_seen.count(head)) << "lint never gives the row: " << l << "\n" << marks;
  }
}

// The guide's shell sessions: each ``` block that starts with "$ " is run, a
// page's blocks one after the other in one directory (so a later command
// finds what an earlier one wrote), and the output shown must be what the
// command prints, in order; "..." stands for lines left out. Dates are
// compared without their year, which depends on today's date, and lines
// without the CR the bundled corpus ends them with.
struct session_step {
  std::string command;
  std::vector<std::string> shown;
};

std::vector<session_step> sessions_of(const std::string &page) {
  std::vector<session_step> steps;
  bool in_block = false, session = false, continued = false;
  for (const std::string &l : lines_of(slurp(kGuide + page))) {
    if (!in_block) {
      in_block = l.rfind("```", 0) == 0;
      session = false;
      continue;
    }
    if (l == "```") {
      in_block = false;
      continue;
    }
    if (!session && !(session = l.rfind("$ ", 0) == 0)) continue;
    if (continued) {
      steps.back().command += " " + l;
    } else if (l.rfind("$ ", 0) == 0) {
      steps.push_back({l.substr(2), {}});
    } else {
      steps.back().shown.push_back(l);
    }
    continued = !l.empty() && l.back() == '\\';
    if (continued) steps.back().command.pop_back();
  }
  return steps;
}

std::string yearless(std::string s) {
  static const std::regex year("\\b[0-9]{4}(-[0-9]{2}-[0-9]{2}T)");
  static const std::regex cr("\r\n");
  return std::regex_replace(std::regex_replace(s, cr, "\n"), year, "YYYY$1");
}

TEST(GuideSessions, EveryCommandShownPrintsWhatIsShown) {
  const std::string bin = VELDRA_BIN;
  const std::string bindir = bin.substr(0, bin.rfind('/'));
  size_t total = 0;
  for (const char *page : {"getting-started.md", "commands.md", "matching.md"}) {
    temp_dir dir;
    ASSERT_EQ(symlink((std::string(VELDRA_SOURCE_DIR) + "/examples").c_str(),
                      (dir / "examples").c_str()),
              0);
    for (const session_step &st : sessions_of(page)) {
      ++total;
      SCOPED_TRACE(std::string(page) + ": $ " + st.command);
      spill(dir / "cmd.sh", st.command + "\n");
      const std::string run =
          "cd '" + dir.path + "' && PATH='" + bindir + "':\"$PATH\" bash cmd.sh >out 2>err";
      const int status = system(run.c_str());
      ASSERT_TRUE(WIFEXITED(status));
      const std::vector<std::string> out = lines_of(yearless(slurp(dir / "out")));
      size_t at = 0;
      bool gap = false;
      for (const std::string &want : st.shown) {
        if (want == "...") {
          gap = true;
          continue;
        }
        const std::string w = yearless(want);
        while (gap && at < out.size() && out[at] != w) ++at;
        ASSERT_LT(at, out.size()) << "not printed: " << want << "\n" << slurp(dir / "out")
                                  << slurp(dir / "err");
        EXPECT_EQ(out[at], w);
        ++at;
        gap = false;
      }
    }
  }
  EXPECT_GT(total, 5u);
}

} // namespace
