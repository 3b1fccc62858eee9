// A stop of the agent binary while the transfer servers refuse everything, after a long outage,
// during start-up, during a collector's wait, with a console that takes nothing, and the end
// that a failed reload orders: every point counted as collected before the signal is in the
// resend files once the agent has ended, and the stop writes no error line of its own.
#include <gtest/gtest.h>
#include <httplib.h>

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "e2e/agent_rig.h"
#include "http/stats.h"
#include "process.h"
#include "test_paths.h"

namespace agent {
namespace {

using std::chrono::seconds;
using testing::Logs;
using testing::Process;
using testing::TempDir;

// Points in the resend files under dir: one record per line.
int64_t SpilledPoints(const std::string& dir) {
  int64_t n = 0;
  if (!std::filesystem::exists(dir)) return 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(e.path());
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) ++n;
  }
  return n;
}

// "collect.total.data" of the agent's statistics, or -1 while they cannot be read.
int64_t CountedSoFar(int port) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(2);
  c.set_read_timeout(5);
  auto res = c.Get("/api/stats");
  if (!res || res->status != 200) return -1;
  auto j = nlohmann::json::parse(res->body, nullptr, false);
  const std::string key = "tarvik3.collect.total.data" + std::string(http::kStatsSuffix);
  if (!j.is_object() || !j.contains("data") || !j["data"].contains(key)) return -1;
  return j["data"][key].get<int64_t>();
}

// The ERROR lines of the log after the stop line that name the stop.
std::string StopErrors(const std::string& logs) {
  size_t at = logs.find("[main] stop agent.Signal: terminated");
  if (at == std::string::npos) return "no stop line";
  std::istringstream after(logs.substr(at));
  std::string found;
  for (std::string line; std::getline(after, line);)
    if (line.find("[ERROR]") != std::string::npos && line.find("stopping") != std::string::npos) found += line + "\n";
  return found;
}

class StopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::RigReady(zk_, peer_));
    peer_.SetFailure(testpeer::Service::kTransfer, grpc::StatusCode::UNAVAILABLE, "transfer down");
    // Every group each second, the top and socket commands among them; the sample's batch and a
    // queue of 1,000 points, which an outage fills.
    testing::WriteConfig(dir_, zk_.connStr(), R"({"cpu": 1, "net": 1, "mem": 1, "load": 1, "diskio": 1, "agent": 1})",
                         R"({"size": 100, "frequency": 5, "queuelen": 1000})", 3600, 1,
                         R"("http": {"enabled": true, "listen_port": )" + std::to_string(port_) + "},");
  }

  // Signals the agent and checks the stop: status 0 within the bound, and its two lines. Gives
  // how long the stop took.
  std::chrono::steady_clock::duration StopAndCheck(Process& agent) {
    const auto t0 = std::chrono::steady_clock::now();
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.ExitStatus(seconds(6)), 0) << agent.err();
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, seconds(6));
    EXPECT_NE(agent.err().find("[main] stop begin.Signal: terminated\n"), std::string::npos) << agent.err();
    EXPECT_NE(agent.err().find("[main] stopping agent ok\n"), std::string::npos) << agent.err();
    EXPECT_EQ(StopErrors(Logs(dir_ / "log")), "");
    return took;
  }

  testing::ZkServer zk_;
  testpeer::Peer peer_;
  TempDir dir_;
  const int port_ = testing::FreeLoopbackPort();
};

TEST_F(StopTest, AfterALongOutageEveryPointCountedIsInTheResendFiles) {
  Process agent({AGENT_BINARY, "-c", dir_ / "cfg.json"}, dir_.path());
  ASSERT_TRUE(agent.WaitForOutput("[main] start agent success\n", seconds(60))) << agent.err();
  // Long enough for the queue to fill and the collect tasks to wait for room behind it.
  std::this_thread::sleep_for(seconds(40));
  ASSERT_GT(peer_.CallCount(testpeer::Method::kUpdate), 0);  // the outage was met
  const int64_t counted = CountedSoFar(port_);
  ASSERT_GT(counted, 0);
  StopAndCheck(agent);
  EXPECT_EQ(peer_.AcceptedPoints(testpeer::Method::kUpdate), 0);
  EXPECT_GE(SpilledPoints(dir_ / "resend"), counted);
}

TEST_F(StopTest, DuringStartUpWhatWasCollectedIsInTheResendFiles) {
  Process agent({AGENT_BINARY, "-c", dir_ / "cfg.json"}, dir_.path());
  // Collection begins about four seconds before the start line.
  int64_t counted = -1;
  ASSERT_TRUE(testing::Eventually([&] { return (counted = CountedSoFar(port_)) > 0; })) << agent.err();
  StopAndCheck(agent);
  EXPECT_EQ(agent.out().find("[main] start agent success"), std::string::npos) << agent.out();
  EXPECT_GE(SpilledPoints(dir_ / "resend"), counted);
}

