// The agent binary and its configuration: files it refuses without quoting them, run-time writes
// that leave the rest of the configuration whole, and periods and deadlines of any size.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "process.h"
#include "qarn.55000.56000.pb.h"
#include "testpeer/peer.h"
#include "testutil.h"
#include "zk_server.h"
#include "test_paths.h"
#include "config/config.h"
#include "name_node.h"

namespace agent::config {
namespace {

using agent::testing::EncodedNameNode;

using agent::testing::Process;
using agent::testing::TempDir;

using agent::testing::Logs;

struct RefusedCase {
  const char* name;
  std::string file;  // the text, or "@fifo", "@past-cap" or a device path starting with "/"
  const char* line;  // the start of the console line, before the path
};

class AgentConfigRefused : public ::testing::TestWithParam<RefusedCase> {};

// Each file ends the start with status 1 and its load line, at once, and no byte of the token
// or of a number given for it reaches either output.
TEST_P(AgentConfigRefused, AtOnceWithoutQuotingTheFile) {
  const RefusedCase& c = GetParam();
  TempDir dir;
  std::string path = dir / "cfg.json";
  if (c.file == "@fifo") {
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  } else if (c.file == "@past-cap") {
    agent::testing::WriteFile(path, R"({"transfer": {"token": "s3cr3t-upload-token-0123456789"}})" +
                                        std::string(kMaxConfigBytes, ' '));
  } else if (c.file.front() == '/') {
    path = c.file;
  } else {
    agent::testing::WriteFile(path, c.file);
  }
  auto start = std::chrono::steady_clock::now();
  Process p({AGENT_BINARY, "-c", path}, dir.path());
  EXPECT_EQ(p.ExitStatus(std::chrono::seconds(20)), 1) << p.err();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_NE(p.err().find(std::string(c.line) + path + " fail: "), std::string::npos) << p.err();
  for (const std::string& out : {p.out(), p.err()}) {
    EXPECT_EQ(out.find("upload-token"), std::string::npos) << out;
    EXPECT_EQ(out.find("87346529"), std::string::npos) << out;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "log"));
}

const char* const kParseLine = "[ERROR][config][LoadConfig] parse config file: ";
const char* const kReadLine = "[ERROR][config][LoadConfig] read config file: ";

INSTANTIATE_TEST_SUITE_P(
    Cases, AgentConfigRefused,
    ::testing::Values(
        RefusedCase{"TokenAsNumber", R"({"transfer": {"token": 8734652987346598}})", kParseLine},
        RefusedCase{"TokenAsFraction", R"({"transfer": {"token": 8734652987346598.5}})", kParseLine},
        RefusedCase{"LetterAfterToken", R"({"transfer": {"token": "s3cr3t-upload-token-0123456789"x}})", kParseLine},
        RefusedCase{"TokenNeverClosed", R"({"transfer": {"token": "s3cr3t-upload-token-0123456789)", kParseLine},
        RefusedCase{"BadEscapeInToken", R"({"transfer": {"token": "s3cr3t-upload-token-0123456789\x"}})", kParseLine},
        RefusedCase{"PortAboveRange",
                    R"({"http": {"enabled": true, "listen_port": 70000}, "transfer": {"token": "s3cr3t-upload-token-0123456789"}})",
                    kParseLine},
        RefusedCase{"PortBelowRange", R"({"http": {"enabled": true, "listen_port": -1}})", kParseLine},
        RefusedCase{"EndlessDevice", "/dev/zero", kReadLine},
        RefusedCase{"PipeWithoutWriter", "@fifo", kReadLine},
        RefusedCase{"PastTheCap", "@past-cap", kReadLine}),
    [](const auto& info) { return std::string(info.param.name); });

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
    "transfer": {"addr": ")" + peer.address() + R"(", "interval": 30, "timeout": 5, "token": ")" + token + R"("},
    "log": {"logdir": ")" + logdir + R"(", "logprefix": "agent-log-prefix_", "loglevel": "INFO", "logretention": 600}})");
  Process p({AGENT_BINARY, "-c", dir / "cfg.json"}, dir.path());
  ASSERT_TRUE(p.WaitForOutput("[main] start agent success\n", std::chrono::seconds(60))) << p.err();
  // The start line of "fatal.log" follows the success line.
  std::string fatal;
  ASSERT_TRUE(agent::testing::Eventually([&] { return !(fatal = agent::testing::ReadFile(logdir + "/fatal.log")).empty(); }));

  // The start line went to the configured directory, and nothing else into the working one.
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
                           R"(","gray":"","enabled":false,"interval":30,"timeout":5})"),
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

