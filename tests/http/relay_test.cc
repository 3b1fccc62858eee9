/*
 * Tests the mini-host relay that startHttp4BareMetal runs: a listener on an address of its own
 * that serves /host, /upload, /heartbeat, /process and /klog only to clients inside its peer
 * network, and answers everyone else 404. The Relay fixture points the transfer address and the
 * heartbeat server name at one test peer, then starts a LocalApi whose relay callback runs the
 * relay. It then probes /host from a link address until that relay answers. Each test posts
 * through Link() and checks both the answer and the calls the peer recorded. Two standalone tests
 * run the relay in a network namespace of their own and with its address already taken.
 */
#include "http/relay.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <re2/re2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/klog.h"
#include "funcs/watch_lists.h"
#include "http/http_testutil.h"
#include "http/intake.h"
#include "log/log_window.h"
#include "nameservice/container.h"
#include "testpeer/peer.h"
#include "upstream/pool.h"
#include "name_node.h"
#include "netns.h"
#include "http/source_client.h"

namespace agent::http {
namespace {

using agent::testing::From;

using agent::testing::BodyOf;
using agent::testing::LocalApi;
using agent::testing::RawConn;
using agent::testing::StatusOf;
using testpeer::Method;
using testpeer::Peer;

// The relay on a loopback address of its own, answering a loopback "link" of its own.
constexpr const char* kRelayAddr = "127.0.0.3";
// kLinkNet is passed as the relay's peer network; kLinkPeer lies inside it, while a client with no
// bound source address does not, which is how tests reach the relay from on and off the link.
constexpr const char* kLinkNet = "127.0.101.0/24";
constexpr const char* kLinkPeer = "127.0.101.2";
// The agent's ip as the relay reads it at each request (the listeners were made with another).
constexpr const char* kAgentIp = "10.123.234.245";
// Every Body() carries this session and token; tests expect the session echoed back and forwarded,
// and the token forwarded but never logged.
constexpr const char* kSession = "mini-host-session-0123456789abcdef";
constexpr const char* kMiniToken = "mini-host-upload-token-0042";

// Matches a lowercase version-4 UUID; used wherever the relay must make up a session id of its
// own.
const char* kUuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

// The test peer as this host's one heartbeat server, without connections pooled before.
void UseHeartbeatServer(const Peer& peer) {
  // Registers exactly one heartbeat name, pointing at the peer's port, so every heartbeat-side
  // call made by the relay lands on this test's peer.
  nameservice::nameContainer().SetNameBatch("heartbeatns", {"/hbs/" + std::to_string(peer.port())},
                                            {agent::testing::NameNode("127.0.0.1", peer.port())});
  // Drops every pooled heartbeat gRPC connection, so one left open to an earlier test's peer port
  // is not reused.
  std::vector<std::string> pooled;
  for (const auto& [addr, n] : upstream::HbsGrpcCache().GetConnNums()) pooled.push_back(addr);
  upstream::HbsGrpcCache().ClearConn(pooled);
}

// Holds the local API's own routes; the relay tests check that none of them, /ping included, can
// be reached over the link.
std::shared_ptr<Router> LocalRouter() {
  auto r = std::make_shared<Router>();
  AddIntakeRoutes(*r);
  r->Add(Route{"GET", "/ping", [](const Request&, Response& res) { res.Text("pong"); }});
  return r;
}

// Builds one metric record with Value fixed at 2.5. Fields are pasted in raw, so a caller can pass
// a JSON escape such as "\\n" or an invalid character such as '|' and have it reach the relay's
// decoder unchanged.
std::string Record(const std::string& metric, const std::string& endpoint, int64_t ts, const std::string& tags = "") {
  return R"({"Metric":")" + metric + R"(","Endpoint":")" + endpoint + R"(","Tags":")" + tags +
         R"(","Value":2.5,"Timestamp":)" + std::to_string(ts) + "}";
}

std::string Body(const std::vector<std::string>& records, const std::string& session = kSession) {
  std::string body = R"({"SessionId":")" + session + R"(","Ip":"1.1.1.1","Token":")" + kMiniToken +
                     R"(","MetricValues":[)";
  // A comma goes before every record but the first, so an empty list gives "MetricValues":[].
  for (size_t i = 0; i < records.size(); ++i) body += (i ? "," : "") + records[i];
  return body + "]}";
}

// How a relay task ended, when it ended with an error.
class RelayEnd {
 public:
  // Keeps only the first failure's message and returns the status unchanged, so it can wrap the
  // relay task's own return value. The mutex is there because the relay returns on its own thread
  // while SetUp polls Failed.
  common::Status Keep(common::Status st) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!st.ok() && !failed_) {
      failed_ = true;
      text_ = st.message();
    }
    return st;
  }
  bool Failed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return failed_;
  }
  std::string Text() const {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  bool failed_ = false;
  std::string text_;
};

