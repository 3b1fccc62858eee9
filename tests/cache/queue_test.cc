#include "cache/queue.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "fake_clock.h"
#include "log/logger.h"
#include "log/log_window.h"
#include "testutil.h"
#include "upstream/stats.h"

namespace agent::cache {
namespace {

using std::chrono::seconds;
using agent::testing::Eventually;
using agent::testing::FakeClock;

constexpr const char* kMainFail = "[cache][sendData] ReceiveData， sender to transfer failed, retry ";
constexpr const char* kGrayFail = "[grpc][sendData] sender to transfer gray failed, retry ";
constexpr const char* kExceed = "[cache][StoreMetricValue] receiveQueue len exceed!";

// Scripted upload results (true: delivered), then `fallback`; records every call.
class FakeUploader : public Uploader {
 public:
  struct Call {
    bool gray;
    int tryNum;
    std::vector<std::string> metrics;
    int64_t retriesAtCall;  // the path's retry counter when the try was made
  };

  common::Status Update(Batch& points, int tryNum) override { return Record(false, tryNum, points); }
  common::Status UpdateGary(Batch& points) override { return Record(true, -1, points); }

  void Script(bool gray, std::deque<bool> results, bool fallback) {
    std::lock_guard lock(mu_);
    (gray ? gray_ : main_) = std::move(results);
    (gray ? grayFallback_ : mainFallback_) = fallback;
  }
  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return calls_.size();
  }

 private:
  common::Status Record(bool gray, int tryNum, const Batch& points) {
    std::lock_guard lock(mu_);
    Call c{gray, tryNum, {}, gray ? upstream::Stats().TransferGrayRetryNum.load() : upstream::Stats().TransferRetryNum.load()};
    for (const auto& p : points) c.metrics.push_back(p.metric());
    calls_.push_back(std::move(c));
    auto& script = gray ? gray_ : main_;
    bool ok = gray ? grayFallback_ : mainFallback_;
    if (!script.empty()) {
      ok = script.front();
      script.pop_front();
    }
    return ok ? common::Status::Ok() : common::Status::Error("transfer down");
  }

  std::mutex mu_;
  std::deque<bool> main_, gray_;
  bool mainFallback_ = true, grayFallback_ = true;
  std::vector<Call> calls_;
};

struct Stored {
  std::string dir;
  std::vector<std::string> metrics;
};

// Every sleep of a positive length waits for the test's Tick(); shorter ones pass at once.
class GateClock final : public common::Clock {
 public:
  Wall Now() override {
    std::lock_guard lock(mu_);
    return Wall(seconds(1700000000)) + elapsed_;
  }
  Mono Monotonic() override {
    std::lock_guard lock(mu_);
    return Mono(elapsed_);
  }
  bool SleepUntil(std::stop_token stop, Mono t) override {
    std::unique_lock lock(mu_);
    if (t.time_since_epoch() <= elapsed_) return !stop.stop_requested();
    ++sleepers_;
    bool woke = cv_.wait(lock, stop, [&] { return tickets_ > 0; });
    --sleepers_;
    if (!woke) return false;
    --tickets_;
    elapsed_ = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
    return true;
  }
  void Tick() {
    std::lock_guard lock(mu_);
    ++tickets_;
    cv_.notify_all();
  }
  int Sleepers() {
    std::lock_guard lock(mu_);
    return sleepers_;
  }
  int Tickets() {
    std::lock_guard lock(mu_);
    return tickets_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::chrono::nanoseconds elapsed_{0};
  int sleepers_ = 0, tickets_ = 0;
};

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

funcs::Point P(const std::string& metric) { return funcs::NewMetricValue(metric, 1, funcs::kGauge); }

class QueueTest : public ::testing::Test {
 protected:
  QueueTest() { Configure([](config::GlobalConfig&) {}); }

  // package.size 100, resend off into /r/main and /r/gray, no grey servers, then `change`.
  void Configure(const std::function<void(config::GlobalConfig&)>& change) {
    config::GlobalConfig cfg;
    cfg.Package = config::PackageConfig{100, 5, 1000};
    cfg.Resender = config::ResenderConfig{};
    cfg.Resender->Datadir = "/r/main";
    cfg.Resender->Datadirgray = "/r/gray";
    cfg.Transfer = config::TransferConfig{};
    change(cfg);
    holder_.Install(cfg, "cfg.json");
  }

  std::unique_ptr<ReceiveData> Make(int64_t queueLen, common::Clock& clock) {
    Deps deps{&clock, &holder_, &uploader_, [this](int64_t n) {
                std::lock_guard lock(mu_);
                bounds_.push_back(n);
                // The longest pause, so that elapsed time shows each one, unless asked otherwise.
                return shortPauses_ ? 0 : n - 1;
              }};
    return std::make_unique<ReceiveData>(queueLen, deps, Recording(), backoff_);
  }
  std::unique_ptr<ReceiveData> Make(int64_t queueLen) { return Make(queueLen, clock_); }

  // A resend store that keeps what each write would hold, for StoredBatches.
  StoreFn Recording() {
    return [this](const std::string& dir, const Batch& items) {
      Stored s{dir, {}};
      for (const auto& p : items) s.metrics.push_back(p.metric());
      std::lock_guard lock(mu_);
      stored_.push_back(std::move(s));
    };
  }
  void ClearStored() {
    std::lock_guard lock(mu_);
    stored_.clear();
  }

  std::vector<Stored> StoredBatches() {
    std::lock_guard lock(mu_);
    return stored_;
  }
  std::vector<int64_t> Bounds() {
    std::lock_guard lock(mu_);
    return bounds_;
  }
  int64_t Unix() { return clock_.UnixSeconds(); }

