// The metric queue: the collect tasks hand each pass over through AddPass (single points through
// AddData) into a bounded queue; a consumer task moves them into the pending batch and sends it
// once it holds package.size points; a timer task sends whatever is pending every
// package.frequency seconds. A send makes up to three tries per path (main, and grey when
// transfer.gray is set), spills to the resend files and opens back-off windows when a whole
// period of sends failed.
//
// Locking: `mu_` (the queue lock) guards the ring and the wait flags; a pass goes in under one
// acquisition as long as there is room, and wakes a sleeping consumer once; `batchMu_` (the batch
// lock) guards `items_` and makes sends strictly one at a time. The consumer never holds both:
// it takes a run of points under `mu_`, releases it, then appends the run under `batchMu_`. The
// judgement runs after the batch lock is released, on atomics only.
//
// No point is copied on its way: it is swapped into a ring slot, swapped out into the consumer's
// run, swapped into a batch element. After a send the batch is emptied in place, keeping its
// element objects and their string buffers; the next points swap in and those buffers travel
// back through the ring to the producers, which free them. So every point's memory is allocated
// and freed by the collect tasks and the consumer frees nothing; with the default allocator,
// freeing a batch's strings on the consumer thread (a fresh batch per send) halved the rate.
//
// Memory per queued point, measured with protobuf 3.21: about 220 to 270 bytes, depending on its
// strings (an 80-byte Point in its ring slot, the rest its heap strings). The ring grows by
// doubling up to the capacity and keeps its slots; the batch keeps up to package.size emptied
// elements.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "cache/deps.h"
#include "common/status.h"
#include "common/task.h"
#include "config/config.h"
#include "cron/collect.h"

namespace agent::cache {

// Writes a batch as a resend file entry in the directory; called inside the batch lock.
using StoreFn = std::function<void(const std::string& directory, const Batch& items)>;

inline constexpr int64_t WindowsCount = 10;  // sends between two judgements
inline constexpr int64_t FailPercent = 1;    // integer share of failed tries that opens a window

// Back-off counters and windows. All atomic: the judgement runs outside the batch lock and can
// overlap the next send.
struct BackoffState {
  std::atomic<int64_t> ReqCount{0};      // sends since the last judgement, both paths
  std::atomic<int64_t> SuccessCount{0};  // delivered main sends since the last judgement
  std::atomic<int64_t> FailedCount{0};   // failed main tries since the last judgement
  std::atomic<int64_t> SuccessCountGray{0};
  std::atomic<int64_t> FailedCountGray{0};
  std::atomic<int64_t> StartSleepTime{0};  // Unix s the main window opened; 0 when none
  std::atomic<int64_t> SleepTime{0};       // main window length: 0, 30, 60, 120 or 300 s
  std::atomic<int64_t> StartSleepTimeGray{0};
  std::atomic<int64_t> SleepTimeGray{0};
};

// The process-wide back-off state.
BackoffState& Backoff();

// True when a window opened at `start` for `length` seconds still runs at time `now`.
bool WindowRuns(int64_t start, int64_t length, int64_t now);

// The judgement after a send that started at startTime: every WindowsCount sends, opens,
// lengthens or clears each path's window, then resets the period's counters.
void Judge(BackoffState& s, int64_t startTime);

// package.frequency below 1 and package.queuelen below 0 cannot be used; main refuses them.
common::Status CheckPackageConfig(const config::GlobalConfig& cfg);

class ReceiveData : public cron::PointSink {
 public:
  ReceiveData(int64_t queueLen, Deps deps, StoreFn store, BackoffState& backoff = Backoff());
  ~ReceiveData() override;  // Stop()
  ReceiveData(const ReceiveData&) = delete;
  ReceiveData& operator=(const ReceiveData&) = delete;

  // Puts the point into the queue, waiting while it is full; with capacity 0 it waits until the
  // consumer has taken the point. Returns at once (dropping the point) once stopped.
  void AddData(funcs::Point p) override;
  // Puts a whole pass into the queue in order under one lock acquisition while there is room,
  // waiting for room as AddData does (point by point with capacity 0); the points are moved out.
  // Returns at once, dropping the rest, once stopped.
  void AddPass(std::vector<funcs::Point>& points) override;
  // Starts the consumer task; queueLen is the length below which a taken point is kept.
  void StoreMetricValue(int64_t queueLen);
  // Starts the batch timer task with a period of interval seconds (at least 1).
  void PackageDataTimer(int64_t interval);
  // Sends the pending batch and empties it; then runs the judgement.
  void sendData();
  // Stops both tasks and releases waiting producers. The agent never calls it.
  void Stop();

  // Points waiting in the queue (takes the queue lock).
  int64_t Queued();
  // Points in the pending batch (no lock: read as the size tests do).
  int64_t Pending() const { return pending_.load(std::memory_order_relaxed); }

 private:
  // The hand-over of count points, in order.
  void put(funcs::Point* points, size_t count);
  void consume(std::stop_token stop, int64_t queueLen);
  void tick(std::stop_token stop, int64_t interval);
  // Appends a run of points, sending whenever the batch reaches package.size. Takes the batch
  // lock once for the run (again after each send, since the judgement runs outside it).
  void appendRun(std::vector<funcs::Point>& run, size_t n);
  // The send itself, batchMu_ held; empties the batch. Returns the send's start time.
  int64_t sendLocked();
  // Up to three tries on one path (grey or main); false when all failed.
  bool tryPath(bool gray);
  void pause(int64_t bound);

  const int64_t cap_;  // queue capacity; 0 is a rendezvous
  Deps deps_;
  StoreFn store_;
  BackoffState& backoff_;
  std::stop_source stop_;  // cuts pauses short and ends the tasks

  std::mutex mu_;  // the queue lock: guards everything down to batchMu_
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;  // a free slot, or (capacity 0) a point was taken
  std::vector<funcs::Point> ring_;  // circular; grows by doubling up to max(cap_, 1)
  size_t head_ = 0;
  size_t size_ = 0;
  uint64_t pushed_ = 0;  // points ever put in
  uint64_t taken_ = 0;   // points ever taken out
  int waitingProducers_ = 0;
  bool consumerWaiting_ = false;  // cleared by the producer that wakes it
  bool stopped_ = false;

  std::mutex batchMu_;  // the batch lock: guards items_, serialises sends
  Batch items_;
  std::atomic<int64_t> pending_{0};  // items_.size(), for the lock-free size tests

  std::mutex taskMu_;  // guards the two tasks below
  common::Task consumer_;
  common::Task timer_;
};

// The queue with an empty batch and a capacity of queueLen.
std::unique_ptr<ReceiveData> NewReceiveData(int64_t queueLen, Deps deps, StoreFn store);

// The process-wide queue, installed by main.
extern ReceiveData* ReceiveDataCache;

}  // namespace agent::cache
