#include "upstream/heartbeat.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <chrono>
#include <functional>
#include <map>

#include "fake_clock.h"
#include "log/log_window.h"
#include "proto/codec.h"
#include "testpeer/peer.h"
#include "upstream/hbs_testutil.h"
#include "upstream/pool.h"
#include "upstream/ring.h"
#include "upstream/stats.h"

namespace agent::upstream {
namespace {

using testing::LineWith;
using testpeer::Method;
using testpeer::Peer;

// One of the four calls, made with an identity, reduced to its outcome.
struct CallCase {
  // Also the bracketed tag of the call's log lines, as in "[grpc][" + name + "]", and the key
  // FailureLine looks up.
  const char* name;
  // The peer method the call lands on, used with CallCount and Calls to see which peer served it.
  Method method;
  // Only the identity varies between tests; the count 3 and the version "2.4.2" are fixed inside
  // AllCalls.
  std::function<common::Status(const std::string& identity)> call;
};

// Built once as a function-local static, so every test walks the same four calls in the same
// order.
const std::vector<CallCase>& AllCalls() {
  static const std::vector<CallCase> calls = {
      {"MinePlugins", Method::kMonitorItems, [](const std::string& id) { return MinePlugins(id).status(); }},
      {"MineHeartbeatAlive", Method::kHeartbeatAlive,
       [](const std::string& id) { return MineHeartbeatAlive(3, id).status(); }},
      {"MineKernelLogKeywords", Method::kKernelLogConf,
       [](const std::string& id) { return MineKernelLogKeywords(id).status(); }},
      {"ReportVersion", Method::kReportVersion, [](const std::string& id) { return ReportVersion(id, "2.4.2"); }},
  };
  return calls;
}

// The start of a call's failure line, up to the error, for a call to the server at addr.
std::string FailureLine(const std::string& call, const std::string& addr) {
  // Only ReportVersion's failure line leaves out the server address; at() throws for a name not
  // listed here, which fails the test.
  const std::map<std::string, std::string> lines = {
      {"MinePlugins", "[grpc][MinePlugins] sync my plugins from hbs " + addr + " failed: "},
      {"MineHeartbeatAlive", "[grpc][MineHeartbeatAlive]get response from hbs " + addr + " failed: "},
      {"MineKernelLogKeywords", "[grpc][MineKernelLogKeywords] get response from hbs " + addr + " failed: "},
      {"ReportVersion", "[grpc][ReportVersion] failed: "},
  };
  return lines.at(call);
}

class HeartbeatTest : public ::testing::Test {
 protected:
  // Proxy variables are removed first so that no proxy taken from the environment stands between
  // the calls and the loopback peers.
  void SetUp() override {
    testing::UnsetProxies();
    // An ASSERT in SetUp ends the test at once if any of the three peers failed to start.
    for (auto* p : {&a, &b, &c}) ASSERT_TRUE(p->start_status().ok()) << p->start_status().message();
    // Emptied after the peers are up and before the configuration, so the first call of each test
    // must dial anew.
    testing::ClearHbsPool();
    testing::UseHbsConfig("127.0.0.2");
  }
  void TearDown() override {
    // Removes every listed peer, so a test that lists only a still leaves nothing behind.
    nameservice::nameContainer().ClearNameValues("heartbeatns");
    testing::ClearHbsPool();
  }
  // Maps an address returned by the ring back to its peer; gives nullptr for any address that is
  // not one of a, b or c.
  Peer* ByAddress(const std::string& addr) {
    for (auto* p : {&a, &b, &c})
      if (p->address() == addr) return p;
    return nullptr;
  }
  Peer a, b, c;
};

TEST_F(HeartbeatTest, EveryCallGoesToTheRingsServerForTheConfiguredIpWhateverTheIdentity) {
  testing::ListHeartbeatServers({&a, &b, &c});
  HashRing ring;
  for (auto* p : {&a, &b, &c}) ring.Add(p->address());
  // The test's own ring over the same three addresses predicts which peer the configured ip
  // selects.
  Peer* mine = ByAddress(ring.Get("127.0.0.2").value());
  ASSERT_NE(mine, nullptr);
  // An identity that the ring would give to another server, so that following it would show.
  std::string identity;
  // Keeps the last candidate whose owner is not mine; if all six fell to mine, identity stays
  // empty and the ASSERT below stops the test.
  for (const char* id : {"minihost", "127.0.0.2-mini", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"})
    if (ring.Get(id).value() != mine->address()) identity = id;
  ASSERT_FALSE(identity.empty());

  // A snapshot, so only connections dialled from here on are counted.
  int64_t created = Stats().HbsCreateGrpcConnections;
  // Two rounds, which is why each method must show exactly 2 calls on mine.
  for (int round = 0; round < 2; ++round)
    for (const auto& k : AllCalls()) ASSERT_TRUE(k.call(identity).ok()) << k.name;

  for (const auto& k : AllCalls()) {
    EXPECT_EQ(mine->CallCount(k.method), 2) << k.name;
    for (auto* other : {&a, &b, &c}) {
      if (other != mine) {
        EXPECT_EQ(other->CallCount(k.method), 0) << k.name;
      }
    }
  }
  // The identity fills Ip and nothing else.
  EXPECT_EQ(mine->Calls(Method::kMonitorItems)[0].As<tarvik3::MonitorItemsRequest>().ip(), identity);
  EXPECT_EQ(mine->Calls(Method::kKernelLogConf)[0].As<tarvik3::KernelLogConfRequest>().ip(), identity);
  EXPECT_EQ(mine->Calls(Method::kReportVersion)[0].As<tarvik3::ReportVersionRequest>().ip(), identity);
  // Sequential calls share one pooled connection: dialled once, counted once, idle again now.
  EXPECT_EQ(Stats().HbsCreateGrpcConnections - created, 1);
  // The map gives each pooled address its idle count: mine alone, with its one connection handed
  // back.
  EXPECT_EQ(HbsGrpcCache().GetConnNums(), (std::map<std::string, int>{{mine->address(), 1}}));

  // Another configured ip may belong to another server; the next call follows it at once.
  for (const char* ip : {"127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.7"}) {
    // Takes the first candidate ip owned by another peer and checks it once; if all five belonged
    // to mine, the loop checks nothing.
    Peer* want = ByAddress(ring.Get(ip).value());
    if (want == mine) continue;
    // Only the configuration changes, and the pool still holds mine's idle connection, yet the
    // call must land on want.
    config::Holder().Update([&](config::GlobalConfig& g) { g.Ip = ip; });
    ASSERT_TRUE(ReportVersion(identity, "2.4.2").ok());
    EXPECT_EQ(want->CallCount(Method::kReportVersion), 1) << ip;
    break;
  }
}

// The clock's wall time is 1700000123 s plus 900 ms; the request must carry only the whole
// seconds, 1700000123, so the milliseconds are dropped, not rounded.
TEST_F(HeartbeatTest, AliveSignalCarriesCountIdentityAndTheClocksSecondAndIsLoggedAsJson) {
  testing::ListHeartbeatServers({&a});
  tarvik3::HeartbeatAliveResponse scripted;
  scripted.set_ip("127.0.0.2-mini");
  scripted.set_count(7);  // TimeStamp left 0: still written
  a.SetResponse(scripted);
  testing::FakeClock clock(common::Clock::Wall(std::chrono::seconds(1700000123) + std::chrono::milliseconds(900)));
  testing::LogWindow log;

  // The fake clock is passed as the call's last argument; the count 7 is also what the peer
  // answers with.
  auto ans = MineHeartbeatAlive(7, "127.0.0.2-mini", clock);
  ASSERT_TRUE(ans.ok()) << ans.status().message();
  EXPECT_EQ(ans.value().count(), 7);

  auto calls = a.Calls(Method::kHeartbeatAlive);
  ASSERT_EQ(calls.size(), 1u);
  const auto& req = calls[0].As<tarvik3::HeartbeatAliveRequest>();
  EXPECT_EQ(req.count(), 7);
  EXPECT_EQ(req.timestamp(), 1700000123);
  EXPECT_EQ(req.ip(), "127.0.0.2-mini");
  // The form of a version-4 UUID: the third group starts with 4 and the fourth with 8, 9, a or b.
  EXPECT_TRUE(RE2::FullMatch(req.sessionid(), "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))
      << req.sessionid();
  // The deadline is heartbeat.timeout (5 s) from the call.
  auto left = calls[0].deadline - std::chrono::system_clock::now();
  EXPECT_GT(left, std::chrono::seconds(3));
  EXPECT_LE(left, std::chrono::seconds(5));

  std::string text = log.Text();
  std::string reqLine = LineWith(text, "[grpc][MineHeartbeatAlive] request to hbs " + a.address() + ",body: ");
  // The request is logged at DEBUG, with its JSON keys in the order Ip, SessionId, TimeStamp,
  // Count.
  EXPECT_NE(reqLine.find("[DEBUG]"), std::string::npos) << reqLine;
  EXPECT_NE(reqLine.find(",body: {\"Ip\":\"127.0.0.2-mini\",\"SessionId\":\"" + req.sessionid() +
                         "\",\"TimeStamp\":1700000123,\"Count\":7}"),
            std::string::npos)
      << reqLine;
  std::string rspLine = LineWith(text, "[grpc][MineHeartbeatAlive] response from hbs ");
  // The answer is logged at INFO, with the keys Ip, Count, TimeStamp and the zero time stamp
  // written out.
  EXPECT_NE(rspLine.find("[INFO]"), std::string::npos) << rspLine;
  EXPECT_NE(rspLine.find("response from hbs " + a.address() +
                         ",body: {\"Ip\":\"127.0.0.2-mini\",\"Count\":7,\"TimeStamp\":0}"),
            std::string::npos)
      << rspLine;
}

// The default FakeClock gives the request the time stamp 1700000000, and the answer is logged as
// JSON with each rule's modification time left out.
TEST_F(HeartbeatTest, KernelLogRulesAreLoggedWithoutTheirModificationTime) {
  testing::ListHeartbeatServers({&a});
  tarvik3::KernelLogConfResponse rules;
  auto* r1 = rules.add_klogconfs();
  r1->set_id(11);
  r1->set_name("Out of memory: Kill");
  // Its quotes are escaped once by the JSON and again by the log, so each appears in the line as
  // two backslashes and a quote.
  r1->set_content("oom \"killer\"");
  r1->set_modifytime(1699999999);
  r1->set_shortname("oom");
  // The second rule has no content, which must still be written as an empty string.
  auto* r2 = rules.add_klogconfs();
  r2->set_id(12);
  r2->set_name("I/O error");
  r2->set_modifytime(1699999998);
  r2->set_shortname("io");
  rules.set_sessionid("hbs-session-1");
  a.SetResponse(rules);
  testing::FakeClock clock;
  testing::LogWindow log;

  // The identity "minihost" goes into the request's Ip, as the request line below shows.
  auto ans = MineKernelLogKeywords("minihost", clock);
  ASSERT_TRUE(ans.ok()) << ans.status().message();
  EXPECT_EQ(ans.value().klogconfs_size(), 2);
  const auto& req = a.Calls(Method::kKernelLogConf).at(0).As<tarvik3::KernelLogConfRequest>();
  EXPECT_EQ(req.timestamp(), 1700000000);

  std::string text = log.Text();
  EXPECT_NE(text.find("[grpc][MineKernelLogKeywords] request to hbs " + a.address() + ",body: {\"Ip\":\"minihost\","
                      "\"SessionId\":\"" + req.sessionid() + "\",\"TimeStamp\":1700000000}"),
            std::string::npos);
  std::string rspLine = LineWith(text, "[grpc][MineKernelLogKeywords] response from hbs ");
  EXPECT_NE(rspLine.find("[INFO]"), std::string::npos) << rspLine;
  EXPECT_NE(rspLine.find(a.address() + ",body: {\"Items\":["
                                       // The body is the server's text: its backslashes doubled.
                                       "{\"Id\":11,\"Name\":\"Out of memory: Kill\",\"Content\":\"oom \\\\\"killer\\\\\"\","
                                       "\"ShortName\":\"oom\"},"
                                       "{\"Id\":12,\"Name\":\"I/O error\",\"Content\":\"\",\"ShortName\":\"io\"}],"
                                       "\"SessionId\":\"hbs-session-1\"}"),
            std::string::npos)
      << rspLine;
  EXPECT_EQ(rspLine.find("ModifyTime"), std::string::npos);
}

// These two calls log their messages in proto::Text form rather than as JSON; the version answer
// is logged at DEBUG, unlike the plugin answer at INFO.
TEST_F(HeartbeatTest, PluginAndVersionCallsLogTheirTextForms) {
  testing::ListHeartbeatServers({&a});
  tarvik3::MonitorItemsResponse items;
  items.add_monitorports(8080);
  items.add_monitorprocesses()->set_processname("nginx");
  items.set_sessionid("hbs-items");
  a.SetResponse(items);
  testing::LogWindow log;

  auto got = MinePlugins("127.0.0.2");
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(got.value().monitorports(0), 8080u);
  ASSERT_TRUE(ReportVersion("127.0.0.2", "2.4.2").ok());

  const auto& itemsReq = a.Calls(Method::kMonitorItems).at(0).As<tarvik3::MonitorItemsRequest>();
  const auto& versionReq = a.Calls(Method::kReportVersion).at(0).As<tarvik3::ReportVersionRequest>();
  EXPECT_EQ(versionReq.version(), "2.4.2");
  EXPECT_FALSE(versionReq.sessionid().empty());
  // Each call draws its own session id, so two calls never share one.
  EXPECT_NE(versionReq.sessionid(), itemsReq.sessionid());

  struct Line {
    std::string text;
    const char* level;
  };
  const std::string at = a.address() + ",body: ";
  const Line want[] = {
      {"[grpc][MinePlugins] request to hbs " + at + proto::Text(itemsReq), "[DEBUG]"},
      {"[grpc][MinePlugins] response from hbs " + at + proto::Text(items), "[INFO]"},
      {"[grpc][ReportVersion] request to hbs " + at + proto::Text(versionReq), "[DEBUG]"},
      {"[grpc][ReportVersion] response from hbs " + at, "[DEBUG]"},
  };
  std::string text = log.Text();
  for (const auto& w : want) {
    std::string line = LineWith(text, w.text);
    EXPECT_FALSE(line.empty()) << w.text;
    EXPECT_NE(line.find(w.level), std::string::npos) << line;
  }
}

// An answer can be megabytes up to the receive limit, and the plugin and rule answers are logged
// at every pass: each response line keeps the answer's head and says how long the whole was.
TEST_F(HeartbeatTest, ALongAnswerIsLoggedAsItsHeadAndItsLength) {
  testing::ListHeartbeatServers({&a});
  tarvik3::MonitorItemsResponse items;
  // 2000 entries with zero-padded numbers give bodies well beyond the 64 KiB checked below.
  for (int i = 0; i < 2000; ++i) {
    auto* it = items.add_monitoritems();
    it->set_scriptname(fmt::format("assigned_plugin_script_{:05}.sh", i));
    it->set_scriptmd5(fmt::format("checksum-of-assigned-plugin-{:05}", i));
  }
  tarvik3::KernelLogConfResponse rules;
  for (int i = 0; i < 2000; ++i) {
    auto* r = rules.add_klogconfs();
    r->set_id(i);
    r->set_name(fmt::format("kernel log rule number {:05}", i));
    r->set_content("blocked for more than 120 seconds");
  }
  tarvik3::HeartbeatAliveResponse alive;
  // A single 100000-character field is enough to make the alive answer long.
  alive.set_ip(std::string(100000, 'i'));
  tarvik3::ReportVersionResponse version;
  version.set_sessionid(std::string(100000, 's'));
  a.SetResponse(items);
  a.SetResponse(rules);
  a.SetResponse(alive);
  a.SetResponse(version);
  // Each expected body is produced by the same formatter that call uses for its log line, so the
  // test compares heads and lengths rather than a formatting.
  const std::map<std::string, std::string> bodies = {
      {"MinePlugins", proto::Text(items)},
      {"MineHeartbeatAlive", AliveResponseJson(alive)},
      {"MineKernelLogKeywords", ToJson(formatKlogResponse(rules))},
      {"ReportVersion", proto::Text(version)},
  };
  testing::LogWindow log;
  for (const auto& k : AllCalls()) ASSERT_TRUE(k.call("127.0.0.2").ok()) << k.name;
  std::string text = log.Text();
  for (const auto& [call, body] : bodies) {
    // Guards the test itself: a body under 64 KiB would not exercise the cut at all.
    ASSERT_GT(body.size(), 64u * 1024) << call;
    std::string line = LineWith(text, "[grpc][" + call + "] response from hbs " + a.address() + ",body: ");
    // The bodies are plain ASCII without a backslash, so the head is their first 4 KiB as they are.
    EXPECT_TRUE(line.ends_with(",body: " + body.substr(0, 4096) + " (of " + std::to_string(body.size()) + " bytes)"))
        << call << ": " << line.substr(0, 300) << " ... " << line.substr(line.size() - std::min<size_t>(line.size(), 300));
    // Everything besides the 4096-byte head, such as level, call tag, address and the "(of N
    // bytes)" suffix, must fit in 256 bytes.
    EXPECT_LT(line.size(), 4096u + 256) << call;
  }
}

// Each call is made to fail with UNAVAILABLE; its status message takes the form "rpc error: code =
// Unavailable desc = ..." and is logged after the call's failure line. Afterwards a's connection
// must be idle in the pool again.
TEST_F(HeartbeatTest, FailedCallsLogTheirLineAndHandTheConnectionBack) {
  testing::ListHeartbeatServers({&a});
  for (const auto& k : AllCalls()) {
    // Scripted anew before each call, with a final argument of 1.
    a.SetFailure(testpeer::Service::kHeartBeater, grpc::StatusCode::UNAVAILABLE, "hbs is down", 1);
    // A new window for each call, so only that call's lines are searched.
    testing::LogWindow log;
    auto st = k.call("127.0.0.2");
    EXPECT_EQ(st.message(), "rpc error: code = Unavailable desc = hbs is down") << k.name;
    EXPECT_NE(log.Text().find(FailureLine(k.name, a.address()) + st.message()), std::string::npos) << k.name;
    EXPECT_EQ(HbsGrpcCache().GetConnNums(), (std::map<std::string, int>{{a.address(), 1}})) << k.name;
  }
}

// The server chooses its error's text: a line feed in it must not start a line of its own.
TEST_F(HeartbeatTest, TheServersErrorTextIsLoggedEscapedOnItsOwnLine) {
  testing::ListHeartbeatServers({&a});
  // Text shaped like a log line of its own, which must never follow a line break in the log.
  const std::string forged = "[2026-01-01 00:00:00.1] [ERROR][main] FORGED by the heartbeat server";
  for (const auto& k : AllCalls()) {
    a.SetFailure(testpeer::Service::kHeartBeater, grpc::StatusCode::UNAVAILABLE, "hbs is down\n" + forged, 1);
    testing::LogWindow log;
    EXPECT_FALSE(k.call("127.0.0.2").ok()) << k.name;
    std::string text = log.Text();
    EXPECT_EQ(text.find("\n" + forged), std::string::npos) << k.name << "\n" << text;
    const std::string line =
        FailureLine(k.name, a.address()) + "rpc error: code = Unavailable desc = hbs is down\\x0a" + forged + "\n";
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
}

TEST_F(HeartbeatTest, CallPastItsDeadlineFailsAndKeepsItsConnectionPooled) {
  testing::ListHeartbeatServers({&a});
  // Replaces SetUp's configuration with a 1 s timeout.
  testing::UseHbsConfig("127.0.0.2", 1);
  // Held far past the deadline, and let go as soon as the client gives up.
  a.SetDelay(testpeer::Service::kHeartBeater, std::chrono::seconds(10));
  auto t0 = std::chrono::steady_clock::now();
  auto st = MineKernelLogKeywords("127.0.0.2");
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(st.ok());
  // The deadline failure is reported with "DeadlineExceeded" in its message.
  EXPECT_NE(st.status().message().find("DeadlineExceeded"), std::string::npos) << st.status().message();
  EXPECT_GE(took, std::chrono::milliseconds(900));
  // Ends at its 1-s deadline, not at the answer nor at the 5 s the other tests configure; the rest
  // is room for a loaded machine, which reports the deadline late.
  EXPECT_LT(took, std::chrono::milliseconds(4000));
  // The connection whose call timed out is handed back and counted idle, not dropped.
  EXPECT_EQ(HbsGrpcCache().GetConnNums(), (std::map<std::string, int>{{a.address(), 1}}));

  // The pooled connection serves the next call.
  a.ClearScript();
  int64_t created = Stats().HbsCreateGrpcConnections;
  EXPECT_TRUE(MineKernelLogKeywords("127.0.0.2").ok());
  // An unchanged counter shows that the pooled connection was reused and none was dialled.
  EXPECT_EQ(Stats().HbsCreateGrpcConnections, created);
}

TEST_F(HeartbeatTest, WithoutAnyInstanceEveryCallFailsWithItsConnectLine) {
  // With no heartbeat server listed, each call fails before dialling; its log line has an empty
  // address after "add:" and ends with the status message.
  nameservice::nameContainer().ClearNameValues("heartbeatns");
  for (const auto& k : AllCalls()) {
    testing::LogWindow log;
    auto st = k.call("127.0.0.2");
    ASSERT_FALSE(st.ok()) << k.name;
    EXPECT_FALSE(st.message().empty());
    std::string text = log.Text();
    EXPECT_NE(text.find(std::string("[grpc][") + k.name + "] connect to hbs failed, add:, error:" + st.message()),
              std::string::npos)
        << k.name << "\n"
        << text;
  }
  // Neither a nor b was reached by any ReportVersion call.
  EXPECT_EQ(a.CallCount(Method::kReportVersion) + b.CallCount(Method::kReportVersion), 0);
}

// Needs no peer: a rule answer with no rules formats Items as null rather than as an empty list.
TEST(HeartbeatLogCopy, RuleAnswerWithoutRulesShowsNullItems) {
  tarvik3::KernelLogConfResponse none;
  none.set_sessionid("s");
  EXPECT_EQ(ToJson(formatKlogResponse(none)), R"({"Items":null,"SessionId":"s"})");
}

}  // namespace
}  // namespace agent::upstream