// Fixture shared by the relay tests. SetUp leaves api set only if a relay of this process answered
// on the link, and config holding kAgentIp as the agent's ip.
class Relay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { agent::testing::UnsetProxies(); }

  void SetUp() override {
    ASSERT_TRUE(peer.start_status().ok()) << peer.start_status().message();
    auto cfg = config::ParseConfig(R"({"ip":"127.0.0.2","transfer":{"addr":")" + peer.address() +
                                   R"(","timeout":5,"token":"agent-own-token-77"},"heartbeat":{"timeout":5}})");
    ASSERT_TRUE(cfg.ok());
    config::Holder().Install(cfg.value(), "");
    UseHeartbeatServer(peer);
    RelayEnv relay;
    relay.host = kRelayAddr;
    relay.peers = kLinkNet;
    // The relay takes the local API's port on an address of its own, where another program may
    // hold that port already: the relay then ends at once, and another port is tried. A stranger
    // there would answer as well, so the relay is known by an ip of this set-up's own.
    std::string why = "the relay never answered";
    // Up to five attempts, stopping at the first that sets api. A failed attempt's LocalApi is
    // destroyed at the end of its iteration, which stops its listeners before the next one is
    // tried.
    for (int attempt = 0; attempt < 5 && !api; ++attempt) {
      auto ended = std::make_shared<RelayEnd>();
      // The relay callback goes through ended->Keep, so an attempt whose relay could not bind is
      // seen at once rather than waiting for the probe to time out.
      auto local = std::make_unique<LocalApi>(LocalRouter(), config::Holder(), [relay, ended](HttpEnv& env) {
        env.relay = [relay, ended](std::stop_token stop) { return ended->Keep(startHttp4BareMetal(relay, stop)); };
      });
      // The probe ip is unique to this process and attempt. A /host answer carrying it therefore
      // comes from this attempt's relay, and not from another program holding the same port.
      const std::string probe = "relay-probe-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
      config::Holder().Update([&probe](config::GlobalConfig& c) { c.Ip = probe; });
      auto ours = [&] {
        httplib::Client c = From(kLinkPeer, kRelayAddr, local->port());
        c.set_connection_timeout(std::chrono::seconds(1));
        c.set_read_timeout(std::chrono::seconds(2));
        auto res = c.Get("/host");
        return res && res->status == 200 && res->body == "\"" + probe + "\"";
      };
      // Eventually stops on either outcome, and an attempt counts only if the relay did not fail.
      // For a failure its message becomes the reason. If Eventually times out, the reason stays as
      // it was.
      if (agent::testing::Eventually([&] { return ended->Failed() || ours(); }) && !ended->Failed()) {
        api = std::move(local);
      } else if (ended->Failed()) {
        why = ended->Text();
      }
    }
    ASSERT_TRUE(api) << "the relay could not have " << kRelayAddr << " at the local API's port: " << why;
    // The relay reads the ip at each request, so from here on /host and every forwarded identity
    // carry kAgentIp.
    config::Holder().Update([](config::GlobalConfig& c) { c.Ip = kAgentIp; });
  }
  // The api is reset first so the relay stops before the names it might still resolve are cleared.
  // transfergray is set only by the grey test but is cleared after every test.
  void TearDown() override {
    api.reset();
    nameservice::nameContainer().ClearNameValues("heartbeatns");
    nameservice::nameContainer().ClearNameValues("transfergray");
  }

  // A fresh client per call, with its source bound to kLinkPeer, so each request arrives from
  // inside the peer network.
  httplib::Client Link() const { return From(kLinkPeer, kRelayAddr, api->port()); }
  httplib::Result Post(const std::string& path, const std::string& body) {
    return Link().Post(path, body, "application/json");
  }

  Peer peer;
  std::unique_ptr<LocalApi> api;
};

// /host answers the current ip as a JSON string, and "/host/" is redirected with 301, but only on
// the link.
TEST_F(Relay, HostAnswersTheCurrentIpToPeersOfTheLinkOnly) {
  auto res = Link().Get("/host");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(res->body, std::string("\"") + kAgentIp + "\"");
  res = Link().Get("/host/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 301);

  // From loopback, off the link: nothing, not even a redirect that tells a route exists.
  httplib::Client outside(kRelayAddr, api->port());
  for (const char* path : {"/host", "/host/"}) {
    res = outside.Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404) << path;
    EXPECT_EQ(res->body, "404 page not found");
  }
  // The answer comes before the request is read: each request goes out in one piece, so that all
  // of it has been sent when the connection ends.
  const std::pair<std::string, std::string> posts[] = {
      {"/upload", Body({Record("sys.host.cpu", "mini-1", 1700000000)})},
      {"/heartbeat", R"({"Count":3})"},
  };
  // Each POST goes out in one Send because the relay answers before reading. Sending the request
  // in pieces could fail once the server has closed, and the test would then fail for the wrong
  // reason.
  for (const auto& [path, body] : posts) {
    RawConn c(kRelayAddr, api->port());
    const std::string length = std::to_string(body.size());
    ASSERT_TRUE(c.Send("POST " + path + " HTTP/1.1\r\nHost: relay\r\nContent-Length: " + length + "\r\n\r\n" + body));
    std::string answer = c.ReadAnswer();
    EXPECT_EQ(StatusOf(answer), 404) << path;
    EXPECT_EQ(BodyOf(answer), "404 page not found") << path;
  }
  // Nothing from off the link reached the transfer or heartbeat servers.
  EXPECT_EQ(peer.Calls().size(), 0u);
}

