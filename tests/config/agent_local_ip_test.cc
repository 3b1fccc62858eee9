// The agent binary started without an address: it finds its own through the ZooKeeper entries,
// runs the discovery once more later, and ends when no entry answers at start.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "qarn.55000.56000.pb.h"
#include "testpeer/peer.h"
#include "testutil.h"
#include "zk_server.h"
#include "test_paths.h"

namespace agent::config {
namespace {

using agent::testing::Process;
using agent::testing::TempDir;

using agent::testing::Logs;

// The discovery's console lines, without their date, time and source position.
std::vector<std::string> DiscoveryLines(const std::string& err) {
  std::vector<std::string> out;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    // Everything from the "[" that follows ": " is kept, which drops the date, time and position.
    // A line without that mark is skipped.
    size_t at = line.find(": [");
    if (at == std::string::npos) continue;
    std::string msg = line.substr(at + 2);
    // Only the discovery's own lines and main's notice that no ip is configured are kept, so the
    // comparison sees nothing else from the console.
    if (msg.find("[config][InitLocalIp]") != std::string::npos || msg.find("ip is not configured") != std::string::npos)
      out.push_back(msg);
  }
  return out;
}

std::vector<std::string> TestParams(const TempDir& dir, int repeatMs) {
  // Environment entries passed to the agent: the sshd_config path names a file never created in
  // dir, and the repeat period is the caller's repeatMs.
  return {"AGENT_TEST_SSHD_CONFIG=" + (dir / "no-sshd_config"), "AGENT_TEST_DISCOVERY_PAUSE_MS=20",
          "AGENT_TEST_DISCOVERY_CONNECT_MS=2000", "AGENT_TEST_DISCOVERY_REPEAT_MS=" + std::to_string(repeatMs)};
}

std::vector<std::string> TenFailures(const std::string& entry, const std::string& error) {
  // Ten dial failures numbered 0 to 9, then the give-up line naming the entry. The same list
  // serves both the start and the repeat.
  std::vector<std::string> lines;
  for (int i = 0; i < 10; ++i)
    lines.push_back("[ERROR][config][InitLocalIp] get local addr failed " + error + " dial count: " + std::to_string(i));
  lines.push_back("[ERROR][config][InitLocalIp] get local addr failed after 60s,zk= " + entry);
  return lines;
}

// Names the peer, at 127.0.0.1, as the one heartbeat server under ns in the ZooKeeper at connStr.
void NameHeartbeatPeer(const std::string& connStr, const std::string& ns, const testpeer::Peer& peer) {
  orvane::qarn::NameNodeContent hbs;
  hbs.set_ip("127.0.0.1");
  hbs.set_port(peer.port());
  agent::testing::ZkAdmin admin(connStr);
  // An ASSERT in a void helper only returns from the helper, so the calling test goes on even if
  // the node was not created.
  ASSERT_TRUE(admin.Create(ns + "/peer-1", hbs.SerializeAsString()));
}

TEST(AgentLocalIp, RefusedFirstEntryThenTheZooKeeperServerGivesTheAddressAndTheRepeatRunsOnce) {
  agent::testing::ZkServer zk;
  ASSERT_TRUE(zk.ready());
  testpeer::Peer peer;
  ASSERT_TRUE(peer.start_status().ok());
  NameHeartbeatPeer(zk.connStr(), "/local-ip/heartbeat", peer);
  // This port refuses connections and is listed first in zk, so the discovery fails on it before
  // reaching the real server.
  agent::testing::RefusingPort refused;
  const std::string first = "127.0.0.1:" + std::to_string(refused.port());
  TempDir dir;
  agent::testing::WriteFile(dir / "cfg.json", R"({"zk": ")" + first + "," + zk.connStr() + R"(",
    "heartbeat": {"ns": "/local-ip/heartbeat", "interval": 60, "timeout": 5, "alive_interval": 60},
    "limit": {"cpu_disable": true, "memory_disable": true},
    "package": {"size": 100, "frequency": 5, "queuelen": 1000},
    "log": {"logdir": ")" + (dir / "log") + R"(", "loglevel": "INFO"}})");
  // With a 3 s repeat, the second discovery runs within the test, and the later wait of two
  // periods would show a third run if there were one.
  const int repeatMs = 3000;
  Process p({AGENT_BINARY, "-c", dir / "cfg.json"}, dir.path(), TestParams(dir, repeatMs));
  ASSERT_TRUE(p.WaitForOutput("[main] start agent success\n", std::chrono::seconds(60))) << p.err();

  // The discovered address names the host on the wire.
  ASSERT_TRUE(peer.WaitForCalls(testpeer::Method::kReportVersion, 1, std::chrono::seconds(20))) << p.err();
  EXPECT_EQ(peer.Calls(testpeer::Method::kReportVersion)[0].As<tarvik3::ReportVersionRequest>().ip(), "127.0.0.1");

