/*
 * Tests Peer, an in-process gRPC server for the Transfer and HeartBeater services that tests can
 * script with failures, delays and fixed answers, and that counts and records each call. The
 * CONNECT proxy is also tested, along with the standalone peer program: its printed lines, its
 * exit on SIGTERM, its listen-address checks and its ZooKeeper registration. All clients dial
 * loopback with proxy variables cleared. Each Peer counts calls, points and failures per method
 * until Clear() is called; stopping and restarting keeps the counts.
 */
#include "testpeer/peer.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "connect_proxy.h"
#include "name_node.h"
#include "process.h"
#include "proto/clients.h"
#include "test_paths.h"
#include "zk_server.h"

namespace agent::testpeer {
namespace {

using namespace std::chrono_literals;
using google::protobuf::util::MessageDifferencer;

// gRPC reads these variables, so clearing them keeps channels dialling the peer directly.
void UnsetProxies() {
  for (const char* v : {"http_proxy", "https_proxy", "grpc_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY"})
    ::unsetenv(v);
}

// A channel of its own (not shared with other channels to the same address) unless told otherwise.
std::shared_ptr<grpc::Channel> Dial(const std::string& addr, grpc::ChannelArguments args = proto::BaseChannelArguments()) {
  // Without a local pool, two channels to one address could share a connection. The connection
  // test checks that two clients show different peers.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel(addr, grpc::InsecureChannelCredentials(), args);
}

// The deadline is absolute from the time of the call. The server sees about 10 s left, which one
// test checks.
std::unique_ptr<grpc::ClientContext> Ctx(std::chrono::milliseconds timeout = 10s) {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + timeout);
  return ctx;
}

// Point i carries tag core=i and value 3.5+i. A count of zero gives a request with no points.
tarvik3::TransferRequest Batch(const std::string& session, int points) {
  tarvik3::TransferRequest req;
  req.set_sessionid(session);
  req.set_ip("10.1.2.3");
  req.set_token("tok");
  for (int i = 0; i < points; ++i) {
    auto* p = req.add_metricvalues();
    p->set_metric("cpu.usage");
    p->set_endpoint("10.1.2.3");
    p->set_tags("core=" + std::to_string(i));
    p->set_value(3.5 + i);
    p->set_timestamp(1700000000);
    p->set_frequency(60);
  }
  return req;
}

// The fixture's Peer must have started; each case reads start_status first.
class TestPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    UnsetProxies();
    ASSERT_TRUE(peer_.start_status().ok()) << peer_.start_status().message();
  }
  Peer peer_;
};

TEST_F(TestPeer, FailsAsScriptedThenRecovers) {
  auto transfer = proto::NewTransferClient(Dial(peer_.address()));
  // The failure covers every method of the service until it is cleared, and its message is passed
  // to the client unchanged.
  peer_.SetFailure(Service::kTransfer, grpc::StatusCode::UNAVAILABLE, "transfer down");
  for (int i = 0; i < 2; ++i) {
    auto r = transfer.Update(Ctx().get(), Batch("s-fail", 3));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().message(), "rpc error: code = Unavailable desc = transfer down");
  }
  peer_.ClearFailure(Service::kTransfer);
  // Every point of the next answers is reported invalid, and the given latency is echoed back.
  peer_.SetTransferAnswer({.invalid = TransferAnswer::kAllPoints, .latency = 17});
  auto ok = transfer.Update(Ctx().get(), Batch("s-ok", 2));
  ASSERT_TRUE(ok.ok()) << ok.status().message();
  EXPECT_EQ(ok.value().total(), 2);
  EXPECT_EQ(ok.value().invalid(), 2);
  EXPECT_EQ(ok.value().latency(), 17);
  EXPECT_EQ(ok.value().message(), "ok");
  EXPECT_EQ(ok.value().sessionid(), "s-ok");
  // Three calls reached the server but only one was answered. Received points count the failed
  // calls too (3+3+2 = 8); accepted points count only the answered call (2).
  EXPECT_EQ(peer_.CallCount(Method::kUpdate), 3);
  EXPECT_EQ(peer_.AnsweredCount(Method::kUpdate), 1);
  EXPECT_EQ(peer_.ReceivedPoints(Method::kUpdate), 8);
  EXPECT_EQ(peer_.AcceptedPoints(Method::kUpdate), 2);
  auto calls = peer_.Calls(Method::kUpdate);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].code, grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(calls[2].code, grpc::StatusCode::OK);

  // A failure of one method for a counted number of calls leaves its service's other methods alone.
  auto hb = proto::NewHeartBeaterClient(Dial(peer_.address()));
  // The count of 1 fails only the first call; the second gets the scripted response whole.
  peer_.SetFailure(Method::kHeartbeatAlive, grpc::StatusCode::PERMISSION_DENIED, "not yours", 1);
  tarvik3::HeartbeatAliveResponse scripted;
  scripted.set_ip("scripted");
  scripted.set_count(99);
  peer_.SetResponse(scripted);
  tarvik3::HeartbeatAliveRequest alive;
  alive.set_count(7);
  EXPECT_EQ(hb.HeartbeatAlive(Ctx().get(), alive).status().message(),
            "rpc error: code = PermissionDenied desc = not yours");
  auto second = hb.HeartbeatAlive(Ctx().get(), alive);
  ASSERT_TRUE(second.ok()) << second.status().message();
  EXPECT_TRUE(MessageDifferencer::Equals(second.value(), scripted));
  tarvik3::ReportVersionRequest version;
  version.set_sessionid("v-1");
  auto reported = hb.ReportVersion(Ctx().get(), version);
  ASSERT_TRUE(reported.ok()) << reported.status().message();
  EXPECT_EQ(reported.value().sessionid(), "v-1");  // unscripted: echoes the session
}

