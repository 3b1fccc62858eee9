/*
 * Tests the disk statistics reader: a kernel release is cut to major and minor, that version picks
 * how many fields a /proc/diskstats line must have, and only lines of that length become readings.
 * Each reading carries the device's numbers and its eleven counters, stamped with the wall and
 * monotonic time of the clock passed in. Misfit lines are logged and skipped, while a number that
 * fails to parse fails the whole reading. The fixtures come from a root directory under the
 * sources, and a last test reads the host's own file.
 */
#include "sys/diskstats.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "fake_clock.h"
#include "log/logger.h"
#include "testutil.h"
#include "test_paths.h"

namespace agent::sys {
namespace {

// ListDiskStats reads root + "/proc/diskstats", so this directory holds a proc/diskstats file with
// lines for several field counts.
const std::string kRoot = std::string(AGENT_SOURCE_DIR) + "/tests/fixtures/diskio";

// Keeps listing order, so the comparisons below check order as well as names.
std::vector<std::string> Devices(const std::vector<DiskStats>& list) {
  std::vector<std::string> out;
  for (const auto& d : list) out.push_back(d.Device);
  return out;
}

// Runs fn with the logger writing to a directory of its own and returns what was logged.
std::string Logged(const std::function<void()>& fn) {
  testing::TempDir dir;
  EXPECT_TRUE(cvlog::StartLogger(dir.path(), "", "", 0, "DEBUG").ok());
  fn();
  // Pointing the logger back at the shared directory flushes the temporary file, so reading it
  // must come after this step.
  EXPECT_TRUE(cvlog::StartLogger(testing::TestLogDir(), "", "", 0, "DEBUG").ok());  // flushes dir's file
  std::string text;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) text += testing::ReadFile(e.path());
  return text;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Each search resumes one byte past the last match, so overlapping matches are counted too.
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

TEST(KernelVersion, ParsesTheFirstTwoParts) {
  auto v = GeneKernelVersion("3.10.0-1160.el7.x86_64");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v.value().Major, 3);
  EXPECT_EQ(v.value().Minor, 10);
  EXPECT_EQ(v.value().String(), "3.10");

  struct Case {
    std::string release, error;
  } bad[] = {
      {"4.19-rc1", "parse minor version: 4.19-rc1 failed, err: "},
      {"x.1.0", "parse major version: x.1.0 failed, err: "},
      {"5.", "parse minor version: 5. failed, err: "},
      {"5", "InValid kernel version: 5"},
      {"", "InValid kernel version: "},
  };
  for (const auto& c : bad) {
    auto r = GeneKernelVersion(c.release);
    ASSERT_FALSE(r.ok()) << c.release;
    // Only the prefix is pinned: rfind at position 0 returns 0 only when the message starts with
    // c.error.
    EXPECT_EQ(r.status().message().rfind(c.error, 0), 0u) << r.status().message();
  }
}

TEST(KernelVersion, FieldCountFollowsTheRelease) {
  struct Case {
    std::string release;
    int64_t fits;
  } cases[] = {{"3.10.0", 14}, {"4.17.19", 14}, {"4.18.0-553.el8", 18}, {"5.4.0-150-generic", 18},
               {"5.5.0", 20},  {"6.1.0-13-amd64", 20}};
  for (const auto& c : cases) {
    for (int64_t n : {14, 18, 20}) {
      // Each release fits exactly one count: 14 up to 4.17, 18 from 4.18 to 5.4, and 20 from 5.5
      // on.
      EXPECT_EQ(CheckKernelRelease(c.release, n), n == c.fits) << c.release << " " << n;
    }
  }
  // A minor part that does not parse makes the release fit no count.
  EXPECT_FALSE(CheckKernelRelease("4.19-rc1", 18));
}

TEST(ListDiskStats, KeepsTheLinesThatFitTheKernel) {
  testing::FakeClock clock;
  struct Case {
    std::string release;
    std::vector<std::string> devices;
  } cases[] = {{"4.17.0", {"sda"}}, {"4.18.0", {"sdb"}}, {"5.5.0", {"vda", "nvme0n1"}}, {"bad", {}}};
  for (const auto& c : cases) {
    auto list = ListDiskStats(kRoot, c.release, clock);
    ASSERT_TRUE(list.ok()) << list.status().message();
    EXPECT_EQ(Devices(list.value()), c.devices) << c.release;
  }
}

TEST(ListDiskStats, ReadsTheElevenCountersInOrder) {
  testing::FakeClock clock;
  clock.Advance(std::chrono::milliseconds(1500));
  auto list = ListDiskStats(kRoot, "4.17.0", clock);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list.value().size(), 1u);
  const DiskStats& d = list.value()[0];
  EXPECT_EQ(d.Major, 0);
  EXPECT_EQ(d.Minor, 0);
  EXPECT_EQ(d.Device, "sda");
  std::vector<uint64_t> got = {d.ReadRequests,  d.ReadMerged,  d.ReadSectors,   d.MsecRead,
                               d.WriteRequests, d.WriteMerged, d.WriteSectors,  d.MsecWrite,
                               d.IosInProgress, d.MsecTotal,   d.MsecWeightedTotal};
  EXPECT_EQ(got, (std::vector<uint64_t>{11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21}));
  // The stamps equal the advanced clock at the time of the call, not values taken from the file.
  EXPECT_EQ(d.TS, clock.Now());
  EXPECT_EQ(d.Mono, clock.Monotonic());

