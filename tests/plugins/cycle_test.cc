// The whole life of a plugin: the heartbeat server's MonitorItems answer assigns scripts, the
// agent fetches and verifies them, runs each on its period, and the transfer servers receive
// what they report.
#include <gtest/gtest.h>

#include <filesystem>

#include "cron/plugins.h"
#include "fake_clock.h"
#include "nameservice/container.h"
#include "plugins/plugin_testutil.h"
#include "plugins/runner.h"
#include "plugins/script_server.h"
#include "testpeer/peer.h"
#include "testutil.h"
#include "upstream/hbs_testutil.h"
#include "upstream/heartbeat.h"
#include "upstream/pool.h"

namespace agent::plugins {
namespace {

using namespace std::chrono_literals;
using testpeer::Method;
using testpeer::Peer;
using testing::Script;

// Serves the script under its name and builds the matching assignment. It carries the digest of
// the served text, the report type, the metric, a run every second, the given time-out and the
// script server's base to fetch from.
tarvik3::MonitorItem Assigned(testing::ScriptServer& server, const std::string& name, const std::string& body,
                              int64_t type, const std::string& metric, int64_t timeout = 10) {
  std::string text = Script(body);
  server.Put(name, text);
  tarvik3::MonitorItem it;
  it.set_scriptname(name);
  it.set_scriptmd5(testing::Md5Of(text));
  it.set_reporttype(type);
  it.set_metricname(metric);
  it.set_frequency(1);
  it.set_scripttimeout(timeout);
  it.set_downloaddomainname(server.Base());
  return it;
}

// The points of every recorded Update call.
std::vector<std::vector<tarvik3::TransferRequest_MetricValue>> Uploads(const Peer& p) {
  std::vector<std::vector<tarvik3::TransferRequest_MetricValue>> out;
  // One entry per Update request, so a predicate sees the points of one batch together.
  for (const auto& req : p.Updates()) out.emplace_back(req.metricvalues().begin(), req.metricvalues().end());
  return out;
}

bool HasUpload(const Peer& p, const std::function<bool(const std::vector<tarvik3::TransferRequest_MetricValue>&)>& f) {
  for (const auto& u : Uploads(p))
    if (f(u)) return true;
  return false;
}

// Parameterised on whether the transfer config has a gray key. SetUp registers the gray peer
// either way, so the off run can check that the peer receives nothing.
class PluginCycleTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    testing::UnsetProxyVariables();
    ASSERT_TRUE(peer.start_status().ok());
    ASSERT_TRUE(grey.start_status().ok());
    // Heartbeat and gRPC connections pooled by earlier tests are dropped, so the peers of this
    // test are the ones dialled. The main peer is then listed as the only heartbeat server.
    testing::ClearHbsPool();
    std::vector<std::string> pooled;
    for (const auto& [addr, n] : upstream::GGrpcCache().GetConnNums()) pooled.push_back(addr);
    upstream::GGrpcCache().ClearConn(pooled);
    testing::ListHeartbeatServers({&peer});
    nameservice::NameNodeContent g;
    g.set_ip("127.0.0.1");
    g.set_port(grey.port());
    // The gray peer is registered under the transfergray name at /gray/1.
    nameservice::nameContainer().SetNameBatch("transfergray", {"/gray/1"}, {g});
  }
  void TearDown() override {
    // Clears the names set up here so later tests start without this test's heartbeat and gray
    // entries.
    nameservice::nameContainer().ClearNameValues("heartbeatns");
    nameservice::nameContainer().ClearNameValues("transfergray");
    testing::ClearHbsPool();
  }

  testing::TempDir tmp;
  testing::ScriptServer server;
  std::stop_source stop;
  // The observer requests stop on the first MonitorItems call, so syncMinePlugins returns after a
  // single pass.
  Peer peer{[this] {
    Peer::Options o;
    o.observer = [this](const testpeer::Call& c, const google::protobuf::Message&) {
      if (c.method == Method::kMonitorItems) stop.request_stop();  // one pass is enough
    };
    return o;
  }()};
  Peer grey;
};

