// End to end: `veldra spec` and `veldra triad` as a user runs them: exact
// messages and exit statuses, no output left by a refusal, and a kit that
// reads back (meta.yaml through a YAML parser) and is never left mixed.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <set>
#include <string>

#include "../core/yaml_read.h"
#include "run_veldra.h"

namespace {

// Wraps run_veldra so each call passes only the arguments and the text fed on standard input; the
// result holds the exit status, standard output and standard error that every test compares.
veldra_run run(const std::vector<std::string> &args, const std::string &stdin_text = "") {
  return run_veldra({args, stdin_text, "", {}});
}

// stat follows symbolic links, so a dangling link reads as absent; the refusal tests use this to
// show no output path was left behind.
bool exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// The names in a directory, dot files included.
std::set<std::string> listing(const std::string &dir) {
  // A directory that cannot be opened gives an empty set rather than an error; "." and ".." are
  // skipped so the set equals exactly the files a kit holds.
  std::set<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.insert(e->d_name);
    closedir(d);
  }
  return names;
}

// The spec whose rulebase is k_rulebase: the segments become one rule= line, and each annotation
// becomes an annotate= line in the spec's order.
const char k_spec[] =
    R"({"tag":"linux_sshd","segments":[{"literal":"Failed password for "},{"field":"user.name"},)"
    R"({"literal":" from "},{"field":"source.ip","type":"ipv4"}],)"
    R"("annotations":{"event.category":"authentication","event.outcome":"failure",)"
    R"("event.severity":"high"}})";

// user.name carries no type in k_spec and comes out as :word, while source.ip keeps its ipv4 type.
const char k_rulebase[] = "version=2\n"
                          "rule=linux_sshd:Failed password for %user.name:word% from "
                          "%source.ip:ipv4%\n"
                          "annotate=linux_sshd:+event.category=\"authentication\"\n"
                          "annotate=linux_sshd:+event.outcome=\"failure\"\n"
                          "annotate=linux_sshd:+event.severity=\"high\"\n";

