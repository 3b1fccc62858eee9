// The agent binary's local API: served on loopback and on the host address, with the routes that
// change the running agent on loopback only; a port that cannot be taken ends the agent.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "process.h"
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

}  // namespace
}  // namespace agent::http
