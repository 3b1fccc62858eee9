/*
 * Tests DiskIO by writing /proc/diskstats text under a temporary directory, taking readings with
 * UpdateDiskStats on a fake clock, and checking the rates from IOStatsMetrics, the held readings
 * from GetDiskStats and the gauges. Each device keeps a pair of readings, the newest and the
 * previous one, and rates come from that pair. So a test takes two readings a whole second or more
 * apart before it expects points. The device lists are applied when points are built, not when
 * readings are taken. The kernel release given at construction fixes how many fields a line must
 * have, and a failed reading leaves the held pairs as they were.
 */
#include "funcs/diskio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "fake_clock.h"
#include "funcs/gauge_testutil.h"
#include "testutil.h"

namespace agent::funcs {
namespace {

using std::chrono::milliseconds;

// The counters of one device, in the order of /proc/diskstats.
struct Counters {
  uint64_t reads = 1, readMerged = 0, readSectors = 0, msecRead = 0;
  uint64_t writes = 0, writeMerged = 0, writeSectors = 0, msecWrite = 0;
  uint64_t inProgress = 0, msecTotal = 0, weighted = 0;
};

// A /proc/diskstats line of `fields` fields for the device.
std::string Line(const std::string& dev, const Counters& c, int fields) {
  // The major and minor numbers and the name make three fields, and the eleven counters bring the
  // line to 14, so only layouts above 14 get padding.
  std::string l = "   8       0 " + dev;
  for (uint64_t v : {c.reads, c.readMerged, c.readSectors, c.msecRead, c.writes, c.writeMerged, c.writeSectors,
                     c.msecWrite, c.inProgress, c.msecTotal, c.weighted})
    l += " " + std::to_string(v);
  for (int i = 14; i < fields; ++i) l += " 7";  // discard and flush columns, never read
  return l + "\n";
}

struct Sample {
  std::string point;
  double value;
};

class DiskIOTest : public ::testing::Test {
 protected:
  DiskIOTest() {
    std::filesystem::create_directories(dir_ / "proc");
    // The single pattern "." matches every device name, so by default every device is reported and
    // nothing is blacklisted.
    SetLists(std::vector<std::string>{"."}, std::nullopt);
    clock_.Advance(milliseconds(100));  // off the whole second, as a real start is
  }

  void SetLists(config::List white, config::List black) {
    cfg_.Update([&](config::GlobalConfig& c) {
      config::CollectorConfig col;
      col.Diskstats = config::DiskStatsConfig{config::BlackWhiteList{white, black}};
      c.Collector = col;
    });
  }
  void Write(const std::string& text) { testing::WriteFile(dir_ / "proc/diskstats", text); }
  // The test fails on an error status, but the status is still returned so callers can check it
  // further.
  common::Status Take(const std::string& text) {
    Write(text);
    auto st = disk_.UpdateDiskStats();
    EXPECT_TRUE(st.ok()) << st.message();
    return st;
  }
  // The values of one device's points, in order.
  std::vector<Sample> Of(const Points& p, const std::string& dev) {
    std::vector<Sample> out;
    // Without a value there were no rates, which gives an empty list.
    if (!p) return out;
    for (const auto& pt : *p) {
      // Every point of every device must be finite, so a zero span or zero requests must not yield
      // NaN or infinity.
      EXPECT_TRUE(std::isfinite(pt.value()));
      // Only points tagged with exactly this device are kept, in the collector's output order.
      if (pt.tags() == "device=" + dev) out.push_back({pt.metric(), pt.value()});
    }
    return out;
  }
  double GaugeValue(Gauge& g, const std::string& dev) {
    // -1 stands for a missing gauge member.
    return agent::testing::GaugeValue(g, {{"device", dev}}).value_or(-1);
  }

