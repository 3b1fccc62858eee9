// The agent binary against a ZooKeeper ensemble that refuses every connection: the client
// library's own lines go to the file logger, folded, and none to standard error.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include "process.h"
#include "testutil.h"
#include "zk_server.h"
#include "test_paths.h"

namespace agent::nameservice {
namespace {

using agent::testing::Process;
using agent::testing::TempDir;

using agent::testing::Logs;

TEST(AgentZkLog, RefusingEnsembleIsFoldedIntoTheLogFile) {
  agent::testing::RefusingPort closed;
  ASSERT_GT(closed.port(), 0);
  TempDir dir;
  const std::string servers = "127.0.0.1:" + std::to_string(closed.port());
  agent::testing::WriteFile(dir / "cfg.json", R"({"ip": "127.0.0.2", "zk": ")" + servers + R"(",
    "limit": {"cpu_disable": true, "memory_disable": true},
    "package": {"size": 100, "frequency": 5, "queuelen": 1000},
    "log": {"logdir": ")" + (dir / "log") + R"(", "loglevel": "INFO"}})");
  Process p({AGENT_BINARY, "-c", dir / "cfg.json"}, dir.path());
  // The first name gives up after ten seconds of tries; its own line stays as it is.
  const std::string timeout = "connect zk server:[\"[" + servers + "]\"] timeout 10s";
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  while (Logs(dir / "log").find(timeout) == std::string::npos && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the counts of the last second
  p.Signal(SIGKILL);
  p.Wait();
  std::string logs = Logs(dir / "log");
  ASSERT_NE(logs.find(timeout), std::string::npos) << logs;

  EXPECT_EQ(p.err().find("ZOO_"), std::string::npos) << p.err();
  EXPECT_EQ(p.out().find("ZOO_"), std::string::npos) << p.out();
  static const std::regex folded(R"(.* \[repeated (\d+) more times\])");
  int64_t lines = 0, told = 0;
  std::istringstream in(logs);
  for (std::string line; std::getline(in, line);) {
    if (line.find("[WARN][nameservice][zookeeper] ZOO_") == std::string::npos) continue;
    ++lines;
    std::smatch m;
    told += std::regex_match(line, m, folded) ? std::stoll(m[1]) : 1;
  }
  // About two texts every 50 ms for ten seconds: hundreds told in a few dozen lines.
  EXPECT_GE(told, 150) << logs;
  EXPECT_LE(lines, 2 * 14) << logs;
}

}  // namespace
}  // namespace agent::nameservice
