/*
 * Tests the local HTTP intake routes, /api/update and /api/upload, end to end. Each fixture test
 * starts a LocalApi serving the intake routes plus a /ping route, with config pointing the
 * transfer forward at a test peer. It then posts bodies and checks the status, body and content
 * type of the answer, what the peer received and the intake failure counters. Grey tests add a
 * second peer, named under "transfergray" with gray turned on, and TearDown drops that name again.
 * The last test calls the metric-name and tag validators directly.
 */
#include "http/intake.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "http/http_testutil.h"
#include "log/log_window.h"
#include "nameservice/container.h"
#include "testpeer/peer.h"
#include "upstream/pool.h"

namespace agent::http {
namespace {

using agent::testing::LocalApi;
using testpeer::Method;
using testpeer::Peer;

// Config token for the agent's own identity: /api/update forwards under it, while /api/upload
// forwards the caller's token (compare the checks of token() in the update and upload tests).
constexpr const char* kAgentToken = "agent-token-51c2";

// Besides the intake routes, /ping answers without touching the peer, so a test can show the
// server still serves after a handler fault.
std::shared_ptr<Router> IntakeRouter() {
  auto r = std::make_shared<Router>();
  AddIntakeRoutes(*r);
  r->Add(Route{"GET", "/ping", [](const Request&, Response& res) { res.Text("pong"); }});
  return r;
}

class IntakeRoutes : public ::testing::Test {
 protected:
  // Done once per suite so that proxy variables in the environment cannot send the tests' loopback
  // calls anywhere else.
  static void SetUpTestSuite() { agent::testing::UnsetProxies(); }

  void SetUp() override {
    // Every test depends on the peer, so a peer that failed to start stops the test here.
    ASSERT_TRUE(peer.start_status().ok());
    std::vector<std::string> pooled;
    // Every address the upstream pool holds is collected and then cleared, so no pooled connection
    // is left over before config points at this test's peer.
    for (const auto& [addr, n] : upstream::GGrpcCache().GetConnNums()) pooled.push_back(addr);
    upstream::GGrpcCache().ClearConn(pooled);
    // Runs while api is still null, so no Http setting is copied; LocalApi then sets Ip and Http
    // itself, with a free port.
    UseTransfer(peer.address());
    // LocalApi keeps retrying on other ports, and it adds a test failure if the server never
    // answers on both addresses.
    api = std::make_unique<LocalApi>(IntakeRouter(), config::Holder());
  }
  // Without this the grey server registered by UseGrey would stay named for later tests.
  void TearDown() override { nameservice::nameContainer().ClearNameValues("transfergray"); }

  // Builds the whole config from JSON and installs it. An empty addr leaves the forward with no
  // direct address, which makes it fall back to a name lookup (see the send-error test).
  void UseTransfer(const std::string& addr, const std::string& gray = "") {
    auto cfg = config::ParseConfig(R"({"ip":"127.0.0.2","transfer":{"addr":")" + addr + R"(","gray":")" + gray +
                                   R"(","timeout":5,"token":")" + kAgentToken + R"("}})");
    ASSERT_TRUE(cfg.ok());
    auto c = cfg.value();
    // Install replaces the whole config, so a running server's port is carried over; otherwise the
    // new config would lose the Http setting the server was started with.
    if (api) {
      c.Http = config::HttpConfig{true, api->port()};
    }
    config::Holder().Install(c, "");
  }
  // The grey servers: a second peer named under "transfergray".
  void UseGrey(Peer& grey) {
    // Gray is switched on while the main forward keeps the main peer.
    UseTransfer(peer.address(), "on");
    nameservice::NameNodeContent n;
    n.set_ip("127.0.0.1");
    n.set_port(grey.port());
    nameservice::nameContainer().SetNameBatch("transfergray", {"/g/1"}, {n});
  }
  // Goes through the loopback client, because /api/update answers 404 on the host address (see
  // UpdateIsLoopbackOnlyAndUploadIsNot).
  httplib::Result Post(const std::string& path, const std::string& body) {
    auto c = api->Loopback();
    return c.Post(path, body, "application/json");
  }

  Peer peer;
  std::unique_ptr<LocalApi> api;
};

