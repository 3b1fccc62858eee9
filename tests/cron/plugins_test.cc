/*
 * Tests the cron job that synchronises plugins with the server's answers, and the job that exports
 * plugin statistics as gauges. SyncTest wires a SyncEnv to a fake clock, a plugin table, process
 * and port lists, and a scripted mine callback. That callback records when and for which address
 * it was asked, returns one answer per pass and requests a stop at the last one. syncMinePlugins
 * then runs until that stop, or until it gives up on its own. The tests check what each pass
 * leaves behind: the files in the plugin folder, the output lines, the table keys, the lists and
 * the log.
 */
#include "cron/plugins.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <vector>

#include "as_user.h"
#include "common/metrics_registry.h"
#include "fake_clock.h"
#include "funcs/gauge_testutil.h"
#include "http/metrics.h"
#include "http/stats.h"
#include "log/log_window.h"
#include "plugins/plugin_testutil.h"
#include "testutil.h"

namespace agent::cron {
namespace {

using namespace std::chrono_literals;

// The checksum becomes the table key, and the script name decides which files the clean-up keeps.
tarvik3::MonitorItem Item(const std::string& script, const std::string& md5, int64_t frequency = 60) {
  tarvik3::MonitorItem it;
  it.set_scriptname(script);
  it.set_scriptmd5(md5);
  it.set_frequency(frequency);
  return it;
}

tarvik3::MonitorProcess Proc(const std::string& name) {
  tarvik3::MonitorProcess p;
  p.set_processname(name);
  return p;
}

// Names only the direct entries of the folder; directory_iterator throws if the folder cannot be
// opened.
std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// A clock whose sleeps last until a stop, counting those that began.
class StillClock final : public common::Clock {
 public:
  Wall Now() override { return Wall(std::chrono::seconds(1700000000)); }
  Mono Monotonic() override { return Mono(); }
  bool SleepUntil(std::stop_token stop, Mono) override {
    ++sleeps;
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate is never true, so the wait ends only when the stop token is requested.
    cv.wait(lock, stop, [] { return false; });
    return false;
  }
  std::atomic<int> sleeps{0};
};

// Synchronisation against scripted answers: one answer per pass, the job stopped after the last.
class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The trailing slash matters, because the tests build paths as dir plus a file name.
    dir = tmp / "plugins/";
    std::filesystem::create_directories(dir);
    testing::UsePluginConfig(dir);
    env.cfg = &config::Holder();
    env.clock = &clock;
    env.table = &table;
    env.processes = &processes;
    env.ports = &ports;
    // onPass runs before the answer is returned, so a hook sees what the previous pass left. The
    // stop is requested at the last answer, but that answer is still returned, so its pass
    // completes.
    env.mine = [this](const std::string& ip) -> common::Result<tarvik3::MonitorItemsResponse> {
      asked.push_back(clock.Monotonic().time_since_epoch());
      ips.push_back(ip);
      size_t n = asked.size();
      if (onPass) onPass(n);
      if (n >= answers.size()) stop.request_stop();
      const auto& a = answers[n - 1];
      if (!a.ok()) return a.status();
      return a.value();
    };
    env.out = [this](const std::string& line) { out.push_back(line); };
  }

  testing::TempDir tmp;
  std::string dir;
  testing::FakeClock clock;
  StillClock still;
  // The table gets StillClock and a callback that does nothing.
  plugins::PluginTable table{still, [](const tarvik3::MonitorItem&) {}};
  funcs::MonitorProcessList processes;
  funcs::PortList ports;
  std::vector<common::Result<tarvik3::MonitorItemsResponse>> answers;
  std::function<void(size_t)> onPass;
  std::vector<std::chrono::nanoseconds> asked;
  std::vector<std::string> ips;
  std::vector<std::string> out;
  std::stop_source stop;
  SyncEnv env;
};

