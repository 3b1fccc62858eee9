/*
 * Checks the HTTP server layer apart from the agent's real routes. TestRouter registers a few
 * handlers on a Router, some marked loopback-only by a trailing flag, and LocalApi serves it on a
 * loopback listener and a host listener. The tests cover method and path matching, trailing-slash
 * redirects, handler exceptions, library features that are switched off, query decoding and
 * connection reuse. They then drive StartHttp directly for a taken port and for a disabled
 * listener, capturing exit statuses through the HttpEnv hook.
 */
#include "http/server.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <zlib.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "http/http_testutil.h"

namespace agent::http {
namespace {

using agent::testing::LocalApi;

// Builds the request by hand, so any method can be sent with exact headers and body.
httplib::Result Do(httplib::Client& c, const std::string& method, const std::string& path,
                   httplib::Headers headers = {}, std::string body = "") {
  httplib::Request req;
  req.method = method;
  req.path = path;
  req.headers = std::move(headers);
  req.body = std::move(body);
  return c.send(req);
}

std::shared_ptr<Router> TestRouter() {
  auto r = std::make_shared<Router>();
  r->Add({"GET", "/api", [](const Request&, Response& res) { res.Text("listing"); }});
  // Echoes the body, the Content-Type, the first a and b query values and the caller's port. Tests
  // can see what reached the handler and which connection carried it.
  auto echo = [](const Request& req, Response& res) {
    res.Text("body=" + req.body() + "|ct=" + req.Header("Content-Type") + "|a=" + req.Query("a") +
             "|b=" + req.Query("b") + "|port=" + std::to_string(req.raw().remote_port));
  };
  r->Add({"GET", "/echo", echo});
  r->Add({"POST", "/echo", echo});
  // The trailing true marks the route loopback-only: on the host listener it behaves as if it did
  // not exist.
  r->Add({"POST", "/api/update", [](const Request&, Response& res) { res.Text("intake"); }, true});
  r->Add({"GET", "/debug/zk", [](const Request&, Response& res) { res.Json("\"zk\""); }, true});
  r->Add({"GET", "/boom", [](const Request&, Response&) { throw std::runtime_error("boom fault"); }});
  r->Add({"GET", "/long", [](const Request&, Response& res) { res.Text(std::string(2000, 'x')); }});
  return r;
}

class HttpServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { agent::testing::UnsetProxies(); }
  config::ConfigHolder cfg_;
};

TEST_F(HttpServer, RouteTableOnBothListeners) {
  LocalApi api(TestRouter(), cfg_);
  struct Case {
    bool host;
    std::string method, path;
    int status;
    std::string body;      // checked when status is not a redirect
    std::string location;  // checked for redirects
  };
  const std::string nf = "404 page not found";
  // A trailing slash answers 301 for GET and 307 for POST, which keeps the method, and the query
  // follows the redirect. A path known only under another method answers 404, not 405, and is not
  // redirected.
  const std::vector<Case> cases = {
      {false, "GET", "/api", 200, "listing", ""},
      {true, "GET", "/api", 200, "listing", ""},
      {false, "GET", "/api/", 301, "", "/api"},
      {false, "GET", "/api/?x=1&y=2", 301, "", "/api?x=1&y=2"},
      {false, "POST", "/api/update/", 307, "", "/api/update"},
      {false, "POST", "/api/update", 200, "intake", ""},
      // Another method on a known path: no 405, and no redirect to a route of another method.
      {false, "POST", "/api", 404, nf, ""},
      {false, "GET", "/api/update", 404, nf, ""},
      {false, "GET", "/api/update/", 404, nf, ""},
      {false, "PUT", "/api", 404, nf, ""},
      {false, "DELETE", "/api", 404, nf, ""},
      {false, "PATCH", "/api", 404, nf, ""},
      {false, "OPTIONS", "/api", 404, nf, ""},
      {false, "GET", "/", 404, nf, ""},
      {false, "GET", "/API", 404, nf, ""},
      {false, "GET", "/nothing/here", 404, nf, ""},
      // Loopback-only routes do not exist on the host listener, redirects included.
      {false, "GET", "/debug/zk", 200, "\"zk\"", ""},
      {true, "GET", "/debug/zk", 404, nf, ""},
      {true, "GET", "/debug/zk/", 404, nf, ""},
      {true, "POST", "/api/update", 404, nf, ""},
      {true, "POST", "/api/update/", 404, nf, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((c.host ? "host " : "loopback ") + c.method + " " + c.path);
    httplib::Client client = c.host ? api.Host() : api.Loopback();
    auto res = Do(client, c.method, c.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    // Redirects are checked by Location alone. A 404 must also carry a bare text/plain type.
    if (c.status == 301 || c.status == 307) {
      EXPECT_EQ(res->get_header_value("Location"), c.location);
      continue;
    }
    EXPECT_EQ(res->body, c.body);
    if (c.status == 404) {
      EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain");
    }
  }
}

TEST_F(HttpServer, HeadIsNotServedByGet) {
  LocalApi api(TestRouter(), cfg_);
  auto client = api.Loopback();
  // HEAD has no route, so it gets the 404 status with no body and no Accept-Ranges header.
  auto res = client.Head("/api");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, "");
  EXPECT_FALSE(res->has_header("Accept-Ranges"));
}

TEST_F(HttpServer, HandlerFaultAnswers500AndServingGoesOn) {
  LocalApi api(TestRouter(), cfg_);
  auto client = api.Loopback();
  ::testing::internal::CaptureStderr();
  // The credential is sent so the report can be checked for the request line and header name with
  // the Authorization value masked as a star.
  auto res = client.Get("/boom", {{"Authorization", "Bearer secret-credential"}});
  std::string report = agent::testing::CapturedStderr();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, "");
  EXPECT_FALSE(res->has_header("Content-Type"));
  EXPECT_NE(report.find("boom fault"), std::string::npos) << report;
  EXPECT_NE(report.find("GET /boom HTTP/1.1"), std::string::npos) << report;
  EXPECT_NE(report.find("Authorization: *"), std::string::npos) << report;
  EXPECT_EQ(report.find("secret-credential"), std::string::npos) << report;
  // The same connection and the server go on.
  auto next = client.Get("/api");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
  EXPECT_EQ(next->body, "listing");
}

// Compresses in one call. windowBits of 15 plus 16 asks zlib for a gzip header and trailer. Sizing
// the output by deflateBound lets a single Z_FINISH pass complete before the string is cut to the
// bytes written.
std::string GzipBytes(const std::string& data) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = data.size();
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = out.size();
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

TEST_F(HttpServer, LibraryExtrasAreSwitchedOff) {
  LocalApi api(TestRouter(), cfg_);
  auto client = api.Loopback();

  // No compression of its own, no Range answers.
  auto res = client.Get("/long", {{"Accept-Encoding", "gzip, br"}, {"Range", "bytes=0-9"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_FALSE(res->has_header("Content-Encoding"));
  EXPECT_FALSE(res->has_header("Content-Range"));
  EXPECT_EQ(res->body, std::string(2000, 'x'));
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");

  // A compressed body reaches the handler as sent, and a form body stays a body.
  std::string gz = GzipBytes("{\"a\":1}");
  res = Do(client, "POST", "/echo", {{"Content-Encoding", "gzip"}, {"Content-Type", "application/json"}}, gz);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The echoed body must start with the gzip bytes unchanged, so the server did not inflate them.
  EXPECT_EQ(res->body.substr(0, 5 + gz.size()), "body=" + gz);
  EXPECT_NE(res->body.find("|ct=application/json|"), std::string::npos);
  res = Do(client, "POST", "/echo", {{"Content-Type", "application/x-www-form-urlencoded"}}, "a=form");
  ASSERT_TRUE(res);
  // The form body is not merged into the query parameters: a and b stay empty.
  EXPECT_EQ(res->body.substr(0, res->body.find("|port=")), "body=a=form|ct=application/x-www-form-urlencoded|a=|b=");
}

TEST_F(HttpServer, QueryParametersAreDecodedAndTheFirstCounts) {
  LocalApi api(TestRouter(), cfg_);
  auto client = api.Loopback();
  client.set_url_encode(false);  // the targets below are sent as written
  struct Case {
    std::string target, a, b;
  };
  // Escapes and "+" are decoded, the first of repeated keys wins and an empty value counts. A
  // value that fails to decode is skipped, so the next a counts.
  const std::vector<Case> cases = {
      {"/echo", "", ""},
      {"/echo?a=1&a=2", "1", ""},
      {"/echo?a=x%2Cy+z&b=%E4%B8%AD", "x,y z", "中"},
      {"/echo?a=&b=2", "", "2"},
      {"/echo?a=%zz&a=ok", "ok", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto res = client.Get(c.target);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body.substr(0, res->body.find("|port=")), "body=|ct=|a=" + c.a + "|b=" + c.b);
  }
}

TEST_F(HttpServer, KeepAliveConnectionsAreNotCappedOrStarved) {
  LocalApi api(TestRouter(), cfg_);
  // Idle connections each hold a task; more of them than any fixed pool would have.
  std::vector<int> idle;
  // Forty raw connections stay open without sending anything. If the server served connections
  // from a fixed pool of fewer tasks, the client below would wait behind them.
  for (int i = 0; i < 40; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(api.port()));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    idle.push_back(fd);
  }
  auto client = api.Loopback();
  std::string port;
  for (int i = 0; i < 12; ++i) {
    auto res = client.Get("/echo");
    ASSERT_TRUE(res) << "request " << i;
    // The echoed remote port is the client's local port, so every request showing the first port
    // proves keep-alive reused one connection.
    std::string p = res->body.substr(res->body.find("|port=") + 6);
    if (i == 0) port = p;
    EXPECT_EQ(p, port) << "request " << i << " came on a new connection";
  }
  for (int fd : idle) ::close(fd);
}

TEST_F(HttpServer, TakenPortEndsWithStatus1) {
  int port = agent::testing::FreePort();
  // A squatter that allows port sharing: only a listener that asks for sharing too could bind.
  int squat = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int yes = 1;
  ::setsockopt(squat, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  ::setsockopt(squat, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof(yes));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, agent::testing::kHostIp, &a.sin_addr);
  ASSERT_EQ(::bind(squat, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(::listen(squat, 4), 0);

  config::GlobalConfig c;
  c.Ip = agent::testing::kHostIp;
  c.Http = config::HttpConfig{true, port};
  cfg_.Install(c, "");
  std::atomic<int> status{-1};
  HttpEnv env;
  env.cfg = &cfg_;
  env.router = TestRouter();
  env.exit = [&status](int s) { status = s; };
  ::testing::internal::CaptureStderr();
  {
    // StartHttp runs on its own task and reports the bind failure through env.exit. The test waits
    // for the status to leave -1.
    common::Task t("test-http", [&env](std::stop_token stop) { StartHttp(env, stop); });
    EXPECT_TRUE(agent::testing::Eventually([&] { return status.load() != -1; }));
  }
  std::string console = agent::testing::CapturedStderr();
  ::close(squat);
  EXPECT_EQ(status.load(), 1);
  // The console must hold both the listening line naming both addresses and the error line for the
  // host address.
  std::string want = "[ERROR][http][StartHttp]  listen tcp 127.0.0.2:" + std::to_string(port) + ": ";
  EXPECT_NE(console.find(want), std::string::npos) << console;
  EXPECT_NE(console.find("[INFO][http][StartHttp] http listening 127.0.0.2:" + std::to_string(port) +
                         " 127.0.0.1:" + std::to_string(port)),
            std::string::npos)
      << console;
}

TEST_F(HttpServer, DisabledListensNowhere) {
  int port = agent::testing::FreePort();
  config::GlobalConfig c;
  c.Ip = agent::testing::kHostIp;
  c.Http = config::HttpConfig{false, port};
  cfg_.Install(c, "");
  HttpEnv env;
  env.cfg = &cfg_;
  env.router = TestRouter();
  bool exited = false;
  env.exit = [&exited](int) { exited = true; };
  // With Http disabled, StartHttp returns without calling exit, and neither address accepts a
  // connection on the port.
  StartHttp(env);  // returns at once
  EXPECT_FALSE(exited);
  for (const char* host : {"127.0.0.1", agent::testing::kHostIp}) {
    httplib::Client client(host, port);
    EXPECT_FALSE(client.Get("/api")) << host;
  }
}

TEST(HttpRouter, AddRefusesADuplicateRoute) {
  Router r;
  EXPECT_TRUE(r.Add({"GET", "/a", [](const Request&, Response&) {}}));
  EXPECT_TRUE(r.Add({"POST", "/a", [](const Request&, Response&) {}}));
  // Duplicates are judged by method and path together. GET and POST on one path both register, a
  // second GET is refused, and two routes remain.
  EXPECT_FALSE(r.Add({"GET", "/a", [](const Request&, Response&) {}}));
  EXPECT_EQ(r.routes().size(), 2u);
}

}  // namespace
}  // namespace agent::http