  FakeClock clock_;
  config::ConfigHolder holder_;
  FakeUploader uploader_;
  BackoffState backoff_;
  std::mutex mu_;  // guards stored_ and bounds_
  std::vector<Stored> stored_;
  std::vector<int64_t> bounds_;
  bool shortPauses_ = false;  // set before Make
};

std::vector<std::string> Names(std::initializer_list<const char*> names) { return {names.begin(), names.end()}; }

// ---- The judgement ----

struct Window {
  int64_t start, length;
};
struct JudgeCase {
  const char* name;
  int64_t req, ok, failed;  // the period's counters (the same for the grey path unless set)
  Window before;
  int64_t since;  // the send's start time minus the window's start
  Window after;   // {-1, x}: the window opens at the send's start time
  bool reset;     // the period's counters are set to 0
};

TEST(BackoffJudge, OpensLengthensClearsOrKeepsTheWindow) {
  constexpr int64_t T0 = 1700000000;
  const JudgeCase cases[] = {
      {"nine sends are no period yet", 9, 0, 27, {0, 0}, T0, {0, 0}, false},
      {"every try failed opens 30 s", 10, 0, 30, {0, 0}, T0, {-1, 30}, true},
      {"failed again after 30 s: 60 s", 10, 0, 30, {T0, 30}, 31, {-1, 60}, true},
      {"then 120 s", 10, 0, 12, {T0, 60}, 61, {-1, 120}, true},
      {"then 300 s", 10, 0, 3, {T0, 120}, 500, {-1, 300}, true},
      {"300 s stays 300 s", 10, 0, 30, {T0, 300}, 301, {-1, 300}, true},
      {"one delivered send clears", 10, 1, 27, {T0, 120}, 121, {0, 0}, true},
      {"no failed try keeps a running window", 10, 10, 0, {T0, 60}, 10, {T0, 60}, true},
      {"no failed try keeps a passed window", 10, 10, 0, {T0, 60}, 900, {T0, 60}, true},
      {"failures while a window runs keep it", 10, 0, 5, {T0, 60}, 59, {T0, 60}, true},
      {"the edge is not yet passed", 10, 0, 30, {T0, 30}, 30, {T0, 30}, true},
      // The clock was stepped back an hour since the window opened: it has ended.
      {"failed again ahead of a window: 60 s from now", 10, 0, 30, {T0, 30}, -3600, {-1, 60}, true},
      {"one delivered send ahead of a window clears", 10, 1, 27, {T0, 300}, -1, {0, 0}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BackoffState s;
    s.ReqCount = c.req;
    s.SuccessCount = s.SuccessCountGray = c.ok;
    s.FailedCount = s.FailedCountGray = c.failed;
    s.StartSleepTime = s.StartSleepTimeGray = c.before.start;
    s.SleepTime = s.SleepTimeGray = c.before.length;
    const int64_t start = c.before.start + c.since;
    Judge(s, start);
    const int64_t wantStart = c.after.start == -1 ? start : c.after.start;
    EXPECT_EQ(s.StartSleepTime, wantStart);
    EXPECT_EQ(s.SleepTime, c.after.length);
    EXPECT_EQ(s.StartSleepTimeGray, wantStart);
    EXPECT_EQ(s.SleepTimeGray, c.after.length);
    EXPECT_EQ(s.ReqCount, c.reset ? 0 : c.req);
    EXPECT_EQ(s.FailedCount + s.FailedCountGray, c.reset ? 0 : 2 * c.failed);
    EXPECT_EQ(s.SuccessCount + s.SuccessCountGray, c.reset ? 0 : 2 * c.ok);
  }
}

TEST(BackoffJudge, GreyPathIsJudgedApart) {
  BackoffState s;
  s.ReqCount = 10;
  s.SuccessCount = 10;
  s.StartSleepTime = 1000;
  s.SleepTime = 60;
  s.FailedCountGray = 30;
  Judge(s, 5000);
  EXPECT_EQ(s.StartSleepTime, 1000);
  EXPECT_EQ(s.SleepTime, 60);
  EXPECT_EQ(s.StartSleepTimeGray, 5000);
  EXPECT_EQ(s.SleepTimeGray, 30);

  // And the other way round: a grey delivery clears only the grey window.
  s.ReqCount = 10;
  s.FailedCount = 30;
  s.SuccessCountGray = 1;
  s.FailedCountGray = 29;
  Judge(s, 6000);
  EXPECT_EQ(s.StartSleepTime, 6000);
  EXPECT_EQ(s.SleepTime, 120);
  EXPECT_EQ(s.StartSleepTimeGray, 0);
  EXPECT_EQ(s.SleepTimeGray, 0);
}

TEST(BackoffConfig, RefusesUnusablePackageSettings) {
  struct Case {
    int64_t frequency, queuelen;
    const char* error;  // empty: accepted
  };
  const Case cases[] = {
      {1, 0, ""},
      {5, 10000, ""},
      {0, 10, "package.frequency must be at least 1 second, got 0"},
      {-3, 10, "package.frequency must be at least 1 second, got -3"},
      {5, -1, "package.queuelen must be at least 0, got -1"},
  };
  for (const auto& c : cases) {
    config::GlobalConfig cfg;
    cfg.Package = config::PackageConfig{100, c.frequency, c.queuelen};
    auto st = CheckPackageConfig(cfg);
    EXPECT_EQ(st.ok() ? "" : st.message(), c.error) << c.frequency << " " << c.queuelen;
  }
  EXPECT_FALSE(CheckPackageConfig(config::GlobalConfig{}).ok());  // no package section: frequency 0
}

// ---- sendData ----

struct TriesCase {
  const char* name;
  std::deque<bool> results;  // then failing
  bool resendEnabled;
  std::vector<int> tries;
  std::vector<int64_t> bounds;  // pauses drawn
  bool spilled;
};

TEST_F(QueueTest, SendMakesUpToThreeTriesWithPausesAndRetryCounts) {
  const TriesCase cases[] = {
      {"delivered at once", {true}, true, {0}, {}, false},
      {"second try delivers", {false, true}, true, {0, 1}, {5}, false},
      {"third try delivers", {false, false, true}, true, {0, 1, 2}, {5, 30}, false},
      {"all fail, resend on", {}, true, {0, 1, 2}, {5, 30}, true},
      {"all fail, resend off", {}, false, {0, 1, 2}, {5, 30}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uploader_.Script(false, c.results, false);
    Configure([&](config::GlobalConfig& cfg) { cfg.Resender->Enabled = c.resendEnabled; });
    auto rd = Make(10);
    {
      std::lock_guard lock(mu_);
      bounds_.clear();
      stored_.clear();
    }
    const size_t callsBefore = uploader_.Count();
    const int64_t retries = upstream::Stats().TransferRetryNum;
    const auto t0 = clock_.Monotonic();
    agent::testing::LogWindow log;
    rd->sendData();

    auto calls = uploader_.Calls();
    calls.erase(calls.begin(), calls.begin() + callsBefore);
    ASSERT_EQ(calls.size(), c.tries.size());
    for (size_t i = 0; i < calls.size(); ++i) {
      EXPECT_FALSE(calls[i].gray);
      EXPECT_EQ(calls[i].tryNum, c.tries[i]);
      EXPECT_EQ(calls[i].retriesAtCall, retries + static_cast<int64_t>(i));  // +1 before tries 1 and 2
    }
    EXPECT_EQ(Bounds(), c.bounds);
    int64_t paused = 0;
    for (auto b : c.bounds) paused += b - 1;
    EXPECT_EQ(clock_.Monotonic() - t0, seconds(paused));
    EXPECT_EQ(upstream::Stats().TransferRetryNum - retries, static_cast<int64_t>(c.tries.size()) - 1);
    const bool delivered = !c.results.empty() && c.results.back();
    const int64_t fails = static_cast<int64_t>(c.tries.size()) - (delivered ? 1 : 0);
    EXPECT_EQ(backoff_.FailedCount, fails);
    EXPECT_EQ(backoff_.SuccessCount, delivered ? 1 : 0);
    EXPECT_EQ(backoff_.ReqCount, 1);
    ASSERT_EQ(StoredBatches().size(), c.spilled ? 1u : 0u);
    if (c.spilled) {
      EXPECT_EQ(StoredBatches()[0].dir, "/r/main");
    }
    EXPECT_EQ(Count(log.Text(), kMainFail), static_cast<size_t>(fails));
    backoff_.FailedCount = 0;
    backoff_.SuccessCount = 0;
    backoff_.ReqCount = 0;
  }
}

TEST_F(QueueTest, TenFailedSendsOpenAWindowThatSpillsWithoutTrying) {
  shortPauses_ = true;  // no time passes within a send
  uploader_.Script(false, {}, false);
  auto rd = Make(10);  // resend.enabled is false
  int64_t t = 0;       // the tenth send's start
  for (int i = 0; i < 10; ++i) {
    clock_.Advance(seconds(1));
    t = Unix();
    rd->sendData();
  }
  EXPECT_EQ(uploader_.Count(), 30u);
  EXPECT_EQ(backoff_.StartSleepTime, t);
  EXPECT_EQ(backoff_.SleepTime, 30);
  EXPECT_TRUE(StoredBatches().empty());

  clock_.Advance(seconds(29));
  rd->sendData();
  EXPECT_EQ(uploader_.Count(), 30u);  // no try while the window runs
  ASSERT_EQ(StoredBatches().size(), 1u);
  EXPECT_EQ(StoredBatches()[0].dir, "/r/main");

  // At the edge no window runs, and the judgement does not yet count it as passed.
  clock_.Advance(seconds(1));
  for (int i = 0; i < 9; ++i) rd->sendData();
  EXPECT_EQ(uploader_.Count(), 57u);
  EXPECT_EQ(backoff_.ReqCount, 0);
  EXPECT_EQ(backoff_.StartSleepTime, t);
  EXPECT_EQ(backoff_.SleepTime, 30);

  clock_.Advance(seconds(1));
  for (int i = 0; i < 10; ++i) rd->sendData();
  EXPECT_EQ(backoff_.StartSleepTime, t + 31);
  EXPECT_EQ(backoff_.SleepTime, 60);
  EXPECT_EQ(StoredBatches().size(), 1u);
}

TEST_F(QueueTest, AWindowAheadOfAClockSteppedBackEndsAndTheNextOpensFromNow) {
  shortPauses_ = true;
  uploader_.Script(false, {}, false);
  auto rd = Make(10);
  for (int i = 0; i < 10; ++i) rd->sendData();
  const int64_t opened = Unix();
  ASSERT_EQ(backoff_.StartSleepTime, opened);
  ASSERT_EQ(backoff_.SleepTime, 30);

  clock_.Advance(-seconds(3600));
  rd->sendData();
  EXPECT_EQ(uploader_.Count(), 33u) << "tried again at once, not an hour later";
  for (int i = 0; i < 9; ++i) rd->sendData();
  EXPECT_EQ(uploader_.Count(), 60u);
  EXPECT_EQ(backoff_.StartSleepTime, opened - 3600);
  EXPECT_EQ(backoff_.SleepTime, 60);
  rd->sendData();
  EXPECT_EQ(uploader_.Count(), 60u) << "the new window runs";
}

TEST_F(QueueTest, GreyPathTriesApartAndSpillsToItsOwnDirectory) {
  Configure([](config::GlobalConfig& cfg) {
    cfg.Transfer->Gray = "transfergray";
    cfg.Resender->Enabled = true;
  });
  uploader_.Script(true, {}, false);
  auto rd = Make(10);
  const int64_t mainRetries = upstream::Stats().TransferRetryNum;
  const int64_t grayRetries = upstream::Stats().TransferGrayRetryNum;
  agent::testing::LogWindow log;
  rd->sendData();

  auto calls = uploader_.Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_FALSE(calls[0].gray);
  for (int i = 1; i < 4; ++i) {
    EXPECT_TRUE(calls[i].gray);
    EXPECT_EQ(calls[i].retriesAtCall, grayRetries + i - 1);
  }
  EXPECT_EQ(upstream::Stats().TransferGrayRetryNum, grayRetries + 2);
  EXPECT_EQ(upstream::Stats().TransferRetryNum, mainRetries);
  EXPECT_EQ(Bounds(), (std::vector<int64_t>{5, 30}));
  ASSERT_EQ(StoredBatches().size(), 1u);
  EXPECT_EQ(StoredBatches()[0].dir, "/r/gray");
  EXPECT_EQ(backoff_.SuccessCount, 1);
  EXPECT_EQ(backoff_.FailedCount, 0);
  EXPECT_EQ(backoff_.SuccessCountGray, 0);
  EXPECT_EQ(backoff_.FailedCountGray, 3);
  std::string text = log.Text();
  EXPECT_EQ(Count(text, kGrayFail), 3u);
  EXPECT_EQ(Count(text, kMainFail), 0u);
}

TEST_F(QueueTest, RunningWindowsSpillWithoutTriesWhateverResendSays) {
  Configure([](config::GlobalConfig& cfg) { cfg.Transfer->Gray = "transfergray"; });
  auto rd = Make(10);
  const int64_t t = Unix();
  backoff_.ReqCount = 3;
  backoff_.FailedCountGray = 2;
  backoff_.StartSleepTime = t - 10;
  backoff_.SleepTime = 30;
  backoff_.StartSleepTimeGray = t - 59;
  backoff_.SleepTimeGray = 60;
  ::testing::internal::CaptureStdout();
  rd->sendData();
  std::string out = agent::testing::CapturedStdout();
  EXPECT_EQ(uploader_.Count(), 0u);
  auto stored = StoredBatches();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].dir, "/r/main");
  EXPECT_EQ(stored[1].dir, "/r/gray");
  EXPECT_EQ(out, fmt::format("===>[gray] reqNum: 4, success: 0, failed: 2, StartSleepTime: {}, sleep time: 60\n", t - 59));

  // The grey window has run out: grey tries again, the main batch still spills, to the
  // directory of the configuration at the time of this send.
  Configure([](config::GlobalConfig& cfg) {
    cfg.Transfer->Gray = "transfergray";
    cfg.Resender->Datadir = "/r/moved";
  });
  clock_.Advance(seconds(1));
  rd->sendData();
  auto calls = uploader_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].gray);
  stored = StoredBatches();
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[2].dir, "/r/moved");
}

