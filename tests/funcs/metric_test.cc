#include "funcs/metric.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/metrics_registry.h"
#include "define/metrics.h"
#include "funcs/gauges.h"

namespace agent::funcs {
namespace {

TEST(MetricRound, TiesOnTheExactBinaryValue) {
  struct Case {
    double in, out;
  } cases[] = {{0.25, 0.2}, {0.75, 0.8}, {12.35, 12.3}, {37.46, 37.5}, {0.05, 0.1}, {2.5, 2.5},
               {-0.25, -0.2}, {99.95, 100.0}, {1e17, 1e17}, {123456789.05, 123456789.0}};
  for (const Case& c : cases) EXPECT_EQ(Round1(c.in), c.out) << c.in;
  double z = Round1(-0.04);
  EXPECT_EQ(z, 0.0);
  EXPECT_TRUE(std::signbit(z));
  EXPECT_TRUE(std::isnan(Round1(std::nan(""))));
  EXPECT_EQ(Round1(std::numeric_limits<double>::infinity()), std::numeric_limits<double>::infinity());
  EXPECT_EQ(Round1(Round1(12.35)), Round1(12.35));  // rounding twice changes nothing
}

TEST(MetricBuilder, FieldsAndTags) {
  Point p = NewMetricValue("sys.host.cpu.usage", 37.46, kGauge, {"cpu=cpu0"});
  EXPECT_EQ(p.metric(), "sys.host.cpu.usage");
  EXPECT_EQ(p.value(), 37.5);
  EXPECT_EQ(p.metrictype(), "gauge");
  EXPECT_EQ(p.tags(), "cpu=cpu0");
  EXPECT_EQ(p.endpoint(), "");
  EXPECT_EQ(p.timestamp(), 0);
  EXPECT_EQ(NewMetricValue("m", 1, kGauge, {"a=1", "b=2"}).tags(), "a=1,b=2");
  EXPECT_EQ(NewMetricValue("m", 1, kGauge).tags(), "");
}

TEST(MetricCatalogue, OverviewRows) {
  const auto& o = define::MetricOverview();
  size_t rows = 0;
  for (const auto& [family, list] : o) rows += list ? list->size() : 0;
  EXPECT_EQ(rows, 44u);
  EXPECT_EQ(o.at("cpu")->size(), 14u);
  EXPECT_EQ(o.at("disk")->size(), 9u);
  EXPECT_EQ(o.at("io")->size(), 8u);
  EXPECT_EQ(o.at("load")->size(), 3u);
  EXPECT_EQ(o.at("process")->size(), 10u);
  for (const char* absent : {"net", "memory", "socket", "kernel_log", "self_monitor"}) EXPECT_FALSE(o.at(absent).has_value());
  EXPECT_EQ(define::DiskIoWait.Annotation, define::DiskInodesFreePercent.Annotation);
  EXPECT_EQ(o.at("cpu")->at(10).Annotation, "cpu number(soft_irq > 50)");
}

// The names of the families the default registry would expose now.
std::set<std::string> Exposed() {
  std::set<std::string> names;
  for (const auto& f : common::DefaultRegistry().Gather()) names.insert(f.name);
  return names;
}

TEST(MetricGauges, NamesLabelsAndWhatIsExposed) {
  Gauges& g = G();
  EXPECT_EQ(g.disk_io_Write_bytes.name(), "sys_host_disk_io_Write_bytes");
  EXPECT_EQ(g.disk_df_used.labels(), (std::vector<std::string>{"device", "mount"}));
  // A vector shows once it has a member, and only when it is registered.
  g.cpu_usage.Set({"cpu"}, 1);
  g.process_alive.Set({"p", "1"}, 1);
  g.cpu_softirq_higher50.Set({"cpu"}, 1);
  g.top_process_cpu.Set({"p", "1"}, 1);
  auto names = Exposed();
  EXPECT_TRUE(names.count("sys_host_cpu_usage"));
  EXPECT_TRUE(names.count("sys_host_loadavg1min"));
  EXPECT_TRUE(names.count("sys_host_process_alive"));
  for (const char* hidden : {"sys_host_cpu_softirq_higher50", "sys_host_top_process_cpu", "sys_host_port_alive",
                             "sys_host_agent_status", "sys_host_kernel_log", "sys_host_open_file_num_max"})
    EXPECT_FALSE(names.count(hidden)) << hidden;
  // A plain gauge reads 0 from the start; a vector has no member until first set.
  auto fams = g.loadavg5min.collectable()->Collect();
  ASSERT_EQ(fams.size(), 1u);
  ASSERT_EQ(fams[0].metric.size(), 1u);
  EXPECT_EQ(fams[0].metric[0].gauge.value, 0);
  EXPECT_TRUE(g.kernel_log.collectable()->Collect().empty());
  g.kernel_log.Set({"oom"}, 2);
  g.kernel_log.Set({"oom"}, 3);
  auto klog = g.kernel_log.collectable()->Collect()[0];
  ASSERT_EQ(klog.metric.size(), 1u);
  EXPECT_EQ(klog.metric[0].label[0].name, "type");
  EXPECT_EQ(klog.metric[0].gauge.value, 3);
  EXPECT_FALSE(g.cpu_usage.Register());  // registered once only
}

// A removed member leaves the exposition and comes back fresh when set again; `drop` sees each
// member's values exactly as they were set, a NUL inside one included.
TEST(MetricGauges, RemoveIfDropsTheMembersItAccepts) {
  Gauge g{"remove_if_test", "", {"device", "mount"}};
  using namespace std::string_literals;
  const std::string nul = "mounted_on_a_path_\0_with_a_nul_inside"s;
  const std::vector<std::vector<std::string>> members = {
      {"device_with_a_long_name_sda", "/srv/first_long_mount_point"},
      {"device_with_a_long_name_sdb", "/srv/second_long_mount_point"},
      {"device_with_a_long_name_sdc", nul},
  };
  for (size_t i = 0; i < members.size(); ++i) g.Set(members[i], static_cast<double>(i));
  std::set<std::vector<std::string>> seen;
  g.RemoveIf([&](const std::vector<std::string>& values) {
    seen.insert(values);
    return values[0] == "device_with_a_long_name_sdb";
  });
  EXPECT_EQ(seen, (std::set<std::vector<std::string>>(members.begin(), members.end())));
  auto shown = [&g] {
    std::map<std::string, double> out;
    for (const auto& fam : g.collectable()->Collect())
      for (const auto& m : fam.metric) out[m.label[0].value] = m.gauge.value;
    return out;
  };
  EXPECT_EQ(shown(), (std::map<std::string, double>{{"device_with_a_long_name_sda", 0},
                                                     {"device_with_a_long_name_sdc", 2}}));
  g.Set(members[1], 7);
  g.Set(members[1], 8);
  EXPECT_EQ(shown().at("device_with_a_long_name_sdb"), 8);
  g.RemoveIf([](const std::vector<std::string>&) { return true; });
  EXPECT_TRUE(shown().empty());
}

// Mounts that come and go: every pass sets the root file system first and then forty mounts
// never seen before. Past the bound the least recently set go first: the root, old as it is,
// stays, as does every mount of the latest pass and the last ones of the pass before.
TEST(MetricGauges, VectorsHoldTheirBoundKeepingTheLatestSets) {
  constexpr size_t kBound = 64;
  constexpr int kNew = 40;
  // The room left after the latest pass goes to the previous pass's last sets.
  constexpr int keptBefore = static_cast<int>(kBound) - 1 - kNew;
  Gauge g{"bounded_test", "", {"device", "mount"}, kBound};
  const std::vector<std::string> root = {"/dev/mapper/root-volume-of-the-host", "/"};
  auto mount = [](int pass, int i) -> std::vector<std::string> {
    return {"/dev/loop-device-number-" + std::to_string(pass * kNew + i),
            "/run/containers/overlay/pass-" + std::to_string(pass) + "/mount-" + std::to_string(i)};
  };
  auto shown = [&g] {
    std::map<std::vector<std::string>, double> out;
    for (const auto& fam : g.collectable()->Collect())
      for (const auto& m : fam.metric) {
        EXPECT_EQ(m.label.size(), 2u);
        out[{m.label.at(0).value, m.label.at(1).value}] = m.gauge.value;
      }
    return out;
  };
  for (int pass = 0; pass < 6; ++pass) {
    g.Set(root, pass);
    for (int i = 0; i < kNew; ++i) g.Set(mount(pass, i), pass * 1000 + i);
    auto now = shown();
    EXPECT_EQ(now.size(), std::min<size_t>(kBound, 1 + (pass + 1) * kNew)) << pass;
    EXPECT_EQ(now[root], pass);
    for (int i = 0; i < kNew; ++i) EXPECT_EQ(now[mount(pass, i)], pass * 1000 + i) << pass << " " << i;
    if (pass == 0) continue;
    for (int i = 0; i < kNew; ++i) EXPECT_EQ(now.count(mount(pass - 1, i)), i >= kNew - keptBefore ? 1u : 0u) << i;
    if (pass >= 2) {
      EXPECT_EQ(now.count(mount(pass - 2, kNew - 1)), 0u);
    }
  }
  // A removed member makes room without pushing another out.
  g.RemoveIf([&](const std::vector<std::string>& values) { return values == root; });
  g.Set(root, 9);
  EXPECT_EQ(shown().size(), kBound);
  EXPECT_EQ(shown().count(mount(4, kNew - keptBefore)), 1u);
}

}  // namespace
}  // namespace agent::funcs
