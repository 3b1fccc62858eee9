/*
 * Tests the heartbeat-server jobs: the alive signal, the kernel-log rule refresh and the version
 * report. Most tests start a testpeer Peer, list it as the heartbeat server and set the agent
 * address with UseHbsConfig. The job then runs on a fake clock until a stop token fires, set off
 * either by StoppingPeer after a number of calls or by HookedClock at a numbered sleep. The
 * recorded requests and the LogWindow text are checked for counts, timestamps derived from kStart,
 * and log lines. SetUp and TearDown clear proxies, the server pool and the "heartbeatns" names, so
 * that a peer from one test never answers the next.
 */
#include "cron/heartbeat.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "config/klog.h"
#include "fake_clock.h"
#include "log/log_window.h"
#include "log/logger.h"
#include "testpeer/peer.h"
#include "upstream/hbs_testutil.h"

namespace agent::cron {
namespace {

using testpeer::Method;
using testpeer::Peer;
using namespace std::chrono_literals;

constexpr int64_t kStart = 1700000000;  // the fake clock's first wall second

// A peer whose observer ends the job under test once `stopAfter` calls of `method` arrived;
// onCall sees each of those calls (numbered from 1) before it is answered, so that a script it
// sets takes effect from the next call on.
struct StoppingPeer {
  // stop and seen are declared before peer, so they exist when peer is built with an observer that
  // uses them. The observer copies method, stopAfter and onCall, so it outlives the constructor's
  // arguments.
  StoppingPeer(Method method, int stopAfter, std::function<void(Peer&, int n)> onCall = nullptr)
      : peer([&] {
          Peer::Options o;
          o.observer = [this, method, stopAfter, onCall](const testpeer::Call& c, const google::protobuf::Message&) {
            if (c.method != method) return;
            int n = ++seen;
            // onCall runs before this call is answered, so a SetResponse made there changes the
            // answers from the next call on.
            if (onCall) onCall(peer, n);
            if (n >= stopAfter) stop.request_stop();
          };
          return o;
        }()) {}
  std::stop_source stop;
  std::atomic<int> seen{0};
  Peer peer;
};

// Puts the process-wide log level back to DEBUG however the test ends.
struct LevelGuard {
  // The destructor restores DEBUG even when an ASSERT leaves the test early.
  ~LevelGuard() { cvlog::SetLogLevel("DEBUG"); }
};

// A fake clock that runs a hook before each sleep, numbered from 1.
class HookedClock final : public common::Clock {
 public:
  explicit HookedClock(std::function<void(int)> hook) : hook_(std::move(hook)) {}
  Wall Now() override { return fake.Now(); }
  Mono Monotonic() override { return fake.Monotonic(); }
  // The hook runs before the fake sleep and gets this sleep's number, so a hook acting at sleep n
  // acts before the clock advances for that wait.
  bool SleepUntil(std::stop_token stop, Mono t) override {
    hook_(++sleeps_);
    return fake.SleepUntil(stop, t);
  }
  testing::FakeClock fake;

 private:
  std::function<void(int)> hook_;
  int sleeps_ = 0;
};

class HbsJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The proxies are unset so that the jobs dial the peer directly.
    testing::UnsetProxies();
    testing::ClearHbsPool();
  }
  void TearDown() override {
    nameservice::nameContainer().ClearNameValues("heartbeatns");
    testing::ClearHbsPool();
  }
  testing::FakeClock clock;
};

