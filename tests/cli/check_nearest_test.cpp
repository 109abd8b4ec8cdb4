// check names, for each unparsed sample, the rule that came nearest: in the
// Markdown and JSON reports, and as the place of its SARIF finding.
#include <gtest/gtest.h>

#include <string>

#include "run_veldra.h"

namespace {

const std::string kRulebase =
    "version=2\n"
    "rule=:cron job %job:word% done\n"
    "rule=ssh:sshd[%pid:number%]: Accepted password for %user:word% from %src:ipv4%\n";

// The second sample gives an IPv6 address where the sshd rule wants an ipv4 field, so it is the
// one unparsed sample.
const std::string kSamples = "cron job backup done\n"
                             "sshd[7]: Accepted password for bob from ::1\n";

TEST(CheckNearest, ReportsAndSarifNameTheNearestRule) {
  temp_dir d;
  const std::string rb = d.path + "/r.rb", s = d.path + "/s.log", sarif = d.path + "/o.sarif";
  spill(rb, kRulebase);
  spill(s, kSamples);
  // Byte 40 is where "::1" starts: "sshd[7]: " is 9 bytes, then 9 each for "Accepted " and
  // "password ", then 4, 4 and 5 for "for ", "bob " and "from ".
  const std::string want = "the rule on line 3 stops at byte 40, expected field src (ipv4)";

  veldra_run md = run_veldra({{"check", "-r", rb, "-s", s, "--sarif", sarif}, "", "", {}});
  EXPECT_EQ(md.status, 0) << md.err;
  EXPECT_NE(md.out.find("### line 2 \xE2\x80\x94 unparsed"), std::string::npos) << md.out;
  EXPECT_NE(md.out.find("Nearest:\n\n```\n" + want + "\n```\n"), std::string::npos) << md.out;

  const std::string sr = slurp(sarif);
  EXPECT_NE(sr.find("nearest " + want), std::string::npos) << sr;
  // The SARIF region points at the nearest rule's line in the rulebase, not at the sample's line.
  EXPECT_NE(sr.find("\"region\":{\"startLine\":3}"), std::string::npos) << sr;

  veldra_run js = run_veldra({{"check", "-r", rb, "-s", s, "-f", "json"}, "", "", {}});
  EXPECT_EQ(js.status, 0) << js.err;
  EXPECT_NE(js.out.find("\"nearest\":{\"rule\":{\"line\":3},\"stop\":40,\"expected\":[{\"field\":{\"name\":\"src\","
                        "\"type\":\"ipv4\",\"options\":{}}}]}"),
            std::string::npos)
      << js.out;
  // A matched sample carries none.
  EXPECT_EQ(js.out.find("\"nearest\""), js.out.rfind("\"nearest\""));
}

} // namespace