TEST_F(TestPeer, RecordsWholeRequestsAndTellsConnectionsApart) {
  auto a = proto::NewTransferClient(Dial(peer_.address()));
  auto b = proto::NewTransferClient(Dial(peer_.address()));
  // A batch with no points is recorded like the others.
  std::vector<tarvik3::TransferRequest> sent = {Batch("first", 2), Batch("second", 1), Batch("third", 0)};
  auto ctx = Ctx();
  // Metadata goes on the first call only, which the checks below rely on.
  ctx->AddMetadata("x-test", "one");
  ASSERT_TRUE(a.Update(ctx.get(), sent[0]).ok());
  ASSERT_TRUE(b.Update(Ctx().get(), sent[1]).ok());
  ASSERT_TRUE(a.Update(Ctx().get(), sent[2]).ok());

  auto got = peer_.Updates();
  ASSERT_EQ(got.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i)
    EXPECT_TRUE(MessageDifferencer::Equals(got[i], sent[i])) << i << ": " << got[i].ShortDebugString();
  auto calls = peer_.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].peer.rfind("ipv4:127.0.0.1:", 0), 0u) << calls[0].peer;
  // Client a sends both of its calls on one connection. Client b has its own channel and so a
  // different peer address.
  EXPECT_EQ(calls[0].peer, calls[2].peer);
  EXPECT_NE(calls[0].peer, calls[1].peer);
  auto tag = calls[0].metadata.find("x-test");
  ASSERT_NE(tag, calls[0].metadata.end());
  EXPECT_EQ(tag->second, "one");
  EXPECT_EQ(calls[1].metadata.count("x-test"), 0u);
  // Roughly the 10 s deadline minus the time spent since the call was sent.
  auto left = calls[0].deadline - std::chrono::system_clock::now();
  EXPECT_GT(left, 5s);
  EXPECT_LT(left, 11s);
  // Accepted points are 2+1+0 = 3, so the wait returns true at once.
  EXPECT_TRUE(peer_.WaitForAcceptedPoints(3, 1s));

  // Clear drops the record and resets the counters.
  peer_.Clear();
  EXPECT_TRUE(peer_.Calls().empty());
  EXPECT_EQ(peer_.CallCount(Method::kUpdate), 0);
  EXPECT_EQ(peer_.AcceptedPoints(Method::kUpdate), 0);

  // Counting only: the numbers go on, no copies are kept.
  Peer counting(Peer::Options{.record = false});
  ASSERT_TRUE(counting.start_status().ok());
  auto c = proto::NewTransferClient(Dial(counting.address()));
  ASSERT_TRUE(c.Update(Ctx().get(), Batch("x", 5)).ok());
  EXPECT_EQ(counting.AcceptedPoints(Method::kUpdate), 5);
  EXPECT_TRUE(counting.Calls().empty());
}