// ---- The consumer and the timer ----

// How long a test waits for something that must not happen: on a loaded two-core machine a thread
// free to run can go without a core for tens of milliseconds, and would not show a fault in less.
constexpr std::chrono::milliseconds kQuiet{200};

TEST_F(QueueTest, ConsumerSendsEachFullBatchInOrder) {
  Configure([](config::GlobalConfig& cfg) { cfg.Package->Size = 3; });
  auto rd = Make(100);
  rd->StoreMetricValue(100);
  for (int i = 0; i < 7; ++i) rd->AddData(P("m" + std::to_string(i)));
  // The send clears the pending count after the call has returned.
  ASSERT_TRUE(Eventually([&] { return uploader_.Count() == 2 && rd->Pending() == 0; }));
  auto calls = uploader_.Calls();
  EXPECT_EQ(calls[0].metrics, Names({"m0", "m1", "m2"}));
  EXPECT_EQ(calls[1].metrics, Names({"m3", "m4", "m5"}));
  EXPECT_EQ(calls[1].tryNum, 0);
  // The last one cannot fill a batch: it waits in the queue for the timer.
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(rd->Queued(), 1);
  EXPECT_EQ(rd->Pending(), 0);
  EXPECT_EQ(Bounds().at(0), 10);  // the consumer's start pause
}

