// The agent binary and its configuration: run-time writes that leave the rest of the
// configuration whole.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <set>

#include "process.h"
#include "testpeer/peer.h"
#include "testutil.h"
#include "zk_server.h"
#include "test_paths.h"

namespace agent::config {
namespace {

using agent::testing::Process;
using agent::testing::TempDir;

std::string Logs(const std::string& dir) {
  std::string all;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) all += agent::testing::ReadFile(e.path().string());
  return all;
}

// Log retention writes its floor of 3600 s back at start, and "/debug/transfer" writes the
// transfer node path: neither may touch the log directory or the upload token beside them.
TEST(AgentConfigWrites, WrittenBackFieldsLeaveTheirSectionsWhole) {
  testpeer::Peer peer;
  ASSERT_TRUE(peer.start_status().ok());
  TempDir dir;
  const std::string logname = "a-log-directory-with-a-long-name";
  const std::string logdir = dir / logname;
  const std::string token = "an-upload-token-of-the-deployment-0123456789";
  int port = agent::testing::FreeLoopbackPort();
  agent::testing::WriteFile(dir / "cfg.json", R"({"ip": "127.0.0.2", "limit": {"cpu_disable": true, "memory_disable": true},
    "package": {"size": 100, "frequency": 5, "queuelen": 1000},
    "http": {"enabled": true, "listen_port": )" + std::to_string(port) + R"(},
    "transfer": {"addr": ")" + peer.address() + R"(", "timeout": 5, "token": ")" + token + R"("},
    "log": {"logdir": ")" + logdir + R"(", "logprefix": "agent-log-prefix_", "loglevel": "INFO", "logretention": 600}})");
  Process p({AGENT_BINARY, "-c", dir / "cfg.json"}, dir.path());
  ASSERT_TRUE(p.WaitForOutput("[main] start agent success\n", std::chrono::seconds(60))) << p.err();
  ASSERT_TRUE(agent::testing::Eventually([&] { return p.Catches({SIGTERM}); }));

  // The start line went to the configured directory, and nothing else into the working one.
  std::string fatal = agent::testing::ReadFile(logdir + "/fatal.log");
  EXPECT_EQ(fatal.rfind("agent start time: ", 0), 0u) << fatal;
  std::set<std::string> entries;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) entries.insert(e.path().filename().string());
  EXPECT_EQ(entries, (std::set<std::string>{"cfg.json", logname}));

  httplib::Client local("127.0.0.1", port);
  auto cfg = local.Get("/api/config");
  ASSERT_TRUE(cfg);
  EXPECT_NE(cfg->body.find(R"("log":{"logdir":")" + logdir + R"(","logprefix":"agent-log-prefix_","logsuffix":"",)"
                           R"("logsize":0,"logtotalsize":0,"loglevel":"INFO","logretention":3600})"),
            std::string::npos)
      << cfg->body;

  const std::string ns = "/name/service/transfer/set-by-the-debug-route";
  auto set = local.Get("/debug/transfer?addr=" + ns);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->status, 200);
  cfg = local.Get("/api/config");
  ASSERT_TRUE(cfg);
  EXPECT_NE(cfg->body.find(R"("transfer":{"addr":")" + peer.address() + R"(","ns":")" + ns +
                           R"(","gray":"","enabled":false,"interval":0,"timeout":5})"),
            std::string::npos)
      << cfg->body;

  // Two uploads after the write, so that a value read from a freed section cannot pass by luck.
  for (int i = 0; i < 2; ++i) {
    auto up = local.Post("/api/update", R"([{"Metric":"agent.test.value","Endpoint":"127.0.0.2","Value":1}])",
                         "application/json");
    ASSERT_TRUE(up);
    EXPECT_EQ(up->body, "success");
  }
  auto updates = peer.Updates();
  ASSERT_EQ(updates.size(), 2u);
  for (const auto& u : updates) EXPECT_EQ(u.token(), token);

  p.Signal(SIGTERM);
  EXPECT_EQ(p.ExitStatus(), 0) << p.err();
  std::string logs = Logs(logdir);
  EXPECT_EQ(logs.find("[cron][CleanLog] read log dir failed"), std::string::npos) << logs;
  EXPECT_NE(logs.find("[main] start agent success"), std::string::npos);
}

}  // namespace
}  // namespace agent::config
