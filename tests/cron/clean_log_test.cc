/*
 * Tests cleanLog, which prunes the log files of a configured prefix from a log directory by age
 * and by index number, and LogFileNumber, which reads that index from a file name. Each fixture
 * test writes files with chosen modification times into a temporary directory. It installs a "log"
 * config section into a ConfigHolder, runs cleanLog at the fixed kNow and compares the names that
 * remain. The cases cover an absent prefix, retention raised to an hour and written back, count
 * limits across days and months, a folder another user could steer, and an empty logdir.
 */
#include "cron/clean_log.h"

#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>

#include "as_user.h"
#include "log/log_window.h"
#include "testutil.h"

namespace agent::cron {
namespace {

using agent::testing::TempDir;

constexpr time_t kNow = 1733011200;  // 2024-12-01 00:00:00 UTC

class CleanLogTest : public ::testing::Test {
 protected:
  // A file aged `age` seconds before kNow.
  void Touch(const std::string& name, time_t age = 60) {
    std::string p = dir_ / name;
    testing::WriteFile(p, "x\n");
    // Access and modification times are both set to kNow - age, so the age cleanLog measures
    // against kNow is exactly `age`, whatever the real clock says.
    timeval tv[2] = {{kNow - age, 0}, {kNow - age, 0}};
    ASSERT_EQ(::utimes(p.c_str(), tv), 0);
  }
  void Configure(const std::string& log_json) {
    // The given JSON becomes the value of the "log" key, so Configure("{...}") parses {"log":
    // {...}}.
    auto cfg = config::ParseConfig(R"({"log": )" + log_json + "}");
    ASSERT_TRUE(cfg.ok()) << cfg.status().message();
    holder_.Install(cfg.value(), "cfg.json");
  }
  std::vector<std::string> Left() {
    std::vector<std::string> out;
    // The names are sorted so that they compare equal to a fixed vector whatever order the
    // directory yields them in.
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string LogDirJson() { return "\"logdir\": \"" + dir_.path() + "\""; }

  TempDir dir_;
  config::ConfigHolder holder_;
};

// The number is what follows the prefix and an eight-digit date, up to ".log". With no digits
// after the date, a non-digit there, or a name too short for the date, it is 0. "-3" gives -3, and
// neither a trailing ".1" nor a missing ".log" stops the parse.
TEST(LogFileNumber, CharactersAfterPrefixAndDate) {
  struct Case {
    const char* name;
    const char* prefix;
    double number;
  } cases[] = {
      {"corvel_202412016.log", "corvel_", 6},  {"corvel_2024120112.log", "corvel_", 12},
      {"agent202412019.log", "agent", 9},      {"corvel_20241201.log", "corvel_", 0},
      {"corvel_20241201x.log", "corvel_", 0},  {"corvel_2024", "corvel_", 0},
      {"agent20241201-3.log.1", "agent", -3},  {"corvel_202412017", "corvel_", 7},
  };
  for (const Case& c : cases) EXPECT_EQ(LogFileNumber(c.name, c.prefix), c.number) << c.name;
}

// With no "logprefix", nothing is removed, although the file is ten days old, retention is an hour
// and logsize is 1.
TEST_F(CleanLogTest, NothingWithoutPrefix) {
  Touch("corvel_202401011.log", 10 * 86400);
  Configure("{" + LogDirJson() + R"(, "logretention": 3600, "logsize": 1, "logtotalsize": 0})");
  cleanLog(holder_, kNow);
  EXPECT_EQ(Left().size(), 1u);
}

TEST_F(CleanLogTest, ByAgeWithAtLeastAnHourAndWriteBack) {
  Touch("agent202412010.log", 1000);   // younger than the hour the retention is raised to
  Touch("agent202411300.log", 4000);   // older
  Touch("fatal.log", 10 * 86400);      // not a log file of the prefix
  Configure("{" + LogDirJson() + R"(, "logprefix": "agent", "logretention": 600, "logtotalsize": 5000})");
  cleanLog(holder_, kNow);
  EXPECT_EQ(Left(), (std::vector<std::string>{"agent202412010.log", "fatal.log"}));
  // The raised retention is stored in the holder's config and also shows in its JSON form, not
  // only in the pass that raised it.
  EXPECT_EQ(config::Or0(holder_.Get()->Log).Logretention, 3600);
  EXPECT_NE(config::ToJson(*holder_.Get()).find(R"("logretention":3600)"), std::string::npos);
}

// Every file is one minute old, so only the count limit acts. The expected names fit a limit of
// logtotalsize / logsize = 200 / 50 = 4: a number more than 4 below the highest, 9, goes, so 1 to
// 4 are removed and 5 to 9 stay.
TEST_F(CleanLogTest, ByCountAgainstTheHighestNumber) {
  for (int i = 1; i <= 9; ++i) Touch("agent20241201" + std::to_string(i) + ".log");
  std::filesystem::create_directory(dir_ / "agent20241201dir");  // directories are never removed
  Configure("{" + LogDirJson() + R"(, "logprefix": "agent", "logsize": 50, "logtotalsize": 200})");
  cleanLog(holder_, kNow);
  std::vector<std::string> want{"agent20241201dir"};
  for (int i = 5; i <= 9; ++i) want.push_back("agent20241201" + std::to_string(i) + ".log");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Left(), want);
}

// The highest number is 14 and the limit 4: 10 to 14 stay, and the file of the day before,
// numbered 2, lies 12 below and is removed even though it carries an older date.
TEST_F(CleanLogTest, ByCountAcrossDays) {
  for (int i = 10; i <= 14; ++i) Touch("agent20241201" + std::to_string(i) + ".log");
  Touch("agent202411302.log", 3000);
  Configure("{" + LogDirJson() + R"(, "logprefix": "agent", "logsize": 50, "logtotalsize": 200})");
  cleanLog(holder_, kNow);
  EXPECT_EQ(Left().size(), 5u);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "agent202411302.log"));
}

