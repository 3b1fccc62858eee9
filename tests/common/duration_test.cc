#include "common/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace agent::common {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(Seconds, ClampsToZeroAndOneYear) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const int64_t year = 365 * 24 * 3600;
  struct Case {
    int64_t in;
    int64_t want;
  } cases[] = {{0, 0},           {1, 1},       {60, 60},        {year, year}, {year + 1, year},
               {kMax, year},     {kMax / 1000000000 + 1, year}, {-1, 0},      {kMin, 0}};
  for (const Case& c : cases) EXPECT_EQ(Seconds(c.in).count(), c.want) << c.in;
}

TEST(Seconds, ClockReadingsPlusManyPeriodsStayInRange) {
  // What the schedules do with a huge configured period: a deadline on the wall clock, and a
  // ticker that adds its period many times over.
  nanoseconds period = Seconds(std::numeric_limits<int64_t>::max());
  auto deadline = std::chrono::system_clock::now() + Seconds(std::numeric_limits<int64_t>::max());
  EXPECT_GT(deadline, std::chrono::system_clock::now() + std::chrono::hours(24 * 364));
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < 200; ++i) next += period;
  EXPECT_GT(next.time_since_epoch(), period * 199);
}

}  // namespace
}  // namespace agent::common