// The first record's value type decides the whole batch: a number then a string is rejected in
// either order. A record with no Value counts as text, which is why case two sends 2 text points.
// 1e400 overflows a double and fails like broken JSON. Text after the array is ignored ("and
// more"). "null" and "[]" succeed with nothing sent. An empty Metric or a missing Endpoint gets
// the names message.
TEST_F(IntakeRoutes, UpdateDecodesOneValueTypeAndChecksOnlyNames) {
  struct Case {
    std::string body;
    int status;
    std::string answer;
    int64_t numeric, text;  // points the peer received by kind
  } cases[] = {
      {R"([{"Metric":"m","Endpoint":"e","Value":1}])", 200, "success", 1, 0},
      {R"([{"Metric":"m","Endpoint":"e","Value":"up"},{"Metric":"m","Endpoint":"e"}])", 200, "success", 0, 2},
      {R"([{"Metric":"m","Endpoint":"e","Value":"1"},{"Metric":"m","Endpoint":"e","Value":2}])", 400,
       "value type is not unique,valid is float64 or string", 0, 0},
      {R"([{"Metric":"m","Endpoint":"e","Value":2},{"Metric":"m","Endpoint":"e","Value":"1"}])", 400,
       "value type is not unique,valid is float64 or string", 0, 0},
      {R"([{"Metric":"m","Endpoint":"e","Timestamp":"100"}])", 400, "value type is not float64 or string", 0, 0},
      {R"([{"Metric":"m","Endpoint":"e","Value":1e400}])", 400, "value type is not float64 or string", 0, 0},
      {R"({"Metric":"m","Endpoint":"e"})", 400, "value type is not float64 or string", 0, 0},
      {"", 400, "value type is not float64 or string", 0, 0},
      {"[{", 400, "value type is not float64 or string", 0, 0},
      {"[]", 200, "success", 0, 0},
      {"null", 200, "success", 0, 0},
      {R"([{"Metric":"m","Endpoint":"e","Value":3}] and more)", 200, "success", 1, 0},
      {R"([{"Metric":"m","Endpoint":"e"},{"Metric":"","Endpoint":"e"}])", 400, "metric and endpoint is null", 0, 0},
      {R"([{"Metric":"m","Value":"x"}])", 400, "metric and endpoint is null", 0, 0},
  };
  for (const auto& c : cases) {
    // Clearing per case makes the received-point counts belong to this case alone.
    peer.Clear();
    auto res = Post("/api/update", c.body);
    ASSERT_TRUE(res) << c.body;
    EXPECT_EQ(res->status, c.status) << c.body;
    EXPECT_EQ(res->body, c.answer) << c.body;
    // The plain-text content type is expected on every answer, error answers included.
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(peer.ReceivedPoints(Method::kUpdate), c.numeric) << c.body;
    EXPECT_EQ(peer.ReceivedPoints(Method::kStringUpdate), c.text) << c.body;
  }
}

// The numeric update reaches both the main and the grey peer, while a text update reaches only the
// main one.
TEST_F(IntakeRoutes, UpdateSendsAsItCameUnderTheAgentsIdentityAndNeverTextToGrey) {
  Peer grey;
  UseGrey(grey);
  auto res = Post("/api/update", R"([{"Metric":"m","Endpoint":"e","Value":1.5,"Tags":"a=b"}])");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "success");
  auto sent = peer.Updates();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].token(), kAgentToken);
  // The ip sent is the agent's configured ip, not anything taken from the request.
  EXPECT_EQ(sent[0].ip(), "127.0.0.2");
  // The timestamp stays 0, so the agent does not stamp points that came without one.
  EXPECT_EQ(sent[0].metricvalues(0).timestamp(), 0);  // not stamped
  EXPECT_EQ(sent[0].metricvalues(0).tags(), "a=b");
  EXPECT_EQ(grey.Updates().size(), 1u);

  ASSERT_TRUE(Post("/api/update", R"([{"Metric":"m","Endpoint":"e","Value":"up"}])"));
  EXPECT_EQ(grey.CallCount(Method::kStringUpdate), 0);
  EXPECT_EQ(peer.CallCount(Method::kStringUpdate), 1);
}

