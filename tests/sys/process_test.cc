#include "sys/process.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "log/log_window.h"
#include "testutil.h"
#include "test_paths.h"

namespace agent::sys {
namespace {

using agent::testing::LogWindow;
using agent::testing::TempDir;

const std::string kRoot = std::string(AGENT_SOURCE_DIR) + "/tests/fixtures/procs";

// The fixture tree without the process that vanished between listing and reading.
std::string CopyWithout400(const TempDir& dir) {
  std::filesystem::copy(kRoot, dir.path(), std::filesystem::copy_options::recursive);
  std::filesystem::remove_all(dir / "proc/400");
  return dir.path();
}

TEST(ProcFiles, CmdlineSplitsAtNulAndDropsTrailingOnes) {
  using V = std::vector<std::string>;
  using namespace std::string_literals;
  EXPECT_EQ(ParseCmdline("/usr/bin/python3\0/opt/app/server.py\0--port\0"s),
            (V{"/usr/bin/python3", "/opt/app/server.py", "--port"}));
  EXPECT_EQ(ParseCmdline("nginx: worker process\0\0\0\0"s), (V{"nginx: worker process"}));
  EXPECT_EQ(ParseCmdline("a\0\0b\0"s), (V{"a", "", "b"}));  // an empty argument stays
  EXPECT_EQ(ParseCmdline(""), V{});
  EXPECT_EQ(ParseCmdline("\0\0"s), V{});
}

TEST(ProcFiles, StatFieldsCountFromTheLastParenthesis) {
  auto s = ParsePidStat(testing::ReadFile(kRoot + "/proc/200/stat"));  // comm "srv (py) x"
  ASSERT_TRUE(s.ok()) << s.status().message();
  EXPECT_EQ(s.value().State, 'D');
  EXPECT_EQ(s.value().PPid, 1);
  EXPECT_EQ(s.value().Utime, 700u);
  EXPECT_EQ(s.value().Stime, 300u);
  EXPECT_EQ(s.value().StartTime, 20000u);
  EXPECT_EQ(s.value().RssPages, 25600);
  EXPECT_FALSE(ParsePidStat("12 (short) S 1 2 3").ok());
  EXPECT_FALSE(ParsePidStat("no parenthesis at all here").ok());
}

TEST(ProcFiles, StatusStateLetterAndParent) {
  auto s = ParsePidStatus("Name:\tkworker\nState:\tI (idle)\nPPid:\t2\n");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s.value().State, 'I');
  EXPECT_EQ(s.value().PPid, 2);
  EXPECT_FALSE(ParsePidStatus("Name:\tx\nPPid:\t1\n").ok());
  EXPECT_FALSE(ParsePidStatus("State:\tS (sleeping)\nPPid:\tabc\n").ok());
}

TEST(ProcFiles, PidsAscendingAndVanishedReads) {
  auto pids = Pids(kRoot);
  ASSERT_TRUE(pids.ok());
  EXPECT_EQ(pids.value(), (std::vector<int32_t>{1, 2, 3, 4, 100, 101, 102, 200, 300, 400, 500, 600}));
  auto gone = ReadCmdline(kRoot, 400);
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(Vanished(gone.status())) << gone.status().message();
  EXPECT_FALSE(Vanished(common::Status::Error("read /proc/7/cmdline: Is a directory")));
  EXPECT_TRUE(Vanished(common::Status::Error("read /proc/7/cmdline: No such process")));
  EXPECT_FALSE(Pids("/nonexistent-root").ok());
  auto boot = BootTime(kRoot);
  ASSERT_TRUE(boot.ok());
  EXPECT_EQ(boot.value(), 1699990000u);
}

TEST(OwnPid, TheTargetOfTheSelfLink) {
  TempDir dir;
  std::filesystem::create_directories(dir / "proc");
  EXPECT_FALSE(OwnPid(dir.path()).ok());  // a mount that does not show this process
  for (const char* odd : {"thread-self", "-1", "4242x", "99999999999"}) {
    std::filesystem::remove(dir / "proc/self");
    std::filesystem::create_directory_symlink(odd, dir / "proc/self");
    EXPECT_FALSE(OwnPid(dir.path()).ok()) << odd;
  }
  std::filesystem::remove(dir / "proc/self");
  std::filesystem::create_directory_symlink("4242", dir / "proc/self");
  ASSERT_TRUE(OwnPid(dir.path()).ok());
  EXPECT_EQ(OwnPid(dir.path()).value(), 4242);
  ASSERT_TRUE(OwnPid().ok());
  EXPECT_EQ(OwnPid().value(), ::getpid());
}

// A process in a pid namespace of its own, under the /proc of the namespace above (a container
// that mounts the host's /proc): its getpid() is 1, which there names another process, and the
// self link names it as that /proc knows it.
TEST(OwnPid, InAPidNamespaceBelowTheMount) {
  int pipefd[2];
  ASSERT_EQ(::pipe2(pipefd, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipefd[0]);
    if (::unshare(CLONE_NEWPID) != 0) ::_exit(2);
    const pid_t inner = ::fork();
    if (inner < 0) ::_exit(3);
    if (inner == 0) {
      auto own = OwnPid();
      const int32_t seen[2] = {static_cast<int32_t>(::getpid()), own.ok() ? own.value() : -1};
      ::_exit(::write(pipefd[1], seen, sizeof seen) == sizeof seen ? 0 : 4);
    }
    int st = 0;
    ::waitpid(inner, &st, 0);
    const int32_t outer = static_cast<int32_t>(inner);
    ::_exit(WIFEXITED(st) && WEXITSTATUS(st) == 0 && ::write(pipefd[1], &outer, sizeof outer) == sizeof outer ? 0 : 5);
  }
  ::close(pipefd[1]);
  int32_t got[3] = {0, 0, 0};
  size_t have = 0;
  for (ssize_t n; have < sizeof got && (n = ::read(pipefd[0], reinterpret_cast<char*>(got) + have, sizeof got - have)) > 0;)
    have += static_cast<size_t>(n);
  ::close(pipefd[0]);
  int st = 0;
  ASSERT_EQ(::waitpid(child, &st, 0), child);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "child status " << st;
  ASSERT_EQ(have, sizeof got);
  EXPECT_EQ(got[0], 1);                 // its own pid, in its namespace
  EXPECT_EQ(got[1], got[2]);            // the self link: its pid in the mount's namespace
  EXPECT_NE(got[1], 1);
}

TEST(ProcessPercentThread, ThreadsOfEveryProcessAgainstPidMax) {
  TempDir dir;
  auto c = ProcessPercentThread(CopyWithout400(dir));
  ASSERT_TRUE(c.ok()) << c.status().message();
  EXPECT_EQ(c.value().Count, 13);  // 200 has three tasks, every other process one
  EXPECT_DOUBLE_EQ(c.value().UsedPercent, 1.3);
}

TEST(ProcessPercentThread, AProcessGoneBetweenTheListingsIsLeftOut) {
  LogWindow log;
  auto c = ProcessPercentThread(kRoot);  // 400 has ended: its task directory is gone
  ASSERT_TRUE(c.ok()) << c.status().message();
  EXPECT_EQ(c.value().Count, 13);
  EXPECT_DOUBLE_EQ(c.value().UsedPercent, 1.3);
  EXPECT_EQ(log.Text().find("[sys][ProcessPercentThread]"), std::string::npos) << log.Text();
}

TEST(ProcessPercentThread, AnyOtherFailureFailsTheWholeCount) {
  TempDir dir;
  std::string root = CopyWithout400(dir);
  std::filesystem::create_directories(dir / "proc/400");
  agent::testing::WriteFile(dir / "proc/400/task", "not a directory\n");
  LogWindow log;
  auto c = ProcessPercentThread(root);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.status().message(), "open " + root + "/proc/400/task: Not a directory");
  EXPECT_NE(log.Text().find("[ERROR][sys][ProcessPercentThread] read file " + root + "/proc/400/task error"),
            std::string::npos);

  std::filesystem::remove(dir / "proc/400/task");
  std::filesystem::remove(dir / "proc/sys/kernel/pid_max");
  EXPECT_FALSE(ProcessPercentThread(root).ok());
}

TEST(ProcessPercentThread, RealProc) {
  // Processes of the machine end between the two listings now and then: never a failure.
  auto c = ProcessPercentThread("");
  ASSERT_TRUE(c.ok()) << c.status().message();
  EXPECT_GE(c.value().Count, 2);  // this test's own threads at least
  EXPECT_GT(c.value().UsedPercent, 0);
  EXPECT_LT(c.value().UsedPercent, 100);
}

}  // namespace
}  // namespace agent::sys
