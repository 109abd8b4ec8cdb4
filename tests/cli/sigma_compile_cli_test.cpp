// `veldra sigma compile` and `veldra sigma lint` run end to end: files
// written, messages, exit statuses, and no output file after a failure.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "run_veldra.h"
#include "sigma/sigma_format.h"

namespace {

// One ECS-taxonomy rule selecting user.name: root, named root_login so the correlation document
// appended below can refer to it.
const std::string kRule =
    "title: Root login\nname: root_login\ntaxonomy: ecs\nlevel: high\nhark_verdict: alert\n"
    "# hark-tier: STRONG\nlogsource:\n  product: linux\n  service: sshd\n"
    "detection:\n  sel:\n    user.name: root\n  condition: sel\n";
// A second YAML document after "---": an event_count correlation over root_login within 10m
// needing at least 3 events; compiled, 10m becomes 600 seconds and, with no level given, the level
// is written as medium.
const std::string kCorr =
    "---\ntitle: Many\nname: many\ncorrelation:\n  type: event_count\n  rules: root_login\n"
    "  timespan: 10m\n  condition:\n    gte: 3\n";

bool exists(const std::string &p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

TEST(CliSigmaCompile, WritesTheDatabaseAndItsCorrelationFile) {
  temp_dir d;
  spill(d / "r.yml", kRule + kCorr);
  // Relative names resolve inside the temporary directory, which is the child's working directory.
  veldra_run r = run_veldra({{"sigma", "compile", "r.yml", "-o", "out.sigmac"}, "", d.path, {}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string img = slurp(d / "out.sigmac");
  // The reported byte count must equal the size of the written database.
  EXPECT_EQ(r.out, "wrote " + std::to_string(img.size()) + " bytes\n");
  sigma_db_t db{};
  ASSERT_EQ(sigma_db_load_file((d / "out.sigmac").c_str(), &db), SIGMA_OK);
  EXPECT_EQ(db.n_rules, 1u);
  sigma_db_free(&db);
  // The database's last four bytes are the checksum that the correlation file records; memcpy
  // reads them in host byte order, as the expected text compares them.
  uint32_t crc;
  memcpy(&crc, img.data() + img.size() - 4, 4);
  // base_rule_ids [1] is the rule id root_login resolved to, the only rule in this database.
  EXPECT_EQ(slurp(d / "out.sigmac.corr.json"),
            "{\"version\":1,\"sigmac_crc32c\":" + std::to_string(crc) +
                ",\"correlations\":[{\"id\":\"many\",\"title\":\"Many\",\"type\":"
                "\"event_count\",\"base_rule_ids\":[1],\"group_by\":[],\"timespan_s\":600,"
                "\"condition\":{\"op\":\"gte\",\"count\":3},\"level\":\"medium\"}]}");

  // Without -o: rules.sigmac in the working directory and no side file.
  r = run_veldra({{"sigma", "compile", "r.yml"}, "", d.path, {}});
  ASSERT_EQ(r.status, 0) << r.err;
  // The same input compiles to identical bytes under the default name.
  EXPECT_EQ(slurp(d / "rules.sigmac"), img);
  EXPECT_FALSE(exists(d / "rules.sigmac.corr.json"));
}

// A correlation file names rules by their ids in its own database: after a
// compile without correlations it is gone, and one kept aside is refused
// beside the new database instead of firing on other rules.
TEST(CliSigmaCompile, AStaleCorrelationFileNeverFires) {
  temp_dir d;
  // A rule with no correlation that matches process.name cmd.exe.
  const std::string other =
      "title: Shell\ntaxonomy: ecs\ndetection:\n  sel:\n    process.name: cmd.exe\n"
      "  condition: sel\n";
  spill(d / "with_corr.yml", kRule + kCorr);
  spill(d / "no_corr.yml", other);
  std::string events;
  // Six events that each match the other rule but not root_login (user x); a stale file naming
  // rule id 1 with gte 3 would fire on them against the wrong rule.
  for (int i = 0; i < 6; ++i) events += "{\"process\":{\"name\":\"cmd.exe\"},\"user\":{\"name\":\"x\"}}\n";
  spill(d / "events.jsonl", events);
  // Run once with an explicit -o and once under the default database name.
  for (const char *out : {"db.sigmac", "rules.sigmac"}) {
    veldra_run r = run_veldra({{"sigma", "compile", "with_corr.yml", "-o", out}, "", d.path, {}});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string corr = std::string(out) + ".corr.json";
    ASSERT_TRUE(exists(d / corr));
    // The correlation file is copied aside before the next compile removes it.
    spill(d / "kept.corr.json", slurp(d / corr));
    // The second compile writes no correlation text (also without -o, whose
    // database is rules.sigmac): the old file goes.
    std::vector<std::string> args = {"sigma", "compile", "no_corr.yml"};
    // For rules.sigmac no -o is passed, so the default name is exercised.
    if (std::string(out) != "rules.sigmac") args.insert(args.end(), {"-o", out});
    r = run_veldra({args, "", d.path, {}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(exists(d / corr)) << out;
    // The kept copy carries the checksum of the earlier database, so it is refused beside the new
    // one.
    r = run_veldra({{"sigma", "correlate", "--sigmac", out, "--events", "events.jsonl", "--corr",
                     "kept.corr.json"},
                    "",
                    d.path,
                    {}});
    EXPECT_EQ(r.status, 3) << r.out;
    EXPECT_EQ(r.out.find("{\"ok\":false,\"error\":\"corr json rejected: it was written for "
                         "another database (checksum "),
              0u)
        << r.out;
    // No correlation result may appear once the file is refused.
    EXPECT_EQ(r.out.find("fires"), std::string::npos) << r.out;
  }
  // A correlation file of an older compile (no record of its database) is
  // taken, with a warning on standard error and in the report.
  veldra_run r = run_veldra({{"sigma", "compile", "with_corr.yml", "-o", "db.sigmac"}, "", d.path, {}});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string corr = slurp(d / "db.sigmac.corr.json");
  size_t at = corr.find("\"sigmac_crc32c\":");
  ASSERT_NE(at, std::string::npos);
  // Removes the checksum member and its trailing comma, leaving a file without a record of its
  // database.
  corr.erase(at, corr.find(',', at) + 1 - at);
  spill(d / "old.corr.json", corr);
  spill(d / "root.jsonl", "{\"user\":{\"name\":\"root\"}}\n");
  r = run_veldra({{"sigma", "correlate", "--sigmac", "db.sigmac", "--events", "root.jsonl", "--corr",
                   "old.corr.json"},
                  "",
                  d.path,
                  {}});
  EXPECT_EQ(r.status, 0) << r.err;
  // rfind from position 0 checks that standard error starts with this warning.
  EXPECT_EQ(r.err.rfind("veldra sigma correlate: warning: old.corr.json: the correlation file does "
                        "not name the database it was written for",
                        0),
            0u)
      << r.err;
  // The same warning appears in the JSON report on standard output.
  EXPECT_NE(r.out.find("\"warning\":\"the correlation file does not name"), std::string::npos);
}

TEST(CliSigmaCompile, AFailureWritesNothingAndKeepsAnEarlierDatabase) {
  temp_dir d;
  spill(d / "bad.yml", "title: t\ntaxonomy: ecs\ndetection:\n  sel:\n    f|gt: abc\n");
  veldra_run r = run_veldra({{"sigma", "compile", "bad.yml", "-o", "new.sigmac"}, "", d.path, {}});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "veldra sigma compile: document 1 (\"t\"), line 5: key 'f|gt': 'abc' is not a whole "
            "number in the 64-bit range\n");
  // A failed compile leaves no output file.
  EXPECT_FALSE(exists(d / "new.sigmac"));

  // A rule with Sigma's own field names and an unknown modifier: refused,
  // naming the line, the key and the modifier.
  spill(d / "std.yml", "title: t\ndetection:\n  sel:\n    - Image|bogus: '\\x.exe'\n"
                       "    - CommandLine|contains|all:\n        - a\n        - b\n"
                       "  condition: 1 of sel*\n");
  r = run_veldra({{"sigma", "compile", "std.yml", "-o", "std.sigmac"}, "", d.path, {}});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "veldra sigma compile: document 1 (\"t\"), line 4: key 'Image|bogus': "
                   "unsupported field modifier 'bogus'\n");
  EXPECT_FALSE(exists(d / "std.sigmac"));

  // A database already at the output path must survive a failed compile unchanged.
  spill(d / "keep.sigmac", "earlier");
  spill(d / "tabs.yml", "title: t\ndetection:\n\tsel: x\n");
  r = run_veldra({{"sigma", "compile", "tabs.yml", "-o", "keep.sigmac"}, "", d.path, {}});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err,
            "veldra sigma compile: document 1, line 3: tab in indentation (YAML indents with "
            "spaces only)\n");
  EXPECT_EQ(slurp(d / "keep.sigmac"), "earlier");

  // An output that cannot be written.
  spill(d / "r.yml", kRule);
  // An absolute output path under directories that do not exist.
  r = run_veldra({{"sigma", "compile", "r.yml", "-o", d / "no/such/dir/x.sigmac"}, "", d.path, {}});
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("veldra sigma compile: write failed\n"), std::string::npos) << r.err;

  // Binary input.
  std::string binary(300, '\0');
  // 300 bytes computed from their index; the check needs only the message, not which byte triggers
  // it.
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 37 + 1);
  spill(d / "b.yml", binary);
  r = run_veldra({{"sigma", "compile", "b.yml", "-o", "b.sigmac"}, "", d.path, {}});
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("this is not a YAML text"), std::string::npos) << r.err;
  EXPECT_FALSE(exists(d / "b.sigmac"));