TEST_F(Relay, EachListenerServesItsOwnRoutesOnly) {
  // The local listeners, on loopback and on the host address, serve neither the relay's /upload
  // nor its /host.
  for (const std::string host : {"127.0.0.1", agent::testing::kHostIp}) {
    auto c = api->Client(host);
    auto res = c.Post("/upload", Body({Record("sys.host.cpu", "mini-1", 1700000000)}), "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    res = c.Get("/host");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
  }
  // Likewise the local API's own routes, /ping included, answer 404 over the link.
  for (const char* path : {"/ping", "/api/version", "/debug/pprof/", "/debug/pprof/cmdline", "/api/config"}) {
    auto res = Link().Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404) << path;
  }
  // /api/upload is the local API's upload route; over the link it is 404, and no Update reaches
  // the peer.
  auto res = Post("/api/upload", Body({Record("sys.host.cpu", "mini-1", 1700000000)}));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(peer.CallCount(Method::kUpdate), 0);
}

// The 300 records carry a metric name with a space and free-form tags. All of them are forwarded
// as they are, in one Update, under the agent ip with "-minihost". The failure counter is
// unchanged on success.
TEST_F(Relay, UploadIsForwardedUnderTheMiniHostIdentityWithoutNameOrTagChecks) {
  std::vector<std::string> records;
  for (int i = 0; i < 300; ++i)
    records.push_back(Record("Bad Name", "mini-host-endpoint-" + std::to_string(i), 1700000000 + i, "nonsense"));
  const std::string body = Body(records);
  int64_t failedBefore = Intake().ThirdPartFailedNum.load();
  auto res = Post("/upload", body);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(res->body, std::string(R"({"Message":"ok","RetCode":0,"SessionId":")") + kSession + R"(","Total":300})");
  auto sent = peer.Updates();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].ip(), std::string(kAgentIp) + "-minihost");
  EXPECT_EQ(sent[0].sessionid(), kSession);
  EXPECT_EQ(sent[0].token(), kMiniToken);
  ASSERT_EQ(sent[0].metricvalues_size(), 300);
  EXPECT_EQ(sent[0].metricvalues(299).metric(), "Bad Name");
  EXPECT_EQ(sent[0].metricvalues(299).tags(), "nonsense");
  EXPECT_EQ(sent[0].metricvalues(299).endpoint(), "mini-host-endpoint-299");
  EXPECT_EQ(Intake().ThirdPartFailedNum.load(), failedBefore);

  // The local route checks what the relay does not.
  auto local = api->Loopback().Post("/api/upload", body, "application/json");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->status, 400);
  EXPECT_NE(local->body.find(R"("RetCode":110111)"), std::string::npos) << local->body;
}

// The grey name "/grey/1" points at the same peer, so a grey send would show up as a second
// Update. Exactly one is expected. The answer echoes the empty session, while the forwarded
// request carries a fresh UUID.
TEST_F(Relay, UploadWithoutSessionGetsAFreshOneAndNoGreyForward) {
  // A grey group is configured and named: the relay still sends to the main servers only.
  config::Holder().Update([](config::GlobalConfig& c) { config::Section(c.Transfer).Gray = "/grey"; });
  nameservice::NameNodeContent grey;
  grey.set_ip("127.0.0.1");
  grey.set_port(peer.port());
  nameservice::nameContainer().SetNameBatch("transfergray", {"/grey/1"}, {grey});
  auto res = Post("/upload", Body({Record("sys.host.cpu", "mini-1", 1700000000)}, ""));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"Message":"ok","RetCode":0,"SessionId":"","Total":1})");
  auto sent = peer.Updates();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(RE2::FullMatch(sent[0].sessionid(), kUuid)) << sent[0].sessionid();
}

