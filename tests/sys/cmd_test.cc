#include "sys/cmd.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "common/stop.h"
#include "common/task.h"

#include "funcs/cmd_out.h"
#include "testutil.h"

namespace agent::sys {
namespace {

using common::Status;

using std::chrono::milliseconds;
using std::chrono::seconds;

// Calls fn(state, ppid, pgrp) for every process of the host.
template <class Fn>
void EachProcess(Fn fn) {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string stat = agent::testing::ReadFile(e.path().string() + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream in(stat.substr(close + 2));
    char state;
    pid_t ppid, pgrp;
    if (in >> state >> ppid >> pgrp) fn(state, ppid, pgrp);
  }
}

// Processes of a group that have not ended (zombies do not count).
int LiveMembers(pid_t group) {
  int n = 0;
  EachProcess([&](char state, pid_t, pid_t pgrp) { n += pgrp == group && state != 'Z' && state != 'X'; });
  return n;
}

TEST(CmdRun, ExitStatusesAndStartFailures) {
  struct Case {
    std::string line;
    std::string err;  // "" for success
  } cases[] = {{"exit 0", ""}, {"exit 3", "exit status 3"}, {"kill -TERM $$", "signal: terminated"}};
  for (const Case& c : cases) {
    auto cmd = Command::Shell(c.line);
    cmd->Start();
    RunResult r = CmdRunWithTimeout(cmd, seconds(10), 1);
    EXPECT_FALSE(r.timedOut) << c.line;
    EXPECT_EQ(r.err.ok() ? "" : r.err.message(), c.err) << c.line;
    EXPECT_FALSE(r.err.IsStopping()) << c.line;  // a fault of the command's own, before any stop
  }
  auto missing = Command::Program("/nonexistent/program");
  missing->Start();
  auto t0 = std::chrono::steady_clock::now();
  RunResult r = CmdRunWithTimeout(missing, seconds(10), 2);
  EXPECT_FALSE(r.timedOut);
  EXPECT_FALSE(r.err.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, seconds(2));
}

TEST(CmdRun, PipelineOutlivingTheTimeoutIsKilledWithItsGroup) {
  std::string line = "sleep 100 | (sleep 100; cat)";
  auto cmd = Command::Shell(line);
  cmd->Start();
  auto t0 = std::chrono::steady_clock::now();
  RunResult r = CmdRunWithTimeout(cmd, milliseconds(500), 7);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(r.timedOut);
  EXPECT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_LT(took, seconds(3));
  pid_t group = cmd->pid();
  ASSERT_GT(group, 1);
  // Every process of the group goes, and the reaper collects the shell: no zombie is left.
  EXPECT_TRUE(agent::testing::Eventually([&] { return LiveMembers(group) == 0; }));
  EXPECT_TRUE(agent::testing::Eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(group)); }));
}

// What runs could leave behind in this process.
struct Footprint {
  size_t threads = 0, fds = 0, zombies = 0;
  bool operator==(const Footprint&) const = default;
};

size_t Entries(const std::string& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

Footprint Now() {
  Footprint f;
  f.threads = Entries("/proc/self/task");
  f.fds = Entries("/proc/self/fd");
  EachProcess([&](char state, pid_t ppid, pid_t) { f.zombies += state == 'Z' && ppid == ::getpid(); });
  return f;
}

TEST(CmdRun, AnEndedCommandWhoseOutputALeftoverHoldsIsARunNotATimeout) {
  // The child in a session of its own keeps standard output open for two hours; the command
  // itself ends at once. Each run must end with it, and leave nothing of itself behind.
  ASSERT_TRUE(agent::testing::Eventually([] { return LiveCommands() == 0; }));
  auto warm = Command::Shell("true");  // what the first command of a process sets up once
  warm->Start();
  ASSERT_TRUE(CmdRunWithTimeout(warm, seconds(10), 0).err.ok());
  const Footprint before = Now();
  std::vector<pid_t> sleepers;
  for (int i = 0; i < 20; ++i) {
    auto cmd = Command::Shell("setsid sleep 7002 & echo \"[] $!\"");
    cmd->Start();
    auto t0 = std::chrono::steady_clock::now();
    RunResult r = CmdRunWithTimeout(cmd, seconds(3), i);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, seconds(2));
    EXPECT_FALSE(r.timedOut);
    EXPECT_TRUE(r.err.ok()) << r.err.message();
    std::istringstream out(cmd->Stdout());
    std::string array;
    pid_t sleeper = 0;
    out >> array >> sleeper;
    EXPECT_EQ(array, "[]");
    if (sleeper > 1) sleepers.push_back(sleeper);
  }
  EXPECT_EQ(LiveCommands(), 0u);
  EXPECT_EQ(Now(), before) << "threads, descriptors or zombies left by the runs";
  for (pid_t p : sleepers) ::kill(p, SIGKILL);
  EXPECT_EQ(sleepers.size(), 20u);
}

