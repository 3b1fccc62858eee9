// The metric queue: the collect tasks hand each pass over through AddPass (single points through
// AddData) into a bounded queue; a consumer task moves them into the pending batch and sends it
// once it holds package.size points; a timer task takes what waits in the queue into the batch
// and sends whatever is pending every package.frequency seconds. A send makes up to three tries
// per path (main, and grey when transfer.gray is set), spills to the resend files and opens
// back-off windows when a whole period of sends failed. At the stop of the process, what the
// queue holds goes to the resend files as a failed send's batch would, with the points of the
// passes that were under way or waiting for room; no pass begins after the stop.
//
// The consumer sleeps until the queue holds enough points to fill the pending batch, a producer
// waits for room, or the stop; a pass that fills no batch wakes nobody, its points wait in the
// queue for the batch timer. So at a 1-s collect interval the consumer runs once per full batch
// instead of once per pass.
//
// Locking: `mu_` (the queue lock) guards the ring, the wait flags and the fill threshold; a pass
// goes in under one acquisition as long as there is room. `batchMu_` (the batch lock) guards
// `items_` and makes sends strictly one at a time; points leave the ring only under it (the
// consumer's and the timer's takes each fill at most one batch), so that the batch keeps the
// queue's order. Order: batchMu_, then mu_; mu_ is held only to move points, never across an
// append or a send. The judgement runs after the batch lock is released, on atomics only.
//
// No point is copied on its way: it is swapped into a ring slot, swapped out into the taker's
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
#include <chrono>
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
// What one queued point adds to the agent's memory group, to estimate a full queue against its
// limit: measured from outside, a queued point costs about 290 bytes of resident size and 400 of
// the group's charge, which is what the limit counts.
inline constexpr int64_t kMemChargePerQueuedPoint = 400;

// Back-off counters and windows. All atomic: the judgement runs outside the batch lock and can
// overlap the next send.
struct BackoffState {
  std::atomic<int64_t> ReqCount{0};      // sends since the last judgement, both paths
  std::atomic<int64_t> SuccessCount{0};  // main sends delivered whole since the last judgement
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

// True when a window opened at `start` for `length` seconds still runs at time `now`; a window
// that starts ahead of `now` has ended.
bool WindowRuns(int64_t start, int64_t length, int64_t now);

// The judgement after a send that started at startTime: every WindowsCount sends, opens,
// lengthens or clears each path's window that has run out (or starts ahead of startTime), then
// resets the period's counters.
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
  // consumer has taken the point. From the stop on it goes in without waiting, for the stop to
  // write; once the stop has written the queue (or after Stop) it is dropped.
  void AddData(funcs::Point p) override;
  // Puts a whole pass into the queue in order under one lock acquisition while there is room,
  // waiting for room as AddData does (point by point with capacity 0); the points are moved out.
  // From the stop on the rest goes in at once, as AddData's point does.
  void AddPass(std::vector<funcs::Point>& points) override;
  // A pass may begin unless the stop has begun; the stop waits for the passes under way.
  bool BeginPass() override;
  void EndPass() override;
  bool Stopping() override;
  // Starts the consumer task; queueLen is the length below which a taken point is kept.
  void StoreMetricValue(int64_t queueLen);
  // Starts the batch timer task with a period of interval seconds (at least 1).
  void PackageDataTimer(int64_t interval);
  // Sends the pending batch and empties it; then runs the judgement.
  void sendData();
  // Stops both tasks and releases waiting producers; what the queue holds is lost. Tests only.
  void Stop();

  // The stop of the process. Lets no pass begin from now on, ends pauses at once, and lets the
  // passes under way hand over and a send in flight run until sendDeadline (real time), when
  // the uploader cancels it; a send cut short makes no further try and its batch is written as
  // a failed one. Then every point still held (queue, with the passes that waited for room, and
  // pending batch, in order) is written to the resend files as a batch whose tries all failed
  // on both paths would be: with resend.enabled false it is dropped and one WARN line gives the
  // number dropped at the stop. Passes still under way then are waited for until lateDeadline
  // (not before sendDeadline): what they bring is dropped, and counted. One WARN line gives the
  // number dropped whenever it is not 0, and always with resend.enabled false. Returns that
  // number. May block on a sender that does not return or a write that hangs: the caller
  // bounds it.
  int64_t StopAndSpill(std::chrono::steady_clock::time_point sendDeadline,
                       std::chrono::steady_clock::time_point lateDeadline = {});

