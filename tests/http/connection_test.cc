// What one client may cost the local API: requests without a body length, the time limits of a
// request and of an idle connection, the head and body limits, the cap on open connections per
// listener, and the processor time of idle connections.
#include <gtest/gtest.h>
#include <filesystem>
#include <fcntl.h>
#include <httplib.h>
#include <dirent.h>
#include <sys/syscall.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "http/http_testutil.h"
#include "http/server.h"

namespace agent::http {
namespace {

using agent::testing::BodyOf;
using agent::testing::LocalApi;
using agent::testing::RawConn;
using agent::testing::StatusOf;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

std::shared_ptr<Router> SizeRouter() {
  auto r = std::make_shared<Router>();
  auto size = [](const Request& req, Response& res) { res.Text("size=" + std::to_string(req.body().size())); };
  r->Add({"POST", "/size", size});
  r->Add({"PUT", "/size", size});
  r->Add({"GET", "/api", [](const Request&, Response& res) { res.Text("listing"); }});
  return r;
}

std::string Head(const std::string& request_line, const std::string& headers = "") {
  return request_line + " HTTP/1.1\r\nHost: agent-under-test\r\n" + headers + "\r\n";
}

double SecondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

int ThreadCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

class HttpConnections : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { agent::testing::UnsetProxies(); }
  config::ConfigHolder cfg_;
};

TEST_F(HttpConnections, RequestWithoutBodyLengthHasAnEmptyBody) {
  LocalApi api(SizeRouter(), cfg_);
  RawConn c("127.0.0.1", api.port());
  ASSERT_TRUE(c.ok());
  struct Case {
    std::string head;
    int status;
    std::string body;
  } cases[] = {
      {Head("POST /size"), 200, "size=0"},
      {Head("PUT /size"), 200, "size=0"},
      {Head("POST /api"), 404, "404 page not found"},  // a path without POST
      {Head("DELETE /size"), 404, "404 page not found"},
      {Head("POST /size", "Content-Length: 21\r\n") + "a body of 21 bytes...", 200, "size=21"},
      {Head("POST /size", "Transfer-Encoding: chunked\r\n") + "15\r\na body of 21 bytes...\r\n0\r\n\r\n", 200,
       "size=21"},
  };
  // One after another on one connection: each is answered at once and the connection goes on.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.head);
    ASSERT_TRUE(c.Send(k.head));
    std::string answer = c.ReadAnswer(seconds(5));
    EXPECT_EQ(StatusOf(answer), k.status) << answer;
    EXPECT_EQ(BodyOf(answer), k.body);
  }
}

TEST_F(HttpConnections, TransferCodingOtherThanChunkedIsRefusedAndTheConnectionClosed) {
  LocalApi api(SizeRouter(), cfg_);
  RawConn c("127.0.0.1", api.port());
  ASSERT_TRUE(c.Send(Head("POST /size", "Transfer-Encoding: gzip\r\n") + "compressed-bytes-that-nobody-reads"));
  EXPECT_EQ(StatusOf(c.ReadAnswer(seconds(5))), 400);
  EXPECT_TRUE(c.ClosedWithin(seconds(5)));
}

TEST_F(HttpConnections, DisagreeingContentLengthsAreRefusedAndTheConnectionClosed) {
  LocalApi api(SizeRouter(), cfg_);
  // Past its first two bytes the body holds a request of its own, which a server that took the
  // shorter length would answer next.
  const std::string inner = Head("GET /api");
  const std::string body = "ab" + inner + std::string(50 - 2 - inner.size(), 'z');
  ASSERT_EQ(body.size(), 50u);
  struct Case {
    std::string method, lengths;
    int status;  // 200: the two bytes "ab" are the body
  } cases[] = {
      {"POST /size", "Content-Length: 2\r\nContent-Length: 50\r\n", 400},
      {"POST /size", "Content-Length: 50\r\nContent-Length: 2\r\n", 400},
      {"POST /size", "Content-Length: 2, 50\r\n", 400},
      {"POST /size", "Content-Length: 2,2\r\ncontent-length: 50\r\n", 400},
      {"POST /size", "Content-Length: 2, two\r\n", 400},
      {"POST /size", "Content-Length: abc\r\n", 400},  // no length: not read as 0
      {"POST /size", "Content-Length: -1\r\n", 400},
      {"PUT /size", "Content-Length: 2\r\nContent-Length: 50\r\n", 400},
      {"GET /api", "Content-Length: 2\r\nContent-Length: 50\r\n", 400},
      {"POST /size", "Content-Length: 2\r\nContent-Length: 2\r\n", 200},
      {"POST /size", "Content-Length: 2, 02\r\n", 200},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.method + " " + k.lengths);
    RawConn c("127.0.0.1", api.port());
    ASSERT_TRUE(c.Send(Head(k.method, k.lengths) + (k.status == 400 ? body : "ab")));
    std::string answer = c.ReadAnswer(seconds(5));
    EXPECT_EQ(StatusOf(answer), k.status) << answer;
    if (k.status == 400) {
      EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
      EXPECT_TRUE(c.ClosedWithin(seconds(5)));
      EXPECT_EQ(c.ReadAnswer(milliseconds(1)), "");  // nothing of the body was served
      continue;
    }
    EXPECT_EQ(BodyOf(answer), "size=2");
    ASSERT_TRUE(c.Send(inner));  // the connection goes on
    EXPECT_EQ(BodyOf(c.ReadAnswer()), "listing");
  }
}