TEST_F(SyncTest, FilesNoItemNamesAreRemovedAndTheTableFollows) {
  tarvik3::MonitorItemsResponse a;
  *a.add_monitoritems() = Item("check_disk.sh", "md5-disk");
  *a.add_monitoritems() = Item("check_mem.sh", "md5-mem");
  *a.add_monitoritems() = Item("check_mem.sh", "");  // no checksum: not a plugin, but its name counts
  *a.add_monitorprocesses() = Proc("nginx-worker-process-name");
  a.add_monitorports(22);
  a.add_monitorports(8080);
  answers.push_back(a);
  // Files named by an item stay, even one whose only item has no checksum; old.sh and the .bak
  // file are deleted.
  for (const char* f : {"check_disk.sh", "old.sh", "check_mem.sh.bak", "check_mem.sh"})
    testing::WriteFile(dir + f, "some script bytes, longer than sixteen");
  // A non-empty folder cannot be deleted, so it stays and a failure line is written; the expected
  // lines are in name order.
  std::filesystem::create_directories(dir + "a_dir_that_is_not_empty");
  testing::WriteFile(dir + "a_dir_that_is_not_empty/x", "x");

  syncMinePlugins(stop.get_token(), env);

  EXPECT_EQ(Entries(dir), (std::set<std::string>{"a_dir_that_is_not_empty", "check_disk.sh", "check_mem.sh"}));
  EXPECT_EQ(out, (std::vector<std::string>{"[cron][syncMinePlugins] Fail to delete file: a_dir_that_is_not_empty\n",
                                           "[cron][syncMinePlugins] Succeed to delete file: check_mem.sh.bak\n",
                                           "[cron][syncMinePlugins] Succeed to delete file: old.sh\n"}));
  // Only items that have a checksum enter the table.
  EXPECT_EQ(table.Keys(), (std::vector<std::string>{"md5-disk", "md5-mem"}));
  ASSERT_EQ(processes.Get()->size(), 1u);
  EXPECT_EQ((*processes.Get())[0].processname(), "nginx-worker-process-name");
  EXPECT_EQ(*ports.Get(), (std::vector<uint32_t>{22, 8080}));
  EXPECT_EQ(ips, std::vector<std::string>{"127.0.0.2"});
}

TEST_F(SyncTest, ThePassesFollowTheAnswers) {
  tarvik3::MonitorItemsResponse first, failed, twice, none;
  *first.add_monitoritems() = Item("check_disk.sh", "md5-disk");
  *first.add_monitoritems() = Item("check_mem.sh", "md5-mem");
  for (int i = 0; i < 40; ++i) *first.add_monitorprocesses() = Proc("watched-process-number-" + std::to_string(i));
  for (uint32_t p = 1000; p < 1040; ++p) first.add_monitorports(p);
  // The same ScriptMD5 twice: the later item is the one in the map.
  *twice.add_monitoritems() = Item("check_disk.sh", "md5-disk-2", 10);
  *twice.add_monitoritems() = Item("check_disk_v2.sh", "md5-disk-2", 20);
  // The four passes are a full answer, a failed call, a duplicated checksum and an answer with no
  // items.
  answers = {first, common::Status::Error("hbs is away"), twice, none};
  testing::WriteFile(dir + "check_disk_v2.sh", "kept while named, longer than sixteen");

  std::vector<std::vector<std::string>> keys;
  std::vector<size_t> processCounts;
  onPass = [&](size_t n) {  // what the previous pass left
    if (n > 1) {
      keys.push_back(table.Keys());
      processCounts.push_back(processes.Get()->size());
    }
  };
  testing::LogWindow log;
  syncMinePlugins(stop.get_token(), env);
  // The state left by the last pass is recorded after the job returns, which gives one entry per
  // pass.
  keys.push_back(table.Keys());
  processCounts.push_back(processes.Get()->size());

  EXPECT_EQ(keys, (std::vector<std::vector<std::string>>{
                      {"md5-disk", "md5-mem"}, {"md5-disk", "md5-mem"}, {"md5-disk-2"}, {}}));
  // The failed call left the lists; the answer without lists emptied them.
  EXPECT_EQ(processCounts, (std::vector<size_t>{40, 40, 0, 0}));
  EXPECT_TRUE(ports.Get()->empty());
  // After the empty answer, the plugin from the third pass is gone as well.
  EXPECT_EQ(table.Plugin("md5-disk-2"), nullptr);
  EXPECT_NE(log.Text().find("[INFO][cron][syncMinePlugins] mine plugins is null,clear all plugins"),
            std::string::npos);
  EXPECT_TRUE(Entries(dir).empty());  // an answer without items removes every entry
  // check_disk_v2.sh survives the third pass, where an item names it, and is deleted only in the
  // fourth.
  EXPECT_EQ(out, std::vector<std::string>{"[cron][syncMinePlugins] Succeed to delete file: check_disk_v2.sh\n"});
}