TEST_F(QueueTest, PackageSizeOneOrLessSendsEveryPoint) {
  for (int64_t size : {1, 0, -4}) {
    SCOPED_TRACE(size);
    Configure([&](config::GlobalConfig& cfg) { cfg.Package->Size = size; });
    const size_t before = uploader_.Count();
    auto rd = Make(100);
    rd->StoreMetricValue(100);
    for (const char* m : {"a", "b", "c"}) rd->AddData(P(m));
    ASSERT_TRUE(Eventually([&] { return uploader_.Count() == before + 3; }));
    auto calls = uploader_.Calls();
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(calls[before + i].metrics, std::vector<std::string>{std::string(1, char('a' + i))});
    EXPECT_TRUE(Eventually([&] { return rd->Pending() == 0; }));  // cleared once the last send returns
  }
}

TEST_F(QueueTest, FailedBatchIsSpilledWholeAndTheNextStartsEmpty) {
  shortPauses_ = true;
  Configure([](config::GlobalConfig& cfg) {
    cfg.Package->Size = 2;
    cfg.Resender->Enabled = true;
  });
  uploader_.Script(false, {}, false);
  auto rd = Make(10);
  rd->StoreMetricValue(10);
  for (const char* m : {"a", "b", "c"}) rd->AddData(P(m));
  ASSERT_TRUE(Eventually([&] { return StoredBatches().size() == 1 && rd->Queued() == 1; }));
  EXPECT_EQ(StoredBatches()[0].dir, "/r/main");
  EXPECT_EQ(StoredBatches()[0].metrics, Names({"a", "b"}));
  for (const auto& c : uploader_.Calls()) EXPECT_EQ(c.metrics, Names({"a", "b"}));
  EXPECT_EQ(uploader_.Count(), 3u);
}

TEST_F(QueueTest, ConsumerTakesNothingDuringItsStartPause) {
  Configure([](config::GlobalConfig& cfg) { cfg.Package->Size = 2; });
  GateClock gate;
  auto rd = Make(100, gate);
  rd->StoreMetricValue(100);
  ASSERT_TRUE(Eventually([&] { return gate.Sleepers() == 1; }));
  rd->AddData(P("a"));
  rd->AddData(P("b"));
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(rd->Queued(), 2);
  EXPECT_EQ(rd->Pending(), 0);
  EXPECT_EQ(uploader_.Count(), 0u);
  ::testing::internal::CaptureStdout();
  gate.Tick();
  ASSERT_TRUE(Eventually([&] { return uploader_.Count() == 1; }));
  EXPECT_EQ(uploader_.Calls()[0].metrics, Names({"a", "b"}));
  EXPECT_EQ(agent::testing::CapturedStdout(), "[cache][PackageDataTimer] start consumer data.\n");
  EXPECT_EQ(gate.Monotonic().time_since_epoch(), seconds(9));
}

TEST_F(QueueTest, FullQueueHoldsProducersUntilTheConsumerTakes) {
  Configure([](config::GlobalConfig& cfg) { cfg.Package->Size = 1; });
  auto rd = Make(2);
  rd->AddData(P("a"));
  rd->AddData(P("b"));
  std::atomic<bool> done{false};
  std::thread producer([&] {
    rd->AddData(P("c"));
    done = true;
  });
  std::this_thread::sleep_for(kQuiet);
  EXPECT_FALSE(done);
  EXPECT_EQ(rd->Queued(), 2);
  rd->StoreMetricValue(2);
  EXPECT_TRUE(Eventually([&] { return done.load(); }));
  producer.join();
  ASSERT_TRUE(Eventually([&] { return uploader_.Count() == 3; }));
  auto calls = uploader_.Calls();
  EXPECT_EQ(calls[0].metrics, Names({"a"}));
  EXPECT_EQ(calls[1].metrics, Names({"b"}));
  EXPECT_EQ(calls[2].metrics, Names({"c"}));
}

TEST_F(QueueTest, StopReleasesAWaitingProducer) {
  auto rd = Make(1);
  rd->AddData(P("a"));
  std::atomic<bool> done{false};
  std::thread producer([&] {
    rd->AddData(P("b"));
    done = true;
  });
  std::this_thread::sleep_for(kQuiet);
  EXPECT_FALSE(done);
  rd->Stop();
  EXPECT_TRUE(Eventually([&] { return done.load(); }));
  producer.join();
  EXPECT_EQ(uploader_.Count(), 0u);
}