// The library reads no body of a GET: bytes sent as one must end the connection with the
// answer, never be read as a request of their own.
TEST_F(HttpConnections, AGetsBodyIsNeverTakenForARequest) {
  LocalApi api(SizeRouter(), cfg_);
  const std::string inner = Head("GET /api");
  const std::string chunk = fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", inner.size(), inner);
  for (const std::string& framing :
       {"Content-Length: " + std::to_string(inner.size()) + "\r\n", std::string("Transfer-Encoding: chunked\r\n")}) {
    SCOPED_TRACE(framing);
    RawConn c("127.0.0.1", api.port());
    ASSERT_TRUE(c.Send(Head("GET /api", framing) + (framing[0] == 'C' ? inner : chunk)));
    std::string answer = c.ReadAnswer(seconds(5));
    EXPECT_EQ(StatusOf(answer), 200) << answer;
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
    EXPECT_TRUE(c.ClosedWithin(seconds(5)));
    EXPECT_EQ(c.ReadAnswer(milliseconds(1)), "") << "the body was answered as a request";
  }
  // Without a body the connection goes on.
  RawConn kept("127.0.0.1", api.port());
  ASSERT_TRUE(kept.Send(Head("GET /api", "Content-Length: 0\r\n") + inner));
  EXPECT_EQ(BodyOf(kept.ReadAnswer()), "listing");
  EXPECT_EQ(BodyOf(kept.ReadAnswer()), "listing");
}

// A client's connection is not handed to the commands the agent starts.
TEST_F(HttpConnections, AcceptedConnectionsAreCloseOnExec) {
  LocalApi api(SizeRouter(), cfg_);
  RawConn c("127.0.0.1", api.port());
  ASSERT_TRUE(c.Send(Head("GET /api")));
  ASSERT_EQ(BodyOf(c.ReadAnswer()), "listing");  // accepted, and kept alive
  int sockets = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(e.path().filename().c_str());
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (fd <= 2 || target.rfind("socket:", 0) != 0) continue;
    ++sockets;
    const int flags = ::fcntl(fd, F_GETFD);
    EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC)) << "socket descriptor " << fd;
  }
  EXPECT_GE(sockets, 3);  // the two listeners' sockets at least, the client's and the accepted one
}

TEST_F(HttpConnections, ReadingOneRequestHasATimeLimit) {
  LocalApi api(SizeRouter(), cfg_, [](HttpEnv& env) {
    env.loopback_limits.request_read = milliseconds(1000);
  });
  struct Case {
    std::string name;
    std::string sent;  // sent at once
    bool drip;         // then one byte of filler every 100 ms, never ending the head
  } cases[] = {
      {"nothing sent", "", false},
      {"half a header", "GET /api HTTP/1.1\r\nHost: agent-und", false},
      {"a head that never ends", "GET /api HTTP/1.1\r\nX-Filler: ", true},
      {"half a body", Head("POST /size", "Content-Length: 4096\r\n") + "the first bytes of a body", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    RawConn c("127.0.0.1", api.port());
    auto start = Clock::now();
    ASSERT_TRUE(c.Send(k.sent));
    if (k.drip) {
      while (SecondsSince(start) < 3 && c.Send("x")) {
        if (c.ClosedWithin(milliseconds(100))) break;
      }
    }
    EXPECT_TRUE(c.ClosedWithin(seconds(5)));
    double took = SecondsSince(start);
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 2.5);
  }
  // A slow request that arrives within the limit is answered.
  RawConn c("127.0.0.1", api.port());
  std::string req = Head("POST /size", "Content-Length: 16\r\n") + "sixteen bytes..!";
  for (size_t i = 0; i < req.size(); i += 8) {
    ASSERT_TRUE(c.Send(req.substr(i, 8)));
    std::this_thread::sleep_for(milliseconds(30));
  }
  EXPECT_EQ(BodyOf(c.ReadAnswer()), "size=16");
}

TEST_F(HttpConnections, KeptAliveConnectionIsClosedAfterTheIdleLimit) {
  LocalApi api(SizeRouter(), cfg_, [](HttpEnv& env) {
    env.host_limits.idle = milliseconds(800);
    env.host_limits.request_read = seconds(30);
  });
  RawConn c(agent::testing::kHostIp, api.port());
  // Each request within the idle limit of the last answer keeps the connection.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.Send(Head("GET /api")));
    ASSERT_EQ(BodyOf(c.ReadAnswer()), "listing") << "request " << i;
    if (i < 2) {
      EXPECT_FALSE(c.ClosedWithin(milliseconds(400))) << "request " << i;
    }
  }
  auto idleFrom = Clock::now();
  EXPECT_TRUE(c.ClosedWithin(seconds(5)));
  double took = SecondsSince(idleFrom);
  EXPECT_GE(took, 0.7);
  EXPECT_LT(took, 2.0);
}

TEST_F(HttpConnections, HeadBeyondItsLimitIsAnswered431) {
  LocalApi api(SizeRouter(), cfg_);
  const std::string fixed = Head("GET /api", "X-Filler: \r\n");
  auto headOf = [&](size_t total) {
    return Head("GET /api", "X-Filler: " + std::string(total - fixed.size(), 'f') + "\r\n");
  };
  ASSERT_EQ(headOf(8192).size(), 8192u);
  for (const char* host : {"127.0.0.1", agent::testing::kHostIp}) {
    SCOPED_TRACE(host);
    RawConn at(host, api.port());
    ASSERT_TRUE(at.Send(headOf(8192)));
    EXPECT_EQ(BodyOf(at.ReadAnswer()), "listing");

    RawConn over(host, api.port());
    ASSERT_TRUE(over.Send(headOf(8193)));
    std::string answer = over.ReadAnswer();
    EXPECT_EQ(StatusOf(answer), 431) << answer;
    EXPECT_TRUE(over.ClosedWithin(seconds(5)));

    // Many short header lines count together.
    RawConn lines(host, api.port());
    std::string many = "GET /api HTTP/1.1\r\n";
    for (int i = 0; i < 400; ++i) many += "X-Line-" + std::to_string(i) + ": a value of some length\r\n";
    ASSERT_TRUE(lines.Send(many + "\r\n"));
    EXPECT_EQ(StatusOf(lines.ReadAnswer()), 431);
  }
}

