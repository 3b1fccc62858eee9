// The agent binary with plugins that misbehave: one that leaves a child running when the agent
// stops, and one that floods both of its output streams on every run.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "name_node.h"
#include "plugins/plugin_testutil.h"
#include "plugins/script_server.h"
#include "process.h"
#include "qarn.55000.56000.pb.h"
#include "test_paths.h"
#include "testpeer/peer.h"
#include "testutil.h"
#include "zk_server.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using agent::testing::EncodedNameNode;

// A ZooKeeper naming the peer as heartbeat server, the peer assigning the items added (their
// scripts served from `server`), and the agent started on them with no collector group.
class AgentWithPlugins {
 public:
  AgentWithPlugins() { testing::UnsetProxyVariables(); }

  void Add(const std::string& name, const std::string& body, int64_t frequency, int64_t timeout) {
    std::string text = testing::Script(body);
    server.Put(name, text);
    auto* it = answer_.add_monitoritems();
    it->set_scriptname(name);
    it->set_scriptmd5(testing::Md5Of(text));
    it->set_metricname("app." + name);
    it->set_frequency(frequency);
    it->set_scripttimeout(timeout);
    it->set_reporttype(0);
    it->set_downloaddomainname(server.Base());
  }

  // False when a piece of the fixture did not come up.
  bool Start(std::vector<std::string> env = {}) {
    if (!zk.ready() || !peer.start_status().ok()) return false;
    testing::ZkAdmin admin(zk.connStr());
    if (!admin.Create("/agent-commands/heartbeat/peer-1", EncodedNameNode("127.0.0.1", peer.port()))) return false;
    peer.SetResponse(answer_);
    std::filesystem::create_directories(dir / "plugins");
    testing::WriteFile(dir / "cfg.json",
                       testing::PluginAgentConfig(dir.path(), zk.connStr(), "/agent-commands/heartbeat", peer.address()));
    agent = std::make_unique<testing::Process>(std::vector<std::string>{AGENT_BINARY, "-c", dir / "cfg.json"},
                                               dir.path(), std::move(env));
    return agent->pid() > 0;
  }

  testing::ZkServer zk;
  testpeer::Peer peer;
  testing::ScriptServer server;
  testing::TempDir dir;
  std::unique_ptr<testing::Process> agent;

 private:
  tarvik3::MonitorItemsResponse answer_;
};

bool Within(std::chrono::seconds limit, const std::function<bool()>& cond) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

pid_t PidIn(const std::string& path) {
  std::ifstream in(path);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

TEST(AgentCommands, APluginRunningAtTheStopEndsWithItsChild) {
  testing::TempDir marks;
  AgentWithPlugins a;
  // The script writes its own and its child's pid, then both wait far beyond the test; the
  // time-out is a minute, so only the stop can end them.
  a.Add("hanging_plugin_with_child.sh",
        "sleep 7362 &\necho $! > " + (marks / "child.pid") + "\necho $$ > " + (marks / "plugin.pid") +
            "\nsleep 7363",
        1, 60);
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(Within(60s, [&] { return PidIn(marks / "plugin.pid") > 1 && PidIn(marks / "child.pid") > 1; }))
      << a.agent->err();
  const pid_t plugin = PidIn(marks / "plugin.pid");
  const pid_t child = PidIn(marks / "child.pid");
  ASSERT_FALSE(testing::Ended(plugin));
  ASSERT_FALSE(testing::Ended(child));

  ASSERT_TRUE(testing::Eventually([&] { return a.agent->Catches({SIGTERM}); }));
  a.agent->Signal(SIGTERM);
  EXPECT_EQ(a.agent->ExitStatus(), 0) << a.agent->err();
  EXPECT_TRUE(testing::Ended(plugin));
  EXPECT_TRUE(testing::Ended(child));
  for (pid_t p : {plugin, child})
    if (!testing::Ended(p)) ::kill(p, SIGKILL);
}

// 32 plugins, one of which writes 100 MB on each stream every 5 s: a run keeps at most its cap
// of each stream (16 MiB), read once into buffers the run owns, so the agent's resident size
// stays within a few caps of its size before the floods, and does not creep from run to run.
TEST(AgentCommands, FloodingPluginsKeepTheAgentsMemoryBounded) {
  AgentWithPlugins a;
  for (int i = 0; i < 31; ++i) a.Add("quiet_plugin_number_" + std::to_string(i) + ".sh", "echo '[]'", 5, 30);
  a.Add("flooding_plugin_both_streams.sh",
        "head -c 100000000 /dev/zero | tr '\\0' o; head -c 100000000 /dev/zero | tr '\\0' e >&2", 5, 30);
  // The sanitizers' allocator keeps freed memory aside to catch late uses; that is not the agent's.
  ASSERT_TRUE(a.Start({"ASAN_OPTIONS=quarantine_size_mb=0:thread_local_quarantine_size_kb=0"}));
  ASSERT_TRUE(a.agent->WaitForOutput("[main] start agent success\n", 60s)) << a.agent->err();
  const pid_t pid = a.agent->pid();
  const int64_t before = testing::StatusBytes(pid, "VmRSS");
  ASSERT_GT(before, 0);
  constexpr int64_t kCap = int64_t{16} << 20;
  int64_t peak = 0, firstHalf = 0, secondHalf = 0;
  for (int s = 0; s < 60; ++s) {
    std::this_thread::sleep_for(1s);
    const int64_t rss = testing::StatusBytes(pid, "VmRSS");
    ASSERT_GT(rss, 0) << "the agent ended: " << a.agent->err();
    peak = std::max(peak, rss);
    (s < 30 ? firstHalf : secondHalf) = std::max(s < 30 ? firstHalf : secondHalf, rss);
  }
  const std::string log = testing::Logs(a.dir / "log");
  EXPECT_NE(log.find("flooding_plugin_both_streams.sh fail."), std::string::npos) << "the flood never ran";
  std::cout << "resident " << before / 1e6 << " MB before, peak " << peak / 1e6 << " MB, halves " << firstHalf / 1e6
            << " and " << secondHalf / 1e6 << " MB\n";
  EXPECT_LT(peak - before, 6 * kCap);
  EXPECT_LT(secondHalf - firstHalf, 2 * kCap) << "memory grows from run to run";
  a.agent->Signal(SIGTERM);
  EXPECT_EQ(a.agent->ExitStatus(), 0);
}

}  // namespace
}  // namespace agent
