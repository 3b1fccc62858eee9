/*
 * Tests the parser of the kernel statistics file: per-processor time counters keyed by line name,
 * the system-wide counters, the strict unsigned number parser, the text form and the reader from a
 * root directory.
 */
#include "sys/proc_stat.h"

#include <gtest/gtest.h>

#include "testutil.h"

namespace agent::sys {
namespace {

TEST(ParseProcStat, ProcessorLinesAndCounters) {
  auto s = ParseProcStat(
      "cpu  1 2 3 4 5 6 7 8 9 10\n"
      "cpu0 10 x 30 40 50 60 70 80 90 100\n"
      "cpu7 1 1\n"
      "cpu7 5\n"
      "cpu\n"
      "cp 1 2\n"
      "ctxt 99999999999999999999999\n"
      "processes abc\n"
      "procs_running 3\n"
      "procs_blocked 1\n"
      "btime 1700000000\n");
  ASSERT_TRUE(s.ok());
  const ProcStat& p = s.value();
  // The bare "cpu" line does not replace the first one, and "cp" adds no entry, which leaves cpu,
  // cpu0 and cpu7.
  EXPECT_EQ(p.Cpus.size(), 3u);
  // Total sums all ten counters, guest included: 1 + 2 + ... + 10 = 55.
  EXPECT_EQ(p.Cpus.at("cpu"), (CpuUsage{1, 2, 3, 4, 5, 6, 7, 8, 9, 55}));
  // The field that is not a number is skipped: later fields keep their places, Total lacks it.
  EXPECT_EQ(p.Cpus.at("cpu0"), (CpuUsage{10, 0, 30, 40, 50, 60, 70, 80, 90, 530}));
  // The later cpu7 line replaces the earlier one in full instead of adding to it.
  EXPECT_EQ(p.Cpus.at("cpu7"), (CpuUsage{.User = 5, .Total = 5}));
  // A counter too large for 64 bits saturates, while a non-numeric one reads zero.
  EXPECT_EQ(p.Ctxt, UINT64_MAX);
  EXPECT_EQ(p.Processes, 0u);
  EXPECT_EQ(p.ProcsRunning, 3u);
  EXPECT_EQ(p.ProcsBlocked, 1u);
}

TEST(ParseUint, DigitsOnly) {
  EXPECT_EQ(ParseUint("18446744073709551615").value(), UINT64_MAX);
  // Only plain decimal digits within 64 bits are accepted; 2^64 fails by overflow.
  for (const char* bad : {"", "-1", "+1", "1.0", "0x10", "18446744073709551616", " 1"})
    EXPECT_FALSE(ParseUint(bad).ok()) << bad;
}

TEST(ProcStatText, Form) {
  ProcStat s;
  s.Cpus["cpu1"] = {.Idle = 4, .Total = 4};
  s.Cpus["cpu0"] = {.User = 1, .Total = 1};
  s.Ctxt = 7;
  s.ProcsBlocked = 2;
  // Map entries print in key order, cpu0 before cpu1, whatever the insertion order, and the
  // ProcsBlocked field is labelled ProcsBlocking.
  EXPECT_EQ(ToText(s),
            "{Cpus:map[cpu0:{User:1, Nice:0, System:0, Idle:0, Iowait:0, Irq:0, SoftIrq:0, Steal:0, Guest:0, "
            "Total:1} cpu1:{User:0, Nice:0, System:0, Idle:4, Iowait:0, Irq:0, SoftIrq:0, Steal:0, Guest:0, "
            "Total:4}], Ctxt:7, Processes:0, ProcsRunning:0, ProcsBlocking:2}");
}

TEST(CurrentProcStat, MissingFileIsAnError) {
  testing::TempDir dir;
  EXPECT_FALSE(CurrentProcStat(dir.path()).ok());
}

TEST(CurrentProcStat, RealProc) {
  auto s = CurrentProcStat("");
  ASSERT_TRUE(s.ok()) << s.status().message();
  ASSERT_TRUE(s.value().Cpus.count("cpu"));
  EXPECT_TRUE(s.value().Cpus.count("cpu0"));
  EXPECT_GT(s.value().Cpus.at("cpu").Total, 0u);
  EXPECT_GT(s.value().Processes, 0u);
}

}  // namespace
}  // namespace agent::sys