TEST_F(SyncTest, TheLaterItemOfOneChecksumWins) {
  tarvik3::MonitorItemsResponse a;
  *a.add_monitoritems() = Item("first_disk_check.sh", "same-md5", 10);
  *a.add_monitoritems() = Item("", "");
  *a.add_monitoritems() = Item("second_disk_check.sh", "same-md5", 20);
  // Items without a checksum are skipped, and a later item with the same checksum replaces an
  // earlier one, hence size 1 and frequency 20.
  auto m = PluginMap(a);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m.at("same-md5").scriptname(), "second_disk_check.sh");
  EXPECT_EQ(m.at("same-md5").frequency(), 20);
}

TEST_F(SyncTest, TheFirstRequestGoesOutOnePauseAfterStart) {
  struct Case {
    const char* heartbeat;
    int64_t pause;
  } cases[] = {{"", 60}, {R"(, "heartbeat": {"interval": 0})", 60}, {R"(, "heartbeat": {"interval": -3})", 60},
               {R"(, "heartbeat": {"interval": 7})", 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.heartbeat);
    testing::UsePluginConfig(dir, c.heartbeat);
    asked.clear();
    // The earlier stop_source has already been stopped, so each case needs a new one.
    stop = std::stop_source();
    answers = {tarvik3::MonitorItemsResponse(), tarvik3::MonitorItemsResponse()};
    // The fake clock keeps advancing across cases, so each case measures from its own start.
    auto t0 = clock.Monotonic().time_since_epoch();
    syncMinePlugins(stop.get_token(), env);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0] - t0, std::chrono::seconds(c.pause));
    EXPECT_EQ(asked[1] - asked[0], std::chrono::seconds(c.pause));
  }
}

TEST_F(SyncTest, AnUnlistableDirectoryEndsTheJobForGood) {
  std::string missing = tmp / "not-there/";
  testing::UsePluginConfig(missing);
  tarvik3::MonitorItemsResponse a;
  *a.add_monitoritems() = Item("check_disk.sh", "md5-disk");
  *a.add_monitorprocesses() = Proc("process-of-the-first-answer");
  answers = {a, a, a};
  syncMinePlugins(stop.get_token(), env);  // returns by itself
  // The job stops after the first pass because listing the folder failed, even though two more
  // answers were queued.
  EXPECT_EQ(asked.size(), 1u);
  EXPECT_EQ(out, std::vector<std::string>{"[cron][syncMinePlugins] Read dir error: " + missing + "\n"});
  EXPECT_TRUE(table.Keys().empty());
  // The process list from the first answer was already applied when listing failed, but the table
  // was not.
  ASSERT_EQ(processes.Get()->size(), 1u);
}

TEST_F(SyncTest, AnEmptyPluginDirCleansNothingButTheJobGoesOn) {
  testing::UsePluginConfig("");
  tarvik3::MonitorItemsResponse a;
  *a.add_monitoritems() = Item("check_disk.sh", "md5-disk");
  answers = {a, a};
  testing::LogWindow log;
  syncMinePlugins(stop.get_token(), env);
  // Without a plugin folder, the job logs an error, deletes nothing and still runs both passes and
  // fills the table.
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_TRUE(out.empty());
  EXPECT_NE(log.Text().find("[ERROR][cron][syncMinePlugins] plugin.dir is not set, plugin files are not cleaned up"),
            std::string::npos);
  EXPECT_EQ(table.Keys(), std::vector<std::string>{"md5-disk"});
}

