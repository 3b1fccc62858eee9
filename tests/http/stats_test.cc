/*
 * Tests the agent's self-statistics. A StatsEnv points at counters, connection pools, plugin
 * figures, a clock and a root directory owned by the SelfStats fixture. setStatsuntime builds a
 * snapshot from it, and StatsJson renders that as JSON of eight groups of suffixed keys. Process
 * figures come from stat files the fixture writes under the root, so the stepped clock and those
 * files decide CPU share, memory and start time. Further tests serve the same output on both
 * listeners and check that snapshots stay whole while counters change.
 */
#include "http/stats.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include <fmt/format.h>

#include "fake_clock.h"
#include "http/http_testutil.h"
#include "http/routes.h"
#include "testutil.h"
#include "upstream/dial.h"

namespace agent::http {
namespace {

using agent::testing::TempDir;
using Json = nlohmann::ordered_json;

// Each statistics key is a middle name between the fixed prefix and kStatsSuffix, so tests name
// keys by that middle part.
std::string Key(const std::string& name) { return "tarvik3." + name + std::string(kStatsSuffix); }

// Expected group names in byte order, the order the JSON object must keep.
const std::vector<std::string> kGroups = {"buildin", "data",      "hbsconninfo", "plugin",
                                          "proc",    "thirdpart", "transfer",    "transferconninfo"};

tarvik3::MonitorItem Item(const std::string& script) {
  tarvik3::MonitorItem i;
  i.set_scriptname(script);
  return i;
}

// Everything the statistics read, private to the test.
class SelfStats : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.collect = &collect_;
    env_.upstream = &upstream_;
    env_.intake = &intake_;
    env_.plugins = &plugins_;
    env_.transferPool = &transferPool_;
    env_.hbsPool = &hbsPool_;
    env_.unmarshalFailed = &unmarshal_;
    // A fixed task count, so the tasks key can be checked exactly.
    env_.liveTasks = [] { return int64_t{17}; };
    env_.root = root_.path();
    // This pid makes the figures come from the fixture's proc/4242 files instead of the test
    // process.
    env_.pid = 4242;
    env_.clock = &clock_;
  }
  // A fixture /proc: booted at 1700000000, the process started 10.55 s later with `cpuTicks`
  // of processor time and `rssPages` resident pages.
  void Proc(int64_t cpuTicks, int64_t rssPages) {
    // The start field is written as hz*1055/100 ticks after boot, 10.55 s at any tick rate; at 100
    // ticks a second that is 1055 ticks.
    const int64_t hz = ::sysconf(_SC_CLK_TCK);
    std::filesystem::create_directories(root_ / "proc/4242");
    // proc/stat supplies the btime boot time that the start offset is added to.
    agent::testing::WriteFile(root_ / "proc/stat", "cpu  1 2 3 4 5 6 7 8 9 10\nbtime 1700000000\nprocesses 9\n");
    agent::testing::WriteFile(
        root_ / "proc/4242/stat",
        fmt::format("4242 (agent) S 1 4242 4242 0 -1 4194560 100 0 0 0 {} {} 0 0 20 0 9 0 {} 123456789 {} 1 1 1\n",
                    cpuTicks / 2, cpuTicks - cpuTicks / 2, hz * 1055 / 100, rssPages));
  }
  Json Snapshot() {
    // Parsed without exceptions, so malformed output shows as a discarded value and prints the
    // text.
    std::string text = StatsJson(setStatsuntime(env_));
    auto j = Json::parse(text, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << text;
    return j;
  }

  cron::CollectStats collect_;
  upstream::TransferStats upstream_;
  IntakeStats intake_;
  plugins::PluginStats plugins_;
  agent::testing::SteppedClock clock_;
  upstream::GrpcCache transferPool_{upstream::DialPooled, clock_};
  upstream::GrpcCache hbsPool_{upstream::DialPooled, clock_};
  std::atomic<int64_t> unmarshal_{0};
  TempDir root_;
  StatsEnv env_;
};

TEST_F(SelfStats, EightGroupsOfSuffixedKeysInByteOrder) {
  Proc(100, 12800);
  auto j = Snapshot();
  std::vector<std::string> groups;
  for (const auto& [g, keys] : j.items()) {
    groups.push_back(g);
    std::string last;
    for (const auto& [k, v] : keys.items()) {
      EXPECT_EQ(k.rfind("tarvik3.", 0), 0u) << k;
      // Each key must start with the prefix, end with kStatsSuffix and be longer than the suffix.
      // Keys within a group must rise strictly.
      EXPECT_TRUE(k.size() > kStatsSuffix.size() && k.substr(k.size() - kStatsSuffix.size()) == kStatsSuffix) << k;
      EXPECT_LT(last, k);
      last = k;
    }
  }
  EXPECT_EQ(groups, kGroups);
  auto names = [&](const std::string& g) {
    std::vector<std::string> out;
    // Strips the eight-byte prefix and the suffix, leaving the middle name.
    for (const auto& [k, v] : j[g].items()) out.push_back(k.substr(8, k.size() - 8 - kStatsSuffix.size()));
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(names("transferconninfo"), (V{"create.grpc.transfer.connections", "current.grpc.transfer.connections.num",
                                          "current.grpc.transfer.connections.time"}));
  EXPECT_EQ(names("hbsconninfo"),
            (V{"create.grpc.hbs.connections", "current.grpc.hbs.connections.num", "current.grpc.hbs.connections.time"}));
  EXPECT_EQ(names("buildin"), (V{"collect.build.current.latency", "collect.build.in.data", "collect.build.max.latency"}));
  EXPECT_EQ(names("plugin"),
            (V{"collect.plugin.current.latency", "collect.plugin.failed.num", "collect.plugin.max.latency"}));
  EXPECT_EQ(names("data"), (V{"collect.failed.data", "collect.plugin.data", "collect.success.data", "collect.total.data",
                              "fill.point.unmarshall.failed.nums", "gray.retry.request", "retry.request"}));
  EXPECT_EQ(names("thirdpart"),
            (V{"thirdpart.failed.req", "thirdpart.gray.failed.req", "thirdpart.gray.invalid.points",
               "thirdpart.gray.success.data", "thirdpart.gray.transfer.current.latency",
               "thirdpart.gray.transfer.max.latency", "thirdpart.invalid.points", "thirdpart.success.data",
               "thirdpart.transfer.current.latency", "thirdpart.transfer.max.latency"}));
  EXPECT_EQ(names("transfer"), (V{"collect.transfer.current.latency", "collect.transfer.max.latency"}));
  EXPECT_EQ(names("proc"), (V{"collect.LastUploadTime", "collect.cpuPercent", "collect.memUsage(m)",
                              "collect.startTime", "collect.tasks"}));
}

TEST_F(SelfStats, EachCounterUnderItsKey) {
  // Distinct values, so that two keys reading one counter would show.
  std::atomic<int64_t>* counters[] = {
      &upstream_.TransferCreateGrpcConnections, &upstream_.HbsCreateGrpcConnections, &collect_.BuiltInProcesNum,
      &collect_.BuiltInCurrentLatency,          &collect_.BuiltInMaxLatency,         &upstream_.TransferSuccessNum,
      &upstream_.TransferRetryNum,              &upstream_.TransferGrayRetryNum,     &unmarshal_,
      &upstream_.ThirdPartSuccessNum,           &intake_.ThirdPartFailedNum,         &upstream_.ThirdPartInvalidPoints,
      &upstream_.ThirdPartCurrentLatency,       &upstream_.ThirdPartMaxLatency,      &upstream_.ThirdPartGraySuccessNum,
      &upstream_.ThirdPartGrayCurrentLatency,   &upstream_.ThirdPartGrayMaxLatency,  &intake_.ThirdPartGrayFailedNum,
      &upstream_.ThirdPartGrayInvalidPoints,    &upstream_.TransferCurrentLatency,   &upstream_.TransferMaxLatency,
      &collect_.LastUploadTime};
  // Values start above what 32 bits hold and rise by one per counter, so a truncated read or two
  // keys reading one counter would show as a mismatch.
  int64_t v = 1000000000001;
  for (auto* c : counters) c->store(v++);
  plugins_.AddProcessed(7);
  auto j = Snapshot();
  const std::pair<std::string, std::string> keys[] = {
      {"transferconninfo", "create.grpc.transfer.connections"},
      {"hbsconninfo", "create.grpc.hbs.connections"},
      {"buildin", "collect.build.in.data"},
      {"buildin", "collect.build.current.latency"},
      {"buildin", "collect.build.max.latency"},
      {"data", "collect.success.data"},
      {"data", "retry.request"},
      {"data", "gray.retry.request"},
      {"data", "fill.point.unmarshall.failed.nums"},
      {"thirdpart", "thirdpart.success.data"},
      {"thirdpart", "thirdpart.failed.req"},
      {"thirdpart", "thirdpart.invalid.points"},
      {"thirdpart", "thirdpart.transfer.current.latency"},
      {"thirdpart", "thirdpart.transfer.max.latency"},
      {"thirdpart", "thirdpart.gray.success.data"},
      {"thirdpart", "thirdpart.gray.transfer.current.latency"},
      {"thirdpart", "thirdpart.gray.transfer.max.latency"},
      {"thirdpart", "thirdpart.gray.failed.req"},
      {"thirdpart", "thirdpart.gray.invalid.points"},
      {"transfer", "collect.transfer.current.latency"},
      {"transfer", "collect.transfer.max.latency"},
      {"proc", "collect.LastUploadTime"},
  };
  v = 1000000000001;
  for (const auto& [g, name] : keys) EXPECT_EQ(j[g][Key(name)], v++) << name;
  EXPECT_EQ(j["data"][Key("collect.plugin.data")], 7);
  // The total is the built-in count, the third value stored, plus the plugin count of 7.
  EXPECT_EQ(j["data"][Key("collect.total.data")], 1000000000003 + 7);
  EXPECT_EQ(j["proc"][Key("collect.tasks")], 17);
}

TEST_F(SelfStats, FailedDataIsTheDistanceWrittenWhole) {
  const struct {
    int64_t built, plugin, delivered;
    std::string text;
  } cases[] = {
      {120, 5, 0, "125"},     // nothing delivered yet: all of the total
      {120, 5, 100, "25"},
      {120, 5, 300, "175"},   // replayed and forwarded points delivered on top
      {9007199254740993, 0, 0, "9007199254740992"},  // as a double
  };
  // Failed data is the distance between the built-in plus plugin total and the delivered count.
  // 120 plus 5 is 125; 100 delivered leaves 25; 300 delivered gives 175, not a negative number. In
  // the last case a double cannot hold 9007199254740993, so it reads 9007199254740992, written
  // with no exponent or fraction.
  for (const auto& c : cases) {
    cron::CollectStats collect;
    plugins::PluginStats plugins;
    upstream::TransferStats up;
    collect.BuiltInProcesNum = c.built;
    plugins.AddProcessed(c.plugin);
    up.TransferSuccessNum = c.delivered;
    env_.collect = &collect;
    env_.plugins = &plugins;
    env_.upstream = &up;
    std::string text = StatsJson(setStatsuntime(env_));
    // The trailing comma in the search pins the whole number, so a longer value cannot match.
    EXPECT_NE(text.find("\"" + Key("collect.failed.data") + "\":" + c.text + ","), std::string::npos) << text;
  }
}

TEST_F(SelfStats, PoolTablesShowIdleConnectionsAndPooledAddressesWithout) {
  auto j = Snapshot();
  // Before anything is dialled, each pool's current tables are empty objects.
  for (const char* g : {"transferconninfo", "hbsconninfo"})
    for (const auto& [k, v] : j[g].items())
      if (k.find("current.") != std::string::npos) {
        EXPECT_EQ(v, Json::object()) << k;
      }

  clock_.wall = common::Clock::Wall(std::chrono::seconds(1700000000));
  // Two connections to one address are closed 61 s apart, so both sit idle with two creation
  // times. The held connection counts 0 for its address and has no time entry until it is closed.
  auto a = transferPool_.GetConnFor("127.0.0.100:18521");
  auto b = transferPool_.GetConnFor("127.0.0.100:18521");
  auto held = transferPool_.GetConnFor("127.0.0.103:18522");
  ASSERT_TRUE(a.conn && b.conn && held.conn);
  upstream::GrpcConn::Close(std::move(a.conn));
  clock_.wall += std::chrono::seconds(61);
  upstream::GrpcConn::Close(std::move(b.conn));

  // Times are expected as local wall time to the second.
  auto local = [](int64_t t) {
    time_t tt = t;
    struct tm tm {};
    localtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return std::string(buf);
  };
  j = Snapshot();
  EXPECT_EQ(j["transferconninfo"][Key("current.grpc.transfer.connections.num")],
            (Json{{"127.0.0.100:18521", 2}, {"127.0.0.103:18522", 0}}));
  EXPECT_EQ(j["transferconninfo"][Key("current.grpc.transfer.connections.time")],
            (Json{{"127.0.0.100:18521", {local(1700000000), local(1700000061)}}}));
  // The hbs pool saw no connections, so its table stays empty.
  EXPECT_EQ(j["hbsconninfo"][Key("current.grpc.hbs.connections.num")], Json::object());
  upstream::GrpcConn::Close(std::move(held.conn));
  j = Snapshot();
  EXPECT_EQ(j["transferconninfo"][Key("current.grpc.transfer.connections.num")]["127.0.0.103:18522"], 1);
}

TEST_F(SelfStats, PluginTablesAreCopiesOfThePluginFigures) {
  auto j = Snapshot();
  for (const auto& [k, v] : j["plugin"].items()) EXPECT_EQ(v, Json::object()) << k;

  agent::testing::FakeClock clock;
  const std::string a = "disk_health_check_every_minute.sh", b = "nic-bonding-state-report.py";
  auto start = clock.Monotonic();
  clock.Advance(std::chrono::milliseconds(1500));
  // Script a records 1500 ms, then 250 ms: current keeps the latest, max keeps the largest. Script
  // b records 0 ms and two failures. a has no failures, so it has no failed entry.
  plugins_.updateLatency(start, Item(a), clock);
  start = clock.Monotonic();
  clock.Advance(std::chrono::milliseconds(250));
  plugins_.updateLatency(start, Item(a), clock);
  plugins_.updateLatency(clock.Monotonic(), Item(b), clock);
  plugins_.updateFailedNum(Item(b));
  plugins_.updateFailedNum(Item(b));
  j = Snapshot();
  EXPECT_EQ(j["plugin"][Key("collect.plugin.current.latency")], (Json{{a, 250}, {b, 0}}));
  EXPECT_EQ(j["plugin"][Key("collect.plugin.max.latency")], (Json{{a, 1500}, {b, 0}}));
  EXPECT_EQ(j["plugin"][Key("collect.plugin.failed.num")], (Json{{b, 2}}));
}

TEST_F(SelfStats, ProcessFiguresAndWhatCannotBeRead) {
  Proc(100, 12800);  // 1 s of processor time, 50 MiB at 4 KiB pages
  const int64_t page = ::sysconf(_SC_PAGESIZE);
  // 300 s after the start.
  clock_.wall = common::Clock::Wall(std::chrono::milliseconds(1700000310550));
  auto j = Snapshot();
  // 12800 pages of 4096 bytes are 52428800 bytes, which shifted right by 20 gives 50 MiB.
  EXPECT_EQ(j["proc"][Key("collect.memUsage(m)")], 12800 * page >> 20);
  // The wall time is 300 s after the start, and 100 ticks are 1 s at 100 ticks a second. The share
  // is 100 times 1/300, about 0.333, expected as 0.33.
  EXPECT_EQ(j["proc"][Key("collect.cpuPercent")], 0.33);
  // The start is boot plus 10.55 s, and the reported start time drops the fraction.
  EXPECT_EQ(j["proc"][Key("collect.startTime")],
            FormatRFC3339Nano(common::Clock::Wall(std::chrono::seconds(1700000010))));
  const std::string start = j["proc"][Key("collect.startTime")];
  EXPECT_EQ(start.find('.'), std::string::npos) << start;  // whole seconds

  auto process = GetCreateTime(env_);
  ASSERT_TRUE(process.ok());
  // GetCreateTime gives milliseconds: boot plus 10.55 s is 1700000010550.
  EXPECT_EQ(process.value(), 1700000010550);
  // No time since the start: 0, not a division by zero.
  clock_.wall = common::Clock::Wall(std::chrono::milliseconds(1700000010550));
  EXPECT_EQ(GetCPUPercent(env_).value(), 0);

  // Under a root with no proc files, every figure read from them is left out; only the last upload
  // time and the task count remain.
  env_.root = root_ / "nothing-here";
  j = Snapshot();
  EXPECT_EQ(j["proc"], (Json{{Key("collect.LastUploadTime"), 0}, {Key("collect.tasks"), 17}}));

  // This process, for real.
  StatsEnv self;
  // A default StatsEnv reads the real process, whose figures are unknown, so only ranges and
  // presence are checked.
  j = Json::parse(StatsJson(setStatsuntime(self)));
  EXPECT_GT(j["proc"][Key("collect.memUsage(m)")].get<int64_t>(), 0);
  EXPECT_GE(j["proc"][Key("collect.cpuPercent")].get<double>(), 0);
  EXPECT_GE(j["proc"][Key("collect.tasks")].get<int64_t>(), 0);
  EXPECT_TRUE(j["proc"].contains(Key("collect.startTime")));
}

// Where the mounted /proc is another pid namespace's, the agent's own pid names some other
// process there: the figures are those of the process that the mount's self link names.
TEST_F(SelfStats, ProcessFiguresAreOfTheProcessTheSelfLinkNames) {
  Proc(100, 12800);
  // The entry under the test's own pid holds very different figures. Reading it instead of the
  // self link's target would change every expected value.
  std::filesystem::create_directories(root_ / fmt::format("proc/{}", ::getpid()));
  agent::testing::WriteFile(root_ / fmt::format("proc/{}/stat", ::getpid()),
                            "1 (init) S 0 1 1 0 -1 4194560 100 0 0 0 9000 9000 0 0 20 0 1 0 5 123456789 300 1 1 1\n");
  std::filesystem::create_directory_symlink("4242", root_ / "proc/self");
  // With the pid back at its default, the figures must be found through proc/self, which points at
  // 4242.
  env_.pid = StatsEnv{}.pid;  // the default: the agent itself
  clock_.wall = common::Clock::Wall(std::chrono::milliseconds(1700000310550));
  auto j = Snapshot();
  EXPECT_EQ(j["proc"][Key("collect.memUsage(m)")], 12800 * ::sysconf(_SC_PAGESIZE) >> 20);
  EXPECT_EQ(j["proc"][Key("collect.cpuPercent")], 0.33);
  EXPECT_EQ(j["proc"][Key("collect.startTime")],
            FormatRFC3339Nano(common::Clock::Wall(std::chrono::seconds(1700000010))));
}

TEST_F(SelfStats, ServedOnBothListeners) {
  agent::testing::UnsetProxies();
  Proc(100, 12800);
  collect_.BuiltInProcesNum = 31;
  auto router = std::make_shared<Router>();
  // Only the stats route is registered. Both listeners serve it, and its trailing-slash form
  // redirects with 301.
  router->Add(StatsRoute(env_));
  config::ConfigHolder cfg;
  agent::testing::LocalApi api(router, cfg);
  for (const char* host : {"127.0.0.1", agent::testing::kHostIp}) {
    auto c = api.Client(host);
    auto res = c.Get("/api/stats");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
    auto j = Json::parse(res->body);
    EXPECT_EQ(j["buildin"][Key("collect.build.in.data")], 31);
    auto redirect = c.Get("/api/stats/");
    ASSERT_TRUE(redirect);
    EXPECT_EQ(redirect->status, 301);
  }
}

TEST(StatsSnapshot, ConcurrentBuildsEachCompleteWhileFiguresMove) {
  cron::CollectStats collect;
  upstream::TransferStats up;
  IntakeStats intake;
  plugins::PluginStats plugins;
  agent::testing::SteppedClock clock;
  // This dial always fails, so the pool tables stay empty; both pools share it.
  upstream::GrpcCache pool([](const std::string&) -> common::Result<std::shared_ptr<grpc::Channel>> {
    return common::Status::Error("no dialling here");
  }, clock);
  std::atomic<int64_t> unmarshal{0};
  StatsEnv env;
  env.collect = &collect;
  env.upstream = &up;
  env.intake = &intake;
  env.plugins = &plugins;
  env.transferPool = &pool;
  env.hbsPool = &pool;
  env.unmarshalFailed = &unmarshal;

  std::atomic<bool> done{false};
  // The writer keeps the counters growing and spreads plugin figures over 64 script names until
  // the readers finish.
  std::thread writer([&] {
    agent::testing::FakeClock fake;
    for (int i = 0; !done; ++i) {
      collect.BuiltInProcesNum += 3;
      up.TransferSuccessNum += 2;
      plugins.AddProcessed(1);
      plugins.updateLatency(fake.Monotonic(), Item(fmt::format("plugin-script-number-{:04}.sh", i % 64)), fake);
      plugins.updateFailedNum(Item(fmt::format("plugin-script-number-{:04}.sh", i % 64)));
    }
  });
  std::vector<std::thread> readers;
  std::atomic<int> good{0};
  for (int r = 0; r < 4; ++r)
    readers.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        // Four readers build 100 snapshots each, 400 in all. Each snapshot must parse, hold eight
        // groups and never show the total below the built-in count.
        auto j = Json::parse(StatsJson(setStatsuntime(env)), nullptr, false);
        ASSERT_FALSE(j.is_discarded());
        ASSERT_EQ(j.size(), 8u);
        // The total is read after the built-in count, and counters only grow.
        EXPECT_GE(j["data"][Key("collect.total.data")].get<int64_t>(),
                  j["buildin"][Key("collect.build.in.data")].get<int64_t>());
        // At most 64 entries, because the writer cycles through i % 64 names.
        EXPECT_LE(j["plugin"][Key("collect.plugin.failed.num")].size(), 64u);
        ++good;
      }
    });
  for (auto& t : readers) t.join();
  done = true;
  writer.join();
  EXPECT_EQ(good.load(), 400);
}

}  // namespace
}  // namespace agent::http
