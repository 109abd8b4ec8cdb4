// The user's guide against the code: the field-type reference is the output of
// `veldra help types`, and every example in it does what the page says.
#include <gtest/gtest.h>

#include <string>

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

TEST(GuideHelp, UnknownTopicIsAUsageError) {
  veldra_run r = run_veldra({{"help", "nosuch"}, "", "", {}});
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("unknown topic 'nosuch'"), std::string::npos);
  EXPECT_NE(r.err.find("types"), std::string::npos);
}

} // namespace