TEST_F(QueueTest, CapacityZeroDropsEveryPointWithoutDeadlock) {
  auto rd = Make(0);
  agent::testing::LogWindow log;
  std::atomic<int> returned{0};
  // A rendezvous: before the consumer runs, the hand-over waits.
  std::thread early([&] {
    rd->AddData(P("early"));
    ++returned;
  });
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(returned, 0);
  rd->StoreMetricValue(0);
  std::vector<std::thread> producers;
  for (int t = 0; t < 3; ++t)
    producers.emplace_back([&] {
      for (int i = 0; i < 50; ++i) rd->AddData(P("p"));
      ++returned;
    });
  ASSERT_TRUE(Eventually([&] { return returned == 4; }));
  early.join();
  for (auto& p : producers) p.join();
  ASSERT_TRUE(Eventually([&] { return Count(log.Text(), kExceed) >= 151; }));
  EXPECT_EQ(Count(log.Text(), kExceed), 151u);
  EXPECT_EQ(uploader_.Count(), 0u);
  EXPECT_EQ(rd->Pending(), 0);
}

TEST_F(QueueTest, ManyProducersLoseNothingAndKeepEachOnesOrder) {
  constexpr int kThreads = 4, kEach = 5000;
  auto rd = Make(64);  // package.size 100
  rd->StoreMetricValue(64);
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t)
    producers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) rd->AddData(P(std::to_string(t) + "-" + std::to_string(i)));
    });
  for (auto& p : producers) p.join();
  ASSERT_TRUE(Eventually([&] { return uploader_.Count() == kThreads * kEach / 100; }));
  std::vector<int> next(kThreads, 0);
  for (const auto& c : uploader_.Calls()) {
    ASSERT_EQ(c.metrics.size(), 100u);
    for (const auto& m : c.metrics) {
      int t = std::stoi(m.substr(0, m.find('-')));
      EXPECT_EQ(std::stoi(m.substr(m.find('-') + 1)), next[t]++);
    }
  }
  EXPECT_EQ(next, std::vector<int>(kThreads, kEach));
}

// ---- The hand-over of a whole pass ----

// Metric names past the short-string buffer, so that moving them through the ring moves heap text.
std::vector<funcs::Point> Pass(const std::string& prefix, int n) {
  std::vector<funcs::Point> pass;
  for (int i = 0; i < n; ++i) pass.push_back(P(fmt::format("{}-pass-point-{:05}", prefix, i)));
  return pass;
}

std::vector<std::string> Sent(FakeUploader& uploader) {
  std::vector<std::string> out;
  for (const auto& c : uploader.Calls()) out.insert(out.end(), c.metrics.begin(), c.metrics.end());
  return out;
}

TEST_F(QueueTest, PassGoesInWholeAndInOrderThroughAFullQueue) {
  Configure([](config::GlobalConfig& cfg) { cfg.Package->Size = 50; });
  auto rd = Make(8);  // far smaller than the pass
  auto pass = Pass("single", 1000);
  std::atomic<bool> done{false};
  std::thread producer([&] {
    rd->AddPass(pass);
    done = true;
  });
  ASSERT_TRUE(Eventually([&] { return rd->Queued() == 8; }));
  std::this_thread::sleep_for(kQuiet);
  EXPECT_FALSE(done);  // waits for room, as AddData does
  rd->StoreMetricValue(8);
  ASSERT_TRUE(Eventually([&] { return done.load(); }));
  producer.join();
  ASSERT_TRUE(Eventually([&] { return uploader_.Count() == 20; }));
  auto want = Pass("single", 1000);
  std::vector<std::string> names;
  for (const auto& p : want) names.push_back(p.metric());
  EXPECT_EQ(Sent(uploader_), names);
  for (const auto& c : uploader_.Calls()) EXPECT_EQ(c.metrics.size(), 50u);
  EXPECT_TRUE(Eventually([&] { return rd->Pending() == 0; }));  // cleared once the last send returns
}

TEST_F(QueueTest, PassesAndSinglePointsOfManyProducersKeepEachOnesOrder) {
  constexpr int kThreads = 4, kPasses = 10, kEach = 250;
  auto rd = Make(64);  // package.size 100
  rd->StoreMetricValue(64);
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t)
    producers.emplace_back([&, t] {
      for (int n = 0; n < kPasses; ++n) {
        // Every other producer hands its points over one by one, the rest a pass at a time.
        auto pass = Pass(fmt::format("{}-{:02}", t, n), kEach);
        if (t % 2) {
          for (auto& p : pass) rd->AddData(std::move(p));
        } else {
          rd->AddPass(pass);
        }
      }
    });
  for (auto& p : producers) p.join();
  ASSERT_TRUE(Eventually([&] { return uploader_.Count() == kThreads * kPasses * kEach / 100; }));
  std::vector<std::vector<std::string>> got(kThreads);
  for (const auto& m : Sent(uploader_)) got[m[0] - '0'].push_back(m);
  for (int t = 0; t < kThreads; ++t) {
    std::vector<std::string> want;
    for (int n = 0; n < kPasses; ++n)
      for (const auto& p : Pass(fmt::format("{}-{:02}", t, n), kEach)) want.push_back(p.metric());
    EXPECT_EQ(got[t], want) << "producer " << t;
  }
}

TEST_F(QueueTest, PassIntoCapacityZeroMeetsTheConsumerPointByPoint) {
  auto rd = Make(0);
  agent::testing::LogWindow log;
  auto pass = Pass("rendezvous", 200);
  std::atomic<bool> done{false};
  std::thread producer([&] {
    rd->AddPass(pass);
    done = true;
  });
  ASSERT_TRUE(Eventually([&] { return rd->Queued() == 1; }));
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(rd->Queued(), 1);  // one point at a time, never the pass
  EXPECT_FALSE(done);
  rd->StoreMetricValue(0);
  ASSERT_TRUE(Eventually([&] { return done.load(); }));
  producer.join();
  ASSERT_TRUE(Eventually([&] { return Count(log.Text(), kExceed) >= 200; }));
  EXPECT_EQ(Count(log.Text(), kExceed), 200u);
  EXPECT_EQ(uploader_.Count(), 0u);
}

