/*
 * Tests the Transfer and HeartBeater client wrappers against an in-process gRPC server on
 * loopback. The fixture starts the server on a free port and registers one Peer object for both
 * services. It then opens a channel built with BaseChannelArguments, so the arguments it sets
 * apply here too. Calls go through the wrappers from NewTransferClient and NewHeartBeaterClient,
 * which return a result holding either the response or a status whose message the tests read. Peer
 * counts each handler entry, so a test can show that a refused call never reached the server.
 */
#include "proto/clients.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

namespace agent::proto {
namespace {

// A server on loopback that answers each call from its request, or with an error status.
class Peer final : public tarvik3::Transfer::Service, public tarvik3::HeartBeater::Service {
 public:
  // Atomic because handlers run on gRPC server threads while the test thread reads the count in
  // its assertions.
  std::atomic<int> calls{0};

  // Echoes the session id and counts the metric values, so two added values come back as total 2.
  // The session id "fail" returns PERMISSION_DENIED before anything is written to the response.
  grpc::Status Update(grpc::ServerContext*, const tarvik3::TransferRequest* req, tarvik3::TransferResponse* resp) override {
    ++calls;
    if (req->sessionid() == "fail") return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "token refused");
    resp->set_total(req->metricvalues_size());
    resp->set_sessionid(req->sessionid());
    resp->set_message("ok");
    return grpc::Status::OK;
  }
  grpc::Status StringUpdate(grpc::ServerContext*, const tarvik3::TransferStringRequest* req,
                            tarvik3::TransferStringResponse* resp) override {
    ++calls;
    resp->set_total(req->metricvalues_size());
    return grpc::Status::OK;
  }
  // Copies the request timestamp into the rule id and the ip into shortname, so timestamp 77 and
  // ip "minihost" come back as id 77 and shortname "minihost".
  grpc::Status KernelLogConf(grpc::ServerContext*, const tarvik3::KernelLogConfRequest* req,
                             tarvik3::KernelLogConfResponse* resp) override {
    ++calls;
    auto* rule = resp->add_klogconfs();
    rule->set_id(req->timestamp());
    rule->set_shortname(req->ip());
    return grpc::Status::OK;
  }
  // Answers count + 1, so a request count of 41 comes back as 42.
  grpc::Status HeartbeatAlive(grpc::ServerContext*, const tarvik3::HeartbeatAliveRequest* req,
                              tarvik3::HeartbeatAliveResponse* resp) override {
    ++calls;
    resp->set_count(req->count() + 1);
    return grpc::Status::OK;
  }
  // Always adds port 22. For ip "big", the session id alone is one byte over kMaxReceiveBytes, so
  // the encoded answer must exceed the limit.
  grpc::Status MonitorItems(grpc::ServerContext*, const tarvik3::MonitorItemsRequest* req,
                            tarvik3::MonitorItemsResponse* resp) override {
    ++calls;
    // "big" asks for an answer beyond the client's limit.
    if (req->ip() == "big") resp->set_sessionid(std::string(kMaxReceiveBytes + 1, 'x'));
    resp->add_monitorports(22);
    return grpc::Status::OK;
  }
  // Returns the reported version in sessionid, so the test can compare it with what it sent.
  grpc::Status ReportVersion(grpc::ServerContext*, const tarvik3::ReportVersionRequest* req,
                             tarvik3::ReportVersionResponse* resp) override {
    ++calls;
    resp->set_sessionid(req->version());
    return grpc::Status::OK;
  }
};

class ClientStubs : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder b;
    int port = 0;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    // The casts pick which base of Peer each RegisterService call gets, since Peer derives from
    // both generated Service classes.
    b.RegisterService(static_cast<tarvik3::Transfer::Service*>(&peer_));
    b.RegisterService(static_cast<tarvik3::HeartBeater::Service*>(&peer_));
    server_ = b.BuildAndStart();
    ASSERT_GT(port, 0);
    // The channel uses the project's BaseChannelArguments rather than gRPC defaults, so these
    // calls run with the same channel settings as the wrappers' real callers.
    channel_ = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(),
                                         BaseChannelArguments());
  }
  // peer_ is declared before server_, so it is destroyed after the server has been shut down here
  // and no handler can run on a destroyed Peer.
  void TearDown() override { server_->Shutdown(); }

  // The default ten-second deadline makes a hung call fail the test instead of blocking it. When
  // used as Ctx().get(), the temporary lives to the end of the full expression, which outlasts the
  // synchronous call.
  static std::unique_ptr<grpc::ClientContext> Ctx(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto ctx = std::make_unique<grpc::ClientContext>();
    ctx->set_deadline(std::chrono::system_clock::now() + timeout);
    return ctx;
  }

  Peer peer_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(ClientStubs, EachMethodReachesItsHandler) {
  auto transfer = NewTransferClient(channel_);
  tarvik3::TransferRequest req;
  req.set_sessionid("s1");
  req.add_metricvalues();
  req.add_metricvalues();
  auto up = transfer.Update(Ctx().get(), req);
  ASSERT_TRUE(up.ok()) << up.status().message();
  EXPECT_EQ(up.value().total(), 2);
  EXPECT_EQ(up.value().sessionid(), "s1");
  tarvik3::TransferStringRequest sreq;
  sreq.add_metricvalues()->set_value("up");
  EXPECT_EQ(transfer.StringUpdate(Ctx().get(), sreq).value().total(), 1);

  auto hb = NewHeartBeaterClient(channel_);
  tarvik3::KernelLogConfRequest kreq;
  kreq.set_ip("minihost");
  kreq.set_timestamp(77);
  auto rules = hb.KernelLogConf(Ctx().get(), kreq);
  ASSERT_TRUE(rules.ok());
  EXPECT_EQ(rules.value().klogconfs(0).id(), 77);
  EXPECT_EQ(rules.value().klogconfs(0).shortname(), "minihost");
  tarvik3::HeartbeatAliveRequest areq;
  areq.set_count(41);
  EXPECT_EQ(hb.HeartbeatAlive(Ctx().get(), areq).value().count(), 42);
  EXPECT_EQ(hb.MonitorItems(Ctx().get(), tarvik3::MonitorItemsRequest()).value().monitorports(0), 22u);
  tarvik3::ReportVersionRequest vreq;
  vreq.set_version("2.4.2");
  EXPECT_EQ(hb.ReportVersion(Ctx().get(), vreq).value().sessionid(), "2.4.2");
  // Six: one call each to Update, StringUpdate, KernelLogConf, HeartbeatAlive, MonitorItems and
  // ReportVersion.
  EXPECT_EQ(peer_.calls, 6);
}