TEST_F(HbsJobTest, AliveSignalWaitsThePauseAndNeverResendsAFailedCount) {
  struct Case {
    const char* heartbeat;  // extra keys of the heartbeat section
    int64_t pause;
  };
  // The pause is 60 s when alive_interval is absent or 0, and otherwise the configured value. With
  // a pause of 5, the three requests carry kStart + 5, + 10 and + 15.
  const Case cases[] = {{"", 60}, {R"(, "alive_interval": 0)", 60}, {R"(, "alive_interval": 5)", 5}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.heartbeat);
    testing::ClearHbsPool();
    StoppingPeer sp(Method::kHeartbeatAlive, 3);
    ASSERT_TRUE(sp.peer.start_status().ok());
    testing::ListHeartbeatServers({&sp.peer});
    testing::UseHbsConfig("127.0.0.2", 5, k.heartbeat);
    // Only the first alive call fails. The next request still carries count 2, so a failed count
    // is never sent again.
    sp.peer.SetFailure(Method::kHeartbeatAlive, grpc::StatusCode::UNAVAILABLE, "hbs is down", 1);
    testing::FakeClock fc;
    testing::LogWindow log;

    UpdateHeartbeatAlive(sp.stop.get_token(), config::Holder(), fc);

    auto calls = sp.peer.Calls(Method::kHeartbeatAlive);
    ASSERT_EQ(calls.size(), 3u);
    for (int i = 0; i < 3; ++i) {
      const auto& req = calls[i].As<tarvik3::HeartbeatAliveRequest>();
      EXPECT_EQ(req.count(), i + 1);
      EXPECT_EQ(req.timestamp(), kStart + (i + 1) * k.pause);  // the first one pause after start
      EXPECT_EQ(req.ip(), "127.0.0.2");
    }
    std::string text = log.Text();
    EXPECT_NE(text.find("[cron][UpdateHeartbeatAlive] Update heartbeat alive failed in count 1: rpc error: code = "
                        "Unavailable desc = hbs is down"),
              std::string::npos);
    // The peer stamps its answer with its own time.
    EXPECT_TRUE(RE2::PartialMatch(text, "\\[cron\\]\\[UpdateHeartbeatAlive\\] Count 2 alive signal got response, "
                                        "timestamp: [0-9]{10}, duration:" +
                                            std::to_string(k.pause) + "000000000\n"));
  }
}

TEST_F(HbsJobTest, AliveCountStartsAgainAtOneAfterAYearOfSignals) {
  testing::UseHbsConfig("127.0.0.2");
  std::stop_source stop;
  std::vector<int64_t> counts;
  counts.reserve(MaxAliveCount + 2);
  LevelGuard guard;
  testing::LogWindow log;
  // A year of success lines would flood the log: only those around the reset are written.
  cvlog::SetLogLevel("WARN");
  // The last argument takes the place of the RPC: it records each count and answers with that same
  // count.
  UpdateHeartbeatAlive(stop.get_token(), config::Holder(), clock,
                       [&](int64_t count, const std::string&) -> common::Result<tarvik3::HeartbeatAliveResponse> {
                         counts.push_back(count);
                         // DEBUG is turned back on at MaxAliveCount - 1, so only the success lines
                         // just before and after the reset reach the log.
                         if (count == MaxAliveCount - 1) cvlog::SetLogLevel("DEBUG");
                         if (counts.size() == static_cast<size_t>(MaxAliveCount) + 2) stop.request_stop();
                         tarvik3::HeartbeatAliveResponse r;
                         r.set_count(count);
                         return r;
                       });
  ASSERT_EQ(counts.size(), static_cast<size_t>(MaxAliveCount) + 2);
  EXPECT_EQ(counts[0], 1);
  EXPECT_EQ(counts[MaxAliveCount - 1], MaxAliveCount);
  EXPECT_EQ(counts[MaxAliveCount], 1);
  EXPECT_EQ(counts[MaxAliveCount + 1], 2);
  // Each of the MaxAliveCount + 2 signals waits one 60 s pause on the fake clock, so the monotonic
  // time is exactly their product.
  EXPECT_EQ(clock.Monotonic().time_since_epoch(), std::chrono::seconds(60 * (MaxAliveCount + 2)));

  std::string text = log.Text();
  size_t last = text.find("Count 518400 alive signal got response");
  size_t reset = text.find("[INFO][cron][UpdateHeartbeatAlive] Alive count add up for one year,reset aliveCount = 0!");
  size_t first = text.find("Count 1 alive signal got response");
  ASSERT_NE(last, std::string::npos);
  ASSERT_NE(reset, std::string::npos);
  ASSERT_NE(first, std::string::npos);
  EXPECT_LT(last, reset);
  EXPECT_LT(reset, first);
  // The search starts past the first reset line, so a second one would be found.
  EXPECT_EQ(text.find("reset aliveCount", reset + 100), std::string::npos);  // once
}

