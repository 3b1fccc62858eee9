#include "cache/queue.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "common/console.h"
#include "common/duration.h"
#include "log/logger.h"
#include "upstream/stats.h"

namespace agent::cache {

using std::chrono::seconds;

namespace {

// Points the consumer takes per queue-lock acquisition. Large enough that a full queue drains
// in a few acquisitions, small enough that the run held outside the queue stays modest.
constexpr size_t kMaxRun = 4096;

int64_t NextWindow(int64_t cur) {
  if (cur < 30) return 30;
  if (cur < 60) return 60;
  if (cur < 120) return 120;
  return 300;
}

void JudgePath(std::atomic<int64_t>& failed, std::atomic<int64_t>& success, std::atomic<int64_t>& startSleep,
               std::atomic<int64_t>& sleepTime, int64_t startTime) {
  int64_t f = failed.load();
  // A window that has not run out yet, edge included, is left alone; with no window this holds.
  // One that starts ahead of the send has ended (the clock was stepped back since it opened).
  const int64_t opened = startSleep.load();
  if (f <= 0 || !(sleepTime.load() < startTime - opened || opened > startTime)) return;
  int64_t ok = success.load();
  if (f / (f + ok) < FailPercent) {
    startSleep.store(0);
    sleepTime.store(0);
  } else {
    startSleep.store(startTime);
    sleepTime.store(NextWindow(sleepTime.load()));
  }
}

}  // namespace

ReceiveData* ReceiveDataCache = nullptr;

BackoffState& Backoff() {
  static auto* s = new BackoffState();
  return *s;
}

// A start ahead of now says nothing of how long the window has run: counted from it, a window
// would last as long as the wall clock was stepped back. It has ended.
bool WindowRuns(int64_t start, int64_t length, int64_t now) {
  return start > 0 && length > 0 && start <= now && now - start < length;
}

void Judge(BackoffState& s, int64_t startTime) {
  if (s.ReqCount.load() < WindowsCount) return;
  JudgePath(s.FailedCount, s.SuccessCount, s.StartSleepTime, s.SleepTime, startTime);
  JudgePath(s.FailedCountGray, s.SuccessCountGray, s.StartSleepTimeGray, s.SleepTimeGray, startTime);
  s.ReqCount.store(0);
  s.SuccessCount.store(0);
  s.FailedCount.store(0);
  s.SuccessCountGray.store(0);
  s.FailedCountGray.store(0);
}

common::Status CheckPackageConfig(const config::GlobalConfig& cfg) {
  const auto& p = config::Or0(cfg.Package);
  if (p.Frequency < 1)
    return common::Status::Error(fmt::format("package.frequency must be at least 1 second, got {}", p.Frequency));
  if (p.Queuelen < 0)
    return common::Status::Error(fmt::format("package.queuelen must be at least 0, got {}", p.Queuelen));
  return common::Status::Ok();
}

ReceiveData::ReceiveData(int64_t queueLen, Deps deps, StoreFn store, BackoffState& backoff)
    : cap_(std::max<int64_t>(queueLen, 0)), deps_(std::move(deps)), store_(std::move(store)), backoff_(backoff) {}

ReceiveData::~ReceiveData() { Stop(); }

void ReceiveData::AddData(funcs::Point p) { put(&p, 1); }

void ReceiveData::AddPass(std::vector<funcs::Point>& points) { put(points.data(), points.size()); }

void ReceiveData::put(funcs::Point* points, size_t count) {
  const size_t slots = cap_ > 0 ? static_cast<size_t>(cap_) : 1;
  size_t i = 0;
  bool wake = false;  // the consumer is due once this hand-over is in
  std::unique_lock lock(mu_);
  ++producers_;
  while (i < count && !closed_) {
    if (size_ >= slots && !stopped_) {
      ++waitingProducers_;
      // A producer waiting for room is the consumer's business whatever the batch needs.
      if (consumerWaiting_) {
        consumerWaiting_ = false;
        notEmpty_.notify_one();
      }
      notFull_.wait(lock, [&] { return size_ < slots || stopped_; });
      --waitingProducers_;
      continue;
    }
    // From the stop on nothing waits for room: the rest goes in whole, for the stop to write.
    const size_t n = stopped_ ? count - i : std::min(slots - size_, count - i);
    if (size_ + n > ring_.size()) {
      size_t grown = std::max({ring_.size() * 2, size_ + n, size_t{64}});
      if (!stopped_) grown = std::min(grown, slots);
      std::vector<funcs::Point> bigger(grown);
      for (size_t k = 0; k < size_; ++k) bigger[k] = std::move(ring_[(head_ + k) % ring_.size()]);
      ring_ = std::move(bigger);
      head_ = 0;
    }
    size_t tail = head_ + size_;
    if (tail >= ring_.size()) tail -= ring_.size();
    for (size_t k = 0; k < n; ++k) {
      ring_[tail] = std::move(points[i++]);
      if (++tail == ring_.size()) tail = 0;
    }
    size_ += n;
    queued_.store(static_cast<int64_t>(size_), std::memory_order_relaxed);
    pushed_ += n;
    const uint64_t seq = pushed_;
    if (cap_ == 0 && !stopped_) {
      // A rendezvous: each point's hand-over ends when the consumer has it.
      ++waitingProducers_;
      if (consumerWaiting_) {
        consumerWaiting_ = false;
        notEmpty_.notify_one();
      }
      notFull_.wait(lock, [&] { return taken_ >= seq || stopped_; });
      --waitingProducers_;
      continue;
    }
    // Points that cannot fill the batch wait for the timer; only the producer that makes the
    // queue due wakes the consumer, once per sleep.
    if (consumerWaiting_ && consumerDueLocked()) {
      consumerWaiting_ = false;
      if (i == count) {
        wake = true;
      } else {
        notEmpty_.notify_one();
      }
    }
  }
  // Only what comes after the stop has written the queue is left out.
  if (i < count) stopDropped_.fetch_add(static_cast<int64_t>(count - i));
  const bool quiet = --producers_ == 0 && passes_ == 0 && stopped_;
  lock.unlock();
  if (wake) notEmpty_.notify_one();
  if (quiet) quiet_.notify_all();
}

bool ReceiveData::BeginPass() {
  std::lock_guard lock(mu_);
  if (stopped_) return false;
  ++passes_;
  return true;
}

void ReceiveData::EndPass() {
  bool quiet = false;
  {
    std::lock_guard lock(mu_);
    quiet = --passes_ == 0 && producers_ == 0 && stopped_;
  }
  if (quiet) quiet_.notify_all();
}

bool ReceiveData::Stopping() { return stop_.stop_requested(); }

bool ReceiveData::consumerDueLocked() const {
  if (stopped_) return true;
  if (size_ == 0) return false;
  return waitingProducers_ > 0 || static_cast<int64_t>(size_) + pending_.load(std::memory_order_relaxed) >= fill_;
}

int64_t ReceiveData::batchSize() const {
  return std::max<int64_t>(config::Or0(deps_.config->Get()->Package).Size, 1);
}

void ReceiveData::StoreMetricValue(int64_t queueLen) {
  std::lock_guard lock(taskMu_);
  if (consumer_.joinable()) return;
  consumer_ = common::Task("cache-consumer", [this, queueLen](std::stop_token) { consume(stop_.get_token(), queueLen); });
}

void ReceiveData::PackageDataTimer(int64_t interval) {
  std::lock_guard lock(taskMu_);
  if (timer_.joinable()) return;
  timer_ = common::Task("cache-timer", [this, interval](std::stop_token) { tick(stop_.get_token(), interval); });
}

void ReceiveData::Stop() {
  stop_.request_stop();
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    closed_ = true;
  }
  notEmpty_.notify_all();
  notFull_.notify_all();
  std::lock_guard lock(taskMu_);
  consumer_.Stop();
  timer_.Stop();
}

