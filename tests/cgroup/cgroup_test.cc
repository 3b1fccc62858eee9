/*
 * Tests CGroups, which reads the mount table under a root directory, finds the cpu and memory
 * controllers' mounts, and writes quota, memory-limit and membership files into a group named
 * tarvik3_agent beside a nice value. The CGroupTest fixture plays the kernel's side under a
 * temporary root. It writes a mounts file and a status text, makes the listed mount points, and
 * fills new groups with controller files through KernelMkdir. It also supplies a fake clock for
 * the pauses and a recording set_priority. Cases build a component through Make, call
 * findCGroupsMountPoint, DeleteCGroupsMountPoint or StartCGroup, and compare the files written and
 * the log lines of that step. Pure helpers such as CpuQuotaUs, MemLimitBytes, ResidentKB and
 * ParseGroupMounts are tested on their own.
 */
#include "cgroup/cgroup.h"
#include "sys/diskstats.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <sstream>

#include "common/file.h"
#include "fake_clock.h"
#include "log/log_testutil.h"
#include "log/logger.h"
#include "process.h"
#include "testutil.h"

namespace agent::cgroup {
namespace {

namespace fs = std::filesystem;
using agent::testing::TempDir;
using agent::testing::WriteFile;
using agent::testing::ReadFile;
using Lines = std::vector<std::string>;

// The pid placed in Env: it is the text written to each membership file and the target of the
// single set_priority call.
constexpr int kPid = 4242;
constexpr int64_t kPerPoint = 400;  // a queued point's charge to the group, as the caller hands it in
// A cgroup v1 table: a tmpfs at the hierarchy's root listed first, then separate cpu and memory
// mounts, so the groups land at /sys/fs/cgroup/cpu/tarvik3_agent and
// /sys/fs/cgroup/memory/tarvik3_agent. Because the tmpfs comes before the controller mounts, it
// hides none of them.
constexpr const char* kMounts =
    "tmpfs /sys/fs/cgroup tmpfs rw,relatime,mode=755 0 0\n"
    "cgroup /sys/fs/cgroup/systemd cgroup rw,relatime,name=systemd 0 0\n"
    "cgroup /sys/fs/cgroup/cpu cgroup rw,relatime,cpu 0 0\n"
    "cgroup /sys/fs/cgroup/memory cgroup rw,relatime,memory 0 0\n";

// The status text of an agent holding rssKB, in the kernel's layout.
std::string Status(uint64_t rssKB) {
  // VmHWM is set 512 kB above VmRSS, and other kB lines come before and after it, so only a parser
  // that picks the VmRSS line by name reads rssKB.
  return "Name:\tagent\nUmask:\t0022\nState:\tS (sleeping)\nVmPeak:\t  912344 kB\nVmSize:\t  912344 kB\n"
         "VmHWM:\t   " + std::to_string(rssKB + 512) + " kB\nVmRSS:\t   " + std::to_string(rssKB) +
         " kB\nRssAnon:\t    9876 kB\nThreads:\t41\n";
}

// The kernel's part: a directory made on a controller's mount (named after its controllers, as
// "cpu,cpuacct" is) comes with that controller's files, which the agent only writes.
common::Status KernelMkdir(const std::string& dir) {
  // MakeGroupDir makes the directory. Then the files a kernel would provide are added:
  // cgroup.procs always, plus each controller's files by the parent directory's comma-separated
  // name. For ".../cpu,cpuacct/tarvik3_agent" the parent splits into cpu and cpuacct, giving
  // cpu.cfs_period_us and cpu.cfs_quota_us; a parent named "plain" gets only cgroup.procs.
  if (common::Status st = MakeGroupDir(dir); !st.ok()) return st;
  std::vector<std::string> files = {"cgroup.procs"};
  std::stringstream mount(fs::path(dir).parent_path().filename().string());
  for (std::string controller; std::getline(mount, controller, ',');) {
    if (controller == "cpu") files.insert(files.end(), {"cpu.cfs_period_us", "cpu.cfs_quota_us"});
    if (controller == "memory") files.push_back("memory.limit_in_bytes");
  }
  for (const std::string& f : files)
    if (!fs::exists(dir + "/" + f)) WriteFile(dir + "/" + f, "");
  return common::Status::Ok();
}

// Lines at WARN and ERROR.
Lines Complaints(const Lines& log) {
  // Keeps lines that start with [WARN] or [ERROR]; rfind at position 0 serves as a prefix test.
  Lines out;
  std::copy_if(log.begin(), log.end(), std::back_inserter(out),
               [](const std::string& l) { return l.rfind("[WARN]", 0) == 0 || l.rfind("[ERROR]", 0) == 0; });
  return out;
}

// Has needs an exact whole-line match; HasPrefix accepts any line that starts with the prefix.
bool Has(const Lines& lines, const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
bool HasPrefix(const Lines& lines, const std::string& prefix) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

class CGroupTest : public ::testing::Test {
 protected:
  // Each case starts with a fresh logger generation, the kMounts table with its mount points made,
  // and a status of 20480 kB resident.
  void SetUp() override {
    RestartLogger();
    WriteMounts(kMounts);
    WriteStatus(Status(20480));  // 20 MB
  }
  // Points the logger back at the run's shared log directory, so whatever runs next does not write
  // into this fixture's temporary one.
  void TearDown() override { (void)cvlog::StartLogger(agent::testing::TestLogDir(), "", "", 0, "DEBUG"); }

  // The mounts file, and the mount points it lists (as directories under the root).
  void WriteMounts(const std::string& text) {
    fs::create_directories(root_ / "proc/self");
    WriteFile(root_ / "proc/self/mounts", text);
    // mounts_ is kept so that ClearGroups can remake the mount points after the whole tree has
    // been removed.
    mounts_ = text;
    MakeMountPoints();
  }
  // Takes the second field of each line as the mount point and decodes the kernel's \040, \011 and
  // \134 escapes; each is four characters long, hence the replace length. It then makes the point
  // as a directory under the root. Lines with fewer than two fields are skipped.
  void MakeMountPoints() {
    std::istringstream lines(mounts_);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string device, point;
      if (!(fields >> device >> point)) continue;
      for (auto [escaped, plain] : {std::pair{"\\040", " "}, {"\\011", "\t"}, {"\\134", "\\"}})
        for (size_t at; (at = point.find(escaped)) != std::string::npos;) point.replace(at, 4, plain);
      fs::create_directories(root_.path() + point);
    }
  }
  // No group left from an earlier case: the mount points alone.
  void ClearGroups() {
    // Removing sys removes every group and limit file. Remaking the mount points then leaves bare
    // controller mounts, so a case starts with no group left by the one before.
    fs::remove_all(root_ / "sys");
    MakeMountPoints();
  }
  void WriteStatus(const std::string& text) { WriteFile(root_ / "proc/self/status", text); }
  void Configure(const std::string& json) {
    // Parses the JSON and installs it as the live configuration; a parse error fails the case at
    // once.
    auto cfg = config::ParseConfig(json);
    ASSERT_TRUE(cfg.ok()) << cfg.status().message();
    holder_.Install(cfg.value(), "cfg.json");
  }
  // A component over the temporary root with the switches decided for `release`.
  CGroups Make(const std::string& release = "5.10.0") {
    // release_ is what env.release returns, and an empty release_ makes that call fail as a failed
    // uname would. The component is built over the temporary root and SetCGroupSwitch is called,
    // so its switches are decided before the case calls anything else.
    release_ = release;
    Env env;
    env.root = root_.path();
    env.clock = &clock_;
    env.pid = kPid;
    // Records each call and the fake monotonic time it came at, and returns priority_result_,
    // which a case can set to simulate a refused nice value.
    env.set_priority = [this](int pid, int nice) {
      priority_calls_.push_back({pid, nice});
      priority_at_ = clock_.Monotonic().time_since_epoch();
      return priority_result_;
    };
    env.release = [this]() -> common::Result<std::string> {
      if (release_.empty()) return common::Status::Error("uname failed");
      return release_;
    };
    env.make_dir = KernelMkdir;
    CGroups c(holder_, env);
    c.SetCGroupSwitch();
    return c;
  }
  // Log lines since the last call, as "[LEVEL]message".
  Lines Logged() {
    // The current generation's directory is read only after RestartLogger has moved logging to the
    // next one. Each call therefore sees exactly the lines logged since the previous call.
    std::string dir = logs_ / std::to_string(log_gen_);
    RestartLogger();  // the previous logger writes out its lines before this returns
    std::string text;
    for (const auto& e : fs::directory_iterator(dir)) text += ReadFile(e.path());
    return cvlog::testing::Bodies(text);
  }
  // Each restart writes into a new numbered directory under logs_, so lines from different
  // generations never mix.
  void RestartLogger() { ASSERT_TRUE(cvlog::StartLogger(logs_ / std::to_string(++log_gen_), "cg_", ".log", 1, "DEBUG").ok()); }
  // Every file under the root's control-group tree with its content.
  std::map<std::string, std::string> Written() {
    // Keys are paths relative to root/sys/fs/cgroup, such as "/cpu/tarvik3_agent/cgroup.procs".
    // Only regular files are listed, so a group directory with nothing in it does not show.
    std::map<std::string, std::string> out;
    std::string base = root_ / "sys/fs/cgroup";
    if (!fs::exists(base)) return out;
    for (const auto& e : fs::recursive_directory_iterator(base))
      if (e.is_regular_file()) out[e.path().string().substr(base.size())] = ReadFile(e.path());
    return out;
  }
  std::string Cg(const std::string& rel) { return root_ / ("sys/fs/cgroup" + rel); }

  TempDir root_, logs_;
  std::string mounts_;
  int log_gen_ = 0;
  agent::testing::FakeClock clock_;
  config::ConfigHolder holder_;
  std::string release_;
  std::vector<std::pair<int, int>> priority_calls_;
  // Minus one nanosecond means set_priority has not been called yet.
  std::chrono::nanoseconds priority_at_{-1};
  common::Status priority_result_;
};

// The quota is the whole part of cpu times 1000 µs over a 100000 µs period, so 50.9 gives 50000
// and 1.99 gives 1000. Any value below 1 gives no quota. 1e300 comes out as LLONG_MAX / 100000 *
// 1000 instead of overflowing the conversion.
TEST(CGroupValues, CpuQuotaDropsTheFractionAndRefusesBelowOne) {
  struct Case {
    double cpu;
    std::optional<int64_t> quota;
  } cases[] = {
      {50.9, 50000}, {250, 250000}, {1, 1000}, {1.99, 1000}, {100, 100000},
      {0.99, std::nullopt}, {0, std::nullopt}, {-3, std::nullopt},
      {1e300, LLONG_MAX / 100000 * 1000},  // capped, not undefined
  };
  for (const Case& c : cases) EXPECT_EQ(CpuQuotaUs(c.cpu), c.quota) << c.cpu;
}

// Megabytes become bytes: 200 × 1048576 = 209715200. The INT32_MAX case shows the product is
// formed in 64 bits. Zero and negative values give no limit.
TEST(CGroupValues, MemoryInMegabytesAndRefusedBelowOne) {
  EXPECT_EQ(MemLimitBytes(200), 209715200);
  EXPECT_EQ(MemLimitBytes(1), 1048576);
  EXPECT_EQ(MemLimitBytes(INT32_MAX), int64_t{INT32_MAX} * 1048576);
  EXPECT_EQ(MemLimitBytes(0), std::nullopt);
  EXPECT_EQ(MemLimitBytes(-1), std::nullopt);
}

// ResidentKB takes the number on the VmRSS line, including a last line with no line feed. It gives
// none when VmRSS is missing, empty or not a number, even though other kB lines are present.
TEST(CGroupValues, ResidentSizeFromTheStatusText) {
  struct Case {
    std::string text;
    std::optional<uint64_t> kb;
  } cases[] = {
      {Status(28576), 28576},
      {"VmRSS:\t 7 kB", 7},  // the last line, without an end
      {"VmHWM:\t    1704 kB\nRssAnon:\t     112 kB\n", std::nullopt},
      {"VmRSS:\t\nVmData:\t     360 kB\n", std::nullopt},
      {"VmRSS:\t    none kB\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ResidentKB(c.text), c.kb) << c.text;
}

// int8ToStr reads a fixed char array up to its first zero byte, ignoring what follows, or all of
// it when there is none; without therefore gives all four characters, "6.10".
TEST(CGroupValues, TextStopsAtTheFirstZeroByte) {
  const char with_zero[8] = {'5', '.', '4', '\0', 'x', 'y', '\0', 'z'};
  const char without[4] = {'6', '.', '1', '0'};
  EXPECT_EQ(int8ToStr(with_zero), "5.4");
  EXPECT_EQ(int8ToStr(without), "6.10");
}

// Both switches start on, and each disable flag turns off its own; a 2.6 kernel turns both off.
// The on or off decision prints exactly one line, with the release, on stderr. A failed uname
// instead leaves the configured switches, prints nothing and logs one error.
TEST_F(CGroupTest, SwitchesFromConfigurationAndRelease) {
  struct Case {
    const char* config;
    const char* release;
    bool cpu, mem;
    const char* console;  // empty: none
  } cases[] = {
      {"{}", "6.1.0-18-amd64", true, true, "[cgroup][SetCGroupSwitch] cgroup is on, release version: 6.1.0-18-amd64\n"},
      {R"({"limit": {"cpu_disable": true}})", "5.4.0", false, true, "cgroup is on, release version: 5.4.0\n"},
      {R"({"limit": {"cpu_disable": true, "memory_disable": true}})", "5.4.0", false, false,
       "cgroup is on, release version: 5.4.0\n"},
      {"{}", "2.6.32-754.el6.x86_64", false, false,
       "[cgroup][SetCGroupSwitch] cgroup is off, release version: 2.6.32-754.el6.x86_64\n"},
      {R"({"limit": {"memory_disable": true}})", "", true, false, ""},  // uname failed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.config) + " " + c.release);
    Configure(c.config);
    ::testing::internal::CaptureStderr();
    CGroups g = Make(c.release);
    std::string console = agent::testing::CapturedStderr();
    EXPECT_EQ(g.CGroupCpuSwitch(), c.cpu);
    EXPECT_EQ(g.CGroupMemSwitch(), c.mem);
    EXPECT_EQ(g.ReleaseVersion(), c.release);
    if (*c.console) {
      EXPECT_NE(console.find(c.console), std::string::npos) << console;
      EXPECT_EQ(std::count(console.begin(), console.end(), '\n'), 1) << console;
    } else {
      EXPECT_EQ(console, "");
      EXPECT_EQ(Logged(), Lines{"[ERROR][cgroup][SetCGroupSwitch] Get uname info error: uname failed"});
    }
  }
}

// CGroupDir comes from the first "cgroup" line, each group from the first one that carries its
// controller.
TEST_F(CGroupTest, MountPointFromTheFirstCgroupLine) {
  // Second case: the cgroup2 line, the short line and the tmpfs whose options mention memory are
  // skipped because their type is not cgroup, and cpu uses the combined cpu,cpuacct mount. Fourth
  // case: of two memory mounts the first wins, and it also gives CGroupDir /a.
  struct Case {
    const char* mounts;
    const char* dir;  // under the root; null: not found
    const char* cpu;  // under the root; empty: no cpu controller
    const char* mem;
  } cases[] = {
      {kMounts, "/sys/fs/cgroup", "/sys/fs/cgroup/cpu/tarvik3_agent", "/sys/fs/cgroup/memory/tarvik3_agent"},
      {"cgroup2 /sys/fs/cgroup/unified cgroup2 rw,memory 0 0\nshort line\n"
       "cgroup /cg/cpu,cpuacct cgroup rw,nosuid,cpu,cpuacct 0 0\ntmpfs /cg/memory tmpfs rw,memory 0 0\n"
       "cgroup /cg/memory cgroup rw,memory 0 0\n",
       "/cg", "/cg/cpu,cpuacct/tarvik3_agent", "/cg/memory/tarvik3_agent"},
      // Only cpu: neither a name, nor a longer controller name, nor the first mount's parent makes
      // a memory group.
      {"cgroup /sys/fs/cgroup/systemd cgroup rw,name=systemd 0 0\ncgroup /sys/fs/cgroup/cpuacct cgroup rw,cpuacct 0 0\n"
       "cgroup /sys/fs/cgroup/cpuset cgroup rw,cpuset 0 0\ncgroup /sys/fs/cgroup/cpu cgroup rw,cpu 0 0\n",
       "/sys/fs/cgroup", "/sys/fs/cgroup/cpu/tarvik3_agent", ""},
      {"cgroup /a/memory cgroup rw,memory 0 0\ncgroup /b/memory cgroup rw,memory 0 0\n", "/a", "", "/a/memory/tarvik3_agent"},
      {"cgroup /cg/cpu,memory cgroup rw,cpu,memory 0 0\n", "/cg", "/cg/cpu,memory/tarvik3_agent",
       "/cg/cpu,memory/tarvik3_agent"},
      {"cgroup  /double/cpu cgroup rw,cpu 0 0\ncgroup /single/x cgroup", "/single", "", ""},  // split at every blank
      {"proc /proc proc rw 0 0\ncgroup2 /sys/fs/cgroup cgroup2 rw 0 0\n", nullptr, "", ""},
      {"", nullptr, "", ""},
  };
  // Maps an expected path into the temporary root, or to empty where no group is expected. The
  // double-blank line yields an empty mount-point field and does not count, so /single comes from
  // the next line, whose missing options give no controllers.
  auto under = [&](const char* path) { return *path ? root_.path() + path : std::string(); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mounts);
    WriteMounts(c.mounts);
    CGroups g = Make();
    common::Status st = g.findCGroupsMountPoint();
    if (c.dir) {
      ASSERT_TRUE(st.ok()) << st.message();
      EXPECT_EQ(g.CGroupDir(), root_.path() + c.dir);
      EXPECT_EQ(g.CGroupDirCpu(), under(c.cpu));
      EXPECT_EQ(g.CGroupDirMem(), under(c.mem));
    } else {
      EXPECT_EQ(st.message(), "cgroup is not mount");
    }
  }
  EXPECT_EQ(Logged(), Lines{});  // "not mount" is the caller's to log
}

// The kernel writes a blank, a tab and a backslash of a mount point as octal escapes, and a mount
// that a later one at its point or above it covers is out of sight: no group of the agent's there.
TEST(CGroupMounts, PointsAreDecodedAndHiddenMountsDoNotCount) {
  const std::string kControllers =
      "cgroup /sys/fs/cgroup/systemd cgroup rw,name=systemd 0 0\n"
      "cgroup /sys/fs/cgroup/cpu,cpuacct cgroup rw,cpu,cpuacct 0 0\n"
      "cgroup /sys/fs/cgroup/memory cgroup rw,memory 0 0\n";
  const GroupDirs kHost{"/sys/fs/cgroup", "/sys/fs/cgroup/cpu,cpuacct/tarvik3_agent",
                        "/sys/fs/cgroup/memory/tarvik3_agent"};
  // Many mounts before the controllers, as on a host with a container per user.
  std::string many;
  // 300 unrelated tmpfs lines before and after the controllers check that a long table is read all
  // the way through.
  for (int i = 0; i < 300; ++i) many += "tmpfs /run/user/" + std::to_string(1000 + i) + " tmpfs rw,mode=700 0 0\n";
  // A later mount at the same point or at a parent directory hides an earlier one. Paths match by
  // whole components, so /sys/fs/cgroupfs, a path below a group, /sys/fs/cgroup/memory2 and a bare
  // /sys/fs/cgroup/cpu hide nothing. A late "/" line does not hide everything. When the first
  // cgroup mount is hidden, CGroupDir comes from the next visible one; a controller hidden and
  // then mounted again takes the later mount.
  struct Case {
    const char* what;
    std::string mounts;
    std::optional<GroupDirs> want;
  } cases[] = {
      {"plain", kControllers, kHost},
      {"blank in the points",
       "cgroup /srv/control\\040groups/cpu cgroup rw,cpu 0 0\ncgroup /srv/control\\040groups/memory cgroup rw,memory 0 0\n",
       GroupDirs{"/srv/control groups", "/srv/control groups/cpu/tarvik3_agent",
                 "/srv/control groups/memory/tarvik3_agent"}},
      {"tab and backslash", "cgroup /mnt/tab\\011and\\134slash/cpu,memory cgroup rw,cpu,memory 0 0\n",
       GroupDirs{"/mnt/tab\tand\\slash", "/mnt/tab\tand\\slash/cpu,memory/tarvik3_agent",
                 "/mnt/tab\tand\\slash/cpu,memory/tarvik3_agent"}},
      {"what is no escape stays", "cgroup /mnt/odd\\400\\08x\\12/cpu,memory\\ cgroup rw,cpu,memory 0 0\n",
       GroupDirs{"/mnt/odd\\400\\08x\\12", "/mnt/odd\\400\\08x\\12/cpu,memory\\/tarvik3_agent",
                 "/mnt/odd\\400\\08x\\12/cpu,memory\\/tarvik3_agent"}},
      {"tmpfs laid over the hierarchy", kControllers + "tmpfs /sys/fs/cgroup tmpfs rw,mode=755 0 0\n", std::nullopt},
      {"mount on a parent", kControllers + "sysfs /sys sysfs rw 0 0\n", std::nullopt},
      {"mount at one controller's point",
       kControllers + "tmpfs /sys/fs/cgroup/memory tmpfs rw 0 0\n",
       GroupDirs{"/sys/fs/cgroup", "/sys/fs/cgroup/cpu,cpuacct/tarvik3_agent", ""}},
      {"the first hidden: the directory from the next",
       "cgroup /old/systemd cgroup rw,name=systemd 0 0\ntmpfs /old tmpfs rw 0 0\n" + kControllers, kHost},
      {"mounted again after the cover",
       kControllers + "tmpfs /sys/fs/cgroup tmpfs rw 0 0\ncgroup /sys/fs/cgroup/memory cgroup rw,memory 0 0\n",
       GroupDirs{"/sys/fs/cgroup", "", "/sys/fs/cgroup/memory/tarvik3_agent"}},
      {"beside, below or at a longer name: not hidden",
       kControllers + "tmpfs /sys/fs/cgroupfs tmpfs rw 0 0\ntmpfs /sys/fs/cgroup/memory/tarvik3_agent/x tmpfs rw 0 0\n"
                      "tmpfs /sys/fs/cgroup/memory2 tmpfs rw 0 0\ntmpfs /sys/fs/cgroup/cpu tmpfs rw 0 0\n",
       kHost},
      // Where the first root was replaced at boot, the real root's line follows the early mounts.
      {"root listed after the controllers", kControllers + "/dev/mapper/vg-root / xfs rw,relatime 0 0\n", kHost},
      {"many mounts", many + kControllers + many, kHost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<GroupDirs> got = ParseGroupMounts(c.mounts);
    EXPECT_EQ(got.has_value(), c.want.has_value());
    // When either side has no value the fields are not compared; the has_value check above has
    // already failed the case if the two differ.
    if (!got || !c.want) continue;
    EXPECT_EQ(got->dir, c.want->dir);
    EXPECT_EQ(got->cpu, c.want->cpu);
    EXPECT_EQ(got->mem, c.want->mem);
  }
}

// The groups go where the mount table says, made on the controller's own mount point and nowhere
// else; the line that claims the memory limit follows the write that took.
TEST_F(CGroupTest, GroupsAreMadeOnlyOnMountsInSight) {
  // The single error StartCGroup logs when no cgroup mount is visible.
  const std::string kNotMount = "[ERROR][cgroup][StartCGroup] start cgroup failed, cgroup is not mount";
  const std::map<std::string, std::string> kCpu = {{"/cpu/tarvik3_agent/cpu.cfs_period_us", "100000"},
                                                  {"/cpu/tarvik3_agent/cpu.cfs_quota_us", "30000"},
                                                  {"/cpu/tarvik3_agent/cgroup.procs", "4242"}};
  // Copies the map before adding the path, so kCpu itself stays the same for the other cases.
  auto with = [](std::map<std::string, std::string> files, const std::string& path, const std::string& text) {
    files[path] = text;
    return files;
  };
  // "blank in the point": the escaped point becomes "/v1 tree" on disk, and one group serves both
  // controllers. "covered": a tmpfs over /sys/fs/cgroup hides every controller, so nothing is
  // made. "missing": the memory group's mkdir fails without creating parents, and its join fails
  // too, while cpu is complete. "limit refused": the process still joins the memory group, but no
  // INFO line claims the limit, on a small or big host alike.
  struct Case {
    const char* what;
    std::string mounts;
    const char* missing;  // a mount point absent from the file system; "" none
    const char* blocked;  // a limit file that refuses the write; "" none
    uint64_t memTotal;
    std::map<std::string, std::string> files;
    Lines complaints;
    std::string claim;  // the memory line; "" none
  } cases[] = {
      {"blank in the point", "cgroup /sys/fs/cgroup/v1\\040tree/cpu,memory cgroup rw,cpu,memory 0 0\n", "", "", 67108864,
       {{"/v1 tree/cpu,memory/tarvik3_agent/cpu.cfs_period_us", "100000"},
        {"/v1 tree/cpu,memory/tarvik3_agent/cpu.cfs_quota_us", "30000"},
        {"/v1 tree/cpu,memory/tarvik3_agent/memory.limit_in_bytes", "104857600"},
        {"/v1 tree/cpu,memory/tarvik3_agent/cgroup.procs", "4242"}},
       {}, "[INFO][cgroup][StartCGroup] Memory <= 1TB, 67108864, set cgroup limit memory as 104857600"},
      {"covered by a tmpfs", std::string(kMounts) + "tmpfs /sys/fs/cgroup tmpfs rw,mode=755 0 0\n", "", "", 67108864,
       {}, {kNotMount}, ""},
      {"memory mount point missing", kMounts, "/memory", "", 67108864, kCpu,
       {"[ERROR][cgroup][LimitMem] mkdir " + Cg("/memory/tarvik3_agent") + " failed,mkdir " +
        Cg("/memory/tarvik3_agent") + ": No such file or directory",
        "[ERROR][cgroup][AddTask] failed to add memory tasks, open " + Cg("/memory/tarvik3_agent/cgroup.procs") +
            ": No such file or directory"},
       ""},
      {"limit refused", kMounts, "", "/memory/tarvik3_agent/memory.limit_in_bytes", 67108864,
       with(kCpu, "/memory/tarvik3_agent/cgroup.procs", "4242"),
       {"[ERROR][cgroup][LimitMem] failed to set cgroups memory.limit_in_bytes, open " +
        Cg("/memory/tarvik3_agent/memory.limit_in_bytes") + ": Is a directory"},
       ""},
      {"limit refused on a big host", kMounts, "", "/memory/tarvik3_agent/memory.limit_in_bytes", 268435456,
       with(kCpu, "/memory/tarvik3_agent/cgroup.procs", "4242"),
       {"[ERROR][cgroup][LimitMem] failed to set cgroups memory.limit_in_bytes, open " +
        Cg("/memory/tarvik3_agent/memory.limit_in_bytes") + ": Is a directory"},
       ""},
  };
  Configure(R"({"limit": {"cpu": 30, "memory": 100}})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root_ / "sys");
    WriteMounts(c.mounts);
    // Removing the mount point after WriteMounts made it leaves a table entry with no directory
    // behind it.
    if (*c.missing) fs::remove_all(Cg(c.missing));
    // A directory at the limit file's path makes the open fail with EISDIR.
    if (*c.blocked) fs::create_directories(Cg(c.blocked));
    CGroups g = Make();
    ::testing::internal::CaptureStdout();
    g.StartCGroup(c.memTotal, kPerPoint);
    // Stdout is captured only to keep the "add pid" line out of the test output.
    agent::testing::CapturedStdout();
    EXPECT_EQ(Written(), c.files);
    if (*c.missing) {
      EXPECT_FALSE(fs::exists(Cg(c.missing)));  // no parent made
    }
    Lines log = Logged();
    EXPECT_EQ(Complaints(log), c.complaints);
    if (c.claim.empty()) {
      EXPECT_FALSE(HasPrefix(log, "[INFO][cgroup][StartCGroup] Memory")) << ::testing::PrintToString(log);
    } else {
      EXPECT_TRUE(Has(log, c.claim)) << ::testing::PrintToString(log);
    }
  }
}

// cpu 50.9 writes a quota of 50000 over a period of 100000, and memory 200 writes 209715200 on a
// 64 GiB host. The pid joins both groups, stdout gets one "add pid 4242" line, and nice is set to
// -5.
TEST_F(CGroupTest, LimitsWrittenAndProcessMovedIn) {
  Configure(R"({"limit": {"cpu": 50.9, "memory": 200}})");
  CGroups g = Make();
  ::testing::internal::CaptureStdout();
  g.StartCGroup(67108864, kPerPoint);  // 64 GiB
  EXPECT_EQ(agent::testing::CapturedStdout(), "add pid 4242\n");

  std::map<std::string, std::string> want = {
      {"/cpu/tarvik3_agent/cpu.cfs_period_us", "100000"},
      {"/cpu/tarvik3_agent/cpu.cfs_quota_us", "50000"},
      {"/cpu/tarvik3_agent/cgroup.procs", "4242"},
      {"/memory/tarvik3_agent/memory.limit_in_bytes", "209715200"},
      {"/memory/tarvik3_agent/cgroup.procs", "4242"},
  };
  EXPECT_EQ(Written(), want);

  // Exactly one set_priority call, for kPid with nice -5.
  EXPECT_EQ(priority_calls_, (std::vector<std::pair<int, int>>{{kPid, -5}}));
  EXPECT_EQ(priority_at_, std::chrono::seconds(2));  // the pause comes first
  Lines log = Logged();
  EXPECT_TRUE(Has(log, "[INFO][cgroup][SetPriority] succeed to set nice: -5")) << ::testing::PrintToString(log);
  EXPECT_TRUE(Has(log, "[INFO][cgroup][StartCGroup] Memory <= 1TB, 67108864, set cgroup limit memory as 209715200"));
  EXPECT_FALSE(HasPrefix(log, "[WARN]"));
  EXPECT_FALSE(HasPrefix(log, "[ERROR]"));
}

// Up to a mem_total of 133169152, the configured 200 MB (209715200 bytes) is written with a "<=
// 1TB" line. From 133169153 on, a fixed 1073741824 bytes is written with a "> 1TB" line. A
// mem_total of 0 writes the configured limit with no memory line at all.
TEST_F(CGroupTest, MemoryLimitByHostSize) {
  struct Case {
    uint64_t mem_total;
    const char* bytes;
    const char* line;  // empty: no memory line
  } cases[] = {
      {0, "209715200", ""},
      {268435456, "1073741824", "[INFO][cgroup][StartCGroup] Memory > 1TB, 268435456, set cgroup limit memory as 1GB"},
      {133169152, "209715200", "[INFO][cgroup][StartCGroup] Memory <= 1TB, 133169152, set cgroup limit memory as 209715200"},
      {133169153, "1073741824", "[INFO][cgroup][StartCGroup] Memory > 1TB, 133169153, set cgroup limit memory as 1GB"},
  };
  Configure(R"({"limit": {"cpu_disable": true, "memory": 200}})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mem_total);
    CGroups g = Make();
    ::testing::internal::CaptureStdout();
    g.StartCGroup(c.mem_total, kPerPoint);
    agent::testing::CapturedStdout();
    EXPECT_EQ(ReadFile(Cg("/memory/tarvik3_agent/memory.limit_in_bytes")), c.bytes);
    Lines log = Logged();
    if (*c.line) EXPECT_TRUE(Has(log, c.line)) << ::testing::PrintToString(log);
    else EXPECT_FALSE(HasPrefix(log, "[INFO][cgroup][StartCGroup] Memory"));
  }
}

// Each disable switch drops its controller's group entirely, both limit and membership. With both
// disabled, nothing is written or printed. Nice is set once in every case whatever the switches
// say.
TEST_F(CGroupTest, DisableSwitchesChooseTheGroups) {
  struct Case {
    const char* limit;
    std::map<std::string, std::string> files;
    const char* out;
  } cases[] = {
      {R"({"cpu_disable": true, "cpu": 20, "memory": 64})",
       {{"/memory/tarvik3_agent/memory.limit_in_bytes", "67108864"}, {"/memory/tarvik3_agent/cgroup.procs", "4242"}},
       "add pid 4242\n"},
      {R"({"memory_disable": true, "cpu": 20, "memory": 64})",
       {{"/cpu/tarvik3_agent/cpu.cfs_period_us", "100000"},
        {"/cpu/tarvik3_agent/cpu.cfs_quota_us", "20000"},
        {"/cpu/tarvik3_agent/cgroup.procs", "4242"}},
       "add pid 4242\n"},
      {R"({"cpu_disable": true, "memory_disable": true, "cpu": 20, "memory": 64})", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    ClearGroups();
    Configure(std::string(R"({"limit": )") + c.limit + "}");
    CGroups g = Make();
    ::testing::internal::CaptureStdout();
    g.StartCGroup(0, kPerPoint);
    EXPECT_EQ(agent::testing::CapturedStdout(), c.out);
    EXPECT_EQ(Written(), c.files);
    EXPECT_EQ(priority_calls_.size(), 1u);  // whatever the switches say
    priority_calls_.clear();
    EXPECT_FALSE(HasPrefix(Logged(), "[WARN]"));
  }
  // After the last case, which disables both controllers, not even an empty cpu group directory
  // exists.
  EXPECT_FALSE(fs::exists(Cg("/cpu/tarvik3_agent")));
}

// A floor of 1 % of a processor or 1 MB gets the agent killed, so an unset limit is left alone.
TEST_F(CGroupTest, UnsetLimitIsNotApplied) {
  // A limit below 1 is skipped for that controller alone, with a warning. cpu 1.5 keeps the whole
  // part, 1, and writes 1000. memory 1 passes the floor but is below 20 MB resident plus 32 MB, so
  // it is refused with an error instead.
  struct Case {
    const char* config;
    std::map<std::string, std::string> files;
    Lines complaints;
  } cases[] = {
      {"{}", {},
       {"[WARN][cgroup][StartCGroup] limit.cpu is 0, below 1: cpu limit not applied",
        "[WARN][cgroup][StartCGroup] limit.memory is 0, below 1: memory limit not applied"}},
      {R"({"limit": {"cpu": 0.5, "memory": 300}})",
       {{"/memory/tarvik3_agent/memory.limit_in_bytes", "314572800"}, {"/memory/tarvik3_agent/cgroup.procs", "4242"}},
       {"[WARN][cgroup][StartCGroup] limit.cpu is 0.5, below 1: cpu limit not applied"}},
      {R"({"limit": {"cpu": 1, "memory": 0}})",
       {{"/cpu/tarvik3_agent/cpu.cfs_period_us", "100000"},
        {"/cpu/tarvik3_agent/cpu.cfs_quota_us", "1000"},
        {"/cpu/tarvik3_agent/cgroup.procs", "4242"}},
       {"[WARN][cgroup][StartCGroup] limit.memory is 0, below 1: memory limit not applied"}},
      {R"({"limit": {"cpu": 1.5, "memory": 1}})",
       {{"/cpu/tarvik3_agent/cpu.cfs_period_us", "100000"},
        {"/cpu/tarvik3_agent/cpu.cfs_quota_us", "1000"},
        {"/cpu/tarvik3_agent/cgroup.procs", "4242"}},
       {"[ERROR][cgroup][StartCGroup] memory limit 1 MB is below the agent's resident size 20 MB plus 32 MB: "
        "memory limit not applied"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    ClearGroups();
    Configure(c.config);
    CGroups g = Make();
    ::testing::internal::CaptureStdout();
    g.StartCGroup(0, kPerPoint);
    std::string out = agent::testing::CapturedStdout();
    EXPECT_EQ(Written(), c.files);
    // The "add pid" line is printed exactly when some group was joined.
    EXPECT_EQ(out, c.files.empty() ? "" : "add pid 4242\n");
    EXPECT_EQ(Complaints(Logged()), c.complaints);
    EXPECT_EQ(priority_calls_.size(), 1u);
    priority_calls_.clear();
  }
}

// The kernel ends the agent once its group holds the limit, and what the agent holds at the
// join comes to count there: a limit it would fill at once is not written.
TEST_F(CGroupTest, MemoryLimitBelowTheResidentSizeIsNotApplied) {
  // The least memory limit applied is the resident size in MB, rounded up, plus 32. A refused
  // memory limit creates no memory group directory at all, while an applied cpu limit keeps its
  // own group.
  const std::string kProcs = "/memory/tarvik3_agent/cgroup.procs", kLimit = "/memory/tarvik3_agent/memory.limit_in_bytes";
  const std::map<std::string, std::string> kCpu = {{"/cpu/tarvik3_agent/cpu.cfs_period_us", "100000"},
                                                  {"/cpu/tarvik3_agent/cpu.cfs_quota_us", "20000"},
                                                  {"/cpu/tarvik3_agent/cgroup.procs", "4242"}};
  struct Case {
    const char* limit;
    uint64_t rssKB;
    uint64_t mem_total;
    std::map<std::string, std::string> files;
    Lines complaints;
  } cases[] = {
      // 40,000 kB is 40 MB rounded up: 72 MB is the least limit applied.
      {R"({"cpu_disable": true, "memory": 71})", 40000, 0, {},
       {"[ERROR][cgroup][StartCGroup] memory limit 71 MB is below the agent's resident size 40 MB plus 32 MB: "
        "memory limit not applied"}},
      {R"({"cpu_disable": true, "memory": 72})", 40000, 0, {{kLimit, "75497472"}, {kProcs, "4242"}}, {}},
      // The processor limit and its group stay.
      {R"({"cpu": 20, "memory": 8})", 20480, 67108864, kCpu,
       {"[ERROR][cgroup][StartCGroup] memory limit 8 MB is below the agent's resident size 20 MB plus 32 MB: "
        "memory limit not applied"}},
      // On a big host the limit checked is the 1 GiB that would be written.
      {R"({"cpu_disable": true, "memory": 4096})", 1024000, 268435456, {},
       {"[ERROR][cgroup][StartCGroup] memory limit 1024 MB is below the agent's resident size 1000 MB plus 32 MB: "
        "memory limit not applied"}},
      {R"({"cpu_disable": true, "memory": 4096})", 20480, 268435456, {{kLimit, "1073741824"}, {kProcs, "4242"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.limit) + " " + std::to_string(c.rssKB));
    ClearGroups();
    Configure(std::string(R"({"limit": )") + c.limit + "}");
    WriteStatus(Status(c.rssKB));
    CGroups g = Make();
    ::testing::internal::CaptureStdout();
    g.StartCGroup(c.mem_total, kPerPoint);
    EXPECT_EQ(agent::testing::CapturedStdout(), c.files.empty() ? "" : "add pid 4242\n");
    EXPECT_EQ(Written(), c.files);
    EXPECT_EQ(fs::exists(Cg("/memory/tarvik3_agent")), c.files.count(kLimit) == 1);  // no group for a refused limit
    EXPECT_EQ(Complaints(Logged()), c.complaints);
  }
}

// Without the figure the limit is written unchecked, and the log says so.
TEST_F(CGroupTest, UnknownResidentSizeLeavesTheLimitUnchecked) {
  // An unreadable status file and one without a VmRSS line each give a single warning naming the
  // cause, and the 8 MB limit is still written as 8388608 bytes.
  struct Case {
    const char* status;  // null: no file
    std::string complaint;
  } cases[] = {
      {nullptr, "[WARN][cgroup][StartCGroup] resident size unknown, open " + (root_ / "proc/self/status") +
                    ": No such file or directory: memory limit not checked"},
      {"Name:\tagent\nVmSize:\t  912344 kB\nRssAnon:\t    9876 kB\n",
       "[WARN][cgroup][StartCGroup] resident size unknown, no VmRSS in " + (root_ / "proc/self/status") +
           ": memory limit not checked"},
  };
  Configure(R"({"limit": {"cpu_disable": true, "memory": 8}})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.complaint);
    ClearGroups();
    // Removing first makes the null case truly fileless, because every iteration reuses the same
    // root.
    fs::remove(root_ / "proc/self/status");
    if (c.status) WriteStatus(c.status);
    CGroups g = Make();
    ::testing::internal::CaptureStdout();
    g.StartCGroup(0, kPerPoint);
    agent::testing::CapturedStdout();
    EXPECT_EQ(ReadFile(Cg("/memory/tarvik3_agent/memory.limit_in_bytes")), "8388608");
    EXPECT_EQ(Complaints(Logged()), Lines{c.complaint});
  }
}

// A queue that fills during an outage can take the agent to its limit: said once at start, with
// the charge per point that the caller hands in.
TEST_F(CGroupTest, FullQueueBeyondTheLimitIsWarnedOf) {
  // Resident 20 MB is 20971520 bytes, which leaves 83886080 of the 104857600 limit. 209715 × 400 =
  // 83886000 fits, but 209716 × 400 = 83886400 does not. With 270 bytes, 310689 × 270 = 83886030
  // fits and 310690 × 270 = 83886300 does not. 83886400 bytes is 80.0003 MB, shown rounded up as
  // 81. The INT64_MAX case reports 2^63 × 400 / 2^20 = 3518437208883200 MB with no wrapped value.
  struct Case {
    int64_t perPoint;
    int64_t queuelen;
    const char* warn;  // empty: none
  } cases[] = {
      {kPerPoint, 10000, ""},
      // 209,715 points of 400 bytes are just below 80 MB, which with 20 MB fill the 100 MB.
      {kPerPoint, 209715, ""},
      {kPerPoint, 209716, "[WARN][cgroup][StartCGroup] memory limit 100 MB is below the agent's resident size 20 MB "
                          "plus a full queue of 209716 points (about 81 MB): reaching it ends the agent and loses the "
                          "queue"},
      {270, 209716, ""},  // 55 MB
      {270, 310689, ""},
      {270, 310690, "[WARN][cgroup][StartCGroup] memory limit 100 MB is below the agent's resident size 20 MB plus a "
                    "full queue of 310690 points (about 81 MB): reaching it ends the agent and loses the queue"},
      {kPerPoint, INT64_MAX,
       "[WARN][cgroup][StartCGroup] memory limit 100 MB is below the agent's resident size 20 MB plus a full queue of "
       "9223372036854775807 points (about 3518437208883200 MB): reaching it ends the agent and loses the queue"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.perPoint) + " " + std::to_string(c.queuelen));
    ClearGroups();
    // queuelen is read from the package section of the configuration.
    Configure(R"({"limit": {"cpu_disable": true, "memory": 100}, "package": {"size": 100, "frequency": 5, "queuelen": )" +
              std::to_string(c.queuelen) + "}}");
    CGroups g = Make();
    ::testing::internal::CaptureStdout();
    g.StartCGroup(0, c.perPoint);
    agent::testing::CapturedStdout();
    EXPECT_EQ(ReadFile(Cg("/memory/tarvik3_agent/memory.limit_in_bytes")), "104857600");  // applied all the same
    EXPECT_EQ(Complaints(Logged()), *c.warn ? Lines{c.warn} : Lines{});
  }
}

// A group made beside another controller's mount is a plain folder: a limit written there would
// be claimed and never applied.
TEST_F(CGroupTest, ControllerThatIsNotMountedGetsNoLimit) {
  // A controller that no cgroup mount carries gets an error and no group, while the other
  // controller's group is still made. In the second case cpuacct alone does not count as cpu. In
  // the third, only a named hierarchy is mounted, so both are refused and nothing is printed.
  const std::string kNoCpu = "[ERROR][cgroup][StartCGroup] no cgroup mount carries the cpu controller: cpu limit not applied",
                    kNoMem = "[ERROR][cgroup][StartCGroup] no cgroup mount carries the memory controller: memory limit "
                             "not applied";
  struct Case {
    const char* mounts;
    std::map<std::string, std::string> files;
    Lines complaints;
    const char* absent;  // under the root's control-group tree: nothing made there
  } cases[] = {
      {"tmpfs /sys/fs/cgroup tmpfs rw,mode=755 0 0\ncgroup /sys/fs/cgroup/systemd cgroup rw,name=systemd 0 0\n"
       "cgroup /sys/fs/cgroup/cpu,cpuacct cgroup rw,cpu,cpuacct 0 0\n",
       {{"/cpu,cpuacct/tarvik3_agent/cpu.cfs_period_us", "100000"},
        {"/cpu,cpuacct/tarvik3_agent/cpu.cfs_quota_us", "30000"},
        {"/cpu,cpuacct/tarvik3_agent/cgroup.procs", "4242"}},
       {kNoMem},
       "/memory"},
      {"cgroup /sys/fs/cgroup/memory cgroup rw,memory 0 0\ncgroup /sys/fs/cgroup/cpuacct cgroup rw,cpuacct 0 0\n",
       {{"/memory/tarvik3_agent/memory.limit_in_bytes", "104857600"}, {"/memory/tarvik3_agent/cgroup.procs", "4242"}},
       {kNoCpu},
       "/cpu"},
      {"cgroup /sys/fs/cgroup/systemd cgroup rw,name=systemd 0 0\n", {}, {kNoCpu, kNoMem}, ""},
  };
  Configure(R"({"limit": {"cpu": 30, "memory": 100}})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mounts);
    fs::remove_all(root_ / "sys");
    WriteMounts(c.mounts);
    CGroups g = Make();
    ::testing::internal::CaptureStdout();
    // DeleteCGroupsMountPoint runs before StartCGroup here, and neither call makes a group for a
    // controller that is not mounted.
    g.DeleteCGroupsMountPoint();
    g.StartCGroup(67108864, kPerPoint);
    EXPECT_EQ(agent::testing::CapturedStdout(), c.files.empty() ? "" : "add pid 4242\n");
    EXPECT_EQ(Written(), c.files);
    if (*c.absent) {
      EXPECT_FALSE(fs::exists(Cg(c.absent)));
    }
    Lines log = Logged();
    EXPECT_EQ(Complaints(log), c.complaints);
    // The "Memory <= 1TB" line appears exactly when the memory limit file was written.
    EXPECT_EQ(Has(log, "[INFO][cgroup][StartCGroup] Memory <= 1TB, 67108864, set cgroup limit memory as 104857600"),
              c.files.count("/memory/tarvik3_agent/memory.limit_in_bytes") == 1);
  }
}

// On a 2.6 kernel both switches are off. DeleteCGroupsMountPoint still removes the agent's old
// groups and names each one on stderr. StartCGroup then writes and prints nothing and only sets
// nice -5. Each call pauses 2 seconds on the fake clock, giving 4 in total.
TEST_F(CGroupTest, OldKernelSetsOnlyTheNiceValueButRemovesOldGroups) {
  Configure(R"({"limit": {"cpu": 30, "memory": 100}})");
  fs::create_directories(Cg("/cpu/tarvik3_agent"));
  fs::create_directories(Cg("/memory/tarvik3_agent"));
  ::testing::internal::CaptureStderr();
  CGroups g = Make("2.6.32-754.el6.x86_64");
  g.DeleteCGroupsMountPoint();
  std::string console = agent::testing::CapturedStderr();
  EXPECT_FALSE(fs::exists(Cg("/cpu/tarvik3_agent")));
  EXPECT_FALSE(fs::exists(Cg("/memory/tarvik3_agent")));
  EXPECT_NE(console.find("[cgroup][removeFile] remove file: " + Cg("/cpu/tarvik3_agent") + "\n"), std::string::npos) << console;
  EXPECT_NE(console.find("[cgroup][removeFile] remove file: " + Cg("/memory/tarvik3_agent") + "\n"), std::string::npos);

  ::testing::internal::CaptureStdout();
  g.StartCGroup(67108864, kPerPoint);
  EXPECT_EQ(agent::testing::CapturedStdout(), "");
  EXPECT_EQ(Written(), (std::map<std::string, std::string>{}));
  EXPECT_FALSE(fs::exists(Cg("/cpu/tarvik3_agent")));
  EXPECT_EQ(priority_calls_, (std::vector<std::pair<int, int>>{{kPid, -5}}));
  EXPECT_EQ(clock_.Monotonic().time_since_epoch(), std::chrono::seconds(4));  // two pauses
}

// An empty group directory is removed and named on stderr. A group with a child is refused; the
// error goes to stdout and to the log, and that path never appears in a removal line. Removing a
// path that does not exist prints and logs nothing.
TEST_F(CGroupTest, RemovalOfOldGroups) {
  fs::create_directories(Cg("/cpu/tarvik3_agent"));                // empty: removed
  fs::create_directories(Cg("/memory/tarvik3_agent/child"));       // not empty: refused
  CGroups g = Make();
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  g.DeleteCGroupsMountPoint();
  std::string console = agent::testing::CapturedStderr();
  std::string out = agent::testing::CapturedStdout();
  EXPECT_EQ(clock_.Monotonic().time_since_epoch(), std::chrono::seconds(2));
  EXPECT_FALSE(fs::exists(Cg("/cpu/tarvik3_agent")));
  EXPECT_TRUE(fs::exists(Cg("/memory/tarvik3_agent")));
  std::string err = "remove " + Cg("/memory/tarvik3_agent") + ": Directory not empty";
  EXPECT_EQ(out, "[cgroup] remove file err: " + err + "\n");
  EXPECT_TRUE(Has(Logged(), "[ERROR][cgroup][removeFile]  remove file err: " + err));
  EXPECT_NE(console.find("remove file: " + Cg("/cpu/tarvik3_agent")), std::string::npos) << console;
  EXPECT_EQ(console.find("remove file: " + Cg("/memory")), std::string::npos) << console;

  // Nothing there: nothing said.
  ::testing::internal::CaptureStderr();
  removeFile(Cg("/cpu/tarvik3_agent"));
  EXPECT_EQ(agent::testing::CapturedStderr(), "");
  EXPECT_EQ(Logged(), Lines{});
}

// Without a mounts file, DeleteCGroupsMountPoint and StartCGroup each look it up, so the read
// error is logged twice and each call logs its own failure; nice is still set. A table holding
// only a cgroup2 mount gives "cgroup is not mount" from both and writes no file.
TEST_F(CGroupTest, NoMountsFileOrNoCgroupMount) {
  Configure(R"({"limit": {"cpu": 30, "memory": 100}})");
  fs::remove(root_ / "proc/self/mounts");
  CGroups g = Make();
  ::testing::internal::CaptureStdout();
  g.DeleteCGroupsMountPoint();
  g.StartCGroup(67108864, kPerPoint);
  EXPECT_EQ(agent::testing::CapturedStdout(), "");
  std::string open_err = "open " + (root_ / "proc/self/mounts") + ": No such file or directory";
  Lines log = Logged();
  EXPECT_EQ(std::count(log.begin(), log.end(), "[ERROR][cgroup][findCGroupsMountPoint] read /proc/self/mounts failed: " + open_err), 2)
      << ::testing::PrintToString(log);
  EXPECT_TRUE(Has(log, "[ERROR][cgroup][deleteCGroupsMountPoint] start cgroup failed, " + open_err));
  EXPECT_TRUE(Has(log, "[ERROR][cgroup][StartCGroup] start cgroup failed, " + open_err));
  EXPECT_TRUE(Has(log, "[INFO][cgroup][SetPriority] succeed to set nice: -5"));  // the priority still holds

  WriteMounts("cgroup2 /sys/fs/cgroup cgroup2 rw,nsdelegate 0 0\n");
  CGroups v2 = Make();
  v2.DeleteCGroupsMountPoint();
  v2.StartCGroup(0, kPerPoint);
  log = Logged();
  EXPECT_TRUE(Has(log, "[ERROR][cgroup][deleteCGroupsMountPoint] start cgroup failed, cgroup is not mount"));
  EXPECT_TRUE(Has(log, "[ERROR][cgroup][StartCGroup] start cgroup failed, cgroup is not mount"));
  EXPECT_EQ(Written(), (std::map<std::string, std::string>{}));
}

TEST_F(CGroupTest, FailedWritesAreLoggedAndLaterStepsFollowTheRules) {
  Configure(R"({"limit": {"cpu": 30, "memory": 100}})");
  // The cpu group's membership file cannot be written: the memory group is not tried.
  fs::create_directories(Cg("/cpu/tarvik3_agent/cgroup.procs"));
  // The cpu membership file is a directory, so the cpu join fails after its limits were written.
  // The memory limit is still written, but its membership file stays empty because no memory join
  // follows. The refused nice value is logged as an error, and the other steps go on regardless.
  priority_result_ = common::Status::Error("Permission denied");
  CGroups g = Make();
  ::testing::internal::CaptureStdout();
  g.StartCGroup(0, kPerPoint);
  EXPECT_EQ(agent::testing::CapturedStdout(), "add pid 4242\n");
  EXPECT_EQ(Written(), (std::map<std::string, std::string>{{"/cpu/tarvik3_agent/cpu.cfs_period_us", "100000"},
                                                          {"/cpu/tarvik3_agent/cpu.cfs_quota_us", "30000"},
                                                          {"/memory/tarvik3_agent/memory.limit_in_bytes", "104857600"},
                                                          {"/memory/tarvik3_agent/cgroup.procs", ""}}));
  Lines log = Logged();
  EXPECT_TRUE(Has(log, "[ERROR][cgroup][SetPriority] set nice error:Permission denied")) << ::testing::PrintToString(log);
  EXPECT_TRUE(Has(log, "[ERROR][cgroup][AddTask] failed to add cpu tasks, open " + Cg("/cpu/tarvik3_agent/cgroup.procs") +
                           ": Is a directory"));
  EXPECT_FALSE(HasPrefix(log, "[ERROR][cgroup][AddTask] failed to add memory tasks"));

  // A group directory that cannot be made stops that controller's limit; the other goes on.
  ClearGroups();
  // A regular file in place of the cpu mount point makes the cpu group's mkdir fail with ENOTDIR;
  // the memory limit is written all the same.
  fs::remove(Cg("/cpu"));
  WriteFile(Cg("/cpu"), "not a directory");
  CGroups h = Make();
  ::testing::internal::CaptureStdout();
  h.StartCGroup(0, kPerPoint);
  agent::testing::CapturedStdout();
  log = Logged();
  EXPECT_TRUE(Has(log, "[ERROR][cgroup][LimitCpu] mkdir " + Cg("/cpu/tarvik3_agent") + " failed,mkdir " +
                           Cg("/cpu/tarvik3_agent") + ": Not a directory"))
      << ::testing::PrintToString(log);
  EXPECT_EQ(ReadFile(Cg("/memory/tarvik3_agent/memory.limit_in_bytes")), "104857600");
  EXPECT_EQ(ReadFile(Cg("/memory/tarvik3_agent/cgroup.procs")), "");  // the failed cpu membership comes first
}

// LimitCpu and LimitMem, called directly, log each failed file write with its cause. The period is
// written before the quota: a directory at the quota file leaves the period at 100000, while one
// at the period file stops before any quota file appears. A group folder that does not exist gets
// no files created in it.
TEST_F(CGroupTest, FailedLimitFileWritesAreLogged) {
  fs::create_directories(Cg("/cpu/tarvik3_agent/cpu.cfs_quota_us"));
  WriteFile(Cg("/cpu/tarvik3_agent/cpu.cfs_period_us"), "");
  fs::create_directories(Cg("/memory/tarvik3_agent/memory.limit_in_bytes"));
  LimitCpu(Cg("/cpu/tarvik3_agent"), CfsPeriodUs, 5000);
  LimitMem(Cg("/memory/tarvik3_agent"), 1048576);
  fs::create_directories(Cg("/cpu/other/cpu.cfs_period_us"));
  LimitCpu(Cg("/cpu/other"), CfsPeriodUs, 5000);
  // A folder that no controller filled: its files are missing, and stay so.
  LimitMem(Cg("/memory/plain"), 1048576);
  LimitCpu(Cg("/cpu/plain"), CfsPeriodUs, 5000);
  Lines log = Logged();
  EXPECT_EQ(log, (Lines{
                     "[ERROR][cgroup][LimitCpu] failed to set cgroups cpu.cfs_quota_us, open " +
                         Cg("/cpu/tarvik3_agent/cpu.cfs_quota_us") + ": Is a directory",
                     "[ERROR][cgroup][LimitMem] failed to set cgroups memory.limit_in_bytes, open " +
                         Cg("/memory/tarvik3_agent/memory.limit_in_bytes") + ": Is a directory",
                     "[ERROR][cgroup][LimitCpu] failed to set cgroups cpu.cfs_period_us, open " +
                         Cg("/cpu/other/cpu.cfs_period_us") + ": Is a directory",
                     "[ERROR][cgroup][LimitMem] failed to set cgroups memory.limit_in_bytes, open " +
                         Cg("/memory/plain/memory.limit_in_bytes") + ": No such file or directory",
                     "[ERROR][cgroup][LimitCpu] failed to set cgroups cpu.cfs_period_us, open " +
                         Cg("/cpu/plain/cpu.cfs_period_us") + ": No such file or directory",
                 }));
  EXPECT_EQ(ReadFile(Cg("/cpu/tarvik3_agent/cpu.cfs_period_us")), "100000");
  EXPECT_FALSE(fs::exists(Cg("/cpu/other/cpu.cfs_quota_us")));  // stopped at the period
  EXPECT_FALSE(fs::exists(Cg("/memory/plain/memory.limit_in_bytes")));
  EXPECT_FALSE(fs::exists(Cg("/cpu/plain/cpu.cfs_period_us")));

  // The membership files too.
  fs::create_directories(Cg("/memory/tarvik3_agent"));
  // The cpu group has no cgroup.procs, so AddTask's cpu join fails and logs the error. The attempt
  // does not create the file, and no memory join is tried after it.
  CGroups g = Make();
  ASSERT_TRUE(g.findCGroupsMountPoint().ok());
  ::testing::internal::CaptureStdout();
  g.AddTask("4242");
  agent::testing::CapturedStdout();
  EXPECT_EQ(Logged(), (Lines{"[ERROR][cgroup][AddTask] failed to add cpu tasks, open " +
                             Cg("/cpu/tarvik3_agent/cgroup.procs") + ": No such file or directory"}));
  EXPECT_FALSE(fs::exists(Cg("/cpu/tarvik3_agent/cgroup.procs")));
}

// On the real host, either no v1 mount is found or CGroupDir exists and each group sits directly
// under an existing mount point. With groups_root set, every path gains that prefix, and an empty
// group stays empty.
TEST(CGroupSystem, MountPointOfThisHost) {
  config::ConfigHolder holder;
  Env env = SystemEnv();
  // The test run gives the environment a groups root of its own; this host's own groups here.
  env.groups_root.clear();
  CGroups g(holder, env);
  common::Status st = g.findCGroupsMountPoint();
  if (!st.ok()) {
    EXPECT_EQ(st.message(), "cgroup is not mount");
    return;
  }
  EXPECT_TRUE(common::IsExist(g.CGroupDir())) << g.CGroupDir();
  // Each group sits right on its controller's mount point, which exists.
  for (const std::string& dir : {g.CGroupDirCpu(), g.CGroupDirMem()}) {
    if (dir.empty()) continue;
    EXPECT_EQ(fs::path(dir).filename(), "tarvik3_agent");
    EXPECT_TRUE(common::IsExist(fs::path(dir).parent_path())) << dir;
  }
  // Under a groups root, the same mount points inside it.
  env.groups_root = "/run/a groups root of a test";
  CGroups under(holder, env);
  ASSERT_TRUE(under.findCGroupsMountPoint().ok());
  EXPECT_EQ(under.CGroupDir(), env.groups_root + g.CGroupDir());
  EXPECT_EQ(under.CGroupDirCpu(), g.CGroupDirCpu().empty() ? "" : env.groups_root + g.CGroupDirCpu());
  EXPECT_EQ(under.CGroupDirMem(), g.CGroupDirMem().empty() ? "" : env.groups_root + g.CGroupDirMem());
}

TEST(CGroupSystem, ResidentSizeOfThisProcess) {
  // Reads this test process's own status, not a fixture's, so the parser meets the real kernel
  // layout.
  std::optional<uint64_t> kb = ResidentKB(ReadFile("/proc/self/status"));
  ASSERT_TRUE(kb.has_value());
  EXPECT_GT(*kb, 1024u);  // a test binary holds more than 1 MB
}

// KernelRelease must match /proc/sys/kernel/osrelease trimmed. The nice value is set on a child
// process and read back from its stat line. A pid that cannot exist makes SystemSetPriority fail.
TEST(CGroupSystem, KernelReleaseAndPriorityOfAnotherProcess) {
  auto release = sys::KernelRelease();
  ASSERT_TRUE(release.ok()) << release.status().message();
  auto want = common::ToTrimString("/proc/sys/kernel/osrelease");
  ASSERT_TRUE(want.ok());
  EXPECT_EQ(release.value(), want.value());

  // A child of ours, so that this process's own priority stays as it is.
  agent::testing::Process child({"/bin/sleep", "30"});
  ASSERT_GT(child.pid(), 0);
  ASSERT_TRUE(SystemSetPriority(child.pid(), 7).ok());
  std::string stat = ReadFile("/proc/" + std::to_string(child.pid()) + "/stat");
  // The command name in parentheses may contain blanks or parentheses itself. Fields are therefore
  // counted from after the last ')', where a blank is followed by field 3, so reading fields 3
  // through 19 leaves field 19 in field.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 19; ++i) rest >> field;  // field 19 is the nice value
  EXPECT_EQ(field, "7") << stat;
  EXPECT_FALSE(SystemSetPriority(999999999, 7).ok());
  child.Signal(SIGKILL);
}

}  // namespace
}  // namespace agent::cgroup