TEST_F(Relay, UploadRejectionsAreAnsweredUncountedAndNothingIsForwarded) {
  // Builds the exact rejection answer; every case using it has two records, hence Total 2.
  auto rejected = [](const std::string& message, int64_t code) {
    return R"({"Message":")" + message + R"(","RetCode":)" + std::to_string(code) + R"(,"SessionId":")" +
           kSession + R"(","Total":2})";
  };
  // An undecodable body gets an answer with no SessionId and no Total.
  const std::string undecodable = R"({"Message":"Invalid data Format","RetCode":110102})";
  const struct {
    const char* name;
    std::string body;
    std::string answer;
  } cases[] = {
      {"timestamp 0", Body({Record("a.b.c", "mini-1", 1700000000), Record("a.b.c", "mini-2", 0)}),
       rejected("timestamp invalid, less than or equal zero", 110112)},
      {"negative timestamp", Body({Record("a.b.c", "mini-1", -5), Record("a.b.c", "mini-2", 1)}),
       rejected("timestamp invalid, less than or equal zero", 110112)},
      {"bar in endpoint", Body({Record("a.b.c", "mini|1", 1700000000), Record("a.b.c", "mini-2", 0)}),
       rejected("Endpoint contains invalid character, /n or |", 110110)},
      {"line feed in endpoint", Body({Record("a.b.c", "mini\\n1", 1700000000), Record("a.b.c", "m", 1)}),
       rejected("Endpoint contains invalid character, /n or |", 110110)},
      {"no metric", Body({Record("a.b.c", "mini-1", 1700000000), Record("", "mini-2", 0)}),
       rejected("metric or endpoint is null", 110103)},
      {"empty record before null", Body({"{}", "null"}), rejected("metric or endpoint is null", 110103)},
      {"not JSON", "x", undecodable},
      {"text after the object", Body({Record("a.b.c", "mini-1", 1)}) + " more", undecodable},
      {"records not a list", R"({"MetricValues":{"Metric":"a"}})", undecodable},
  };
  // Each case must give 400 with the exact body, leave ThirdPartFailedNum unchanged and forward
  // nothing.
  for (const auto& c : cases) {
    int64_t failedBefore = Intake().ThirdPartFailedNum.load();
    auto res = Post("/upload", c.body);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, 400) << c.name;
    EXPECT_EQ(res->body, c.answer) << c.name;
    EXPECT_EQ(Intake().ThirdPartFailedNum.load(), failedBefore) << c.name;
  }
  EXPECT_EQ(peer.CallCount(Method::kUpdate), 0);
}

// A failed forward answers with the gRPC error text and RetCode 110108, plus a "Valid":0 field
// that the check rejections do not carry. It raises the failure counter by exactly one.
TEST_F(Relay, FailedForwardAnswersItsTableAndIsCounted) {
  peer.SetFailure(Method::kUpdate, grpc::StatusCode::INTERNAL, "transfer is down for maintenance");
  int64_t failedBefore = Intake().ThirdPartFailedNum.load();
  agent::testing::LogWindow log;
  auto res = Post("/upload", Body({Record("a.b.c", "mini-1", 1700000000)}));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, R"({"Message":"rpc error: code = Internal desc = transfer is down for maintenance",)"
                       R"("RetCode":110108,"SessionId":")" + std::string(kSession) + R"(","Total":1,"Valid":0})");
  EXPECT_EQ(Intake().ThirdPartFailedNum.load(), failedBefore + 1);
  // One call despite the failure: the relay does not retry.
  EXPECT_EQ(peer.CallCount(Method::kUpdate), 1);  // not retried
  std::string text = log.Text();
  EXPECT_NE(text.find(std::string("[Upload4MiniHost]") + kSession + ", " + kAgentIp +
                      "-minihost ThirdPartUpload failed, err: rpc error"),
            std::string::npos)
      << text;
  // The mini host's token must appear nowhere in the log.
  EXPECT_EQ(text.find(kMiniToken), std::string::npos);
}