int64_t ReceiveData::StopAndSpill(std::chrono::steady_clock::time_point sendDeadline,
                                  std::chrono::steady_clock::time_point lateDeadline) {
  stop_.request_stop();
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  notEmpty_.notify_all();
  notFull_.notify_all();

  // Passes under way at the stop, and producers that waited for room, put their points in; the
  // commands they wait for are being ended beside this. They have what the send in flight has.
  {
    std::unique_lock lock(mu_);
    quiet_.wait_until(lock, sendDeadline, [&] { return passes_ == 0 && producers_ == 0; });
  }

  // A send in flight holds the batch lock; it has until the deadline. Asked for in short steps:
  // the timed lock of the library goes through a call the thread sanitizer does not see.
  std::unique_lock batch(batchMu_, std::defer_lock);
  while (!batch.try_lock() && std::chrono::steady_clock::now() < sendDeadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (!batch.owns_lock()) {
    // The sender finds its call failed, makes no further try and writes its batch as failed.
    deps_.uploader->Cancel();
    batch.lock();
  }
  {
    // From here the queue takes nothing more, so that what it holds is all written.
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  takeLocked(-1, true);
  const int64_t n = items_.size();
  auto cfg = deps_.config->Get();
  const auto& rs = config::Or0(cfg->Resender);
  const int64_t now = deps_.clock->UnixSeconds();
  // Where a send whose tries all failed on both paths would write the batch.
  const bool toMain = WindowRuns(backoff_.StartSleepTime.load(), backoff_.SleepTime.load(), now) || rs.Enabled;
  const bool toGray = WindowRuns(backoff_.StartSleepTimeGray.load(), backoff_.SleepTimeGray.load(), now) ||
                      (!config::Or0(cfg->Transfer).Gray.empty() && rs.Enabled);
  if (n > 0 && toMain) store_(rs.Datadir, items_);
  if (n > 0 && toGray) store_(rs.Datadirgray, items_);
  items_.Clear();
  pending_.store(0, std::memory_order_relaxed);
  batch.unlock();
  // A pass that was still collecting (a call that the stop cannot cut short) hands over too
  // late to be written; it is waited for a little longer, so that its points are counted.
  {
    std::unique_lock lock(mu_);
    quiet_.wait_until(lock, lateDeadline, [&] { return passes_ == 0 && producers_ == 0; });
  }
  const int64_t dropped = stopDropped_.load() + (toMain ? 0 : n);
  if (!rs.Enabled) {
    cvlog::WARNF("[cache][StopAndSpill] resend disabled, {} points dropped", dropped);
  } else if (dropped > 0) {
    cvlog::WARNF("[cache][StopAndSpill] {} points dropped", dropped);
  }
  return dropped;
}

int64_t ReceiveData::Queued() {
  std::lock_guard lock(mu_);
  return static_cast<int64_t>(size_);
}

bool ReceiveData::Consuming() {
  std::lock_guard lock(mu_);
  return consuming_;
}

void ReceiveData::consume(std::stop_token stop, int64_t queueLen) {
  if (!deps_.clock->SleepFor(stop, seconds(deps_.randInt(10)))) return;
  common::ConsoleOut("[cache][PackageDataTimer] start consumer data.\n");
  {
    std::lock_guard lock(mu_);
    queueLen_ = queueLen;
    consuming_ = true;
  }
  for (;;) {
    const int64_t fill = batchSize();
    {
      std::unique_lock lock(mu_);
      fill_ = fill;
      while (!consumerDueLocked()) {
        consumerWaiting_ = true;
        notEmpty_.wait(lock);
        wakes_.fetch_add(1, std::memory_order_relaxed);
      }
      consumerWaiting_ = false;
      if (stopped_) return;
    }
    int64_t start = 0;
    {
      std::unique_lock batch(batchMu_);
      // What is held now is the stop's to write.
      if (stop.stop_requested()) return;
      takeLocked(std::max<int64_t>(fill - items_.size(), 0), false);
      if (items_.size() < fill) continue;
      start = sendLocked();
    }
    Judge(backoff_, start);
  }
}

void ReceiveData::takeLocked(int64_t want, bool keepAll) {
  int64_t kept = 0;
  for (;;) {
    size_t n = 0, k = 0;
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      if (!keepAll && !consuming_) return;
      size_t room = std::min(size_, kMaxRun);
      if (want >= 0) room = std::min(room, static_cast<size_t>(want - kept));
      if (run_.size() < room) run_.resize(std::min(std::max(room, run_.size() * 2), kMaxRun));
      // Kept points stop the take at `want`; dropped ones do not count.
      while (size_ > 0 && n < kMaxRun && (want < 0 || kept + static_cast<int64_t>(k) < want)) {
        funcs::Point& p = ring_[head_];
        if (++head_ == ring_.size()) head_ = 0;
        --size_;
        ++n;
        // What the queue holds behind this point decides: a queue that is still at capacity
        // (always so for a capacity of 0) means the point is dropped.
        if (keepAll || static_cast<int64_t>(size_) < queueLen_) {
          run_[k++] = std::move(p);
        } else {
          dropped_.push_back(std::move(p));
        }
      }
      taken_ += n;
      // The batch as it is about to be, so that producers weigh what the queue can fill.
      pending_.store(items_.size() + static_cast<int64_t>(k), std::memory_order_relaxed);
      queued_.store(static_cast<int64_t>(size_), std::memory_order_relaxed);
      wake = n > 0 && waitingProducers_ > 0;
    }
    if (wake) notFull_.notify_all();
    for (size_t i = 0; i < dropped_.size(); ++i) cvlog::ERROR("[cache][StoreMetricValue] receiveQueue len exceed!");
    dropped_.clear();
    for (size_t i = 0; i < k; ++i) items_.Add(std::move(run_[i]));
    kept += static_cast<int64_t>(k);
    if (n < kMaxRun || (want >= 0 && kept >= want)) return;
  }
}

void ReceiveData::sendData() { send(false); }

void ReceiveData::send(bool takeQueued) {
  int64_t start = 0;
  {
    std::lock_guard lock(batchMu_);
    if (takeQueued) {
      if (stop_.stop_requested()) return;
      takeLocked(std::max<int64_t>(batchSize() - items_.size(), 0), false);
    }
    start = sendLocked();
  }
  Judge(backoff_, start);
}

int64_t ReceiveData::sendLocked() {
  const int64_t start = deps_.clock->UnixSeconds();
  backoff_.ReqCount.fetch_add(1);
  auto cfg = deps_.config->Get();
  const auto& rs = config::Or0(cfg->Resender);
  const auto& tr = config::Or0(cfg->Transfer);

  if (WindowRuns(backoff_.StartSleepTime.load(), backoff_.SleepTime.load(), start)) {
    store_(rs.Datadir, items_);
  } else if (!tryPath(false)) {
    if (rs.Enabled) {
      store_(rs.Datadir, items_);
    } else if (stop_.stop_requested()) {
      stopDropped_.fetch_add(items_.size());
    }
  }

  if (WindowRuns(backoff_.StartSleepTimeGray.load(), backoff_.SleepTimeGray.load(), start)) {
    common::ConsoleOut(fmt::format("===>[gray] reqNum: {}, success: {}, failed: {}, StartSleepTime: {}, sleep time: {}\n",
                                   backoff_.ReqCount.load(), backoff_.SuccessCountGray.load(),
                                   backoff_.FailedCountGray.load(), backoff_.StartSleepTimeGray.load(),
                                   backoff_.SleepTimeGray.load()));
    store_(rs.Datadirgray, items_);
  } else if (!tr.Gray.empty() && !tryPath(true) && rs.Enabled) {
    store_(rs.Datadirgray, items_);
  }

  // The batch is gone whatever happened to it. Emptied in place: its elements are kept for the
  // next points, so that no point memory is freed on this thread.
  items_.Clear();
  pending_.store(0, std::memory_order_relaxed);
  return start;
}

bool ReceiveData::tryPath(bool gray) {
  auto& stats = upstream::Stats();
  auto& retries = gray ? stats.TransferGrayRetryNum : stats.TransferRetryNum;
  for (int t = 0; t < 3; ++t) {
    // From the stop on no try is made: the batch goes where a failed one goes.
    if (stop_.stop_requested()) return false;
    if (t > 0) {
      retries.fetch_add(1);
      pause(t == 1 ? 5 : 30);
      if (stop_.stop_requested()) return false;
    }
    common::Status st = gray ? deps_.uploader->UpdateGary(items_) : deps_.uploader->Update(items_, t);
    if (st.ok()) {
      // Points left out stay out whatever the tries, but a send without them is no delivery
      // that may clear a window: a server can refuse them all.
      if (!st.IsPartial()) (gray ? backoff_.SuccessCountGray : backoff_.SuccessCount).fetch_add(1);
      return true;
    }
    (gray ? backoff_.FailedCountGray : backoff_.FailedCount).fetch_add(1);
    if (gray) {
      cvlog::ERROR("[grpc][sendData] sender to transfer gray failed, retry ", t);
    } else {
      cvlog::ERROR("[cache][sendData] ReceiveData， sender to transfer failed, retry ", t);
    }
  }
  return false;
}

void ReceiveData::pause(int64_t bound) { deps_.clock->SleepFor(stop_.get_token(), seconds(deps_.randInt(bound))); }

void ReceiveData::tick(std::stop_token stop, int64_t interval) {
  const std::chrono::nanoseconds period = common::Seconds(std::max<int64_t>(interval, 1));
  auto next = deps_.clock->Monotonic() + period;
  bool pendingTick = false;  // a tick came while the last send ran
  for (;;) {
    if (!pendingTick && !deps_.clock->SleepUntil(stop, next)) return;
    if (!pendingTick) next += period;
    pendingTick = false;
    if (stop.stop_requested()) return;
    // Read without the batch lock: a tick can find the batch just sent by the consumer and send
    // an empty one, which the main upload counts as delivered. Queued points count once the
    // consumer runs: before that the queue keeps them, as the consumer would.
    bool queued = false;
    {
      std::lock_guard lock(mu_);
      queued = consuming_ && size_ > 0;
    }
    if (queued || pending_.load(std::memory_order_relaxed) > 0) send(true);
    auto now = deps_.clock->Monotonic();
    if (now >= next) {
      // Like a ticker: one missed tick is kept, the rest dropped, the phase unchanged.
      pendingTick = true;
      while (next <= now) next += period;
    }
  }
}

std::unique_ptr<ReceiveData> NewReceiveData(int64_t queueLen, Deps deps, StoreFn store) {
  return std::make_unique<ReceiveData>(queueLen, std::move(deps), std::move(store));
}

}  // namespace agent::cache