  // The repeat writes its success to the log file, once; on the console it leaves only the
  // failures of the first entry.
  const std::string repeated = "[INFO][INFO][config][InitLocalIp] get local ip success: 127.0.0.1\n";
  ASSERT_TRUE(agent::testing::Eventually([&] { return Logs(dir / "log").find(repeated) != std::string::npos; }))
      << p.err();
  // Wait two repeat periods, so that any further repeat would have logged its success line again.
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * repeatMs));
  // No line matches this text. The 200 ms wait only brings p.err() up to date before it is parsed.
  p.WaitForOutput("output that never comes", std::chrono::milliseconds(200));  // reads what came
  std::string logs = Logs(dir / "log");
  // The search starts past the first match, so a second copy means the repeat ran more than once.
  EXPECT_EQ(logs.find(repeated, logs.find(repeated) + 1), std::string::npos) << logs;
  const auto failures = TenFailures(first, "dial tcp " + first + ": connect: Connection refused");
  // Console order expected: the notice, the first entry's failures, the start's success, then the
  // same failures again from the repeat, whose success goes only to the log.
  std::vector<std::string> want = {"[INFO][main][main] ip is not configured,resolve it"};
  want.insert(want.end(), failures.begin(), failures.end());
  want.push_back("[INFO][config][InitLocalIp] get local ip success: 127.0.0.1");
  want.insert(want.end(), failures.begin(), failures.end());
  EXPECT_EQ(DiscoveryLines(p.err()), want) << p.err();

  // SIGTERM is sent only once the agent catches it, so the process ends with status 0 and is not
  // killed by the signal's default action.
  ASSERT_TRUE(agent::testing::Eventually([&] { return p.Catches({SIGTERM}); }));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.ExitStatus(), 0) << p.err();
}

// An IPv6 entry in brackets serves both the discovery and the name service.
TEST(AgentLocalIp, BracketedIPv6EntryGivesTheAddressAndTheNames) {
  agent::testing::ZkServer zk(AF_INET6);
  // Port 0 means no server could bind on ::1, so the test is skipped rather than failed.
  if (zk.port() == 0) GTEST_SKIP() << "no ::1 on this host's loopback";
  ASSERT_TRUE(zk.ready());
  testpeer::Peer peer;
  ASSERT_TRUE(peer.start_status().ok());
  NameHeartbeatPeer("::1:" + std::to_string(zk.port()), "/local-ip6/heartbeat", peer);  // the client library's form
  TempDir dir;
  agent::testing::WriteFile(dir / "cfg.json", R"({"zk": ")" + zk.connStr() + R"(",
    "heartbeat": {"ns": "/local-ip6/heartbeat", "interval": 60, "timeout": 5, "alive_interval": 60},
    "limit": {"cpu_disable": true, "memory_disable": true},
    "package": {"size": 100, "frequency": 5, "queuelen": 1000},
    "log": {"logdir": ")" + (dir / "log") + R"(", "loglevel": "INFO"}})");
  // A 600000 ms repeat keeps the second discovery out of the test's span, so only the start's two
  // lines are expected.
  Process p({AGENT_BINARY, "-c", dir / "cfg.json"}, dir.path(), TestParams(dir, 600000));
  ASSERT_TRUE(p.WaitForOutput("[main] start agent success\n", std::chrono::seconds(60))) << p.err();
  ASSERT_TRUE(peer.WaitForCalls(testpeer::Method::kReportVersion, 1, std::chrono::seconds(20))) << p.err();
  EXPECT_EQ(peer.Calls(testpeer::Method::kReportVersion)[0].As<tarvik3::ReportVersionRequest>().ip(), "::1");
  EXPECT_EQ(DiscoveryLines(p.err()), (std::vector<std::string>{"[INFO][main][main] ip is not configured,resolve it",
                                                                "[INFO][config][InitLocalIp] get local ip success: ::1"}))
      << p.err();

  ASSERT_TRUE(agent::testing::Eventually([&] { return p.Catches({SIGTERM}); }));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.ExitStatus(), 0) << p.err();
}

TEST(AgentLocalIp, NoEntryAnsweringEndsTheStartWithStatusOne) {
  TempDir dir;
  // With an empty zk list, each dial fails with "missing address" and the agent gives up before it
  // starts.
  agent::testing::WriteFile(dir / "cfg.json", R"({"zk": "",
    "limit": {"cpu_disable": true, "memory_disable": true},
    "package": {"size": 100, "frequency": 5, "queuelen": 1000},
    "log": {"logdir": ")" + (dir / "log") + R"(", "loglevel": "INFO"}})");
  Process p({AGENT_BINARY, "-c", dir / "cfg.json"}, dir.path(), TestParams(dir, 600000));
  EXPECT_EQ(p.ExitStatus(std::chrono::seconds(60)), 1) << p.err();
  std::vector<std::string> want = {"[INFO][main][main] ip is not configured,resolve it"};
  // The entry is empty, so each give-up line ends with "zk= " and nothing after it.
  for (const auto& l : TenFailures("", "dial tcp: missing address")) want.push_back(l);
  want.push_back("[ERROR][config][InitLocalIp] get local addr failed from all zk in ZkList");
  EXPECT_EQ(DiscoveryLines(p.err()), want) << p.err();
  // The start must never reach its success line when every entry failed.
  EXPECT_EQ(p.out().find("start agent success"), std::string::npos) << p.out();
}

}  // namespace
}  // namespace agent::config
