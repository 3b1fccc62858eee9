// The whole road of a point: the agent binary finds the test peer through a real ZooKeeper,
// collects, batches and uploads, and the peer receives stamped points.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <map>
#include <thread>

#include "e2e/agent_rig.h"
#include "process.h"
#include "test_paths.h"

namespace agent {
namespace {

using testing::Logs;
using testing::Process;
using testing::TempDir;
using testing::WriteConfig;

TEST(EndToEnd, PointsArriveStampedThroughTheNameService) {
  testing::ZkServer zk;
  testpeer::Peer peer;
  ASSERT_TRUE(testing::RigReady(zk, peer));
  TempDir dir;
  WriteConfig(dir, zk.connStr(), R"({"cpu": 2, "net": 2, "mem": 2, "load": 2, "diskio": 2, "agent": 2})",
              R"({"size": 20, "frequency": 1, "queuelen": 1000})", 60);
  Process agent({AGENT_BINARY, "-c", dir / "cfg.json"}, dir.path());
  ASSERT_TRUE(agent.WaitForOutput("[main] start agent success\n", std::chrono::seconds(60))) << agent.err();

  // Memory points come every 2 s once the consumer starts (within 10 s).
  ASSERT_TRUE(peer.WaitFor(
      [&] {
        for (const auto& u : peer.Updates())
          for (const auto& p : u.metricvalues())
            if (p.metric().rfind("sys.host.mem", 0) == 0) return true;
        return false;
      },
      std::chrono::seconds(40)))
      << "calls: " << peer.CallCount(testpeer::Method::kUpdate) << "\n" << agent.err() << Logs(dir / "log");
  auto updates = peer.Updates();
  ASSERT_FALSE(updates.empty());
  const auto& req = updates.front();
  EXPECT_EQ(req.ip(), "127.0.0.2");
  EXPECT_EQ(req.token(), "e2e-token");
  ASSERT_GT(req.metricvalues_size(), 0);
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  for (const auto& p : req.metricvalues()) {
    EXPECT_EQ(p.endpoint(), "127.0.0.2") << p.metric();
    EXPECT_GT(p.timestamp(), now - 120) << p.metric();
    EXPECT_LE(p.timestamp(), now) << p.metric();
    EXPECT_EQ(p.frequency(), 2) << p.metric();
  }
  // Nothing failed, so nothing was spilled.
  EXPECT_FALSE(std::filesystem::exists(dir / "resend") && !std::filesystem::is_empty(dir / "resend"));

  ASSERT_TRUE(testing::Eventually([&] { return agent.Catches({SIGTERM}); }));
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.ExitStatus(), 0) << agent.err();
}

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// An operator restarts the agent while the transfer servers refuse everything: what the stopped
// agent held in memory reaches the servers from the next start, every second once.
TEST(EndToEnd, StopDuringAnOutageKeepsEverySecondForTheNextStart) {
  testing::ZkServer zk;
  testpeer::Peer peer;
  ASSERT_TRUE(testing::RigReady(zk, peer));
  peer.SetFailure(testpeer::Service::kTransfer, grpc::StatusCode::UNAVAILABLE, "transfer down");
  TempDir dir;
  // The agent's own group every second; a spill at the stop joins the outage's file, which the
  // next start replays once it is older than the split time.
  WriteConfig(dir, zk.connStr(), R"({"cpu": 60, "net": 60, "mem": 60, "load": 60, "diskio": 60, "agent": 1})",
              R"({"size": 100, "frequency": 1, "queuelen": 10000})", 30);
  const std::string alive = "sys.host.agent.alive";

  int64_t started = 0, stopped = 0;
  {
    Process agent({AGENT_BINARY, "-c", dir / "cfg.json"}, dir.path());
    ASSERT_TRUE(agent.WaitForOutput("[main] start agent success\n", std::chrono::seconds(60))) << agent.err();
    started = UnixNow();
    ASSERT_TRUE(testing::Eventually([&] { return agent.Catches({SIGTERM}); }));
    std::this_thread::sleep_for(std::chrono::seconds(20));
    ASSERT_GT(peer.CallCount(testpeer::Method::kUpdate), 0);  // the outage was met
    stopped = UnixNow();
    const auto t0 = std::chrono::steady_clock::now();
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.ExitStatus(), 0) << agent.err();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(5500));
    EXPECT_NE(agent.err().find("[main] stop begin.Signal: terminated\n"), std::string::npos) << agent.err();
    EXPECT_NE(agent.err().find("[main] stopping agent ok\n"), std::string::npos) << agent.err();
  }
  EXPECT_EQ(peer.AcceptedPoints(testpeer::Method::kUpdate), 0);
  ASSERT_TRUE(std::filesystem::exists(dir / "resend"));
  ASSERT_FALSE(std::filesystem::is_empty(dir / "resend"));

  peer.ClearFailure(testpeer::Service::kTransfer);
  peer.Clear();
  Process agent({AGENT_BINARY, "-c", dir / "cfg.json"}, dir.path());
  ASSERT_TRUE(agent.WaitForOutput("[main] start agent success\n", std::chrono::seconds(60))) << agent.err();
  // The replay removes a file once all of it was delivered.
  ASSERT_TRUE(peer.WaitFor([&] { return std::filesystem::is_empty(dir / "resend"); }, std::chrono::seconds(150)))
      << Logs(dir / "log");

  std::map<int64_t, int> bySecond;  // the first run's alive points by timestamp
  for (const auto& u : peer.Updates())
    for (const auto& p : u.metricvalues())
      if (p.metric() == alive && p.timestamp() <= stopped) ++bySecond[p.timestamp()];
  ASSERT_FALSE(bySecond.empty());
  const int64_t first = bySecond.begin()->first, last = bySecond.rbegin()->first;
  EXPECT_LE(first, started - 2);  // collected before the start line, well before the stop
  EXPECT_GE(last, stopped - 1);
  for (int64_t t = first; t <= last; ++t) EXPECT_EQ(bySecond[t], 1) << "second " << t - first;

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.ExitStatus(), 0) << agent.err();
}

}  // namespace
}  // namespace agent