TEST_F(QueueTest, StopReleasesAProducerWaitingInAPass) {
  auto rd = Make(4);
  auto pass = Pass("stopped", 100);
  std::atomic<bool> done{false};
  std::thread producer([&] {
    rd->AddPass(pass);
    done = true;
  });
  ASSERT_TRUE(Eventually([&] { return rd->Queued() == 4; }));
  std::this_thread::sleep_for(kQuiet);
  EXPECT_FALSE(done);
  rd->Stop();
  EXPECT_TRUE(Eventually([&] { return done.load(); }));
  producer.join();
  EXPECT_EQ(rd->Queued(), 4);
  EXPECT_EQ(uploader_.Count(), 0u);
  rd->AddPass(pass);  // once stopped, a pass returns at once
  EXPECT_EQ(rd->Queued(), 4);
}

TEST_F(QueueTest, TimerSendsAPartialBatchAndSkipsAnEmptyOne) {
  shortPauses_ = true;  // the consumer starts at once
  GateClock gate;
  auto rd = Make(100, gate);  // package.size 100
  rd->PackageDataTimer(5);
  ASSERT_TRUE(Eventually([&] { return gate.Sleepers() == 1; }));
  gate.Tick();
  ASSERT_TRUE(Eventually([&] { return gate.Tickets() == 0 && gate.Sleepers() == 1; }));
  EXPECT_EQ(backoff_.ReqCount, 0);  // nothing pending, no send
  EXPECT_EQ(uploader_.Count(), 0u);

  rd->StoreMetricValue(100);
  ASSERT_TRUE(Eventually([&] { return rd->Consuming(); }));
  for (const char* m : {"a", "b", "c"}) rd->AddData(P(m));
  // Too few to fill a batch: they wait in the queue, and the tick takes them.
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(rd->Queued(), 3);
  EXPECT_EQ(rd->Pending(), 0);
  gate.Tick();
  ASSERT_TRUE(Eventually([&] { return uploader_.Count() == 1; }));
  EXPECT_EQ(uploader_.Calls()[0].metrics, Names({"a", "b", "c"}));
  EXPECT_TRUE(Eventually([&] { return rd->Pending() == 0; }));
  EXPECT_EQ(gate.Monotonic().time_since_epoch(), seconds(10));  // two periods of 5 s
}

// ---- When the consumer wakes ----

TEST_F(QueueTest, PassesThatFillNoBatchWaitInTheQueueWithoutWakingTheConsumer) {
  shortPauses_ = true;  // the consumer starts at once
  auto rd = Make(10000);  // package.size 100
  rd->StoreMetricValue(10000);
  ASSERT_TRUE(Eventually([&] { return rd->Consuming(); }));
  // Thirty passes of three points, as collect tasks at a 1-s interval hand them over.
  for (int n = 0; n < 30; ++n) {
    auto pass = Pass(fmt::format("{:02}", n), 3);
    rd->AddPass(pass);
  }
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(rd->ConsumerWakes(), 0u);
  EXPECT_EQ(rd->Queued(), 90);
  EXPECT_EQ(rd->Pending(), 0);
  // The pass that fills the batch wakes it once; the batch keeps the queue's order.
  auto last = Pass("30", 13);
  rd->AddPass(last);
  ASSERT_TRUE(Eventually([&] { return uploader_.Count() == 1 && rd->Queued() == 3; }));
  EXPECT_EQ(rd->ConsumerWakes(), 1u);
  std::vector<std::string> want;
  for (int n = 0; n < 30; ++n)
    for (const auto& p : Pass(fmt::format("{:02}", n), 3)) want.push_back(p.metric());
  for (const auto& p : Pass("30", 10)) want.push_back(p.metric());
  EXPECT_EQ(uploader_.Calls()[0].metrics, want);
  // Told once the send has returned, which is after the peer has the call.
  EXPECT_TRUE(Eventually([&] { return rd->Pending() == 0; }));
}

// ---- The stop ----

// An uploader whose calls wait until released (then answer `ok`) or cancelled (then fail).
class HeldUploader : public Uploader {
 public:
  common::Status Update(Batch& points, int) override { return Hold(false, points); }
  common::Status UpdateGary(Batch& points) override { return Hold(true, points); }
  void Cancel() override {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    cv_.notify_all();
  }
  void Release(bool ok) {
    std::lock_guard lock(mu_);
    released_ = true;
    ok_ = ok;
    cv_.notify_all();
  }
  int Waiting() {
    std::lock_guard lock(mu_);
    return waiting_;
  }
  std::vector<std::pair<bool, size_t>> Calls() {  // grey, points
    std::lock_guard lock(mu_);
    return calls_;
  }
  bool cancelled() {
    std::lock_guard lock(mu_);
    return cancelled_;
  }