// A failed reload ends the process with status 1, as always, but only after the stop's steps:
// what the queue and the pending batch held is in the resend files.
TEST_F(StopTest, AFailedReloadWritesTheQueueBeforeItEndsWithOne) {
  Process agent({AGENT_BINARY, "-c", dir_ / "cfg.json"}, dir_.path());
  ASSERT_TRUE(agent.WaitForOutput("[main] start agent success\n", seconds(60))) << agent.err();
  // Points held in the queue, and the outage met by a send.
  ASSERT_TRUE(testing::Eventually([&] { return peer_.CallCount(testpeer::Method::kUpdate) > 0; }, seconds(60)));
  int64_t counted = -1;
  ASSERT_TRUE(testing::Eventually([&] { return (counted = CountedSoFar(port_)) > 100; }, seconds(60))) << counted;
  testing::WriteFile(dir_ / "cfg.json", R"({"transfer": {"interval": "not a number"}})");
  httplib::Client c("127.0.0.1", port_);
  c.set_connection_timeout(2);
  c.set_read_timeout(10);
  const auto t0 = std::chrono::steady_clock::now();
  auto res = c.Get("/api/reload");  // the process ends without an answer
  EXPECT_EQ(agent.ExitStatus(seconds(6)), 1) << agent.err();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, seconds(6));
  EXPECT_NE(agent.err().find("parse config file: " + (dir_ / "cfg.json") + " fail"), std::string::npos) << agent.err();
  EXPECT_EQ(agent.err().find("[main] stopping agent ok"), std::string::npos) << agent.err();
  EXPECT_EQ(peer_.AcceptedPoints(testpeer::Method::kUpdate), 0);
  EXPECT_GE(SpilledPoints(dir_ / "resend"), counted);
}

// A console piped to a reader that has gone (a log shipper that ended, a tee that was stopped),
// with the local API off, whose server would ignore SIGPIPE as a side effect: the stop's console
// lines fail, and the stop goes on. No batch is due before the stop, so what the files hold is
// what the stop wrote.
TEST_F(StopTest, AConsoleWhoseReaderHasGoneDoesNotEndTheStop) {
  testing::WriteConfig(dir_, zk_.connStr(), R"({"cpu": 1, "net": 1, "mem": 1, "load": 1, "diskio": 1, "agent": 1})",
                       R"({"size": 100000, "frequency": 3600, "queuelen": 100000})", 3600, 1,
                       R"("http": {"enabled": false},)");
  Process agent({AGENT_BINARY, "-c", dir_ / "cfg.json"}, dir_.path());
  ASSERT_TRUE(agent.WaitForOutput("[main] start agent success\n", seconds(60))) << agent.err();
  std::this_thread::sleep_for(seconds(3));  // a few passes into the queue
  ASSERT_EQ(SpilledPoints(dir_ / "resend"), 0);
  agent.CloseErr();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(seconds(6)), 0);  // exited with 0, not killed by a signal
  EXPECT_GT(SpilledPoints(dir_ / "resend"), 0);
  const std::string logs = Logs(dir_ / "log");
  EXPECT_EQ(StopErrors(logs), "");
  EXPECT_EQ(logs.find("points dropped"), std::string::npos) << logs;
}

// A console whose reader is alive but reads nothing (a stalled log shipper, a pager left open),
// on pipes that are full: its lines are dropped instead of waited for, and the stop ends as ever,
// within its bound, with the queue in the resend files and the log file saying what the console
// lost.
TEST_F(StopTest, AConsoleThatTakesNothingDoesNotHoldTheStop) {
  Process agent({AGENT_BINARY, "-c", dir_ / "cfg.json"}, dir_.path());
  ASSERT_TRUE(agent.WaitForOutput("[main] start agent success\n", seconds(60))) << agent.err();
  std::this_thread::sleep_for(seconds(3));  // a few passes into the queue
  ASSERT_TRUE(agent.FillOutput());
  const int64_t counted = CountedSoFar(port_);
  ASSERT_GT(counted, 0);
  const auto t0 = std::chrono::steady_clock::now();
  agent.Signal(SIGTERM);
  const int status = agent.Wait(seconds(15), false);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, seconds(6));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_GE(SpilledPoints(dir_ / "resend"), counted);
  const std::string logs = Logs(dir_ / "log");
  EXPECT_NE(logs.find("[main] stop agent.Signal: terminated"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("points dropped"), std::string::npos) << logs;
  EXPECT_NE(logs.find("console lines dropped"), std::string::npos) << logs;
  EXPECT_EQ(StopErrors(logs), "");
}

