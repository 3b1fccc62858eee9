/*
 * Tests NetStats, which turns two samples of /proc/net/dev into per-interface rates. Each test
 * writes a dev file under a temporary root with Dev, takes a sample with UpdateIfStats, and
 * advances a fake clock between samples. NetMetrics then yields points tagged "iface=<name>", and
 * the labelled net gauges in Gauges are set alongside them. Link speed comes from
 * sys/class/net/<iface>/speed, and the interface prefix filter comes from the config holder at
 * each sample.
 */
#include "funcs/net.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>

#include "fake_clock.h"
#include "funcs/gauge_testutil.h"
#include "testutil.h"

namespace agent::funcs {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The counters of one interface line; the others are 0.
struct If {
  std::string name;
  // These follow the receive and transmit columns that Dev writes. The remaining four columns of
  // each group are written as 0.
  int64_t inBytes = 0, inPackets = 1, inErrors = 0, inDropped = 0;
  int64_t outBytes = 0, outPackets = 1, outErrors = 0, outDropped = 0;
};

std::string Dev(const std::vector<If>& ifs) {
  std::string t =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier "
      "compressed\n";
  for (const auto& i : ifs) {
    // The name is right-aligned in six columns before its colon, for example "  eth0: 1000 10 5 1
    // 0 0 0 0 2000 10 0 0 0 0 0 0".
    t += fmt::format("{:>6}: {} {} {} {} 0 0 0 0 {} {} {} {} 0 0 0 0\n", i.name, i.inBytes, i.inPackets, i.inErrors,
                     i.inDropped, i.outBytes, i.outPackets, i.outErrors, i.outDropped);
  }
  return t;
}

class NetTest : public ::testing::Test {
 protected:
  NetTest() { std::filesystem::create_directories(dir_ / "proc/net"); }

  void Speed(const std::string& iface, const std::string& text) {
    std::filesystem::create_directories(dir_ / ("sys/class/net/" + iface));
    testing::WriteFile(dir_ / ("sys/class/net/" + iface + "/speed"), text);
  }
  // Replaces the whole collector section with one that holds only Ifaceprefix. Passing nullopt
  // leaves the key absent.
  void Prefixes(config::List p) {
    cfg_.Update([&](config::GlobalConfig& c) {
      config::CollectorConfig col;
      col.Ifaceprefix = p;
      c.Collector = col;
    });
  }
  common::Status Take(const std::vector<If>& ifs) {
    testing::WriteFile(dir_ / "proc/net/dev", Dev(ifs));
    return net_.UpdateIfStats();
  }
  // Metric name to value for one interface.
  std::map<std::string, double> Of(const Points& p, const std::string& iface) {
    std::map<std::string, double> out;
    // An absent list gives an empty map, so an expectation can compare against no points at all.
    if (!p) return out;
    for (const auto& pt : *p) {
      // Finiteness is checked for every point, whatever interface it belongs to.
      EXPECT_TRUE(std::isfinite(pt.value())) << pt.metric();
      if (pt.tags() == "iface=" + iface) out[pt.metric()] = pt.value();
    }
    return out;
  }
  std::optional<double> GaugeValue(Gauge& g, const std::string& iface) {
    return agent::testing::GaugeValue(g, {{"iface", iface}});
  }