  auto sdb = ListDiskStats(kRoot, "4.18.0", clock);
  ASSERT_TRUE(sdb.ok());
  EXPECT_EQ(sdb.value()[0].Minor, 16);
  EXPECT_EQ(sdb.value()[0].MsecWeightedTotal, 120u);
}

TEST(ListDiskStats, LogsEachLineThatDoesNotFit) {
  testing::FakeClock clock;
  std::string log = Logged([&] { ASSERT_TRUE(ListDiskStats(kRoot, "4.18.0", clock).ok()); });
  const std::string misfit =
      "[ERROR][util][KernelVersion][Compare] compare kernel version got false, version: 4.18, size: ";
  EXPECT_EQ(Count(log, misfit + "14\n"), 1u) << log;
  EXPECT_EQ(Count(log, misfit + "20\n"), 2u) << log;
  // For 4.18 there is one 14-field misfit and two 20-field misfits, making three errors in all.
  EXPECT_EQ(Count(log, "[ERROR]"), 3u) << log;  // the lines without reads are skipped before the check

  log = Logged([&] { ASSERT_TRUE(ListDiskStats(kRoot, "418", clock).ok()); });
  // "418" has no dot, so each of the four lines that are checked logs its own split failure.
  EXPECT_EQ(Count(log, "[ERROR][sys][CheckKernelRelease] InValid kernel version: 418, Parse failed when split\n"), 4u)
      << log;
}

TEST(ParseDiskStats, ANumberThatDoesNotParseFailsTheReading) {
  auto good = "   8       0 sda 1 2 3 4 5 6 7 8 9 10 11\n";
  // A bad field on the second line fails the result even though the first line parsed; the two
  // empty arguments are the stamps.
  auto r = ParseDiskStats(std::string(good) + "   8       1 sda1 1 2 3 4x 5 6 7 8 9 10 11\n", "4.17.0", {}, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "parsing \"4x\": invalid syntax");
  r = ParseDiskStats(std::string(good) + "   8       z sda1 1 2 3 4 5 6 7 8 9 10 11", "4.17.0", {}, {});
  EXPECT_FALSE(r.ok());
  // This is 2^64, one past the largest uint64_t.
  r = ParseDiskStats("   8       1 sda1 1 2 3 4 5 6 7 8 9 10 18446744073709551616", "4.17.0", {}, {});
  EXPECT_EQ(r.status().message(), "parsing \"18446744073709551616\": value out of range");
}

TEST(ListDiskStats, MissingFile) {
  testing::FakeClock clock;
  testing::TempDir dir;
  auto r = ListDiskStats(dir.path(), "5.5.0", clock);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), dir.path() + "/proc/diskstats not exists");
}

TEST(ListDiskStats, RealProcOfThisMachine) {
  auto found = KernelRelease();
  ASSERT_TRUE(found.ok()) << found.status().message();
  std::string release = found.value();
  EXPECT_TRUE(GeneKernelVersion(release).ok()) << release;
  // An empty root makes the path plain /proc/diskstats, the host's own file.
  auto list = ListDiskStats("", release, common::SystemClock());
  ASSERT_TRUE(list.ok()) << list.status().message();
  for (const auto& d : list.value()) {
    EXPECT_FALSE(d.Device.empty());
  }
}

}  // namespace
}  // namespace agent::sys