TEST_F(TestPeer, RestartsOnTheSamePortAndRefusesWhatItMustNot) {
  const int port = peer_.port();
  ASSERT_GT(port, 0);
  EXPECT_EQ(peer_.address(), "127.0.0.1:" + std::to_string(port));
  // The port is held by peer_, so this start fails.
  Peer squatter(Peer::Options{.port = port});
  EXPECT_FALSE(squatter.start_status().ok());

  auto channel = Dial(peer_.address());
  auto transfer = proto::NewTransferClient(channel);
  ASSERT_TRUE(transfer.Update(Ctx().get(), Batch("before", 1)).ok());
  peer_.Stop();
  EXPECT_FALSE(peer_.running());
  // A short deadline makes the failed call return quickly.
  auto down = transfer.Update(Ctx(2s).get(), Batch("down", 1));
  ASSERT_FALSE(down.ok());
  EXPECT_NE(down.status().message().find("Unavailable"), std::string::npos) << down.status().message();

  // Start binds the same port again.
  ASSERT_TRUE(peer_.Start().ok());
  EXPECT_EQ(peer_.port(), port);
  auto ctx = Ctx();
  ctx->set_wait_for_ready(true);  // the channel is backing off after the failed call
  auto after = transfer.Update(ctx.get(), Batch("after", 1));
  ASSERT_TRUE(after.ok()) << after.status().message();
  // "before" and "after". The call made while stopped never reached the server, and the count kept
  // from before Stop carried through the restart.
  EXPECT_EQ(peer_.CallCount(Method::kUpdate), 2);

  // Non-loopback, wildcard, host names, IPv6 and the short form "127.1" are all refused, and
  // port() stays 0.
  for (const char* host : {"10.0.0.1", "0.0.0.0", "localhost", "::1", "127.1"}) {
    Peer outside(Peer::Options{.host = host});
    EXPECT_FALSE(outside.start_status().ok()) << host;
    EXPECT_EQ(outside.port(), 0) << host;
  }
  EXPECT_TRUE(IsLoopbackV4("127.3.4.5"));
}

