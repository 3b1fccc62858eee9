// The agent binary runs what its heartbeat server assigns: the server is found through a real
// ZooKeeper, the script is fetched from a loopback server, and its report reaches the transfer
// peer while no collector group runs.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "plugins/plugin_testutil.h"
#include "plugins/script_server.h"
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

// End to end through the agent binary. ZooKeeper names the peer as heartbeat server, and the peer
// assigns one script. The agent must fetch the script, remove the unassigned file, run the script
// and report.
TEST(AgentPlugins, AnAssignedScriptIsFetchedRunAndReported) {
  testing::UnsetProxyVariables();
  testing::ZkServer zk;
  ASSERT_TRUE(zk.ready());
  testpeer::Peer peer;
  ASSERT_TRUE(peer.start_status().ok());
  {
    testing::ZkAdmin admin(zk.connStr());
    // The node's content is the encoded ip and port the agent dials for heartbeats.
    ASSERT_TRUE(admin.Create("/agent-plugins/heartbeat/peer-1", EncodedNameNode("127.0.0.1", peer.port())));
  }
  testing::ScriptServer server;
  std::string text = testing::Script(R"(echo '[{"Tags":"queue=orders","Value":42}]')");
  server.Put("queue_depth_check.sh", text);
  tarvik3::MonitorItemsResponse answer;
  auto* it = answer.add_monitoritems();
  it->set_scriptname("queue_depth_check.sh");
  it->set_scriptmd5(testing::Md5Of(text));
  it->set_metricname("app.queue.depth");
  it->set_frequency(1);
  it->set_downloaddomainname(server.Base());
  peer.SetResponse(answer);

  testing::TempDir dir;
  std::filesystem::create_directories(dir / "plugins");
  // The sync deletes plugin files that no assignment names; its log line for this file is awaited
  // below.
  testing::WriteFile(dir / "plugins/stray_leftover_script.sh", "no assignment names this file");
  testing::WriteFile(dir / "cfg.json",
                     testing::PluginAgentConfig(dir.path(), zk.connStr(), "/agent-plugins/heartbeat", peer.address()));
  testing::Process agent({AGENT_BINARY, "-c", dir / "cfg.json"}, dir.path());
  // This deletion line shows one sync pass has finished.
  ASSERT_TRUE(agent.WaitForOutput("[cron][syncMinePlugins] Succeed to delete file: stray_leftover_script.sh\n",
                                  std::chrono::seconds(60)))
      << agent.out() << agent.err();
  EXPECT_TRUE(peer.WaitFor(
      [&] {
        for (const auto& u : peer.Updates())
          if (u.metricvalues_size() == 2 && u.metricvalues(0).metric() == "app.queue.depth" &&
              u.metricvalues(0).value() == 42 && u.metricvalues(0).endpoint() == "127.0.0.2" &&
              u.metricvalues(1).metric() == "sys.host.plugin.timeout" && u.metricvalues(1).value() == 1)
            return true;
        return false;
      },
      std::chrono::seconds(30)))
      << agent.err();
  EXPECT_FALSE(std::filesystem::exists(dir / "plugins/stray_leftover_script.sh"));
  EXPECT_TRUE(std::filesystem::exists(dir / "plugins/queue_depth_check.sh"));

  // Signal only once the agent handles SIGTERM; otherwise the default action would end it with a
  // nonzero status.
  ASSERT_TRUE(testing::Eventually([&] { return agent.Catches({SIGTERM}); }));
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.ExitStatus(), 0) << agent.err();
}

}  // namespace
}  // namespace agent
