// Rules as published in the SigmaHQ repository (fixtures/sigmahq, copied with
// their source, commit and licence) compiled through their pipelines give the
// same database as the same rules rewritten to ECS by hand (fixtures/sigmahq/
// ecs): the same predicates, values, conditions and routing, byte for byte.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "../cli/run_veldra.h"

namespace {

const std::string kDir = std::string(VELDRA_TEST_DIR) + "/fixtures/sigmahq/";

struct shape {
  const char *file;     // the published rule
  const char *pipeline; // the pipeline its family needs
  const char *what;     // what the shape exercises
};

const shape kShapes[] = {
    {"proc_creation_win_findstr_subfolder_search.yml", "ecs_windows",
     "list of mappings, windash, 'all of' pattern, block-scalar description"},
    {"proc_creation_win_7zip_password_compression.yml", "ecs_windows",
     "Description and OriginalFileName to process.pe.*"},
    {"net_connection_win_certutil_initiated_connection.yml", "ecs_windows",
     "Initiated 'true' to network.direction egress, a list of numbers"},
    {"dns_query_win_appinstaller.yml", "ecs_windows", "two keys on one field (AND)"},
    {"proc_creation_lnx_at_command.yml", "ecs_unix", "Linux process_creation"},
    {"lnx_auditd_disable_aslr_protection.yml", "ecs_auditd",
     "auditd type, SYSCALL, a0..a2, a trailing comment"},
    {"proxy_downloadcradle_webdav.yml", "ecs_proxy", "proxy c-useragent, cs-method"},
    {"web_path_traversal_exploitation_attempt.yml", "ecs_proxy", "webserver cs-uri-query"},
    {"net_dns_mal_cobaltstrike.yml", "ecs_dns", "dns query, '1 of selection*'"},
    {"zeek_dce_rpc_potential_petit_potam_efs_rpc_call.yml", "ecs_zeek", "Zeek service dce_rpc"},
};

veldra_run compile(const temp_dir &d, std::vector<std::string> args) {
  args.insert(args.begin(), {"sigma", "compile"});
  return run_veldra({args, "", d.path, {}});
}

TEST(SigmaSameDetections, PublishedRulesThroughTheirPipelineMatchTheHandRewrittenEcsRules) {
  temp_dir d;
  std::string all_published, all_ecs;
  for (const shape &s : kShapes) {
    const std::string published = kDir + s.file, ecs = kDir + "ecs/" + s.file;
    veldra_run r = compile(d, {published, "--pipeline", s.pipeline, "-o", "p.sigmac"});
    ASSERT_EQ(r.status, 0) << s.file << ": " << r.err;
    EXPECT_EQ(r.err, "") << s.file;
    r = compile(d, {ecs, "-o", "e.sigmac"});
    ASSERT_EQ(r.status, 0) << s.file << " (ECS): " << r.err;
    const std::string p = slurp(d / "p.sigmac"), e = slurp(d / "e.sigmac");
    EXPECT_FALSE(p.empty());
    EXPECT_TRUE(p == e) << s.file << " (" << s.what << "): the databases differ";
    all_published += "---\n" + slurp(published);
    all_ecs += "---\n" + slurp(ecs);
  }
  // All the families in one database, every pipeline given: each rule takes
  // only the mappings of its own logsource.
  spill(d / "all.yml", all_published);
  spill(d / "all_ecs.yml", all_ecs);
  veldra_run r = compile(d, {"all.yml", "--pipeline", "ecs_windows", "--pipeline", "ecs_unix",
                             "--pipeline", "ecs_auditd", "--pipeline", "ecs_proxy", "--pipeline",
                             "ecs_dns", "--pipeline", "ecs_zeek", "--pipeline", "ecs_firewall",
                             "-o", "all.sigmac"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = compile(d, {"all_ecs.yml", "-o", "all_ecs.sigmac"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(slurp(d / "all.sigmac") == slurp(d / "all_ecs.sigmac"));
}

// A published rule with a field its pipeline does not map is refused, naming
// the rule, the selection and the field, and nothing is written.
TEST(SigmaSameDetections, AnUnmappedFieldOfAPublishedRuleIsNamed) {
  temp_dir d;
  veldra_run r = compile(d, {kDir + "net_firewall_cleartext_protocols.yml", "--pipeline",
                             "ecs_firewall", "-o", "f.sigmac"});
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("(\"Cleartext Protocol Usage\"), line 88: selection 'selection_allow2': "
                       "field 'blocked' is mapped by no pipeline (ecs_firewall) and is not an ECS "
                       "name"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(access((d / "f.sigmac").c_str(), F_OK), -1);
}

} // namespace