  testing::TempDir dir_;
  testing::FakeClock clock_;
  config::ConfigHolder cfg_;
  Gauges gauges_;
  // Declared last because members are initialised in declaration order, so the directory, config,
  // clock and gauges it takes already exist.
  NetStats net_{dir_.path(), cfg_, clock_, gauges_};
};

TEST_F(NetTest, RatesOverTheSpan) {
  // Both spans count as 60 whole seconds, since 60900 ms truncates to 60. Traced: in bytes are
  // (6001000 − 1000) / 60 = 100000, out bytes are 3200000 / 60 = 53333.3, and in errors are 60 /
  // 60 = 1. Dropped figures are the raw deltas, 7 and 1. The dropped percentages read 77 and 33,
  // from 7 of 9 and 1 of 3 packets.
  for (auto span : {milliseconds(60000), milliseconds(60900)}) {  // whole seconds count
    SCOPED_TRACE(span.count());
    testing::FakeClock clock;
    NetStats net(dir_.path(), cfg_, clock, gauges_);
    Speed("eth0", "1000\n");
    testing::WriteFile(dir_ / "proc/net/dev", Dev({{"eth0", 1000, 10, 5, 1, 2000, 10, 0, 0}}));
    ASSERT_TRUE(net.UpdateIfStats().ok());
    // A single sample gives no rates.
    EXPECT_FALSE(net.NetMetrics().has_value());  // one sample gives no rates
    clock.Advance(span);
    testing::WriteFile(dir_ / "proc/net/dev", Dev({{"eth0", 6001000, 19, 65, 8, 3202000, 13, 120, 1}}));
    ASSERT_TRUE(net.UpdateIfStats().ok());
    auto p = net.NetMetrics();
    ASSERT_TRUE(p.has_value());
    // Twelve points, all for the one interface.
    EXPECT_EQ(p->size(), 12u);
    EXPECT_EQ(Of(p, "eth0"), (std::map<std::string, double>{
                                 {"sys.host.net.in.bytes", 100000},
                                 {"sys.host.net.out.bytes", 53333.3},
                                 {"sys.host.net.in.packets", 0.1},  // 9 / 60: the double just below 0.15
                                 {"sys.host.net.out.packets", 0.1},
                                 {"sys.host.net.in.errors", 1},
                                 {"sys.host.net.out.errors", 2},
                                 {"sys.host.net.in.dropped", 7},
                                 {"sys.host.net.out.dropped", 1},
                                 {"sys.host.net.in.percent", 0.1},  // 0.08 % of 1,000 Mbit/s
                                 {"sys.host.net.out.percent", 0.0},
                                 {"sys.host.net.in.dropped.percent", 77},
                                 {"sys.host.net.out.dropped.percent", 33},
                             }));
    EXPECT_DOUBLE_EQ(*GaugeValue(gauges_.net_in_bytes, "eth0"), 100000);
    EXPECT_NEAR(*GaugeValue(gauges_.net_in_percent, "eth0"), 0.08, 1e-9);
    // Out is 3200000 bytes, or 25.6e6 bits, over 60 s on 1e9 bit/s, about 0.043 %, which the point
    // rounds to 0.0.
    EXPECT_NEAR(*GaugeValue(gauges_.net_out_percent, "eth0"), 8.0 * 3200000 * 100 / 1e9 / 60, 1e-9);
  }
}

// The clock's wall time steps back an hour while its monotonic time steps forward 10 s. The rate
// 5000 / 10 = 500 shows the span is taken from the monotonic clock.
TEST_F(NetTest, SpanComesFromTheMonotonicClock) {
  agent::testing::SteppedClock clock;
  NetStats net(dir_.path(), cfg_, clock, gauges_);
  testing::WriteFile(dir_ / "proc/net/dev", Dev({{"eth0", 0, 1}}));
  ASSERT_TRUE(net.UpdateIfStats().ok());
  clock.wall -= std::chrono::hours(1);
  clock.mono += seconds(10);
  testing::WriteFile(dir_ / "proc/net/dev", Dev({{"eth0", 5000, 2}}));
  ASSERT_TRUE(net.UpdateIfStats().ok());
  EXPECT_EQ(Of(net.NetMetrics(), "eth0")["sys.host.net.in.bytes"], 500);
}

// vent0 gets a 100 Mbit/s speed file, and eth0 has none.
TEST_F(NetTest, PointsInOrderAndVentNamesLackPercentages) {
  Speed("vent0", "100");
  Take({{"vent0", 0, 1}, {"eth0", 0, 1}});
  clock_.Advance(seconds(10));
  Take({{"vent0", 1000000, 2}, {"eth0", 0, 2}});
  auto p = net_.NetMetrics();
  ASSERT_TRUE(p.has_value());
  std::vector<std::string> vent, eth;
  for (const auto& pt : *p) (pt.tags() == "iface=vent0" ? vent : eth).push_back(pt.metric());
  std::vector<std::string> all = {"sys.host.net.in.bytes",    "sys.host.net.out.bytes",   "sys.host.net.in.packets",
                                  "sys.host.net.out.packets", "sys.host.net.in.errors",   "sys.host.net.out.errors",
                                  "sys.host.net.in.dropped",  "sys.host.net.out.dropped", "sys.host.net.in.percent",
                                  "sys.host.net.out.percent", "sys.host.net.in.dropped.percent",
                                  "sys.host.net.out.dropped.percent"};
  EXPECT_EQ(eth, all);
  // Drops in.percent and out.percent, which vent points lack even though the vent gauge is still
  // set below.
  all.erase(all.begin() + 8, all.begin() + 10);
  EXPECT_EQ(vent, all);
  EXPECT_NEAR(*GaugeValue(gauges_.net_in_percent, "vent0"), 0.8, 1e-9);  // 8e6 bits of 100 Mbit/s over 10 s
}

// The same NetStats sees both prefix lists, so the filter is read at each sample rather than once
// at construction.
TEST_F(NetTest, PrefixesFromTheConfigurationAtEverySample) {
  std::vector<If> ifs = {{"eth0"}, {"eth1"}, {"bond0"}, {"lo"}, {"docker0"}};
  auto reported = [&] {
    std::vector<std::string> out;
    for (const auto& i : ifs)
      if (!Of(net_.NetMetrics(), i.name).empty()) out.push_back(i.name);
    return out;
  };
  Prefixes(std::vector<std::string>{"eth", "bond"});
  Take(ifs);
  clock_.Advance(seconds(1));
  Take(ifs);
  EXPECT_EQ(reported(), (std::vector<std::string>{"eth0", "eth1", "bond0"}));

  Prefixes(std::nullopt);  // a reload without the key: every interface with traffic
  Take(ifs);
  clock_.Advance(seconds(1));
  Take(ifs);
  EXPECT_EQ(reported(), (std::vector<std::string>{"eth0", "eth1", "bond0", "lo", "docker0"}));
}

// veth9 is missing from the third sample.
TEST_F(NetTest, RemovedInterfaceRepeatsItsLastPair) {
  Take({{"eth0", 0, 1}, {"veth9", 0, 1}});
  clock_.Advance(seconds(2));
  Take({{"eth0", 100, 2}, {"veth9", 400, 5}});
  auto before = Of(net_.NetMetrics(), "veth9");
  // 400 bytes over 2 s gives 200.
  EXPECT_EQ(before["sys.host.net.in.bytes"], 200);
  clock_.Advance(seconds(2));
  Take({{"eth0", 300, 3}});
  // The interface that vanished keeps reporting what its last two samples gave, while eth0 moves
  // on to (300 − 100) / 2 = 100.
  EXPECT_EQ(Of(net_.NetMetrics(), "veth9"), before);
  EXPECT_EQ(Of(net_.NetMetrics(), "eth0")["sys.host.net.in.bytes"], 100);
}

// 900 ms is zero whole seconds, so only the dropped figures remain. In this case 5 dropped of 10
// packets gives 50, and no byte gauge is set.
TEST_F(NetTest, SpanOfZeroSecondsLeavesOutTheRates) {
  Take({{"eth0", 0, 10, 0, 0}});
  clock_.Advance(milliseconds(900));
  Take({{"eth0", 500, 20, 0, 5}});
  auto p = net_.NetMetrics();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(Of(p, "eth0"), (std::map<std::string, double>{{"sys.host.net.in.dropped", 5},
                                                           {"sys.host.net.out.dropped", 0},
                                                           {"sys.host.net.in.dropped.percent", 50},
                                                           {"sys.host.net.out.dropped.percent", 0}}));
  EXPECT_FALSE(GaugeValue(gauges_.net_in_bytes, "eth0").has_value());
}

// Each counter here is lower than before, so all twelve figures must read 0 rather than a negative
// or wrapped value.
TEST_F(NetTest, CounterThatWentBackwardsGivesZero) {
  Speed("veth1", "10");
  Take({{"veth1", 900000000, 5000, 3, 9}});
  clock_.Advance(seconds(1));
  Take({{"veth1", 100, 2, 0, 1}});  // re-created under the same name
  auto s = Of(net_.NetMetrics(), "veth1");
  ASSERT_EQ(s.size(), 12u);
  for (const auto& [metric, v] : s) EXPECT_EQ(v, 0) << metric;
}

TEST_F(NetTest, FailedReadKeepsTheHistory) {
  Take({{"eth0", 0, 1}});
  clock_.Advance(seconds(1));
  Take({{"eth0", 50, 2}});
  std::filesystem::remove(dir_ / "proc/net/dev");
  // A failed read returns an error and keeps the earlier two samples.
  EXPECT_FALSE(net_.UpdateIfStats().ok());
  EXPECT_EQ(Of(net_.NetMetrics(), "eth0")["sys.host.net.in.bytes"], 50);
  // The NetTS delta is the one-second span between the kept samples. An unknown interface gives 0.
  EXPECT_EQ(net_.NetDelta("eth0", NetTS), 1u);
  EXPECT_EQ(net_.NetDelta("nope", NetInBytes), 0u);
}

}  // namespace
}  // namespace agent::funcs