TEST_F(ClientStubs, ErrorStatusGivesNoAnswer) {
  tarvik3::TransferRequest req;
  req.set_sessionid("fail");
  auto r = NewTransferClient(channel_).Update(Ctx().get(), req);
  ASSERT_FALSE(r.ok());
  // The wrapper renders the status in the "rpc error: code = ... desc = ..." form, with the code
  // written as its name.
  EXPECT_EQ(r.status().message(), "rpc error: code = PermissionDenied desc = token refused");
}

TEST_F(ClientStubs, PassedDeadlineNeverReachesTheServer) {
  auto ctx = std::make_unique<grpc::ClientContext>();
  // A deadline one second in the past must fail with DeadlineExceeded while the handler counter
  // stays at zero.
  ctx->set_deadline(std::chrono::system_clock::now() - std::chrono::seconds(1));
  auto r = NewTransferClient(channel_).Update(ctx.get(), tarvik3::TransferRequest());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.status().message().find("DeadlineExceeded"), std::string::npos) << r.status().message();
  EXPECT_EQ(peer_.calls, 0);
}

TEST_F(ClientStubs, InvalidTextIsNeverSent) {
  tarvik3::TransferRequest req;
  // A 0xff byte is never valid UTF-8. The wrapper must refuse the request with "invalid UTF-8"
  // before sending, which the zero call count confirms.
  req.add_metricvalues()->set_metric("bad\xff");
  auto r = NewTransferClient(channel_).Update(Ctx().get(), req);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.status().message().find("invalid UTF-8"), std::string::npos);
  EXPECT_EQ(peer_.calls, 0);
}

// The server sends an answer one byte over kMaxReceiveBytes, and the client must report
// ResourceExhausted instead of returning it.
TEST_F(ClientStubs, AnswerAboveTheLimitFails) {
  tarvik3::MonitorItemsRequest req;
  req.set_ip("big");
  auto r = NewHeartBeaterClient(channel_).MonitorItems(Ctx().get(), req);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.status().message().find("ResourceExhausted"), std::string::npos) << r.status().message();
}

}  // namespace
}  // namespace agent::proto
