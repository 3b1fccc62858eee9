// The agent binary's bare-metal relay: on its real address inside a network namespace of the
// test's own, and its failure, logged, on a host that does not own that address.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "netns.h"
#include "process.h"
#include "testpeer/peer.h"
#include "testutil.h"
#include "zk_server.h"
#include "test_paths.h"
#include "http/http_testutil.h"
#include "http/source_client.h"

namespace agent::http {
namespace {

using agent::testing::From;

using agent::testing::Process;
using agent::testing::TempDir;

using agent::testing::Logs;

// Builds the agent's configuration: its ip, the cpu and memory limits switched off, and the
// transfer peer's address with a 5 s timeout. The peer's address is empty when none is given. It
// also sets a log directory the test reads back and the HTTP API on the given port.
std::string Config(const std::string& ip, int port, const std::string& logdir, const std::string& transfer = "") {
  return R"({"ip": ")" + ip + R"(", "limit": {"cpu_disable": true, "memory_disable": true},
    "package": {"size": 100, "frequency": 5, "queuelen": 1000},
    "transfer": {"addr": ")" + transfer + R"(", "timeout": 5},
    "log": {"logdir": ")" + logdir + R"(", "loglevel": "INFO"},
    "http": {"enabled": true, "listen_port": )" + std::to_string(port) + "}}";
}

TEST(AgentRelay, ServesTheMiniHostOnTheLinkAddressAndNoOneElse) {
  constexpr int kPort = 18080;  // the namespace is the test's own: nothing else listens there
  // InNetNamespace runs the lambda with the three addresses on hand. It returns a reason when it
  // cannot make the namespace, so an empty result means the lambda ran.
  std::string skip = agent::testing::InNetNamespace(
      {"192.168.101.1/32", "192.168.101.2/32", "10.1.2.3/32"}, [&] {
        testpeer::Peer peer;
        ASSERT_TRUE(peer.start_status().ok()) << peer.start_status().message();
        TempDir dir;
        agent::testing::WriteFile(dir / "cfg.json", Config("10.1.2.3", kPort, dir / "log", peer.address()));
        Process agent({AGENT_BINARY, "-c", dir / "cfg.json"}, dir.path());
        ASSERT_TRUE(agent.WaitForOutput("[main] start agent success\n", std::chrono::seconds(60))) << agent.err();

        auto link = From("192.168.101.2", "192.168.101.1", kPort);
        auto res = link.Get("/host");
        ASSERT_TRUE(res) << agent.err();
        EXPECT_EQ(res->status, 200);
        // /host answers with the agent's configured ip as a JSON string.
        EXPECT_EQ(res->body, "\"10.1.2.3\"");

        std::string body = R"({"SessionId":"mini-host-session-in-namespace","Token":"mini-host-token-1234",)"
                           R"("MetricValues":[)";
        for (int i = 0; i < 50; ++i)
          body += std::string(i ? "," : "") + R"({"Metric":"mini.host.metric","Endpoint":"mini-host-)" +
                  std::to_string(i) + R"(","Value":1,"Timestamp":1700000000})";
        body += "]}";
        res = link.Post("/upload", body, "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200) << res->body;
        EXPECT_EQ(res->body, R"({"Message":"ok","RetCode":0,"SessionId":"mini-host-session-in-namespace","Total":50})");
        auto sent = peer.Updates();
        ASSERT_EQ(sent.size(), 1u);
        // All 50 relayed points go to the peer in a single update, whose ip is the agent's ip with
        // a -minihost suffix.
        EXPECT_EQ(sent[0].ip(), "10.1.2.3-minihost");
        EXPECT_EQ(sent[0].metricvalues_size(), 50);

        // A peer off the link, though it reaches the address, is not answered.
        auto outside = From("10.1.2.3", "192.168.101.1", kPort);
        res = outside.Get("/host");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 404);
        // It is answered before any of its request is read: in one piece, all of it is sent.
        agent::testing::RawConn stranger("192.168.101.1", kPort, "10.1.2.3");
        // Head and 50-point body go out in one send, so the 404 must come without the body being
        // read as a request. The update count staying at 1 shows nothing from this peer was
        // forwarded.
        ASSERT_TRUE(stranger.Send("POST /upload HTTP/1.1\r\nHost: relay\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body));
        EXPECT_EQ(agent::testing::StatusOf(stranger.ReadAnswer()), 404);
        EXPECT_TRUE(stranger.ClosedWithin(std::chrono::seconds(5)));
        EXPECT_EQ(peer.CallCount(testpeer::Method::kUpdate), 1);

        // Each listener serves its own routes.
        res = link.Get("/api/version");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 404);
        res = link.Get("/debug/pprof/");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 404);
        // Both loopback and the agent's own ip reach the local listener, which serves /api/version
        // but not /upload.
        for (const char* host : {"127.0.0.1", "10.1.2.3"}) {
          httplib::Client local(host, kPort);
          res = local.Post("/upload", body, "application/json");
          ASSERT_TRUE(res) << host;
          EXPECT_EQ(res->status, 404) << host;
          res = local.Get("/api/version");
          ASSERT_TRUE(res) << host;
          EXPECT_EQ(res->status, 200) << host;
        }
        // A relay that started logs no BareMetal failure.
        EXPECT_EQ(Logs(dir / "log").find("BareMetal failed"), std::string::npos);

        // The agent is signalled only once it catches SIGTERM, so the signal ends it through its
        // handler with status 0.
        ASSERT_TRUE(agent::testing::Eventually([&] { return agent.Catches({SIGTERM}); }));
        agent.Signal(SIGTERM);
        EXPECT_EQ(agent.ExitStatus(), 0) << agent.err();
      });
  // The skip is decided after InNetNamespace returns, because the lambda runs inside that call.
  if (!skip.empty()) GTEST_SKIP() << "no network namespace: " << skip;
}

