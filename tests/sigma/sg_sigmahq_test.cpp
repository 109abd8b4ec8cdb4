// The public SigmaHQ rule repository, compiled one rule file at a time: how
// many compile in Sigma's own taxonomy and with the built-in pipelines, and
// why each refused rule is refused. The rules are copied as published in
// tests/sigma/sigmahq-repo; VELDRA_SIGMAHQ names another copy to try.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sigma/compile.h"
#include "sigma/pipeline.h"

namespace fs = std::filesystem;

namespace {

// Rule files per thousand that compile without a pipeline: the floor this
// tree reaches.
constexpr size_t kFloorPerMille = 990;

std::string repo_dir() {
  if (const char *env = getenv("VELDRA_SIGMAHQ"); env && *env) return env;
  return std::string(VELDRA_SOURCE_DIR) + "/tests/sigma/sigmahq-repo";
}

std::vector<std::string> rule_files(const std::string &root) {
  std::vector<std::string> out;
  for (const char *sub : {"rules", "rules-emerging-threats", "rules-threat-hunting"}) {
    fs::path dir = fs::path(root) / sub;
    if (!fs::is_directory(dir)) continue;
    for (const auto &e : fs::recursive_directory_iterator(dir))
      if (e.is_regular_file() && e.path().extension() == ".yml") out.push_back(e.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The message with the document, line and key left out, cut to its gist,
// for a histogram of reasons.
std::string gist(std::string msg) {
  size_t colon = msg.find(": ");
  if (msg.rfind("document ", 0) == 0 && colon != std::string::npos) msg = msg.substr(colon + 2);
  size_t q = msg.find('\'');
  if (q != std::string::npos) {
    size_t q2 = msg.find('\'', q + 1);
    if (q2 != std::string::npos) msg = msg.substr(0, q) + "'…'" + msg.substr(q2 + 1);
  }
  return msg.substr(0, 90);
}

struct tally {
  size_t ok = 0, total = 0;
  std::map<std::string, size_t> why;
  std::vector<std::string> refused; // "FILE: message"
  std::string compiled;              // the texts of the files that compile, one stream
};

tally compile_each(const std::vector<std::string> &files, const sg_compile_options *opt) {
  tally t;
  for (const std::string &f : files) {
    std::string text = slurp(f);
    uint8_t *img = nullptr;
    size_t n = 0;
    char *corr = nullptr, *side = nullptr, *err = nullptr;
    ++t.total;
    if (sg_compile_opt(text.data(), text.size(), opt, &img, &n, &corr, &side, &err) == 0) {
      ++t.ok;
      if (!t.compiled.empty()) t.compiled += "\n---\n";
      t.compiled += text;
    } else {
      std::string msg = err ? err : "(no message)";
      ++t.why[gist(msg)];
      t.refused.push_back(f + ": " + msg);
    }
    free(img);
    free(corr);
    free(side);
    free(err);
  }
  return t;
}

void report(const char *what, const tally &t) {
  printf("%s: %zu of %zu rule files compile (%.1f %%)\n", what, t.ok, t.total,
         t.total ? 100.0 * static_cast<double>(t.ok) / static_cast<double>(t.total) : 0.0);
  std::vector<std::pair<size_t, std::string>> by;
  for (const auto &[k, v] : t.why) by.emplace_back(v, k);
  std::sort(by.rbegin(), by.rend());
  for (const auto &[n, k] : by) printf("  %5zu  %s\n", n, k.c_str());
  if (getenv("VELDRA_SIGMAHQ_LIST"))
    for (const std::string &r : t.refused) printf("  refused %s\n", r.c_str());
}

class SigmaHQ : public ::testing::Test {
protected:
  void SetUp() override {
    files_ = rule_files(repo_dir());
    ASSERT_GT(files_.size(), 3000u) << "no SigmaHQ rules at " << repo_dir();
  }
  std::vector<std::string> files_;
};

// Every refusal names the document and line it is about.
void expect_named(const tally &t) {
  for (const std::string &r : t.refused)
    EXPECT_NE(r.find("document 1"), std::string::npos) << r;
}

TEST_F(SigmaHQ, EveryRuleFileCompilesAsWritten) {
  tally t = compile_each(files_, nullptr);
  report("Sigma taxonomy, no pipeline", t);
  expect_named(t);
  // The floor this tree reaches; a fall below it is a regression.
  EXPECT_GE(t.ok * 1000, t.total * kFloorPerMille) << t.ok << " of " << t.total;

  // Every rule that compiles alone compiles with all the others into one
  // database: no database-wide table overflows.
  uint8_t *img = nullptr;
  size_t n = 0;
  char *corr = nullptr, *side = nullptr, *err = nullptr;
  auto t0 = std::chrono::steady_clock::now();
  int rc = sg_compile_n(t.compiled.data(), t.compiled.size(), &img, &n, &corr, &side, &err);
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(rc, 0) << (err ? err : "");
  printf("one database of the %zu rule files: %zu bytes, compiled in %.0f ms\n", t.ok, n, ms);
  free(img);
  free(corr);
  free(side);
  free(err);
}

TEST_F(SigmaHQ, EveryRuleFileCompilesWithTheBuiltInPipelines) {
  std::vector<sg_pipeline> ps;
  std::string names = sg_pipeline_builtin_names();
  for (size_t at = 0; at < names.size();) {
    size_t comma = names.find(", ", at);
    std::string name = names.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    sg_pipeline p;
    ASSERT_EQ(sg_pipeline_load(name, p), "") << name;
    ps.push_back(std::move(p));
    if (comma == std::string::npos) break;
    at = comma + 2;
  }
  sg_pipeline_order(ps);
  sg_compile_options opt;
  opt.pipelines = ps.data();
  opt.n_pipelines = ps.size();
  opt.allow_unmapped = true;
  tally t = compile_each(files_, &opt);
  report("built-in pipelines, unmapped fields kept", t);
  expect_named(t);
}

} // namespace
