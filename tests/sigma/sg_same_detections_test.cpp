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

// Compiles the published rule as written and runs `sigma match --jsonl` over
// the events: each of `fire` must fire it, none of `quiet`.
void expect_fires(const temp_dir &d, const char *file, const std::vector<std::string> &fire,
                  const std::vector<std::string> &quiet) {
  veldra_run r = compile(d, {kDir + file, "-o", "r.sigmac"});
  ASSERT_EQ(r.status, 0) << file << ": " << r.err;
  std::string events;
  for (const std::string &e : fire) events += e + "\n";
  for (const std::string &e : quiet) events += e + "\n";
  spill(d / "e.jsonl", events);
  r = run_veldra({{"sigma", "match", "--sigmac", "r.sigmac", "--events", "e.jsonl", "--jsonl"},
                  "", d.path, {}});
  ASSERT_EQ(r.status, 0) << r.err;
  for (size_t i = 0; i < fire.size() + quiet.size(); ++i) {
    const bool hit = r.out.find("{\"event\":" + std::to_string(i) + ",") != std::string::npos;
    EXPECT_EQ(hit, i < fire.size()) << file << " event " << i << ": "
                                    << (i < fire.size() ? fire[i] : quiet[i - fire.size()]);
  }
}

// Published rules compiled as written (no pipeline, Sigma's own names) fire
// on hand-written events that carry those names where Sigma says, and stay
// quiet elsewhere: a selection of 36 values, fieldref, and base64offset
// beside hand-spelled UTF-16LE base64 (shapes refused before).
TEST(SigmaSameDetections, PublishedRulesAsWrittenFireOnEventsInSigmasNames) {
  struct {
    const char *file;
    std::vector<std::string> fire, quiet; // events, one JSON object each
  } cases[] = {
      {"dns_query_win_tor_onion_domain_query.yml",
       {R"({"QueryName":"abc.TOR2WEB.io"})", R"({"QueryName":"x.onion.city"})"},
       {R"({"QueryName":"example.com"})", R"({"QueryName":".onion.city.example.com"})"}},
      {"file_delete_win_delete_own_image.yml",
       {R"({"Image":"C:\\Temp\\x.exe","TargetFilename":"c:\\temp\\X.EXE"})"},
       {R"({"Image":"C:\\Temp\\x.exe","TargetFilename":"C:\\Temp\\y.exe"})",
        R"({"TargetFilename":"C:\\Temp\\x.exe"})"}},
      {"proc_creation_win_powershell_base64_frombase64string.yml",
       // "x = [Convert]::FromBase64String(s)" in base64, and "::FromBase64String("
       // as UTF-16LE base64, the form the rule spells out by hand.
       {R"({"CommandLine":"powershell -c eCA9IFtDb252ZXJ0XTo6RnJvbUJhc2U2NFN0cmluZyhzKQ=="})",
        R"({"CommandLine":"powershell -enc OgA6AEYAcgBvAG0AQgBhAHMAZQA2ADQAUwB0AHIAaQBuAGcAKAA="})"},
       {R"j({"CommandLine":"powershell -c [Convert]::FromBase64String(s)"})j",
        R"({"CommandLine":"powershell -c Z2V0LWRhdGU="})"}},
  };
  temp_dir d;
  for (const auto &c : cases) expect_fires(d, c.file, c.fire, c.quiet);
}

// A Windows event as the event log writes it: Sysmon (EventID 1, 3, 23 ...)
// or Security, its fields in EventData.
std::string win(const char *channel, int id, const std::string &data) {
  return std::string(R"({"Event":{"System":{"Provider":{"#attributes":{"Name":"P"}},"EventID":)") +
         std::to_string(id) + R"(,"Channel":")" + channel + R"("},"EventData":{)" + data + "}}}";
}
const char *const kSysmon = "Microsoft-Windows-Sysmon/Operational";

// Published rules compiled as written fire on Windows events in their nested
// form where Sigma says and stay quiet elsewhere: two keys on one field,
// keywords, windash, base64offset, fieldref, and the logsource conditions
// (a process creation is Sysmon's 1 or Security's 4688 with the image in
// NewProcessName; a network connection is Sysmon's 3).
TEST(SigmaSameDetections, PublishedRulesFireOnWindowsEventsAsWritten) {
  const std::string aspnet = R"("Image":"C:\\Windows\\Microsoft.NET\\Framework64\\v4.0\\aspnet_compiler.exe")";
  const std::string certutil = R"("Image":"C:\\Windows\\System32\\certutil.exe","Initiated":"true")";
  struct {
    const char *file;
    std::vector<std::string> fire, quiet;
  } cases[] = {
      {"proc_creation_win_aspnet_compiler_exectuion.yml",
       {win(kSysmon, 1, aspnet),
        win("Security", 4688, R"("NewProcessName":"C:\\Windows\\Microsoft.NET\\Framework\\aspnet_compiler.exe")")},
       {win(kSysmon, 3, aspnet), win("Security", 4688, aspnet),
        win(kSysmon, 1, R"("Image":"C:\\Temp\\aspnet_compiler.exe")"),
        win(kSysmon, 1, R"("Image":"C:\\Windows\\Microsoft.NET\\Framework\\csc.exe")")}},
      {"win_alert_mimikatz_keywords.yml",
       {win("Security", 4688, R"("CommandLine":"m.exe PRIVILEGE::DEBUG exit")"),
        win(kSysmon, 11, R"("TargetFilename":"C:\\Temp\\mimilib.dll")")},
       {win(kSysmon, 15, R"("TargetFilename":"C:\\Temp\\mimilib.dll")"),
        win(kSysmon, 1, R"("CommandLine":"privilege debug")")}},
      {"proc_creation_win_lolbin_unregmp2.yml",
       {win(kSysmon, 1, R"("Image":"C:\\Windows\\System32\\unregmp2.exe","CommandLine":"unregmp2.exe -HideWMP")"),
        win(kSysmon, 1, R"("OriginalFileName":"unregmp2.exe","CommandLine":"x \u2013HideWMP")")},
       {win(kSysmon, 1, R"("Image":"C:\\Windows\\System32\\unregmp2.exe","CommandLine":"unregmp2.exe")")}},
      {"proc_creation_win_powershell_base64_frombase64string.yml",
       {win(kSysmon, 1, R"("CommandLine":"powershell -c eCA9IFtDb252ZXJ0XTo6RnJvbUJhc2U2NFN0cmluZyhzKQ==")")},
       {win(kSysmon, 1, R"("CommandLine":"powershell -c Z2V0LWRhdGU=")")}},
      {"file_delete_win_delete_own_image.yml",
       {win(kSysmon, 23, R"("Image":"C:\\Temp\\x.exe","TargetFilename":"c:\\temp\\X.EXE")")},
       {win(kSysmon, 1, R"("Image":"C:\\Temp\\x.exe","TargetFilename":"c:\\temp\\X.EXE")")}},
      {"net_connection_win_certutil_initiated_connection.yml",
       {win(kSysmon, 3, certutil + R"(,"DestinationPort":443)"),
        win(kSysmon, 3, certutil + R"(,"DestinationPort":"80")")},
       {win(kSysmon, 1, certutil + R"(,"DestinationPort":443)"),
        win(kSysmon, 3, certutil + R"(,"DestinationPort":8080)")}},
  };
  temp_dir d;
  for (const auto &c : cases) expect_fires(d, c.file, c.fire, c.quiet);
}

} // namespace