TEST_F(HttpConnections, BodyOverTheListenersLimitIsRefusedBeforeItIsSent) {
  LocalApi api(SizeRouter(), cfg_);
  struct Case {
    const char* host;
    size_t length;
    bool refused;
    std::string extra;  // headers
  } cases[] = {
      {agent::testing::kHostIp, kHostBodyLimit + 1, true, ""},
      {agent::testing::kHostIp, kHostBodyLimit + 1, true, "Expect: 100-continue\r\n"},
      {agent::testing::kHostIp, kHostBodyLimit, false, ""},
      {"127.0.0.1", kLoopbackBodyLimit + 1, true, ""},
      {"127.0.0.1", kHostBodyLimit + 1, false, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.host) + " " + std::to_string(k.length) + " " + k.extra);
    RawConn c(k.host, api.port());
    ASSERT_TRUE(c.Send(Head("POST /size", "Content-Length: " + std::to_string(k.length) + "\r\n" + k.extra)));
    if (k.refused) {
      // Answered with none of the body sent, and nothing more is taken on this connection.
      std::string answer = c.ReadAnswer(seconds(5));
      EXPECT_EQ(StatusOf(answer), 413) << answer;
      EXPECT_EQ(BodyOf(answer), "request body too large");
      EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
      EXPECT_TRUE(c.ClosedWithin(seconds(5)));
      continue;
    }
    EXPECT_EQ(c.ReadAnswer(milliseconds(300)), "");  // waiting for the body
    ASSERT_TRUE(c.Send(std::string(k.length, 'b')));
    EXPECT_EQ(BodyOf(c.ReadAnswer(seconds(20))), "size=" + std::to_string(k.length));
  }
}

TEST_F(HttpConnections, ChunkedBodyIsCutAtTheLimit) {
  LocalApi api(SizeRouter(), cfg_, [](HttpEnv& env) { env.loopback_limits.max_body = 1000; });
  auto chunked = [](const std::vector<size_t>& sizes) {
    std::string body;
    for (size_t n : sizes) body += fmt::format("{:x}\r\n{}\r\n", n, std::string(n, 'c'));
    return Head("POST /size", "Transfer-Encoding: chunked\r\n") + body + "0\r\n\r\n";
  };
  RawConn at("127.0.0.1", api.port());
  ASSERT_TRUE(at.Send(chunked({400, 400, 200})));
  EXPECT_EQ(BodyOf(at.ReadAnswer()), "size=1000");

  RawConn over("127.0.0.1", api.port());
  ASSERT_TRUE(over.Send(chunked({400, 400, 201})));
  std::string answer = over.ReadAnswer();
  EXPECT_EQ(StatusOf(answer), 413) << answer;
  EXPECT_TRUE(over.ClosedWithin(seconds(5)));
}