// The mini host chooses the session id and the servers their errors' text: a line feed in either
// must not start a line of its own in the log.
TEST_F(Relay, SessionIdsAndServerErrorsAreLoggedEscapedOnTheirOwnLines) {
  // Text shaped like a log line, so a raw line feed before it would look like a separate entry.
  const std::string forged = "[2026-01-01 00:00:00.1] [ERROR][main] FORGED by a peer";
  // JSON decodes "\\n" into a real line feed, so the session id the relay logs contains one.
  const std::string session = "mini-host-session\\n" + forged;  // as JSON writes it
  // The relay is expected to write that line feed as the four characters \x0a.
  const std::string shown = "\\x0a" + forged;
  // The upload's own lines also show the transfer server's error: only the relay's line is looked
  // at for it, by a text of its own.
  const std::string byTransfer = "[2026-01-01 00:00:00.2] [ERROR][main] FORGED by the transfer server";
  // The transfer error has a real line feed; the three heartbeat-side methods fail with the forged
  // text after one.
  peer.SetFailure(Method::kUpdate, grpc::StatusCode::INTERNAL, "transfer is down\n" + byTransfer);
  for (Method m : {Method::kHeartbeatAlive, Method::kMonitorItems, Method::kKernelLogConf})
    peer.SetFailure(m, grpc::StatusCode::UNAVAILABLE, "hbs is down\n" + forged);
  const struct {
    const char* path;
    std::string body;
    std::string line;
  } cases[] = {
      {"/upload", Body({Record("a.b.c", "mini-1", 0)}, session),
       "[ERROR][http][Upload4MiniHost]mini-host-session" + shown + ", check data failed, <nil>, data: "},
      {"/upload", Body({Record("a.b.c", "mini-1", 1700000000)}, session),
       "[ERROR][Upload4MiniHost]mini-host-session" + shown + ", " + kAgentIp +
           "-minihost ThirdPartUpload failed, err: rpc error: code = Internal desc = transfer is down\\x0a" +
           byTransfer + "\n"},
      {"/heartbeat", "{}",
       "[ERROR][http][Heartbeat4MiniHost] Send heartbeat info failed, err: rpc error: code = Unavailable desc = hbs "
       "is down" + shown + "\n"},
      {"/process", "{}",
       "[ERROR][http][ProcessCollectTask4MiniHost] Send heartbeat info failed, err: rpc error: code = Unavailable "
       "desc = hbs is down" + shown + "\n"},
      {"/klog", "{}",
       "[ERROR][http][KLogConfMiniHost] get raw data error: rpc error: code = Unavailable desc = hbs is down" + shown +
           "\n"},
  };
  // For each path, no line of the log may begin with the forged text, and the relay's own line
  // must appear with the line feed escaped.
  for (const auto& c : cases) {
    agent::testing::LogWindow log;
    auto res = Post(c.path, c.body);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, 400) << c.path;
    std::string text = log.Text();
    EXPECT_EQ(text.find("\n" + forged), std::string::npos) << c.path << "\n" << text;
    EXPECT_NE(text.find(c.line), std::string::npos) << c.line << "\n" << text;
  }
}

// A null record after a valid one is answered 500 with an empty body and forwards nothing. The
// following /host shows that the relay still serves after the fault.
TEST_F(Relay, NullRecordIsAFaultAnswered500AndTheRelayGoesOn) {
  auto res = Post("/upload", Body({Record("a.b.c", "mini-1", 1700000000), "null"}));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, "");
  EXPECT_EQ(peer.CallCount(Method::kUpdate), 0);
  res = Link().Get("/host");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

