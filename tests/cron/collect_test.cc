#include "cron/collect.h"

#include <gtest/gtest.h>

#include <mutex>

#include "common/stop.h"
#include "common/task.h"
#include "fake_clock.h"
#include "log/log_window.h"

namespace agent::cron {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using agent::testing::FakeClock;

class RecordingSink : public PointSink {
 public:
  std::function<void()> on_pass;
  std::vector<funcs::Point> points;
  std::vector<size_t> passes;  // the size of each hand-over
  void AddData(funcs::Point p) override {
    points.push_back(p);
    passes.push_back(1);
  }
  void AddPass(std::vector<funcs::Point>& pts) override {
    for (auto& p : pts) points.push_back(std::move(p));
    passes.push_back(pts.size());
    if (on_pass) on_pass();
  }
  bool BeginPass() override {
    ++begun;
    return !closed;
  }
  void EndPass() override { ++ended; }
  bool Stopping() override { return stopping; }
  bool closed = false, stopping = false;
  int begun = 0, ended = 0;
};

class CollectTest : public ::testing::Test {
 protected:
  CollectTest() {
    config::GlobalConfig cfg;
    cfg.Ip = "10.0.0.5";
    holder_.Install(cfg, "cfg.json");
  }
  funcs::NamedCollector Returning(std::string name, funcs::Points pts, milliseconds takes = milliseconds(0)) {
    return {std::move(name), [this, pts, takes] {
              clock_.Advance(takes);
              return pts;
            }};
  }
  static funcs::Point P(const char* metric) { return funcs::NewMetricValue(metric, 1, funcs::kGauge); }