// A collector that waits on an address that takes the connection and never answers: the stop ends
// the wait, so that the pass does not hold the stop to the send deadline and hand over after the
// queue was written; the pass reports no failure that it did not see.
TEST_F(StopTest, TheStopEndsTheWaitOfACollectorUnderWay) {
  testing::SilentPort silent;
  ASSERT_GT(silent.port(), 0);
  // The address check every second; the other groups at their usual minute.
  testing::WriteConfig(dir_, zk_.connStr(), R"({"cpu": 60, "net": 60, "mem": 60, "load": 60, "diskio": 60, "agent": 60})",
                       R"({"size": 100, "frequency": 5, "queuelen": 1000})", 3600, 1,
                       R"("plugin": {"wget": "http://127.0.0.1:)" + std::to_string(silent.port()) +
                           R"(/never/answered"}, "http": {"enabled": true, "listen_port": )" + std::to_string(port_) + "},");
  Process agent({AGENT_BINARY, "-c", dir_ / "cfg.json"}, dir_.path());
  // Each check waits 5 s for its answer; the second connection is a pass that began after the
  // first ended with its point.
  std::vector<int> taken;
  ASSERT_TRUE(testing::Eventually([&] {
    pollfd p{silent.fd(), POLLIN, 0};
    if (::poll(&p, 1, 100) == 1) taken.push_back(::accept4(silent.fd(), nullptr, nullptr, SOCK_CLOEXEC));
    return taken.size() >= 2;
  }, seconds(60))) << agent.err();
  std::this_thread::sleep_for(seconds(1));
  const auto took = StopAndCheck(agent);
  // Before, the pass held the stop to the send deadline (3 s) and its point was lost unsaid.
  EXPECT_LT(took, seconds(3));
  const std::string logs = Logs(dir_ / "log");
  EXPECT_EQ(logs.find("points dropped"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("items is nil, func name: funcs.AgentAddrResolution"), std::string::npos) << logs;
  // The pass that ended with its 5-s wait has its point in the files.
  int64_t checks = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_ / "resend")) {
    std::ifstream in(e.path());
    for (std::string line; std::getline(in, line);)
      if (line.find("sys.host.agent.addr.resolution") != std::string::npos) ++checks;
  }
  EXPECT_GE(checks, 1);
  for (int fd : taken) ::close(fd);
}

// The address discovery's repeat that finds nothing ends the agent with status 1, as at start,
// and after the stop's steps like every other end: what the queue and the pending batch held is
// in the resend files.
TEST_F(StopTest, TheDiscoveryRepeatFindingNothingWritesTheQueueBeforeItEndsWithOne) {
  // No address in the file: start-up finds 127.0.0.1 towards ZooKeeper, and the repeat comes
  // 30 s after that instead of 600 s, when the queue holds points.
  std::string cfg = testing::ReadFile(dir_ / "cfg.json");
  const std::string fixed = R"("ip": "127.0.0.2")";
  ASSERT_NE(cfg.find(fixed), std::string::npos) << cfg;
  cfg.replace(cfg.find(fixed), fixed.size(), R"("ip": "")");
  testing::WriteFile(dir_ / "cfg.json", cfg);
  Process agent({AGENT_BINARY, "-c", dir_ / "cfg.json"}, dir_.path(),
                {"AGENT_TEST_SSHD_CONFIG=" + (dir_ / "no-sshd_config"), "AGENT_TEST_DISCOVERY_PAUSE_MS=20",
                 "AGENT_TEST_DISCOVERY_REPEAT_MS=30000"});
  ASSERT_TRUE(agent.WaitForOutput("[main] start agent success\n", seconds(60))) << agent.err();
  ASSERT_NE(agent.err().find("[INFO][config][InitLocalIp] get local ip success: 127.0.0.1\n"), std::string::npos)
      << agent.err();
  // From now on the one entry refuses, as a ZooKeeper that went down would.
  testing::RefusingPort refused;
  httplib::Client c("127.0.0.1", port_);
  auto set = c.Get("/debug/zk?addr=127.0.0.1:" + std::to_string(refused.port()));
  ASSERT_TRUE(set && set->status == 200) << agent.err();
  ASSERT_TRUE(testing::Eventually([&] { return peer_.CallCount(testpeer::Method::kUpdate) > 0; }, seconds(60)));
  int64_t counted = -1;
  ASSERT_TRUE(testing::Eventually([&] { return (counted = CountedSoFar(port_)) > 100; }, seconds(60))) << counted;
  EXPECT_EQ(agent.ExitStatus(seconds(45)), 1) << agent.err();
  EXPECT_NE(agent.err().find("[ERROR][config][InitLocalIp] get local addr failed from all zk in ZkList\n"),
            std::string::npos)
      << agent.err();
  EXPECT_EQ(agent.err().find("[main] stopping agent ok"), std::string::npos) << agent.err();
  EXPECT_EQ(peer_.AcceptedPoints(testpeer::Method::kUpdate), 0);
  EXPECT_GE(SpilledPoints(dir_ / "resend"), counted);
}

}  // namespace
}  // namespace agent