TEST(CmdRun, WithoutAReaperTaskTheNextStartReapsWhatWasKilled) {
  common::SetThreadMaker([](std::function<void(std::stop_token)>) -> std::jthread {
    throw std::system_error(EAGAIN, std::generic_category(), "pthread_create");
  });
  auto cmd = Command::Shell("sleep 100");
  cmd->Start();
  RunResult r = CmdRunWithTimeout(cmd, milliseconds(200), 8);
  EXPECT_TRUE(r.timedOut);
  const std::string proc = "/proc/" + std::to_string(cmd->pid());
  // Killed, so it ends; nothing reaps it until the next command starts.
  EXPECT_TRUE(agent::testing::Eventually([&] { return LiveMembers(cmd->pid()) == 0; }));
  auto next = Command::Shell("true");
  next->Start();
  EXPECT_TRUE(CmdRunWithTimeout(next, seconds(10), 9).err.ok());
  common::SetThreadMaker(nullptr);
  EXPECT_FALSE(std::filesystem::exists(proc));
  EXPECT_EQ(LiveCommands(), 0u);
}

// A stop ends everything the agent started, a member that ignores SIGTERM included, and
// starts nothing more; both outcomes say that the stop caused them, so that no caller reports
// them as faults of the host. It changes the whole process for good, so it runs in a child of
// its own.
void StopScenario() {
  auto cmd = Command::Shell("(trap '' TERM; exec sleep 1000) & sleep 1000");
  cmd->Start();
  const pid_t group = cmd->pid();
  RunResult r;
  std::thread waiter([&] { r = CmdRunWithTimeout(cmd, seconds(60), 10); });
  if (!agent::testing::Eventually([&] { return LiveMembers(group) >= 2; })) std::_Exit(2);
  auto t0 = std::chrono::steady_clock::now();
  StopCommands(milliseconds(500));
  waiter.join();
  if (std::chrono::steady_clock::now() - t0 > seconds(3)) std::_Exit(3);
  if (r.timedOut || r.err.message() != "signal: terminated" || !r.err.IsStopping()) std::_Exit(4);
  if (!agent::testing::Eventually([&] { return LiveMembers(group) == 0; })) std::_Exit(5);
  auto late = Command::Shell("echo started anyway");
  late->Start();
  RunResult l = CmdRunWithTimeout(late, seconds(10), 11);
  if (l.err.message().find("the agent is stopping") == std::string::npos || !l.err.IsStopping() ||
      !late->Stdout().empty())
    std::_Exit(6);
  std::fputs("stopped", stderr);
  std::_Exit(0);
}

TEST(CmdStopDeathTest, StopEndsEveryGroupAndStartsNothingMore) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(StopScenario(), ::testing::ExitedWithCode(0), "stopped");
}

// The process's stop mark is set before the stop's steps: from then on no command starts, and the
// refusal says the stop caused it, before the runner's own step has run.
TEST(CmdStop, TheProcessStopMarkAloneRefusesAStart) {
  common::BeginStop();
  auto late = Command::Shell("echo started after the stop began");
  late->Start();
  RunResult r = CmdRunWithTimeout(late, seconds(10), 12);
  common::ResetStopForTest();
  EXPECT_TRUE(r.err.IsStopping()) << r.err.message();
  EXPECT_NE(r.err.message().find("the agent is stopping"), std::string::npos) << r.err.message();
  EXPECT_TRUE(late->Stdout().empty());
  EXPECT_EQ(LiveCommands(), 0u);
}

// Children of this process, ended or not, that `which` and `id` select (as waitid takes them).
bool HasChildren(idtype_t which, pid_t id) {
  siginfo_t si{};
  return ::waitid(which, static_cast<id_t>(id), &si, WEXITED | WNOHANG | WNOWAIT | __WALL) == 0;
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::_Exit(1);
}