// Bodies held open by clients that never finish them fill the listener's budget with what they
// sent, in all and per peer address: the next body is refused as its bytes pass the budget, or
// unread when its client asks first, while requests without a body are still served, and a body
// that ends, or whose client leaves, gives its bytes back. The budget is spread over many peers,
// so that the table of what each holds grows and shrinks.
TEST_F(HttpConnections, BodiesPastTheListenersBudgetAreRefused) {
  constexpr int kPeers = 8;
  LocalApi api(SizeRouter(), cfg_, [](HttpEnv& env) {
    env.host_limits.body_budget = kPeers * 2048;
    env.host_limits.body_budget_per_peer = 2048;
  });
  const std::string part(1023, 'h');  // of a body of 1024 bytes, all but its last byte
  // A body begun from source and left unfinished; its reading has started once it was invited.
  auto hold = [&](const std::string& source) {
    auto c = std::make_unique<RawConn>(agent::testing::kHostIp, api.port(), source);
    EXPECT_TRUE(c->Send(Head("POST /size", "Content-Length: 1024\r\nExpect: 100-continue\r\n")));
    EXPECT_EQ(StatusOf(c->ReadAnswer(seconds(5))), 100) << source;
    EXPECT_TRUE(c->Send(part));
    return c;
  };
  auto refused = [&](const std::string& source, const std::string& request) {
    SCOPED_TRACE(source + ": " + request);
    RawConn c(agent::testing::kHostIp, api.port(), source);
    ASSERT_TRUE(c.Send(request));
    const std::string answer = c.ReadAnswer(seconds(5));
    EXPECT_EQ(StatusOf(answer), 503) << answer;
    EXPECT_EQ(BodyOf(answer), "too many request bodies being read");
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
    EXPECT_TRUE(c.ClosedWithin(seconds(5)));
  };
  auto served = [&](const std::string& source) {
    RawConn c(agent::testing::kHostIp, api.port(), source);
    return c.Send(Head("POST /size", "Content-Length: 1024\r\n") + part + "h") &&
           BodyOf(c.ReadAnswer()) == "size=1024";
  };
  // 100 bytes, more than is left below: a body sent whole, one whose client asks before it
  // sends (refused unsent, never invited), and a chunk with its data.
  const std::string body(100, 'b');
  const std::string sent = Head("POST /size", "Content-Length: 100\r\n") + body;
  const std::string invited = Head("POST /size", "Content-Length: 100\r\nExpect: 100-continue\r\n");
  const std::string chunk = Head("POST /size", "Transfer-Encoding: chunked\r\n") + "64\r\n" + body + "\r\n0\r\n\r\n";

  std::vector<std::unique_ptr<RawConn>> held;
  held.push_back(hold("127.0.0.1"));
  held.push_back(hold("127.0.0.1"));
  // That peer's share is taken, not the listener's budget.
  for (const std::string& r : {sent, invited, chunk}) refused("127.0.0.1", r);
  EXPECT_TRUE(served("127.0.0.3"));
  for (int i = 1; i < kPeers; ++i) {
    const std::string source = fmt::format("127.0.0.{}", 10 + i);
    held.push_back(hold(source));
    held.push_back(hold(source));
  }
  // Now the listener's.
  for (const std::string& r : {sent, invited, chunk}) refused("127.0.0.4", r);
  // Requests without a body are answered, on a connection that goes on, and loopback counts on
  // its own.
  {
    RawConn c(agent::testing::kHostIp, api.port(), "127.0.0.4");
    ASSERT_TRUE(c.Send(Head("GET /api")));
    EXPECT_EQ(BodyOf(c.ReadAnswer()), "listing");
    ASSERT_TRUE(c.Send(Head("POST /size", "Content-Length: 0\r\n")));
    EXPECT_EQ(BodyOf(c.ReadAnswer()), "size=0");
    ASSERT_TRUE(c.Send(Head("POST /size")));
    EXPECT_EQ(BodyOf(c.ReadAnswer()), "size=0");
    RawConn local("127.0.0.1", api.port());
    ASSERT_TRUE(local.Send(Head("POST /size", "Content-Length: 1024\r\n") + part + "h"));
    EXPECT_EQ(BodyOf(local.ReadAnswer()), "size=1024");
  }
  // A held body that ends is answered, and gives its bytes back once answered; so does one
  // whose client leaves halfway.
  ASSERT_TRUE(held[0]->Send("h"));
  EXPECT_EQ(BodyOf(held[0]->ReadAnswer()), "size=1024");
  held.back().reset();
  for (const std::string& source : {std::string("127.0.0.1"), fmt::format("127.0.0.{}", 10 + kPeers - 1)}) {
    SCOPED_TRACE(source);
    EXPECT_TRUE(agent::testing::Eventually([&] { return served(source); }));
  }
}

// What a peer holds of the budget is what it has sent: bodies announced at the largest length
// and never sent, two from each of two peers (their whole shares, the whole budget, had their
// lengths been taken), hold none of it, so that a third peer's uploads are read all the while.
TEST_F(HttpConnections, AnnouncedBodiesHoldNoBudgetUntilTheirBytesCome) {
  LocalApi api(SizeRouter(), cfg_, [](HttpEnv& env) {
    env.host_limits.max_body = 1024;
    env.host_limits.body_budget = 4096;
    env.host_limits.body_budget_per_peer = 2048;
  });
  std::vector<std::unique_ptr<RawConn>> strangers;
  for (const char* source : {"127.0.0.11", "127.0.0.12"}) {
    for (int i = 0; i < 2; ++i) {
      auto c = std::make_unique<RawConn>(agent::testing::kHostIp, api.port(), source);
      // The invitation shows that the head was taken and the body is being waited for.
      ASSERT_TRUE(c->Send(Head("POST /size", "Content-Length: 1024\r\nExpect: 100-continue\r\n")));
      ASSERT_EQ(StatusOf(c->ReadAnswer(seconds(5))), 100) << source;
      strangers.push_back(std::move(c));
    }
  }
  const std::string upload = Head("POST /size", "Content-Length: 1024\r\n") + std::string(1024, 'u');
  for (int i = 0; i < 3; ++i) {
    RawConn c(agent::testing::kHostIp, api.port(), "127.0.0.13");
    ASSERT_TRUE(c.Send(upload));
    const std::string answer = c.ReadAnswer();
    EXPECT_EQ(StatusOf(answer), 200) << answer;
    EXPECT_EQ(BodyOf(answer), "size=1024");
  }
  // The strangers still wait for their bodies, and one that sends it is answered.
  EXPECT_EQ(strangers[0]->ReadAnswer(milliseconds(100)), "");
  ASSERT_TRUE(strangers[0]->Send(std::string(1024, 's')));
  EXPECT_EQ(BodyOf(strangers[0]->ReadAnswer()), "size=1024");
}

// Only an HTTP/1.1 client may be sent an interim answer: an HTTP/1.0 one that asks for
// 100 Continue gets its answer alone.
TEST_F(HttpConnections, OnlyHttp11IsInvitedToSendItsBody) {
  LocalApi api(SizeRouter(), cfg_);
  for (const char* version : {"HTTP/1.0", "HTTP/1.1"}) {
    SCOPED_TRACE(version);
    const bool http10 = std::string_view(version) == "HTTP/1.0";
    RawConn c("127.0.0.1", api.port());
    ASSERT_TRUE(c.Send(fmt::format("POST /size {}\r\nHost: agent-under-test\r\nContent-Length: 21\r\n"
                                   "Expect: 100-continue\r\n\r\n",
                                   version)));
    const std::string interim = c.ReadAnswer(milliseconds(http10 ? 500 : 5000));
    if (http10) {
      EXPECT_EQ(interim, "");
    } else {
      EXPECT_EQ(StatusOf(interim), 100) << interim;
    }
    ASSERT_TRUE(c.Send("a body of 21 bytes..."));
    const std::string answer = c.ReadAnswer(seconds(5));
    EXPECT_EQ(StatusOf(answer), 200) << answer;
    EXPECT_EQ(BodyOf(answer), "size=21");
    EXPECT_EQ(answer.find("100 Continue"), std::string::npos) << answer;
    if (http10) {
      EXPECT_TRUE(c.ClosedWithin(seconds(5)));
    }
  }
}