TEST_F(CleanLogTest, DefaultPrefixAcrossAMonthKeepsTheCurrentFile) {
  // One process ran through midnight of 30 November: the index went on in the new month's names.
  Touch("corvel_202411304.log", 3000);
  Touch("corvel_202411305.log", 2000);
  Touch("corvel_202412015.log", 1000);
  Touch("corvel_202412016.log", 10);  // the current file
  // The limit is 50 / 50 = 1 below the highest number, 6. Number 5 stays under both dates, and
  // number 4 goes.
  Configure("{" + LogDirJson() + R"(, "logprefix": "corvel_", "logsize": 50, "logtotalsize": 50})");
  cleanLog(holder_, kNow);
  EXPECT_EQ(Left(), (std::vector<std::string>{"corvel_202411305.log", "corvel_202412015.log", "corvel_202412016.log"}));
}

TEST_F(CleanLogTest, ZeroLogSizeCountsAsFifty) {
  for (int i = 0; i <= 12; ++i) Touch("agent20241201" + std::to_string(i) + ".log");
  Configure("{" + LogDirJson() + R"(, "logprefix": "agent", "logsize": 0, "logtotalsize": 500})");
  cleanLog(holder_, kNow);
  // Limit 10: numbers 0 and 1 lie more than 10 below 12.
  EXPECT_EQ(Left().size(), 11u);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "agent202412011.log"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "agent202412012.log"));
}

// Each case re-touches the nine files because the previous case's second run removed them all. The
// case for another user's folder runs only as root, since only root can chown to nobody.
TEST_F(CleanLogTest, AFolderAnotherUserCanSteerIsNotCleaned) {
  struct Case {
    const char* what;
    uid_t owner;
    mode_t mode;
  };
  std::vector<Case> cases = {{"writable by every user", ::geteuid(), 0777}};
  if (::geteuid() == 0) cases.push_back({"another user's", testing::kNobodyUid, 0755});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (int i = 1; i <= 9; ++i) Touch("agent20241201" + std::to_string(i) + ".log", 10 * 86400);
    ASSERT_EQ(::chown(dir_.path().c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(dir_.path().c_str(), c.mode), 0);
    Configure("{" + LogDirJson() + R"(, "logprefix": "agent", "logsize": 50, "logtotalsize": 200})");
    testing::LogWindow log;
    cleanLog(holder_, kNow);
    EXPECT_EQ(Left().size(), 9u);
    EXPECT_NE(log.Text().find("[ERROR][cron][CleanLog] read log dir failed: log dir " + dir_.path() + ": "),
              std::string::npos)
        << log.Text();
    // Given back to the agent, the same folder is cleaned.
    ASSERT_EQ(::chown(dir_.path().c_str(), ::geteuid(), ::getegid()), 0);
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0700), 0);
    // After the folder is given back, all nine files go, so the first run's nine were kept only
    // because the folder was refused.
    cleanLog(holder_, kNow);
    EXPECT_EQ(Left().size(), 0u);
  }
}

// With no logdir set, cleanLog scans "log" beneath the working directory. The copy there is
// removed, while the same-aged file directly in the working directory stays.
TEST_F(CleanLogTest, EmptyLogDirScansTheLoggersDirectory) {
  std::filesystem::create_directory(dir_ / "log");
  testing::WriteFile(dir_ / "log/agent202401010.log", "");
  testing::WriteFile(dir_ / "agent202401010.log", "");
  timeval tv[2] = {{kNow - 90000, 0}, {kNow - 90000, 0}};
  ::utimes((dir_ / "log/agent202401010.log").c_str(), tv);
  ::utimes((dir_ / "agent202401010.log").c_str(), tv);
  Configure(R"({"logprefix": "agent"})");
  auto cwd = std::filesystem::current_path();
  // The working directory is switched only around the call and restored before the checks, so
  // later tests run where they started.
  std::filesystem::current_path(dir_.path());
  cleanLog(holder_, kNow);
  std::filesystem::current_path(cwd);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "log/agent202401010.log"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "agent202401010.log"));
}

}  // namespace
}  // namespace agent::cron
