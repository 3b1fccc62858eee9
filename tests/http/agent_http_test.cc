// The agent binary's local API: served on loopback and on the host address, with the routes that
// change the running agent on loopback only; a port that cannot be taken ends the agent.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <string>

#include "http/server.h"
#include "process.h"
#include "testpeer/peer.h"
#include "testutil.h"
#include "zk_server.h"
#include "test_paths.h"

namespace agent::http {
namespace {

using agent::testing::Process;
using agent::testing::TempDir;

std::string Config(int port) {
  return R"({"ip": "127.0.0.2", "limit": {"cpu_disable": true, "memory_disable": true},
             "package": {"size": 100, "frequency": 5, "queuelen": 1000},
             "http": {"enabled": true, "listen_port": )" +
         std::to_string(port) + "}}";
}

TEST(HttpAgent, ServesBothListenersWithLoopbackOnlyRoutes) {
  TempDir dir;
  int port = agent::testing::FreeLoopbackPort();
  agent::testing::WriteFile(dir / "cfg.json", Config(port));
  Process p({AGENT_BINARY, "-c", dir / "cfg.json"}, dir.path());
  ASSERT_TRUE(p.WaitForOutput("[main] start agent success\n", std::chrono::seconds(60))) << p.err();
  httplib::Client local("127.0.0.1", port), host("127.0.0.2", port);
  auto v = local.Get("/api/version");
  ASSERT_TRUE(v) << p.err();
  EXPECT_EQ(v->status, 200);
  EXPECT_NE(v->body.find("\"version\":\"2.4.2\""), std::string::npos) << v->body;
  auto hv = host.Get("/api/version");
  ASSERT_TRUE(hv);
  EXPECT_EQ(hv->status, 200);
  for (const char* path : {"/debug/zk", "/debug/pprof/", "/debug/pprof/threads"}) {
    auto r = host.Get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << path;
  }
  auto update = host.Post("/api/update", R"([{"Metric":"m","Endpoint":"e","Value":1}])", "application/json");
  ASSERT_TRUE(update);
  EXPECT_EQ(update->status, 404);
  // The program's own functions are named in the thread stacks.
  auto stacks = local.Get("/debug/pprof/threads");
  ASSERT_TRUE(stacks);
  EXPECT_EQ(stacks->status, 200);
  EXPECT_NE(stacks->body.find("agent::"), std::string::npos) << stacks->body.substr(0, 2000);
  ASSERT_TRUE(agent::testing::Eventually([&] { return p.Catches({SIGTERM}); }));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.ExitStatus(), 0);
}

TEST(HttpAgent, TakenPortEndsTheAgentWithStatusOne) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  TempDir dir;
  agent::testing::WriteFile(dir / "cfg.json", Config(ntohs(a.sin_port)));
  Process p({AGENT_BINARY, "-c", dir / "cfg.json"}, dir.path());
  EXPECT_EQ(p.ExitStatus(), 1);
  EXPECT_NE(p.err().find("[ERROR][http][StartHttp]"), std::string::npos) << p.err();
  ::close(fd);
}

// An agent whose address is the loopback one, written in its file or found through a ZooKeeper
// on this host, serves its API there, once, and runs.
TEST(HttpAgent, LoopbackAddressIsServedOnceAndTheAgentRuns) {
  agent::testing::ZkServer zk;
  ASSERT_TRUE(zk.ready());
  for (const std::string ip : {"127.0.0.1", ""}) {
    SCOPED_TRACE("ip \"" + ip + "\"");
    TempDir dir;
    int port = agent::testing::FreeLoopbackPort();
    agent::testing::WriteFile(dir / "cfg.json", R"({"ip": ")" + ip + R"(", "zk": ")" + zk.connStr() + R"(",
        "heartbeat": {"ns": "/loopback-agent/heartbeat", "timeout": 5},
        "limit": {"cpu_disable": true, "memory_disable": true},
        "package": {"size": 100, "frequency": 5, "queuelen": 1000},
        "log": {"logdir": ")" + (dir / "log") + R"(", "loglevel": "INFO"},
        "http": {"enabled": true, "listen_port": )" + std::to_string(port) + "}}");
    Process p({AGENT_BINARY, "-c", dir / "cfg.json"}, dir.path(),
              {"AGENT_TEST_SSHD_CONFIG=" + (dir / "no-sshd_config")});
    ASSERT_TRUE(p.WaitForOutput("[main] start agent success\n", std::chrono::seconds(60))) << p.err();
    if (ip.empty()) {
      EXPECT_NE(p.err().find("[INFO][config][InitLocalIp] get local ip success: 127.0.0.1\n"), std::string::npos)
          << p.err();
    }
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    EXPECT_NE(p.err().find("[INFO][http][StartHttp] http listening " + addr + " " + addr + "\n"), std::string::npos)
        << p.err();
    httplib::Client local("127.0.0.1", port);
    auto v = local.Get("/api/version");
    ASSERT_TRUE(v) << p.err();
    EXPECT_EQ(v->status, 200);
    EXPECT_NE(v->body.find("\"status\":\"running\",\"version\":\"2.4.2\""), std::string::npos) << v->body;
    // The one listener is the loopback one, with the routes only loopback has.
    auto stacks = local.Get("/debug/pprof/threads");
    ASSERT_TRUE(stacks);
    EXPECT_EQ(stacks->status, 200);
    EXPECT_EQ(p.err().find("[ERROR][http][StartHttp]"), std::string::npos) << p.err();
    ASSERT_TRUE(agent::testing::Eventually([&] { return p.Catches({SIGTERM}); }));
    p.Signal(SIGTERM);
    EXPECT_EQ(p.ExitStatus(), 0) << p.err();
  }
}