TEST_F(TestPeer, HoldsHundredsOfCallsAtOnceAndLetsGoOnStop) {
  // Every Transfer call is now held 500 ms before it is answered.
  peer_.SetDelay(Service::kTransfer, 500ms);
  auto channel = Dial(peer_.address());
  // Held one at a time, 200 calls at 500 ms would take 100 s, far past each call's 8 s deadline.
  constexpr int kCalls = 200;
  std::vector<int> ok(kCalls, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; ++i)
    threads.emplace_back([&, i] {
      // Held one after another, or a dozen at a time, these calls would pass their deadline.
      ok[i] = proto::NewTransferClient(channel).Update(Ctx(8s).get(), Batch("c" + std::to_string(i), 10)).ok();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(ok.begin(), ok.end(), 1), kCalls);
  // 200 calls of 10 points each.
  EXPECT_EQ(peer_.AcceptedPoints(Method::kUpdate), 10 * kCalls);

  // A client that gives up during the hold is not counted as delivered.
  peer_.Clear();
  auto transfer = proto::NewTransferClient(channel);
  // The 100 ms deadline ends well before the 500 ms hold.
  auto late = transfer.Update(Ctx(100ms).get(), Batch("late", 4));
  ASSERT_FALSE(late.ok());
  EXPECT_NE(late.status().message().find("DeadlineExceeded"), std::string::npos) << late.status().message();
  // Waiting 600 ms covers the rest of the hold, which shows the abandoned call is never accepted.
  EXPECT_FALSE(peer_.WaitFor([&] { return peer_.AcceptedPoints(Method::kUpdate) > 0; }, 600ms));
  // Its points are still counted as received.
  EXPECT_EQ(peer_.ReceivedPoints(Method::kUpdate), 4);

  // Stop cuts a long hold short instead of waiting for it.
  peer_.SetDelay(Service::kTransfer, 60s);
  // The call is held for 60 s with a 30 s deadline, so only Stop can end it quickly; it must still
  // fail.
  std::thread held([&] { EXPECT_FALSE(transfer.Update(Ctx(30s).get(), Batch("held", 1)).ok()); });
  // The count since Clear covers "late" and "held", so the held call has arrived before Stop.
  ASSERT_TRUE(peer_.WaitForCalls(Method::kUpdate, 2, 5s));
  const auto stop_start = std::chrono::steady_clock::now();
  peer_.Stop();
  held.join();
  // Stop must end the hold instead of waiting out the 60 s delay.
  EXPECT_LT(std::chrono::steady_clock::now() - stop_start, 2s);
}

TEST(TestPeerProxy, RelaysACallAndRecordsTheTarget) {
  UnsetProxies();
  Peer peer;
  ASSERT_TRUE(peer.start_status().ok());
  testing::ConnectProxy proxy;
  ASSERT_GT(proxy.port(), 0);
  EXPECT_EQ(proxy.url(), "http://127.0.0.1:" + std::to_string(proxy.port()));

  grpc::ChannelArguments args = proto::BaseChannelArguments();
  // The channel goes through the proxy with a CONNECT to the peer's address.
  args.SetString(GRPC_ARG_HTTP_PROXY, proxy.url());
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 1);
  auto r = proto::NewTransferClient(Dial(peer.address(), args)).Update(Ctx().get(), Batch("via-proxy", 2));
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r.value().total(), 2);
  // The proxy dialled the one target it was asked for.
  EXPECT_EQ(proxy.targets(), std::vector<std::string>{peer.address()});
  ASSERT_EQ(peer.Calls().size(), 1u);
  // The peer sees the proxy's connection, not the client's.
  EXPECT_EQ(peer.Calls()[0].peer.rfind("ipv4:127.0.0.1:", 0), 0u);

  // A target off loopback is refused without being dialled; the credentials are recorded.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A raw connection to the proxy, so the request can name a target that gRPC would not.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(proxy.port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The target is off loopback and the request carries a proxy-authorization header.
  const std::string ask = "CONNECT 10.1.2.3:8433 HTTP/1.1\r\nHost: 10.1.2.3:8433\r\nproxy-authorization: Basic dTpw\r\n\r\n";
  ASSERT_EQ(::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask.size()));
  char buf[256];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  ASSERT_GT(n, 0);
  // The proxy answers 403 without dialling the target.
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)).rfind("HTTP/1.1 403 ", 0), 0u);
  auto reqs = proxy.requests();
  // Entry 0 is the gRPC client's CONNECT, sent without credentials; entry 1 is the refused
  // request.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].target, "10.1.2.3:8433");
  EXPECT_FALSE(reqs[1].allowed);
  EXPECT_EQ(reqs[1].proxy_authorization, "Basic dTpw");
  EXPECT_EQ(reqs[0].proxy_authorization, "");
}

TEST(TestPeerProgram, PrintsEachCallAndStopsOnSignal) {
  UnsetProxies();
  testing::Process proc({AGENT_TEST_PEER_BINARY});
  // The program's first line gives its address.
  ASSERT_TRUE(proc.WaitForOutput("\n", 10s)) << proc.err();
  const std::string first = proc.out().substr(0, proc.out().find('\n'));
  ASSERT_EQ(first.rfind("listening on 127.0.0.1:", 0), 0u) << first;
  // Drops the 13 characters of "listening on ", leaving HOST:PORT.
  const std::string addr = first.substr(13);

  auto r = proto::NewTransferClient(Dial(addr)).Update(Ctx().get(), Batch("1b4e", 12));
  ASSERT_TRUE(r.ok()) << r.status().message();
  // One line per Transfer call, describing only its first point.
  EXPECT_TRUE(proc.WaitForOutput("Update from 10.1.2.3 session 1b4e: 12 points, first: metric=cpu.usage "
                                 "endpoint=10.1.2.3 tags=[core=0] value=3.5 timestamp=1700000000 frequency=60\n",
                                 10s))
      << proc.out();
  tarvik3::HeartbeatAliveRequest alive;
  alive.set_ip("10.1.2.3");
  alive.set_sessionid("s2");
  alive.set_count(7);
  alive.set_timestamp(1700000001);
  auto hb = proto::NewHeartBeaterClient(Dial(addr)).HeartbeatAlive(Ctx().get(), alive);
  ASSERT_TRUE(hb.ok()) << hb.status().message();
  EXPECT_EQ(hb.value().count(), 7);
  EXPECT_TRUE(proc.WaitForOutput("HeartbeatAlive from 10.1.2.3 session s2: count=7 timestamp=1700000001\n", 10s))
      << proc.out();

  proc.Signal(SIGTERM);
  // SIGTERM ends the program with status 0.
  EXPECT_EQ(proc.ExitStatus(10s), 0);
}

