// The agent binary's own figures: the agent groups' points reach the transfer peer, and
// "/api/stats" shows the counts moving, the pooled connection and the process, on both listeners
// and to clients asking at once.
#include <gtest/gtest.h>
#include <httplib.h>
#include <re2/re2.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "http/stats.h"
#include "process.h"
#include "testpeer/peer.h"
#include "testutil.h"
#include "zk_server.h"
#include "test_paths.h"

namespace agent::http {
namespace {

using agent::testing::Process;
using agent::testing::TempDir;
using Json = nlohmann::ordered_json;
using std::chrono::seconds;

// A stats key is the name placed between the prefix "tarvik3." and kStatsSuffix; for example,
// Key("collect.tasks") is "tarvik3.collect.tasks" followed by the suffix.
std::string Key(const std::string& name) { return "tarvik3." + name + std::string(kStatsSuffix); }

using agent::testing::Logs;

// The last value the peer received for the metric; none before the first.
std::optional<double> Last(const testpeer::Peer& peer, const std::string& metric) {
  // Every matching point overwrites v as the updates are walked in the peer's order, so the value
  // kept is the last one seen.
  std::optional<double> v;
  for (const auto& u : peer.Updates())
    for (const auto& p : u.metricvalues())
      if (p.metric() == metric) v = p.value();
  return v;
}

Json Stats(const std::string& host, int port) {
  httplib::Client c(host, port);
  auto res = c.Get("/api/stats");
  // A failed connection or a non-200 answer yields a null Json. Figure reads that as -1 and
  // WellFormed as false, so the Eventually loops simply retry.
  if (!res || res->status != 200) return Json();
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
  // With exceptions off, bad JSON parses to a discarded value instead of throwing.
  auto j = Json::parse(res->body, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << res->body;
  return j;
}

int64_t Figure(const Json& j, const std::string& group, const std::string& name) {
  // -1 marks a missing group or key, so the following > and >= checks fail rather than throw.
  if (!j.is_object() || !j.contains(group) || !j[group].contains(Key(name))) return -1;
  return j[group][Key(name)].get<int64_t>();
}

// Well-formed: the eight groups in byte order, every key prefixed and suffixed.
bool WellFormed(const Json& j) {
  // ordered_json keeps the answer's order, so comparing got with this list checks the groups'
  // order as well as which groups are present.
  static const std::vector<std::string> groups = {"buildin", "data",      "hbsconninfo", "plugin",
                                                  "proc",    "thirdpart", "transfer",    "transferconninfo"};
  if (!j.is_object()) return false;
  std::vector<std::string> got;
  for (const auto& [g, keys] : j.items()) {
    got.push_back(g);
    for (const auto& [k, v] : keys.items())
      if (k.rfind("tarvik3.", 0) != 0 || k.size() < kStatsSuffix.size() ||
          k.compare(k.size() - kStatsSuffix.size(), kStatsSuffix.size(), kStatsSuffix) != 0)
        return false;
  }
  return got == groups;
}

TEST(AgentStats, OwnFiguresDeliveredAndStatisticsOfARunningAgent) {
  testpeer::Peer peer;
  ASSERT_TRUE(peer.start_status().ok());
  TempDir dir;
  const int port = agent::testing::FreeLoopbackPort();
  // A second free port with nothing started on it gives the wget plugin an address where no one
  // listens.
  const int dead = agent::testing::FreeLoopbackPort();
  agent::testing::WriteFile(dir / "cfg.json", R"({
    "ip": "127.0.0.2",
    "Plugin": {"wget": "http://127.0.0.1:)" + std::to_string(dead) + R"(/nothing-listens-here"},
    "transfer": {"addr": ")" + peer.address() + R"(", "enabled": true, "interval": 2, "timeout": 5,
                 "token": "stats-test-token"},
    "interval": {"cpu": 2, "net": 2, "mem": 2, "load": 2, "diskio": 2, "agent": 1},
    "log": {"logdir": ")" + (dir / "log") + R"(", "loglevel": "INFO"},
    "limit": {"cpu_disable": true, "memory_disable": true},
    "package": {"size": 20, "frequency": 1, "queuelen": 1000},
    "resend": {"enabled": true, "splittime": 60, "retentiontime": 3600,
               "datadir": ")" + (dir / "resend") + R"(", "datadirgray": ")" + (dir / "resend_gray") + R"("},
    "http": {"enabled": true, "listen_port": )" + std::to_string(port) + R"(}
  })");
  Process agent({AGENT_BINARY, "-c", dir / "cfg.json"}, dir.path());
  ASSERT_TRUE(agent.WaitForOutput("[main] start agent success\n", seconds(60))) << agent.err();

  // The agent groups' points, from the collect loop through the queue to the peer.
  const char* own[] = {"sys.host.agent.alive", "sys.host.agent.cpu.usage", "sys.host.agent.memory.used",
                       "sys.host.agent.addr.resolution", "sys.host.agent.retry", "sys.host.agent.gray.retry",
                       "sys.host.filled.data.volume"};
  // Waits up to 40 s until each of the seven metrics has reached the peer at least once.
  ASSERT_TRUE(peer.WaitFor(
      [&] {
        for (const char* m : own)
          if (!Last(peer, m)) return false;
        return true;
      },
      seconds(40)))
      << agent.err() << Logs(dir / "log");
  EXPECT_EQ(Last(peer, "sys.host.agent.alive"), 1);
  EXPECT_GT(*Last(peer, "sys.host.agent.memory.used"), 0);
  EXPECT_EQ(Last(peer, "sys.host.agent.addr.resolution"), 1);
  EXPECT_EQ(Last(peer, "sys.host.agent.retry"), 0);
  EXPECT_EQ(Last(peer, "sys.host.filled.data.volume"), 0);

  // Counts that move as points are delivered.
  Json first = Stats("127.0.0.1", port);
  ASSERT_TRUE(WellFormed(first)) << first.dump();
  const int64_t delivered = Figure(first, "data", "collect.success.data");
  const int64_t built = Figure(first, "buildin", "collect.build.in.data");
  EXPECT_GT(delivered, 0);
  EXPECT_GE(built, delivered);
  EXPECT_GE(Figure(first, "transferconninfo", "create.grpc.transfer.connections"), 1);
  const int64_t accepted = peer.AcceptedPoints(testpeer::Method::kUpdate);
  // Twenty more points accepted after the first read make deliveries after that read certain, so
  // both counts must grow.
  ASSERT_TRUE(peer.WaitForAcceptedPoints(accepted + 20, seconds(30)));
  Json later;
  ASSERT_TRUE(agent::testing::Eventually([&] {
    later = Stats("127.0.0.1", port);
    // Points built before the first read can be delivered after it, so each count is waited for on its own.
    return Figure(later, "data", "collect.success.data") > delivered &&
           Figure(later, "buildin", "collect.build.in.data") > built;
  })) << later.dump();
  EXPECT_GE(Figure(later, "data", "collect.total.data"), Figure(later, "buildin", "collect.build.in.data"));
  EXPECT_GT(Figure(later, "proc", "collect.LastUploadTime"), 1700000000);

  // The peer's address in the pool tables while its connection is idle between uploads.
  Json pooled;
  ASSERT_TRUE(agent::testing::Eventually([&] {
    pooled = Stats("127.0.0.1", port);
    const Json& nums = pooled["transferconninfo"][Key("current.grpc.transfer.connections.num")];
    const Json& times = pooled["transferconninfo"][Key("current.grpc.transfer.connections.time")];
    // The peer's entry must hold at least one connection, and as many timestamps as its connection
    // count.
    return nums.contains(peer.address()) && nums[peer.address()].get<int>() >= 1 && times.contains(peer.address()) &&
           times[peer.address()].size() == nums[peer.address()].get<size_t>();
  })) << pooled.dump();
  const std::string stamp = pooled["transferconninfo"][Key("current.grpc.transfer.connections.time")][peer.address()][0];
  EXPECT_TRUE(RE2::FullMatch(stamp, R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")) << stamp;
  EXPECT_EQ(pooled["plugin"][Key("collect.plugin.current.latency")], Json::object());

  // The process.
  const Json& proc = pooled["proc"];
  EXPECT_GT(proc[Key("collect.memUsage(m)")].get<int64_t>(), 0);
  EXPECT_GE(proc[Key("collect.cpuPercent")].get<double>(), 0);
  EXPECT_GT(proc[Key("collect.tasks")].get<int64_t>(), 10);
  const std::string start = proc[Key("collect.startTime")];
  EXPECT_TRUE(RE2::FullMatch(start, R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")) << start;

  // The host listener too, and clients asking at once.
  EXPECT_TRUE(WellFormed(Stats("127.0.0.2", port)));
  // Four threads, two per listener, make 25 requests each; good counts the well-formed answers and
  // must reach all 100.
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (const char* host : {"127.0.0.1", "127.0.0.2", "127.0.0.1", "127.0.0.2"})
    clients.emplace_back([&, host] {
      for (int i = 0; i < 25; ++i)
        if (WellFormed(Stats(host, port))) ++good;
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(good.load(), 100);

  // Signalling only after the agent catches SIGTERM lets its handler run, so the exit status is 0
  // instead of a death by signal.
  ASSERT_TRUE(agent::testing::Eventually([&] { return agent.Catches({SIGTERM}); }));
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.ExitStatus(), 0) << agent.err();
}

}  // namespace
}  // namespace agent::http
