/*
 * Tests the client that uploads metric batches to the transfer server, using an in-process test
 * peer as that server. Each test installs a JSON config with the transfer address, timeout and
 * token. It then sends batches through Update, UpdateGary, StringUpdate, their InParts forms or
 * the ThirdPart forwarders. Finally it checks what the peer received, the returned status and
 * result map, the Stats counters, and the text the logger wrote. Grey uploads find their server
 * under the "transfergray" name, and main uploads use "transferns" when the config has no address.
 * Config, names, pooled connections, Stats and proxy variables are process-wide, so SetUp and each
 * test's end reset what they touch.
 */
#include "upstream/transfer.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <filesystem>
#include <set>
#include <sstream>

#include "config/config.h"
#include "connect_proxy.h"
#include "log/logger.h"
#include "nameservice/container.h"
#include "testpeer/peer.h"
#include "testutil.h"
#include "upstream/pool.h"
#include "upstream/stats.h"
#include "zk_server.h"

namespace agent::upstream {
namespace {

using testpeer::Method;
using testpeer::Peer;

// The token that every config below carries; several tests search the whole log for it to show
// that uploads never write it there.
constexpr const char* kToken = "s3cret-upload-token-7f1e";

// Parses the JSON and installs it as the process-wide configuration that every upload call reads;
// a text that does not parse fails the test with the parser's message.
void UseConfig(const std::string& json) {
  auto cfg = config::ParseConfig(json);
  ASSERT_TRUE(cfg.ok()) << cfg.status().message();
  config::Holder().Install(cfg.value(), "");
}

std::string Cfg(const std::string& addr, int timeout = 5, const std::string& ip = "127.0.0.2") {
  return R"({"ip": ")" + ip + R"(", "transfer": {"addr": ")" + addr + R"(", "timeout": )" +
         std::to_string(timeout) + R"(, "token": ")" + kToken + R"("}})";
}

// The grey servers: one instance under "transfergray", on loopback unless named otherwise.
void NameGrey(int port, const std::string& ip = "127.0.0.1") {
  // The node sits at "/g/1"; tests that call this clear "transfergray" at their end, so a later
  // test finds no grey server unless it names one.
  nameservice::NameNodeContent grey;
  grey.set_ip(ip);
  grey.set_port(port);
  nameservice::nameContainer().SetNameBatch("transfergray", {"/g/1"}, {grey});
}

// Point i gets value i + 0.5 and timestamp 1700000000 + i, so index 2 has 2.5 and 1700000002, the
// numbers the first test checks.
Batch Points(int n, const std::string& metric = "cpu.usage") {
  Batch b;
  for (int i = 0; i < n; ++i) {
    auto* p = b.Add();
    p->set_metric(metric);
    p->set_endpoint("127.0.0.2");
    p->set_value(i + 0.5);
    p->set_timestamp(1700000000 + i);
    p->set_frequency(60);
  }
  return b;
}

// Every line the logger wrote so far in this process.
std::string LogText() {
  EXPECT_TRUE(cvlog::StartLogger(testing::TestLogDir(), "", "", 0, "DEBUG").ok());  // flushes
  // Every file of the log directory is joined, so a search also sees lines of earlier tests;
  // checks for absence therefore use text unique to one call, such as a session id, or text that
  // no upload may ever log.
  std::string all;
  for (const auto& e : std::filesystem::directory_iterator(testing::TestLogDir()))
    all += testing::ReadFile(e.path().string());
  return all;
}

class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A proxy variable left by the shell or by an earlier test would reroute the calls under test.
    for (const char* v : {"http_proxy", "https_proxy", "grpc_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY"})
      ::unsetenv(v);
    ASSERT_TRUE(peer.start_status().ok()) << peer.start_status().message();
    // Any idle connection serves an upload: drop those of earlier peers.
    std::vector<std::string> pooled;
    // GetConnNums yields address and count pairs; only the addresses are needed to clear every
    // pooled connection.
    for (const auto& [addr, n] : GGrpcCache().GetConnNums()) pooled.push_back(addr);
    GGrpcCache().ClearConn(pooled);
  }
  // A fresh peer for each test, on a loopback port of its own; its address() is what most tests
  // put in the config.
  Peer peer;
};

