/*
 * Tests the memory and load-average collectors against fixture /proc trees kept under the source
 * directory. Each collector reads its root, returns a list of untagged gauge points, and sets the
 * plain gauges of a Gauges struct as well, so the tests check both. One parameterised test runs
 * every memory fixture against its row of expected figures. A separate test checks that the memory
 * gauges join the registry only after the first successful read, and only once.
 */
#include "funcs/memory.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>

#include "testutil.h"
#include "test_paths.h"

namespace agent::funcs {
namespace {

const std::string kDir = std::string(AGENT_SOURCE_DIR) + "/tests/fixtures/mem/";

// Reads the single sample of an unlabelled gauge: the first family's first metric. `at` throws if
// the gauge exposes nothing.
double PlainValue(const Gauge& g) { return g.collectable()->Collect().at(0).metric.at(0).gauge.value; }

// Keeps the points in their order, so comparing with a list checks the order of emission as well
// as the values. It also checks that every point is an untagged gauge.
std::vector<std::pair<std::string, double>> Pairs(const std::vector<Point>& pts) {
  std::vector<std::pair<std::string, double>> out;
  for (const auto& p : pts) {
    EXPECT_EQ(p.tags(), "");
    EXPECT_EQ(p.metrictype(), "gauge");
    out.emplace_back(p.metric(), p.value());
  }
  return out;
}

struct MemCase {
  const char* root;
  // Expected values, in the same order as the eight points of the want list below.
  double used, free, swapUsed, swapFree, freePct, usedPct, swapFreePct, swapUsedPct;
};

class MemMetricsCase : public ::testing::TestWithParam<MemCase> {};

TEST_P(MemMetricsCase, PointsAndGauges) {
  const MemCase& c = GetParam();
  Gauges g;
  common::MetricsRegistry reg;
  MemCollector m(kDir + c.root, g, reg);
  Points pts = m.MemMetrics();
  ASSERT_TRUE(pts.has_value());
  const std::vector<std::pair<std::string, double>> want = {
      {"sys.host.memory.used", c.used},
      {"sys.host.memory.free", c.free},
      {"sys.host.memory.swap.used", c.swapUsed},
      {"sys.host.memory.swap.free", c.swapFree},
      {"sys.host.memory.free.percent", c.freePct},
      {"sys.host.memory.used.percent", c.usedPct},
      {"sys.host.memory.swap.free.percent", c.swapFreePct},
      {"sys.host.memory.swap.used.percent", c.swapUsedPct},
  };
  // The percentages compare as exact doubles because points are rounded to one decimal. For
  // example, in "tiny" used 2 and free 1 give 2/3 = 66.7 and 1/3 = 33.3, and swap used 10 with
  // free 0 gives 100 and 0.
  EXPECT_EQ(Pairs(*pts), want);
  // Only these four memory gauges are checked, the same four that the registration test expects.
  EXPECT_EQ(PlainValue(g.memory_used), c.used);
  EXPECT_EQ(PlainValue(g.memory_free), c.free);
  EXPECT_EQ(PlainValue(g.memory_used_percent), c.usedPct);
  EXPECT_EQ(PlainValue(g.memory_free_percent), c.freePct);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, MemMetricsCase,
    ::testing::Values(
        // MemAvailable wins over MemFree + Buffers + Cached.
        MemCase{"avail", 6000000, 2000000, 750000, 250000, 25, 75, 25, 75},
        // No MemAvailable: free is MemFree + Buffers + Cached; no swap gives zeros.
        MemCase{"old", 2000000, 2000000, 0, 0, 50, 50, 0, 0},
        // Shares rounded to one decimal; a swap figure that does not parse reads 0.
        MemCase{"tiny", 2, 1, 10, 0, 33.3, 66.7, 0, 100}),
    [](const auto& info) { return std::string(info.param.root); });

TEST(MemMetrics, RegistersItsGaugesOnTheFirstSuccess) {
  testing::TempDir root;
  Gauges g;
  common::MetricsRegistry reg;
  MemCollector m(root.path(), g, reg);
  // With no proc/meminfo under the empty root the read fails and must register nothing.
  EXPECT_FALSE(m.MemMetrics().has_value());
  EXPECT_TRUE(reg.Gather().empty());

  std::filesystem::create_directories(root / "proc");
  testing::WriteFile(root / "proc/meminfo", testing::ReadFile(kDir + "avail/proc/meminfo"));
  ASSERT_TRUE(m.MemMetrics().has_value());
  // A second success must not register the gauges again, or each name would appear twice in
  // Gather.
  ASSERT_TRUE(m.MemMetrics().has_value());
  std::vector<std::string> names;
  for (const auto& f : reg.Gather()) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"sys_host_memory_used", "sys_host_memory_free",
                                             "sys_host_memory_used_percent", "sys_host_memory_free_percent"}));
}

TEST(LoadAvgMetrics, RoundedPointsAndExactGauges) {
  Gauges g;
  LoadAvgCollector l(kDir + "avail", g);
  Points pts = l.LoadAvgMetrics();
  ASSERT_TRUE(pts.has_value());
  const std::vector<std::pair<std::string, double>> want = {
      {"sys.host.loadavg1min", 0.5}, {"sys.host.loadavg5min", 0.6}, {"sys.host.loadavg15min", 0.6}};
  EXPECT_EQ(Pairs(*pts), want);
  // The gauges keep the unrounded figures, for example 0.52, while the points show them rounded,
  // 0.52 to 0.5 and 0.58 to 0.6.
  EXPECT_EQ(PlainValue(g.loadavg1min), 0.52);
  EXPECT_EQ(PlainValue(g.loadavg5min), 0.58);
  EXPECT_EQ(PlainValue(g.loadavg15min), 0.59);
}

TEST(LoadAvgMetrics, ValueThatIsNotFiniteIsLeftOut) {
  Gauges g;
  LoadAvgCollector l(kDir + "old", g);
  Points pts = l.LoadAvgMetrics();
  ASSERT_TRUE(pts.has_value());
  const std::vector<std::pair<std::string, double>> want = {{"sys.host.loadavg5min", 1.5},
                                                            {"sys.host.loadavg15min", 2.2}};
  EXPECT_EQ(Pairs(*pts), want);
  // The gauge of the left-out value is not set to NaN.
  EXPECT_FALSE(std::isnan(PlainValue(g.loadavg1min)));
}

TEST(LoadAvgMetrics, UnreadableFileGivesNoList) {
  testing::TempDir root;
  Gauges g;
  EXPECT_FALSE(LoadAvgCollector(root.path(), g).LoadAvgMetrics().has_value());
}

}  // namespace
}  // namespace agent::funcs
