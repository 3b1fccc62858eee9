/*
 * Tests the CPU share computation and the CpuStats history against fixture /proc/stat samples.
 * CpuStats keeps a pair of samples per processor line, fed by Push or by UpdateCpuStat from a root
 * directory, and reports only once two exist. CpuMetrics gives ten points per processor line in a
 * fixed order, then four softirq threshold counts without tags, and sets matching gauges. A
 * processor that stops moving keeps the last pair in which it moved, and a line missing from
 * either sample yields nothing.
 */
#include "funcs/cpu.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>

#include "log/logger.h"
#include "funcs/gauge_testutil.h"
#include "log/log_window.h"
#include "testutil.h"
#include "test_paths.h"

namespace agent::funcs {
namespace {

using agent::testing::LogWindow;

using agent::testing::GaugeValue;

const std::string kDir = std::string(AGENT_SOURCE_DIR) + "/tests/fixtures/cpu/";

// A fixture that fails to parse records a failure and yields an empty sample, so the test goes on.
sys::ProcStat Sample(const std::string& name) {
  auto s = sys::ParseProcStat(testing::ReadFile(kDir + name));
  EXPECT_TRUE(s.ok());
  return s.ok() ? s.value() : sys::ProcStat{};
}

// The value of metric for the given tags; none when the points lack it.
std::optional<double> Find(const std::vector<Point>& pts, const std::string& metric, const std::string& tags) {
  for (const auto& p : pts)
    if (p.metric() == metric && p.tags() == tags) return p.value();
  return std::nullopt;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Restarting one past each hit counts overlapping occurrences too.
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// Each figure is a share of the total time delta between the two samples, in percent; guest is
// reported as its own share.
TEST(ComputeCpuPercent, SharesOfTotalIncludingGuest) {
  auto n = Sample("four.1").Cpus.at("cpu0"), o = Sample("four.0").Cpus.at("cpu0");
  CpuPercent p = ComputeCpuPercent(n, o);
  EXPECT_DOUBLE_EQ(p.usage, 50);
  EXPECT_DOUBLE_EQ(p.idle, 50);
  EXPECT_DOUBLE_EQ(p.user, 10);
  EXPECT_DOUBLE_EQ(p.nice, 5);
  EXPECT_DOUBLE_EQ(p.system, 15);
  EXPECT_DOUBLE_EQ(p.iowait, 4);
  EXPECT_DOUBLE_EQ(p.irq, 3);
  EXPECT_DOUBLE_EQ(p.softirq, 2);
  EXPECT_DOUBLE_EQ(p.steal, 1);
  EXPECT_DOUBLE_EQ(p.guest, 10);
}

TEST(CpuStats, NothingBeforeTwoSamples) {
  Gauges g;
  CpuStats s("", g);
  EXPECT_FALSE(s.CpuPrepared());
  EXPECT_FALSE(s.Percent("cpu0"));
  s.Push(Sample("four.0"));
  EXPECT_FALSE(s.CpuPrepared());
  // One sample gives an empty list, not an absent one, and sets no gauges.
  Points pts = s.CpuMetrics();
  ASSERT_TRUE(pts.has_value());
  EXPECT_TRUE(pts->empty());
  EXPECT_FALSE(GaugeValue(g.cpu_usage, {{"cpu", "cpu0"}}));
  EXPECT_FALSE(GaugeValue(g.cpu_softirq_higher50, {{"cpu", "cpu"}}));
}

TEST(CpuStats, FourProcessorsFromTheFile) {
  testing::TempDir root;
  std::filesystem::create_directories(root / "proc");
  Gauges g;
  CpuStats s(root.path(), g);
  // The empty proc directory has no stat file yet, so the first update fails.
  EXPECT_FALSE(s.UpdateCpuStat().ok());
  for (const char* name : {"four.0", "four.1"}) {
    testing::WriteFile(root / "proc/stat", testing::ReadFile(kDir + name));
    ASSERT_TRUE(s.UpdateCpuStat().ok());
  }
  ASSERT_TRUE(s.CpuPrepared());

  LogWindow log;
  Points pts = s.CpuMetrics();
  std::string text = log.Text();
  ASSERT_TRUE(pts.has_value());
  // Five lines (cpu and cpu0 to cpu3) at ten points each, plus the four counts: 54.
  ASSERT_EQ(pts->size(), 54u);
  // Ten points per processor line in a fixed order, then the four counts without tags.
  const char* order[] = {"sys.host.cpu.usage", "sys.host.cpu.iowait", "sys.host.cpu.irq",    "sys.host.cpu.softirq",
                         "sys.host.cpu.idle",  "sys.host.cpu.user",   "sys.host.cpu.nice",   "sys.host.cpu.system",
                         "sys.host.cpu.steal", "sys.host.cpu.guest"};
  for (size_t i = 0; i < 50; ++i) {
    EXPECT_EQ((*pts)[i].metric(), order[i % 10]) << i;
    // Every point shares the tags of the first point in its group of ten.
    EXPECT_EQ((*pts)[i].tags(), (*pts)[i - i % 10].tags()) << i;
    EXPECT_EQ((*pts)[i].metrictype(), "gauge");
  }
  EXPECT_EQ((*pts)[50].metric(), "sys.host.cpu.softirq.higher50");
  EXPECT_EQ((*pts)[53].metric(), "sys.host.cpu.softirq.higher90");
  EXPECT_EQ((*pts)[53].tags(), "");

  EXPECT_EQ(Find(*pts, "sys.host.cpu.usage", "cpu=cpu"), 32);
  EXPECT_EQ(Find(*pts, "sys.host.cpu.iowait", "cpu=cpu"), 0.5);
  EXPECT_EQ(Find(*pts, "sys.host.cpu.usage", "cpu=cpu2"), 50);
  EXPECT_EQ(Find(*pts, "sys.host.cpu.idle", "cpu=cpu3"), 100);
  // cpu1's iowait went backwards: 0 with one WARN line, the other nine as usual.
  EXPECT_EQ(Find(*pts, "sys.host.cpu.iowait", "cpu=cpu1"), 0);
  EXPECT_EQ(Find(*pts, "sys.host.cpu.usage", "cpu=cpu1"), 28);
  EXPECT_EQ(Find(*pts, "sys.host.cpu.user", "cpu=cpu1"), 30);
  EXPECT_EQ(Find(*pts, "sys.host.cpu.idle", "cpu=cpu1"), 72);
  EXPECT_EQ(Count(text, "[WARN][funcs][cpuIowait] procStatHistory[0].Cpu.Iowait is less than "
                        "procStatHistory[1].Cpu.Iowait"),
            1u);
  EXPECT_EQ(GaugeValue(g.cpu_guest, {{"cpu", "cpu0"}}), 10);
  EXPECT_EQ(GaugeValue(g.cpu_iowait, {{"cpu", "cpu1"}}), 0);

  // A failed read leaves the pair as it was.
  std::filesystem::remove(root / "proc/stat");
  // The failed read keeps the earlier pair, so the same 54 points come out.
  EXPECT_FALSE(s.UpdateCpuStat().ok());
  EXPECT_EQ(s.CpuMetrics()->size(), 54u);
}

TEST(CpuStats, SoftIrqThresholds) {
  Gauges g;
  CpuStats s("", g);
  s.Push(Sample("softirq.0"));
  s.Push(Sample("softirq.1"));
  Points pts = s.CpuMetrics();
  ASSERT_TRUE(pts.has_value());
  // Nine processor lines at ten points each, plus the four counts.
  ASSERT_EQ(pts->size(), 9 * 10 + 4u);
  EXPECT_EQ(Find(*pts, "sys.host.cpu.softirq", "cpu=cpu"), 95);
  EXPECT_EQ(Find(*pts, "sys.host.cpu.softirq", "cpu=cpu3"), 72);
  const std::pair<const char*, double> want[] = {{"sys.host.cpu.softirq.higher50", 7},
                                                 {"sys.host.cpu.softirq.higher70", 5},
                                                 {"sys.host.cpu.softirq.higher85", 4},
                                                 {"sys.host.cpu.softirq.higher90", 2}};
  for (const auto& [metric, n] : want) EXPECT_EQ(Find(*pts, metric, ""), n) << metric;
  // The count gauges carry cpu=cpu, although their points have no tags.
  EXPECT_EQ(GaugeValue(g.cpu_softirq_higher50, {{"cpu", "cpu"}}), 7);
  EXPECT_EQ(GaugeValue(g.cpu_softirq_higher90, {{"cpu", "cpu"}}), 2);
  EXPECT_EQ(GaugeValue(g.cpu_softirq, {{"cpu", "cpu7"}}), 91);
}

TEST(CpuStats, StalledProcessorKeepsItsLastMovingPair) {
  Gauges g;
  CpuStats s("", g);
  // Usage per processor after each sample; -1 where the line is skipped as NaN.
  struct Step {
    const char* sample;
    double cpu0, cpu1, cpu2;
  } steps[] = {
      {"stall.1", 50, 20, -1},  // cpu2 never moved: skipped
      {"stall.2", 10, 20, -1},  // cpu1 stalled: still the pair stall.0 to stall.1
      {"stall.3", 0, 40, 30},   // both move again, from the record they last moved to
  };
  s.Push(Sample("stall.0"));
  for (const auto& st : steps) {
    s.Push(Sample(st.sample));
    LogWindow log;
    Points pts = s.CpuMetrics();
    std::string text = log.Text();
    ASSERT_TRUE(pts.has_value());
    const std::pair<std::string, double> want[] = {{"cpu0", st.cpu0}, {"cpu1", st.cpu1}, {"cpu2", st.cpu2}};
    size_t lines = 0;
    for (const auto& [name, usage] : want) {
      auto got = Find(*pts, "sys.host.cpu.usage", "cpu=" + name);
      if (usage < 0) {
        EXPECT_FALSE(got) << st.sample << " " << name;
        // Each skipped line logs this exact error once per call.
        EXPECT_EQ(Count(text, "[ERROR][funcs][CpuMetrics] Value nan exist. cpu: " + name + ", total: 200 \n"), 1u);
      } else {
        EXPECT_EQ(got, usage) << st.sample << " " << name;
        ++lines;
      }
    }
    // Ten points per reported line plus the four counts.
    EXPECT_EQ(pts->size(), lines * 10 + 4) << st.sample;
  }
}

TEST(CpuStats, ReplacementKeepsThePairInTheHistory) {
  // Built without gauges; only the stored history is checked here.
  CpuStats s("");
  for (const char* name : {"stall.0", "stall.1", "stall.2"}) s.Push(Sample(name));
  auto h = s.GetProcStats();
  ASSERT_TRUE(h[0] && h[1]);
  // cpu1 did not move in stall.2, so its pair is still stall.1 over stall.0, while cpu0's pair has
  // advanced to stall.2 over stall.1.
  EXPECT_EQ(h[0]->Cpus.at("cpu1"), Sample("stall.1").Cpus.at("cpu1"));
  EXPECT_EQ(h[1]->Cpus.at("cpu1"), Sample("stall.0").Cpus.at("cpu1"));
  EXPECT_EQ(h[0]->Cpus.at("cpu0"), Sample("stall.2").Cpus.at("cpu0"));
  EXPECT_EQ(h[1]->Cpus.at("cpu0"), Sample("stall.1").Cpus.at("cpu0"));
}

TEST(CpuStats, LineMissingFromThePairYieldsNothing) {
  Gauges g;
  CpuStats s("", g);
  sys::ProcStat a = Sample("stall.0"), b = Sample("stall.1");
  // cpu0 is taken out of the older sample only, so the pair lacks it on one side.
  a.Cpus.erase("cpu0");
  s.Push(a);
  s.Push(b);
  EXPECT_FALSE(s.Percent("cpu0"));
  EXPECT_EQ(s.Percent("cpu1")->usage, 20);
  Points pts = s.CpuMetrics();
  EXPECT_FALSE(Find(*pts, "sys.host.cpu.usage", "cpu=cpu0"));
  // Nothing for cpu0; the 14 points are ten for one line plus the four counts.
  EXPECT_EQ(pts->size(), 14u);
}

}  // namespace
}  // namespace agent::funcs
