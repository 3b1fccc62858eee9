/*
 * Tests the network device counter parser against a fixture tree: which interfaces it keeps, the
 * order of its sixteen counters and their sums, the link speed percentages, and the reader that
 * stamps every entry with the clock it is given. Text reads the fixture's counter file once per
 * test, and Names and Find pick results out of the parsed list.
 */
#include "sys/netdev.h"

#include <gtest/gtest.h>

#include <limits>

#include "common/file.h"
#include "fake_clock.h"
#include "testutil.h"
#include "test_paths.h"

namespace agent::sys {
namespace {

const std::string kRoot = std::string(AGENT_SOURCE_DIR) + "/tests/fixtures/net";

std::string Text() {
  auto t = common::ToString(kRoot + "/proc/net/dev");
  EXPECT_TRUE(t.ok());
  // On a read failure the test is already marked failed, and the empty text then yields no
  // interfaces.
  return t.ok() ? t.value() : "";
}

std::vector<std::string> Names(const std::vector<NetIf>& list) {
  std::vector<std::string> out;
  for (const auto& n : list) out.push_back(n.Iface);
  return out;
}

const NetIf* Find(const std::vector<NetIf>& list, const std::string& name) {
  for (const auto& n : list)
    if (n.Iface == name) return &n;
  return nullptr;
}

TEST(ParseNetDev, SelectsByPrefix) {
  struct Case {
    std::vector<std::string> prefixes, names;
  } cases[] = {
      {{"eth", "bond"}, {"eth0", "eth1", "bond0"}},
      // idle0 moved no packet, bad0 lacks a counter, the header lines have no colon.
      {{}, {"lo", "eth0", "eth1", "bond0", "docker0", "odd0"}},
      {{"ETH"}, {}},
      {{"docker0x"}, {}},
  };
  std::string text = Text();
  // An empty prefix list keeps every interface that passes the packet and counter checks; matching
  // is case-sensitive, and a prefix longer than the name matches nothing.
  for (const auto& c : cases) EXPECT_EQ(Names(ParseNetDev(text, c.prefixes)), c.names);
}

TEST(ParseNetDev, ReadsTheSixteenCountersInOrder) {
  auto list = ParseNetDev(Text(), {});
  const NetIf* e = Find(list, "eth0");
  ASSERT_NE(e, nullptr);
  std::vector<int64_t> got = {e->InBytes,     e->InPackages,   e->InErrors,     e->InDropped,   e->InFifoErrs,
                              e->InFrameErrs, e->InCompressed, e->InMulticast,  e->OutBytes,    e->OutPackages,
                              e->OutErrors,   e->OutDropped,   e->OutFifoErrs,  e->OutCollisions,
                              e->OutCarrierErrs, e->OutCompressed};
  std::vector<int64_t> want;
  // The fixture gives eth0's counters the values 1 to 16 in file order, so each field's position
  // is checked.
  for (int64_t i = 1; i <= 16; ++i) want.push_back(i);
  EXPECT_EQ(got, want);
  // Each total adds the inbound and outbound counters at the same position, e.g. bytes 1 + 9 and
  // packets 2 + 10.
  EXPECT_EQ(e->TotalBytes, 1 + 9);
  EXPECT_EQ(e->TotalPackages, 2 + 10);
  EXPECT_EQ(e->TotalErrors, 3 + 11);
  EXPECT_EQ(e->TotalDropped, 4 + 12);

  const NetIf* eth1 = Find(list, "eth1");  // no blank after the colon
  ASSERT_NE(eth1, nullptr);
  EXPECT_EQ(eth1->InBytes, 6000000);

  const NetIf* odd = Find(list, "odd0");
  ASSERT_NE(odd, nullptr);
  EXPECT_EQ(odd->InBytes, 0);  // "12x"
  EXPECT_EQ(odd->InErrors, std::numeric_limits<int64_t>::max());
}

TEST(ParseSpeed, PercentagesAgainstTheLink) {
  NetIf n;
  n.InBytes = 6000000;
  n.OutBytes = 1250000;
  struct Case {
    std::string text;
    double in, out;
  } cases[] = {
      {"1000\n", 4.8, 1.0},  // bytes × 8 × 100 / (1000 × 10^6)
      {" 10000 ", 0.48, 0.1},
      {"-1", -4800, -1000},
      {"0", 0, 0},
      {"unknown", 0, 0},
      {"", 0, 0},
      {"99999999999999999999", 0, 0},
  };
  for (const auto& c : cases) {
    // The same NetIf is reused across cases, so each ApplySpeed must overwrite both percentages;
    // zero, non-numeric, empty and overflowing speeds all give 0.
    ApplySpeed(n, ParseSpeed(c.text));
    EXPECT_DOUBLE_EQ(n.InPercent, c.in) << c.text;
    EXPECT_DOUBLE_EQ(n.OutPercent, c.out) << c.text;
  }
}

TEST(NetIfs, ReadsSpeedsUnderTheRootAndStamps) {
  testing::FakeClock clock;
  // After the advance the stamps checked below differ from the clock's starting values.
  clock.Advance(std::chrono::seconds(5));
  auto list = NetIfs(kRoot, {}, clock);
  ASSERT_TRUE(list.ok()) << list.status().message();
  struct Case {
    std::string name;
    double in;
  } cases[] = {{"eth0", 100 * 8.0 / 1e9}, {"eth1", 0.48}, {"bond0", 0}, {"docker0", -0.08}, {"lo", 0}};
  for (const auto& c : cases) {
    const NetIf* n = Find(list.value(), c.name);
    ASSERT_NE(n, nullptr) << c.name;
    EXPECT_DOUBLE_EQ(n->InPercent, c.in) << c.name;
    EXPECT_EQ(n->TS, clock.Now());
    EXPECT_EQ(n->Mono, clock.Monotonic());
  }
  testing::TempDir empty;
  // Without the counter file under the root the whole read fails.
  EXPECT_FALSE(NetIfs(empty.path(), {}, clock).ok());
}

TEST(NetIfs, RealProcOfThisMachine) {
  auto list = NetIfs("", {}, common::SystemClock());
  ASSERT_TRUE(list.ok()) << list.status().message();
  for (const auto& n : list.value()) {
    EXPECT_FALSE(n.Iface.empty());
    // Interfaces that moved no packet are left out, so every real entry shows traffic in at least
    // one direction.
    EXPECT_TRUE(n.InPackages != 0 || n.OutPackages != 0) << n.Iface;
  }
}

}  // namespace
}  // namespace agent::sys
