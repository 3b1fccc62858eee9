#include "app/lifecycle.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace agent::app {
namespace {

class StartTimeInUtc : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved_ = tz ? tz : "";
    had_ = tz != nullptr;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  void TearDown() override {
    if (had_) ::setenv("TZ", saved_.c_str(), 1); else ::unsetenv("TZ");
    ::tzset();
  }
  std::string saved_;
  bool had_ = false;
};

TEST_F(StartTimeInUtc, FractionTrimmedZoneAndMonotonicReading) {
  // 2024-03-05 09:04:07 UTC
  timespec t{1709629447, 500000000};
  EXPECT_EQ(FormatStartTime(t, 0.25), "2024-03-05 09:04:07.5 +0000 UTC m=+0.250000000");
  t.tv_nsec = 0;
  EXPECT_EQ(FormatStartTime(t, 3), "2024-03-05 09:04:07 +0000 UTC m=+3.000000000");
  t.tv_nsec = 123456789;
  EXPECT_EQ(FormatStartTime(t, 0.000000001), "2024-03-05 09:04:07.123456789 +0000 UTC m=+0.000000001");
}

TEST(FatalLog, Path) {
  EXPECT_EQ(FatalLogPath(""), "fatal.log");
  EXPECT_EQ(FatalLogPath("./log/"), "log/fatal.log");
  EXPECT_EQ(FatalLogPath("/var//log/./agent"), "/var/log/agent/fatal.log");
}

TEST(RedactProxy, MasksCredentialsOnly) {
  EXPECT_EQ(RedactProxy(""), "");
  EXPECT_EQ(RedactProxy("http://127.0.0.1:3128"), "http://127.0.0.1:3128");
  EXPECT_EQ(RedactProxy("http://u:p@proxy:3128/"), "http://xxxxx@proxy:3128/");
  EXPECT_EQ(RedactProxy("http://token@proxy"), "http://xxxxx@proxy");
  EXPECT_EQ(RedactProxy("u:p@w@proxy:1"), "xxxxx@proxy:1");
  EXPECT_EQ(RedactProxy("http://proxy/path@x"), "http://proxy/path@x");
}

}  // namespace
}  // namespace agent::app