// A plugin folder that another user made, or that another user's link leads to, is neither
// listed nor cleaned, pass after pass, while the job and the table go on.
TEST_F(SyncTest, ARefusedFolderIsNotCleaned) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving folders and links to another user needs root";
  // Root's files, which no item names.
  auto files = [](const std::string& in) {
    testing::WriteFile(in + "/victim1.conf", "root's own file, longer than sixteen bytes");
    testing::WriteFile(in + "/old_plugin.sh", "an old script, longer than sixteen bytes");
    std::filesystem::create_directories(in + "/empty_subfolder");
  };
  tarvik3::MonitorItemsResponse a;
  *a.add_monitoritems() = Item("check_disk.sh", "md5-disk");
  // Each layout supplies its own folder, the path to configure and the expected error text.
  for (const auto& c : testing::SteeredPluginDirs()) {
    SCOPED_TRACE(c.what);
    testing::TempDir root;
    c.layout(root.path(), files);
    const std::string pluginDir = root / c.pluginDir;
    testing::UsePluginConfig(pluginDir);
    // A snapshot of the whole tree, compared after the run to show that nothing was removed or
    // added.
    const std::set<std::string> before = testing::TreeBelow(root.path());
    answers = {a, a};
    asked.clear();
    out.clear();
    stop = std::stop_source();
    testing::LogWindow log;
    syncMinePlugins(stop.get_token(), env);
    const std::string text = log.Text();
    EXPECT_EQ(asked.size(), 2u);  // the job goes on
    // Each of the two passes logs exactly one refusal line that carries the layout's error text.
    EXPECT_EQ(testing::LinesWith(text, {"[ERROR][cron][syncMinePlugins] Refused plugin dir: " + pluginDir + ", err: ",
                                        c.err, "plugin files are not cleaned up"}),
              2u)
        << text;
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(testing::TreeBelow(root.path()), before);
    EXPECT_EQ(table.Keys(), std::vector<std::string>{"md5-disk"});
  }
}

// The clean-up removes through the descriptor of the folder it listed: a folder swapped for a
// link to another one in the middle of a pass loses nothing in that other one.
TEST_F(SyncTest, TheCleanUpStaysInTheFolderItListed) {
  const std::string victim = tmp / "victim", moved = tmp / "moved", at = tmp / "plugins";
  std::filesystem::create_directories(victim);
  testing::WriteFile(victim + "/b_old_plugin.sh", "root's file of the same name, longer than sixteen");
  testing::WriteFile(victim + "/victim1.conf", "root's own file, longer than sixteen bytes");
  testing::WriteFile(dir + "a_old_plugin.sh", "an old script, longer than sixteen bytes");
  testing::WriteFile(dir + "b_old_plugin.sh", "another old script, longer than sixteen");
  answers = {tarvik3::MonitorItemsResponse()};
  // The first output line, written after the first deletion, swaps the folder: it is renamed to
  // moved, and a link to victim takes its path. A later deletion by path would then reach victim's
  // b_old_plugin.sh.
  env.out = [&](const std::string& line) {
    if (out.empty()) {
      ASSERT_EQ(::rename(at.c_str(), moved.c_str()), 0);
      ASSERT_EQ(::symlink(victim.c_str(), at.c_str()), 0);
    }
    out.push_back(line);
  };
  syncMinePlugins(stop.get_token(), env);
  EXPECT_EQ(out, (std::vector<std::string>{"[cron][syncMinePlugins] Succeed to delete file: a_old_plugin.sh\n",
                                           "[cron][syncMinePlugins] Succeed to delete file: b_old_plugin.sh\n"}));
  // Both old scripts were removed from the folder that was listed, and victim keeps both of its
  // files.
  EXPECT_TRUE(Entries(moved).empty());
  EXPECT_EQ(Entries(victim), (std::set<std::string>{"b_old_plugin.sh", "victim1.conf"}));
}

