/*
 * Exercises the agent's HTTP routes end to end. Each test builds the router from a RouteEnv that
 * points at the fixture's config holder and metrics registry, serves it through LocalApi, and
 * calls it over the host or the loopback listener. Config is written with Install or TryLoadConfig
 * and read back with Get, so a route's effect shows in the holder. Exit requests from routes are
 * recorded, not carried out. Tests that repoint the logger restore the test log directory before
 * asserting, so a failure cannot leave logging in a removed temporary directory.
 */
#include "http/routes.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <httplib.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "define/metrics.h"
#include "http/http_testutil.h"
#include "log/log_window.h"
#include "log/logger.h"

namespace agent::http {
namespace {

using agent::testing::LocalApi;

class Routes : public ::testing::Test {
 protected:
  // Runs once before any test in the suite, so every client built below comes after the proxies
  // are unset.
  static void SetUpTestSuite() { agent::testing::UnsetProxies(); }

  void SetUp() override {
    env_.cfg = &cfg_;
    env_.metrics = &metrics_;
    // The exit hook can be called from a server thread, so statuses are appended under mu_, and
    // Exits copies them under the same lock.
    env_.exit = [this](int s) {
      std::lock_guard lock(mu_);
      exits_.push_back(s);
    };
  }
  std::vector<int> Exits() {
    std::lock_guard lock(mu_);
    return exits_;
  }

  config::ConfigHolder cfg_;
  common::MetricsRegistry metrics_;
  RouteEnv env_;
  std::mutex mu_;
  std::vector<int> exits_;
};

// Compared as one exact string: twelve keys in byte order, so every "/api/..." key comes before
// the "/debug/..." keys, each with its description as stored.
TEST_F(Routes, ListingHasTheTwelvePathsInByteOrder) {
  LocalApi api(BuildRouter(env_), cfg_);
  auto res = api.Host().Get("/api");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(res->body,
            "{\"/api/cache\":\"缓存查询\",\"/api/collect\":\"查看所有的监控项\",\"/api/config\":\"查看配置文件\","
            "\"/api/metrics\":\"获取监控数据\",\"/api/reload\":\"重新加载配置\",\"/api/stats\":\"查看统计信息\","
            "\"/api/update\":\"上传监控数据\",\"/api/upload\":\"上传监控数据(新)\",\"/api/version\":\"查看版本信息\","
            "\"/debug/pprof\":\"pprof性能检测\",\"/debug/transfer\":\"用于配置动态修改调试\","
            "\"/debug/zk\":\"用于配置动态修改zk地址\"}");
}

TEST_F(Routes, VersionHasTheCommitStatusAndVersionInOrder) {
  LocalApi api(BuildRouter(env_), cfg_);
  auto res = api.Loopback().Get("/api/version");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
  // The body must hold exactly three keys in this order: a 40-digit lowercase hex commit, a
  // running status and the version. The next check ties that commit to CommitId rather than to any
  // hex string.
  EXPECT_TRUE(RE2::FullMatch(res->body, R"(\{"commitNo":"[0-9a-f]{40}","status":"running","version":"2\.4\.2"\})"))
      << res->body;
  EXPECT_NE(res->body.find(std::string(CommitId())), std::string::npos);
}

TEST_F(Routes, ConfigNeverShowsTheToken) {
  config::GlobalConfig c;
  c.Zk = "127.0.0.1:2181";
  c.Transfer = config::TransferConfig{};
  c.Transfer->Ns = "/transfer";
  c.Transfer->Token = "tok-secret-123";
  cfg_.Install(c, "");
  LocalApi api(BuildRouter(env_), cfg_);
  auto res = api.Host().Get("/api/config");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
  // Both the secret value and a "token" key are searched for, so the test fails whether the token
  // leaks as data or only as a named field.
  EXPECT_EQ(res->body.find("tok-secret-123"), std::string::npos) << res->body;
  EXPECT_EQ(res->body.find("\"token\""), std::string::npos) << res->body;
  // rfind at position 0 is a prefix test: the body must begin with ip, then zk, then a null
  // Plugin, in that order.
  EXPECT_EQ(res->body.rfind("{\"ip\":\"127.0.0.2\",\"zk\":\"127.0.0.1:2181\",\"Plugin\":null,", 0), 0u) << res->body;
}

TEST_F(Routes, DebugWritesChangeTheConfigOnLoopbackOnly) {
  config::GlobalConfig c;
  c.Zk = "127.0.0.1:2181";
  cfg_.Install(c, "");
  LocalApi api(BuildRouter(env_), cfg_);
  auto loop = api.Loopback();
  loop.set_url_encode(false);  // the targets below are sent as written
  auto host = api.Host();

  // The host listener has no such routes: nothing changes.
  auto res = host.Get("/debug/zk?addr=10.9.9.9:2181");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, "404 page not found");
  // Reading the holder after the 404 shows that the unmatched request never reached a zk write.
  EXPECT_EQ(cfg_.Get()->Zk, "127.0.0.1:2181");
  res = host.Get("/debug/transfer?addr=/evil");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);

