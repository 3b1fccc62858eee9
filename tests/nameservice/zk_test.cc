/*
 * Tests the ZooKeeper side of the name service. ParseServers turns a connection string into
 * host:port entries, ClientLogText trims client-library log lines, and ZkStateName names states.
 * ZkPool's connect, pooling and replacement are checked through an injected ZkConnector that
 * builds ScriptedSession objects; each replays a list of states on a FakeClock. This exercises the
 * pool's waiting while connecting, its time limit and its handling of dead sessions without a
 * server. One test instead reaches a real ZkServer on ::1 through the real client.
 */
#include "nameservice/zk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include "fake_clock.h"
#include "zk_server.h"

namespace agent::nameservice {
namespace {

using std::chrono::milliseconds;

// ParseServers appends the default port 2181 when none is given and keeps entries in order. It
// resolves each host and refuses the whole string if any entry is empty, unresolvable, or has a
// port that is zero or not a number. Blanks are not trimmed.
TEST(ZkServers, ConnectionStringTable) {
  struct Case {
    const char* conn;
    std::vector<std::string> servers;  // empty: refused
  } cases[] = {
      {"localhost", {"localhost:2181"}},
      {"127.0.0.1:2182,localhost", {"127.0.0.1:2182", "localhost:2181"}},
      {"a:2181,,b", {}},            // the empty entry does not resolve
      {" localhost:1", {}},         // no trimming: the blank is part of the name
      {"localhost:1, localhost", {}},
      {"no-such-host.invalid:2181", {}},
      {"localhost:abc", {}},
      {"localhost:0", {}},
      // An IPv6 host in brackets goes to the client library without them: it splits at the
      // last colon and would look up "[::1]" as a name.
      {"[::1]:2181", {"::1:2181"}},
      {"[::1]", {"::1:2181"}},
      {"127.0.0.1:2182,[0:0:0:0:0:0:0:1]:2183", {"127.0.0.1:2182", "0:0:0:0:0:0:0:1:2183"}},
      {"::1:2181", {"::1:2181"}},
      {"[::1]2181", {}},
      {"[::1:2181", {}},
      {"[::1]:", {}},
      {"[]:2181", {}},
  };
  // An empty expected list means the call must fail; otherwise the parsed list must match exactly.
  for (const Case& c : cases) {
    auto r = ParseServers(c.conn);
    if (c.servers.empty()) {
      EXPECT_FALSE(r.ok()) << c.conn;
    } else {
      ASSERT_TRUE(r.ok()) << c.conn << ": " << r.status().message();
      EXPECT_EQ(r.value(), c.servers) << c.conn;
    }
  }
  // The refusal names the entry that failed to resolve, even when an earlier entry resolved.
  EXPECT_NE(ParseServers("localhost,no-such-host.invalid").status().message().find("no-such-host.invalid"),
            std::string::npos);
}

// A configuration's bracketed entry, the form the host-address discovery takes, reaches a server
// on ::1 through the real client library.
TEST(ZkServers, BracketedIPv6EntryReachesTheServer) {
  // ZkServer reports port 0 when it could not listen on ::1, so the test is skipped rather than
  // failed on such hosts.
  testing::ZkServer zk(AF_INET6);
  if (zk.port() == 0) GTEST_SKIP() << "no ::1 on this host's loopback";
  ASSERT_TRUE(zk.ready());
  // The server must hand out the bracketed form, so the bracket handling is what gets exercised.
  ASSERT_EQ(zk.connStr().front(), '[');
  ZkPool pool;
  // A default-constructed ZkPool connects through the real client library, not an injected
  // connector.
  auto conn = pool.GetZkInstance(zk.connStr());
  ASSERT_TRUE(conn.ok()) << conn.status().message();
  auto children = conn.value()->ListChildren("/");
  ASSERT_TRUE(children.ok()) << children.status().message();
  // The server's own zookeeper node under the root shows the listing came from the server.
  EXPECT_NE(std::find(children.value().begin(), children.value().end(), "zookeeper"), children.value().end());
}

// ClientLogText drops the leading time, process id and parenthesised thread id with the colon
// after it, and a trailing newline; a line of another shape, or an empty one, comes back
// unchanged.
TEST(ZkClientLog, TextWithoutTimeProcessAndThread) {
  struct Case {
    const char* line;
    const char* text;
  } cases[] = {
      {"2026-12-16 07:03:17,174:18493(0x7f52ef31a6c0):ZOO_ERROR@check_events@2985: Socket 127.0.0.1:1 zk "
       "retcode=-4, errno=111(Connection refused): server refused to accept the client",
       "ZOO_ERROR@check_events@2985: Socket 127.0.0.1:1 zk retcode=-4, errno=111(Connection refused): server "
       "refused to accept the client"},
      {"2026-12-16 07:03:44,413:18659(0x7fd6eec38740):ZOO_ERROR@resolve_hosts@947: getaddrinfo: Name or service "
       "not known\n",
       "ZOO_ERROR@resolve_hosts@947: getaddrinfo: Name or service not known"},
      {"a line of some other shape, kept whole", "a line of some other shape, kept whole"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ClientLogText(c.line), c.text);
}

// A session whose states are scripted, one per look.
class ScriptedSession : public ZkSession {
 public:
  // closed counts destroyed sessions, so tests can tell when the pool or an outside holder
  // releases one.
  ScriptedSession(std::deque<int> states, testing::FakeClock& clock, int* closed)
      : states_(std::move(states)), clock_(clock), closed_(closed) {}
  ~ScriptedSession() override { ++*closed_; }
  // The front state is reported until only one remains; that last state then repeats for every
  // later look.
  int State() override { return states_.size() > 1 ? states_.front() : states_.back(); }
  // Each wait advances the fake clock by the full wait and moves to the next scripted state, so
  // the clock measures how long the pool waited.
  void WaitForChange(milliseconds d) override {
    clock_.Advance(d);
    if (states_.size() > 1) states_.pop_front();
  }
  common::Result<std::vector<std::string>> Children(const std::string&) override { return std::vector<std::string>{"x"}; }
  common::Result<std::vector<std::string>> ChildrenW(const std::string&, std::shared_ptr<ZkWatch>) override {
    return std::vector<std::string>{};
  }
  common::Result<std::string> Get(const std::string& path) override { return "data of " + path; }
  // Replaces the script with a single state that holds from the next look on, to change a live
  // session's state.
  void Set(int s) { states_ = {s}; }

 private:
  std::deque<int> states_;
  testing::FakeClock& clock_;
  int* closed_;
};

class ZkPoolTest : public ::testing::Test {
 protected:
  // Each call of the connector starts a fresh ScriptedSession from its own copy of the script,
  // counts the connect and records the session in last_. The pool is expected to pass a 3000 ms
  // timeout.
  ZkConnector Script(std::deque<int> states) {
    return [this, states](const std::vector<std::string>&, milliseconds timeout) -> common::Result<std::unique_ptr<ZkSession>> {
      ++connects_;
      EXPECT_EQ(timeout, milliseconds(3000));
      auto s = std::make_unique<ScriptedSession>(states, clock_, &closed_);
      // last_ is a raw pointer to a session the pool owns, valid only while some holder keeps that
      // session.
      last_ = s.get();
      return std::unique_ptr<ZkSession>(std::move(s));
    };
  }
  // Whole seconds on the fake monotonic clock, which the scripted waits advance.
  int64_t Seconds() { return std::chrono::duration_cast<std::chrono::seconds>(clock_.Monotonic().time_since_epoch()).count(); }

  testing::FakeClock clock_;
  int connects_ = 0, closed_ = 0;
  ScriptedSession* last_ = nullptr;
};

// Nine connecting looks with a one-second wait after each take 9 fake seconds; the tenth look sees
// a session, so the connect succeeds just inside the limit.
TEST_F(ZkPoolTest, NineConnectingSecondsThenUp) {
  std::deque<int> s(9, StateConnecting);
  s.push_back(StateHasSession);
  ZkPool pool(Script(s), clock_);
  auto conn = pool.GetZkInstance("localhost");
  ASSERT_TRUE(conn.ok()) << conn.status().message();
  EXPECT_EQ(Seconds(), 9);
  EXPECT_EQ(closed_, 0);
  // A second request for the same string returns the pooled connection without calling the
  // connector again.
  EXPECT_EQ(pool.GetZkInstance("localhost").value(), conn.value());  // pooled
  EXPECT_EQ(connects_, 1);
}

// When the session stays connecting, the pool gives up rather than wait again. The clock shows 9 s
// though the message says 10s, and the session is destroyed.
TEST_F(ZkPoolTest, TenthConnectingSecondTimesOut) {
  ZkPool pool(Script(std::deque<int>(20, StateConnecting)), clock_);
  auto conn = pool.GetZkInstance("localhost:2181,127.0.0.1:2181");
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.status().message(), "connect zk server[\"[localhost:2181 127.0.0.1:2181]\"] timeout 10s");
  EXPECT_EQ(closed_, 1);
  EXPECT_EQ(Seconds(), 9);
}

// A state other than connecting or having a session ends the attempt at once with that state's
// name, and the session is released.
TEST_F(ZkPoolTest, OtherStatesFailWithTheirName) {
  ZkPool pool(Script({StateAuthFailed}), clock_);
  auto conn = pool.GetZkInstance("localhost");
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.status().message(), "connect zk server:[\"[localhost]\"] failed, state [\"StateAuthFailed\"]");
  EXPECT_EQ(closed_, 1);
  // An empty connection string is refused before the connector runs, as connects_ staying at 1
  // shows.
  EXPECT_EQ(pool.GetZkInstance("").status().message(), "connection string is empty");
  EXPECT_EQ(connects_, 1);
}

TEST_F(ZkPoolTest, FailedSessionsAreReplacedAndReleasedWhenUnused) {
  ZkPool pool(Script({StateHasSession}), clock_);
  auto first = pool.GetZkInstance("localhost").value();
  last_->Set(StateConnecting);  // still usable: the client reconnects by itself
  EXPECT_EQ(pool.GetZkInstance("localhost").value(), first);
  last_->Set(StateExpired);
  auto second = pool.GetZkInstance("localhost").value();
  EXPECT_NE(second, first);
  EXPECT_EQ(closed_, 0);  // still held here, as a waiting watch task would hold it
  // Once replaced, the old connection is no longer in the pool, so looking up its connection
  // string fails.
  EXPECT_EQ(pool.getConnstrByConn(first.get()).status().message(), "get connstr fail, conn is Invalid");
  EXPECT_EQ(pool.getConnstrByConn(second.get()).value(), "localhost");
  // Dropping the last outside holder destroys the expired session.
  first.reset();
  EXPECT_EQ(closed_, 1);
}

// Empty paths are refused before they reach the session. A read on a disconnected session makes
// the pool connect once more and serve the read from the new session.
TEST_F(ZkPoolTest, ReadsCheckThePathAndReconnectOnce) {
  ZkPool pool(Script({StateHasSession}), clock_);
  auto conn = pool.GetZkInstance("localhost").value();
  EXPECT_EQ(conn->GetNode("").status().message(), "Invalid Path");
  EXPECT_EQ(conn->ListChildren("").status().message(), "Invalid Path");
  EXPECT_EQ(conn->GetNode("/a").value(), "data of /a");
  auto* old = last_;
  old->Set(StateDisconnected);
  EXPECT_EQ(conn->GetNode("/b").value(), "data of /b");  // served by a new session
  // The second connect is the reconnect made for that read.
  EXPECT_EQ(connects_, 2);
  // A disconnected session that the pool no longer holds cannot find its way back.
  auto replaced = pool.GetZkInstance("localhost").value();
  EXPECT_NE(replaced, conn);
  // conn still holds its disconnected session, and the pool no longer maps it to a connection
  // string, so the read cannot reconnect.
  EXPECT_EQ(conn->GetNode("/c").status().message(), "get connstr fail, conn is Invalid");
}

// ZkStateName maps raw state integers to their names, and any value it does not know to "unknown
// state".
TEST(ZkState, Names) {
  EXPECT_EQ(ZkStateName(StateHasSession), "StateHasSession");
  EXPECT_EQ(ZkStateName(-112), "StateExpired");
  EXPECT_EQ(ZkStateName(42), "unknown state");
}

}  // namespace
}  // namespace agent::nameservice