// Cases: "Count" 5; an empty object, giving 0; and a body whose Ip, SessionId and TimeStamp are
// ignored, while its lowercase "count" is accepted and holds 123456789012, which is larger than
// 2^31.
TEST_F(Relay, HeartbeatSendsTheMiniHostsCountUnderItsIdentity) {
  const struct {
    std::string body;
    int64_t count;
  } cases[] = {
      {R"({"Count":5})", 5},
      {"{}", 0},
      {R"({"Ip":"203.0.113.9","SessionId":"body-session-id-000000001","TimeStamp":1,"count":123456789012})",
       123456789012},
  };
  for (const auto& c : cases) {
    // Clearing the peer per case lets each case check exactly one HeartbeatAlive call.
    peer.Clear();
    auto res = Post("/heartbeat", c.body);
    ASSERT_TRUE(res) << c.body;
    EXPECT_EQ(res->status, 200) << c.body;
    EXPECT_EQ(res->body, R"({"Message":"ok","RetCode":0})");
    auto calls = peer.Calls(Method::kHeartbeatAlive);
    ASSERT_EQ(calls.size(), 1u) << c.body;
    const auto& sent = calls[0].As<tarvik3::HeartbeatAliveRequest>();
    // Heartbeats go under the agent ip with "-mini" (uploads use "-minihost"), with a fresh UUID
    // session and a timestamp within 5 seconds of now.
    EXPECT_EQ(sent.ip(), std::string(kAgentIp) + "-mini");
    EXPECT_EQ(sent.count(), c.count);
    EXPECT_TRUE(RE2::FullMatch(sent.sessionid(), kUuid)) << sent.sessionid();
    int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_NEAR(sent.timestamp(), now, 5);
  }

  // A count sent as a string is undecodable (110102). A failed heartbeat call answers 110114,
  // under the same "Invalid data Format" message.
  auto res = Post("/heartbeat", R"({"Count":"5"})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, R"({"Message":"Invalid data Format","RetCode":110102})");
  peer.SetFailure(Method::kHeartbeatAlive, grpc::StatusCode::UNAVAILABLE, "heartbeat server overloaded");
  res = Post("/heartbeat", R"({"Count":6})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, R"({"Message":"Invalid data Format","RetCode":110114})");
}

TEST_F(Relay, ProcessAnswersTheListsForTheMiniHostAndKeepsTheAgentsOwn) {
  // The agent's own process and port lists are set and kept, to show that answering the mini host
  // leaves them as they were.
  funcs::MonitorProcesses().Set({});
  funcs::Ports().Set({9100});
  auto ownProcesses = funcs::MonitorProcesses().Get();
  auto ownPorts = funcs::Ports().Get();

  tarvik3::MonitorItemsResponse items;
  std::string processes, ports;
  for (int i = 0; i < 40; ++i) {
    auto* p = items.add_monitorprocesses();
    p->set_processname("mini-host-daemon-number-" + std::to_string(i) + " <&>");
    p->set_processtype(i % 3);
    processes += std::string(i ? "," : "") + R"({"ProcessName":"mini-host-daemon-number-)" + std::to_string(i) +
                 R"( \u003c\u0026\u003e")" + (i % 3 ? R"(,"ProcessType":)" + std::to_string(i % 3) : "") + "}";
  }
  // Ports 8000 to 8049 are expected back in order.
  for (uint32_t port = 8000; port < 8050; ++port) {
    items.add_monitorports(port);
    ports += (port == 8000 ? "" : ",") + std::to_string(port);
  }
  // The plugin item is in the response but not in the expected answer, which holds only Port and
  // Process.
  auto* plugin = items.add_monitoritems();
  plugin->set_scriptname("a-plugin-script-of-the-mini-host.sh");
  peer.SetResponse(items);

  // Both bodies get the same answer, so the body's Ip and AgentVersion play no part.
  for (const char* body : {"{}", R"({"Ip":"x","AgentVersion":"9.9.9"})"}) {
    auto res = Post("/process", body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, R"({"Message":"ok","Port":[)" + ports + R"(],"Process":[)" + processes + R"(],"RetCode":0})");
  }
  auto calls = peer.Calls(Method::kMonitorItems);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].As<tarvik3::MonitorItemsRequest>().ip(), std::string(kAgentIp) + "-mini");
  EXPECT_EQ(funcs::MonitorProcesses().Get(), ownProcesses);
  EXPECT_EQ(funcs::Ports().Get(), ownPorts);

  // An empty response gives null lists, not empty arrays.
  peer.SetResponse(tarvik3::MonitorItemsResponse{});
  auto res = Post("/process", "{}");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"Message":"ok","Port":null,"Process":null,"RetCode":0})");

  // A body that is not JSON gives 110102; a failed MonitorItems call gives 110114.
  res = Post("/process", "x");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, R"({"Message":"Invalid data Format","RetCode":110102})");
  peer.SetFailure(Method::kMonitorItems, grpc::StatusCode::INTERNAL, "no assignments today");
  res = Post("/process", "{}");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, R"({"Message":"Invalid data Format","RetCode":110114})");
}

TEST_F(Relay, KlogAnswersTheSharedRulesWhateverTheBodyAndKeepsTheAgentsCache) {
  // The agent's own klog cache and its inited flag are saved, to show that the relay's answers
  // leave both unchanged.
  auto ownRules = config::KlogConfPointer().GetItems();
  const bool ownInited = config::KlogConfInited.load();

  tarvik3::KernelLogConfResponse rules;
  rules.set_sessionid("hbs-session-000000000000000000001");
  auto* oom = rules.add_klogconfs();
  oom->set_id(1);
  oom->set_name("Out of memory: Kill process <pid> & score");
  oom->set_content("the oom killer woke up");
  oom->set_modifytime(1700000000);
  oom->set_shortname("oom");
  // This rule has no content and no modify time, and the answer leaves out those fields, as it
  // does for rules 3 to 32.
  auto* io = rules.add_klogconfs();
  io->set_id(2);
  io->set_name("I/O error, dev sd[a-z]+");
  io->set_shortname("io");
  std::string more;
  for (int i = 3; i < 33; ++i) {
    auto* r = rules.add_klogconfs();
    r->set_id(i);
    r->set_name("kernel pattern number " + std::to_string(i));
    r->set_shortname("rule-" + std::to_string(i));
    more += R"(,{"Id":)" + std::to_string(i) + R"(,"Name":"kernel pattern number )" + std::to_string(i) +
            R"(","ShortName":"rule-)" + std::to_string(i) + R"("})";
  }
  peer.SetResponse(rules);
  const std::string want =
      R"({"DataSet":{"KlogConfs":[{"Id":1,"Name":"Out of memory: Kill process \u003cpid\u003e \u0026 score",)"
      R"("Content":"the oom killer woke up","ModifyTime":1700000000,"ShortName":"oom"},)"
      R"({"Id":2,"Name":"I/O error, dev sd[a-z]+","ShortName":"io"})" +
      more + R"(],"SessionId":"hbs-session-000000000000000000001"},"Message":"ok","RetCode":0})";

  // Every body, even an empty one, a non-JSON one or "null", gets the same rules. Each of the four
  // calls asks with the ip "minihost" and no agent ip.
  for (const char* body : {"", "x", "{}", "null"}) {
    auto res = Post("/klog", body);
    ASSERT_TRUE(res) << body;
    EXPECT_EQ(res->status, 200) << body;
    EXPECT_EQ(res->body, want) << body;
  }
  auto calls = peer.Calls(Method::kKernelLogConf);
  ASSERT_EQ(calls.size(), 4u);
  for (const auto& c : calls) EXPECT_EQ(c.As<tarvik3::KernelLogConfRequest>().ip(), "minihost");
  EXPECT_EQ(config::KlogConfPointer().GetItems(), ownRules);
  EXPECT_EQ(config::KlogConfInited.load(), ownInited);

  // An empty response gives an empty DataSet object.
  peer.SetResponse(tarvik3::KernelLogConfResponse{});
  auto res = Post("/klog", "{}");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"DataSet":{},"Message":"ok","RetCode":0})");

  // A failed call answers "Error data" with RetCode 110101 and logs the gRPC error.
  peer.SetFailure(Method::kKernelLogConf, grpc::StatusCode::INTERNAL, "rules are being rebuilt");
  agent::testing::LogWindow log;
  res = Post("/klog", "{}");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, R"({"Message":"Error data","RetCode":110101})");
  EXPECT_NE(log.Text().find("[http][KLogConfMiniHost] get raw data error: rpc error: code = Internal desc = rules are "
                            "being rebuilt"),
            std::string::npos);
}

