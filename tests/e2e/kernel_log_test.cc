// The kernel log through the agent binary: a rule served by the heartbeat peer, a messages file
// of the test's own, and the per-rule points arriving at the transfer peer.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

#include "process.h"
#include "qarn.55000.56000.pb.h"
#include "test_paths.h"
#include "testpeer/peer.h"
#include "testutil.h"
#include "zk_server.h"
#include "name_node.h"

namespace agent {
namespace {

using agent::testing::EncodedNameNode;

using testing::Process;
using testing::TempDir;
using testing::Logs;

// A syslog kernel line of local time t.
std::string KernelLine(int64_t t, const std::string& text) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  ::localtime_r(&tt, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%b %e %H:%M:%S", &tm);
  return std::string(when) + " web-01 kernel: [81234.567890] " + text + "\n";
}

// "value tag" of every kernel-log point the peer received, in order.
std::vector<std::string> KernelPoints(const testpeer::Peer& peer) {
  std::vector<std::string> out;
  for (const auto& u : peer.Updates())
    for (const auto& p : u.metricvalues())
      if (p.metric() == "sys.host.kernel.log") out.push_back(std::to_string(static_cast<int>(p.value())) + " " + p.tags());
  return out;
}

int Count(const std::vector<std::string>& v, const std::string& s) { return static_cast<int>(std::count(v.begin(), v.end(), s)); }

TEST(KernelLogAgent, ARuleOfTheHeartbeatServerCountsTheKernelLinesOfTheFollowedFile) {
  testing::ZkServer zk;
  ASSERT_TRUE(zk.ready());
  testpeer::Peer peer;
  ASSERT_TRUE(peer.start_status().ok());
  tarvik3::KernelLogConfResponse rules;
  auto* rule = rules.add_klogconfs();
  rule->set_id(7);
  rule->set_name("EXT4-fs error \\(device sd[a-z]+[0-9]*\\)");
  rule->set_shortname("disk-errors-of-this-host");
  auto* other = rules.add_klogconfs();
  other->set_id(8);
  other->set_name("Out of memory: Killed process");
  other->set_shortname("oom-killer-of-this-host");
  peer.SetResponse(rules);
  {
    testing::ZkAdmin admin(zk.connStr());
    ASSERT_TRUE(admin.Create("/klog/transfer/peer-1", EncodedNameNode("127.0.0.1", peer.port())));
    ASSERT_TRUE(admin.Create("/klog/heartbeat/peer-1", EncodedNameNode("127.0.0.1", peer.port())));
  }
  TempDir dir;
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  std::string messages = dir / "messages";
  testing::WriteFile(messages, KernelLine(now - 30, "EXT4-fs error (device sda1): ext4_find_entry:1455") +
                                   KernelLine(now - 20, "usb 1-1: new high-speed USB device number 2"));
  testing::WriteFile(dir / "cfg.json", R"({
    "ip": "127.0.0.2", "zk": ")" + zk.connStr() + R"(",
    "heartbeat": {"ns": "/klog/heartbeat", "interval": 60, "timeout": 5},
    "transfer": {"ns": "/klog/transfer", "enabled": true, "interval": 2, "timeout": 5},
    "interval": {"cpu": 60, "net": 60, "mem": 60, "load": 60, "diskio": 60, "agent": 60},
    "log": {"logdir": ")" + (dir / "log") + R"(", "loglevel": "DEBUG"},
    "limit": {"cpu_disable": true, "memory_disable": true},
    "package": {"size": 20, "frequency": 1, "queuelen": 1000},
    "resend": {"enabled": false, "datadir": ")" + (dir / "resend") + R"("}
  })");
  Process agent({AGENT_BINARY, "-c", dir / "cfg.json"}, dir.path(), {"AGENT_KLOG_FILE=" + messages});
  ASSERT_TRUE(agent.WaitForOutput("[main] start agent success\n", std::chrono::seconds(60))) << agent.err();

  const std::string disk1 = "1 type=disk-errors-of-this-host";
  ASSERT_TRUE(peer.WaitFor([&] { return Count(KernelPoints(peer), disk1) == 1; }, std::chrono::seconds(40)))
      << agent.err() << Logs(dir / "log");
  // The rule without a match reports its zero beside it.
  EXPECT_GE(Count(KernelPoints(peer), "0 type=oom-killer-of-this-host"), 1);
  EXPECT_EQ(testing::ReadFile(dir / "log/kernel.record"), std::to_string(now - 20));

  // A line appended while the agent runs is reported once, by the next run of the collector.
  std::ofstream(messages, std::ios::app) << KernelLine(now, "Out of memory: Killed process 4242 (java)");
  ASSERT_TRUE(peer.WaitFor([&] { return Count(KernelPoints(peer), "1 type=oom-killer-of-this-host") == 1; },
                           std::chrono::seconds(20)))
      << Logs(dir / "log");
  // Later runs report zeros again, and the earlier match is never counted twice.
  size_t seen = KernelPoints(peer).size();
  ASSERT_TRUE(peer.WaitFor([&] { return KernelPoints(peer).size() >= seen + 4; }, std::chrono::seconds(20)));
  auto points = KernelPoints(peer);
  EXPECT_EQ(Count(points, disk1), 1);
  EXPECT_EQ(Count(points, "1 type=oom-killer-of-this-host"), 1);
  EXPECT_TRUE(testing::Eventually([&] { return testing::ReadFile(dir / "log/kernel.record") == std::to_string(now); }));

  ASSERT_TRUE(testing::Eventually([&] { return agent.Catches({SIGTERM}); }));
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.ExitStatus(), 0) << agent.err();
  EXPECT_EQ(agent.err().find("Sanitizer"), std::string::npos) << agent.err();
}

}  // namespace
}  // namespace agent
