#include "funcs/process.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "fake_clock.h"
#include "heap_meter.h"
#include "funcs/gauge_testutil.h"
#include "log/log_window.h"
#include "process.h"
#include "sys/process.h"
#include "testutil.h"
#include "test_paths.h"

namespace agent::funcs {
namespace {

using agent::testing::FakeClock;
using agent::testing::GaugeValue;
using agent::testing::LogWindow;
using agent::testing::TempDir;
using std::chrono::minutes;
using std::chrono::seconds;

const std::string kRoot = std::string(AGENT_SOURCE_DIR) + "/tests/fixtures/procs";

tarvik3::MonitorProcess Watch(const std::string& name, int32_t type) {
  tarvik3::MonitorProcess p;
  p.set_processname(name);
  p.set_processtype(type);
  return p;
}

// A watcher of these names over the /proc under root, on a clock that stands still.
struct WatcherOver {
  WatcherOver(const std::string& root, std::vector<tarvik3::MonitorProcess> watched)
      : w(root, clock, list, cpu, g, 100, 4096) {
    list.Set(std::move(watched));
  }
  FakeClock clock;
  MonitorProcessList list;
  ProcessCpuTable cpu;
  Gauges g;
  ProcessWatcher w;  // last: it holds the others
};

struct P {
  std::string metric, tags;
  double value;
  bool operator==(const P&) const = default;
};
void PrintTo(const P& p, std::ostream* os) { *os << "{" << p.metric << " " << p.tags << " " << p.value << "}"; }

std::vector<P> Flat(const Points& pts) {
  std::vector<P> out;
  if (pts)
    for (const auto& p : *pts) {
      EXPECT_EQ(p.metrictype(), "gauge");
      out.push_back({p.metric(), p.tags(), p.value()});
    }
  return out;
}

TEST(BaseName, AsThePathsLastElement) {
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/sbin/nginx", "nginx"}, {"nginx:", "nginx:"}, {"/usr/bin/", "bin"}, {"", "."},
      {"///", "/"},                 {"/", "/"},           {"a//", "a"},         {"./relative/tool", "tool"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(BaseName(in), want) << in;
}

TEST(ProcessMatch, ByTypeOverTheFixtureTree) {
  struct Case {
    const char* name;
    int32_t type;
    std::vector<int32_t> want;
  } cases[] = {
      {"nginx", 1, {500}},                 // 100..102 rewrote their arguments: their first part is "nginx:"
      {"nginx:", 1, {100, 101, 102}},      // one-string command lines split at blanks
      {"worker", 2, {101, 102}},           // the split words after the first are arguments
      {"/usr/sbin/nginx -g", 2, {100}},    // arguments joined with single blanks
      {"nginx", 2, {100, 500}},
      {"server.py --port 8080", 2, {200}},
      {"python3", 1, {200}},
      {"python3", 2, {}},
      {"init", 1, {1}},
      {"splash", 2, {1}},
      {"loner", 1, {600}},
      {"loner", 2, {}},                     // a single argument without a blank has no arguments
      {"python3", 3, {}},                   // an unknown type matches nothing
      {"kthreadd", 1, {}},                  // kernel threads have no command line
  };
  auto procs = ProcTable::List(kRoot);
  ASSERT_TRUE(procs.ok());
  for (const auto& c : cases) {
    auto m = getInfoByProcName(procs.value(), Watch(c.name, c.type));
    ASSERT_TRUE(m.ok()) << c.name << ": " << m.status().message();
    EXPECT_EQ(m.value(), c.want) << c.name << " type " << c.type;
  }
}

TEST(ProcessMatch, EndedProcessIsSkippedAndNoArgumentReachesTheLog) {
  auto procs = ProcTable::List(kRoot);
  ASSERT_TRUE(procs.ok());
  LogWindow log;
  auto m = getInfoByProcName(procs.value(), Watch("server.py", 2));
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m.value(), std::vector<int32_t>{200});
  std::string text = log.Text();
  EXPECT_NE(text.find("[ERROR][funcs][getInfoByProcName] failed: open " + kRoot +
                      "/proc/400/cmdline: No such file or directory"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[DEBUG]getInfoByProcName pid:200, cmd:python3"), std::string::npos) << text;
  EXPECT_NE(text.find("[DEBUG]getInfoByProcName pid:100, cmd:nginx:"), std::string::npos) << text;
  for (const char* secret : {"s3cr3t-t0ken-value-long", "/opt/app/server.py", "daemon on;", "worker process"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

// A process chooses its command line and the heartbeat server the watched names: a line feed in
// either must not start a line of its own in the log.
TEST(ProcessMatch, CommandAndWatchedNamesAreLoggedEscapedOnTheirOwnLines) {
  const std::string forged = "[2026-01-01 00:00:00.1] [ERROR][main] FORGED by a local process";
  TempDir dir;
  std::filesystem::create_directories(dir / "proc/700");
  testing::WriteFile(dir / "proc/700/cmdline", "/usr/bin/daemon\n" + forged + std::string("\0--flag\0", 8));
  WatcherOver watcher(dir.path(), {Watch("absent-daemon\n" + forged, 1)});
  LogWindow log;
  Points pts = watcher.w.ProcessMetricsSafe();
  ASSERT_TRUE(pts.has_value());
  EXPECT_EQ(pts->size(), 1u);  // the name's alive point, 0
  std::string text = log.Text();
  EXPECT_EQ(text.find("\n" + forged), std::string::npos) << text;
  for (const std::string& line : {
           "[DEBUG]getInfoByProcName pid:700, cmd:daemon\\x0a" + forged + "\n",
           "[DEBUG]getInfoByProcName cmd target daemon\\x0a" + forged + "\n",
           "[INFO][funcs][ProcessMetricsSafe] get process bytes empty: absent-daemon\\x0a" + forged + "\n",
       })
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}

TEST(ProcessMatch, OtherReadErrorsFailTheMatch) {
  TempDir dir;
  std::filesystem::copy(kRoot, dir.path(), std::filesystem::copy_options::recursive);
  std::filesystem::remove(dir / "proc/600/cmdline");
  std::filesystem::create_directory(dir / "proc/600/cmdline");  // read fails: is a directory
  WatcherOver watcher(dir.path(), {Watch("nginx:", 1)});
  LogWindow log;
  Points pts = watcher.w.ProcessMetricsSafe();
  ASSERT_TRUE(pts.has_value());
  EXPECT_TRUE(pts->empty());
  EXPECT_FALSE(watcher.w.Record("nginx:"));
  EXPECT_NE(log.Text().find("[ERROR][funcs][getInfoByProcName] failed: read " + dir.path() + "/proc/600/cmdline: Is a directory"),
            std::string::npos);
}

#ifdef AGENT_HEAP_METER
// The heap bytes that this test's own thread holds and their peak, kept by the sanitizer's
// allocator hooks while cmdlineHeapCounting is set (the logger's writer allocates meanwhile).
thread_local bool cmdlineHeapCounting = false;
testing::HeapMeter cmdlineHeap;
void CmdlineHeapOnMalloc(const volatile void*, size_t n) {
  if (cmdlineHeapCounting) cmdlineHeap.Add(n);
}
void CmdlineHeapOnFree(const volatile void* p) {
  if (cmdlineHeapCounting) cmdlineHeap.Sub(p);
}
#endif

// Any user can give a process megabytes of arguments and fork it: the pass reads the head of
// each list only, holds one at a time, and still finds what the head shows.
TEST(ProcessMatch, HugeArgumentListsAreReadAsBoundedHeadsOneAtATime) {
  TempDir dir;
  const std::string name = fmt::format("cmdline-bound-probe-{}", ::getpid());
  std::filesystem::create_symlink("/bin/sleep", dir / name);
  // sleep sums its arguments: the markers are intervals, the padding zeros.
  const std::string inHead = fmt::format("1000.{}", ::getpid()), pastBound = fmt::format("0.0{}", ::getpid());
  std::vector<std::string> argv = {dir / name, inHead};
  for (int i = 0; i < 8; ++i) argv.push_back(std::string(127 * 1024, '0'));  // 1 MiB, each within one argument's limit
  argv.push_back(pastBound);
  std::vector<std::unique_ptr<testing::Process>> kids;
  std::vector<int32_t> pids;
  for (int i = 0; i < 6; ++i) {
    kids.push_back(std::make_unique<testing::Process>(argv));
    ASSERT_GT(kids.back()->pid(), 0);
    pids.push_back(kids.back()->pid());
  }
  std::sort(pids.begin(), pids.end());
  for (int32_t pid : pids) {
    ASSERT_TRUE(testing::Eventually([&] {
      auto args = sys::ReadCmdline("", pid);
      return args.ok() && !args.value().empty() && args.value()[0] == argv[0];
    }));
    // The head is exactly the bound, its last argument cut there.
    auto args = sys::ReadCmdline("", pid);
    ASSERT_TRUE(args.ok());
    size_t bytes = args.value().size() - 1;
    for (const auto& a : args.value()) bytes += a.size();
    EXPECT_EQ(bytes, sys::kCmdlineMax);
    EXPECT_EQ(args.value()[1], inHead);
    EXPECT_LT(args.value().size(), argv.size());
  }

  auto procs = ProcTable::List("");
  ASSERT_TRUE(procs.ok());
  const std::vector<tarvik3::MonitorProcess> watched = {Watch(name, 1), Watch(inHead, 2), Watch(pastBound, 2)};
#ifdef AGENT_HEAP_METER
  static const bool hooked = __sanitizer_install_malloc_and_free_hooks(CmdlineHeapOnMalloc, CmdlineHeapOnFree) != 0;
  ASSERT_TRUE(hooked);
  cmdlineHeap.Reset();
  cmdlineHeapCounting = true;
#endif
  auto got = getInfoByProcNames(procs.value(), watched);
#ifdef AGENT_HEAP_METER
  cmdlineHeapCounting = false;
  // One head at a time: as read, parsed into its arguments (split at blanks too) and joined
  // for the "arg" match. Six heads kept, or one whole list, are more.
  EXPECT_LT(cmdlineHeap.Peak(), static_cast<int64_t>(4 * sys::kCmdlineMax))
      << "peak " << cmdlineHeap.Peak() / 1e6 << " MB";
#endif
  ASSERT_EQ(got.size(), 3u);
  for (const auto& r : got) ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(got[0].value(), pids);
  EXPECT_EQ(got[1].value(), pids);
  EXPECT_EQ(got[2].value(), std::vector<int32_t>{});
}

// The heartbeat server chooses the watched names, of any length.
TEST(ProcessMetricsSafe, WatchedEntriesAreLoggedAsExcerpts) {
  const std::string huge(100000, 'n');
  WatcherOver watcher(kRoot, {Watch(huge, 1)});
  LogWindow log;
  Points pts = watcher.w.ProcessMetricsSafe();
  ASSERT_TRUE(pts.has_value());
  std::string text = log.Text();
  const std::string head = "ProcessName: \"" + std::string(4000, 'n');
  for (const char* word : {"[INFO]MonitorProcesses [", "[INFO]monitorProcess "}) {
    size_t at = text.find(word);
    ASSERT_NE(at, std::string::npos) << word;
    std::string line = text.substr(at, text.find('\n', at) - at);
    EXPECT_NE(line.find(head), std::string::npos) << word;
    EXPECT_LE(line.size(), 4096 + 64) << word;
  }
}

TEST(ProcessMetricsSafe, PointsPerNameAndProcessFromTheFixture) {
  FakeClock clock;  // 1700000000; the fixture booted at 1699990000
  MonitorProcessList list;
  list.Set({Watch("nginx:", 1), Watch("absent-daemon-name", 1), Watch("nginx", 1)});
  ProcessCpuTable cpu;
  cpu.addProcessStat(100, 12.34, 5000);
  cpu.addProcessStat(101, 50, 9999);  // sampled from an earlier process of the same pid
  cpu.addProcessStat(500, 3.26, 30000);
  Gauges g;
  ProcessWatcher w(kRoot, clock, list, cpu, g, 100, 4096);
  LogWindow log;
  auto got = Flat(w.ProcessMetricsSafe());
  const std::string t100 = "process=nginx:,pid=100,type=cmd", t101 = "process=nginx:,pid=101,type=cmd",
                    t102 = "process=nginx:,pid=102,type=cmd", t500 = "process=nginx,pid=500,type=cmd";
  std::vector<P> want = {
      {"sys.host.process.alive", "process=nginx:,type=cmd", 1},
      {"sys.host.process.open.file", t100, 6},
      {"sys.host.process.etime", t100, 9950},  // started 50 s after boot
      {"sys.host.process.cpu.usage", t100, 12.3},
      {"sys.host.process.memory.usage", t100, 0.8},  // 8 MiB of 1 GiB
      {"sys.host.process.rss", t100, 8388608},
      {"sys.host.process.alive", t100, 1},
      {"sys.host.process.open.file", t101, 3},
      {"sys.host.process.etime", t101, 9949},
      {"sys.host.process.memory.usage", t101, 1.6},
      {"sys.host.process.rss", t101, 16777216},
      {"sys.host.process.alive", t101, 1},
      {"sys.host.process.etime", t102, 9949},  // no fd directory, no processor sample
      {"sys.host.process.memory.usage", t102, 1.6},
      {"sys.host.process.rss", t102, 16777216},
      {"sys.host.process.alive", t102, 1},
      {"sys.host.process.alive", "process=absent-daemon-name,type=cmd", 0},
      {"sys.host.process.alive", "process=nginx,type=cmd", 1},
      {"sys.host.process.open.file", t500, 2},
      {"sys.host.process.etime", t500, 1700000000 - 1699990300},
      {"sys.host.process.cpu.usage", t500, 3.3},
      {"sys.host.process.memory.usage", t500, 0.4},
      {"sys.host.process.rss", t500, 4194304},
      {"sys.host.process.alive", t500, 1},
  };
  EXPECT_EQ(got, want);

  EXPECT_EQ(GaugeValue(g.process_cpu_usage, {{"process", "nginx:"}, {"pid", "100"}}), 12.34);
  EXPECT_EQ(GaugeValue(g.process_memory_usage, {{"process", "nginx:"}, {"pid", "100"}}), 0.78125);
  EXPECT_EQ(GaugeValue(g.process_open_file, {{"process", "nginx:"}, {"pid", "101"}}), 3);
  EXPECT_EQ(GaugeValue(g.process_etime, {{"process", "nginx"}, {"pid", "500"}}), 9700);
  EXPECT_EQ(GaugeValue(g.process_rss, {{"process", "nginx:"}, {"pid", "102"}}), 16777216);
  EXPECT_EQ(GaugeValue(g.process_alive, {{"process", "nginx:"}, {"pid", "102"}}), 1);
  EXPECT_EQ(GaugeValue(g.process_alive, {{"process", "absent-daemon-name"}, {"pid", ""}}), 0);
  EXPECT_FALSE(GaugeValue(g.process_cpu_usage, {{"process", "nginx:"}, {"pid", "101"}}));
  EXPECT_FALSE(GaugeValue(g.process_open_file, {{"process", "nginx:"}, {"pid", "102"}}));

  std::string text = log.Text();
  auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("[ERROR][funcs][ProcessMetricsSafe] collect process cpu usage failed, err: "
                  "[getProcessStat] GProcessCPUMap no this pid"),
            2u);
  EXPECT_EQ(count("[ERROR][funcs][getProcessStat] Pid is not existed."), 2u);
  EXPECT_EQ(count("[ERROR][funcs][ProcessMetricsSafe] collect process open file failed, err: open " + kRoot +
                  "/proc/102/fd: No such file or directory"),
            1u);
  EXPECT_EQ(count("[INFO][funcs][ProcessMetricsSafe] get process bytes empty: absent-daemon-name"), 1u);
  EXPECT_FALSE(w.Record("absent-daemon-name"));  // a name without processes is not stored
  ASSERT_TRUE(w.Record("nginx:"));
  EXPECT_EQ(w.Record("nginx:")->ThreadsMap.size(), 3u);
}

TEST(ProcessMetricsSafe, NothingWatchedOrNoProcessList) {
  FakeClock clock;
  MonitorProcessList list;
  ProcessCpuTable cpu;
  Gauges g;
  ProcessWatcher none(kRoot, clock, list, cpu, g);
  Points pts = none.ProcessMetricsSafe();
  ASSERT_TRUE(pts.has_value());
  EXPECT_TRUE(pts->empty());
  list.Set({Watch("nginx:", 1)});
  ProcessWatcher missing("/nonexistent-root", clock, list, cpu, g);
  pts = missing.ProcessMetricsSafe();
  ASSERT_TRUE(pts.has_value());
  EXPECT_TRUE(pts->empty());
}

// A /proc tree whose processes a test replaces between collections.
class ProcTree {
 public:
  explicit ProcTree(const TempDir& dir) : root_(dir.path()) {
    std::filesystem::create_directories(root_ + "/proc");
    testing::WriteFile(root_ + "/proc/stat", "cpu  1 1 1 1\nbtime 1699990000\n");
    testing::WriteFile(root_ + "/proc/meminfo", "MemTotal: 1048576 kB\n");
  }
  // Exactly these processes, each running "/usr/sbin/worker-daemon --config /etc/worker.conf".
  void Set(const std::vector<int32_t>& pids) {
    for (int32_t pid : live_) std::filesystem::remove_all(fmt::format("{}/proc/{}", root_, pid));
    for (int32_t pid : pids) {
      std::string dir = fmt::format("{}/proc/{}", root_, pid);
      std::filesystem::create_directories(dir + "/fd");
      testing::WriteFile(dir + "/fd/0", "");
      testing::WriteFile(dir + "/cmdline", std::string("/usr/sbin/worker-daemon\0--config\0/etc/worker.conf\0", 50));
      testing::WriteFile(dir + "/stat", fmt::format("{} (worker-daemon) S 1 1 1 0 -1 0 0 0 0 0 1 1 0 0 20 0 1 0 100 1 256 0\n", pid));
    }
    live_ = pids;
  }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
  std::vector<int32_t> live_;
};

std::vector<int32_t> Range(int32_t from, int32_t to) {
  std::vector<int32_t> v;
  for (int32_t i = from; i <= to; ++i) v.push_back(i);
  return v;
}

// The alive point of the name and the tags of the per-process points of one collection.
struct Tags {
  std::string name;
  std::set<std::string> procs;
};
Tags TagsOf(const Points& pts) {
  Tags t;
  for (size_t i = 0; pts && i < pts->size(); ++i) {
    if (i == 0)
      t.name = (*pts)[0].tags();
    else
      t.procs.insert((*pts)[i].tags());
  }
  return t;
}

class SleepStateTest : public ::testing::Test {
 protected:
  SleepStateTest() : tree_(dir_), w_(tree_.root(), clock_, list_, cpu_, g_, 100, 4096) {
    list_.Set({Watch("worker-daemon", 1)});
  }
  // One collection a minute after the last, over exactly these processes.
  Tags Collect(const std::vector<int32_t>& pids, std::chrono::seconds after = minutes(1)) {
    clock_.Advance(after);
    tree_.Set(pids);
    Points pts = w_.ProcessMetricsSafe();
    EXPECT_EQ(pts ? pts->size() : 0, 1 + 5 * pids.size());  // no processor samples: five per process
    return TagsOf(pts);
  }
  static std::set<std::string> Real(const std::vector<int32_t>& pids) {
    std::set<std::string> s;
    for (int32_t pid : pids) s.insert(fmt::format("process=worker-daemon,pid={},type=cmd", pid));
    return s;
  }
  static inline const std::set<std::string> kHidden = {"process=worker-daemon,pid=-1,type=cmd"};
  static inline const std::string kAsleep = "pid=-1,process=worker-daemon,type=cmd";

  TempDir dir_;
  ProcTree tree_;
  FakeClock clock_;
  MonitorProcessList list_;
  ProcessCpuTable cpu_;
  Gauges g_;
  ProcessWatcher w_;
};

TEST_F(SleepStateTest, SixNewIdsSleepOneUnknownKeepsItKnownOnesWakeIt) {
  Tags t = Collect({10});  // the first collection only learns the ids
  EXPECT_EQ(t.name, "process=worker-daemon,type=cmd");
  EXPECT_EQ(t.procs, Real({10}));
  t = Collect(Range(11, 16));  // six new ids: counted, the name still awake
  EXPECT_EQ(t.procs, Real(Range(11, 16)));
  EXPECT_EQ(w_.Record("worker-daemon")->newThreadNum, 6);
  EXPECT_TRUE(w_.Record("worker-daemon")->status);

  LogWindow log;
  t = Collect(Range(11, 17));  // asleep from the start; 17 is unknown
  EXPECT_EQ(t.name, kAsleep);
  EXPECT_EQ(t.procs, kHidden);
  EXPECT_FALSE(w_.Record("worker-daemon")->status);
  EXPECT_NE(log.Text().find("[INFO][funcs][getProcRecordByName] thread num more than threshold: 5, process tag be "
                            "set as -1, name: worker-daemon"),
            std::string::npos);

  const int64_t wake = clock_.UnixSeconds() + 60;
  t = Collect(Range(11, 17));  // asleep again at the start, but every id is known: it wakes
  EXPECT_EQ(t.name, kAsleep);
  EXPECT_EQ(t.procs, kHidden);
  auto rec = w_.Record("worker-daemon");
  EXPECT_TRUE(rec->status);
  EXPECT_EQ(rec->newThreadNum, 0);
  EXPECT_EQ(rec->sleepTime, wake);

  t = Collect(Range(11, 17), seconds(179));  // awake, yet -1 for 180 s after the last sleep
  EXPECT_EQ(t.name, "process=worker-daemon,pid=-1,type=cmd");
  EXPECT_EQ(t.procs, kHidden);
  t = Collect(Range(11, 17), seconds(1));
  EXPECT_EQ(t.procs, Real(Range(11, 17)));
  t = Collect(Range(11, 17));
  EXPECT_EQ(t.name, "process=worker-daemon,pid=17,type=cmd");  // the last process's tag
  EXPECT_TRUE(w_.Record("worker-daemon")->status);
}

TEST_F(SleepStateTest, FiveNewIdsDoNot) {
  Collect({10});
  Collect(Range(11, 15));
  EXPECT_EQ(w_.Record("worker-daemon")->newThreadNum, 5);
  Tags t = Collect(Range(11, 15));
  EXPECT_EQ(t.procs, Real(Range(11, 15)));
  EXPECT_TRUE(w_.Record("worker-daemon")->status);
  // One more new id: the count goes on from five.
  Collect({20});
  t = Collect({20});
  EXPECT_EQ(t.name, kAsleep);
}

TEST_F(SleepStateTest, IdsExpireAfterAnHourRecordsAfterEightHours) {
  Collect({10});
  Collect({10});
  EXPECT_EQ(w_.Record("worker-daemon")->newThreadNum, 0);
  Collect({10}, minutes(60));  // seen exactly an hour ago: still known
  EXPECT_EQ(w_.Record("worker-daemon")->newThreadNum, 0);
  Collect({10}, minutes(60) + seconds(1));
  EXPECT_EQ(w_.Record("worker-daemon")->newThreadNum, 1);

  // Gone: the alive point keeps the last tag while the record lives, eight hours after it was
  // last stored; a name of another type shares the record.
  list_.Set({Watch("worker-daemon", 1), Watch("worker-daemon", 2)});
  clock_.Advance(std::chrono::hours(8));
  tree_.Set({});
  auto flat = Flat(w_.ProcessMetricsSafe());
  EXPECT_EQ(flat, (std::vector<P>{{"sys.host.process.alive", "process=worker-daemon,pid=10,type=cmd", 0},
                                  {"sys.host.process.alive", "process=worker-daemon,pid=10,type=cmd", 0}}));
  clock_.Advance(seconds(1));
  flat = Flat(w_.ProcessMetricsSafe());
  EXPECT_EQ(flat, (std::vector<P>{{"sys.host.process.alive", "process=worker-daemon,type=cmd", 0},
                                  {"sys.host.process.alive", "process=worker-daemon,type=arg", 0}}));
}

TEST(ProcessStatus, CountsByStateLetterWithoutKernelThreads) {
  LogWindow log;
  auto got = Flat(ProcessStatus(kRoot));
  EXPECT_EQ(got, (std::vector<P>{{"sys.host.process.count.status.r", "", 2},
                                 {"sys.host.process.count.status.d", "", 1},
                                 {"sys.host.process.count.status.s", "", 5},
                                 {"sys.host.process.count.status.z", "", 1}}));
  std::string text = log.Text();
  EXPECT_NE(text.find("[ERROR][processStatus] get process status failed, err: open " + kRoot +
                      "/proc/400/status: No such file or directory"),
            std::string::npos);
  EXPECT_NE(text.find("[DEBUG][processStatus] kernel process {\"pid\":3}"), std::string::npos);
  EXPECT_FALSE(ProcessStatus("/nonexistent-root"));
}

TEST(ProcessPercent, ThreadPointsOrFailure) {
  // 400 ended between the listings: left out.
  EXPECT_EQ(Flat(ProcessPercent(kRoot)),
            (std::vector<P>{{"sys.host.process.count.percent", "", 1.3}, {"sys.host.process.count", "", 13}}));
  TempDir dir;
  std::filesystem::copy(kRoot, dir.path(), std::filesystem::copy_options::recursive);
  agent::testing::WriteFile(dir / "proc/400/task", "a file where a directory belongs\n");
  LogWindow log;
  EXPECT_FALSE(ProcessPercent(dir.path()));
  EXPECT_NE(log.Text().find("[ERROR][funcs][ProcessPercent] get process percent failed: open " + dir.path() +
                            "/proc/400/task: Not a directory"),
            std::string::npos);
}

TEST(ProcessCollectors, RealProc) {
  MonitorProcessList list;
  list.Set({Watch("agent_tests", 1)});
  ProcessCpuTable cpu;
  Gauges g;
  ProcessWatcher w("", common::SystemClock(), list, cpu, g);
  auto got = w.ProcessMetricsSafe();
  ASSERT_TRUE(got.has_value());
  ASSERT_GE(got->size(), 6u);  // this test binary: the name, then all but the processor figure
  const std::string self = fmt::format("process=agent_tests,pid={},type=cmd", ::getpid());
  bool found = false;
  for (const auto& p : *got) found = found || (p.tags() == self && p.metric() == "sys.host.process.rss" && p.value() > 0);
  EXPECT_TRUE(found);
  auto status = ProcessStatus("");
  ASSERT_TRUE(status.has_value());
  ASSERT_EQ(status->size(), 4u);
  EXPECT_GE((*status)[0].value() + (*status)[2].value(), 1);  // this process runs or sleeps
  Points percent = ProcessPercent("");  // processes that end meanwhile are left out, not a failure
  ASSERT_TRUE(percent.has_value());
  EXPECT_GE((*percent)[1].value(), 2);
}

}  // namespace
}  // namespace agent::funcs