TEST(AgentRelay, WithoutTheLinkAddressTheFailureIsLoggedTwiceAndTheAgentRuns) {
  {
    // Binding sends nothing; it only tells whether this host owns the address.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "192.168.101.1", &a.sin_addr);
    // Binding fails on an address this host does not own. If it succeeds, the relay could listen
    // and the expected errors would never be logged.
    bool owned = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (owned) GTEST_SKIP() << "this host owns 192.168.101.1";
  }
  TempDir dir;
  int port = agent::testing::FreeLoopbackPort();
  agent::testing::WriteFile(dir / "cfg.json", Config("127.0.0.2", port, dir / "log"));
  Process p({AGENT_BINARY, "-c", dir / "cfg.json"}, dir.path());
  ASSERT_TRUE(p.WaitForOutput("[main] start agent success\n", std::chrono::seconds(60))) << p.err();
  const std::string relay = "192.168.101.1:" + std::to_string(port);
  const std::string first = "[ERROR][http][startHttp4BareMetal] http server listen " + relay +
                            " failed, err: listen tcp " + relay + ": Cannot assign requested address\n";
  const std::string second = "[ERROR][http][StartHttp] listen address: 127.0.0.2:" + std::to_string(port) +
                             " for BareMetal failed, err: listen tcp " + relay + ": Cannot assign requested address\n";
  std::string logs;
  // Logs are written while the agent runs, so the StartHttp line is waited for. The
  // startHttp4BareMetal line is expected to be present by then.
  EXPECT_TRUE(agent::testing::Eventually([&] {
    logs = Logs(dir / "log");
    return logs.find(second) != std::string::npos;
  }));
  EXPECT_NE(logs.find(first), std::string::npos) << logs;
  // The loopback API still answers after the relay failed, so that failure leaves the agent
  // running.
  httplib::Client local("127.0.0.1", port);
  auto res = local.Get("/api/version");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  ASSERT_TRUE(agent::testing::Eventually([&] { return p.Catches({SIGTERM}); }));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.ExitStatus(), 0) << p.err();
}

}  // namespace
}  // namespace agent::http