// A server that puts new script names in every answer: past the bound, the figure tables, the
// statistics and the exposition drop the names of plugins gone longest, and keep every name of
// the latest answer.
TEST_F(SyncTest, NamesPastTheBoundLeaveTheTablesTheStatisticsAndTheExposition) {
  // Six answers of thirty items each: ten steady names and twenty new ones per answer, 10 + 6 × 20
  // = 130 names in all, against a bound of 50.
  constexpr size_t kBound = 50, kAnswers = 6;
  plugins::PluginStats stats(kBound);
  // This table reports to the bounded statistics, unlike the fixture's table.
  plugins::PluginTable bounded{still, [](const tarvik3::MonitorItem&) {}, &stats};
  env.table = &bounded;
  funcs::Gauges gauges;
  common::MetricsRegistry registry;
  // Registering the three gauge families makes them appear in the exposition body.
  for (auto* g : {&gauges.plugin_current_latency, &gauges.plugin_max_latency, &gauges.plugin_fail_num})
    registry.Register(g->collectable());

  // Ten names stay; twenty are new in each answer.
  auto script = [](size_t answer, size_t i) {
    return answer == 0 ? fmt::format("steady_plugin_script_{:02}.sh", i)
                       : fmt::format("renamed_plugin_{:02}_of_answer_{:02}.sh", i, answer);
  };
  std::vector<std::set<std::string>> named;
  for (size_t a = 1; a <= kAnswers; ++a) {
    tarvik3::MonitorItemsResponse r;
    std::set<std::string> names;
    for (size_t i = 0; i < 30; ++i) {
      std::string n = i < 10 ? script(0, i) : script(a, i);
      *r.add_monitoritems() = Item(n, "md5-of-" + n);
      names.insert(n);
    }
    answers.push_back(r);
    named.push_back(names);
  }

  // What the plugins of the last answer do before the next: run, fail, and get exported.
  auto runAndExport = [&] {
    for (const auto& key : bounded.Keys()) {
      auto item = bounded.Plugin(key);
      stats.updateLatency(clock.Monotonic(), *item, clock);
      stats.updateFailedNum(*item);
    }
    ExportPluginGauges(stats, gauges);
  };
  // The table holds exactly the latest answer's plugins. The statistics JSON and the exposition
  // stay within the bound for each family, and each latest name appears once, with a label of the
  // form plugin="plugin=<name>".
  auto check = [&](size_t answered) {
    SCOPED_TRACE(answered);
    const std::set<std::string>& latest = named[answered - 1];
    EXPECT_EQ(bounded.Keys().size(), latest.size());
    auto j = nlohmann::json::parse(http::StatsJson(http::setStatsuntime(http::StatsEnv{.plugins = &stats})));
    const std::string body = http::Expose(registry, "", "").body;
    for (const auto& [table, family] : {std::pair{"collect.plugin.current.latency", "plugin_current_latency"},
                                        {"collect.plugin.max.latency", "plugin_max_latency"},
                                        {"collect.plugin.failed.num", "plugin_fail_num"}}) {
      SCOPED_TRACE(table);
      const auto& shown = j["plugin"][std::string(http::kStatsPrefix) + table + std::string(http::kStatsSuffix)];
      EXPECT_LE(shown.size(), kBound);
      const std::string series = std::string("sys_host_") + family + "{";
      EXPECT_LE(testing::LinesWith(body, {series}), kBound);
      for (const auto& n : latest) {
        EXPECT_TRUE(shown.contains(n)) << n;
        EXPECT_EQ(testing::LinesWith(body, {series + "plugin=\"plugin=" + n + "\"}"}), 1u) << n;
      }
    }
  };
  onPass = [&](size_t n) {
    // The first call comes before any answer has been applied, so there is nothing yet to run or
    // check.
    if (n == 1) return;
    runAndExport();
    check(n - 1);
  };
  syncMinePlugins(stop.get_token(), env);
  runAndExport();
  check(kAnswers);

  // 130 names came: the latest answer's thirty and the twenty that ran last before them stay.
  std::set<std::string> kept = named[kAnswers - 1];
  kept.insert(named[kAnswers - 2].begin(), named[kAnswers - 2].end());
  ASSERT_EQ(kept.size(), kBound);
  for (const auto& m : {stats.GetCurrentLatencyMap(), stats.GetMaxLantencyMap(), stats.GetFailedNumMap()}) {
    std::set<std::string> held;
    for (const auto& [n, v] : m) held.insert(n);
    EXPECT_EQ(held, kept);
  }
  // A steady script failed once after each of the six answers.
  EXPECT_EQ(stats.GetFailedNumMap().at(script(0, 3)), int64_t{kAnswers});
}