// What the server could not parse or frame, and methods that no route serves, get one answer
// and the connection ends: the bytes after them, here a request of their own, are never served.
TEST_F(HttpConnections, RequestsTheServerCannotTakeEndTheirConnection) {
  LocalApi api(SizeRouter(), cfg_);
  const std::string inner = Head("GET /api");
  const std::string length = "Content-Length: " + std::to_string(inner.size()) + "\r\n";
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  struct Case {
    std::string name, sent;
    int status;
  } cases[] = {
      {"a version the server does not speak", "GET /api HTTP/1.2\r\nHost: agent-under-test\r\nX-One: 1\r\nX-Two: 2\r\n\r\n",
       400},
      {"a lower-case method", "get /api HTTP/1.1\r\nHost: agent-under-test\r\n\r\n" + inner, 400},
      {"the HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + inner, 400},
      {"a request line without a version", "GET /api\r\n" + inner, 400},
      {"TRACE with a body", Head("TRACE /api", length) + inner, 404},
      {"CONNECT with a body", Head("CONNECT /api", length) + inner, 404},
      {"PRI with a body", Head("PRI /api", length) + inner, 404},
      {"PRI with a chunked body", Head("PRI /api", chunked) + fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", inner.size(), inner),
       404},
      {"a chunk not closed by CRLF", Head("POST /size", chunked) + "5\r\nhelloXX\r\n0\r\n\r\n" + inner, 400},
      {"a chunk size that is no number", Head("POST /size", chunked) + "zz\r\nhello\r\n0\r\n\r\n" + inner, 400},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    RawConn c("127.0.0.1", api.port());
    ASSERT_TRUE(c.Send(k.sent));
    std::string answer = c.ReadAnswer(seconds(5));
    EXPECT_EQ(StatusOf(answer), k.status) << answer;
    EXPECT_TRUE(c.ClosedWithin(seconds(5)));
    EXPECT_EQ(c.ReadAnswer(milliseconds(1)), "") << "what followed was answered as a request";
  }
  // Chunked framing that is sound, extensions and trailers included, keeps the connection.
  RawConn kept("127.0.0.1", api.port());
  ASSERT_TRUE(kept.Send(Head("POST /size", chunked) + "5;name=value\r\nhello\r\n3\r\nabc\r\n0\r\nX-Sum: 8\r\n\r\n" +
                        inner));
  EXPECT_EQ(BodyOf(kept.ReadAnswer()), "size=8");
  EXPECT_EQ(BodyOf(kept.ReadAnswer()), "listing");
}

// Heads that a strict reader refuses, or frames otherwise than a lenient one, are answered 400
// and end their connection: the request after them, which one reader or the other would take
// for the body, is never served.
TEST_F(HttpConnections, HeadsAStrictReaderRefusesEndTheirConnection) {
  LocalApi api(SizeRouter(), cfg_);
  const std::string inner = Head("GET /api");
  const std::string n = std::to_string(inner.size());
  const std::string chunk = fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", inner.size(), inner);
  struct Case {
    std::string name, sent;
  } cases[] = {
      {"a length line ended by a bare LF", Head("POST /size", "Content-Length: " + n + "\n") + inner},
      {"a folded length", Head("POST /size", "Content-Length:\r\n " + n + "\r\n") + inner},
      {"a blank before the colon", Head("POST /size", "Content-Length : " + n + "\r\n") + inner},
      {"a tab before the colon", Head("POST /size", "Content-Length\t: " + n + "\r\n") + inner},
      {"an empty first element", Head("POST /size", "Content-Length: , " + n + "\r\n") + inner},
      {"an empty length", Head("POST /size", "Content-Length: \r\n") + inner},
      {"an escaped length", Head("POST /size", "Content-Length: %3" + n + "\r\n") + inner},
      {"a GET with a length on a bare LF", Head("GET /api", "Content-Length: " + n + "\n") + inner},
      {"chunked, then identity", Head("POST /size", "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n") +
                                     chunk},
      {"chunked, gzip", Head("POST /size", "Transfer-Encoding: chunked, gzip\r\n") + chunk},
      {"chunked and a NUL", Head("POST /size", std::string("Transfer-Encoding: chunked\0\r\n", 29)) + chunk},
      {"an escaped coding", Head("POST /size", "Transfer-Encoding: %63hunked\r\n") + chunk},
      {"a length and a coding", Head("POST /size", "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n") + chunk},
      {"a coding on HTTP/1.0", "POST /size HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk},
      {"a trailer that is a request", Head("POST /size", "Transfer-Encoding: chunked\r\n") + "3\r\nabc\r\n0\r\n" + inner},
      {"a field without a colon", Head("GET /api", "X-Without-A-Colon\r\n") + inner},
      {"a name that is no token", Head("GET /api", "X-Name(with-parentheses): 1\r\n") + inner},
      {"a NUL in a name", Head("GET /api", std::string("X-Nul\0-In-The-Name: 1\r\n", 23)) + inner},
      {"a control byte in a value", Head("GET /api", "X-Value: before\x01" "after-the-control-byte\r\n") + inner},
      {"a bare CR in a value", Head("GET /api", "X-Value: before\rafter-the-bare-carriage-return\r\n") + inner},
      {"a line that begins with a tab", Head("GET /api", "X-Value: one\r\n\tfolded-into-the-line-before\r\n") + inner},
      {"a request line ended by a bare LF", "GET /api HTTP/1.1\nHost: agent-under-test\r\n\r\n" + inner},
      {"two blanks before the version", "POST /size  HTTP/1.1\r\nHost: agent-under-test\r\nContent-Length: 2\r\n\r\nab" +
                                            inner},
      {"a control byte in the target", Head("POST /\x7f" "api/update-of-some-length", "Content-Length: 2\r\n") + "ab" +
                                           inner},
  };
  for (const char* host : {"127.0.0.1", agent::testing::kHostIp}) {
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(host) + ": " + k.name);
      RawConn c(host, api.port());
      ASSERT_TRUE(c.Send(k.sent));
      std::string answer = c.ReadAnswer(seconds(5));
      EXPECT_EQ(StatusOf(answer), 400) << answer;
      EXPECT_TRUE(c.ClosedWithin(seconds(5)));
      EXPECT_EQ(c.ReadAnswer(milliseconds(1)), "") << "what followed was answered as a request";
    }
  }
}