// Builds an answer of n rules with ids 1 to n, names "rule-i" and short names "ri". For n = 0, it
// holds only the session id.
tarvik3::KernelLogConfResponse Rules(int n, const std::string& session) {
  tarvik3::KernelLogConfResponse r;
  for (int i = 0; i < n; ++i) {
    auto* k = r.add_klogconfs();
    k->set_id(i + 1);
    k->set_name("rule-" + std::to_string(i + 1));
    k->set_shortname("r" + std::to_string(i + 1));
  }
  r.set_sessionid(session);
  return r;
}

TEST_F(HbsJobTest, RuleRefreshFillsTheCacheOnlyFromAnswersWithRules) {
  config::KlogConfCache cache;
  std::atomic<bool> inited{true};  // cleared when the job starts
  std::vector<bool> initedAtCall;
  // Call 1 fails, call 2 brings three rules, calls 3 and 4 bring none.
  StoppingPeer sp(Method::kKernelLogConf, 4, [&](Peer& p, int n) {
    initedAtCall.push_back(inited.load());
    if (n == 1) p.SetResponse(Rules(3, "with-rules"));
    if (n == 2) p.SetResponse(Rules(0, "no-rules-session"));
  });
  ASSERT_TRUE(sp.peer.start_status().ok());
  sp.peer.SetFailure(Method::kKernelLogConf, grpc::StatusCode::UNAVAILABLE, "hbs is down", 1);
  testing::ListHeartbeatServers({&sp.peer});
  testing::UseHbsConfig("127.0.0.2");
  testing::LogWindow log;

  UpdateKlogConf(sp.stop.get_token(), config::Holder(), clock, cache, inited);

  auto calls = sp.peer.Calls(Method::kKernelLogConf);
  ASSERT_EQ(calls.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    const auto& req = calls[i].As<tarvik3::KernelLogConfRequest>();
    EXPECT_EQ(req.timestamp(), kStart + i * KlogInterval);  // the first at once
    EXPECT_EQ(req.ip(), "127.0.0.2");
  }
  // inited is cleared when the job starts and set only once rules have arrived, so the calls see
  // false, false, then true, true.
  EXPECT_EQ(initedAtCall, (std::vector<bool>{false, false, true, true}));
  EXPECT_TRUE(inited);
  // The empty answers of calls 3 and 4 leave the three rules from call 2 in the cache.
  auto items = cache.GetItems();
  ASSERT_EQ(items->size(), 3u);
  EXPECT_EQ((*items)[2].Name, "rule-3");
  EXPECT_EQ((*items)[2].ShortName, "r3");

  std::string text = log.Text();
  EXPECT_NE(text.find("[cron][UpdataKlogConf] klog config update failed in count 1: rpc error: code = Unavailable "
                      "desc = hbs is down"),
            std::string::npos);
  EXPECT_NE(text.find("[DEBUG][cron][UpdataKlogConf] 3 klog config updated, count:2\n"), std::string::npos);
  // An answer without rules: the cache's line and the job's, naming the refresh count.
  EXPECT_NE(text.find("[ERROR][config][UpdateKlogConfCache]KernelLogConfResponse is none,SessionId: no-rules-session"),
            std::string::npos);
  for (int n : {3, 4})
    EXPECT_NE(text.find("[ERROR][cron][UpdataKlogConf] klog config answer held no rule in count " + std::to_string(n) +
                        ", rules kept"),
              std::string::npos)
        << n;
}

