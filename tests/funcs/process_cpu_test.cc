/*
 * Tests processor sampling of processes. PsPids pulls pids out of `ps aux` text. CpuSampler
 * measures several processes over one shared window. ProcessCpuTable stores a percentage per pid,
 * optionally with the process start time, and Prune drops the entries of processes that are gone
 * or replaced. ProcessSamplers ties these together: it finds watched processes through an injected
 * ps function, samples the agent's own process and an optional updater pid, and writes the results
 * into the table. Because real child processes are involved, timings are asserted as bounds.
 */
#include "funcs/process_cpu.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "fake_clock.h"
#include "funcs/cmd_out.h"
#include "log/log_window.h"
#include "process.h"
#include "sys/process.h"
#include "testutil.h"
#include "test_paths.h"

namespace agent::funcs {
namespace {

using agent::testing::LogWindow;
using agent::testing::Process;
using agent::testing::TempDir;
using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kPs = std::string(AGENT_SOURCE_DIR) + "/tests/fixtures/procs/ps_aux.txt";

tarvik3::MonitorProcess Watch(const std::string& name, int32_t type) {
  tarvik3::MonitorProcess p;
  p.set_processname(name);
  p.set_processtype(type);
  return p;
}

// Reads the live system's /proc, since the root is empty. On failure it returns 0 after recording
// a test failure, so a later comparison cannot pass silently on 0.
uint64_t StartOf(int32_t pid) {
  auto st = sys::ReadPidStat("", pid);
  EXPECT_TRUE(st.ok()) << st.status().message();
  return st.ok() ? st.value().StartTime : 0;
}

TEST(PsPids, DecimalSecondFieldsOfTheRowsThatHoldTheName) {
  const std::string ps = testing::ReadFile(kPs);
  LogWindow log;
  // The pids are returned as the rows give them, not sorted.
  EXPECT_EQ(PsPids(ps, "nginx"), (std::vector<int32_t>{4101, 4102, 4100}));
  std::string text = log.Text();
  // A sign, a shell word or an overflow never reaches a /proc path.
  for (const char* bad : {"parsing \"+4103\": invalid syntax", "parsing \"41;true\": invalid syntax",
                          "parsing \"99999999999\": value out of range"})
    EXPECT_NE(text.find(std::string("[ERROR][funcs][ProcessMetrics] strconv.Atoi failed: ") + bad), std::string::npos)
        << bad;
  // A name containing a blank still matches as one piece of text.
  EXPECT_EQ(PsPids(ps, "ps aux"), (std::vector<int32_t>{9001, 9002}));
  EXPECT_EQ(PsPids(ps, "PID"), std::vector<int32_t>{});  // the header row's "PID" is no number
  EXPECT_EQ(PsPids(ps, "server.py --port"), std::vector<int32_t>{5200});
}

TEST(ProcessCpuTable, EntriesOfGoneOrReplacedProcessesAreDropped) {
  ProcessCpuTable t;
  const int32_t self = ::getpid();
  LogWindow log;
  // An empty table fails the lookup and logs the error.
  EXPECT_FALSE(t.getProcessStat(self).ok());
  EXPECT_NE(log.Text().find("[ERROR][funcs][getProcessStat] Pid is not existed."), std::string::npos);

  // The child has exited and been reaped, so its /proc entry is gone while the sleeper stays
  // alive.
  Process ended({"/bin/true"});
  ASSERT_EQ(ended.ExitStatus(), 0);
  Process sleeper({"/bin/sleep", "30"});
  ASSERT_TRUE(testing::Eventually([&] { return sys::ReadPidStat("", sleeper.pid()).ok(); }));
  t.addProcessStat(self, 7.5, StartOf(self));
  // A start time one tick off stands for an earlier process that held the same pid.
  t.addProcessStat(sleeper.pid(), 1.5, StartOf(sleeper.pid()) + 1);  // an earlier process of this pid
  t.addProcessStat(ended.pid(), 2.5);
  // The lookup with the real start time fails because the stored start differs. Without a start
  // time the stored 1.5 is still returned.
  EXPECT_FALSE(t.getProcessStat(sleeper.pid(), StartOf(sleeper.pid())).ok());
  EXPECT_EQ(t.getProcessStat(sleeper.pid()).value(), 1.5);
  EXPECT_EQ(t.size(), 3u);
  // Prune drops the ended pid and the sleeper, whose stored start no longer matches its live one.
  // Only the agent's own entry stays.
  t.Prune("");
  EXPECT_EQ(t.size(), 1u);
  EXPECT_EQ(t.getProcessStat(self, StartOf(self)).value(), 7.5);
}

TEST(ProcessCpuTable, ConcurrentSamplersPruningAndReaders) {
  ProcessCpuTable t;
  const int32_t self = ::getpid();
  const uint64_t start = StartOf(self);
  std::atomic<bool> done{false};
  t.addProcessStat(self, 0, start);
  // Two writers as the two samplers are, one of them pruning; a reader as the collector is.
  std::thread agent([&] {
    for (int i = 0; i < 2000; ++i) t.addProcessStat(self, i, start);
  });
  std::thread table([&] {
    for (int i = 0; i < 200; ++i) {
      for (int32_t pid = 1000000; pid < 1000050; ++pid) t.addProcessStat(pid, 1);  // never live pids
      t.Prune("");
    }
  });
  std::thread reader([&] {
    while (!done) {
      auto v = t.getProcessStat(self, start);
      // The live entry must be visible on every read, even while it is rewritten and while Prune
      // runs in another thread.
      ASSERT_TRUE(v.ok());
      EXPECT_GE(v.value(), 0);
    }
  });
  agent.join();
  table.join();
  done = true;
  reader.join();
  // The last write wins, and the fifty dead pids added by the other writer are pruned after its
  // last add.
  EXPECT_EQ(t.getProcessStat(self).value(), 1999);
  EXPECT_EQ(t.size(), 1u);
}

TEST(GetPIDCPUPercent, BusyIdleAndGone) {
  Process spinner({"/bin/sh", "-c", "while :; do :; done"});
  Process idle({"/bin/sleep", "30"});
  Process ended({"/bin/true"});
  ASSERT_EQ(ended.ExitStatus(), 0);
  ASSERT_TRUE(testing::Eventually([&] { return sys::ReadPidStat("", idle.pid()).ok(); }));
  CpuSampler s;
  LogWindow log;
  auto t0 = std::chrono::steady_clock::now();
  // Results come back in the order of the pids passed in.
  auto r = s.SampleAll({spinner.pid(), idle.pid(), ended.pid()});
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_EQ(r.size(), 3u);
  EXPECT_GT(r[0].percent, 10);  // one spinning processor, on a machine shared with others
  EXPECT_LE(r[0].percent, 101);
  EXPECT_EQ(r[0].start, StartOf(spinner.pid()));
  EXPECT_LT(r[1].percent, 2);
  EXPECT_EQ(r[2].percent, 0);
  EXPECT_EQ(r[2].start, 0u);
  // The elapsed time is at least one second, but under two, so the three processes were measured
  // in one window rather than one after another.
  EXPECT_GE(took, milliseconds(1000));
  EXPECT_LT(took, milliseconds(1900));  // three processes, one window
  EXPECT_NE(log.Text().find(fmt::format(
                "[ERROR][funcs][GetPIDCPUPercent] Get process error: open /proc/{}/stat: No such file or directory",
                ended.pid())),
            std::string::npos);
  t0 = std::chrono::steady_clock::now();
  // A process that is gone returns 0 without waiting for a window.
  EXPECT_EQ(s.GetPIDCPUPercent(ended.pid()), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, milliseconds(500));  // nothing to wait for
}

TEST(ProcessSamplers, ManyMatchingProcessesShareOneWindowAndLeaveNoEntries) {
  // The marker is an argument unique to this test run, and also a sleep of 1000.pid seconds that
  // keeps the sleepers alive.
  const std::string marker = fmt::format("1000.{}", ::getpid());
  std::vector<std::unique_ptr<Process>> sleepers;
  for (int i = 0; i < 20; ++i) sleepers.push_back(std::make_unique<Process>(std::vector<std::string>{"/bin/sleep", marker}));
  for (auto& p : sleepers) ASSERT_TRUE(testing::Eventually([&] { return sys::ReadCmdline("", p->pid()).ok(); }));

  CpuSampler sampler;
  ProcessCpuTable table;
  MonitorProcessList list;
  list.Set({Watch(marker, 2)});
  ProcessSamplers s(sampler, table, list, "", getCmdOutBytes);
  auto t0 = std::chrono::steady_clock::now();
  s.UpdateCommonProcessStat();
  auto took = std::chrono::steady_clock::now() - t0;
  // Twenty processes finish in under 4 s, which is possible only if they share one window.
  EXPECT_LT(took, seconds(4)) << "serial sampling would take 20 s";
  for (auto& p : sleepers) {
    auto v = table.getProcessStat(p->pid(), StartOf(p->pid()));
    ASSERT_TRUE(v.ok()) << p->pid();
    EXPECT_LT(v.value(), 5);
  }
  EXPECT_EQ(table.size(), 20u);

  // Once the sleepers are gone, the next update prunes all twenty entries.
  sleepers.clear();  // killed and reaped
  s.UpdateCommonProcessStat();
  EXPECT_EQ(table.size(), 0u);
}

TEST(ProcessSamplers, TheAgentAndTheUpdater) {
  Process spinner({"/bin/sh", "-c", "while :; do :; done"});
  CpuSampler sampler;
  ProcessCpuTable table;
  MonitorProcessList list;
  int psRuns = 0;
  // The fake ps counts its runs and returns empty output.
  ProcessSamplers s(sampler, table, list, "", [&](const std::string&) -> common::Result<std::string> {
    ++psRuns;
    return std::string();
  });
  s.UpdateCommonProcessStat();
  EXPECT_EQ(psRuns, 0);  // nothing watched
  // With no updater set, only the agent's own process is sampled.
  s.UpdateProcessStat();
  EXPECT_EQ(table.size(), 1u);
  EXPECT_GE(table.getProcessStat(::getpid()).value(), 0);
  // From now on the updater pid is the spinner, and both are sampled in one update.
  s.updaterPid = [&]() -> common::Result<int32_t> { return static_cast<int32_t>(spinner.pid()); };
  auto t0 = std::chrono::steady_clock::now();
  s.UpdateProcessStat();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, milliseconds(1900));  // both in one window
  EXPECT_EQ(table.size(), 2u);
  EXPECT_GT(table.getProcessStat(spinner.pid()).value(), 10);
  EXPECT_GE(table.getProcessStat(::getpid()).value(), 0);
}

// The agent is sampled as the mounted /proc names it (its self link), and stored under that
// pid: under its own pid the mount may show another process.
TEST(ProcessSamplers, TheAgentIsTheProcessTheSelfLinkNames) {
  TempDir root;
  // Writes a minimal stat file whose start-time field is `start`.
  auto stat = [&](int32_t pid, uint64_t start) {
    std::filesystem::create_directories(root / fmt::format("proc/{}", pid));
    testing::WriteFile(root / fmt::format("proc/{}/stat", pid),
                       fmt::format("{} (x) S 1 1 1 0 -1 0 0 0 0 0 5 5 0 0 20 0 1 0 {} 1000 10 1 1\n", pid, start));
  };
  stat(4242, 777);
  stat(::getpid(), 555);
  // proc/self names 4242 with start 777, while the agent's real pid has start 555 in this tree.
  // Only the entry for 4242 and 777 must be stored.
  std::filesystem::create_directory_symlink("4242", root / "proc/self");
  testing::SteppedClock clock;
  CpuSampler sampler(root.path(), clock);
  ProcessCpuTable table;
  MonitorProcessList list;
  ProcessSamplers s(sampler, table, list, root.path(),
                    [](const std::string&) -> common::Result<std::string> { return std::string(); });
  s.UpdateProcessStat();
  EXPECT_EQ(table.size(), 1u);
  EXPECT_TRUE(table.getProcessStat(4242, 777).ok());
}

}  // namespace
}  // namespace agent::funcs