// With no heartbeat name registered, /heartbeat and /process answer 110114 and /klog answers
// 110101, and no call reaches the peer.
TEST_F(Relay, WithoutAHeartbeatServerTheCallsFail) {
  nameservice::nameContainer().ClearNameValues("heartbeatns");
  for (const char* path : {"/heartbeat", "/process"}) {
    auto res = Post(path, "{}");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << path;
    EXPECT_EQ(res->body, R"({"Message":"Invalid data Format","RetCode":110114})") << path;
  }
  auto res = Post("/klog", "{}");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"Message":"Error data","RetCode":110101})");
  EXPECT_EQ(peer.Calls().size(), 0u);
}

// On the link's own addresses, in a namespace of the test's own: a peer off the link is answered
// 404 from its address as its connection comes in, and let go, so that it can neither make the
// agent hold its body nor hold a place among the listener's connections.
TEST(RelayStrangers, AreAnsweredByAddressWithNothingReadAndHoldNoPlace) {
  agent::testing::UnsetProxies();
  constexpr int kPort = 18080;  // the namespace is the test's own: nothing else listens there
  constexpr const char* kLink = "192.168.101.1";
  constexpr const char* kMiniHost = "192.168.101.2";
  constexpr const char* kStranger = "10.9.9.9";
  // The three /32 addresses exist only inside the namespace. A non-empty return means it could not
  // be made, and the test is then skipped.
  std::string skip = agent::testing::InNetNamespace({"192.168.101.1/32", "192.168.101.2/32", "10.9.9.9/32"}, [&] {
    config::ConfigHolder cfg;
    cfg.Update([](config::GlobalConfig& c) {
      c.Ip = "10.1.2.3";
      c.Http = config::HttpConfig{true, kPort};
    });
    RelayEnv env;  // the production address, peers and limits
    env.cfg = &cfg;
    // The task runs the relay until it is stopped at the end of the lambda.
    common::Task relay("test-relay", [&env](std::stop_token stop) { startHttp4BareMetal(env, stop); });
    auto miniHostServed = [&] {
      auto res = From(kMiniHost, kLink, kPort).Get("/host");
      return res && res->status == 200 && res->body == "\"10.1.2.3\"";
    };
    ASSERT_TRUE(agent::testing::Eventually(miniHostServed));

    // Sending nothing at all is enough to be answered.
    {
      // Connects from kStranger and sends nothing. The 404 with Connection: close arrives anyway,
      // and the relay closes the connection within a second.
      RawConn silent(kLink, kPort, kStranger);
      ASSERT_TRUE(silent.ok());
      std::string answer = silent.ReadAnswer(std::chrono::seconds(2));
      EXPECT_EQ(StatusOf(answer), 404) << answer;
      EXPECT_EQ(BodyOf(answer), "404 page not found");
      EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
      EXPECT_TRUE(silent.ClosedWithin(std::chrono::seconds(1)));
    }
    // A body as large as the listener takes is not read: nothing takes it off the socket, so it
    // cannot even be sent whole.
    {
      // The body is kHostBodyLimit bytes. Since nothing reads from the socket, fewer than half of
      // them get out within 10 seconds.
      const std::string request = "POST /upload HTTP/1.1\r\nHost: relay\r\nContent-Length: " +
                                  std::to_string(kHostBodyLimit) + "\r\n\r\n" + std::string(kHostBodyLimit, '[');
      RawConn big(kLink, kPort, kStranger);
      ASSERT_TRUE(big.ok());
      size_t sent = big.SendSome(request, std::chrono::seconds(10));
      EXPECT_LT(sent, kHostBodyLimit / 2) << "of " << request.size();
      std::string answer = big.ReadAnswer(std::chrono::seconds(2));
      EXPECT_EQ(StatusOf(answer), 404) << answer;
      EXPECT_TRUE(big.ClosedWithin(std::chrono::seconds(1)));
    }
    // More strangers than the listener has places, each asking to be kept alive: every one is
    // answered and let go, and the mini host is still served.
    const size_t cap = env.limits.max_connections;
    std::vector<std::unique_ptr<RawConn>> strangers;
    for (size_t i = 0; i < cap + 44; ++i) {
      strangers.push_back(std::make_unique<RawConn>(kLink, kPort, kStranger));
      ASSERT_TRUE(strangers.back()->ok()) << i;
      strangers.back()->Send("GET /host HTTP/1.1\r\nHost: relay\r\nConnection: keep-alive\r\n\r\n");
    }
    size_t answered = 0, closed = 0;
    // One 5-second deadline is shared by all the waits. left() never returns less than 1 ms, so
    // reads made after the deadline still get a positive timeout.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    auto left = [end] {
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      return std::max(std::chrono::milliseconds(1), ms);
    };
    for (auto& c : strangers) {
      answered += StatusOf(c->ReadAnswer(left())) == 404;
      closed += c->ClosedWithin(left());
    }
    EXPECT_EQ(answered, strangers.size());
    EXPECT_EQ(closed, strangers.size());
    EXPECT_TRUE(miniHostServed());
  });
  if (!skip.empty()) GTEST_SKIP() << "no network namespace: " << skip;
}