// A gRPC failure is answered as 400 with its status rendered as "rpc error: code = Unavailable
// desc = overloaded", after exactly one call.
TEST_F(IntakeRoutes, UpdateAnswersTheSendErrorWithoutRetryOrSpill) {
  peer.SetFailure(Method::kUpdate, grpc::StatusCode::UNAVAILABLE, "overloaded");
  auto res = Post("/api/update", R"([{"Metric":"m","Endpoint":"e","Value":1}])");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, "rpc error: code = Unavailable desc = overloaded");
  EXPECT_EQ(peer.CallCount(Method::kUpdate), 1);

  // With no transfer address and the "transferns" name cleared, the address lookup fails and its
  // message becomes the answer.
  UseTransfer("");
  nameservice::nameContainer().ClearNameValues("transferns");
  res = Post("/api/update", R"([{"Metric":"m","Endpoint":"e","Value":1}])");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "get transfer addr from zk failed");
}

// "[null]" faults the handler, which yields 500 with an empty body. The same keep-alive client
// then gets a normal answer from /ping, and the peer is never called.
TEST_F(IntakeRoutes, NullRecordFaultsWithoutStoppingTheServer) {
  auto c = api->Loopback();
  auto res = c.Post("/api/update", "[null]", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, "");
  // A record that fails before the null one decides first.
  res = c.Post("/api/update", R"([{"Metric":"m"},null])", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  res = c.Get("/ping");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "pong");
  EXPECT_EQ(peer.CallCount(Method::kUpdate), 0);
}

TEST_F(IntakeRoutes, PostWithoutABodyLengthIsAnsweredAsAnEmptyBody) {
  // RawConn is used because a library client always sends a body length; here the head carries
  // neither Content-Length nor chunked encoding.
  agent::testing::RawConn c("127.0.0.1", api->port());
  // Only /api/upload adds to ThirdPartFailedNum; /api/update does not, so the two cases together
  // add one.
  int64_t failedBefore = http::Intake().ThirdPartFailedNum.load();
  const std::pair<std::string, std::string> cases[] = {
      {"/api/update", "value type is not float64 or string"},
      {"/api/upload", R"({"Message":"Invalid data Format","RetCode":110102})"},
  };
  for (const auto& [path, answer] : cases) {
    // Both requests go on the same connection, so the first answer must leave it open for the
    // second.
    ASSERT_TRUE(c.Send("POST " + path + " HTTP/1.1\r\nHost: agent-under-test\r\nAccept: */*\r\n\r\n"));
    std::string got = c.ReadAnswer(std::chrono::seconds(5));
    EXPECT_EQ(agent::testing::StatusOf(got), 400) << path << ": " << got;
    EXPECT_EQ(agent::testing::BodyOf(got), answer) << path;
  }
  EXPECT_EQ(http::Intake().ThirdPartFailedNum.load(), failedBefore + 1);
  EXPECT_EQ(peer.CallCount(Method::kUpdate), 0);
}

// Host() connects to 127.0.0.2. There /api/update answers 404 as if it did not exist, while
// /api/upload with empty MetricValues is accepted.
TEST_F(IntakeRoutes, UpdateIsLoopbackOnlyAndUploadIsNot) {
  auto host = api->Host();
  auto res = host.Post("/api/update", R"([{"Metric":"m","Endpoint":"e","Value":1}])", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(peer.CallCount(Method::kUpdate), 0);
  res = host.Post("/api/upload", R"({"MetricValues":[]})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

// Fields are pasted in without escaping. Record("sys.host.cpu", "a\\nb") puts "Endpoint":"a\nb"
// into the JSON, which decodes to a, newline, b. Value is always 1.
std::string Record(const std::string& metric, const std::string& endpoint = "host-1", const std::string& tags = "",
                   int64_t ts = 1700000000) {
  return R"({"Metric":")" + metric + R"(","Endpoint":")" + endpoint + R"(","Tags":")" + tags +
         R"(","Value":1,"Timestamp":)" + std::to_string(ts) + "}";
}