TEST_P(PluginCycleTest, AssignedScriptsRunAndTheirReportsArrive) {
  const bool withGrey = GetParam();
  const std::string dir = tmp / "plugins/";
  std::filesystem::create_directories(dir);  // synchronisation ends for good without it
  // Transfer points at the main peer with a token; the gray key is added only in the GreyOn run.
  testing::UsePluginConfig(dir, R"(, "heartbeat": {"timeout": 5, "interval": 1}, "transfer": {"addr": ")" +
                                    peer.address() + R"(", "timeout": 5, "token": "cycle-upload-token")" +
                                    (withGrey ? R"(, "gray": "/gray")" : "") + "}");

  // Four items: type 0 reports numbers, type 1 reports strings, type 2 reports nothing, and the
  // slow one outlives its 1 s time-out.
  tarvik3::MonitorItemsResponse answer;
  *answer.add_monitoritems() =
      Assigned(server, "cycle_type0.sh", R"(echo '[{"Tags":"disk=sda","Value":3.5}]')", 0, "app.cycle.zero");
  *answer.add_monitoritems() = Assigned(
      server, "cycle_type1.sh", R"(echo '[{"Tags":"k=v","Value":"a string value, longer than sixteen"}]')", 1,
      "app.cycle.one");
  *answer.add_monitoritems() = Assigned(server, "cycle_type2.sh", "echo 'not for anyone'", 2, "app.cycle.two");
  *answer.add_monitoritems() = Assigned(server, "cycle_slow.sh", "sleep 100", 0, "app.cycle.slow", 1);
  tarvik3::MonitorProcess proc;
  proc.set_processname("cycle-watched-process");
  *answer.add_monitorprocesses() = proc;
  answer.add_monitorports(8125);
  peer.SetResponse(answer);

  // The sync loop reads this fake clock, while the plugin table and the runs use the system clock,
  // so plugins really run every second.
  testing::FakeClock syncClock;
  funcs::MonitorProcessList processes;
  funcs::PortList ports;
  PluginStats stats;
  PathLocks locks;
  RunEnv run;
  run.cfg = &config::Holder();
  run.clock = &common::SystemClock();
  run.stats = &stats;
  run.locks = &locks;
  // ProductionUploader sends for real, so reports reach the peers over the network.
  run.upload = ProductionUploader();
  {
    // The table starts a PluginRun for each assigned item; its destruction at the end of the block
    // stops all plugins before the final checks.
    PluginTable table(common::SystemClock(), [&](const tarvik3::MonitorItem& it) { PluginRun(it, run); });
    cron::SyncEnv env;
    env.cfg = &config::Holder();
    env.clock = &syncClock;
    env.table = &table;
    env.processes = &processes;
    env.ports = &ports;
    env.mine = [](const std::string& ip) { return upstream::MinePlugins(ip); };
    env.out = [](const std::string&) {};
    // Returns once the observer has requested stop, after one MonitorItems answer has been
    // applied.
    cron::syncMinePlugins(stop.get_token(), env);
    // All four items enter the table, type 2 included; the ports list takes the answer's
    // monitorports.
    EXPECT_EQ(table.Keys().size(), 4u);
    EXPECT_EQ(*ports.Get(), std::vector<uint32_t>{8125});

    // A type-0 batch: the script's point with the configured ip as endpoint and frequency 1, then
    // a run-state point tagged with the plugin's metric, value 1 and the same timestamp.
    auto zero = [](const std::vector<tarvik3::TransferRequest_MetricValue>& u) {
      return u.size() == 2 && u[0].metric() == "app.cycle.zero" && u[0].tags() == "disk=sda" && u[0].value() == 3.5 &&
             u[0].endpoint() == "127.0.0.2" && u[0].frequency() == 1 && u[1].metric() == kRunStateMetric &&
             u[1].tags() == "plugin=app.cycle.zero" && u[1].value() == 1 && u[1].timestamp() == u[0].timestamp();
    };
    // The slow script is killed at its time-out; its only report is a run-state point with value
    // 0.
    auto killed = [](const std::vector<tarvik3::TransferRequest_MetricValue>& u) {
      return u.size() == 1 && u[0].metric() == kRunStateMetric && u[0].tags() == "plugin=app.cycle.slow" &&
             u[0].value() == 0;
    };
    EXPECT_TRUE(peer.WaitFor([&] { return HasUpload(peer, zero); }, 10s));
    EXPECT_TRUE(peer.WaitFor([&] { return HasUpload(peer, killed); }, 10s));
    // Type-1 values go through StringUpdate as strings and carry the configured ip.
    EXPECT_TRUE(peer.WaitFor(
        [&] {
          for (const auto& c : peer.Calls(Method::kStringUpdate)) {
            const auto& r = c.As<tarvik3::TransferStringRequest>();
            if (r.metricvalues_size() == 1 && r.metricvalues(0).metric() == "app.cycle.one" &&
                r.metricvalues(0).value() == "a string value, longer than sixteen" && r.ip() == "127.0.0.2")
              return true;
          }
          return false;
        },
        10s));
    if (withGrey) {
      // With the gray key set, the same type-0 batch also reaches the gray peer.
      EXPECT_TRUE(grey.WaitFor([&] { return HasUpload(grey, zero); }, 10s));
    }
  }  // every plugin stopped
  // Run-state failures reach the gray peer in neither run.
  EXPECT_FALSE(HasUpload(grey, [](const auto& u) {
    for (const auto& p : u)
      if (p.metric() == kRunStateMetric && p.value() == 0) return true;
    return false;
  }));
  if (!withGrey) {
    EXPECT_EQ(grey.CallCount(Method::kUpdate), 0);
  }
  // Type 2 is assigned and run but never reported.
  for (const auto& u : Uploads(peer))
    for (const auto& p : u) EXPECT_NE(p.tags(), "plugin=app.cycle.two");
  // Every Update carries the token from the transfer config.
  for (const auto& req : peer.Updates()) EXPECT_EQ(req.token(), "cycle-upload-token");
  EXPECT_EQ(server.Hits("/files/cycle_type0.sh"), 1);  // fetched once, then found in place
}

// Names the two runs GreyOn and GreyOff after the parameter.
INSTANTIATE_TEST_SUITE_P(Grey, PluginCycleTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "GreyOn" : "GreyOff"; });

}  // namespace
}  // namespace agent::plugins
