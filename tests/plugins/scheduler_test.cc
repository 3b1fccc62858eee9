#include "plugins/scheduler.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "fake_clock.h"
#include "log/log_window.h"
#include "plugins/stats.h"
#include "plugins/table.h"
#include "testutil.h"

namespace agent::plugins {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::FakeClock;

tarvik3::MonitorItem Item(const std::string& script, int64_t frequency, const std::string& md5 = "") {
  tarvik3::MonitorItem it;
  it.set_scriptname(script);
  it.set_scriptmd5(md5.empty() ? "md5-of-" + script : md5);
  it.set_frequency(frequency);
  return it;
}

double Secs(common::Clock::Mono t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

// A clock whose sleeps last until a stop: tasks that use it never get past their start offset.
// It counts the tasks asleep on it.
class StillClock final : public common::Clock {
 public:
  Wall Now() override { return Wall(std::chrono::seconds(1700000000)); }
  Mono Monotonic() override { return Mono(); }
  bool SleepUntil(std::stop_token stop, Mono) override {
    ++sleeping;
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait(lock, stop, [] { return false; });
    --sleeping;
    return false;
  }
  std::atomic<int> sleeping{0};
};

TEST(PluginStats, LatencyIsTruncatedToMillisecondsAndTheLargestKept) {
  PluginStats stats;
  FakeClock clock;
  auto item = Item("check_disk_usage.sh,helper.sh", 60);
  for (auto run : {1999us, 5000us, 2000us}) {
    auto start = clock.Monotonic();
    clock.Advance(run);
    stats.updateLatency(start, item, clock);
  }
  stats.updateFailedNum(item);
  stats.updateFailedNum(item);
  // Keyed by the whole comma-separated text.
  EXPECT_EQ(stats.GetCurrentLatencyMap(), (FigureMap{{"check_disk_usage.sh,helper.sh", 2}}));
  EXPECT_EQ(stats.GetMaxLantencyMap(), (FigureMap{{"check_disk_usage.sh,helper.sh", 5}}));
  EXPECT_EQ(stats.GetFailedNumMap(), (FigureMap{{"check_disk_usage.sh,helper.sh", 2}}));

  PluginStats first;
  auto start = clock.Monotonic();
  clock.Advance(1999us);
  first.updateLatency(start, item, clock);
  EXPECT_EQ(first.GetCurrentLatencyMap().at(item.scriptname()), 1);
  EXPECT_EQ(first.GetMaxLantencyMap().at(item.scriptname()), 1);
  EXPECT_TRUE(first.GetFailedNumMap().empty());
}

TEST(PluginStats, ConcurrentWritersAndCopyingReaders) {
  PluginStats stats;
  FakeClock clock;
  constexpr int kScripts = 64, kRounds = 200;
  std::vector<tarvik3::MonitorItem> items;
  for (int i = 0; i < kScripts; ++i) items.push_back(Item("plugin_script_number_" + std::to_string(i) + ".sh", 60));
  std::atomic<bool> writing{true};
  std::thread reader([&] {
    while (writing) {
      auto a = stats.GetCurrentLatencyMap();
      auto b = stats.GetMaxLantencyMap();
      auto c = stats.GetFailedNumMap();
      for (const auto& [k, v] : a) ASSERT_GE(b[k], 0);
      (void)c;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r)
        for (const auto& it : items) {
          stats.updateLatency(clock.Monotonic(), it, clock);
          stats.updateFailedNum(it);
          stats.AddProcessed(1);
        }
    });
  for (auto& t : writers) t.join();
  writing = false;
  reader.join();
  auto failed = stats.GetFailedNumMap();
  ASSERT_EQ(failed.size(), size_t{kScripts});
  for (const auto& [k, v] : failed) EXPECT_EQ(v, 4 * kRounds) << k;
  EXPECT_EQ(stats.PluginProcesNum(), int64_t{4} * kRounds * kScripts);
}

// The script names held in any of the three tables.
std::set<std::string> HeldNames(const PluginStats& stats) {
  std::set<std::string> names;
  for (const auto& m : {stats.GetCurrentLatencyMap(), stats.GetMaxLantencyMap(), stats.GetFailedNumMap()})
    for (const auto& [name, v] : m) names.insert(name);
  return names;
}

// Past the bound, names the latest answer left go first, least recently recorded first; then
// assigned names that do not run; running ones last. A name is dropped from every table at once.
TEST(PluginStats, PastTheBoundTheLeastRecentNamesNoLongerAssignedGoFirst) {
  PluginStats stats(4);
  FakeClock clock;
  const std::string run = "assigned_and_running_script.sh", idle = "assigned_but_not_running.sh";
  auto name = [](const std::string& what) { return what + "_plugin_script_name.sh"; };
  auto latency = [&](const std::string& n) { stats.updateLatency(clock.Monotonic(), Item(n, 60), clock); };
  auto failure = [&](const std::string& n) { stats.updateFailedNum(Item(n, 60)); };
  using Names = std::set<std::string>;

  latency(run);
  failure(idle);
  latency(name("stale-1"));
  failure(name("stale-2"));
  latency(name("stale-2"));
  stats.Assign({run, idle}, {run});
  EXPECT_EQ(HeldNames(stats), (Names{run, idle, name("stale-1"), name("stale-2")}));

  struct Step {
    std::function<void()> write;
    Names held;
  } steps[] = {
      // The oldest unassigned name goes, though the running and the assigned ones are older.
      {[&] { failure(name("new-1")); }, {run, idle, name("stale-2"), name("new-1")}},
      {[&] { latency(name("new-2")); }, {run, idle, name("new-1"), name("new-2")}},
      // Written again, new-1 is the more recent one now.
      {[&] { latency(name("new-1")); latency(name("new-3")); }, {run, idle, name("new-1"), name("new-3")}},
      {[&] {
         stats.Assign({run, idle, name("assigned-1"), name("assigned-2"), name("assigned-3")}, {run});
         for (const char* n : {"assigned-1", "assigned-2"}) failure(name(n));
       },
       {run, idle, name("assigned-1"), name("assigned-2")}},
      // Only assigned names left: the one not running and least recently written goes.
      {[&] { latency(name("assigned-3")); }, {run, name("assigned-1"), name("assigned-2"), name("assigned-3")}},
      // A name of no answer (a stopped plugin's last run) would go at once: it is not added.
      {[&] { latency(name("stopped")); failure(name("stopped")); },
       {run, name("assigned-1"), name("assigned-2"), name("assigned-3")}},
      // Once nothing is assigned, the running one is merely the oldest.
      {[&] { stats.Assign({}, {}); failure(name("after-clear")); },
       {name("assigned-1"), name("assigned-2"), name("assigned-3"), name("after-clear")}},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    steps[i].write();
    for (const auto& m : {stats.GetCurrentLatencyMap(), stats.GetMaxLantencyMap(), stats.GetFailedNumMap()})
      for (const auto& [n, v] : m) EXPECT_TRUE(steps[i].held.count(n)) << n;
    EXPECT_EQ(HeldNames(stats), steps[i].held);
  }
  // A kept name keeps its figures.
  EXPECT_EQ(stats.GetFailedNumMap().at(name("assigned-1")), 1);
}

// Writers that each bring new names, answers that come and go, and copying readers at once: no
// table ever holds more than the bound, and the running names keep every count.
TEST(PluginStats, TheBoundHoldsUnderConcurrentWritersAndAnswers) {
  constexpr size_t kBound = 16;
  constexpr int kRunning = 6, kWriters = 4, kRounds = 150;
  PluginStats stats(kBound);
  FakeClock clock;
  std::vector<tarvik3::MonitorItem> running;
  std::set<std::string> runningNames;
  for (int i = 0; i < kRunning; ++i) {
    running.push_back(Item(fmt::format("steadily_running_plugin_{}.sh", i), 60));
    runningNames.insert(running.back().scriptname());
  }
  stats.Assign(runningNames, runningNames);

  std::atomic<bool> writing{true};
  std::thread answers([&] {
    for (int a = 0; writing; ++a) {
      std::set<std::string> named = runningNames;
      for (int i = 0; i < 4; ++i) named.insert(fmt::format("assigned_not_running_{}_of_answer_{}.sh", i, a));
      stats.Assign(named, runningNames);
    }
  });
  std::thread reader([&] {
    while (writing) {
      for (const auto& m : {stats.GetCurrentLatencyMap(), stats.GetMaxLantencyMap(), stats.GetFailedNumMap()})
        ASSERT_LE(m.size(), kBound);
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      for (int r = 0; r < kRounds; ++r) {
        for (const auto& it : running) {
          stats.updateLatency(clock.Monotonic(), it, clock);
          stats.updateFailedNum(it);
        }
        auto gone = Item(fmt::format("stopped_plugin_of_writer_{}_round_{}.sh", w, r), 60);
        stats.updateLatency(clock.Monotonic(), gone, clock);
        stats.updateFailedNum(gone);
      }
    });
  for (auto& t : writers) t.join();
  writing = false;
  answers.join();
  reader.join();

  EXPECT_LE(HeldNames(stats).size(), kBound);
  auto failed = stats.GetFailedNumMap();
  for (const auto& n : runningNames) EXPECT_EQ(failed[n], kWriters * kRounds) << n;
}

// Runs the scheduler on a fake clock; each run lasts the next of `lengths` and records when it
// started; the task is stopped from inside the last run.
std::vector<double> RunStarts(int64_t frequency, std::vector<std::chrono::milliseconds> lengths, FakeClock& clock) {
  std::vector<double> starts;
  PluginScheduler* self = nullptr;
  auto item = std::make_shared<tarvik3::MonitorItem>(Item("ticking_plugin_script.sh", frequency));
  PluginScheduler s(item, clock, [&](const tarvik3::MonitorItem&) {
    starts.push_back(Secs(clock.Monotonic()));
    clock.Advance(lengths[starts.size() - 1]);
    if (starts.size() == lengths.size()) self->Stop();
  });
  self = &s;
  s.Schedule();
  EXPECT_TRUE(Eventually([&] { return s.Done(); }));
  return starts;
}

TEST(PluginScheduler, OneTickIsKeptAndThePhaseHolds) {
  FakeClock clock;
  // Frequency 1: offset 0, first tick at 1 s. A run of 2.5 s leaves one pending tick, served at
  // once; the next runs go back to whole seconds.
  auto starts = RunStarts(1, {2500ms, 200ms, 200ms, 200ms}, clock);
  EXPECT_EQ(starts, (std::vector<double>{1.0, 3.5, 4.0, 5.0}));

  // Every run longer than the period: each starts as soon as the previous one ended.
  FakeClock clock2;
  auto back = RunStarts(1, {1500ms, 1500ms, 1500ms}, clock2);
  EXPECT_EQ(back, (std::vector<double>{1.0, 2.5, 4.0}));
}

TEST(PluginScheduler, StartOffsetIsBelowTheFrequencyAndLogged) {
  for (int64_t f : {1, 2, 10, 60}) {
    SCOPED_TRACE(f);
    FakeClock clock(FakeClock::Wall(std::chrono::seconds(1700000000 + f)));
    testing::LogWindow log;
    auto starts = RunStarts(f, {10ms, 10ms}, clock);
    ASSERT_EQ(starts.size(), 2u);
    int offset = -1;
    ASSERT_TRUE(RE2::PartialMatch(log.Text(),
                                  R"(\[plugins\]\[Schedule\] srcipt: ticking_plugin_script.sh , offset:(\d+) second\n)",
                                  &offset));
    EXPECT_GE(offset, 0);
    EXPECT_LT(offset, f);
    EXPECT_DOUBLE_EQ(starts[0], double(offset + f));  // the ticker starts after the offset
    EXPECT_DOUBLE_EQ(starts[1], starts[0] + double(f));
  }
}

TEST(PluginScheduler, AStopDuringARunLetsItFinishAndRunsNoMore) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> started{0}, finished{0};
  auto item = std::make_shared<tarvik3::MonitorItem>(Item("long_running_plugin.sh", 1));
  auto s = std::make_unique<PluginScheduler>(item, common::SystemClock(), [&](const tarvik3::MonitorItem&) {
    ++started;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    ++finished;
  });
  s->Schedule();
  ASSERT_TRUE(Eventually([&] { return started == 1; }));
  s->Stop();
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(s->Done());  // still in its run
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(Eventually([&] { return s->Done(); }));
  EXPECT_EQ(started, 1);
  EXPECT_EQ(finished, 1);
}

TEST(PluginTable, FrequencyIsMadeSane) {
  struct Case {
    int64_t given, period;
  } cases[] = {{0, 60}, {-5, 60}, {INT64_MIN, 60}, {1, 1}, {59, 59}, {86400, 86400}, {86401, 86400},
               {INT64_MAX, 86400}};
  for (const auto& c : cases) EXPECT_EQ(NormalFrequency(c.given), c.period) << c.given;
}

TEST(PluginTable, AddDeleteAndClearFollowTheMap) {
  StillClock clock;
  std::atomic<int> runs{0};
  PluginTable table(clock, [&](const tarvik3::MonitorItem&) { ++runs; });

  PluginTable::Map first{{"md5-disk", Item("check_disk_usage.sh", 0, "md5-disk")},
                         {"md5-mem", Item("check_memory_usage.sh", 30, "md5-mem")},
                         {"md5-huge", Item("check_huge_period.sh", INT64_MAX, "md5-huge")}};
  table.DelNoUsePlugins(first);
  table.AddNewPlugins(first);
  EXPECT_EQ(table.Keys(), (std::vector<std::string>{"md5-disk", "md5-huge", "md5-mem"}));
  EXPECT_EQ(table.Plugin("md5-disk")->frequency(), 60);  // 0 becomes 60 in the item itself
  EXPECT_EQ(table.Plugin("md5-huge")->frequency(), 86400);
  EXPECT_TRUE(Eventually([&] { return clock.sleeping == 3; }));

  // The same key with another period keeps the running item; a new key starts a new one.
  PluginTable::Map second{{"md5-disk", Item("check_disk_usage.sh", 5, "md5-disk")},
                          {"md5-mem-2", Item("check_memory_usage.sh", 5, "md5-mem-2")}};
  auto kept = table.Plugin("md5-disk");
  table.DelNoUsePlugins(second);
  table.AddNewPlugins(second);
  EXPECT_EQ(table.Keys(), (std::vector<std::string>{"md5-disk", "md5-mem-2"}));
  EXPECT_EQ(table.Plugin("md5-disk"), kept);
  EXPECT_EQ(table.Plugin("md5-disk")->frequency(), 60);
  EXPECT_EQ(table.Plugin("md5-mem-2")->frequency(), 5);
  EXPECT_TRUE(Eventually([&] { return clock.sleeping == 2; }));  // the removed one ended, the new one waits

  table.ClearAllPlugins();
  EXPECT_TRUE(table.Keys().empty());
  EXPECT_EQ(table.Plugin("md5-disk"), nullptr);
  EXPECT_TRUE(Eventually([&] { return clock.sleeping == 0; }));
  EXPECT_EQ(runs, 0);

  // Removed and assigned again: a new task and a new item.
  table.AddNewPlugins(second);
  EXPECT_NE(table.Plugin("md5-disk"), kept);
  EXPECT_EQ(table.Plugin("md5-disk")->frequency(), 5);
}

// A plugin whose task gets no thread (a limit on the process's tasks) fails alone: the agent
// goes on, the failure is counted, and the next synchronisation tries it again.
TEST(PluginTable, APluginWithoutAThreadFailsAloneAndIsTriedAgain) {
  StillClock clock;
  PluginStats stats;
  PluginTable table(clock, [](const tarvik3::MonitorItem&) {}, &stats);
  PluginTable::Map next{{"md5-disk", Item("check_disk_usage_with_a_long_name.sh", 30, "md5-disk")}};
  std::atomic<bool> refuse{true};
  common::SetThreadMaker([&](std::function<void(std::stop_token)> fn) {
    if (refuse) throw std::system_error(EAGAIN, std::generic_category(), "pthread_create");
    return std::jthread(std::move(fn));
  });
  table.AddNewPlugins(next);
  EXPECT_TRUE(table.Keys().empty());
  EXPECT_EQ(stats.GetFailedNumMap()["check_disk_usage_with_a_long_name.sh"], 1);

  refuse = false;
  table.AddNewPlugins(next);
  common::SetThreadMaker(nullptr);
  EXPECT_EQ(table.Keys(), (std::vector<std::string>{"md5-disk"}));
  EXPECT_TRUE(Eventually([&] { return clock.sleeping == 1; }));
  EXPECT_EQ(stats.GetFailedNumMap()["check_disk_usage_with_a_long_name.sh"], 1);
}

// One answer can assign far more plugins than a host has threads for: the table runs the cap,
// keeps the ones already running, and counts the rest once per synchronisation.
TEST(PluginTable, AnAnswerPastTheCapRunsTheCapAndCountsTheRest) {
  StillClock clock;
  PluginStats stats;
  PluginTable table(clock, [](const tarvik3::MonitorItem&) {}, &stats);
  auto key = [](size_t i) { return fmt::format("checksum-of-assigned-plugin-{:05}", i); };
  auto script = [](size_t i) { return fmt::format("assigned_plugin_script_{:05}.sh", i); };
  auto add = [&](PluginTable::Map& m, size_t i) { m.emplace(key(i), Item(script(i), 60, key(i))); };

  // Ten running first, whose keys sort last: a crowded answer must not push them out.
  PluginTable::Map early;
  for (size_t i = kMaxPlugins; i < kMaxPlugins + 10; ++i) add(early, i);
  table.AddNewPlugins(early);
  PluginTable::Map next = early;
  for (size_t i = 0; i < kMaxPlugins; ++i) add(next, i);
  ASSERT_EQ(next.size(), kMaxPlugins + 10);

  const std::string counted = fmt::format("[ERROR][plugins][AddNewPlugins] 10 plugins of {} not scheduled", next.size());
  for (int pass = 1; pass <= 2; ++pass) {
    SCOPED_TRACE(pass);
    testing::LogWindow log;
    table.DelNoUsePlugins(next);
    table.AddNewPlugins(next);
    auto keys = table.Keys();
    ASSERT_EQ(keys.size(), kMaxPlugins);
    for (const auto& k : early) EXPECT_NE(table.Plugin(k.first), nullptr) << k.first;
    std::string text = log.Text();
    EXPECT_EQ(testing::LinesWith(text, {"[plugins][AddNewPlugins]"}), 1u);
    EXPECT_EQ(testing::LinesWith(text, {counted}), 1u) << text.substr(0, 2000);
    // The ten left out each count one failed run per synchronisation.
    auto failed = stats.GetFailedNumMap();
    ASSERT_EQ(failed.size(), 10u);
    for (const auto& [name, n] : failed) EXPECT_EQ(n, pass) << name;
  }
  EXPECT_TRUE(Eventually([&] { return clock.sleeping == int(kMaxPlugins); }));

  // Room made by a removal is taken by those left out before, and nothing is counted then.
  PluginTable::Map fewer = next;
  for (const auto& k : early) fewer.erase(k.first);
  testing::LogWindow log;
  table.DelNoUsePlugins(fewer);
  table.AddNewPlugins(fewer);
  EXPECT_EQ(table.Keys().size(), kMaxPlugins);
  for (const auto& [k, item] : fewer) EXPECT_NE(table.Plugin(k), nullptr) << k;
  EXPECT_EQ(testing::LinesWith(log.Text(), {"[plugins][AddNewPlugins]"}), 0u);
  for (const auto& [name, n] : stats.GetFailedNumMap()) EXPECT_EQ(n, 2) << name;
}

TEST(PluginTable, ManyPluginsComeAndGoWhileRunning) {
  FakeClock clock;
  std::atomic<int> runs{0};
  {
    PluginTable table(clock, [&](const tarvik3::MonitorItem&) {
      ++runs;
      std::this_thread::sleep_for(1ms);
    });
    for (int round = 0; round < 5; ++round) {
      PluginTable::Map m;
      for (int i = round * 10; i < round * 10 + 40; ++i) {
        std::string k = "checksum-of-script-number-" + std::to_string(i);
        m.emplace(k, Item("script_number_" + std::to_string(i) + ".sh", 1, k));
      }
      table.DelNoUsePlugins(m);
      table.AddNewPlugins(m);
      EXPECT_EQ(table.Keys().size(), 40u);
      std::this_thread::sleep_for(5ms);
    }
  }  // the teardown stops every task and waits for it
  EXPECT_GT(runs, 0);
}

}  // namespace
}  // namespace agent::plugins