std::string UploadBody(const std::vector<std::string>& records, const std::string& token = "caller-token") {
  std::string body = R"({"SessionId":"s-9","Ip":"10.1.2.3","Token":")" + token + R"(","MetricValues":[)";
  for (size_t i = 0; i < records.size(); ++i) body += (i ? "," : "") + records[i];
  return body + "]}";
}

// Any one failing record rejects the whole batch, with nothing forwarded and one added to
// ThirdPartFailedNum. Total still counts every record in the body. When a record has both a bad
// endpoint and a bad metric, the endpoint is checked first.
TEST_F(IntakeRoutes, UploadChecksEveryRecordBeforeForwarding) {
  struct Case {
    std::vector<std::string> records;
    int64_t code;  // 0: accepted
  } cases[] = {
      {{Record("sys.host.cpu")}, 0},
      {{Record("sys_host_cpu")}, 0},
      {{Record("a1.b2_c3.d4")}, 0},
      {{Record("sys.cpu")}, 110111},
      {{Record("Sys.host.cpu")}, 110111},
      {{Record("sys..host.cpu")}, 110111},
      {{Record("sys.host.cpu.")}, 110111},
      {{Record("")}, 110103},
      {{Record("sys.host.cpu", "")}, 110103},
      {{Record("sys.host.cpu", "a|b")}, 110110},
      {{Record("sys.host.cpu", "a\\nb")}, 110110},
      {{Record("bad", "a|b")}, 110110},  // the endpoint is looked at first
      {{Record("sys.host.cpu", "e", "", 0)}, 110112},
      {{Record("sys.host.cpu", "e", "", -5)}, 110112},
      {{Record("sys.host.cpu", "e", "a=b")}, 0},
      {{Record("sys.host.cpu", "e", "a=b,c")}, 0},
      {{Record("sys.host.cpu", "e", "=b")}, 110113},
      {{Record("sys.host.cpu", "e", "a=")}, 110113},
      {{Record("sys.host.cpu", "e", "ab")}, 110113},
      {{Record("sys.host.cpu", "e", "a=b:c")}, 110113},
      {{Record("sys.host.cpu"), Record("sys.cpu")}, 110111},  // the second record decides
  };
  const std::map<int64_t, std::string> messages = {
      {110103, "metric or endpoint is null"},
      {110110, "Endpoint contains invalid character, /n or |"},
      {110111, "metric invalid"},
      {110112, "timestamp invalid, less than or equal zero"},
      {110113, "tags invalid, not in a=b format"},
  };
  for (const auto& c : cases) {
    peer.Clear();
    int64_t failedBefore = http::Intake().ThirdPartFailedNum.load();
    std::string body = UploadBody(c.records);
    auto res = Post("/api/upload", body);
    ASSERT_TRUE(res) << body;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
    // Total is the record count of the body, e.g. "2" for the last case, in accepted and rejected
    // answers alike.
    std::string total = std::to_string(c.records.size());
    if (c.code == 0) {
      EXPECT_EQ(res->status, 200) << body;
      EXPECT_EQ(res->body, R"({"Message":"ok","RetCode":0,"SessionId":"s-9","Total":)" + total + "}");
      EXPECT_EQ(peer.ReceivedPoints(Method::kUpdate), static_cast<int64_t>(c.records.size()));
      EXPECT_EQ(http::Intake().ThirdPartFailedNum.load(), failedBefore);
    } else {
      EXPECT_EQ(res->status, 400) << body;
      EXPECT_EQ(res->body, R"({"Message":")" + messages.at(c.code) + R"(","RetCode":)" + std::to_string(c.code) +
                               R"(,"SessionId":"s-9","Total":)" + total + "}")
          << body;
      EXPECT_EQ(peer.CallCount(Method::kUpdate), 0) << body;
      EXPECT_EQ(http::Intake().ThirdPartFailedNum.load(), failedBefore + 1) << body;
    }
  }
}

