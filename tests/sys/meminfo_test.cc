/*
 * Tests the parsers for the memory and load-average text files, then the readers that load them
 * from a root directory, first an empty one and then the machine's own.
 */
#include "sys/meminfo.h"

#include <gtest/gtest.h>

#include "sys/loadavg.h"
#include "testutil.h"

namespace agent::sys {
namespace {

TEST(ParseMemInfo, WantedKeysOfThreeFields) {
  // The later MemTotal line has only two fields and the later Cached line four, so every expected
  // value comes from the earlier lines.
  auto m = ParseMemInfo(
      "MemTotal:        8000000 kB\n"
      "MemFree:          100000 kB\n"
      "MemAvailable:    2000000 kB\n"
      "Buffers:          300000 kB\n"
      "Cached:           400000 kB\n"
      "SwapCached:          999 kB\n"
      "SwapTotal:       1000000 kB\n"
      "SwapFree:         250000 kB\n"
      "HugePages_Total:       0\n"
      "MemTotal:        99\n"
      "Cached: 1 2 kB\n");
  ASSERT_TRUE(m.ok());
  const Mem& v = m.value();
  EXPECT_EQ(v.MemTotal, 8000000u);
  EXPECT_EQ(v.MemFree, 100000u);
  EXPECT_EQ(v.MemAvailable, 2000000u);
  EXPECT_EQ(v.Buffers, 300000u);
  EXPECT_EQ(v.Cached, 400000u);
  EXPECT_EQ(v.SwapTotal, 1000000u);
  EXPECT_EQ(v.SwapFree, 250000u);
  // SwapUsed is derived: 1000000 SwapTotal minus 250000 SwapFree.
  EXPECT_EQ(v.SwapUsed, 750000u);
}

TEST(ParseMemInfo, NumberThatDoesNotParseReadsZero) {
  // Unlike ParseLoadAvg below, a malformed number here reads zero instead of failing the parse, so
  // SwapUsed is 10 minus 0.
  auto m = ParseMemInfo("MemTotal: 12x kB\nSwapTotal: 10 kB\nSwapFree: abc kB\n");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m.value().MemTotal, 0u);
  EXPECT_EQ(m.value().SwapFree, 0u);
  EXPECT_EQ(m.value().SwapUsed, 10u);
}

TEST(ParseLoadAvg, FirstThreeFields) {
  auto l = ParseLoadAvg("0.52 0.58 0.59 1/123 4567");
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(l.value().Avg1min, 0.52);
  EXPECT_EQ(l.value().Avg5min, 0.58);
  EXPECT_EQ(l.value().Avg15min, 0.59);
  // Trailing characters after a number, a missing field or a non-numeric field each fail the whole
  // parse.
  for (const char* bad : {"", "0.5 0.6", "0.5 x 0.7", "0.5 0.6 0.7x"}) EXPECT_FALSE(ParseLoadAvg(bad).ok()) << bad;
}

TEST(MemInfoAndLoadAvg, MissingFilesAreErrors) {
  testing::TempDir dir;
  // The temporary directory holds no proc files, so both readers fail.
  EXPECT_FALSE(MemInfo(dir.path()).ok());
  EXPECT_FALSE(LoadAvg(dir.path()).ok());
}

TEST(MemInfoAndLoadAvg, RealProc) {
  auto m = MemInfo();
  ASSERT_TRUE(m.ok()) << m.status().message();
  EXPECT_GT(m.value().MemTotal, 0u);
  EXPECT_LE(m.value().MemFree, m.value().MemTotal);
  auto l = LoadAvg();
  ASSERT_TRUE(l.ok()) << l.status().message();
  EXPECT_GE(l.value().Avg1min, 0);
}

}  // namespace
}  // namespace agent::sys