TEST(PluginGauges, ExportAtOnceThenEveryPauseAndKeepValues) {
  // A heartbeat interval of 0 falls back to a pause of 60 s.
  testing::UsePluginConfig("/unused/", R"(, "heartbeat": {"interval": 0})");
  plugins::PluginStats stats;
  testing::FakeClock clock;
  // The second name contains a comma and is expected to stay whole in the label.
  tarvik3::MonitorItem x = Item("gauge_test_script_x.sh", "m"), y = Item("gauge_test_script_y.sh,helper.sh", "n");
  auto start = clock.Monotonic();
  clock.Advance(250ms);
  // x gets a latency of 250 ms and one failure before the export starts.
  stats.updateLatency(start, x, clock);
  stats.updateFailedNum(x);

  auto& g = funcs::G();
  auto value = [&](const funcs::Gauge& gauge, const std::string& script) {
    return testing::GaugeValue(gauge, {{"plugin", "plugin=" + script}});
  };
  std::stop_source stop;
  std::vector<std::optional<double>> atSleep;
  // Runs the hook before each sleep, so the hook sees the gauges just after each export.
  struct Hooked final : common::Clock {
    testing::FakeClock& fake;
    std::function<void()> hook;
    Hooked(testing::FakeClock& f, std::function<void()> h) : fake(f), hook(std::move(h)) {}
    Wall Now() override { return fake.Now(); }
    Mono Monotonic() override { return fake.Monotonic(); }
    bool SleepUntil(std::stop_token s, Mono t) override {
      hook();
      return fake.SleepUntil(s, t);
    }
  };
  int sleeps = 0;
  auto before = clock.Monotonic();
  Hooked hooked(clock, [&] {
    ++sleeps;
    atSleep.push_back(value(g.plugin_current_latency, "gauge_test_script_x.sh"));
    // During the first pause, x and y both measure 40 ms; these figures appear in the next export,
    // while x's maximum stays at 250.
    if (sleeps == 1) {
      // A second script appears, the first one's figures change.
      auto s = clock.Monotonic();
      clock.Advance(40ms);
      stats.updateLatency(s, x, clock);
      stats.updateLatency(s, y, clock);
    }
    // Requesting the stop inside the second sleep cuts that sleep short, so only one 60 s pause
    // passes.
    if (sleeps == 2) stop.request_stop();
  });
  pluginsToPrometheus(stop.get_token(), config::Holder(), hooked, stats, g);

  ASSERT_EQ(atSleep.size(), 2u);
  EXPECT_EQ(atSleep[0], 250.0);  // the first export came before the first pause
  EXPECT_EQ(atSleep[1], 40.0);
  EXPECT_EQ(clock.Monotonic() - before, 60s);  // one pause of 60 s; the second was cut short
  EXPECT_EQ(value(g.plugin_max_latency, "gauge_test_script_x.sh"), 250.0);
  EXPECT_EQ(value(g.plugin_fail_num, "gauge_test_script_x.sh"), 1.0);
  EXPECT_EQ(value(g.plugin_current_latency, "gauge_test_script_y.sh,helper.sh"), 40.0);
  // y never failed, so it has no fail_num series.
  EXPECT_EQ(value(g.plugin_fail_num, "gauge_test_script_y.sh,helper.sh"), std::nullopt);
}

}  // namespace
}  // namespace agent::cron