TEST_F(TransferTest, UpdateSendsTheBatchWithSessionIpAndTokenAndLeavesTheTokenOutOfTheLog) {
  UseConfig(Cfg(peer.address()));
  Batch b = Points(3);
  ASSERT_TRUE(Update(b, 0).ok());
  // Update takes the batch by reference and must leave all points in it after a successful send.
  EXPECT_EQ(b.size(), 3);  // handed back
  // The ip is read at the time of each call.
  config::Holder().Update([](config::GlobalConfig& c) { c.Ip = "127.0.0.9"; });
  ASSERT_TRUE(Update(b, 1).ok());

  auto got = peer.Updates();
  ASSERT_EQ(got.size(), 2u);
  // A lowercase version-4 UUID: the version digit is 4 and the variant digit is one of 8, 9, a, b.
  EXPECT_TRUE(RE2::FullMatch(got[0].sessionid(), "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))
      << got[0].sessionid();
  // Each call gets a new session id, even with the same batch.
  EXPECT_NE(got[0].sessionid(), got[1].sessionid());
  EXPECT_EQ(got[0].ip(), "127.0.0.2");
  EXPECT_EQ(got[1].ip(), "127.0.0.9");
  EXPECT_EQ(got[0].token(), kToken);
  ASSERT_EQ(got[0].metricvalues_size(), 3);
  EXPECT_EQ(got[0].metricvalues(2).value(), 2.5);
  EXPECT_EQ(got[0].metricvalues(2).timestamp(), 1700000002);

  std::string log = LogText();
  // The second argument is the try number; try 0 logs its request with the peer address and a
  // body.
  EXPECT_NE(log.find("[grpc][Update] request to transfer: " + peer.address() + ",body: "), std::string::npos);
  EXPECT_NE(log.find(got[0].sessionid()), std::string::npos);
  // Try 1 logs no request, but its answer.
  EXPECT_EQ(log.find("SessionId: \"" + got[1].sessionid()), std::string::npos);
  EXPECT_NE(log.find("[grpc][Update] response from transfer: " + peer.address() + ",body: {\"Total\":3,"),
            std::string::npos);
  EXPECT_NE(log.find("\"SessionId\":\"" + got[1].sessionid()), std::string::npos);
  // The token must appear nowhere in the log, neither in requests nor in answers.
  EXPECT_EQ(log.find(kToken), std::string::npos);
}

TEST_F(TransferTest, EmptyBatchIsDeliveredWithoutACall) {
  UseConfig(Cfg(peer.address()));
  Batch none;
  EXPECT_TRUE(Update(none, 0).ok());
  // An empty batch counts as delivered without dialling the server.
  EXPECT_EQ(peer.CallCount(Method::kUpdate), 0);
}

TEST_F(TransferTest, CountersFollowDeliveredAnswers) {
  UseConfig(Cfg(peer.address()));
  auto& st = Stats();
  int64_t before = st.TransferSuccessNum;
  testpeer::TransferAnswer a;
  a.latency = 40;
  // A peer answer that marks every point invalid still adds the batch to TransferSuccessNum.
  a.invalid = testpeer::TransferAnswer::kAllPoints;  // still counted as delivered
  peer.SetTransferAnswer(a);
  Batch b = Points(4);
  ASSERT_TRUE(Update(b, 0).ok());
  a.latency = 7;
  peer.SetTransferAnswer(a);
  ASSERT_TRUE(Update(b, 0).ok());
  // Two deliveries of 4 points: 4 + 4 = 8 over the starting value, which earlier tests may have
  // raised.
  EXPECT_EQ(st.TransferSuccessNum - before, 8);
  // The current latency is the last answer's, 7; the maximum keeps the 40 of the first, or more
  // from other tests.
  EXPECT_EQ(st.TransferCurrentLatency, 7);
  EXPECT_GE(st.TransferMaxLatency, 40);

  peer.SetFailure(testpeer::Service::kTransfer, grpc::StatusCode::UNAVAILABLE, "down");
  // A refused call returns a status carrying the server's text and leaves the success counter
  // where it was.
  auto failed = Update(b, 0);
  EXPECT_FALSE(failed.ok());
  EXPECT_NE(failed.message().find("down"), std::string::npos);
  EXPECT_EQ(st.TransferSuccessNum - before, 8);
  EXPECT_NE(LogText().find("[grpc][Update] sender to transfer: " + peer.address() + " failed: "), std::string::npos);
}

TEST_F(TransferTest, DeadlineComesFromTheConfiguredTimeout) {
  // Held far past any deadline, and let go as soon as the client gives up: only the deadline
  // can end these calls, as an answer at once could outrun the timer of a 0-s one.
  peer.SetDelay(testpeer::Service::kTransfer, std::chrono::seconds(10));
  // A 0-s timeout expires before the delayed peer answers.
  UseConfig(Cfg(peer.address(), 0));
  Batch b = Points(1);
  auto zero = Update(b, 0);
  EXPECT_FALSE(zero.ok());
  EXPECT_NE(zero.message().find("DeadlineExceeded"), std::string::npos) << zero.message();

  // Same delay, 1-s timeout: the call is timed against the steady clock.
  UseConfig(Cfg(peer.address(), 1));
  auto t0 = std::chrono::steady_clock::now();
  auto slow = Update(b, 0);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_FALSE(slow.ok());
  EXPECT_GE(took, std::chrono::milliseconds(900));
  // Ends at its 1-s deadline, not at the answer nor at the 5 s the other tests configure; the rest
  // is room for a loaded machine, which reports the deadline late.
  EXPECT_LT(took, std::chrono::milliseconds(4000));
}

TEST_F(TransferTest, WithoutAnAddressTheCallsFailWithTheirTexts) {
  // With no configured address and both names cleared, no server can be found for any upload.
  UseConfig(Cfg(""));
  nameservice::nameContainer().ClearNameValues("transferns");
  nameservice::nameContainer().ClearNameValues("transfergray");
  Batch b = Points(1);
  EXPECT_EQ(Update(b, 0).message(), "get transfer addr from zk failed");
  // UpdateGary names itself in its text, while StringUpdate shares Update's text.
  EXPECT_EQ(UpdateGary(b).message(), "get UpdateGary addr from zk failed");
  StringBatch s;
  EXPECT_EQ(StringUpdate(s).message(), "get transfer addr from zk failed");
  EXPECT_NE(LogText().find("[grpc][UpdateGary] get transfer addr from zk failed:"), std::string::npos);
}

TEST_F(TransferTest, AnAddressThatIsNotHostAndPortIsNeverDialled) {
  // A unix socket path is not host and port, so each upload fails before any dial and logs the
  // address it refused.
  UseConfig(Cfg("unix:/tmp/agent-transfer.sock"));
  Batch b = Points(1);
  EXPECT_FALSE(Update(b, 0).ok());
  StringBatch s;
  EXPECT_FALSE(StringUpdate(s).ok());
  std::string log = LogText();
  EXPECT_NE(log.find("[grpc][Update] connect to transfer failed, add:unix:/tmp/agent-transfer.sock, error:"),
            std::string::npos);
  EXPECT_NE(log.find("[grpc][StringUpdate] connection to transfer unix:/tmp/agent-transfer.sock failed: "),
            std::string::npos);
}

TEST_F(TransferTest, GreyAndStringUploadsReachTheirServers) {
  UseConfig(Cfg(peer.address()));
  NameGrey(peer.port());
  Batch empty;
  // Unlike Update, UpdateGary sends an empty batch; the one Update call counted below is this grey
  // one.
  ASSERT_TRUE(UpdateGary(empty).ok());  // an empty grey batch is sent like any other
  StringBatch s;
  auto* p = s.Add();
  p->set_metric("app.state");
  p->set_value("running");
  ASSERT_TRUE(StringUpdate(s).ok());
  EXPECT_EQ(peer.CallCount(Method::kUpdate), 1);
  auto calls = peer.Calls(Method::kStringUpdate);
  ASSERT_EQ(calls.size(), 1u);
  // The recorded call is read back as the string request it was.
  const auto& req = calls[0].As<tarvik3::TransferStringRequest>();
  EXPECT_EQ(req.token(), kToken);
  EXPECT_EQ(req.metricvalues(0).value(), "running");
  std::string log = LogText();
  // The logged body is JSON with the session id and ip, and without the token.
  EXPECT_NE(log.find("[grpc][StringUpdate] request to transfer: " + peer.address() + ",body: {\"sessionid\":\"" +
                     req.sessionid() + "\",\"ip\":\"127.0.0.2\",\"metricvalues\":[{\"metric\":\"app.state\""),
            std::string::npos);
  EXPECT_EQ(log.find(kToken), std::string::npos);
  nameservice::nameContainer().ClearNameValues("transfergray");
}


// A Transfer server on [::1]:0, where the test peer does not listen; port 0 when this host's
// loopback has no ::1. Records the client address of every call.
class V6Transfer final : public tarvik3::Transfer::Service {
 public:
  // Binding port 0 lets the kernel choose; AddListeningPort writes the chosen port into port_ once
  // the server starts, and a failed start sets it back to 0, which the test reads as a reason to
  // skip.
  V6Transfer() {
    grpc::ServerBuilder b;
    b.AddListeningPort("[::1]:0", grpc::InsecureServerCredentials(), &port_);
    b.RegisterService(this);
    server_ = b.BuildAndStart();
    if (!server_) port_ = 0;
  }
  ~V6Transfer() override {
    // A deadline of now ends any call still open at once, so destruction does not wait on a
    // client.
    if (server_) server_->Shutdown(std::chrono::system_clock::now());
  }
  int port() const { return port_; }
  // Returns a copy under the lock, since handlers append from server threads.
  std::vector<std::string> Peers() {
    std::lock_guard lock(mu_);
    return peers_;
  }
  grpc::Status Update(grpc::ServerContext* ctx, const tarvik3::TransferRequest* req,
                      tarvik3::TransferResponse* resp) override {
    Note(ctx);
    // Answers with a total equal to the number of points received.
    resp->set_total(req->metricvalues_size());
    return grpc::Status::OK;
  }
  grpc::Status StringUpdate(grpc::ServerContext* ctx, const tarvik3::TransferStringRequest*,
                            tarvik3::TransferStringResponse*) override {
    Note(ctx);
    return grpc::Status::OK;
  }

 private:
  void Note(grpc::ServerContext* ctx) {
    std::lock_guard lock(mu_);
    // The client's address as gRPC reports it, for example with an "ipv6:" prefix for a call over
    // ::1.
    peers_.push_back(ctx->peer());
  }
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::mutex mu_;  // guards peers_
  std::vector<std::string> peers_;
};

TEST_F(TransferTest, NameNodesWithAnIPv6AddressAreDialledInBrackets) {
  V6Transfer v6;
  if (v6.port() == 0) GTEST_SKIP() << "no ::1 on this host's loopback";
  // No configured address, so the main upload must resolve through the "transferns" node below.
  UseConfig(Cfg(""));
  nameservice::NameNodeContent main;
  main.set_ip("::1");
  main.set_port(v6.port());
  nameservice::nameContainer().SetNameBatch("transferns", {"/t/6"}, {main});
  NameGrey(v6.port(), "::1");
  Batch b = Points(2);
  EXPECT_TRUE(Update(b, 0).ok());
  EXPECT_TRUE(UpdateGary(b).ok());
  StringBatch s;
  s.Add()->set_metric("app.state");
  EXPECT_TRUE(StringUpdate(s).ok());
  auto peers = v6.Peers();
  // Update, UpdateGary and StringUpdate each reach this server once, and each from an IPv6 client.
  EXPECT_EQ(peers.size(), 3u);
  for (const auto& p : peers) EXPECT_TRUE(p.rfind("ipv6:", 0) == 0 && p.find("::1") != std::string::npos) << p;
  // Logs show the bracketed form, as a dialled target needs it.
  const std::string server = "[::1]:" + std::to_string(v6.port());
  std::string log = LogText();
  EXPECT_NE(log.find("[grpc][Update] request to transfer: " + server + ",body: "), std::string::npos);
  EXPECT_NE(log.find("[grpc][UpdateGary] request to transfer: " + server + ",body: "), std::string::npos);
  nameservice::nameContainer().ClearNameValues("transferns");
  nameservice::nameContainer().ClearNameValues("transfergray");
}

// A server that takes requests of up to 64 KiB: a point past its limit is light for the test.
Peer::Options SmallLimit() {
  Peer::Options o;
  // 64 * 1024 = 65536 bytes, the limit that the refusal text quotes as "vs. 65536".
  o.max_receive_bytes = 64 * 1024;
  return o;
}

// Points named <prefix><index>; those at the indexes in `huge` carry 100 kB of tags, more than
// such a server takes in one request.
Batch WithHuge(int n, const std::string& prefix, std::set<int> huge) {
  Batch b = Points(n);
  for (int i = 0; i < n; ++i) {
    b[i].set_metric(prefix + std::to_string(i));
    // 100 * 1000 = 100000 bytes of tags, past the 65536-byte limit even alone.
    if (huge.count(i)) b[i].set_tags(std::string(100 * 1000, 't'));
  }
  return b;
}

std::vector<std::string> Metrics(const Batch& b) {
  std::vector<std::string> out;
  // Metric names in batch order, for comparing a batch before and after an upload.
  for (const auto& p : b) out.push_back(p.metric());
  return out;
}

std::vector<std::string> Received(const Peer& p) {
  std::vector<std::string> out;
  // Metrics of all Update requests the peer recorded, in arrival order; a point sent twice appears
  // twice.
  for (const auto& u : p.Updates())
    for (const auto& m : u.metricvalues()) out.push_back(m.metric());
  return out;
}

TEST_F(TransferTest, ABatchRefusedForItsSizeGoesInPartsWithoutThePointsTooLargeAlone) {
  Peer small(SmallLimit());
  ASSERT_TRUE(small.start_status().ok());
  UseConfig(Cfg(small.address()));
  NameGrey(small.port());
  static int run = 0;  // names of this run's points, apart from those of a repeat
  ++run;
  for (bool grey : {false, true}) {
    small.Clear();
    const std::string prefix = "parts-" + std::to_string(run) + (grey ? "-grey-" : "-main-");
    // Seven points, with those at indexes 1 and 5 too large for the server; the other five must
    // arrive once each.
    Batch b = WithHuge(7, prefix, {1, 5});
    const auto sent = Metrics(b);
    // The same batch goes through the main path first and then the grey path, which the logs tell
    // apart by function name.
    common::Status st = grey ? UpdateGaryInParts(b) : UpdateInParts(b, 0);
    ASSERT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(Metrics(b), sent) << "handed back whole and in order";
    std::vector<std::string> want;
    for (int i : {0, 2, 3, 4, 6}) want.push_back(prefix + std::to_string(i));
    EXPECT_EQ(Received(small), want) << "each other point once, in order";

    std::string log = LogText();
    const std::string fn = grey ? "UpdateGary" : "Update";
    // One warning names the count (2), the first dropped point (index 1) with its endpoint and
    // size in bytes, and the server's refusal with its 65536 limit.
    EXPECT_TRUE(RE2::PartialMatch(log, "\\[WARN\\]\\[grpc\\]\\[" + fn + "\\] 2 points dropped, each too large for the "
                                  "transfer server alone; first: metric: " + prefix + "1, endpoint: 127\\.0\\.0\\.2, "
                                  "100\\d\\d\\d bytes, err: rpc error: code = ResourceExhausted desc = [^\\n]*larger "
                                  "than max \\(\\d+ vs\\. 65536\\)\\n"))
        << fn;
    EXPECT_EQ(testing::LinesWith(log, {"first: metric: " + prefix}), 1u) << "one line";
    // A size refusal is reported as a warning, so no error line may quote the limit.
    EXPECT_EQ(testing::LinesWith(log, {"[ERROR]", "vs. 65536)"}), 0u) << "a refusal for size is no error";
  }
  nameservice::nameContainer().ClearNameValues("transfergray");
}

TEST_F(TransferTest, OtherRefusalsAreNotSplit) {
  UseConfig(Cfg(peer.address()));
  struct Case {
    grpc::StatusCode code;
    std::string message;
    std::set<int> huge;  // points of the batch past the limit the refusal names
  } cases[] = {
      {grpc::StatusCode::UNAVAILABLE, "transfer is down", {}},
      {grpc::StatusCode::RESOURCE_EXHAUSTED, "quota exceeded: too many requests", {}},
      // Of a request far below the limit it names: not this request's size.
      {grpc::StatusCode::RESOURCE_EXHAUSTED, "Received message larger than max (5000000 vs. 4194304)", {}},
      // Limits that no real server has: believed, they would leave out every point.
      {grpc::StatusCode::RESOURCE_EXHAUSTED, "Received message larger than max (412 vs. 10)", {}},
      {grpc::StatusCode::RESOURCE_EXHAUSTED, "Received message larger than max (412 vs. 0)", {}},
      {grpc::StatusCode::RESOURCE_EXHAUSTED, "Received message larger than max (100412 vs. 65535)", {1}},
  };
  for (const auto& c : cases) {
    peer.Clear();
    // Every case fails the first call, so a split would show up as a second call.
    peer.SetFailure(testpeer::Service::kTransfer, c.code, c.message);
    Batch b = WithHuge(4, "refused-", c.huge);
    common::Status st = UpdateInParts(b, 0);
    EXPECT_NE(st.message().find(c.message), std::string::npos) << st.message();
    // One call only: none of these refusals leads to parts.
    EXPECT_EQ(peer.CallCount(Method::kUpdate), 1) << c.message;
    // The batch comes back with the same points in the same order.
    EXPECT_EQ(Metrics(b), Metrics(WithHuge(4, "refused-", c.huge))) << c.message;
  }
}

TEST_F(TransferTest, AFailureAfterPartOfASplitBatchHandsItBackWholeAndDropsNothing) {
  Peer::Options o = SmallLimit();
  // The observer needs the peer it belongs to, which exists only after construction; self is
  // filled in before any call can arrive.
  Peer* self = nullptr;
  std::atomic<bool> armed{false};
  // The first part that arrives is taken; every call after it fails.
  o.observer = [&](const testpeer::Call&, const google::protobuf::Message&) {
    // exchange returns false just once, so only the first part that arrives arms the failure.
    if (!armed.exchange(true)) self->SetFailure(testpeer::Service::kTransfer, grpc::StatusCode::UNAVAILABLE, "gone");
  };
  Peer small(o);
  self = &small;
  ASSERT_TRUE(small.start_status().ok());
  UseConfig(Cfg(small.address()));
  // Four points, with index 2 past the limit.
  Batch b = WithHuge(4, "mid-split-", {2});
  const auto sent = Metrics(b);
  common::Status st = UpdateInParts(b, 0);
  EXPECT_NE(st.message().find("gone"), std::string::npos) << st.message();
  EXPECT_EQ(Metrics(b), sent);
  // The peer recorded 0 and 1 in the first part, then the part with 3, which it refused.
  EXPECT_EQ(Received(small), (std::vector<std::string>{"mid-split-0", "mid-split-1", "mid-split-3"}));
  // Only the first part's two points were taken.
  EXPECT_EQ(small.AcceptedPoints(Method::kUpdate), 2);
  // Because the upload failed, the warning about points dropped for size is not logged, though
  // point 2 was never delivered.
  EXPECT_EQ(LogText().find("first: metric: mid-split-"), std::string::npos);
}

// One-call uploads to a server off loopback (a name that only the proxy resolves) go through the
// HTTPS proxy of the environment and through none of the other proxy variables; pooled ones never
// take a proxy.
TEST_F(TransferTest, OneCallUploadsUseHttpsProxyAndPooledOnesNone) {
  testing::ConnectProxy proxy;
  // Both proxies resolve the test name to loopback, where the peer listens.
  proxy.Resolve("transfer.test", "127.0.0.1");
  testing::ConnectProxy other;
  other.Resolve("transfer.test", "127.0.0.1");
  ::setenv("https_proxy", proxy.url().c_str(), 1);
  ::setenv("http_proxy", other.url().c_str(), 1);
  ::setenv("grpc_proxy", other.url().c_str(), 1);
  UseConfig(Cfg(peer.address()));
  Batch b = Points(2);
  // With the peer on loopback, no call goes through the proxy.
  ASSERT_TRUE(Update(b, 0).ok());
  EXPECT_TRUE(proxy.targets().empty());

  // A name that only the proxies resolve, so a call can reach the peer only through one of them.
  const std::string remote = "transfer.test:" + std::to_string(peer.port());
  UseConfig(Cfg(remote));
  NameGrey(peer.port(), "transfer.test");
  ASSERT_TRUE(UpdateGary(b).ok());
  StringBatch s;
  s.Add()->set_metric("x");
  ASSERT_TRUE(StringUpdate(s).ok());
  // One tunnel each for the grey upload and the string upload, both through the HTTPS proxy.
  EXPECT_EQ(proxy.targets(), (std::vector<std::string>{remote, remote}));
  EXPECT_TRUE(other.targets().empty());
  // The first Update and the grey upload both count as Update calls.
  EXPECT_EQ(peer.CallCount(Method::kUpdate), 2);
  for (const char* v : {"https_proxy", "http_proxy", "grpc_proxy"}) ::unsetenv(v);
  nameservice::nameContainer().ClearNameValues("transfergray");
}

}  // namespace
// The caller's own token defaults to a text the tests then look for in the log and in the sent
// requests.
tarvik3::TransferRequest ThirdPartRequest(int n, const std::string& token = "caller-token") {
  tarvik3::TransferRequest req;
  *req.mutable_metricvalues() = Points(n);
  req.set_token(token);
  return req;
}

int64_t Int(const ResultMap& m, const std::string& key) {
  auto it = m.find(key);
  // Gives -1 for a missing key; std::get throws if the stored value is not an int64_t.
  return it == m.end() ? -1 : std::get<int64_t>(it->second);
}

TEST_F(TransferTest, ThirdPartEmptyRequestOrNoTokenMakesNoCall) {
  UseConfig(Cfg(peer.address()));
  tarvik3::TransferRequest empty;
  empty.set_sessionid("s-1");
  ResultMap m;
  EXPECT_TRUE(ThirdPartUpload(empty, 0, m).ok());
  // The expected texts list keys in sorted order; an empty request gets RetCode 110104 and the
  // caller's session id.
  EXPECT_EQ(ResultMapJson(m), R"({"Message":"empty point","RetCode":110104,"SessionId":"s-1","Total":0,"Valid":0})");
  EXPECT_TRUE(ThirdPartGaryUpload(empty, 0, m).ok());
  // The grey form answers with other keys: "Invalid" and "SessionID".
  EXPECT_EQ(ResultMapJson(m), R"({"Invalid":0,"SessionID":"s-1","Total":0})");

  // Ten points but an empty caller token: refused before any call.
  auto req = ThirdPartRequest(10, "");
  common::Status st = ThirdPartUpload(req, 0, m);
  EXPECT_EQ(st.message(), "Third part request token is empty");
  EXPECT_EQ(Int(m, "RetCode"), TokenEmpty);
  EXPECT_EQ(peer.CallCount(Method::kUpdate), 0);
}

TEST_F(TransferTest, ThirdPartResultFollowsTheInvalidCount) {
  UseConfig(Cfg(peer.address()));
  struct Case {
    int64_t invalid;
    bool ok;
    std::string json;
  } cases[] = {
      {0, true, R"({"SessionId":"","Total":10,"Valid":10})"},
      {3, true, R"({"Invalid":3,"Message":"points total:10,invalid num:3","SessionId":"","Total":10,"Valid":7})"},
      {testpeer::TransferAnswer::kAllPoints, false,
       R"({"Invalid":10,"Message":"points total:10,invalid num:10","RetCode":110109,"SessionId":"","Total":10,"Valid":0})"},
  };
  for (const auto& c : cases) {
    peer.SetTransferAnswer({.invalid = c.invalid, .latency = 7});
    auto req = ThirdPartRequest(10);
    ResultMap m;
    common::Status st = ThirdPartUpload(req, 0, m);
    EXPECT_EQ(st.ok(), c.ok) << c.invalid;
    EXPECT_EQ(ResultMapJson(m), c.json);
  }
  EXPECT_EQ(Stats().ThirdPartInvalidPoints.load(), 10);  // the last answer's, not a sum
  EXPECT_EQ(Stats().ThirdPartCurrentLatency.load(), 7);
}

TEST_F(TransferTest, ThirdPartKeepsTheCallersIdentityAndFillsOnlyWhatIsEmpty) {
  UseConfig(Cfg(peer.address()));
  auto bare = ThirdPartRequest(1);
  ResultMap m;
  ASSERT_TRUE(ThirdPartUpload(bare, 0, m).ok());
  auto given = ThirdPartRequest(1);
  given.set_sessionid("caller-session");
  given.set_ip("10.9.8.7");
  ASSERT_TRUE(ThirdPartUpload(given, 0, m).ok());
  // A session id given by the caller is the one reported back.
  EXPECT_EQ(std::get<std::string>(m["SessionId"]), "caller-session");

  auto sent = peer.Updates();
  ASSERT_EQ(sent.size(), 2u);
  // 36 characters: a UUID with its dashes.
  EXPECT_EQ(sent[0].sessionid().size(), 36u);
  // The generated id is also written back into the caller's request.
  EXPECT_EQ(sent[0].sessionid(), bare.sessionid());  // filled in place, for the grey forward
  // An ip left empty is filled from the config, while one the caller set is kept.
  EXPECT_EQ(sent[0].ip(), "127.0.0.2");
  EXPECT_EQ(sent[1].sessionid(), "caller-session");
  EXPECT_EQ(sent[1].ip(), "10.9.8.7");
  for (const auto& r : sent) EXPECT_EQ(r.token(), "caller-token");  // never the agent's
  EXPECT_EQ(LogText().find("caller-token"), std::string::npos);
}

TEST_F(TransferTest, ThirdPartFailuresAreReportedOnceWithTheirCodes) {
  UseConfig(Cfg(peer.address()));
  peer.SetFailure(Method::kUpdate, grpc::StatusCode::UNAVAILABLE, "transfer is down");
  auto req = ThirdPartRequest(2);
  ResultMap m;
  common::Status st = ThirdPartUpload(req, 0, m);
  // The status text has the form "rpc error: code = <name> desc = <server text>", and the result
  // map repeats it.
  EXPECT_EQ(st.message(), "rpc error: code = Unavailable desc = transfer is down");
  EXPECT_EQ(std::get<std::string>(m["Message"]), st.message());
  EXPECT_EQ(Int(m, "RetCode"), FailToTransfer);
  EXPECT_EQ(peer.CallCount(Method::kUpdate), 1);  // no retries

  // No address and no "transferns" node: the result carries GetZKFailed.
  UseConfig(Cfg(""));
  nameservice::nameContainer().ClearNameValues("transferns");
  st = ThirdPartUpload(req, 0, m);
  EXPECT_EQ(st.message(), "get transfer addr from zk failed");
  EXPECT_EQ(Int(m, "RetCode"), GetZKFailed);
  // An address that is not host and port gives FailToConnectTransfer, and the map's Message
  // repeats the status text.
  UseConfig(Cfg("unix:/tmp/agent-transfer.sock"));
  st = ThirdPartUpload(req, 0, m);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(Int(m, "RetCode"), FailToConnectTransfer);
  EXPECT_EQ(std::get<std::string>(m["Message"]), st.message());
  // No grey server is named here; the grey forward returns its own text but puts the main upload's
  // lookup text in the map's Message.
  EXPECT_EQ(ThirdPartGaryUpload(req, 0, m).message(), "get UpdateGary addr from zk failed");
  EXPECT_EQ(std::get<std::string>(m["Message"]), "get transfer addr from zk failed");
}

TEST_F(TransferTest, ThirdPartGreyForwardKeepsItsOwnCounters) {
  UseConfig(Cfg(peer.address()));
  NameGrey(peer.port());
  // Reset so the check below shows the grey forward left the main counter untouched.
  Stats().ThirdPartInvalidPoints = 0;
  peer.SetTransferAnswer({.total = 10, .invalid = 3});
  auto req = ThirdPartRequest(10);
  req.set_sessionid("g-1");
  ResultMap m;
  ASSERT_TRUE(ThirdPartGaryUpload(req, 0, m).ok());
  // The grey result counts Valid as 10 - 3 = 7 under its own "SessionID" key.
  EXPECT_EQ(ResultMapJson(m), R"({"Invalid":3,"Message":"points total:10,invalid num:3","SessionID":"g-1","Total":10,"Valid":7})");
  EXPECT_EQ(Stats().ThirdPartGrayInvalidPoints.load(), 3);
  EXPECT_EQ(Stats().ThirdPartInvalidPoints.load(), 0);
  nameservice::nameContainer().ClearNameValues("transfergray");
}

// A server on loopback is dialled straight, past whatever proxy the environment names (here one
// that refuses every connection): string, grey and forwarded uploads alike.
TEST_F(TransferTest, OneCallUploadsToLoopbackGoStraightPastADeadProxy) {
  testing::RefusingPort dead;
  const std::string proxy = "http://127.0.0.1:" + std::to_string(dead.port());
  // All three variables point at a port that refuses connections, so any use of a proxy would fail
  // the call.
  for (const char* v : {"https_proxy", "http_proxy", "grpc_proxy"}) ::setenv(v, proxy.c_str(), 1);
  NameGrey(peer.port());
  UseConfig(Cfg(peer.address()));
  StringBatch s;
  s.Add()->set_metric("app.state");
  EXPECT_TRUE(StringUpdate(s).ok());
  ResultMap m;
  tarvik3::TransferRequest forwarded = ThirdPartRequest(1);
  EXPECT_TRUE(ThirdPartUpload(forwarded, 0, m).ok());
  Batch b = Points(1);
  EXPECT_TRUE(UpdateGary(b).ok());
  EXPECT_EQ(peer.CallCount(Method::kStringUpdate), 1);
  // The forwarded upload and the grey upload each count as one Update call.
  EXPECT_EQ(peer.CallCount(Method::kUpdate), 2);
  for (const char* v : {"https_proxy", "http_proxy", "grpc_proxy"}) ::unsetenv(v);
  nameservice::nameContainer().ClearNameValues("transfergray");
}

}  // namespace agent::upstream
