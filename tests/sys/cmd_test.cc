#include "sys/cmd.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <fcntl.h>
#include <sstream>
#include <thread>

#include "funcs/cmd_out.h"
#include "testutil.h"

namespace agent::sys {
namespace {

using common::Status;

using std::chrono::milliseconds;
using std::chrono::seconds;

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
  // Every process of the group goes; the reaper collects the shell.
  EXPECT_TRUE(agent::testing::Eventually([&] { return ::kill(-group, 0) != 0; }));
  Status end = cmd->Wait();
  EXPECT_EQ(end.message(), "signal: killed");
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
