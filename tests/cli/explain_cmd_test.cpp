// `veldra explain` run as a user runs it: the text with its caret, JSON
// Lines, lines from --line and from a file, bad lines and a rulebase that
// does not load cleanly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_veldra.h"

namespace {

const std::string kRulebase =
    "version=2\n"
    "type=@hp:%ip:ipv4%:%port:number%\n"
    "rule=ssh,login:sshd[%pid:number%]: Accepted password for %user:word% from %src:ipv4%\n"
    "rule=net:conn %peer:@hp% closed\n";

// Wraps run_veldra so a test can pass arguments and optional stdin text and get back the status,
// stdout and stderr.
veldra_run run(std::vector<std::string> args, std::string stdin_text = "") {
  veldra_call c;
  c.args = std::move(args);
  c.stdin_text = std::move(stdin_text);
  return run_veldra(c);
}

TEST(ExplainCmd, TextShowsCaretAndNearestRule) {
  temp_dir d;
  const std::string rb = d.path + "/r.rb";
  spill(rb, kRulebase);
  // "::1" is not ipv4, so the ssh rule stops after "sshd[7]: Accepted password for bob from ",
  // which is 40 bytes long; the conn line matches.
  veldra_run r = run({"explain", "-r", rb, "--line", "sshd[7]: Accepted password for bob from ::1",
                      "--line", "conn 1.2.3.4:22 closed"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto l = lines_of(r.out);
  ASSERT_EQ(l.size(), 8u) << r.out;
  EXPECT_EQ(l[0], "line 1: no rule matches");
  EXPECT_EQ(l[1], "  sshd[7]: Accepted password for bob from ::1");
  // The caret sits two columns further right than the offset, matching the two-space indent of the
  // echoed line.
  EXPECT_EQ(l[2], "                                          ^ offset 40");
  EXPECT_EQ(l[3], "  rule " + rb + ":3 stops at 40, expected field src (ipv4)");
  EXPECT_EQ(l[4].rfind("line 2: matches rule " + rb + ":4, tags net; served by ", 0), 0u) << l[4];
  EXPECT_EQ(l[5], "  peer (@hp) bytes 5-15: \"1.2.3.4:22\"");
  EXPECT_EQ(l[6], "  peer.ip (ipv4) bytes 5-12: \"1.2.3.4\"");
  EXPECT_EQ(l[7], "  peer.port (number) bytes 13-15: \"22\"");
}

TEST(ExplainCmd, JsonLinesFromSamples) {
  temp_dir d;
  const std::string rb = d.path + "/r.rb";
  spill(rb, kRulebase);
  veldra_run r = run({"explain", "-r", rb, "-s", "-", "-f", "json"},
                     "conn 1.2.3.4:x closed\nsshd[7]: Accepted password for bob from 10.0.0.1\n");
  ASSERT_EQ(r.status, 0) << r.err;
  const auto l = lines_of(r.out);
  ASSERT_EQ(l.size(), 2u) << r.out;
  EXPECT_EQ(l[0], "{\"line\":1,\"text\":\"conn 1.2.3.4:x closed\",\"matched\":false,\"stop\":13,"
                  "\"nearest\":[{\"rule\":{\"file\":\"" + rb + "\",\"line\":4},\"stop\":13,"
                  "\"at\":\"x closed\",\"expected\":[{\"field\":{\"name\":\"port\",\"type\":"
                  "\"number\",\"options\":{}},\"path\":[{\"field\":\"%peer:@hp%\",\"file\":\"" +
                      rb + "\",\"line\":2}]}]}]}");
  EXPECT_NE(l[1].find("\"matched\":true,\"rule\":{\"file\":\"" + rb +
                      "\",\"line\":3},\"tags\":[\"ssh\",\"login\"],\"fields\":[{\"name\":\"pid\","
                      "\"type\":\"number\",\"from\":5,\"to\":6,\"value\":\"7\"}"),
            std::string::npos)
      << l[1];
  EXPECT_NE(l[1].find("\"engine\":"), std::string::npos);
}

// A bad line gets its message; the lines around it are still explained.
TEST(ExplainCmd, BadLinesAreNamedOthersExplained) {
  temp_dir d;
  const std::string rb = d.path + "/r.rb";
  spill(rb, kRulebase);
  std::string in = "conn 1.2.3.4:1 closed\n";
  in += std::string("conn \0x closed\n", 15);
  in += "conn \xff\xfe closed\n";
  in += std::string(1024 * 1024 + 1, 'a') + "\n";
  in += "conn 1.2.3.4:2 closed\n";
  veldra_run r = run({"explain", "-r", rb, "-f", "json"}, in);
  ASSERT_EQ(r.status, 0) << r.err;
  const auto l = lines_of(r.out);
  ASSERT_EQ(l.size(), 5u) << r.out;
  EXPECT_NE(l[0].find("\"matched\":true"), std::string::npos);
  EXPECT_EQ(l[1], "{\"line\":2,\"error\":\"holds a zero byte at offset 5; not explained\"}");
  EXPECT_NE(l[2].find("\"text\":\"conn \\u00ff\\u00fe closed\",\"matched\":false,\"stop\":5"),
            std::string::npos)
      << l[2];
  EXPECT_EQ(l[3], "{\"line\":4,\"error\":\"longer than 1048576 bytes; not explained\"}");
  EXPECT_NE(l[4].find("\"matched\":true"), std::string::npos);
}

TEST(ExplainCmd, RefusedInputs) {
  temp_dir d;
  const std::string rb = d.path + "/r.rb", bad = d.path + "/bad.rb";
  spill(rb, kRulebase);
  spill(bad, "version=2\nrule=:a %x:nosuchtype%\nrule=:b\n");
  veldra_run r = run({"explain", "-r", bad, "--line", "b"});
  EXPECT_EQ(r.status, 3);
  EXPECT_TRUE(r.out.empty());
  EXPECT_NE(r.err.find("load errors"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("nosuchtype"), std::string::npos) << r.err;
  // Without -r, with an unknown format, or with both the rulebase and the samples on stdin, the
  // command exits with status 3.
  EXPECT_EQ(run({"explain", "--line", "b"}).status, 3);
  EXPECT_EQ(run({"explain", "-r", rb, "-f", "yaml", "--line", "b"}).status, 3);
  EXPECT_EQ(run({"explain", "-r", "-", "-s", "-"}, kRulebase).status, 3);
}

} // namespace
