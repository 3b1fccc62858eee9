#include "funcs/df.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <tuple>

#include <fmt/format.h>

#include "funcs/gauge_testutil.h"
#include "testutil.h"
#include "test_paths.h"

namespace agent::funcs {

void PrintTo(const Mount& m, std::ostream* os) { *os << "{" << m.Device << " " << m.MountPoint << " " << m.ReadOnly << "}"; }

namespace {

using agent::testing::GaugeValue;

const std::string kRoot = std::string(AGENT_SOURCE_DIR) + "/tests/fixtures/df";

TEST(CheckRegexpList, WhiteAndBlack) {
  using V = std::vector<std::string>;
  struct Case {
    const char* text;
    V patterns;
    bool white, want;
  } cases[] = {
      {"/dev/sda1", {}, true, false},
      {"/dev/sda1", {}, false, true},
      {"/dev/sda1", {"^/dev/"}, true, true},
      {"/dev/sda1", {"^/dev/"}, false, false},
      {"/dev/sda1", {"^sda"}, true, false},
      {"devtmpfs", {"tmpfs"}, true, true},  // any part of the text
      {"devtmpfs", {"nfs", "tmp"}, false, false},
      {"devtmpfs", {"("}, true, false},  // invalid: never matches
      {"devtmpfs", {"("}, false, true},
      {"devtmpfs", {"(", "dev"}, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckRegexpList(c.text, c.patterns, c.white), c.want) << c.text << " " << c.patterns.size();
    EXPECT_EQ(CheckRegexpList(c.text, config::List(c.patterns), c.white), c.want);
  }
  EXPECT_FALSE(CheckRegexpList("x", config::List(), true));
  EXPECT_TRUE(CheckRegexpList("x", config::List(), false));
}

config::BlackWhiteList Lists(config::List white, config::List black = std::nullopt) { return {white, black}; }

struct SelectCase {
  const char* name;
  config::FileSysConfig lists;
  std::vector<Mount> want;
};

class SelectMountsCase : public ::testing::TestWithParam<SelectCase> {};

TEST_P(SelectMountsCase, FromTheFixture) {
  auto lines = sys::ReadMounts(kRoot);
  ASSERT_TRUE(lines.ok());
  EXPECT_EQ(SelectMounts(lines.value(), GetParam().lists), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, SelectMountsCase,
    ::testing::Values(
        // /dev/vda1 ends on its shorter mount point; /dev/vdb1 keeps /data1 and its read-only
        // flag over /mnt/x of the same length; options of exactly "ro" are not read-only.
        SelectCase{"DeviceWhiteFsBlack",
                   {.FileSystem = Lists({}, {{"tmpfs"}}), .MountDevice = Lists({{"^/dev/"}})},
                   {{"/dev/vda1", "/data", "0"},
                    {"/dev/vdb1", "/data1", "1"},
                    {"/dev/vdc1", "/ro", "0"},
                    {"/dev/loop0", "/snap/core", "1"},
                    {"/dev/mapper/vg-lv", "/srv/my\\040disk", "0"},
                    {"/dev/vdd1", "/full", "0"}}},
        // Devices outside /dev are listed for every line.
        SelectCase{"FsWhite",
                   {.FileSystem = Lists({{"nfs"}})},
                   {{"server:/export", "/net/a", "0"}, {"server:/export", "/net/b", "0"}}},
        SelectCase{"MountPointWhite",
                   {.MountPoint = Lists({{"^/data"}})},
                   {{"/dev/vda1", "/data", "0"}, {"/dev/vdb1", "/data1", "1"}}},
        // The black list drops lines before the de-duplication: /dev/vdb1 keeps /mnt/x.
        SelectCase{"MountPointBlack",
                   {.MountDevice = Lists({{"^/dev/(vd|sd)"}}), .MountPoint = Lists({}, {{"^/data"}})},
                   {{"/dev/vdb1", "/mnt/x", "0"}, {"/dev/vdc1", "/ro", "0"}, {"/dev/sdz", "/dev/fake", "0"},
                    {"/dev/vdd1", "/full", "0"}}},
        SelectCase{"NoWhiteList", {.MountDevice = Lists({}, {{"^/dev/"}})}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Many distinct devices, each mounted three times (a long mount point, then a shorter read-only
// one, then a longer one again), with network shares among them, each mounted twice: every
// device once, in the place of its first line, with its first read-only flag and its shortest
// mount point, and every share line as it came. Devices are looked up in a different order in
// each pass, so that none is found where it was just put. A selection whose cost grows with the
// square of the devices takes minutes here; the bound is for a busy machine.
TEST(SelectMounts, ManyDistinctDevicesKeepTheirPlaceAndShortestMountPoint) {
  constexpr int kDevices = 60000;
  std::vector<sys::MountLine> lines;
  std::vector<Mount> want;
  std::vector<Mount> shares;
  auto device = [](int i) { return fmt::format("/dev/disk/by-id/nvme-volume-{:06}", i); };
  for (int i = 0; i < kDevices; ++i) {
    lines.push_back({device(i), fmt::format("/var/lib/containers/storage/volume-{:06}/mount", i), "ext4", "rw,relatime"});
    want.push_back({device(i), fmt::format("/v/{}", i), "0"});
    if (i % 10 == 0) {
      lines.push_back({fmt::format("server:/export/{}", i), fmt::format("/net/{}", i), "nfs", "ro,vers=4"});
      want.push_back({lines.back().Device, lines.back().MountPoint, "1"});
      shares.push_back(want.back());
    }
  }
  for (int i = kDevices - 1; i >= 0; --i) lines.push_back({device(i), fmt::format("/v/{}", i), "ext4", "ro,relatime"});
  for (const Mount& m : shares) {
    lines.push_back({m.Device, m.MountPoint, "nfs", "ro,vers=4"});
    want.push_back(m);
  }
  for (int i = 0; i < kDevices; ++i)
    lines.push_back({device((i * 7919) % kDevices), fmt::format("/mnt/elsewhere/{:06}", i), "ext4", "rw"});
  const config::FileSysConfig lists{.FileSystem = Lists({{"nfs"}}), .MountDevice = Lists({{"^/dev/"}})};

  const auto t0 = std::chrono::steady_clock::now();
  const std::vector<Mount> got = SelectMounts(lines, lists);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i], want[i]) << "entry " << i;
  EXPECT_LT(took, std::chrono::seconds(30));
}

TEST(ComputeDeviceUsage, Shares) {
  DeviceUsage u = ComputeDeviceUsage("/dev/vda1", "/data", "1",
                                     {.Blocks = 1000, .BlocksFree = 100, .BlocksAvail = 50, .FragmentSize = 4096,
                                      .Files = 1000, .FilesFree = 250});
  EXPECT_EQ(u.BlocksAll, 4096000u);
  EXPECT_EQ(u.BlocksUsed, 3686400u);
  EXPECT_EQ(u.BlocksFree, 204800u);
  EXPECT_DOUBLE_EQ(u.BlocksUsedPercent, 900.0 * 100 / 950);
  EXPECT_DOUBLE_EQ(u.BlocksFreePercent, 100 - 900.0 * 100 / 950);
  EXPECT_EQ(u.InodesUsed, 750u);
  EXPECT_EQ(u.InodesUsedPercent, 75);
  EXPECT_EQ(u.InodesFreePercent, 25);
  EXPECT_EQ(u.ReadOnly, 1);

  DeviceUsage z = ComputeDeviceUsage("d", "m", "x", {});
  EXPECT_EQ(z.BlocksUsedPercent, 100);
  EXPECT_EQ(z.BlocksFreePercent, 0);
  EXPECT_EQ(z.InodesUsedPercent, 100);
  EXPECT_EQ(z.ReadOnly, 0);
}

// The shares come from the two block counts in double precision: counts near 2^64, as a FUSE
// daemon may answer, must not wrap when they are added.
TEST(ComputeDeviceUsage, SharesOfHugeCounts) {
  constexpr uint64_t kMax = UINT64_MAX, kHalf = uint64_t{1} << 63;
  struct Case {
    uint64_t blocks, free, avail;
    double wantUsed;
  } cases[] = {
      {1000, 100, 50, 900.0 * 100 / 950},
      {kMax, 1, kHalf - 1, 200.0 / 3},  // used twice the available: 66.7 %
      {kMax, 0, kMax, 50},
      {kMax, kMax - 3, kMax - 1, 3.0 * 100 / (3.0 + static_cast<double>(kMax - 1))},
  };
  for (const auto& c : cases) {
    DeviceUsage u = ComputeDeviceUsage("fuse-daemon-device", "/home/u1000/mnt", "0",
                                       {.Blocks = c.blocks, .BlocksFree = c.free, .BlocksAvail = c.avail,
                                        .FragmentSize = 1});
    EXPECT_NEAR(u.BlocksUsedPercent, c.wantUsed, 1e-9) << c.blocks << " " << c.free << " " << c.avail;
    EXPECT_NEAR(u.BlocksFreePercent, 100 - c.wantUsed, 1e-9) << c.blocks << " " << c.free << " " << c.avail;
  }
}

class DfMetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::GlobalConfig cfg;
    cfg.Collector.emplace().Filesys = config::FileSysConfig{.FileSystem = Lists({}, {{"tmpfs"}}),
                                                            .MountDevice = Lists({{"^/dev/"}})};
    holder_.Install(cfg, "");
  }
  // statfs by mount point; paths not listed fail.
  DfCollector::StatFn Fake() {
    return [this](const std::string& path) -> common::Result<sys::FsStat> {
      calls_.push_back(path);
      auto it = stats_.find(path.substr(root_.size()));
      if (it == stats_.end()) return common::Status::Error("permission denied");
      return it->second;
    };
  }

  std::string root_ = kRoot;
  config::ConfigHolder holder_;
  std::vector<std::string> calls_;
  std::map<std::string, sys::FsStat> stats_ = {
      {"/data", {.Blocks = 1000, .BlocksFree = 100, .BlocksAvail = 50, .FragmentSize = 4096, .Files = 1000,
                 .FilesFree = 250}},
      {"/data1", {.Blocks = 200, .BlocksFree = 50, .BlocksAvail = 50, .FragmentSize = 1024}},
      {"/snap/core", {.FragmentSize = 4096, .Files = 10}},
      {"/srv/my disk", {.Blocks = 10, .BlocksFree = 5, .BlocksAvail = 5, .FragmentSize = 4096, .Files = 10,
                        .FilesFree = 5}},
      // Every free block reserved: the shares are 0/0.
      {"/full", {.Blocks = 100, .BlocksFree = 100, .BlocksAvail = 0, .FragmentSize = 4096, .Files = 10,
                 .FilesFree = 10}},
  };
};

TEST_F(DfMetricsTest, PointsPerMount) {
  Gauges g;
  DfCollector df(root_, holder_, Fake(), g);
  Points pts = df.DfMetrics();
  ASSERT_TRUE(pts.has_value());

  std::vector<std::tuple<std::string, std::string, double>> got;
  for (const auto& p : *pts) {
    EXPECT_EQ(p.metrictype(), "gauge");
    got.emplace_back(p.metric(), p.tags(), p.value());
  }
  const std::string a = "device=/dev/vda1,mount=/data", b = "device=/dev/vdb1,mount=/data1",
                    c = "device=/dev/mapper/vg-lv,mount=/srv/my\\040disk", d = "device=/dev/vdd1,mount=/full";
  const std::vector<std::tuple<std::string, std::string, double>> want = {
      {"sys.host.disk.df.used", a, 3686400},
      {"sys.host.disk.df.free", a, 204800},
      {"sys.host.disk.df.used.percent", a, 94.7},
      {"sys.host.disk.df.free.percent", a, 5.3},
      {"sys.host.disk.fs.ro", a, 0},
      {"sys.host.disk.inodes.used", a, 750},
      {"sys.host.disk.inodes.free", a, 250},
      {"sys.host.disk.inodes.used.percent", a, 75},
      {"sys.host.disk.inodes.free.percent", a, 25},
      // No inodes: capacity only.
      {"sys.host.disk.df.used", b, 153600},
      {"sys.host.disk.df.free", b, 51200},
      {"sys.host.disk.df.used.percent", b, 75},
      {"sys.host.disk.df.free.percent", b, 25},
      {"sys.host.disk.fs.ro", b, 1},
      // /ro fails its statistics and /snap/core has no blocks: nothing from either.
      {"sys.host.disk.df.used", c, 20480},
      {"sys.host.disk.df.free", c, 20480},
      {"sys.host.disk.df.used.percent", c, 50},
      {"sys.host.disk.df.free.percent", c, 50},
      {"sys.host.disk.fs.ro", c, 0},
      {"sys.host.disk.inodes.used", c, 5},
      {"sys.host.disk.inodes.free", c, 5},
      {"sys.host.disk.inodes.used.percent", c, 50},
      {"sys.host.disk.inodes.free.percent", c, 50},
      // The 0/0 shares are left out.
      {"sys.host.disk.df.used", d, 0},
      {"sys.host.disk.df.free", d, 0},
      {"sys.host.disk.fs.ro", d, 0},
      {"sys.host.disk.inodes.used", d, 0},
      {"sys.host.disk.inodes.free", d, 10},
      {"sys.host.disk.inodes.used.percent", d, 0},
      {"sys.host.disk.inodes.free.percent", d, 100},
  };
  EXPECT_EQ(got, want);
  // The escaped mount point is decoded for the call only.
  const std::vector<std::string> calls = {root_ + "/data", root_ + "/data1", root_ + "/ro", root_ + "/snap/core",
                                          root_ + "/srv/my disk", root_ + "/full"};
  EXPECT_EQ(calls_, calls);

  EXPECT_EQ(GaugeValue(g.disk_df_used, {{"device", "/dev/vda1"}, {"mount", "/data"}}), 3686400);
  EXPECT_DOUBLE_EQ(*GaugeValue(g.disk_df_used_percent, {{"device", "/dev/vda1"}, {"mount", "/data"}}),
                   900.0 * 100 / 950);
  EXPECT_EQ(GaugeValue(g.disk_inodes_free_percent, {{"device", "/dev/vda1"}, {"mount", "/data"}}), 25);
  EXPECT_FALSE(GaugeValue(g.disk_df_free, {{"device", "/dev/vdb1"}, {"mount", "/data1"}}));
  EXPECT_EQ(GaugeValue(g.disk_inodes_used, {{"device", "/dev/mapper/vg-lv"}, {"mount", "/srv/my\\040disk"}}), 5);
  EXPECT_EQ(GaugeValue(g.disk_df_free, {{"device", "/dev/vdd1"}, {"mount", "/full"}}), 0);
  EXPECT_FALSE(GaugeValue(g.disk_df_used_percent, {{"device", "/dev/vdd1"}, {"mount", "/full"}}));
}

TEST_F(DfMetricsTest, NoListWhenNothingIsReported) {
  Gauges g;
  stats_.clear();
  EXPECT_FALSE(DfCollector(root_, holder_, Fake(), g).DfMetrics().has_value());
  EXPECT_EQ(calls_.size(), 6u);

  testing::TempDir empty;
  root_ = empty.path();
  EXPECT_FALSE(DfCollector(root_, holder_, Fake(), g).DfMetrics().has_value());

  // The lists are read at every run: without a white list nothing is measured.
  calls_.clear();
  holder_.Install({}, "");
  root_ = kRoot;
  DfCollector df(root_, holder_, Fake(), g);
  EXPECT_FALSE(df.DfMetrics().has_value());
  EXPECT_TRUE(calls_.empty());
}

// A user's FUSE mount chooses both its device text (fsname) and its mount point.
TEST(DfMetrics, ReservedCharactersInMountsAddNoKeys) {
  struct Case {
    const char *device, *mount, *want;
  } cases[] = {
      {"u1000,user=root", "/home/u1000/mnt", "device=u1000_user_root,mount=/home/u1000/mnt"},
      {"sshfs#backup-host", "/home/u1000/a,device=/dev/sda1",
       "device=sshfs#backup-host,mount=/home/u1000/a_device_/dev/sda1"},
      {"x=y", "/home/u1000/m=1,mount=/", "device=x_y,mount=/home/u1000/m_1_mount_/"},
      {"fuse-daemon", "/home/u1000/my\\040disk,x", "device=fuse-daemon,mount=/home/u1000/my\\040disk_x"},
      {"/dev/vde1", "/home", "device=/dev/vde1,mount=/home"},
  };
  testing::TempDir root;
  std::filesystem::create_directories(root / "proc");
  std::string mounts;
  for (const auto& c : cases) mounts += fmt::format("{} {} fuse.sshfs rw,nosuid,nodev 0 0\n", c.device, c.mount);
  testing::WriteFile(root / "proc/mounts", mounts);
  config::ConfigHolder holder;
  config::GlobalConfig cfg;
  cfg.Collector.emplace().Filesys = config::FileSysConfig{.MountPoint = Lists({{"^/home"}})};
  holder.Install(cfg, "");
  std::vector<std::string> statted;
  auto stat = [&](const std::string& path) -> common::Result<sys::FsStat> {
    statted.push_back(path.substr(root.path().size()));
    return sys::FsStat{.Blocks = 10, .BlocksFree = 5, .BlocksAvail = 5, .FragmentSize = 4096, .Files = 10,
                       .FilesFree = 5};
  };
  Gauges g;
  Points pts = DfCollector(root.path(), holder, stat, g).DfMetrics();
  ASSERT_TRUE(pts.has_value());
  ASSERT_EQ(pts->size(), 9 * std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    for (size_t j = 0; j < 9; ++j) EXPECT_EQ((*pts)[9 * i + j].tags(), cases[i].want) << cases[i].mount;
  }
  // The file system itself is still looked up under its real path, and the gauges keep the real texts.
  ASSERT_EQ(statted.size(), std::size(cases));
  EXPECT_EQ(statted[3], "/home/u1000/my disk,x");
  EXPECT_EQ(GaugeValue(g.disk_df_used, {{"device", "u1000,user=root"}, {"mount", "/home/u1000/mnt"}}), 20480);
}

TEST(DfMetrics, RealMountsOfThisHost) {
  config::ConfigHolder holder;
  config::GlobalConfig cfg;
  cfg.Collector.emplace().Filesys = config::FileSysConfig{.MountPoint = Lists({{"^/$"}})};
  holder.Install(cfg, "");
  Gauges g;
  Points pts = DfCollector("", holder, sys::StatFs, g).DfMetrics();
  ASSERT_TRUE(pts.has_value());
  ASSERT_GE(pts->size(), 5u);
  for (const auto& p : *pts) {
    EXPECT_TRUE(std::isfinite(p.value()));
    EXPECT_TRUE(p.tags().ends_with(",mount=/")) << p.tags();
  }
}

}  // namespace
}  // namespace agent::funcs