// A forwarded upload as large as the host listener takes: the agent's peak resident memory while
// it reads, decodes, checks and forwards it stays under ten times the body.
TEST(HttpAgent, UploadAtTheBodyLimitPeaksUnderTenTimesItsSize) {
  testpeer::Peer peer;
  ASSERT_TRUE(peer.start_status().ok());
  TempDir dir;
  int port = agent::testing::FreeLoopbackPort();
  agent::testing::WriteFile(dir / "cfg.json", R"({"ip": "127.0.0.2",
      "limit": {"cpu_disable": true, "memory_disable": true},
      "package": {"size": 100, "frequency": 5, "queuelen": 1000},
      "log": {"logdir": ")" + (dir / "log") + R"(", "loglevel": "INFO"},
      "transfer": {"addr": ")" + peer.address() + R"(", "timeout": 60, "token": "agent-token"},
      "http": {"enabled": true, "listen_port": )" + std::to_string(port) + "}}");
  // The allocator of a sanitized build keeps freed memory aside to catch late uses; that is not
  // what the agent holds.
  Process p({AGENT_BINARY, "-c", dir / "cfg.json"}, dir.path(),
            {"ASAN_OPTIONS=quarantine_size_mb=0:thread_local_quarantine_size_kb=0"});
  ASSERT_TRUE(p.WaitForOutput("[main] start agent success\n", std::chrono::seconds(60))) << p.err();

  std::string body = R"({"SessionId":"memory-session-0001","Ip":"10.1.2.3","Token":"caller-token","MetricValues":[)";
  int n = 0;
  for (;; ++n) {
    std::string rec = R"({"Metric":"app.service.latency.p)" + std::to_string(n % 100) +
                      R"(","Endpoint":"web-frontend-)" + std::to_string(n) + R"(.example","Tags":"dc=east,rack=r)" +
                      std::to_string(n % 40) + R"(","Value":)" + std::to_string(n % 977) + R"(.25,"Timestamp":)" +
                      std::to_string(1700000000 + n) + R"(,"MetricType":"gauge","Frequency":60})";
    if (body.size() + rec.size() + 3 > kHostBodyLimit) break;
    body += (n ? "," : "") + rec;
  }
  body += "]}";
  body.append(kHostBodyLimit - body.size(), ' ');
  ASSERT_EQ(body.size(), kHostBodyLimit);

  httplib::Client host("127.0.0.2", port);
  host.set_read_timeout(120, 0);
  // What the first forward sets up once (its channel, the runtime's threads) is not the body's.
  auto warm = host.Post("/api/upload", R"({"Token":"caller-token","MetricValues":[{"Metric":"a.b.c","Endpoint":"e",)"
                                       R"("Timestamp":1700000000}]})", "application/json");
  ASSERT_TRUE(warm);
  ASSERT_EQ(warm->status, 200) << warm->body;
  const int64_t before = agent::testing::StatusBytes(p.pid(), "VmRSS");
  ASSERT_GT(before, 0);
  // The peak so far is forgotten: from here VmHWM is this request's.
  std::ofstream("/proc/" + std::to_string(p.pid()) + "/clear_refs") << "5";
  auto res = host.Post("/api/upload", body, "application/json");
  ASSERT_TRUE(res) << p.err();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"Message":"ok","RetCode":0,"SessionId":"memory-session-0001","Total":)" +
                           std::to_string(n) + "}");
  EXPECT_EQ(peer.ReceivedPoints(testpeer::Method::kUpdate), n + 1);
  const int64_t peak = agent::testing::StatusBytes(p.pid(), "VmHWM") - before;
  EXPECT_LT(peak, 10 * static_cast<int64_t>(body.size()))
      << "peak " << peak / 1e6 << " MB above " << before / 1e6 << " MB for a body of " << body.size() / 1e6 << " MB";
  std::cout << "peak " << peak / 1e6 << " MB above " << before / 1e6 << " MB for " << body.size() / 1e6 << " MB: "
            << static_cast<double>(peak) / body.size() << "x\n";
  p.Signal(SIGTERM);
}

}  // namespace
}  // namespace agent::http