 private:
  common::Status Hold(bool gray, const Batch& points) {
    std::unique_lock lock(mu_);
    calls_.emplace_back(gray, points.size());
    ++waiting_;
    cv_.wait(lock, [&] { return released_ || cancelled_; });
    --waiting_;
    if (cancelled_) return common::Status::Error("cancelled");
    return ok_ ? common::Status::Ok() : common::Status::Error("refused");
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false, cancelled_ = false, ok_ = false;
  int waiting_ = 0;
  std::vector<std::pair<bool, size_t>> calls_;
};

std::vector<std::string> Metrics(const std::string& prefix, int n) {
  std::vector<std::string> out;
  for (const auto& p : Pass(prefix, n)) out.push_back(p.metric());
  return out;
}

struct SpillCase {
  const char* name;
  bool resend;
  std::string gray;
  std::vector<std::string> dirs;  // where the held points go
  int64_t dropped;
};

TEST_F(QueueTest, StopWritesQueueAndPendingBatchAsAFailedSend) {
  shortPauses_ = true;
  const SpillCase cases[] = {
      {"main only", true, "", {"/r/main"}, 0},
      {"main and grey", true, "transfergray", {"/r/main", "/r/gray"}, 0},
      {"resend disabled", false, "transfergray", {}, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Configure([&](config::GlobalConfig& cfg) {
      cfg.Resender->Enabled = c.resend;
      cfg.Transfer->Gray = c.gray;
    });
    ClearStored();
    auto rd = Make(4);  // package.size 100: the ten points fill no batch
    rd->StoreMetricValue(4);
    ASSERT_TRUE(Eventually([&] { return rd->Consuming(); }));
    // Ten points through a queue of four: the consumer takes them into the pending batch only
    // while the producer waits for room, so at the stop some are pending and the rest queued.
    auto pass = Pass("held-at-stop", 10);
    rd->AddPass(pass);
    ASSERT_TRUE(Eventually([&] { return rd->Queued() + rd->Pending() == 10; }));
    ASSERT_GT(rd->Pending(), 0);
    ASSERT_GT(rd->Queued(), 0);
    // The lock-free figure that the stop's alarm reports agrees once the queue is still.
    EXPECT_TRUE(Eventually([&] { return rd->HeldNow() == 10; })) << rd->HeldNow();
    agent::testing::LogWindow log;
    const size_t calls = uploader_.Count();
    EXPECT_EQ(rd->StopAndSpill(std::chrono::steady_clock::now() + seconds(5)), c.dropped);
    EXPECT_EQ(uploader_.Count(), calls);  // nothing is tried
    auto stored = StoredBatches();
    ASSERT_EQ(stored.size(), c.dirs.size());
    for (size_t i = 0; i < stored.size(); ++i) {
      EXPECT_EQ(stored[i].dir, c.dirs[i]);
      EXPECT_EQ(stored[i].metrics, Metrics("held-at-stop", 10));
    }
    EXPECT_EQ(rd->Held(), 0);
    EXPECT_EQ(rd->HeldNow(), 0);
    const std::string text = log.Text();
    EXPECT_EQ(Count(text, "[cache][StopAndSpill] resend disabled, 10 points dropped"), c.resend ? 0u : 1u) << text;
    // Points handed over after the stop are not taken.
    rd->AddData(P("late"));
    EXPECT_EQ(rd->Queued(), 0);
  }
}

// At a stop during an outage the collect tasks wait for room: their passes are written with the
// queue, as is a pass still being collected when the stop began, and no pass begins afterwards.
TEST_F(QueueTest, StopWritesThePassesThatWaitForRoomOrAreUnderWay) {
  shortPauses_ = true;
  const SpillCase cases[] = {
      {"resend enabled", true, "", {"/r/main"}, 0},
      {"resend disabled", false, "", {}, 33},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Configure([&](config::GlobalConfig& cfg) { cfg.Resender->Enabled = c.resend; });
    ClearStored();
    auto rd = Make(8);  // no consumer: the queue stays full
    std::vector<std::thread> waiting;
    std::atomic<int> begun{0};
    for (int t = 0; t < 2; ++t)
      waiting.emplace_back([&, t] {
        ASSERT_TRUE(rd->BeginPass());
        ++begun;
        auto pass = Pass(fmt::format("waiting-{}", t), 10);
        rd->AddPass(pass);
        rd->EndPass();
      });
    // Both passes have begun before the stop, which refuses a pass that begins after it; one of
    // them alone fills the queue.
    ASSERT_TRUE(Eventually([&] { return begun == 2 && rd->Queued() == 8; }));
    ASSERT_TRUE(rd->BeginPass());  // a pass whose collectors still run at the stop
    agent::testing::LogWindow log;
    int64_t dropped = -1;
    std::thread stop([&] { dropped = rd->StopAndSpill(std::chrono::steady_clock::now() + seconds(30)); });
    ASSERT_TRUE(Eventually([&] { return rd->Stopping() && rd->Queued() == 20; }));
    EXPECT_FALSE(rd->BeginPass());  // nothing is collected after the stop began
    auto underWay = Pass("under-way", 13);
    rd->AddPass(underWay);
    rd->EndPass();
    stop.join();
    for (auto& w : waiting) w.join();
    EXPECT_EQ(dropped, c.dropped);
    EXPECT_EQ(uploader_.Count(), 0u);
    std::vector<std::string> all;
    for (const auto& s : StoredBatches()) {
      EXPECT_EQ(s.dir, "/r/main");
      all.insert(all.end(), s.metrics.begin(), s.metrics.end());
    }
    // Each pass whole and in its own order; the waiting ones before the one that came later.
    std::vector<std::string> want;
    if (c.resend) {
      std::vector<std::string> w0 = Metrics("waiting-0", 10), w1 = Metrics("waiting-1", 10);
      std::map<char, std::vector<std::string>> byPass;
      for (const auto& m : all) byPass[m[8]].push_back(m);
      EXPECT_EQ(byPass['0'], w0);
      EXPECT_EQ(byPass['1'], w1);
      ASSERT_EQ(all.size(), 33u);
      EXPECT_EQ(std::vector<std::string>(all.end() - 13, all.end()), Metrics("under-way", 13));
    } else {
      EXPECT_TRUE(all.empty());
    }
    EXPECT_EQ(Count(log.Text(), "[cache][StopAndSpill] resend disabled, 33 points dropped"), c.resend ? 0u : 1u);
    EXPECT_EQ(rd->Held(), 0);
  }
}

// A pass that never hands over (a collector stuck in the kernel) holds the stop up only until the
// send deadline: the queue is written without it, and its points come too late to go in.
TEST_F(QueueTest, StopWaitsForAPassUnderWayOnlyUntilTheSendDeadline) {
  Configure([](config::GlobalConfig& cfg) { cfg.Resender->Enabled = true; });
  auto rd = Make(100);
  auto queued = Pass("queued-before-the-stop", 5);
  rd->AddPass(queued);
  ASSERT_TRUE(rd->BeginPass());
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(rd->StopAndSpill(t0 + std::chrono::milliseconds(300)), 0);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, seconds(5));
  ASSERT_EQ(StoredBatches().size(), 1u);
  EXPECT_EQ(StoredBatches()[0].metrics, Metrics("queued-before-the-stop", 5));
  auto late = Pass("late", 4);
  rd->AddPass(late);
  rd->EndPass();
  EXPECT_EQ(rd->Queued(), 0);
  EXPECT_EQ(StoredBatches().size(), 1u);
}

// A pass that hands over after the queue was written (a collector in a call that the stop cannot
// cut short) is waited for a little longer, and its points are counted in the stop's WARN line,
// whether resend is on or off.
TEST_F(QueueTest, StopCountsThePointsOfAPassThatHandsOverAfterTheQueueWasWritten) {
  struct Case {
    const char* name;
    bool resend;
    int64_t dropped;
    const char* line;
  } cases[] = {
      {"resend enabled", true, 4, "[cache][StopAndSpill] 4 points dropped"},
      {"resend disabled", false, 9, "[cache][StopAndSpill] resend disabled, 9 points dropped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Configure([&](config::GlobalConfig& cfg) { cfg.Resender->Enabled = c.resend; });
    ClearStored();
    auto rd = Make(100);
    auto queued = Pass("queued-before-the-stop", 5);
    rd->AddPass(queued);
    ASSERT_TRUE(rd->BeginPass());
    agent::testing::LogWindow log;
    const auto t0 = std::chrono::steady_clock::now();
    int64_t dropped = -1;
    std::thread stop([&] { dropped = rd->StopAndSpill(t0 + std::chrono::milliseconds(200), t0 + seconds(60)); });
    // Well after the send deadline, when the queue has been written.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    auto late = Pass("too-late-for-the-files", 4);
    rd->AddPass(late);
    rd->EndPass();
    stop.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, seconds(30));  // not held to the late deadline
    EXPECT_EQ(dropped, c.dropped);
    const auto stored = StoredBatches();
    ASSERT_EQ(stored.size(), c.resend ? 1u : 0u);
    if (c.resend) {
      EXPECT_EQ(stored[0].metrics, Metrics("queued-before-the-stop", 5));
    }
    const std::string text = log.Text();
    EXPECT_EQ(Count(text, c.line), 1u) << text;
    EXPECT_EQ(Count(text, "points dropped"), 1u) << text;
  }
}

TEST_F(QueueTest, StopCutsARetryPauseShortAndWritesTheBatchAsFailed) {
  Configure([](config::GlobalConfig& cfg) {
    cfg.Package->Size = 2;
    cfg.Resender->Enabled = true;
    cfg.Transfer->Gray = "transfergray";
  });
  uploader_.Script(false, {}, false);
  GateClock gate;  // the pause after the failed try waits for a Tick that never comes
  Deps deps{&gate, &holder_, &uploader_, [](int64_t n) { return n == 10 ? int64_t{0} : n - 1; }};
  // On the heap: a mutex that dies on the stack stays known to the thread sanitizer, which
  // takes the next one at its address for it and reports lock-order cycles that never were.
  auto rd = std::make_unique<ReceiveData>(100, deps, Recording(), backoff_);
  rd->StoreMetricValue(100);
  rd->AddData(P("a"));
  rd->AddData(P("b"));
  ASSERT_TRUE(Eventually([&] { return gate.Sleepers() == 1 && uploader_.Count() == 1; }));
  rd->AddData(P("queued"));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(rd->StopAndSpill(t0 + seconds(5)), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, seconds(2));
  EXPECT_EQ(uploader_.Count(), 1u);  // no try after the stop, on either path
  auto stored = StoredBatches();
  // The batch in the send, as failed on both paths, then the queued point.
  ASSERT_EQ(stored.size(), 4u);
  EXPECT_EQ(stored[0].dir, "/r/main");
  EXPECT_EQ(stored[0].metrics, Names({"a", "b"}));
  EXPECT_EQ(stored[1].dir, "/r/gray");
  EXPECT_EQ(stored[1].metrics, Names({"a", "b"}));
  EXPECT_EQ(stored[2].dir, "/r/main");
  EXPECT_EQ(stored[2].metrics, Names({"queued"}));
  EXPECT_EQ(stored[3].dir, "/r/gray");
  EXPECT_EQ(stored[3].metrics, Names({"queued"}));
}

struct InFlightCase {
  const char* name;
  bool answerInTime;  // the send in flight is answered before its deadline
  bool ok;            // and delivered
  bool resend;
  std::vector<std::string> dirs;  // where the batch in flight goes
  int64_t dropped;
};

TEST_F(QueueTest, SendInFlightAtTheStopGetsItsOwnDeadline) {
  const InFlightCase cases[] = {
      {"delivered in time: grey only", true, true, true, {"/r/gray"}, 0},
      {"refused in time: both", true, false, true, {"/r/main", "/r/gray"}, 0},
      {"cancelled at its deadline: both", false, false, true, {"/r/main", "/r/gray"}, 0},
      {"cancelled, resend disabled: dropped", false, false, false, {}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Configure([&](config::GlobalConfig& cfg) {
      cfg.Package->Size = 3;
      cfg.Resender->Enabled = c.resend;
      cfg.Transfer->Gray = "transfergray";
    });
    ClearStored();
    HeldUploader held;
    Deps deps{&clock_, &holder_, &held, [](int64_t) { return int64_t{0}; }};
    auto rd = std::make_unique<ReceiveData>(100, deps, Recording(), backoff_);  // on the heap, as above
    rd->StoreMetricValue(100);
    auto pass = Pass("in-flight", 3);
    rd->AddPass(pass);
    ASSERT_TRUE(Eventually([&] { return held.Waiting() == 1; }));
    agent::testing::LogWindow log;
    // A send that must be answered in time gets a deadline far past its answer, which no loaded
    // machine reaches; one never answered gets a short one, which the stop waits out.
    const auto allowed = c.answerInTime ? std::chrono::milliseconds(seconds(60)) : std::chrono::milliseconds(300);
    std::atomic<bool> stopping{false};
    std::thread answer;
    // The answer comes after the stop has begun: a send answered before it would go on to grey.
    if (c.answerInTime)
      answer = std::thread([&] {
        while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        held.Release(c.ok);
      });
    const auto t0 = std::chrono::steady_clock::now();
    stopping = true;
    EXPECT_EQ(rd->StopAndSpill(t0 + allowed), c.dropped);
    const auto took = std::chrono::steady_clock::now() - t0;
    if (answer.joinable()) answer.join();
    EXPECT_EQ(held.cancelled(), !c.answerInTime);
    if (c.answerInTime) {
      EXPECT_LT(took, seconds(30));  // the stop goes on with the answer, not at the deadline
    } else {
      EXPECT_GE(took, std::chrono::milliseconds(300));
      EXPECT_LT(took, seconds(3));
    }
    ASSERT_EQ(held.Calls().size(), 1u);  // the one in flight; no try after it
    EXPECT_FALSE(held.Calls()[0].first);
    auto stored = StoredBatches();
    ASSERT_EQ(stored.size(), c.dirs.size());
    for (size_t i = 0; i < stored.size(); ++i) {
      EXPECT_EQ(stored[i].dir, c.dirs[i]);
      EXPECT_EQ(stored[i].metrics, Metrics("in-flight", 3));
    }
    EXPECT_EQ(log.Text().find("[cache][StopAndSpill] resend disabled, 3 points dropped") != std::string::npos, !c.resend);
  }
}

}  // namespace
}  // namespace agent::cache
