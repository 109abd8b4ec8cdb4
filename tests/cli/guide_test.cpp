// The user's guide against the code: the field-type reference is the output of
// `veldra help types`, and every example in it does what the page says.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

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

} // namespace