// As the first process of a PID namespace, a container's entry point, the agent is handed the
// children of every shell killed at its time-out. They must not pile up as zombies, and taking
// them must not take the status of a command that its runner, or its own Wait, still collects.
void FirstProcessScenario() {
  if (::getpid() != 1) Fail("not the first process of a PID namespace");
  // Ended, and waited for only after every sweep below had its chance at it.
  auto own = Command::Shell("exit 7");
  own->Start();
  siginfo_t ended{};
  // Gone already when a sweep came first.
  if (::waitid(P_PID, static_cast<id_t>(own->pid()), &ended, WEXITED | WNOWAIT) != 0 && errno != ECHILD)
    Fail(std::string("waitid: ") + std::strerror(errno));

  // Commands that end at once beside the sweeps, each with a status of its own.
  std::atomic<int> wrong{0};
  std::vector<std::thread> quick;
  for (int t = 0; t < 4; ++t)
    quick.emplace_back([t, &wrong] {
      for (int i = 1; i <= 40; ++i) {
        const int code = t * 40 + i;
        auto cmd = Command::Shell("exit " + std::to_string(code));
        cmd->Start();
        RunResult r = CmdRunWithTimeout(cmd, seconds(60), code);
        if (r.timedOut || r.err.message() != "exit status " + std::to_string(code)) ++wrong;
      }
    });

  // Past their time-out once their children are there: the kill of the group ends the shell, and
  // its children come to this process. One child leaves the group and ends later by itself.
  const std::string lines[] = {
      "sleep 100 | (echo ready; wc -l)",
      "sleep 100 & sleep 100 & echo ready; wait",
      "(sleep 100; echo never) & echo ready; wait",
      "setsid sleep 1 & echo ready; sleep 100",
  };
  std::vector<pid_t> groups;
  for (const std::string& line : lines) {
    auto cmd = Command::Shell(line);
    cmd->Start();
    const auto until = std::chrono::steady_clock::now() + seconds(30);
    while (cmd->Stdout().find("ready") == std::string::npos) {
      if (std::chrono::steady_clock::now() > until) Fail("never ready: " + line);
      if (cmd->WaitUntil(std::chrono::steady_clock::now() + milliseconds(10))) Fail("ended by itself: " + line);
    }
    if (!CmdRunWithTimeout(cmd, std::chrono::nanoseconds(0), 13).timedOut) Fail("not timed out: " + line);
    groups.push_back(cmd->pid());
  }
  for (size_t i = 0; i < groups.size(); ++i)
    if (!agent::testing::Eventually([&] { return !HasChildren(P_PGID, groups[i]); }, seconds(30)))
      Fail("zombies of a killed group left behind: " + lines[i]);

  for (auto& q : quick) q.join();
  if (wrong > 0) Fail(std::to_string(wrong.load()) + " commands got a status not their own");
  Status st = own->Wait();
  if (st.ok() || st.message() != "exit status 7") Fail("own status: " + (st.ok() ? "ok" : st.message()));
  if (!agent::testing::Eventually([] { return !HasChildren(P_ALL, 0); }, seconds(30))) Fail("children left behind");
  if (LiveCommands() != 0) Fail("commands still counted");
  std::fputs("reaped", stderr);
  std::_Exit(0);
}

TEST(CmdFirstProcessDeathTest, OrphansAreReapedAndEveryCommandKeepsItsStatus) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto expect = [] { EXPECT_EXIT(FirstProcessScenario(), ::testing::ExitedWithCode(0), "reaped"); };
  // The death test's child runs it on its main thread, whose children the orphans join behind
  // `own`: a sweep that stopped at the first ended child would never get past it.
  if (::getpid() == 1) return expect();
  std::string refused;
  std::thread t([&] {
    // The children of this thread alone start in a new PID namespace, and the death test's
    // child is its first process.
    if (::unshare(CLONE_NEWPID) != 0) {
      refused = std::strerror(errno);
      return;
    }
    expect();
  });
  t.join();
  if (!refused.empty()) GTEST_SKIP() << "unshare(CLONE_NEWPID): " << refused;
}

TEST(CmdRun, LargeOutputIsDrainedWhileRunning) {
  auto cmd = Command::Shell("head -c 1048576 /dev/zero | tr '\\0' x; echo; echo err >&2");
  cmd->CaptureStderr();
  cmd->Start();
  RunResult r = CmdRunWithTimeout(cmd, seconds(20), 3);
  ASSERT_FALSE(r.timedOut);
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_EQ(cmd->Stdout().size(), 1048577u);
  EXPECT_EQ(cmd->Stderr(), "err\n");
}

TEST(CmdRun, CappedOutputKeepsItsHeadAndStillDrainsTheRest) {
  // 3 MiB on each stream against a cap of 100,000 bytes: the command is not held up by a full
  // pipe, and each buffer keeps the first bytes.
  auto cmd = Command::Shell("head -c 3145728 /dev/zero | tr '\\0' o; head -c 3145728 /dev/zero | tr '\\0' e >&2");
  cmd->CaptureStderr();
  cmd->LimitOutput(100000);
  cmd->Start();
  RunResult r = CmdRunWithTimeout(cmd, seconds(20), 5);
  ASSERT_FALSE(r.timedOut);
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_EQ(cmd->Stdout(), std::string(100000, 'o'));
  EXPECT_EQ(cmd->Stderr(), std::string(100000, 'e'));
}