  FakeClock clock_;
  config::ConfigHolder holder_;
  RecordingSink sink_;
  CollectStats stats_;
  CollectEnv env_{clock_, holder_, sink_, stats_};
};

TEST_F(CollectTest, PassStampsWakeTimeAddressAndInterval) {
  auto wake = std::chrono::duration_cast<seconds>(clock_.Now().time_since_epoch()).count();
  RunPass({Returning("funcs.Missing", std::nullopt), Returning("funcs.Three", std::vector{P("a"), P("b"), P("c")}, milliseconds(2500)),
           Returning("funcs.Empty", std::vector<funcs::Point>{})},
          30, env_);
  ASSERT_EQ(sink_.points.size(), 3u);
  EXPECT_EQ(sink_.passes, std::vector<size_t>{3});  // one hand-over for the pass
  for (const auto& p : sink_.points) {
    EXPECT_EQ(p.endpoint(), "10.0.0.5");
    EXPECT_EQ(p.timestamp(), wake);  // the wake time, not the time of the hand-over
    EXPECT_EQ(p.frequency(), 30);
  }
  EXPECT_EQ(sink_.points[0].metric(), "a");
  EXPECT_EQ(sink_.points[2].metric(), "c");
  EXPECT_EQ(stats_.BuiltInProcesNum, 3);
  EXPECT_EQ(stats_.BuiltInCurrentLatency, 2500);
  EXPECT_EQ(stats_.LastUploadTime, wake + 2);
}

TEST_F(CollectTest, EmptyPassQueuesNothingButRecordsLatency) {
  stats_.BuiltInMaxLatency = 1500;
  stats_.LastUploadTime = 42;
  RunPass({Returning("funcs.Empty", std::vector<funcs::Point>{}, milliseconds(200))}, 60, env_);
  EXPECT_TRUE(sink_.points.empty());
  EXPECT_TRUE(sink_.passes.empty());
  EXPECT_EQ(stats_.BuiltInProcesNum, 0);
  EXPECT_EQ(stats_.LastUploadTime, 42);
  EXPECT_EQ(stats_.BuiltInCurrentLatency, 200);
  EXPECT_EQ(stats_.BuiltInMaxLatency, 1500);  // a smaller latency never lowers the largest
}

// The stop, as the queue shows it to the loop: a pass that would begin after it collects nothing,
// and one under way hands over what it has after the collector that was running.
TEST_F(CollectTest, StopLetsNoPassBeginAndEndsOneUnderWayAfterItsCollector) {
  int called = 0;
  auto counted = [&](const char* name, bool stops, funcs::Points pts) {
    return funcs::NamedCollector{name, [&, stops, pts] {
                                   ++called;
                                   if (stops) sink_.stopping = true;
                                   return pts;
                                 }};
  };
  std::vector<funcs::NamedCollector> fns = {
      counted("funcs.Before", false, std::vector{P("collected-before-the-stop")}),
      // Its command was refused: no list, and no ERROR line for that.
      counted("funcs.RefusedAtTheStop", true, std::nullopt),
      counted("funcs.After", false, std::vector{P("never-collected")})};
  agent::testing::LogWindow log;
  EXPECT_TRUE(RunPass(fns, 1, env_));
  EXPECT_EQ(called, 2);
  ASSERT_EQ(sink_.points.size(), 1u);
  EXPECT_EQ(sink_.points[0].metric(), "collected-before-the-stop");
  EXPECT_EQ(stats_.BuiltInProcesNum, 1);
  EXPECT_EQ(sink_.ended, 1);
  EXPECT_EQ(log.Text().find("items is nil"), std::string::npos) << log.Text();

  sink_.closed = true;
  called = 0;
  EXPECT_FALSE(RunPass(fns, 1, env_));
  EXPECT_EQ(called, 0);
  EXPECT_EQ(sink_.ended, 1);  // a pass that did not begin does not end
  EXPECT_EQ(stats_.BuiltInProcesNum, 1);

  // The loop itself ends at the first pass the sink refuses.
  std::stop_source never;
  collect(never.get_token(), 1, fns, env_);
  EXPECT_EQ(called, 0);
}

// The command runner and the loop read one stop mark: a collector whose command the stop refused
// is the stop's business even before the queue has heard of the stop.
TEST_F(CollectTest, ACollectorRefusedAtTheProcessStopIsNoError) {
  int called = 0;
  std::vector<funcs::NamedCollector> fns = {
      {"funcs.Before", [&] { ++called; return funcs::Points(std::vector{P("collected-before-the-stop")}); }},
      {"funcs.RefusedAtTheStop", [&] { ++called; common::BeginStop(); return funcs::Points(); }},
      {"funcs.After", [&] { ++called; return funcs::Points(std::vector{P("never-collected")}); }}};
  agent::testing::LogWindow log;
  EXPECT_TRUE(RunPass(fns, 1, env_));
  common::ResetStopForTest();
  EXPECT_EQ(called, 2);
  ASSERT_EQ(sink_.points.size(), 1u);
  EXPECT_EQ(sink_.points[0].metric(), "collected-before-the-stop");
  EXPECT_EQ(log.Text().find("items is nil"), std::string::npos) << log.Text();
}

TEST_F(CollectTest, AddressIsReadForEachPass) {
  // A discovery that lands while the first pass is being handed over shows from the next pass.
  sink_.on_pass = [&] { holder_.SetDiscoveredIp("10.9.9.9"); };
  auto two = Returning("funcs.Two", std::vector{P("a"), P("b")});
  RunPass({two}, 60, env_);
  RunPass({two}, 60, env_);
  ASSERT_EQ(sink_.points.size(), 4u);
  EXPECT_EQ(sink_.points[0].endpoint(), "10.0.0.5");
  EXPECT_EQ(sink_.points[1].endpoint(), "10.0.0.5");
  EXPECT_EQ(sink_.points[2].endpoint(), "10.9.9.9");
  EXPECT_EQ(sink_.points[3].endpoint(), "10.9.9.9");
}

TEST_F(CollectTest, TickerKeepsOneMissedTickAndItsPhase) {
  std::vector<int64_t> passes;  // monotonic seconds at each pass
  std::stop_source stop;
  int n = 0;
  funcs::NamedCollector c{"funcs.Clocked", [&]() -> funcs::Points {
                            passes.push_back(std::chrono::duration_cast<seconds>(clock_.Monotonic().time_since_epoch()).count());
                            if (++n == 2) clock_.Advance(seconds(150));  // a pass that overruns two ticks
                            if (n == 5) stop.request_stop();
                            return std::vector<funcs::Point>{};
                          }};
  collect(stop.get_token(), 60, {c}, env_);
  ASSERT_EQ(passes.size(), 5u);
  int64_t t1 = passes[0];
  EXPECT_GE(t1, 60);
  EXPECT_LE(t1, 119);  // a random 0 to 59 s, then the first tick 60 s later
  EXPECT_EQ(passes[1], t1 + 60);
  EXPECT_EQ(passes[2], t1 + 210);  // at once after the long pass: the tick of t1+120 was kept
  EXPECT_EQ(passes[3], t1 + 240);  // the tick of t1+180 was dropped; the phase stays
  EXPECT_EQ(passes[4], t1 + 300);
}

TEST_F(CollectTest, IntervalOfOneSecondStartsWithoutOffset) {
  std::stop_source stop;
  std::vector<int64_t> passes;
  funcs::NamedCollector c{"funcs.One", [&]() -> funcs::Points {
                            passes.push_back(std::chrono::duration_cast<seconds>(clock_.Monotonic().time_since_epoch()).count());
                            if (passes.size() == 3) stop.request_stop();
                            return std::vector<funcs::Point>{};
                          }};
  collect(stop.get_token(), 1, {c}, env_);
  EXPECT_EQ(passes, (std::vector<int64_t>{1, 2, 3}));
}

TEST_F(CollectTest, DisabledTransferStartsNoTask) {
  config::GlobalConfig cfg;
  cfg.Transfer.emplace().Enabled = false;
  holder_.Install(cfg, "cfg.json");
  int64_t before = common::Task::Live();
  Collect({funcs::FuncsAndInterval{{Returning("funcs.X", std::vector{P("a")})}, 1}}, env_);
  EXPECT_EQ(common::Task::Live(), before);
  EXPECT_TRUE(sink_.points.empty());
  EXPECT_EQ(clock_.sleeps(), 1);  // the one-second wait before deciding
}

TEST_F(CollectTest, GroupsWithoutCollectorsGetNoTask) {
  config::GlobalConfig cfg;
  cfg.Transfer.emplace().Enabled = true;
  holder_.Install(cfg, "cfg.json");
  std::vector<common::Task::Body> started;
  int calls = 0;
  std::stop_source stop;
  funcs::NamedCollector c{"funcs.Only", [&]() -> funcs::Points {
                            ++calls;
                            stop.request_stop();
                            return std::vector{P("only")};
                          }};
  Collect({funcs::FuncsAndInterval{{}, 1}, funcs::FuncsAndInterval{{c}, 1}, funcs::FuncsAndInterval{{}, 5}}, env_,
          [&](std::string, common::Task::Body body) { started.push_back(std::move(body)); });
  ASSERT_EQ(started.size(), 1u);
  started[0](stop.get_token());  // the one task is the group that has a collector
  EXPECT_EQ(calls, 1);
  ASSERT_EQ(sink_.points.size(), 1u);
  EXPECT_EQ(sink_.points[0].metric(), "only");
  EXPECT_EQ(sink_.points[0].frequency(), 1);
}

}  // namespace
}  // namespace agent::cron