  struct Case {
    std::string target, answer, zk, ns;
  };
  const std::vector<Case> cases = {
      {"/debug/zk?addr=127.0.0.1%3A2181,127.0.0.1:2182", "\"127.0.0.1:2181,127.0.0.1:2182\"",
       "127.0.0.1:2181,127.0.0.1:2182", ""},
      {"/debug/transfer?addr=%3Cns%3E+x", "\"\\u003cns\\u003e x\"", "127.0.0.1:2181,127.0.0.1:2182", "<ns> x"},
      // No check, no trim: a missing addr writes the empty text.
      {"/debug/zk", "\"\"", "", "<ns> x"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.target);
    res = loop.Get(k.target);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(res->body, k.answer);
    EXPECT_EQ(cfg_.Get()->Zk, k.zk);
    EXPECT_EQ(config::Or0(cfg_.Get()->Transfer).Ns, k.ns);
  }
  res = loop.Get("/api/config");
  ASSERT_TRUE(res);
  // After the last case the config route reports the empty zk, so readers see the write that came
  // through the debug route.
  EXPECT_NE(res->body.find("\"zk\":\"\""), std::string::npos) << res->body;
}

TEST_F(Routes, DebugRoutesAnswerOnlyRootOrTheAgentsUser) {
  // GetAsUser must switch to another user, which needs root, so the test stops at once under any
  // other effective uid.
  ASSERT_EQ(::geteuid(), 0u) << "the test calls as another user";
  config::GlobalConfig c;
  c.Zk = "127.0.0.1:2181";
  c.Transfer = config::TransferConfig{};
  c.Transfer->Ns = "/transfer/original";
  cfg_.Install(c, "");
  LocalApi api(BuildRouter(env_), cfg_);
  // A free port makes this zk value one no earlier step wrote, so a write that slipped through the
  // refusal would show as a changed Zk.
  const std::string mine = "127.0.0.1:" + std::to_string(agent::testing::FreePort()) + ",127.0.0.1:2999";
  const uid_t nobody = agent::testing::kNobodyUid;

  agent::testing::LogWindow log;
  // Both write routes and three pprof paths are refused to the nobody uid with the same 404 text
  // an unknown path gets. Each refusal logs one WARN line naming the uid, five in all.
  const std::vector<std::string> refused = {"/debug/zk?addr=" + mine, "/debug/transfer?addr=/transfer/someone-elses",
                                            "/debug/pprof/cmdline", "/debug/pprof/threads", "/debug/pprof"};
  for (const std::string& target : refused) {
    SCOPED_TRACE(target);
    std::string answer = agent::testing::GetAsUser(nobody, api.port(), target);
    EXPECT_EQ(agent::testing::StatusOf(answer), 404) << answer;
    EXPECT_EQ(agent::testing::BodyOf(answer), "404 page not found");
  }
  EXPECT_EQ(cfg_.Get()->Zk, "127.0.0.1:2181");
  EXPECT_EQ(config::Or0(cfg_.Get()->Transfer).Ns, "/transfer/original");
  EXPECT_EQ(agent::testing::LinesWith(log.Text(), {"[WARN]", "refused to uid 65534"}), 5u);
  // The read-only routes stay open to every local user.
  for (const char* target : {"/api/version", "/api/config"}) {
    EXPECT_EQ(agent::testing::StatusOf(agent::testing::GetAsUser(nobody, api.port(), target)), 200) << target;
  }

  // uid 0 has the same write accepted and echoed back as a JSON string. The loopback client,
  // running in the root test process, reaches pprof.
  std::string answer = agent::testing::GetAsUser(0, api.port(), "/debug/zk?addr=" + mine);
  EXPECT_EQ(agent::testing::StatusOf(answer), 200) << answer;
  EXPECT_EQ(agent::testing::BodyOf(answer), "\"" + mine + "\"");
  EXPECT_EQ(cfg_.Get()->Zk, mine);
  auto res = api.Loopback().Get("/debug/pprof/cmdline");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST_F(Routes, CollectListsTheCatalogueByFamily) {
  LocalApi api(BuildRouter(env_), cfg_);
  auto res = api.Loopback().Get("/api/collect");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
  auto doc = common::ParseJson(res->body);
  ASSERT_TRUE(doc.ok()) << res->body;
  const auto& families = doc.value().object;
  // Families are walked in step with MetricOverview's iteration, so both their count and their
  // byte order must match.
  ASSERT_EQ(families.size(), define::MetricOverview().size());
  auto want = define::MetricOverview().begin();
  for (const auto& [family, entries] : families) {
    SCOPED_TRACE(family);
    EXPECT_EQ(family, want->first);  // byte order
    // A family without entries is written as JSON null. One with entries is an array whose first
    // object has exactly the Name, NameCHN and Annotation keys, in that order.
    if (!want->second) {
      EXPECT_EQ(entries.type, common::JsonValue::Type::Null);
    } else {
      ASSERT_EQ(entries.array.size(), want->second->size());
      const auto& first = entries.array.front().object;
      ASSERT_EQ(first.size(), 3u);
      EXPECT_EQ(first[0].first, "Name");
      EXPECT_EQ(first[1].first, "NameCHN");
      EXPECT_EQ(first[2].first, "Annotation");
      EXPECT_EQ(first[0].second.s, want->second->front().Name);
      EXPECT_EQ(first[1].second.s, want->second->front().NameCHN);
    }
    ++want;
  }
}

TEST_F(Routes, CacheViewsByType) {
  sys::ProcStat ps;
  ps.Cpus["cpu"] = sys::CpuUsage{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  ps.Ctxt = 11;
  ps.Processes = 12;
  ps.ProcsRunning = 13;
  ps.ProcsBlocked = 14;
  // The history has a current snapshot and no previous one, which the route writes as a
  // two-element array ending in null.
  env_.procHistory = [ps] { return ProcHistory{ps, std::nullopt}; };
  sys::DiskStats d;
  d.Minor = 16;
  d.Device = "sdb";
  d.ReadRequests = 1;
  d.MsecWeightedTotal = 99;
  d.TS = common::Clock::Wall(std::chrono::milliseconds(1700000000250));
  funcs::DiskStatsMap disks;
  // sdb has both records. sda has only its newest one, renamed to its own device. The expected map
  // lists sda first by key order, with null in place of its missing record.
  disks["sdb"] = funcs::DiskStatsPair{d, d};
  disks["sda"] = funcs::DiskStatsPair{d, std::nullopt};
  disks["sda"].Newest.Device = "sda";
  env_.diskHistory = [disks] { return disks; };
  LocalApi api(BuildRouter(env_), cfg_);
  auto client = api.Host();

  // TS is expected in FormatRFC3339Nano's form, so the quarter-second timestamp shows a trimmed
  // fraction.
  const std::string ts = FormatRFC3339Nano(d.TS);
  auto rec = [&ts](const std::string& dev) {
    return "{\"Major\":0,\"Minor\":16,\"Device\":\"" + dev +
           "\",\"ReadRequests\":1,\"ReadMerged\":0,\"ReadSectors\":0,\"MsecRead\":0,\"WriteRequests\":0,"
           "\"WriteMerged\":0,\"WriteSectors\":0,\"MsecWrite\":0,\"IosInProgress\":0,\"MsecTotal\":0,"
           "\"MsecWeightedTotal\":99,\"TS\":\"" + ts + "\"}";
  };
  struct Case {
    std::string target, body;
  };
  // The type must match exactly. A missing, empty or differently cased value still answers 200
  // with the JSON string "No this Map".
  const std::vector<Case> cases = {
      {"/api/cache?type=proc",
       "[{\"Cpus\":{\"cpu\":{\"User\":1,\"Nice\":2,\"System\":3,\"Idle\":4,\"Iowait\":5,\"Irq\":6,\"SoftIrq\":7,"
       "\"Steal\":8,\"Guest\":9,\"Total\":10}},\"Ctxt\":11,\"Processes\":12,\"ProcsRunning\":13,"
       "\"ProcsBlocked\":14},null]"},
      {"/api/cache?type=disk", "{\"sda\":[" + rec("sda") + ",null],\"sdb\":[" + rec("sdb") + "," + rec("sdb") + "]}"},
      {"/api/cache", "\"No this Map\""},
      {"/api/cache?type=Disk", "\"No this Map\""},
      {"/api/cache?type=PROC", "\"No this Map\""},
      {"/api/cache?type=", "\"No this Map\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto res = client.Get(c.target);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(res->body, c.body);
  }
}

TEST(RoutesTime, RFC3339WithTrimmedFractionAndOffset) {
  using std::chrono::nanoseconds;
  struct Case {
    int64_t ns;
    std::string fraction;
  };
  // Trailing zeros of the nanoseconds are trimmed and a zero fraction is left out: 250000000 ns
  // gives ".25", 1000 ns gives ".000001", and whole seconds give no dot.
  const std::vector<Case> cases = {
      {1700000000'000000000, ""},
      {1700000000'250000000, ".25"},
      {1700000000'123456789, ".123456789"},
      {1700000000'000001000, ".000001"},
  };
  for (const Case& c : cases) {
    std::string s = FormatRFC3339Nano(common::Clock::Wall(std::chrono::duration_cast<common::Clock::Wall::duration>(nanoseconds(c.ns))));
    SCOPED_TRACE(s);
    std::string fraction;
    // The optional group captures the dot and its digits, or nothing when there is no fraction.
    // The zone may be Z or a numeric offset.
    ASSERT_TRUE(RE2::FullMatch(s, R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(?:Z|[+-]\d\d:\d\d))", &fraction));
    EXPECT_EQ(fraction, c.fraction);
  }
}

// Concatenates every file in the directory, so a marker is found whichever file the logger wrote
// it to.
std::string AllLogs(const std::string& dir) {
  std::string all;
  for (const auto& e : std::filesystem::directory_iterator(dir)) all += agent::testing::ReadFile(e.path().string());
  return all;
}

TEST_F(Routes, ReloadAnnouncesTheNewLevelThroughTheOldLogger) {
  struct Case {
    std::string before, after;
    bool lineWritten;  // the old level decides
  };
  // The announcement is an INFO line written through the logger still at the old level. From WARN
  // it is filtered out; from INFO it is written, whatever the new level is.
  const std::vector<Case> cases = {{"WARN", "INFO", false}, {"INFO", "WARN", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before + " -> " + c.after);
    agent::testing::TempDir dir;
    std::string path = dir / "cfg.json";
    auto write = [&](const std::string& level) {
      agent::testing::WriteFile(path, "{\"ip\":\"127.0.0.2\",\"zk\":\"z\",\"log\":{\"logdir\":\"" + dir.path() +
                                          "/log\",\"loglevel\":\"" + level + "\"}}");
    };
    std::filesystem::create_directory(dir / "log");
    write(c.before);
    ASSERT_TRUE(config::TryLoadConfig(cfg_, path).ok());
    // The logger starts at the level the file names, so the logger the reload replaces matches the
    // config it replaces.
    ASSERT_TRUE(cvlog::StartLogger(dir / "log", "", "", 0, c.before).ok());
    {
      LocalApi api(BuildRouter(env_), cfg_);
      // Not on the host listener: a reload can end the agent.
      auto res = api.Host().Get("/api/reload");
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 404);

      write(c.after);
      // The file was rewritten with the new level just before this call; the reload reads it again
      // from the path loaded above.
      res = api.Loopback().Get("/api/reload");
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 200);
      EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(res->body, "ok");
    }
    EXPECT_EQ(config::Or0(cfg_.Get()->Log).Loglevel, c.after);
    // A WARN marker passes at both levels. Finding it shows the restarted logger writes into the
    // temporary directory before the announcement is searched for.
    cvlog::WARN("marker-after-reload");
    bool marked = agent::testing::Eventually([&] { return AllLogs(dir / "log").find("marker-after-reload") != std::string::npos; });
    // Restored before any assertion, so a failure does not leave logging pointed at the directory
    // removed at the end of this iteration.
    cvlog::InitLogger(agent::testing::TestLogDir(), "", "", 0, "DEBUG");
    ASSERT_TRUE(marked);
    std::string logs = AllLogs(dir / "log");
    EXPECT_EQ(logs.find("[INFO][http][router] reload config,set the loglevel to " + c.after + "\n") != std::string::npos,
              c.lineWritten)
        << logs;
  }
  // Neither successful reload may have asked the process to exit.
  EXPECT_TRUE(Exits().empty());
}

TEST_F(Routes, FailedReloadEndsTheProcess) {
  agent::testing::TempDir dir;
  std::string path = dir / "cfg.json";
  agent::testing::WriteFile(path, "{\"ip\":\"127.0.0.2\",\"zk\":\"before\"}");
  ASSERT_TRUE(config::TryLoadConfig(cfg_, path).ok());
  LocalApi api(BuildRouter(env_), cfg_);
  // A number where zk needs text makes the reload fail. The route then asks for exit status 1
  // through the hook, and the earlier config stays installed.
  agent::testing::WriteFile(path, "{\"zk\": 5}");
  ::testing::internal::CaptureStderr();
  auto res = api.Loopback().Get("/api/reload");
  std::string console = agent::testing::CapturedStderr();
  ASSERT_TRUE(res);
  EXPECT_EQ(Exits(), std::vector<int>{1});
  EXPECT_NE(console.find("[ERROR][config][LoadConfig] parse config file: " + path + " fail:"), std::string::npos)
      << console;
  EXPECT_EQ(cfg_.Get()->Zk, "before");
}

// A reload waits for the one under way, from its load to its logger's restart: a reload that
// read its file back before the next one installed the next file would otherwise restart the
// logger after it, on the older file's log section.
TEST_F(Routes, ReloadWaitsForTheReloadUnderWay) {
  agent::testing::TempDir dir;
  std::string path = dir / "cfg.json";
  auto write = [&](const std::string& zk) {
    agent::testing::WriteFile(path, "{\"ip\":\"127.0.0.2\",\"zk\":\"" + zk + "\",\"log\":{\"logdir\":\"" +
                                        (dir / zk) + "\",\"loglevel\":\"INFO\"}}");
  };
  write("older-file-section");
  ASSERT_TRUE(config::TryLoadConfig(cfg_, path).ok());
  LocalApi api(BuildRouter(env_), cfg_);
  write("newer-file-section");
  int status = 0;
  {
    // Holding the reload lock stands for a reload under way. The second thread's reload must block
    // on it instead of installing the newer file.
    auto underWay = cfg_.LockReload();
    std::thread second([&] {
      auto res = api.Loopback().Get("/api/reload");
      status = res ? res->status : -1;
    });
    // The 300 ms give the reload time to finish had it not waited. Zk still holding the older
    // value shows that it did wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(cfg_.Get()->Zk, "older-file-section");
    underWay.unlock();
    second.join();
  }
  EXPECT_EQ(status, 200);
  EXPECT_EQ(cfg_.Get()->Zk, "newer-file-section");
  // The marker must land in the directory named by the newer file's log section, showing the
  // logger restarted on that file after the wait.
  cvlog::WARN("marker-after-the-wait");
  bool marked = agent::testing::Eventually(
      [&] { return AllLogs(dir / "newer-file-section").find("marker-after-the-wait") != std::string::npos; });
  cvlog::InitLogger(agent::testing::TestLogDir(), "", "", 0, "DEBUG");
  EXPECT_TRUE(marked);
  EXPECT_TRUE(Exits().empty());
}

}  // namespace
}  // namespace agent::http
