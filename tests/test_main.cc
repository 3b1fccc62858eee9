#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>

#include "log/logger.h"

namespace {
std::string g_log_dir;
}  // namespace

namespace agent::testing {
const std::string& TestLogDir() { return g_log_dir; }
}  // namespace agent::testing

namespace {

// Code under test logs; its lines go to a directory of the run's own, not into the build tree.
class LogToTempDir : public ::testing::Environment {
 public:
  void SetUp() override {
    // A death test's child runs this again and ends without tearing down: it shares the
    // parent's directory, which the parent removes.
    if (const char* inherited = std::getenv(kEnv)) {
      g_log_dir = inherited;
    } else {
      std::string tmpl = (std::filesystem::temp_directory_path() / "agent-tests-log-XXXXXX").string();
      if (::mkdtemp(tmpl.data()) == nullptr) return;
      dir_ = g_log_dir = tmpl;
      ::setenv(kEnv, dir_.c_str(), 1);
    }
    agent::cvlog::InitLogger(g_log_dir, "", "", 0, "DEBUG");
  }
  void TearDown() override {
    if (dir_.empty()) return;
    // Threads that outlive the tests, such as the one writing the ZooKeeper client's folded
    // repeats, still log: a running logger would make the directory again for them.
    if (auto g = agent::cvlog::Glogger()) g->Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  static constexpr const char* kEnv = "AGENT_TEST_LOG_DIR";

 private:
  std::string dir_;
};

// The agent binaries that the tests start take their control groups under a folder of the run's
// own, where no controller is mounted, so that they neither remove nor join the host's groups,
// which an agent running beside the tests uses. A test may hand a binary a root of its own.
class GroupsUnderTheRunsOwnRoot : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* set = std::getenv(kEnv);
    if ((set == nullptr || *set == '\0') && !g_log_dir.empty()) ::setenv(kEnv, (g_log_dir + "/cgroup-root").c_str(), 1);
  }
  static constexpr const char* kEnv = "AGENT_TEST_CGROUP_ROOT";
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  testing::AddGlobalTestEnvironment(new LogToTempDir);
  testing::AddGlobalTestEnvironment(new GroupsUnderTheRunsOwnRoot);
  return RUN_ALL_TESTS();
}
