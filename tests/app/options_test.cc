/*
 * Tests the agent's command-line handling: how arguments become options or a help or error
 * outcome, the exact error texts, the default configuration path worked out from the binary's
 * path, and the usage text. The table test passes "DEF" as the default configuration path, so rows
 * without -c expect "DEF" in c.
 */
#include "app/options.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace agent::app {
namespace {

using Outcome = ParsedOptions::Outcome;

TEST(Options, Table) {
  // One row: the arguments, the expected outcome, then the text options c and d and the boolean
  // options v and u, checked only for kRun rows.
  struct Case {
    std::vector<std::string> args;
    Outcome outcome;
    std::string c, d;
    bool v, u;
  } cases[] = {
      {{}, Outcome::kRun, "DEF", "", false, false},
      {{"-c", "/x.json"}, Outcome::kRun, "/x.json", "", false, false},
      {{"-c=/x.json"}, Outcome::kRun, "/x.json", "", false, false},
      {{"--c", "-v"}, Outcome::kRun, "-v", "", false, false},  // a text option takes the next argument whole
      {{"-c="}, Outcome::kRun, "", "", false, false},
      {{"-u", "-d", "{\"a\":1}"}, Outcome::kRun, "DEF", "{\"a\":1}", false, true},
      {{"-u=false", "--v=T"}, Outcome::kRun, "DEF", "", true, false},
      {{"-v", "--", "-x"}, Outcome::kRun, "DEF", "", true, false},
      {{"-", "-x"}, Outcome::kRun, "DEF", "", false, false},
      {{"-d=a=b"}, Outcome::kRun, "DEF", "a=b", false, false},
      {{"-x"}, Outcome::kError, "", "", false, false},
      {{"-c"}, Outcome::kError, "", "", false, false},
      {{"-v=yes"}, Outcome::kError, "", "", false, false},
      {{"---v"}, Outcome::kError, "", "", false, false},
      {{"-=v"}, Outcome::kError, "", "", false, false},
      {{"-help"}, Outcome::kHelp, "", "", false, false},
      {{"--h"}, Outcome::kHelp, "", "", false, false},
  };
  for (const Case& c : cases) {
    ParsedOptions p = ParseOptions(c.args, "DEF");
    std::string label = ::testing::PrintToString(c.args);
    ASSERT_EQ(p.outcome, c.outcome) << label << " " << p.error;
    // Error rows carry no expected values; the only check is that a message was set.
    if (c.outcome == Outcome::kError) {
      EXPECT_FALSE(p.error.empty()) << label;
      continue;
    }
    // Help rows skip the field checks too, so only kRun rows compare c, d, v and u.
    if (c.outcome != Outcome::kRun) continue;
    EXPECT_EQ(p.options.c, c.c) << label;
    EXPECT_EQ(p.options.d, c.d) << label;
    EXPECT_EQ(p.options.v, c.v) << label;
    EXPECT_EQ(p.options.u, c.u) << label;
  }
}

TEST(Options, ErrorNamesTheOption) {
  EXPECT_EQ(ParseOptions({"-x"}, "").error, "flag provided but not defined: -x");
  EXPECT_EQ(ParseOptions({"-c"}, "").error, "flag needs an argument: -c");
}

TEST(Options, DefaultConfigPath) {
  char cwd[4096];
  // getcwd returns null when the path does not fit the 4096-byte buffer, so the test stops there
  // rather than compare against garbage.
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  std::string here = cwd;
  // The configuration sits in etc beside the binary's bin directory; the second case shows that a
  // doubled slash and "." do not change the result.
  EXPECT_EQ(DefaultConfigPath("/opt/agent/bin/agent"), "/opt/agent/etc/cfg.json");
  EXPECT_EQ(DefaultConfigPath("/opt//agent/./bin/agent"), "/opt/agent/etc/cfg.json");
  // Relative binary paths resolve against the working directory: "agent" and "bin/agent" both give
  // here/etc/cfg.json, while "x/bin/agent" gives here/x/etc/cfg.json.
  EXPECT_EQ(DefaultConfigPath("agent"), here + "/etc/cfg.json");
  EXPECT_EQ(DefaultConfigPath("bin/agent"), here + "/etc/cfg.json");
  EXPECT_EQ(DefaultConfigPath("x/bin/agent"), here + "/x/etc/cfg.json");
}

TEST(Options, UsageListsEveryOption) {
  std::string u = Usage("agent", "/opt/etc/cfg.json");
  // Text options print "string" after their name, while boolean ones are followed by a tab and
  // then their description.
  for (const char* text : {"-c string", "configuration file, json format (default \"/opt/etc/cfg.json\")",
                           "-d string", "post data", "-u\tupload data", "-v\tshow version"})
    EXPECT_NE(u.find(text), std::string::npos) << text << "\n" << u;
}

}  // namespace
}  // namespace agent::app