// The strict reading refuses no head that is well formed: each of these is served as before and
// the connection goes on to the next request.
TEST_F(HttpConnections, WellFormedHeadsAreServedAndKeepTheirConnection) {
  LocalApi api(SizeRouter(), cfg_);
  const std::string inner = Head("GET /api");
  struct Case {
    std::string name, sent, body;
  } cases[] = {
      {"a list of equal lengths", Head("POST /size", "Content-Length: 2, 2\r\n") + "ab", "size=2"},
      {"blanks around a length", Head("POST /size", "Content-Length: \t 2 \t\r\n") + "ab", "size=2"},
      {"Chunked in capitals", Head("POST /size", "Transfer-Encoding: Chunked\r\n") + "2\r\nab\r\n0\r\n\r\n", "size=2"},
      {"a trailer field with an empty value", Head("POST /size", "Transfer-Encoding: chunked\r\n") +
                                                  "2\r\nab\r\n0\r\nX-Trailer-With-No-Value:\r\n\r\n",
       "size=2"},
      {"a field with an empty value", Head("GET /api", "X-Empty-Value-Of-Some-Field:\r\n"), "listing"},
      {"a value with tabs and high bytes", Head("GET /api", "X-Value: one\ttwo \xc3\xa9t\xc3\xa9\r\n"), "listing"},
      {"a long Range", Head("GET /api", "Range: bytes=" + std::string(200, '0') + "-0\r\n"), "listing"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    RawConn c("127.0.0.1", api.port());
    ASSERT_TRUE(c.Send(k.sent + inner));
    std::string answer = c.ReadAnswer(seconds(5));
    EXPECT_EQ(StatusOf(answer), 200) << answer;
    EXPECT_EQ(BodyOf(answer), k.body);
    EXPECT_EQ(BodyOf(c.ReadAnswer(seconds(5))), "listing");
  }
}

// Connection options are a list of tokens in any letter case, and an HTTP/1.0 request keeps its
// connection only when it asks to; the answer says which.
TEST_F(HttpConnections, ConnectionOptionsDecideWhetherTheConnectionGoesOn) {
  LocalApi api(SizeRouter(), cfg_);
  struct Case {
    std::string version, options;
    bool closes;
  } cases[] = {
      {"HTTP/1.1", "", false},
      {"HTTP/1.1", "Connection: close\r\n", true},
      {"HTTP/1.1", "Connection: Close\r\n", true},
      {"HTTP/1.1", "Connection: keep-alive, close\r\n", true},
      {"HTTP/1.1", "Connection: upgrade\r\nConnection: CLOSE\r\n", true},
      {"HTTP/1.1", "Connection: closed, keep-alive\r\n", false},
      {"HTTP/1.0", "", true},
      {"HTTP/1.0", "Connection: keep-alive\r\n", false},
      {"HTTP/1.0", "Connection: Keep-Alive, close\r\n", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.version + " " + k.options);
    RawConn c("127.0.0.1", api.port());
    ASSERT_TRUE(c.Send("GET /api " + k.version + "\r\nHost: agent-under-test\r\n" + k.options + "\r\n"));
    std::string answer = c.ReadAnswer(seconds(5));
    EXPECT_EQ(BodyOf(answer), "listing") << answer;
    const bool says_close = answer.find("\r\nConnection: close\r\n") != std::string::npos;
    EXPECT_EQ(says_close, k.closes) << answer;
    if (k.version == "HTTP/1.0" && !k.closes) {
      EXPECT_NE(answer.find("\r\nConnection: keep-alive\r\n"), std::string::npos) << answer;
    }
    EXPECT_EQ(c.ClosedWithin(milliseconds(k.closes ? 5000 : 300)), k.closes);
    if (!k.closes) {
      ASSERT_TRUE(c.Send(Head("GET /api")));
      EXPECT_EQ(BodyOf(c.ReadAnswer(seconds(5))), "listing");
    }
  }
}

// Every byte after the head counts: chunk-size lines and trailers that never end, and the body of
// a method that no route serves, are cut short instead of being read as long as they come.
TEST_F(HttpConnections, ChunkFramingAndUnservedBodiesAreNotReadWithoutEnd) {
  LocalApi api(SizeRouter(), cfg_, [](HttpEnv& env) { env.loopback_limits.max_body = 4096; });
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  struct Case {
    std::string name, head;
    char filler;
  } cases[] = {
      {"a chunk-size line that never ends", Head("POST /size", chunked), '0'},
      {"a chunk extension that never ends", Head("POST /size", chunked) + "5;", 'e'},
      {"a trailer that never ends", Head("POST /size", chunked) + "5\r\nhello\r\n0\r\nX-Trailer: ", 't'},
      {"PRI with a chunked body", Head("PRI /size", chunked), 'f'},
      {"PRI with a long body", Head("PRI /size", "Content-Length: 1000000000\r\n"), 'b'},
  };
  // Far beyond what the server may take and what the sockets' buffers hold between the two.
  const size_t most = 64 << 20, taken = 4 << 20;
  const std::string filler(64 * 1024, ' ');
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    RawConn c("127.0.0.1", api.port());
    c.LimitSendBuffer(64 * 1024);
    ASSERT_TRUE(c.Send(k.head));
    size_t sent = c.Flood(std::string(filler.size(), k.filler), most);
    EXPECT_LT(sent, taken);
    EXPECT_TRUE(c.ClosedWithin(seconds(5)));
    // The refusal may be lost to the reset of a connection closed with bytes unread; there is
    // never more than one answer.
    std::string answer = c.ReadAnswer(milliseconds(1));
    if (!answer.empty()) {
      EXPECT_GE(StatusOf(answer), 400) << answer;
    }
    EXPECT_EQ(c.ReadAnswer(milliseconds(1)), "");
  }
}