TEST(SpecFlow, WritesTheRulebase) {
  temp_dir t;
  spill(t / "spec.json", k_spec);
  veldra_run r = run({"spec", "--spec", t / "spec.json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, k_rulebase);
  EXPECT_EQ(r.err, "");

  // "--spec -" reads the spec from standard input; with -o the rulebase goes only to the file, so
  // standard output stays empty.
  r = run({"spec", "--spec", "-", "-o", t / "out.rb"}, k_spec);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(slurp(t / "out.rb"), k_rulebase);
}

TEST(SpecFlow, RefusalsLeaveNoFile) {
  temp_dir t;
  spill(t / "bad.json", R"({"tag":"t","segments":[{"field":"srcip"}]})");
  // k_spec with a zero byte inserted after its first 20 bytes, which is why the expected message
  // names offset 20.
  std::string nul = std::string(k_spec, 20) + '\0' + (k_spec + 20);
  spill(t / "nul.json", nul);
  // Each case pairs arguments with the exact standard error; a trailing --spec that has no value
  // is reported as an unknown option, not as a missing --spec.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"spec"}, "veldra: spec needs --spec\n"},
      {{"spec", "-o", t / "out.rb"}, "veldra: spec needs --spec\n"},
      {{"spec", "-o", t / "out.rb", "--spec"}, "veldra: unknown option '--spec'\n"},
      {{"spec", "--spec", t / "bad.json", "-o", t / "out.rb"},
       "veldra: segment 0: field 'srcip' is not in ECS 9.5.0\n"},
      {{"spec", "--spec", t / "nul.json", "-o", t / "out.rb"},
       "veldra: " + t / "nul.json" +
           " holds a zero byte at offset 20; it is not text and is refused\n"},
      {{"spec", "--spec", t / "missing.json", "-o", t / "out.rb"},
       "veldra: cannot open " + t / "missing.json" + ": No such file or directory\n"},
  };
  for (const Case &c : cases) {
    veldra_run r = run(c.args);
    // Every refusal exits 3 and leaves no out.rb, even when -o was given before the error was
    // found.
    EXPECT_EQ(r.status, 3) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(exists(t / "out.rb")) << c.err;
  }
}

TEST(TriadFlow, WritesAKitThatReadsBackAndRebuildsTheSame) {
  temp_dir t;
  // The rulebase as spec writes it, without its last newline.
  spill(t / "in.rb", std::string(k_rulebase, sizeof k_rulebase - 2));
  // The label holds double quotes, so meta.yaml must escape them for the YAML reader to return
  // them unchanged.
  veldra_run r = run({"triad", "-r", t / "in.rb", "-o", t / "kit", "--label", "SSH \"gate\""});
  ASSERT_EQ(r.status, 0) << r.err;
  // The kit id expected here is the tag linux_sshd with its underscore turned into a hyphen.
  EXPECT_EQ(r.out, "wrote parser.rulebase and meta.yaml for linux-sshd in " + t / "kit" + "\n");
  EXPECT_EQ(listing(t / "kit"), (std::set<std::string>{"meta.yaml", "parser.rulebase"}));
  EXPECT_EQ(slurp(t / "kit/parser.rulebase"), k_rulebase);
  const std::string meta = slurp(t / "kit/meta.yaml");
  ynode y;
  std::string err;
  // On a parse failure, the reader's error and the whole meta.yaml text are printed.
  ASSERT_TRUE(yaml_read(meta, &y, &err)) << err << "\n" << meta;
  EXPECT_EQ(y["id"].scalar, "linux-sshd");
  EXPECT_EQ(y["title"].scalar, "SSH \"gate\"");
  EXPECT_EQ(y["ocsf"]["class"].scalar, "3002");
  // Compared as a vector, so both the order and the contents of the entity keys are fixed.
  EXPECT_EQ(y["entity_keys"].scalars(),
            (std::vector<std::string>{"src_host:source.ip", "user:user.name", "outcome:event.outcome:auth"}));
  EXPECT_EQ(y["collection"]["path"].scalar, "/var/log/auth.log");

  // The kit's own rulebase (a copy: the kit's file is an output) gives the
  // same kit; an existing kit is replaced.
  spill(t / "again.rb", slurp(t / "kit/parser.rulebase"));
  // The input is a copy because naming the kit's own parser.rulebase would make an output also an
  // input, which veldra refuses.
  r = run({"triad", "-r", t / "again.rb", "-o", t / "kit", "--label", "SSH \"gate\""});
  ASSERT_EQ(r.status, 0) << r.err;
  // A byte-identical meta.yaml shows that a rebuild from the kit's rulebase gives the same kit and
  // leaves no extra files.
  EXPECT_EQ(slurp(t / "kit/meta.yaml"), meta);
  EXPECT_EQ(listing(t / "kit"), (std::set<std::string>{"meta.yaml", "parser.rulebase"}));
}

TEST(TriadFlow, RefusalsLeaveNoKit) {
  temp_dir t;
  spill(t / "ok.rb", k_rulebase);
  spill(t / "v1.rb", "rule=:%user.name:word%\n");
  // A zero byte after the first 30 bytes of the rulebase, matching the offset 30 in its expected
  // message.
  spill(t / "nul.rb", std::string(k_rulebase, 30) + '\0' + (k_rulebase + 30));
  spill(t / "noecs.rb", "version=2\nrule=acme_box:%srcip:word%\n");
  spill(t / "inc.rb", std::string(k_rulebase) + "include=more.rb\n");
  // A rule with a category and an outcome but no severity annotation, which triad refuses as a
  // detection rule.
  spill(t / "detect.rb", "version=2\nrule=ssh_fail:%source.ip:ipv4%\n"
                         "annotate=ssh_fail:+event.category=\"authentication\"\n"
                         "annotate=ssh_fail:+event.outcome=\"failure\"\n");
  const std::string kit = t / "kit";
  // Shared by the bad --facility case and the relative --input-path case.
  const std::string build_msg =
      "veldra: failed to build the exchange kit (set --source-id techno-product, e.g. "
      "linux-sshd; facility is [a-z0-9], path is absolute, input-type is imfile/imudp/imtcp)\n";
  // The status column separates the outcomes: 3 for usage errors and refusals, 5 for a rulebase
  // that is not version=2, and 6 for a failed ECS lint.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"triad"}, 3, "veldra: triad needs --rulebase and --out\n"},
      {{"triad", "-r", t / "ok.rb"}, 3, "veldra: triad needs --rulebase and --out\n"},
      {{"triad", "-r", t / "ok.rb", "--out"}, 3, "veldra: unknown option '--out'\n"},
      {{"triad", "-r", t / "v1.rb", "-o", kit}, 5,
       "veldra: " + t / "v1.rb" +
           " is not a version=2 rulebase; it must be migrated before either engine can load it\n"},
      {{"triad", "-r", t / "nul.rb", "-o", kit}, 3,
       "veldra: " + t / "nul.rb" + " holds a zero byte at offset 30; it is not text and is refused\n"},
      {{"triad", "-r", t / "ok.rb", "-o", kit, "--source-id", "sshd"}, 3,
       "veldra: --source-id must be techno-product (linux-sshd); the index is "
       "customer-techno-product\n"},
      {{"triad", "-r", t / "noecs.rb", "-o", kit}, 6,
       "veldra: ECS lint failed; triad export refused\n"
       "  field 'srcip' is not in ECS 9.5.0\n"
       "  no event.category (field or annotate=)\n"
       "  no entity-capable field (address, account, host, domain, or hash)\n"},
      {{"triad", "-r", t / "ok.rb", "-o", kit, "--facility", "LOCAL0"}, 3, build_msg},
      {{"triad", "-r", t / "ok.rb", "-o", kit, "--input-type", "imudp", "--input-path", "08"}, 3,
       build_msg},
      {{"triad", "-r", t / "detect.rb", "-o", kit}, 3,
       "veldra: ssh_fail: is a detection rule and has no lexicon severity (log.level is not a "
       "band)\n"},
      {{"triad", "-r", t / "inc.rb", "-o", kit}, 3,
       "veldra: the rulebase has include= lines, and an exchange kit carries parser.rulebase "
       "alone; inline the included rules first\n"},
      {{"triad", "-r", t / "ok.rb", "-o", kit, "--label", "two\nlines"}, 3,
       "veldra: --label must be printable UTF-8 text (no control bytes, DEL or invalid UTF-8)\n"},
      {{"triad", "-r", t / "ok.rb", "-o", kit, "--label", "bad \xff byte"}, 3,
       "veldra: --label must be printable UTF-8 text (no control bytes, DEL or invalid UTF-8)\n"},
      {{"triad", "-r", t / "ok.rb", "-o", t / "ok.rb/kit"}, 3,
       "veldra: cannot create " + t / "ok.rb/kit" + ": Not a directory\n"},
  };
  // Besides its own status and message, each case must print nothing to standard output and create
  // no kit directory at all.
  for (const Case &c : cases) {
    veldra_run r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(exists(kit)) << c.err;
  }
  // --allow-non-ecs exports what the lint refuses.
  veldra_run r = run({"triad", "-r", t / "noecs.rb", "-o", kit, "--allow-non-ecs"});
  // noecs.rb fails the lint in the case above, yet --allow-non-ecs exits 0 and writes the kit.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(exists(kit + "/meta.yaml"));
}

TEST(TriadFlow, AFailedWriteLeavesTheOldKitWhole) {
  temp_dir t;
  spill(t / "ok.rb", k_rulebase);
  // A kit already in place, so the test can show that a failed rebuild keeps it.
  ASSERT_EQ(mkdir((t / "kit").c_str(), 0755), 0);
  spill(t / "kit/parser.rulebase", "old rulebase\n");
  // meta.yaml cannot be written: the new parser.rulebase must not land alone.
  ASSERT_EQ(mkdir((t / "kit/meta.yaml").c_str(), 0755), 0);
  veldra_run r = run({"triad", "-r", t / "ok.rb", "-o", t / "kit"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "veldra: cannot write " + t / "kit/meta.yaml" + ": Is a directory\n");
  EXPECT_EQ(r.out, "");
  // The old parser.rulebase is untouched, so the new one was not put in place before the write of
  // meta.yaml failed.
  EXPECT_EQ(slurp(t / "kit/parser.rulebase"), "old rulebase\n");
  // No temporary or partial files are left in the kit directory.
  EXPECT_EQ(listing(t / "kit"), (std::set<std::string>{"meta.yaml", "parser.rulebase"}));
}

} // namespace