// Every period and deadline the agent takes in seconds from its file, at the largest number the
// file can hold: the agent starts, calls its servers with deadlines of at most a year, reports
// nothing to the sanitizers and stops on a signal.
TEST(AgentHugeDurations, StartCallsAndStopWithoutOverflow) {
  agent::testing::ZkServer zk;
  ASSERT_TRUE(zk.ready());
  testpeer::Peer peer;
  ASSERT_TRUE(peer.start_status().ok());
  {
    agent::testing::ZkAdmin admin(zk.connStr());
    ASSERT_TRUE(admin.Create("/huge/transfer/peer-1", EncodedNameNode("127.0.0.1", peer.port())));
    ASSERT_TRUE(admin.Create("/huge/heartbeat/peer-1", EncodedNameNode("127.0.0.1", peer.port())));
  }
  const std::string huge = "9223372036854775807";
  TempDir dir;
  int port = agent::testing::FreeLoopbackPort();
  agent::testing::WriteFile(dir / "cfg.json", R"({"ip": "127.0.0.2", "zk": ")" + zk.connStr() + R"(",
    "heartbeat": {"ns": "/huge/heartbeat", "interval": )" + huge + R"(, "timeout": )" + huge +
                                                  R"(, "alive_interval": )" + huge + R"(},
    "transfer": {"ns": "/huge/transfer", "enabled": true, "interval": )" + huge + R"(, "timeout": )" + huge +
                                                  R"(, "token": "an-upload-token-of-the-deployment-0123456789"},
    "interval": {"cpu": )" + huge + R"(, "net": )" + huge + R"(, "mem": )" + huge + R"(, "load": )" + huge +
                                                  R"(, "diskio": )" + huge + R"(, "agent": )" + huge + R"(},
    "log": {"logdir": ")" + (dir / "log") + R"(", "logprefix": "agent_", "loglevel": "INFO", "logretention": )" +
                                                  huge + R"(},
    "limit": {"cpu_disable": true, "memory_disable": true},
    "http": {"enabled": true, "listen_port": )" + std::to_string(port) + R"(},
    "package": {"size": 100, "frequency": )" + huge + R"(, "queuelen": 1000},
    "resend": {"enabled": true, "splittime": )" + huge + R"(, "retentiontime": )" + huge +
                                                  R"(, "datadir": ")" + (dir / "resend") + R"("}})");
  Process p({AGENT_BINARY, "-c", dir / "cfg.json"}, dir.path());
  ASSERT_TRUE(p.WaitForOutput("[main] start agent success\n", std::chrono::seconds(60))) << p.err();
  ASSERT_TRUE(agent::testing::Eventually([&] { return p.Catches({SIGTERM}); })) << p.err();

  httplib::Client local("127.0.0.1", port);
  auto up = local.Post("/api/update", R"([{"Metric":"agent.test.value","Endpoint":"127.0.0.2","Value":1}])",
                       "application/json");
  ASSERT_TRUE(up);
  EXPECT_EQ(up->body, "success");
  ASSERT_TRUE(peer.WaitForCalls(testpeer::Method::kKernelLogConf, 1, std::chrono::seconds(10)));
  auto now = std::chrono::system_clock::now();
  for (testpeer::Method m : {testpeer::Method::kUpdate, testpeer::Method::kKernelLogConf}) {
    auto calls = peer.Calls(m);
    ASSERT_FALSE(calls.empty()) << testpeer::MethodName(m);
    EXPECT_GT(calls.front().deadline, now + std::chrono::hours(24 * 360)) << testpeer::MethodName(m);
    EXPECT_LT(calls.front().deadline, now + std::chrono::hours(24 * 370)) << testpeer::MethodName(m);
  }

  p.Signal(SIGTERM);
  EXPECT_EQ(p.ExitStatus(), 0) << p.err();
  EXPECT_EQ(p.err().find("runtime error"), std::string::npos) << p.err();
  EXPECT_EQ(p.err().find("Sanitizer"), std::string::npos) << p.err();
}

}  // namespace
}  // namespace agent::config