  testing::TempDir dir_;
  testing::FakeClock clock_;
  config::ConfigHolder cfg_;
  Gauges gauges_;
  std::string release_ = "5.5.0";
  // Declared last so that the directory, clock, config, gauges and release it is built from are
  // constructed before it.
  DiskIO disk_{dir_.path(), release_, cfg_, clock_, gauges_};
};

// Values are compared exactly, so each expected rate must equal the collector's result to the last
// bit; PrintTo makes gtest show a mismatch as point=value.
bool operator==(const Sample& a, const Sample& b) { return a.point == b.point && a.value == b.value; }
void PrintTo(const Sample& s, std::ostream* os) { *os << s.point << "=" << s.value; }

TEST_F(DiskIOTest, RatesForEachKernelLayout) {
  struct Case {
    std::string release;
    int fields;
  } cases[] = {{"4.17.0", 14}, {"4.18.0-553.el8", 18}, {"5.5.0", 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.release);
    testing::FakeClock clock;
    // A fresh clock and collector per case, so no history carries over; the directory and gauges
    // are shared.
    DiskIO disk(dir_.path(), c.release, cfg_, clock, gauges_);
    Counters a{.reads = 100, .readMerged = 5, .readSectors = 1000, .msecRead = 300, .writes = 50, .writeMerged = 2,
               .writeSectors = 4000, .msecWrite = 200, .msecTotal = 10000};
    Write(Line("sda", a, c.fields));
    ASSERT_TRUE(disk.UpdateDiskStats().ok());
    EXPECT_FALSE(disk.IOStatsMetrics().has_value());  // one reading gives no rates

    Counters b{.reads = 106, .readMerged = 9, .readSectors = 2000, .msecRead = 330, .writes = 54, .writeMerged = 3,
               .writeSectors = 6048, .msecWrite = 215, .msecTotal = 10250};
    clock.Advance(milliseconds(1300));
    // sdb gets a field count that does not match this release: 20 where 14 is expected, 14
    // otherwise.
    Write(Line("sda", b, c.fields) + Line("sdb", b, c.fields == 14 ? 20 : 14));
    ASSERT_TRUE(disk.UpdateDiskStats().ok());
    auto p = disk.IOStatsMetrics();
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->size(), 8u);  // sdb's line does not fit the kernel
    // The 1300 ms span holds one whole second, so deltas are divided by 1. 1000 sectors times 512
    // give 512000 read bytes, 2048 sectors give the write bytes, merged reads go from 5 to 9 for
    // 4, and an await of 4.5 is expected as 4.
    EXPECT_EQ(Of(p, "sda"), (std::vector<Sample>{
                                {"sys.host.disk.io.read.bytes", 512000},
                                {"sys.host.disk.io.write.bytes", 512 * 2048},
                                {"sys.host.disk.io.read.requests", 6},
                                {"sys.host.disk.io.write.requests", 4},
                                {"sys.host.disk.io.await", 4},  // 45 ms over 10 requests
                                {"sys.host.disk.io.rrqm.requests", 4},
                                {"sys.host.disk.io.wrqm.requests", 1},
                                {"sys.host.disk.io.util", 19.2},  // 250 of 1300 ms
                            }));
  }
}

TEST_F(DiskIOTest, WholeSecondsOfTheSpanDivide) {
  const std::string kBytes = "sys.host.disk.io.read.bytes", kRequests = "sys.host.disk.io.read.requests",
                    kUtil = "sys.host.disk.io.util";
  // Case two: 1999 sectors over 2 whole seconds give 999 sectors, or 512 * 999 bytes, and 5 reads
  // give 2. Case three has 1050 busy ms in 1000 ms, which shows util is capped at 100.
  struct Case {
    int64_t spanMs;
    uint64_t sectors, busyMs;
    std::vector<Sample> want;  // read bytes, read requests, util
  } cases[] = {
      {1300, 1000, 250, {{kBytes, 512000}, {kRequests, 5}, {kUtil, 19.2}}},
      {2100, 1999, 2100, {{kBytes, 512 * 999}, {kRequests, 2}, {kUtil, 100}}},
      {1000, 10, 1050, {{kBytes, 5120}, {kRequests, 5}, {kUtil, 100}}},
      {1000, 10, 250, {{kBytes, 5120}, {kRequests, 5}, {kUtil, 25}}},
      {950, 10, 250, {}},  // across a second boundary but under 1,000 ms: nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spanMs);
    testing::FakeClock clock;
    // Starting at 500 ms makes the 950 ms case run to 1450 ms, into a new second, so its second
    // reading is still taken.
    clock.Advance(milliseconds(500));
    DiskIO disk(dir_.path(), release_, cfg_, clock, gauges_);
    Write(Line("sda", {.reads = 10}, 20));
    ASSERT_TRUE(disk.UpdateDiskStats().ok());
    clock.Advance(milliseconds(c.spanMs));
    Write(Line("sda", {.reads = 15, .readSectors = c.sectors, .msecTotal = c.busyMs}, 20));
    ASSERT_TRUE(disk.UpdateDiskStats().ok());
    // The span is recorded even in the 950 ms case, where no rates are given.
    EXPECT_EQ(disk.IODelta("sda", IOTS), static_cast<uint64_t>(c.spanMs));
    std::vector<Sample> got;
    // Only these three points are compared; the others are covered elsewhere.
    for (const auto& s : Of(disk.IOStatsMetrics(), "sda"))
      if (s.point == kBytes || s.point == kRequests || s.point == kUtil) got.push_back(s);
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(DiskIOTest, SpanComesFromTheMonotonicClock) {
  agent::testing::SteppedClock clock;
  DiskIO disk(dir_.path(), release_, cfg_, clock, gauges_);
  Write(Line("sda", {.reads = 10}, 20));
  ASSERT_TRUE(disk.UpdateDiskStats().ok());
  // Wall time jumps 30 s while monotonic time moves 2500 ms, and the span follows the monotonic
  // time.
  clock.wall += std::chrono::seconds(30);
  clock.mono += milliseconds(2500);
  Write(Line("sda", {.reads = 30}, 20));
  ASSERT_TRUE(disk.UpdateDiskStats().ok());
  EXPECT_EQ(disk.IODelta("sda", IOTS), 2500u);
  // Index 2 is read requests: 20 more reads over 2 whole seconds give 10.
  EXPECT_EQ(Of(disk.IOStatsMetrics(), "sda")[2].value, 10);
}

TEST_F(DiskIOTest, GaugesHoldTheUndividedRequestCounts) {
  Take(Line("sdc", {.reads = 10, .writes = 10}, 20));
  clock_.Advance(milliseconds(2000));
  // Over 2000 ms, reads rise by 20, writes by 6, 8 sectors are read and 500 ms are busy.
  Take(Line("sdc", {.reads = 30, .readSectors = 8, .writes = 16, .msecTotal = 500}, 20));
  auto p = disk_.IOStatsMetrics();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(GaugeValue(gauges_.disk_io_read_requests, "sdc"), 20);  // the point says 10 per second
  EXPECT_EQ(GaugeValue(gauges_.disk_io_write_requests, "sdc"), 6);
  // 500 busy ms out of 2000 ms.
  EXPECT_EQ(GaugeValue(gauges_.disk_io_util, "sdc"), 25);
  // Unlike the request gauges, the bytes gauge is per second: 8 sectors times 512 is 4096, halved
  // over 2 seconds.
  EXPECT_EQ(GaugeValue(gauges_.disk_io_read_bytes, "sdc"), 2048);
  EXPECT_EQ(GaugeValue(gauges_.disk_io_Write_bytes, "sdc"), 0);
}

TEST_F(DiskIOTest, DeviceLists) {
  std::string devices[] = {"sda", "sdb", "nvme0n1", "dm-0"};
  auto all = [&](uint64_t reads) {
    std::string text;
    for (const auto& d : devices) text += Line(d, {.reads = reads}, 20);
    return text;
  };
  Take(all(10));
  clock_.Advance(milliseconds(1000));
  Take(all(20));
  // A white list picks devices and a black list then drops some. "b$" drops sdb, an empty black
  // list drops nothing, and an empty white list picks none. With no white list nothing is
  // reported, even though "x" matches no device.
  struct Case {
    config::List white, black;
    std::vector<std::string> reported;
  } cases[] = {
      {std::vector<std::string>{"^sd", "nvme"}, std::vector<std::string>{"b$"}, {"nvme0n1", "sda"}},
      {std::vector<std::string>{"^sd", "nvme"}, std::vector<std::string>{}, {"nvme0n1", "sda", "sdb"}},
      {std::vector<std::string>{"-"}, std::nullopt, {"dm-0"}},
      {std::vector<std::string>{}, std::nullopt, {}},
      {std::nullopt, std::vector<std::string>{"x"}, {}},
  };
  for (const auto& c : cases) {
    // The lists change with no new reading, so they take effect when IOStatsMetrics builds the
    // points.
    SetLists(c.white, c.black);
    auto p = disk_.IOStatsMetrics();
    std::vector<std::string> got;
    for (const auto& d : devices)
      if (!Of(p, d).empty()) got.push_back(d);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.reported);
    // When no device is reported there is no list at all, not an empty one.
    EXPECT_EQ(p.has_value(), !c.reported.empty());
  }
}

TEST_F(DiskIOTest, AReadingInTheSameSecondIsNotTaken) {
  Take(Line("sda", {.reads = 10}, 20));
  clock_.Advance(milliseconds(1000));
  Take(Line("sda", {.reads = 20}, 20));
  // 1100 ms and 1400 ms fall in the same second, so the third reading is dropped and the pair
  // stays at 10 and 20.
  clock_.Advance(milliseconds(300));
  Take(Line("sda", {.reads = 25}, 20));
  auto h = disk_.GetDiskStats();
  ASSERT_TRUE(h.at("sda").Previous.has_value());
  EXPECT_EQ(h.at("sda").Newest.ReadRequests, 20u);
  EXPECT_EQ(h.at("sda").Previous->ReadRequests, 10u);
}

TEST_F(DiskIOTest, ChangedDeviceSetKeepsThePairs) {
  auto take = [&](std::vector<std::pair<std::string, uint64_t>> devs) {
    std::string text;
    for (const auto& [d, reads] : devs) text += Line(d, {.reads = reads}, 20);
    // Advancing before each reading puts every reading in a new second.
    clock_.Advance(milliseconds(1000));
    ASSERT_TRUE(Take(text).ok());
  };
  take({{"sda", 10}, {"sdb", 10}});
  take({{"sda", 20}, {"sdb", 20}});
  take({{"sda", 30}, {"sdc", 30}});  // same count: updated in place, sdb stays
  EXPECT_EQ(disk_.GetDiskStats().size(), 3u);
  take({{"sda", 40}, {"sdc", 50}});  // count differs: rebuilt, sdb dropped
  auto h = disk_.GetDiskStats();
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h.at("sda").Newest.ReadRequests, 40u);
  EXPECT_EQ(h.at("sda").Previous->ReadRequests, 30u);
  EXPECT_EQ(h.at("sdc").Newest.ReadRequests, 50u);
  // sdc's previous value 30 survives the rebuild, which gives it a rate of 20 per second.
  EXPECT_EQ(h.at("sdc").Previous->ReadRequests, 30u);
  auto p = disk_.IOStatsMetrics();
  EXPECT_EQ(Of(p, "sda")[2].value, 10);
  EXPECT_EQ(Of(p, "sdc")[2].value, 20);
}

TEST_F(DiskIOTest, CounterThatWentBackwardsGivesZero) {
  Take(Line("sda", {.reads = 1000, .readSectors = 900000, .writes = 40, .msecWrite = 80}, 20));
  clock_.Advance(milliseconds(1000));
  Take(Line("sda", {.reads = 5, .readSectors = 10, .writes = 1, .msecWrite = 1}, 20));  // re-created
  auto s = Of(disk_.IOStatsMetrics(), "sda");
  ASSERT_EQ(s.size(), 8u);
  // Each of the 8 points is 0 when the counters fell.
  for (const auto& v : s) EXPECT_EQ(v.value, 0) << v.point;
}

TEST_F(DiskIOTest, FailedReadingKeepsTheHistory) {
  Take(Line("sda", {.reads = 10}, 20));
  clock_.Advance(milliseconds(1000));
  Take(Line("sda", {.reads = 20}, 20));
  std::filesystem::remove(dir_ / "proc/diskstats");
  clock_.Advance(milliseconds(1000));
  auto st = disk_.UpdateDiskStats();
  // The message is the file's path with " not exists" appended.
  EXPECT_EQ(st.message(), dir_ / "proc/diskstats not exists");
  // The sda1 line has "x" where a number belongs, so the whole reading fails and sda's 21 is not
  // taken.
  Write(Line("sda", {.reads = 21}, 20) + "   8  1 sda1 1 2 x 4 5 6 7 8 9 10 11 12 13 14 15 16 17\n");
  EXPECT_FALSE(disk_.UpdateDiskStats().ok());
  EXPECT_EQ(Of(disk_.IOStatsMetrics(), "sda")[2].value, 10);  // the last pair, reported again
}

TEST_F(DiskIOTest, ReleaseThatDoesNotParseReadsNothing) {
  // Release "4" does not parse, so no field count is expected; the reading succeeds but holds no
  // device.
  DiskIO disk(dir_.path(), "4", cfg_, clock_, gauges_);
  Write(Line("sda", {.reads = 10}, 14));
  EXPECT_TRUE(disk.UpdateDiskStats().ok());
  EXPECT_TRUE(disk.GetDiskStats().empty());
  EXPECT_FALSE(disk.IOStatsMetrics().has_value());
}

}  // namespace
}  // namespace agent::funcs