  // A valid rule followed by a zero byte and more text.
  spill(d / "z.yml", kRule + std::string(1, '\0') + "junk");
  r = run_veldra({{"sigma", "compile", "z.yml", "-o", "z.sigmac"}, "", d.path, {}});
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("veldra sigma compile: z.yml holds a zero byte; this is not a YAML text\n"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(exists(d / "z.sigmac"));
}

TEST(CliSigmaLint, PrintsTheMarksAsOneJsonLine) {
  temp_dir d;
  spill(d / "r.yml", kRule);
  // The linux-sshd source agrees with the rule's logsource, so there are no marks.
  veldra_run r = run_veldra({{"sigma", "lint", "r.yml", "--source-id", "linux-sshd"}, "", d.path, {}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"ok\":true,\"marks\":[]}\n");
  // The windows-security source does not agree with linux/sshd, which gives one ecs-warn mark on
  // the logsource token while the exit status stays 0.
  r = run_veldra({{"sigma", "lint", "r.yml", "--source-id", "windows-security"}, "", d.path, {}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "{\"ok\":true,\"marks\":[{\"kind\":\"ecs-warn\",\"token\":\"logsource\",\"msg\":"
            "\"logsource product/service may not match this source_id; matcher routes on "
            "techno/product\"}]}\n");
  EXPECT_EQ(r.err, "");
}

// A rule as published: Sigma's own field names, no taxonomy.
const std::string kSigmaRule =
    "title: Whoami\nlogsource:\n  category: process_creation\n  product: windows\n"
    "detection:\n  selection:\n    Image|endswith: '\\whoami.exe'\n"
    "    CommandLine|contains: /all\n  condition: selection\nlevel: low\n";

TEST(CliSigmaPipeline, BuiltInPipelinesMapRulesAsPublished) {
  temp_dir d;
  spill(d / "r.yml", kSigmaRule);
  // Without a pipeline the rule compiles with its field names as written,
  // and fires on an event that carries them.
  veldra_run r = run_veldra({{"sigma", "compile", "r.yml", "-o", "r.sigmac"}, "", d.path, {}});
  EXPECT_EQ(r.status, 0) << r.err;
  // The first event carries the Sigma names, the second the ECS names; only the first can match
  // the unmapped rule.
  spill(d / "e.jsonl", "{\"Image\":\"C:\\\\Windows\\\\whoami.exe\",\"CommandLine\":\"whoami /all\"}\n"
                       "{\"process\":{\"executable\":\"C:\\\\whoami.exe\",\"command_line\":\"whoami /all\"}}\n");
  r = run_veldra({{"sigma", "match", "--sigmac", "r.sigmac", "--events", "e.jsonl"}, "", d.path, {}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"n_events\":2"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"kpi\":{\"hits\":1,"), std::string::npos) << r.out;
  // Removed so the exists check below shows whether the failing compile wrote anything.
  std::filesystem::remove(d / "r.sigmac");
  // A pipeline whose conditions do not hold for the rule maps nothing: every
  // unmapped Sigma field is named, with the rule and the selection.
  r = run_veldra({{"sigma", "compile", "r.yml", "--pipeline", "ecs_unix", "-o", "r.sigmac"}, "",
                  d.path, {}});
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("document 1 (\"Whoami\"), line 7: selection 'selection': field 'Image' "
                       "is mapped by no pipeline (ecs_unix) and is not an ECS name"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(exists(d / "r.sigmac"));
  // --allow-unmapped keeps the field as written, with a warning.
  r = run_veldra({{"sigma", "compile", "r.yml", "--pipeline", "ecs_unix", "--allow-unmapped", "-o",
                   "r.sigmac"}, "", d.path, {}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("warning: document 1 (\"Whoami\"), line 8: selection 'selection': field "
                       "'CommandLine' is mapped by no pipeline"),
            std::string::npos)
      << r.err;
  // The Windows pipeline maps both fields; the lint then has nothing to say
  // about taxonomy or fields.
  r = run_veldra({{"sigma", "compile", "r.yml", "--pipeline", "ecs_unix", "--pipeline=ecs_windows",
                   "-o", "r.sigmac"}, "", d.path, {}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  sigma_db_t db{};
  ASSERT_EQ(sigma_db_load_file((d / "r.sigmac").c_str(), &db), SIGMA_OK);
  std::vector<std::string> fields;
  // Field names are read from the string pool by offset and length to check what the database
  // holds.
  for (uint32_t i = 0; i < db.n_fields; ++i)
    fields.emplace_back(db.strpool + db.fields[i].off, db.fields[i].len);
  sigma_db_free(&db);
  EXPECT_NE(std::find(fields.begin(), fields.end(), "process.executable"), fields.end());
  EXPECT_NE(std::find(fields.begin(), fields.end(), "process.command_line"), fields.end());
  // The Sigma name is replaced, not kept beside its mapping.
  EXPECT_EQ(std::find(fields.begin(), fields.end(), "Image"), fields.end());
  r = run_veldra({{"sigma", "lint", "r.yml", "--pipeline", "ecs_windows"}, "", d.path, {}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("taxonomy"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("rule-error"), std::string::npos) << r.out;
  // ecs_dns maps neither field, so lint reports the compile error as a rule-error mark whose
  // message is JSON-escaped (the \" quotes).
  r = run_veldra({{"sigma", "lint", "r.yml", "--pipeline", "ecs_dns"}, "", d.path, {}});
  EXPECT_NE(r.out.find("{\"kind\":\"rule-error\",\"token\":\"document 1\",\"msg\":\"document 1 "
                       "(\\\"Whoami\\\"), line 7: selection 'selection': field 'Image' is mapped "
                       "by no pipeline (ecs_dns)"),
            std::string::npos)
      << r.out;
  // The same finding becomes an ecs-warn mark instead of a rule-error.
  r = run_veldra({{"sigma", "lint", "r.yml", "--pipeline", "ecs_dns", "--allow-unmapped"}, "",
                  d.path, {}});
  EXPECT_NE(r.out.find("{\"kind\":\"ecs-warn\",\"token\":\"document 1\",\"msg\":\"document 1 "
                       "(\\\"Whoami\\\"), line 7: selection 'selection': field 'Image'"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("rule-error"), std::string::npos) << r.out;
}

TEST(CliSigmaPipeline, ABadPipelineIsAnErrorNamingFileAndLineAndNothingIsWritten) {
  const std::string head = "name: p\npriority: 10\ntransformations:\n";
  const std::string map = "  - type: field_name_mapping\n    mapping:\n";
  struct {
    const char *what;
    std::string text, message;
  } cases[] = {
      {"not YAML", head + "  - type: [\n", "p.yml, line 5: did not find expected node content"},
      {"unknown transformation", head + "  - type: drop_detection_item\n    mapping: {a: b.c}\n",
       "p.yml, line 4: unknown transformation type 'drop_detection_item'"},
      {"unknown condition", head + map + "      Image: process.executable\n"
                                         "    rule_conditions:\n      - type: processing_item\n",
       "p.yml, line 8: unknown rule condition type 'processing_item'"},
      {"unknown field condition", head + map + "      Image: process.executable\n"
                                               "    field_name_conditions:\n"
                                               "      - type: exclude_fields\n",
       "p.yml, line 8: unknown field name condition type 'exclude_fields'"},
      {"empty target", head + map + "      Image: ''\n",
       "p.yml, line 6: 'Image' is mapped to an empty name"},
      {"non-ECS target", head + map + "      Image: ProcessPath\n",
       "p.yml, line 6: 'Image' is mapped to 'ProcessPath', which is not an ECS field name"},
      {"loop", head + map + "      a.b: c.d\n      c.d: a.b\n",
       "p.yml, line 6: 'a.b' is mapped to 'c.d', which line 7 maps again"},
      {"unknown key", head + map + "      Image: process.executable\n    rule_cond_linking: any\n",
       "p.yml, line 7: unsupported transformation key 'rule_cond_linking'"},
      {"no transformations", "name: p\n", "p.yml, line 1: the pipeline has no 'transformations'"},
  };
  temp_dir d;
  spill(d / "r.yml", kSigmaRule);
  // For each case both compile and lint must fail with status 3, name the file as given
  // ("./p.yml") with the line, and print nothing on standard output.
  for (const auto &k : cases) {
    spill(d / "p.yml", k.text);
    for (const char *sub : {"compile", "lint"}) {
      std::vector<std::string> args = {"sigma", sub, "r.yml", "--pipeline", "./p.yml"};
      if (std::string(sub) == "compile") args.insert(args.end(), {"-o", "r.sigmac"});
      veldra_run r = run_veldra({args, "", d.path, {}});
      EXPECT_EQ(r.status, 3) << k.what;
      EXPECT_NE(r.err.find("veldra sigma " + std::string(sub) + ": ./" + k.message),
                std::string::npos)
          << k.what << ": " << r.err;
      EXPECT_EQ(r.out, "") << k.what;
    }
    // No database is written after any of the failures.
    EXPECT_FALSE(exists(d / "r.sigmac")) << k.what;
  }
  // An unknown built-in name is refused, and the message lists the built-in pipelines in
  // alphabetical order.
  veldra_run r = run_veldra({{"sigma", "compile", "r.yml", "--pipeline", "ecs_nowhere"}, "",
                             d.path, {}});
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("unknown pipeline 'ecs_nowhere' (built in: ecs_auditd, ecs_dns, "
                       "ecs_firewall, ecs_proxy, ecs_unix, ecs_windows, ecs_zeek"),
            std::string::npos)
      << r.err;
  // A name that is not built in is read as a file, and an unreadable one is an error.
  r = run_veldra({{"sigma", "compile", "r.yml", "--pipeline", "missing.yml"}, "", d.path, {}});
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("missing.yml: cannot read"), std::string::npos) << r.err;
}

} // namespace