// Unlike /api/update, text after the JSON value fails the decode. A missing SessionId is answered
// as "". A body with no records is accepted without calling the peer, which is why the peer sees
// no call at all.
TEST_F(IntakeRoutes, UploadDecodesTheWholeBodyAsOneRequest) {
  const std::pair<std::string, std::string> cases[] = {
      {"not json", R"({"Message":"Invalid data Format","RetCode":110102})"},
      {UploadBody({Record("sys.host.cpu")}) + " trailing", R"({"Message":"Invalid data Format","RetCode":110102})"},
      {R"({"MetricValues":"x"})", R"({"Message":"Invalid data Format","RetCode":110102})"},
      {R"({"SessionId":"s","Token":"t"})", R"({"Message":"ok","RetCode":0,"SessionId":"s","Total":0})"},
      {R"({"MetricValues":[]})", R"({"Message":"ok","RetCode":0,"SessionId":"","Total":0})"},
  };
  for (const auto& [body, answer] : cases) {
    int64_t failedBefore = http::Intake().ThirdPartFailedNum.load();
    auto res = Post("/api/upload", body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, answer) << body;
    bool rejected = answer.find("110102") != std::string::npos;
    EXPECT_EQ(res->status, rejected ? 400 : 200) << body;
    EXPECT_EQ(http::Intake().ThirdPartFailedNum.load(), failedBefore + (rejected ? 1 : 0)) << body;
  }
  EXPECT_EQ(peer.CallCount(Method::kUpdate), 0);
}

// The forward carries the caller's token, SessionId and Ip. Each case then scripts the peer's next
// answer. Three invalid points out of four are still "ok", but all invalid gives 110109 with the
// counts. An empty caller token gives 110107, and an RPC failure gives 110108.
TEST_F(IntakeRoutes, UploadForwardsWithTheCallersIdentityAndAnswersTheForwardsFailure) {
  ASSERT_EQ(Post("/api/upload", UploadBody({Record("sys.host.cpu"), Record("sys.host.mem")}))->status, 200);
  auto sent = peer.Updates();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].token(), "caller-token");
  EXPECT_EQ(sent[0].sessionid(), "s-9");
  EXPECT_EQ(sent[0].ip(), "10.1.2.3");

  struct Case {
    std::function<void()> script;
    std::string body;
    std::string answer;
  } cases[] = {
      {[&] { peer.SetTransferAnswer({.invalid = 3}); }, UploadBody({Record("a.b.c"), Record("a.b.c"), Record("a.b.c"), Record("a.b.c")}),
       R"({"Message":"ok","RetCode":0,"SessionId":"s-9","Total":4})"},
      {[&] { peer.SetTransferAnswer({.invalid = testpeer::TransferAnswer::kAllPoints}); }, UploadBody({Record("a.b.c")}),
       R"({"Invalid":1,"Message":"points total:1,invalid num:1","RetCode":110109,"SessionId":"s-9","Total":1,"Valid":0})"},
      {[&] { peer.ClearScript(); }, UploadBody({Record("a.b.c")}, ""),
       R"({"Message":"Third part request token is empty","RetCode":110107,"SessionId":"s-9","Total":1,"Valid":0})"},
      {[&] { peer.SetFailure(Method::kUpdate, grpc::StatusCode::INTERNAL, "boom"); }, UploadBody({Record("a.b.c")}),
       R"({"Message":"rpc error: code = Internal desc = boom","RetCode":110108,"SessionId":"s-9","Total":1,"Valid":0})"},
  };
  for (const auto& c : cases) {
    c.script();
    peer.Clear();
    int64_t failedBefore = http::Intake().ThirdPartFailedNum.load();
    auto res = Post("/api/upload", c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, c.answer);
    bool ok = c.answer.find(R"("RetCode":0)") != std::string::npos;
    EXPECT_EQ(res->status, ok ? 200 : 400);
    EXPECT_EQ(http::Intake().ThirdPartFailedNum.load(), failedBefore + (ok ? 0 : 1));
    // At most one call: a failed forward is never retried, and the empty-token case may make none.
    EXPECT_LE(peer.CallCount(Method::kUpdate), 1);  // never retried
  }
}

