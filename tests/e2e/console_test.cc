// The agent binary with its console on a terminal whose reader has stopped reading (a stalled ssh
// session, a terminal window left alone): the terminal's driver holds a write that does not fit
// until somebody reads, and nothing the agent serves may wait for that.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "e2e/agent_rig.h"
#include "pty.h"
#include "test_paths.h"

extern char** environ;

namespace agent {
namespace {

using std::chrono::seconds;
using testing::TempDir;

// The agent started with standard output and error on a new pseudo-terminal in its default mode,
// read only when the test asks.
class OnATerminal {
 public:
  explicit OnATerminal(const std::vector<std::string>& argv) {
    if (tty_.slave() < 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, tty_.slave(), 1);
    posix_spawn_file_actions_adddup2(&fa, tty_.slave(), 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    tty_.CloseSlave();
  }
  ~OnATerminal() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }
  const std::string& seen() const { return tty_.seen(); }
  // Reads the terminal until `needle` shows or the time is up.
  bool ReadUntil(const std::string& needle, std::chrono::milliseconds limit) { return tty_.ReadUntil(needle, limit); }

  // The exit status after `sig`, or -1 when the agent did not exit on its own within the limit.
  int StopWith(int sig, std::chrono::milliseconds limit) {
    ::kill(pid_, sig);
    const auto end = std::chrono::steady_clock::now() + limit;
    int st = 0;
    while (::waitpid(pid_, &st, WNOHANG) != pid_) {
      if (std::chrono::steady_clock::now() > end) return -1;
      ::usleep(10000);
    }
    reaped_ = true;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

 private:
  testing::PseudoTerminal tty_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

class ConsoleOnATerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::RigReady(zk_, peer_));
    testing::WriteConfig(dir_, zk_.connStr(), R"({"cpu": 60, "net": 60, "mem": 60, "load": 60, "diskio": 60, "agent": 60})",
                         R"({"size": 100, "frequency": 5, "queuelen": 1000})", 3600, 60,
                         R"("http": {"enabled": true, "listen_port": )" + std::to_string(port_) + "},");
  }

  testing::ZkServer zk_;
  testpeer::Peer peer_;
  TempDir dir_;
  const int port_ = testing::FreeLoopbackPort();
};

// Each reload writes a console line, and before, the reload that found the terminal full waited
// in its driver for good, holding the reload lock: every later reload hung behind it.
TEST_F(ConsoleOnATerminal, ReloadsAreAnsweredWhenNobodyReadsTheTerminal) {
  OnATerminal agent({AGENT_BINARY, "-c", dir_ / "cfg.json"});
  ASSERT_GT(agent.pid(), 0);
  ASSERT_TRUE(agent.ReadUntil("[main] start agent success", seconds(60))) << agent.seen();
  // From here nobody reads: far more lines than the terminal holds.
  httplib::Client c("127.0.0.1", port_);
  c.set_connection_timeout(2);
  c.set_read_timeout(10);
  for (int i = 0; i < 400; ++i) {
    auto res = c.Get("/api/reload");
    ASSERT_TRUE(res && res->status == 200 && res->body == "ok") << "reload " << i;
  }
  auto version = c.Get("/api/version");
  ASSERT_TRUE(version && version->status == 200);
  // The stop does not wait for the terminal either.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(agent.StopWith(SIGTERM, seconds(6)), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, seconds(3));
  const std::string logs = testing::Logs(dir_ / "log");
  EXPECT_NE(logs.find("[main] stop agent.Signal: terminated"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("points dropped"), std::string::npos) << logs;
}

}  // namespace
}  // namespace agent