  // Points waiting in the queue (takes the queue lock).
  int64_t Queued();
  // Points in the pending batch, or in the send in progress (no lock: read as the size tests do).
  int64_t Pending() const { return pending_.load(std::memory_order_relaxed); }
  // Points the queue still holds: waiting, pending or being sent.
  int64_t Held() { return Queued() + Pending(); }
  // The same from atomics alone, for a reader that may take no lock (a signal handler): a point
  // on its way from the queue to the batch at that moment may be counted twice or not at all.
  int64_t HeldNow() const {
    return queued_.load(std::memory_order_relaxed) + pending_.load(std::memory_order_relaxed);
  }
  // True once the consumer's start pause is over.
  bool Consuming();
  // Times the consumer was woken from its wait for points.
  uint64_t ConsumerWakes() const { return wakes_.load(std::memory_order_relaxed); }

 private:
  // The hand-over of count points, in order.
  void put(funcs::Point* points, size_t count);
  void consume(std::stop_token stop, int64_t queueLen);
  void tick(std::stop_token stop, int64_t interval);
  // Sends the pending batch, full or not, then runs the judgement. With takeQueued (the timer's
  // send, skipped once the stop has begun) what waits in the queue first joins the batch, up to
  // package.size.
  void send(bool takeQueued);
  // batchMu_ held: moves points from the ring into the batch, at most `want` kept ones (all when
  // want < 0), dropping those taken while the queue is at its length again (not with `keepAll`).
  void takeLocked(int64_t want, bool keepAll);
  // True when the consumer has something to do: mu_ held.
  bool consumerDueLocked() const;
  // The send itself, batchMu_ held; empties the batch. Returns the send's start time.
  int64_t sendLocked();
  // Up to three tries on one path (grey or main); false when all failed or the stop cut them.
  bool tryPath(bool gray);
  void pause(int64_t bound);
  // package.size, at least 1.
  int64_t batchSize() const;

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
  int producers_ = 0;             // hand-overs under way
  int passes_ = 0;                // passes begun and not ended
  std::condition_variable quiet_;  // the last pass or hand-over under way at the stop ended
  bool consumerWaiting_ = false;  // cleared by the producer that wakes it
  int64_t fill_ = 1;              // package.size as the consumer last read it
  int64_t queueLen_ = 0;          // the consumer's keep length, once it runs
  bool consuming_ = false;        // the consumer's start pause is over
  bool stopped_ = false;          // the stop has begun: nothing waits for room, no pass begins
  bool closed_ = false;           // the stop has written the queue: nothing more goes in

  std::mutex batchMu_;  // the batch lock: guards items_, run_ and dropped_, serialises sends
  Batch items_;
  std::vector<funcs::Point> run_;      // points on their way from the ring to the batch
  std::vector<funcs::Point> dropped_;  // taken while the queue was at its length again
  std::atomic<int64_t> pending_{0};    // items_.size(), for the lock-free size tests
  std::atomic<int64_t> queued_{0};     // size_, written under mu_, for HeldNow
  std::atomic<int64_t> stopDropped_{0};  // points of sends cut by the stop, or come too late, that no file took
  std::atomic<uint64_t> wakes_{0};

  std::mutex taskMu_;  // guards the two tasks below
  common::Task consumer_;
  common::Task timer_;
};

// The queue with an empty batch and a capacity of queueLen.
std::unique_ptr<ReceiveData> NewReceiveData(int64_t queueLen, Deps deps, StoreFn store);

// The process-wide queue, installed by main.
extern ReceiveData* ReceiveDataCache;

}  // namespace agent::cache