// The body has no SessionId, so the main forward fills in a 36-character one, and the grey forward
// must carry that same id. The grey forward uses the agent's ip, since the body has no Ip.
TEST_F(IntakeRoutes, UploadGreyForwardCarriesWhatTheMainForwardFilledIn) {
  Peer grey;
  UseGrey(grey);
  std::string body = R"({"Token":"caller-token","MetricValues":[)" + Record("sys.host.cpu") + "]}";
  auto res = Post("/api/upload", body);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"Message":"ok","RetCode":0,"SessionId":"","Total":1})");
  auto main = peer.Updates();
  auto second = grey.Updates();
  ASSERT_EQ(main.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(main[0].sessionid().size(), 36u);
  EXPECT_EQ(second[0].sessionid(), main[0].sessionid());
  EXPECT_EQ(second[0].ip(), "127.0.0.2");
  EXPECT_EQ(second[0].token(), "caller-token");

  // A grey failure turns an accepted upload into 400, with a differently shaped JSON answer that
  // quotes the id the main forward used, and it adds to the grey counter only.
  int64_t greyFailed = http::Intake().ThirdPartGrayFailedNum.load();
  grey.SetFailure(Method::kUpdate, grpc::StatusCode::INTERNAL, "grey down");
  res = Post("/api/upload", body);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, R"({"Invalid":0,"Message":"rpc error: code = Internal desc = grey down","SessionID":")" +
                           peer.Updates().back().sessionid() + R"(","Total":1})");
  EXPECT_EQ(http::Intake().ThirdPartGrayFailedNum.load(), greyFailed + 1);
}

// Three bodies that fail to decode or check, each with the secret inside. The log must hold each
// route's error message but none of the body text.
TEST_F(IntakeRoutes, DecoderErrorsInTheLogQuoteNoBody) {
  const std::string secret = "caller-secret-93ab";
  agent::testing::LogWindow window;
  ASSERT_TRUE(Post("/api/upload", R"({"Token":")" + secret + R"(","Ip":)"));
  ASSERT_TRUE(Post("/api/update", R"({"Token":")" + secret + R"("})"));
  ASSERT_TRUE(Post("/api/update", R"([{"Metric":"m","Value":"x"},{"Value":2,"Tags":")" + secret + R"("}])"));
  std::string log = window.Text();
  EXPECT_NE(log.find("[http][Upload] Invalid data Format: syntax error at byte"), std::string::npos);
  EXPECT_NE(log.find("[http][Update] value type is not int64 or string"), std::string::npos);
  EXPECT_NE(log.find("[http][Update] value type is not unique"), std::string::npos);
  EXPECT_EQ(log.find(secret), std::string::npos);
}

// Calls the validators directly, outside any request. "a.b" fails while "a.b.c" and "a_b_c" pass,
// and empty keys or values fail, as do a tag without "=" and a ":" in a value.
TEST(IntakeChecks, MetricNameAndTags) {
  for (const char* ok : {"a.b.c", "a_b_c", "a.b_c.d", "0.1.2"}) EXPECT_TRUE(ValidMetricName(ok)) << ok;
  for (const char* bad : {"a.b", "a.b.c\n", "a.b.C", "a-b.c.d", ".a.b.c", "a.b.c_", ""})
    EXPECT_FALSE(ValidMetricName(bad)) << bad;
  for (const char* ok : {"a=b", "a=b,c", "a=b,=", "k==v"}) EXPECT_TRUE(ValidTags(ok)) << ok;
  for (const char* bad : {"=b", "a=", "ab", "a=b:c", "="}) EXPECT_FALSE(ValidTags(bad)) << bad;
}

}  // namespace
}  // namespace agent::http