// The server chooses its error's text: a line feed in it must not start a line of its own in the
// jobs' lines either.
TEST_F(HbsJobTest, TheServersErrorTextIsLoggedEscapedOnTheJobsLines) {
  // The forged text looks like a whole log line. Escaped as \x0a, the line feed keeps it on the
  // job's own line.
  const std::string forged = "[2026-01-01 00:00:00.1] [ERROR][main] FORGED by the heartbeat server";
  const struct {
    Method method;
    std::function<void(std::stop_token)> job;
    std::string line;
  } cases[] = {
      {Method::kHeartbeatAlive,
       [&](std::stop_token stop) { UpdateHeartbeatAlive(stop, config::Holder(), clock); },
       "[ERROR][cron][UpdateHeartbeatAlive] Update heartbeat alive failed in count 1: "},
      {Method::kKernelLogConf,
       [&](std::stop_token stop) {
         config::KlogConfCache cache;
         std::atomic<bool> inited{false};
         UpdateKlogConf(stop, config::Holder(), clock, cache, inited);
       },
       "[ERROR][cron][UpdataKlogConf] klog config update failed in count 1: "},
  };
  for (const auto& c : cases) {
    testing::ClearHbsPool();
    StoppingPeer sp(c.method, 1);
    ASSERT_TRUE(sp.peer.start_status().ok());
    sp.peer.SetFailure(c.method, grpc::StatusCode::UNAVAILABLE, "hbs is down\n" + forged);
    testing::ListHeartbeatServers({&sp.peer});
    testing::UseHbsConfig("127.0.0.2");
    testing::LogWindow log;
    c.job(sp.stop.get_token());
    std::string text = log.Text();
    EXPECT_EQ(text.find("\n" + forged), std::string::npos) << text;
    const std::string line = c.line + "rpc error: code = Unavailable desc = hbs is down\\x0a" + forged + "\n";
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
}

TEST_F(HbsJobTest, VersionReportRetriesEverySecondUntilTakenThenEnds) {
  Peer peer;
  ASSERT_TRUE(peer.start_status().ok());
  testing::ListHeartbeatServers({&peer});
  testing::UseHbsConfig("127.0.0.2");
  // The first three reports fail, and the fourth is accepted. After that, the job returns by
  // itself.
  peer.SetFailure(Method::kReportVersion, grpc::StatusCode::UNAVAILABLE, "hbs is down", 3);
  std::stop_source stop;  // only for a job that would not end by itself
  HookedClock hooked([&](int sleep) {
    if (sleep == 20) stop.request_stop();
  });

  ReportVersion(stop.get_token(), config::Holder(), hooked);

  auto calls = peer.Calls(Method::kReportVersion);
  ASSERT_EQ(calls.size(), 4u);
  for (const auto& c : calls) {
    EXPECT_EQ(c.As<tarvik3::ReportVersionRequest>().version(), "2.4.2");
    EXPECT_EQ(c.As<tarvik3::ReportVersionRequest>().ip(), "127.0.0.2");
  }
  // Four reports, each after a one-second sleep, leave the clock at 4 s. The stop at sleep 20 is
  // never reached.
  EXPECT_EQ(hooked.Monotonic().time_since_epoch(), 4s);  // one second before each report
}

TEST_F(HbsJobTest, VersionReportWaitsForAServerToBeListed) {
  Peer peer;
  ASSERT_TRUE(peer.start_status().ok());
  nameservice::nameContainer().ClearNameValues("heartbeatns");
  testing::UseHbsConfig("127.0.0.2");
  std::stop_source stop;  // only for a job that would not end by itself
  HookedClock hooked([&](int sleep) {
    // Before sleep 5, no server is listed. The attempts after sleeps 1 to 4 each log a failed
    // connect with an empty address, and the one after sleep 5 reaches the peer and ends the job
    // at 5 s.
    if (sleep == 5) testing::ListHeartbeatServers({&peer});
    if (sleep == 20) stop.request_stop();
  });
  testing::LogWindow log;

  ReportVersion(stop.get_token(), config::Holder(), hooked);

  EXPECT_EQ(peer.CallCount(Method::kReportVersion), 1);
  EXPECT_EQ(hooked.Monotonic().time_since_epoch(), 5s);
  std::string text = log.Text();
  size_t n = 0;
  // Stepping one past each match counts every failure line, including ones that follow each other
  // directly.
  for (size_t at = 0; (at = text.find("[grpc][ReportVersion] connect to hbs failed, add:, error:", at)) != std::string::npos;
       ++at)
    ++n;
  EXPECT_EQ(n, 4u);
}

}  // namespace
}  // namespace agent::cron
