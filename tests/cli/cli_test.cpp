// The command-line front end, run as a user runs it: every command word,
// option, message and exit status that does not need a loaded rulebase.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "run_veldra.h"

namespace {

// One row of the table: the arguments after the program name, the text fed on standard input, and
// the exact exit status and both streams expected back.
struct cli_case {
  const char *name;
  std::vector<std::string> args;
  // Empty for every case that reads nothing from standard input.
  const char *stdin_text;
  // The table uses 0 for help and version, 3 for usage and open errors, and 5 for a rulebase that
  // is not version=2.
  int status;
  const char *out; // "@USAGE@" stands for the usage text
  const char *err; // "@USAGE@" likewise
};

// Reads usage.txt from the fixtures once, on the first call, into a function-local static; every
// later call returns that same string.
const std::string &usage() {
  static const std::string text = slurp(fixtures() + "/usage.txt");
  return text;
}

// Returns the text with the first "@USAGE@" replaced by the usage text, so "unknown command
// 'x'\n\n@USAGE@" becomes the message, a blank line, then the whole usage.
std::string expand(const char *s) {
  std::string t = s;
  const std::string mark = "@USAGE@";
  size_t at = t.find(mark);
  // Text without the mark comes back unchanged, which is how the plain expected messages and empty
  // streams pass through.
  if (at != std::string::npos) t.replace(at, mark.size(), usage());
  return t;
}

// Shared by the check rows that end on v20.rb; extract reports the same rulebase with its own
// shorter message, so that row spells it out instead.
const char *const kNotV2 =
    "veldra: v20.rb is not a version=2 rulebase; it must be migrated before either engine can "
    "load it\n";

// Run in the fixture directory, so paths in messages are the short names.
const cli_case kCases[] = {
    // Dispatch, usage and version.
    {"NoArgument", {}, "", 3, "", "@USAGE@"},
    {"ShortHelp", {"-h"}, "", 0, "@USAGE@", ""},
    {"LongHelp", {"--help"}, "", 0, "@USAGE@", ""},
    {"Version", {"--version"}, "", 0, "veldra (normalizer 2.1.1, turbo supported, pcre supported)\n", ""},
    {"VersionIgnoresTheRest", {"--version", "--bogus", "x"}, "", 0,
     "veldra (normalizer 2.1.1, turbo supported, pcre supported)\n", ""},
    {"UnknownCommand", {"bogus"}, "", 3, "", "veldra: unknown command 'bogus'\n\n@USAGE@"},
    {"CommandWordsAreExact", {"Check"}, "", 3, "", "veldra: unknown command 'Check'\n\n@USAGE@"},
    {"OptionAsCommand", {"-r"}, "", 3, "", "veldra: unknown command '-r'\n\n@USAGE@"},

    // check: options.
    {"CheckNoOptions", {"check"}, "", 3, "", "veldra: --rulebase and --samples are both required\n"},
    {"CheckOnlyRulebase", {"check", "-r", "v2.rb"}, "", 3, "",
     "veldra: --rulebase and --samples are both required\n"},
    {"CheckShortValueLast", {"check", "-r"}, "", 3, "", "veldra: -r needs a value\n"},
    {"CheckLongValueLast", {"check", "-s", "x", "--max"}, "", 3, "", "veldra: --max needs a value\n"},
    {"CheckUnknownOption", {"check", "--bogus"}, "", 3, "", "veldra: unknown option '--bogus'\n"},
    {"CheckMaxNotANumber", {"check", "-r", "v2.rb", "-s", "samples.log", "--max", "ten"}, "", 3, "",
     "veldra: --max takes a whole number, not 'ten'\n"},
    {"CheckMaxTrailingText", {"check", "-r", "v2.rb", "-s", "samples.log", "--max=5x"}, "", 3, "",
     "veldra: --max takes a whole number, not '5x'\n"},
    {"CheckNoCombinedShorts", {"check", "-rs", "v2.rb"}, "", 3, "", "veldra: unknown option '-rs'\n"},
    {"CheckHelpAmongOptions", {"check", "-r", "v2.rb", "-h"}, "", 0, "@USAGE@", ""},
    {"CheckHelpTakenAsValue", {"check", "-r", "-h"}, "", 3, "",
     "veldra: --rulebase and --samples are both required\n"},
    {"CheckFormatUpperCase", {"check", "-r", "v2.rb", "-s", "samples.log", "-f", "JSON"}, "", 3, "",
     "veldra: --format must be json or markdown\n"},
    {"CheckFormatTestedBeforeReading", {"check", "-r", "nope.rb", "-s", "nope.log", "--format", "md"}, "", 3,
     "", "veldra: --format must be json or markdown\n"},

    // check: inputs.
    {"CheckMissingRulebase", {"check", "-r", "nope.rb", "-s", "samples.log"}, "", 3, "",
     "veldra: cannot open nope.rb: No such file or directory\n"},
    {"CheckMissingSamples", {"check", "-r", "v2.rb", "-s", "nope.log"}, "", 3, "",
     "veldra: cannot open nope.log: No such file or directory\n"},
    {"CheckDirectoryAsRulebase", {"check", "-r", ".", "-s", "samples.log"}, "", 3, "",
     "veldra: cannot open .: Is a directory\n"},
    {"CheckDirectoryAsSamples", {"check", "-r", "v2.rb", "-s", ".."}, "", 3, "",
     "veldra: cannot open ..: Is a directory\n"},
    {"CheckNotV2", {"check", "-r", "v20.rb", "-s", "samples.log"}, "", 5, "", kNotV2},
    {"CheckNotV2StillNeedsReadableSamples", {"check", "-r", "v20.rb", "-s", "nope.log"}, "", 3, "",
     "veldra: cannot open nope.log: No such file or directory\n"},
    {"CheckVersionWithTrailingText", {"check", "-r", "v2_trailing_text.rb", "-s", "samples.log"}, "", 5, "",
     "veldra: v2_trailing_text.rb is not a version=2 rulebase; it must be migrated before either "
     "engine can load it\n"},
    {"CheckLaterOptionWins", {"check", "-r", "nope.rb", "-s", "samples.log", "--rulebase", "v20.rb"}, "", 5,
     "", kNotV2},
    {"CheckSamplesFromStdin", {"check", "-r", "v20.rb", "-s", "-"}, "a says b\n", 5, "", kNotV2},
    {"CheckRulebaseFromStdin", {"check", "-r", "-", "-s", "samples.log"}, "version=20\n", 5, "",
     "veldra: - is not a version=2 rulebase; it must be migrated before either engine can load "
     "it\n"},
    {"CheckStdinForBothInputs", {"check", "-r", "-", "-s", "-"}, "version=2\n", 3, "",
     "veldra: stdin can feed only one input; name a file for the other\n"},
    {"CheckValueMayStartWithDash", {"check", "-r", "v20.rb", "-s", "--max"}, "", 3, "",
     "veldra: cannot open --max: No such file or directory\n"},

    // triad.
    {"TriadNoOptions", {"triad"}, "", 3, "", "veldra: triad needs --rulebase and --out\n"},
    {"TriadNoOut", {"triad", "-r", "v2.rb"}, "", 3, "", "veldra: triad needs --rulebase and --out\n"},
    {"TriadOutAsLastArgument", {"triad", "-r", "v2.rb", "--out"}, "", 3, "",
     "veldra: unknown option '--out'\n"},
    {"TriadUnknownOption", {"triad", "--bogus"}, "", 3, "", "veldra: unknown option '--bogus'\n"},
    {"TriadHelp", {"triad", "--help"}, "", 0, "@USAGE@", ""},
    {"TriadMissingRulebase", {"triad", "-r", "nope.rb", "-o", "kit"}, "", 3, "",
     "veldra: cannot open nope.rb: No such file or directory\n"},

    // The spec command.
    {"SpecNoOptions", {"spec"}, "", 3, "", "veldra: spec needs --spec\n"},
    {"SpecValueLast", {"spec", "--spec"}, "", 3, "", "veldra: unknown option '--spec'\n"},
    {"SpecOnlyOut", {"spec", "-o", "x.rb"}, "", 3, "", "veldra: spec needs --spec\n"},
    {"SpecMissingFile", {"spec", "--spec", "nope.json"}, "", 3, "",
     "veldra: cannot open nope.json: No such file or directory\n"},
    {"SpecHelp", {"spec", "-h"}, "", 0, "@USAGE@", ""},

    // propose.
    {"ProposeNoOptions", {"propose"}, "", 3, "", "veldra: propose needs --samples\n"},
    {"ProposeValueLast", {"propose", "-s"}, "", 3, "", "veldra: unknown option '-s'\n"},
    {"ProposeMissingSamples", {"propose", "-s", "nope.log"}, "", 3, "",
     "veldra: cannot open nope.log: No such file or directory\n"},
    {"ProposeMissingOverlay", {"propose", "-s", "samples.log", "--aliases", "nope.json"}, "", 3, "",
     "veldra: cannot open nope.json: No such file or directory\n"},
    {"ProposeDirectoryOverlay", {"propose", "-s", "-", "--aliases", "."}, "x\n", 3, "",
     "veldra: cannot open .: Is a directory\n"},

    // extract.
    {"ExtractNoOptions", {"extract"}, "", 3, "", "veldra: extract needs --rulebase and --samples\n"},
    {"ExtractOnlySamples", {"extract", "-s", "samples.log"}, "", 3, "",
     "veldra: extract needs --rulebase and --samples\n"},
    {"ExtractValueLast", {"extract", "-r", "v2.rb", "-s"}, "", 3, "", "veldra: -s needs a value\n"},
    {"ExtractUnknownOption", {"extract", "--max", "3"}, "", 3, "", "veldra: unknown option '--max'\n"},
    {"ExtractNotV2", {"extract", "-r", "v20.rb", "-s", "samples.log"}, "", 5, "",
     "veldra: not a version=2 rulebase\n"},
    {"ExtractMissingSamples", {"extract", "-r", "v20.rb", "-s", "nope.log"}, "", 3, "",
     "veldra: cannot open nope.log: No such file or directory\n"},
    {"ExtractHelp", {"extract", "-h"}, "", 0, "@USAGE@", ""},

    // translate.
    {"TranslateNoOptions", {"translate"}, "", 3, "", "veldra: translate needs --rulebase\n"},
    {"TranslateOnlyAliases", {"translate", "--aliases", "a.json"}, "", 3, "",
     "veldra: translate needs --rulebase\n"},
    {"TranslateMissingRulebase", {"translate", "-r", "nope.rb"}, "", 3, "",
     "veldra: cannot open nope.rb: No such file or directory\n"},
    {"TranslateMissingOverlay", {"translate", "-r", "v2.rb", "--aliases", "nope.json"}, "", 3, "",
     "veldra: cannot open nope.json: No such file or directory\n"},

    // ecs.
    {"EcsNoOptions", {"ecs"}, "", 3, "", "veldra: ecs needs --rulebase\n"},
    {"EcsValueLast", {"ecs", "-r"}, "", 3, "", "veldra: -r needs a value\n"},
    {"EcsUnknownOption", {"ecs", "-s", "x"}, "", 3, "", "veldra: unknown option '-s'\n"},
    {"EcsMissingRulebase", {"ecs", "--rulebase", "nope.rb"}, "", 3, "",
     "veldra: cannot open nope.rb: No such file or directory\n"},
    {"EcsDirectory", {"ecs", "-r", "."}, "", 3, "", "veldra: cannot open .: Is a directory\n"},

    // "--name=VALUE" is the long form with its value, for every command;
    // a switch takes none and an empty value is a missing one.
    {"LongFormWithValue", {"spec", "--spec=nope.json"}, "", 3, "",
     "veldra: cannot open nope.json: No such file or directory\n"},
    {"LongFormWithValueCheck", {"check", "--rulebase=nope.rb", "--samples=samples.log"}, "", 3, "",
     "veldra: cannot open nope.rb: No such file or directory\n"},
    {"LongFormEmptyValue", {"extract", "--rulebase=", "-s", "samples.log"}, "", 3, "",
     "veldra: --rulebase needs a value\n"},
    {"LongFormSwitchWithValue", {"extract", "--keep-line=1"}, "", 3, "",
     "veldra: --keep-line takes no value\n"},
    {"ShortFormTakesNoEquals", {"translate", "-r=v2.rb"}, "", 3, "",
     "veldra: unknown option '-r=v2.rb'\n"},
    {"LongFormSigma", {"sigma", "lint", "--source-id=linux-sshd", "nope.yml"}, "", 3, "",
     "veldra: cannot open nope.yml: No such file or directory\n"},

    // sigma: subcommands and their arguments.
    {"SigmaNoSubcommand", {"sigma"}, "", 3, "", "veldra sigma compile|match|correlate|lint ...\n"},
    {"SigmaUnknownSubcommand", {"sigma", "bogus"}, "", 3, "",
     "veldra sigma: unknown subcommand 'bogus'\n"},
    {"SigmaHelpIsNoSubcommand", {"sigma", "-h"}, "", 3, "", "veldra sigma: unknown subcommand '-h'\n"},
    {"SigmaCompileNoYaml", {"sigma", "compile"}, "", 3, "", "veldra sigma compile: YAML file required\n"},
    // Nothing is skipped: an unknown option, an option of another subcommand,
    // a value option with nothing after it and a second file are usage errors.
    {"SigmaCompileUnknownOption", {"sigma", "compile", "rule.yml", "--bogus"}, "", 3, "",
     "veldra sigma compile: unknown option '--bogus'\n"},
    {"SigmaCompileOutValueIsNoYaml", {"sigma", "compile", "-o", "x.sigmac"}, "", 3, "",
     "veldra sigma compile: YAML file required\n"},
    {"SigmaCompileOutWithoutValue", {"sigma", "compile", "rule.yml", "-o"}, "", 3, "",
     "veldra sigma compile: -o needs a value\n"},
    {"SigmaCompileUnknownLongWithValue", {"sigma", "compile", "rule.yml", "--output=x.sigmac"}, "",
     3, "", "veldra sigma compile: unknown option '--output=x.sigmac'\n"},
    {"SigmaCompileOtherSubcommandsOption", {"sigma", "compile", "rule.yml", "--events", "e.jsonl"},
     "", 3, "", "veldra sigma compile: unknown option '--events'\n"},
    {"SigmaCompileMissingYaml", {"sigma", "compile", "nope.yml"}, "", 3, "",
     "veldra: cannot open nope.yml: No such file or directory\n"},
    {"SigmaCompileTwoYamls", {"sigma", "compile", "nope.yml", "gone.yml"}, "", 3, "",
     "veldra sigma compile: unexpected argument 'gone.yml' after 'nope.yml'\n"},
    {"SigmaCompileHelp", {"sigma", "compile", "--help"}, "", 0, "@USAGE@", ""},
    {"SigmaLintUnknownOption", {"sigma", "lint", "rule.yml", "--bogus"}, "", 3, "",
     "veldra sigma lint: unknown option '--bogus'\n"},
    {"SigmaLintSourceIdWithoutValue", {"sigma", "lint", "rule.yml", "--source-id"}, "", 3, "",
     "veldra sigma lint: --source-id needs a value\n"},
    {"SigmaMatchEventsWithoutValue", {"sigma", "match", "--sigmac", "x.sigmac", "--events"}, "", 3,
     "", "veldra sigma match: --events needs a value\n"},
    {"SigmaMatchTakesNoFile", {"sigma", "match", "rule.yml"}, "", 3, "",
     "veldra sigma match: unknown option 'rule.yml'\n"},
    {"SigmaMatchEmptyInlineValue", {"sigma", "match", "--sigmac=", "--events", "e.jsonl"}, "", 3,
     "", "veldra sigma match: --sigmac needs a value\n"},
    {"SigmaCorrelateNoExplain", {"sigma", "correlate", "--explain"}, "", 3, "",
     "veldra sigma correlate: unknown option '--explain'\n"},
    {"SigmaMatchSwitchWithValue", {"sigma", "match", "--explain=yes"}, "", 3, "",
     "veldra sigma match: --explain takes no value\n"},
    {"SigmaMatchNeedsBoth", {"sigma", "match", "--sigmac", "x.sigmac"}, "", 3, "",
     "veldra sigma match: --sigmac and --events required\n"},
    {"SigmaCorrelateNeedsBoth", {"sigma", "correlate", "--events", "events.jsonl"}, "", 3, "",
     "veldra sigma correlate: --sigmac and --events required\n"},
    {"SigmaLintNoYaml", {"sigma", "lint", "--source-id", "linux-sshd"}, "", 3, "",
     "veldra sigma lint: YAML file required\n"},
    {"SigmaLintMissingYaml", {"sigma", "lint", "nope.yml"}, "", 3, "",
     "veldra: cannot open nope.yml: No such file or directory\n"},
};

// Names the case instead of dumping its bytes in test listings.
void PrintTo(const cli_case &c, std::ostream *os) { *os << c.name; }

// The fixture adds nothing; each row of kCases becomes one test, read back through GetParam.
class Cli : public testing::TestWithParam<cli_case> {};

TEST_P(Cli, StatusAndStreams) {
  const cli_case &c = GetParam();
  // The call holds the arguments, the standard input text, the working directory and extra
  // environment variables, in that order; running in the fixture directory keeps the paths in
  // messages short.
  veldra_run r = run_veldra({c.args, c.stdin_text, fixtures(), {}});
  EXPECT_EQ(r.status, c.status);
  // Both streams are compared whole, so an extra line or a missing newline fails as surely as a
  // wrong message.
  EXPECT_EQ(r.out, expand(c.out));
  EXPECT_EQ(r.err, expand(c.err));
}

// The name generator turns each row into a test named by its name field, so every name must be
// unique and made only of letters, digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Front, Cli, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<cli_case> &i) { return std::string(i.param.name); });

// A header preceded by comments and blank lines, with trailing blanks, is
// version 2 for the front end: whatever the load then says, the command does
// not refuse it with its own version message.
TEST(CliVersionHeader, CommentsBeforeTheHeaderAreAccepted) {
  // Only the front end's own refusal is ruled out: any other failure from loading comment_v2.rb is
  // allowed, as long as the status is not 5.
  veldra_run r = run_veldra({{"check", "-r", "comment_v2.rb", "-s", "samples.log"}, "", fixtures(), {}});
  EXPECT_NE(r.status, 5);
  EXPECT_EQ(r.err.find("is not a version=2 rulebase; it must be migrated"), std::string::npos) << r.err;
  // extract has its own shorter version message, so its absence is checked separately.
  r = run_veldra({{"extract", "-r", "comment_v2.rb", "-s", "samples.log"}, "", fixtures(), {}});
  EXPECT_NE(r.status, 5);
  EXPECT_EQ(r.err.find("veldra: not a version=2 rulebase\n"), std::string::npos) << r.err;
}

// compile --full hands the YAML path to the outside converter named by
// VELDRA_PYTHON and maps its outcome to the exit status.
TEST(CliSigmaFull, ConverterArgumentsAndOutcome) {
  const std::string fake = fixtures() + "/fake_converter.sh";
  veldra_run ok = run_veldra({{"sigma", "compile", "--full", "rule.yml", "-o", "/tmp/out.sigmac"},
                              "", fixtures(), {{"VELDRA_PYTHON", fake}}});
  EXPECT_EQ(ok.status, 0);
  // Standard output is compared with the argument list handed to the converter: the -o value
  // passes through, and "--" comes before the YAML path so a path that begins with a dash is not
  // taken for an option.
  EXPECT_EQ(ok.out, "-m sigma.backends.libtallis.cli -o /tmp/out.sigmac -- rule.yml\n");
  EXPECT_EQ(ok.err, "");

  // Using "false" as the interpreter gives a converter that exits non-zero. --full is also
  // accepted after the file, and the message names the interpreter so the user knows where the
  // package is missing.
  veldra_run failed = run_veldra(
      {{"sigma", "compile", "rule.yml", "--full"}, "", fixtures(), {{"VELDRA_PYTHON", "false"}}});
  EXPECT_EQ(failed.status, 3);
  EXPECT_EQ(failed.err,
            "veldra sigma compile --full: failed; it needs pysigma-backend-libtallis>=0.1,<0.2 in "
            "false\n");

  // A path that cannot be executed gets a different message from a converter that runs and fails;
  // both exit with status 3.
  veldra_run missing = run_veldra({{"sigma", "compile", "rule.yml", "--full"}, "", fixtures(),
                                   {{"VELDRA_PYTHON", "/nonexistent/python"}}});
  EXPECT_EQ(missing.status, 3);
  EXPECT_EQ(missing.err, "veldra sigma compile --full: cannot run /nonexistent/python\n");

  // The YAML must be readable before anything is started.
  veldra_run unreadable = run_veldra(
      {{"sigma", "compile", "--full", "nope.yml"}, "", fixtures(), {{"VELDRA_PYTHON", fake}}});
  EXPECT_EQ(unreadable.status, 3);
  // Empty standard output shows the converter never ran, since the fake one would have written its
  // arguments there.
  EXPECT_EQ(unreadable.out, "");
  EXPECT_EQ(unreadable.err, "veldra: cannot open nope.yml: No such file or directory\n");
}

// Without -o the converter is told to write the default database name.
TEST(CliSigmaFull, DefaultDatabaseName) {
  veldra_run r = run_veldra({{"sigma", "compile", "--full", "rule.yml"}, "", fixtures(),
                             {{"VELDRA_PYTHON", fixtures() + "/fake_converter.sh"}}});
  EXPECT_EQ(r.status, 0);
  // Without -o, the default name rules.sigmac is handed to the converter, relative to the working
  // directory.
  EXPECT_EQ(r.out, "-m sigma.backends.libtallis.cli -o rules.sigmac -- rule.yml\n");
}

// The commands that read a rulebase and samples line by line never run over
// part of them: a zero byte in either is refused with exit 3, naming the
// line (normalize reads its samples as a stream and keeps such a byte in its
// line; its test covers that).
TEST(CliInput, ZeroByteIsRefusedNamingTheLine) {
  temp_dir d;
  // A valid rulebase and sample file, so each case below has exactly one file holding the zero
  // byte.
  spill(d / "r.rb", "version=2\nrule=:%a:word%\n");
  spill(d / "nul.rb", std::string("version=2\nrule=:%a:word%\n# \0 x\nrule=:b\n", 39));
  spill(d / "s.log", "x\n");
  spill(d / "nul.log", std::string("x\n\ny\0z\nw\n", 9));
  const std::string in_line_3 = " holds a zero byte in line 3; it is not text and is refused\n";
  struct zero_case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"check", "-r", d / "r.rb", "-s", d / "nul.log"}, "veldra: " + d / "nul.log" + in_line_3},
      {{"check", "-r", d / "nul.rb", "-s", d / "s.log"}, "veldra: " + d / "nul.rb" + in_line_3},
      {{"extract", "-r", d / "r.rb", "-s", d / "nul.log"}, "veldra: " + d / "nul.log" + in_line_3},
      {{"extract", "-r", d / "nul.rb", "-s", d / "s.log"}, "veldra: " + d / "nul.rb" + in_line_3},
      {{"normalize", "-r", d / "nul.rb", "-s", d / "s.log"}, "veldra: " + d / "nul.rb" + in_line_3},
      {{"ecs", "-r", d / "nul.rb"}, "veldra: " + d / "nul.rb" + in_line_3},
      {{"explain", "-r", d / "nul.rb", "--line", "x"}, "veldra: " + d / "nul.rb" + in_line_3},
      {{"sigma", "match", "--sigmac", d / "r.sigmac", "--events", d / "nul.log"},
       "veldra: " + d / "nul.log" + in_line_3},
      {{"sigma", "correlate", "--sigmac", d / "r.sigmac", "--corr", d / "r.sigmac.corr.json", "--events",
        d / "nul.log"},
       "veldra: " + d / "nul.log" + in_line_3},
  };
  // A compiled rule is needed so that sigma match and correlate get past loading their .sigmac and
  // reach the events file; ASSERT stops the test if the compile fails.
  spill(d / "r.yml", "title: t\nid: 1\nlogsource:\n  product: linux\ntaxonomy: ecs\ndetection:\n"
                     "  sel:\n    user.name: x\n  condition: sel\n");
  ASSERT_EQ(run_veldra({{"sigma", "compile", d / "r.yml", "-o", d / "r.sigmac"}, "", "", {}}).status, 0);
  // correlate also needs a --corr file before it reads events; an empty JSON object is enough
  // here.
  spill(d / "r.sigmac.corr.json", "{}");
  for (const zero_case &c : cases) {
    // No working directory is given, since every path lives in the temporary directory and is
    // passed in full.
    veldra_run r = run_veldra({c.args, "", "", {}});
    // On failure, the command word and the expected message say which case broke.
    EXPECT_EQ(r.status, 3) << c.args[0] << " " << c.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // From standard input the same, named "stdin".
  std::string hidden = std::string("# x\n") + '\0' + "version=2\n";
  veldra_run r = run_veldra({{"check", "-r", "-", "-s", "samples.log"}, hidden, fixtures(), {}});
  EXPECT_EQ(r.status, 3);
  // Here the message says "stdin", while the version message for a rulebase read from standard
  // input names it "-".
  EXPECT_EQ(r.err, "veldra: stdin holds a zero byte in line 2; it is not text and is refused\n");
}

// An unreadable file (permissions) gives the open message; root reads
// everything, so this only runs for other users.
TEST(CliInput, UnreadableFile) {
  // A skipped test is reported as skipped, not passed, so a root run shows the case was not
  // exercised.
  if (geteuid() == 0) GTEST_SKIP() << "root can read any file";
  temp_dir d;
  spill(d / "secret.rb", "version=2\n");
  // Mode 0 clears every permission bit, so opening the file for reading fails with EACCES for the
  // owner too.
  chmod((d / "secret.rb").c_str(), 0);
  // The samples path "x" does not exist either, yet the rulebase message is expected, so the
  // rulebase must be opened before the samples.
  veldra_run r = run_veldra({{"check", "-r", d / "secret.rb", "-s", "x"}, "", "", {}});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "veldra: cannot open " + (d / "secret.rb") + ": Permission denied\n");
}

}  // namespace
