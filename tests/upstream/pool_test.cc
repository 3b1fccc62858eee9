/*
 * Tests gRPC target handling, the connection pool and the choice of heartbeat connection.
 * ValidateTarget, TargetHost and JoinHostPort check, split and build host:port targets, with IPv6
 * hosts in brackets. GrpcCache counts a connection as held (0 idle) while a caller has it. It
 * returns the connection to the pool on GrpcConn::Close, and it may give an idle connection to a
 * caller who asked for another address. SweepOnce drops addresses that a name-service listing no
 * longer holds. GetOneHbsConn draws on the process-wide HbsGrpcCache, choosing among "heartbeatns"
 * by the configured ip on a hash ring.
 */
#include "upstream/pool.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "common/http_client.h"
#include "config/config.h"
#include "nameservice/container.h"
#include "upstream/dial.h"
#include "name_node.h"
#include "zk_server.h"

namespace agent::upstream {
namespace {

using agent::testing::NameNode;

TEST(ValidateTarget, HostAndNumericPortOnly) {
  struct Case {
    const char* target;
    bool ok;
  };
  const Case cases[] = {
      {"127.0.0.1:8433", true},  {"transfer-1.example:80", true}, {"[::1]:8433", true},
      {"127.0.0.1", false},      {"127.0.0.1:", false},           {":8433", false},
      {"127.0.0.1:84a3", false}, {"127.0.0.1:0", false},          {"127.0.0.1:65536", false},
      {"unix:/tmp/s", false},    {"unix:///tmp/s:80", false},     {"dns:///h:80", false},
      {"a b:80", false},         {"[::1:80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidateTarget(c.target).ok(), c.ok) << c.target;
}

TEST(DialTarget, LoopbackIsDecidedFromTheTargetsHost) {
  const struct {
    const char* target;
    const char* host;
    bool loopback;
  } cases[] = {
      {"127.0.0.1:8433", "127.0.0.1", true},
      {"127.9.8.7:1", "127.9.8.7", true},
      {"localhost:50051", "localhost", true},
      {"LOCALHOST:50051", "LOCALHOST", true},
      {"[::1]:50051", "[::1]", true},
      {"10.1.2.3:8433", "10.1.2.3", false},
      {"[2001:db8::1]:80", "[2001:db8::1]", false},
      {"transfer.test:8433", "transfer.test", false},
      {"127.0.0.1.test:80", "127.0.0.1.test", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TargetHost(c.target), c.host) << c.target;
    // TargetHost keeps an IPv6 host's brackets, and IsLoopbackHost accepts that bracketed form;
    // any 127.x.x.x address and LOCALHOST in any case count as loopback, while the name
    // 127.0.0.1.test does not.
    EXPECT_EQ(common::IsLoopbackHost(TargetHost(c.target)), c.loopback) << c.target;
  }
}

TEST(DialTarget, JoinHostPortBracketsAnIPv6Host) {
  const struct {
    const char* host;
    int64_t port;
    const char* target;
  } cases[] = {
      {"127.0.0.1", 8433, "127.0.0.1:8433"},
      {"transfer-1.example.com", 80, "transfer-1.example.com:80"},
      {"::1", 7001, "[::1]:7001"},
      {"fd00:1234:5678:9abc::10", 65535, "[fd00:1234:5678:9abc::10]:65535"},
      {"::ffff:10.1.2.3", 1, "[::ffff:10.1.2.3]:1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JoinHostPort(c.host, c.port), c.target);
    EXPECT_TRUE(ValidateTarget(JoinHostPort(c.host, c.port)).ok()) << c.target;
  }
}

TEST(GrpcCache, NewConnectionIsPooledOnCloseAndServesAnyAddress) {
  GrpcCache pool;
  auto a = pool.GetOneConn("127.0.0.1:18433");
  ASSERT_TRUE(a.conn) << a.err.message();
  EXPECT_TRUE(a.isNew);
  // A newly dialled connection has no pooled address.
  EXPECT_EQ(a.pooledAddr, "");
  EXPECT_EQ(pool.GetConnNums(), (std::map<std::string, int>{{"127.0.0.1:18433", 0}}));
  // Close takes the connection by move; afterwards it counts as one idle connection under its
  // address.
  GrpcConn::Close(std::move(a.conn));
  EXPECT_EQ(pool.GetConnNums(), (std::map<std::string, int>{{"127.0.0.1:18433", 1}}));

  // Another caller asking for another server gets the idle one, and learns whose it is.
  auto b = pool.GetOneConn("127.0.0.2:18433");
  ASSERT_TRUE(b.conn);
  EXPECT_FALSE(b.isNew);
  // pooledAddr and addr name the address the connection was dialled to, not the one asked for.
  EXPECT_EQ(b.pooledAddr, "127.0.0.1:18433");
  EXPECT_EQ(b.conn->addr, "127.0.0.1:18433");
  // Held connections are counted as none idle, and have no time stamps to show.
  EXPECT_EQ(pool.GetConnNums().at("127.0.0.1:18433"), 0);
  EXPECT_TRUE(pool.GetConnInfo().empty());
  GrpcConn::Close(std::move(b.conn));
  auto info = pool.GetConnInfo();
  ASSERT_EQ(info.count("127.0.0.1:18433"), 1u);
  ASSERT_EQ(info["127.0.0.1:18433"].size(), 1u);
  // Only the length of the time stamp is compared, against the 19-character form "YYYY-MM-DD
  // hh:mm:ss".
  EXPECT_EQ(info["127.0.0.1:18433"][0].size(), std::string("2026-01-01 00:00:00").size());
}

TEST(GrpcCache, UnhealthyIdleConnectionIsReplacedByADialOfTheCallersAddress) {
  GrpcCache pool;
  // A free loopback port has no listener, so the channel dialled to it can only fail.
  std::string dead = "127.0.0.1:" + std::to_string(agent::testing::FreeLoopbackPort());
  auto a = pool.GetOneConn(dead);
  ASSERT_TRUE(a.conn);
  // The channel is kept so its state can still be watched after the connection goes back to the
  // pool.
  auto ch = a.conn->C;
  GrpcConn::Close(std::move(a.conn));
  ASSERT_EQ(pool.GetConnNums().at(dead), 1);
  // Let it try and fail while idle in the pool.
  auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(10);
  // GetState(true) makes the channel try to connect; the loop waits, in 200 ms steps and for at
  // most 10 s, until it reports TRANSIENT_FAILURE.
  while (ch->GetState(true) != GRPC_CHANNEL_TRANSIENT_FAILURE && std::chrono::system_clock::now() < deadline)
    ch->WaitForStateChange(ch->GetState(false), std::chrono::system_clock::now() + std::chrono::milliseconds(200));
  ASSERT_EQ(ch->GetState(false), GRPC_CHANNEL_TRANSIENT_FAILURE);

  auto b = pool.GetOneConn("127.0.0.1:18434");
  ASSERT_TRUE(b.conn);
  EXPECT_TRUE(b.isNew);
  EXPECT_EQ(b.conn->addr, "127.0.0.1:18434");
  // The failed idle connection is not handed out, and its address is left with no idle connection.
  EXPECT_EQ(pool.GetConnNums().at(dead), 0);
}

TEST(GrpcCache, RefusedTargetIsNeitherDialledNorPooled) {
  GrpcCache pool;
  // ValidateTarget refuses this target, so no connection is made and no address entry is added to
  // the pool.
  auto g = pool.GetOneConn("unix:/tmp/agent.sock");
  EXPECT_FALSE(g.conn);
  EXPECT_FALSE(g.err.ok());
  EXPECT_TRUE(pool.GetConnNums().empty());
}

TEST(GrpcCache, SweepDropsAddressesTheNameServiceNoLongerLists) {
  nameservice::nameContainer().SetNameBatch("sweeptestns", {"/s/1"}, {NameNode("127.0.0.2", 18433)});
  GrpcCache pool;
  // Two requests for the same address give two connections: one stays held and one goes back idle.
  auto held = pool.GetConnFor("127.0.0.1:18433");
  auto idle = pool.GetConnFor("127.0.0.1:18433");
  auto kept = pool.GetConnFor("127.0.0.2:18433");
  ASSERT_TRUE(held.conn && idle.conn && kept.conn);
  GrpcConn::Close(std::move(idle.conn));
  GrpcConn::Close(std::move(kept.conn));

  pool.SweepOnce("sweeptestns");
  EXPECT_EQ(pool.GetConnNums(), (std::map<std::string, int>{{"127.0.0.2:18433", 1}}));
  // The connection a caller held while its address was dropped is closed on hand-back.
  GrpcConn::Close(std::move(held.conn));
  EXPECT_EQ(pool.GetConnNums(), (std::map<std::string, int>{{"127.0.0.2:18433", 1}}));

  // With no instance at all the sweep only logs.
  pool.SweepOnce("sweeptest-unknown-ns");
  EXPECT_EQ(pool.GetConnNums(), (std::map<std::string, int>{{"127.0.0.2:18433", 1}}));
}

TEST(GrpcCache, HeartbeatConnectionFollowsTheRingForTheConfiguredIp) {
  nameservice::nameContainer().SetNameBatch("heartbeatns", {"/h/1", "/h/2"},
                                            {NameNode("127.0.0.1", 9001), NameNode("127.0.0.1", 9002)});
  auto cfg = config::ParseConfig(R"({"ip": "10.0.0.5"})");
  ASSERT_TRUE(cfg.ok());
  config::Holder().Install(cfg.value(), "");
  auto g = GetOneHbsConn();
  ASSERT_TRUE(g.conn) << g.err.message();
  EXPECT_EQ(g.conn->addr, "127.0.0.1:9002");
  // A configuration update takes effect on the next GetOneHbsConn, with nothing else done in
  // between.
  config::Holder().Update([](config::GlobalConfig& c) { c.Ip = "10.0.0.6"; });
  auto h = GetOneHbsConn();
  ASSERT_TRUE(h.conn);
  EXPECT_EQ(h.conn->addr, "127.0.0.1:9001");

  nameservice::nameContainer().ClearNameValues("heartbeatns");
  // With the listing cleared, no connection is returned and an error is set.
  auto none = GetOneHbsConn();
  EXPECT_FALSE(none.conn);
  EXPECT_FALSE(none.err.ok());
}

// A name node that holds an IPv6 address is dialled, pooled and kept by the sweep in the form
// the dialler takes.
TEST(GrpcCache, IPv6InstanceIsDialledAndSweptInBrackets) {
  nameservice::nameContainer().SetNameBatch("heartbeatns", {"/h/6"}, {NameNode("::1", 9006)});
  auto cfg = config::ParseConfig(R"({"ip": "10.0.0.5"})");
  ASSERT_TRUE(cfg.ok());
  config::Holder().Install(cfg.value(), "");
  // The name service yields the address already bracketed, the same key the pool uses, so the
  // sweep keeps it.
  auto all = GetAllServiceAddr("heartbeatns");
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all.value(), std::set<std::string>{"[::1]:9006"});
  auto g = GetOneHbsConn();
  ASSERT_TRUE(g.conn) << g.err.message();
  EXPECT_EQ(g.conn->addr, "[::1]:9006");
  GrpcConn::Close(std::move(g.conn));
  HbsGrpcCache().SweepOnce("heartbeatns");
  EXPECT_EQ(HbsGrpcCache().GetConnNums(), (std::map<std::string, int>{{"[::1]:9006", 1}}));
  // The shared pool and listing are emptied again, so later tests start without them.
  HbsGrpcCache().ClearConn({"[::1]:9006"});
  nameservice::nameContainer().ClearNameValues("heartbeatns");
}

}  // namespace
}  // namespace agent::upstream