TEST(CmdRun, CleanStateInTheChild) {
  // Standard input is empty, the child leads its own group, no descriptor of ours leaks.
  int leak = ::open("/dev/null", O_RDONLY);  // not close-on-exec on purpose
  auto cmd = Command::Shell("cat; ps -o pgid= -p $$ | tr -d ' '; echo $$; ls /proc/self/fd | wc -l");
  cmd->Start();
  ASSERT_TRUE(CmdRunWithTimeout(cmd, seconds(10), 4).err.ok());
  ::close(leak);
  std::string out = cmd->Stdout();
  std::istringstream in(out);
  std::string pgid, pid, fds;
  in >> pgid >> pid >> fds;
  EXPECT_EQ(pgid, pid);
  // ls sees 0, 1, 2 and its own directory handle.
  EXPECT_EQ(fds, "4") << out;
}

// A program started from an open descriptor: the file's name can be gone or taken by another by
// then; a "#!" script's interpreter still reads it, and nothing else of ours leaks to the child.
TEST(CmdRun, AProgramRunsFromItsDescriptor) {
  agent::testing::TempDir tmp;
  const std::string script = tmp / "from_descriptor.sh";
  agent::testing::WriteFile(script, "#!/bin/sh\n[ -e /proc/$$/fd/77 ] && echo leaked; echo \"ran $# $1\"\n");
  ::chmod(script.c_str(), 0755);
  int leak = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leak, 0);
  ASSERT_EQ(::dup2(leak, 77), 77);  // not close-on-exec on purpose
  ::close(leak);
  int fd = ::open(script.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Another file under the name now, and none at the path the command names.
  agent::testing::WriteFile(script + ".new", "#!/bin/sh\necho replaced\n");
  ASSERT_EQ(::rename((script + ".new").c_str(), script.c_str()), 0);
  auto cmd = Command::Descriptor(fd, tmp / "nowhere.sh", {"one-argument-longer-than-sixteen"});
  cmd->Start();
  ::close(fd);
  RunResult run = CmdRunWithTimeout(cmd, seconds(10), 5);
  EXPECT_TRUE(run.err.ok()) << run.err.message();
  EXPECT_EQ(cmd->Stdout(), "ran 1 one-argument-longer-than-sixteen\n");
  EXPECT_EQ(cmd->path(), tmp / "nowhere.sh");
  ::close(77);

  // An ELF program runs the same way; a file that may not be executed fails to start.
  int echo = ::open("/bin/echo", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(echo, 0);
  auto e = Command::Descriptor(echo, "echo", {"hello"});
  e->Start();
  ::close(echo);
  EXPECT_TRUE(CmdRunWithTimeout(e, seconds(10), 6).err.ok());
  EXPECT_EQ(e->Stdout(), "hello\n");
  agent::testing::WriteFile(tmp / "not_executable", "#!/bin/sh\necho no\n");
  int plain = ::open((tmp / "not_executable").c_str(), O_RDONLY | O_CLOEXEC);
  auto p = Command::Descriptor(plain, "not_executable");
  p->Start();
  ::close(plain);
  RunResult r = CmdRunWithTimeout(p, seconds(10), 7);
  EXPECT_FALSE(r.timedOut);
  EXPECT_FALSE(r.err.ok());
  EXPECT_TRUE(p->Stdout().empty());
}

TEST(CmdOut, ShellLineResults) {
  auto ok = funcs::getCmdOutBytes("printf 'a b\\n'");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value(), "a b\n");
  auto empty = funcs::getCmdOutBytes("true");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value(), "");
  auto failed = funcs::getCmdOutBytes("echo printed; exit 1");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.status().message(), "[sys][getCmdOutBytes] exec cmd failed, error.");
}

TEST(CmdOut, TimeoutKills) {
  auto t0 = std::chrono::steady_clock::now();
  auto r = funcs::getCmdOutBytes("sleep 30");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "[sys][getCmdOutBytes] exec cmd timeout, killed.");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, seconds(6));
}

TEST(CmdOut, QuotedTextStaysOneWord) {
  for (std::string text : {"plain", "a b", "x'; touch /tmp/owned; '", "$(id)", ""}) {
    auto r = funcs::getCmdOutBytes("printf %s " + funcs::ShellQuote(text));
    ASSERT_TRUE(r.ok()) << text;
    EXPECT_EQ(r.value(), text);
  }
}

}  // namespace
}  // namespace agent::sys