// The resident memory of this process, in bytes.
size_t ResidentBytes() {
  std::string statm = agent::testing::ReadFile("/proc/self/statm");
  size_t space = statm.find(' ');
  return std::stoul(statm.substr(space + 1)) * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// Nothing in the head that a request may fill costs memory that grows with it: kept-alive
// connections that each sent a path, or a Range header, as long as the head allows hold about
// what those that sent a short one hold. The allowance is the sanitizers': they keep for a
// while what a thread freed, and the thread sanitizer what it did (some 1.2 MiB here); a
// pattern that recursed once per byte of the path, or of a Range, held 4 MiB and more each.
TEST_F(HttpConnections, LongHeadsCostKeptAliveConnectionsNoMemory) {
  LocalApi api(SizeRouter(), cfg_, [](HttpEnv& env) { env.loopback_limits.max_connections = 400; });
  const std::string fixed = Head("GET /");
  const std::string longPath = "/" + std::string(8192 - fixed.size(), 'p');
  ASSERT_EQ(Head("GET " + longPath).size(), 8192u);
  std::string ranges = "Range: bytes=0-0";
  while (ranges.size() < 8000) ranges += ",0-0";
  const int n = 100;
  std::vector<std::unique_ptr<RawConn>> held;
  auto open = [&](const std::string& head, int status) {
    const size_t before = ResidentBytes();
    for (int i = 0; i < n; ++i) {
      held.push_back(std::make_unique<RawConn>("127.0.0.1", api.port()));
      if (!held.back()->Send(head)) return size_t{0};
      if (StatusOf(held.back()->ReadAnswer()) != status) return size_t{0};
    }
    const size_t after = ResidentBytes();
    return after > before ? after - before : 1;
  };
  const size_t shortGrowth = open(Head("GET /p"), 404);
  ASSERT_NE(shortGrowth, 0u);
  struct Case {
    std::string name, head;
    int status;
  } cases[] = {
      {"a long path", Head("GET " + longPath), 404},
      {"a long Range", Head("GET /api", ranges + "\r\n"), 200},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_LE(k.head.size(), 8192u);
    const size_t growth = open(k.head, k.status);
    ASSERT_NE(growth, 0u);
    EXPECT_LT(growth, shortGrowth + n * (2u << 20))
        << "short heads " << (shortGrowth >> 10) << " KiB, long ones " << (growth >> 10) << " KiB";
  }
  for (auto& c : held) EXPECT_FALSE(c->closed());
}

TEST_F(HttpConnections, EachListenerCapsItsOpenConnections) {
  LocalApi api(SizeRouter(), cfg_, [](HttpEnv& env) {
    env.host_limits.max_connections = 8;
    env.loopback_limits.max_connections = 8;
  });
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(std::make_unique<RawConn>(agent::testing::kHostIp, api.port()));
    ASSERT_TRUE(held.back()->Send(Head("GET /api")));
    ASSERT_EQ(BodyOf(held.back()->ReadAnswer()), "listing") << i;
  }
  // One more on the host listener is closed with nothing read or answered.
  RawConn extra(agent::testing::kHostIp, api.port());
  EXPECT_TRUE(extra.ClosedWithin(seconds(5)));
  EXPECT_EQ(extra.ReadAnswer(milliseconds(1)), "");
  // The loopback listener counts on its own.
  RawConn local("127.0.0.1", api.port());
  ASSERT_TRUE(local.Send(Head("GET /api")));
  EXPECT_EQ(BodyOf(local.ReadAnswer()), "listing");
  // A closed connection frees its place.
  held.pop_back();
  ASSERT_TRUE(agent::testing::Eventually([&] {
    RawConn again(agent::testing::kHostIp, api.port());
    return again.Send(Head("GET /api")) && BodyOf(again.ReadAnswer(seconds(1))) == "listing";
  }));
}

