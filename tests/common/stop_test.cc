#include "common/stop.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "testutil.h"

namespace agent::common {
namespace {

using std::chrono::milliseconds;

TEST(StopMark, IsSetOnceWithItsTime) {
  EXPECT_FALSE(Stopping());
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(BeginStop());
  EXPECT_TRUE(Stopping());
  EXPECT_GE(StopBegan(), before);
  const auto began = StopBegan();
  EXPECT_FALSE(BeginStop());  // the second caller is told it came second, and changes nothing
  EXPECT_EQ(StopBegan(), began);
  ResetStopForTest();
  EXPECT_FALSE(Stopping());
}

// Two ends at once, as a failed reload during a stop signal would give: the steps run once, with
// the status of whoever came first, and the process ends with that status.
void TwoExits(int first, int second) {
  SetExitSteps([](int status) {
    std::fprintf(stderr, "steps for %d;", status);
    // Long enough for the second end to come while these run.
    std::this_thread::sleep_for(milliseconds(300));
  });
  std::thread a([first] { Exit(first, [] { std::fputs("first lines;", stderr); }); });
  if (!agent::testing::Eventually([] { return Stopping(); })) std::_Exit(90);
  std::thread b([second] { Exit(second, [] { std::fputs("second lines;", stderr); }); });
  a.join();  // never returns: the process ends on a's thread
  std::_Exit(91);
}

TEST(StopExitDeathTest, TheFirstStatusStandsAndTheStepsRunOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(TwoExits(1, 0), ::testing::ExitedWithCode(1), "^first lines;steps for 1;$");
  EXPECT_EXIT(TwoExits(0, 255), ::testing::ExitedWithCode(0), "^first lines;steps for 0;$");
}

}  // namespace
}  // namespace agent::common