TEST(TestPeerProgram, RegistersAgainAfterItsSessionExpired) {
  UnsetProxies();
  testing::ZkServer zk;
  ASSERT_TRUE(zk.ready());
  testing::Process proc({AGENT_TEST_PEER_BINARY, "--zk", zk.connStr(), "--register", "/ns/transfer/peers",
                         "--register", "/ns/heartbeat"});
  ASSERT_TRUE(proc.WaitForOutput("registered /ns/heartbeat/", 20s)) << proc.out() << proc.err();
  const std::string first = proc.out().substr(0, proc.out().find('\n'));
  ASSERT_EQ(first.rfind("listening on 127.0.0.1:", 0), 0u) << first;
  // The port follows the last colon of the first line.
  const int port = std::stoi(first.substr(first.rfind(':') + 1));
  const std::vector<std::string> nodes = {"/ns/transfer/peers/peer-" + std::to_string(port),
                                          "/ns/heartbeat/peer-" + std::to_string(port)};
  // Every registered node should hold this encoding of the peer's address.
  const std::string content = testing::EncodedNameNode("127.0.0.1", static_cast<uint32_t>(port));
  testing::ZkAdmin reader(zk.connStr());
  // With true, every node must exist and hold `content`; with false, none may exist.
  auto all = [&](bool present) {
    return std::all_of(nodes.begin(), nodes.end(), [&](const std::string& n) {
      auto data = reader.Get(n);
      return present ? data == content : !data.has_value();
    });
  };
  ASSERT_TRUE(all(true));

  // Stopped past its session time-out (it asks for 10 s), the peer loses its session and the
  // server removes its nodes; running again, it must make them again.
  proc.Signal(SIGSTOP);
  // The server removes the nodes only once the 10 s session has expired; 60 s leaves room for
  // that.
  ASSERT_TRUE(testing::Eventually([&] { return all(false); }, 60s, 100ms)) << "the session did not expire";
  proc.Signal(SIGCONT);
  // After SIGCONT the peer must register again under a new session.
  EXPECT_TRUE(testing::Eventually([&] { return all(true); }, 15s, 100ms)) << proc.out() << proc.err();

  // The nodes belong to the new session, which the peer closes when it stops: they go at once,
  // not a session time-out later.
  proc.Signal(SIGTERM);
  EXPECT_EQ(proc.ExitStatus(10s), 0);
  // Closing the session removes the nodes at once, well within 5 s.
  EXPECT_TRUE(testing::Eventually([&] { return all(false); }, 5s, 100ms));
}

// Each bad address ends the program with status 2 and a complaint on stderr, and nothing is
// written to stdout. A missing or non-numeric port counts as malformed.
TEST(TestPeerProgram, RefusesListenAddressesOffLoopback) {
  const struct {
    const char* listen;
    const char* complaint;
  } cases[] = {
      {"10.0.0.1:5000", "refusing to listen on 10.0.0.1:5000: only 127.0.0.0/8 is allowed"},
      {"0.0.0.0:0", "refusing to listen on 0.0.0.0:0"},
      {"localhost:0", "refusing to listen on localhost:0"},
      {"127.0.0.1", "is not HOST:PORT"},
      {"127.0.0.1:http", "is not HOST:PORT"},
  };
  for (const auto& c : cases) {
    testing::Process proc({AGENT_TEST_PEER_BINARY, "--listen", c.listen});
    EXPECT_EQ(proc.ExitStatus(10s), 2) << c.listen;
    EXPECT_NE(proc.err().find(c.complaint), std::string::npos) << c.listen << ": " << proc.err();
    EXPECT_EQ(proc.out(), "") << c.listen;
  }
}

}  // namespace
}  // namespace agent::testpeer