// A thread's voluntary context switches so far, read through a descriptor on its /proc status
// file opened beforehand; -1 when unreadable.
long SwitchesOf(int status) {
  char buf[4096];
  ssize_t n = ::pread(status, buf, sizeof buf - 1, 0);
  if (n <= 0) return -1;
  buf[n] = '\0';
  const char* at = std::strstr(buf, "\nvoluntary_ctxt_switches:");
  return at == nullptr ? -1 : std::strtol(at + std::strlen("\nvoluntary_ctxt_switches:"), nullptr, 10);
}

// While the process has no descriptor to spare, a waiting connection cannot be accepted; the
// listener tries again after a growing pause instead of every millisecond, and takes the
// connection once descriptors are back.
TEST_F(HttpConnections, AcceptBacksOffWhileDescriptorsRunOut) {
  auto listener = HttpListener::Bind("127.0.0.1", 0, ListenerKind::kLoopback, SizeRouter());
  ASSERT_TRUE(listener.ok()) << listener.status().message();
  HttpListener& l = *listener.value();
  std::atomic<pid_t> tid{0};
  std::thread serving([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    l.Serve();
  });
  ASSERT_TRUE(agent::testing::Eventually([&] { return tid.load() != 0; }));
  const int status = ::open(fmt::format("/proc/self/task/{}/status", tid.load()).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(status, 0);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);

  // Every descriptor the limit allows is taken, given back once the accepting task was watched.
  std::optional<agent::testing::NoDescriptorsLeft> none(std::in_place);
  const bool full = none->full();

  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(l.port()));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  const int connected = ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
  const long from = SwitchesOf(status);
  std::this_thread::sleep_for(seconds(2));
  const long to = SwitchesOf(status);
  none.reset();
  EXPECT_TRUE(full);
  ASSERT_EQ(connected, 0);
  ASSERT_GE(from, 0);
  EXPECT_LT(to - from, 60) << "the accepting task woke " << (to - from) << " times in 2 s";

  const std::string request = Head("GET /api");
  EXPECT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string answer;
  for (auto end = Clock::now() + seconds(5); answer.find("listing") == std::string::npos && Clock::now() < end;) {
    pollfd p{client, POLLIN, 0};
    char buf[512];
    ssize_t n = ::poll(&p, 1, 100) == 1 ? ::recv(client, buf, sizeof buf, 0) : -1;
    if (n == 0) break;
    if (n > 0) answer.append(buf, static_cast<size_t>(n));
  }
  EXPECT_NE(answer.find("listing"), std::string::npos) << "the waiting connection was not served: " << answer;
  ::close(client);
  ::close(status);
  l.Stop();
  serving.join();
}

TEST_F(HttpConnections, StoppingEndsTheConnectionsThatWait) {
  auto api = std::make_unique<LocalApi>(SizeRouter(), cfg_);
  RawConn kept("127.0.0.1", api->port());
  ASSERT_TRUE(kept.Send(Head("GET /api")));
  ASSERT_EQ(BodyOf(kept.ReadAnswer()), "listing");
  RawConn halfway(agent::testing::kHostIp, api->port());
  ASSERT_TRUE(halfway.Send("GET /api HTTP/1.1\r\nHost: agent-und"));
  EXPECT_FALSE(kept.ClosedWithin(milliseconds(200)));
  api.reset();
  EXPECT_TRUE(kept.ClosedWithin(seconds(2)));
  EXPECT_TRUE(halfway.ClosedWithin(seconds(2)));
}

TEST_F(HttpConnections, ThousandIdleHostConnectionsStayUnderTheCap) {
  LocalApi api(SizeRouter(), cfg_);
  const int before = ThreadCount();
  const size_t cap = DefaultLimits(ListenerKind::kHost).max_connections;
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 1000; ++i) {
    idle.push_back(std::make_unique<RawConn>(agent::testing::kHostIp, api.port()));
    ASSERT_TRUE(idle.back()->ok()) << i;
  }
  // Those beyond the cap are closed at once.
  size_t closed = 0;
  for (auto end = Clock::now() + seconds(20); closed < 1000 - cap && Clock::now() < end;) {
    closed = 0;
    for (auto& c : idle) closed += c->closed() || c->ClosedWithin(milliseconds(1));
  }
  EXPECT_EQ(closed, 1000 - cap);
  const int during = ThreadCount();
  EXPECT_LE(during, before + static_cast<int>(cap) + 4) << "before " << before;
  EXPECT_GE(during, before + static_cast<int>(cap) - 4) << "before " << before;

  auto client = api.Loopback();
  for (int i = 0; i < 5; ++i) {
    auto start = Clock::now();
    auto res = client.Get("/api");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "listing");
    EXPECT_LT(SecondsSince(start), 0.5);
  }
}

TEST_F(HttpConnections, IdleConnectionsCostNoProcessorTime) {
  LocalApi api(SizeRouter(), cfg_);
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 200; ++i) {
    idle.push_back(std::make_unique<RawConn>(i % 2 ? "127.0.0.1" : agent::testing::kHostIp, api.port()));
    ASSERT_TRUE(idle.back()->Send(Head("GET /api")));
    ASSERT_EQ(BodyOf(idle.back()->ReadAnswer()), "listing") << i;
  }
  auto cpu = [] {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
  };
  double start = cpu();
  std::this_thread::sleep_for(seconds(10));
  double used = cpu() - start;
  EXPECT_LT(used, 0.02 * 10) << used << " s of processor time over 10 s";
  for (auto& c : idle) EXPECT_FALSE(c->closed());
}

}  // namespace
}  // namespace agent::http