// A relay address that cannot be had is logged twice and changes nothing else; nothing tries it
// again.
TEST(RelayListener, FailureIsLoggedTwiceAndTheLocalApiGoesOn) {
  // The relay runs here outside any fixture, with a ConfigHolder of its own.
  agent::testing::UnsetProxies();
  config::ConfigHolder cfg;
  int blocker = -1;
  int port = 0;
  agent::testing::LogWindow log;
  RelayEnv relay;
  relay.cfg = &cfg;
  relay.host = kRelayAddr;
  relay.peers = kLinkNet;
  {
    LocalApi api(LocalRouter(), cfg, [&](HttpEnv& env) {
      // Read inside the env callback, so the port is known and blocked before the relay tries to
      // listen.
      port = static_cast<int>(config::Or0(cfg.Get()->Http).ListenPort);
      // The relay's address and port are taken before it starts.
      blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      ::inet_pton(AF_INET, kRelayAddr, &a.sin_addr);
      ::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a);
      ::listen(blocker, 4);
      // This relay is not wrapped in RelayEnd: its failure is seen only through the log.
      env.relay = [relay](std::stop_token stop) { return startHttp4BareMetal(relay, stop); };
    });
    const std::string relayAddr = std::string(kRelayAddr) + ":" + std::to_string(port);
    // The first line is logged by the relay, the second by StartHttp.
    std::string first = "[http][startHttp4BareMetal] http server listen " + relayAddr + " failed, err: listen tcp " +
                        relayAddr + ": Address already in use";
    std::string second = "[http][StartHttp] listen address: 127.0.0.2:" + std::to_string(port) +
                         " for BareMetal failed, err: listen tcp " + relayAddr;
    std::string text;
    // Waits for the second line. The first must already be there by then.
    EXPECT_TRUE(agent::testing::Eventually([&] {
      text = log.Text();
      return text.find(second) != std::string::npos;
    }));
    EXPECT_NE(text.find(first), std::string::npos) << text;
    ::close(blocker);
    // The local API still serves, and the relay is not tried again.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto res = api.Loopback().Get("/ping");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "pong");
    EXPECT_FALSE(From(kLinkPeer, kRelayAddr, port).Get("/host"));
  }
  // A peer network without a prefix length is refused by startHttp4BareMetal, with the network
  // named in the message.
  auto bad = relay;
  bad.peers = "192.168.101.0";
  cfg.Update([](config::GlobalConfig& c) { c.Http = config::HttpConfig{true, 0}; });
  EXPECT_EQ(startHttp4BareMetal(bad).message(), "invalid peer network 192.168.101.0");
}

}  // namespace
}  // namespace agent::http
