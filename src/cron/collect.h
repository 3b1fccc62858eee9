// The collect loop: one task per collector group calls the group's collectors on its interval,
// stamps each point with the host address, the wake time and the interval, and hands the pass
// to the metric queue in one call.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/task.h"
#include "config/config.h"
#include "funcs/metric.h"

namespace agent::cron {

// The metric queue's hand-over, waiting while the queue is full.
class PointSink {
 public:
  virtual ~PointSink() = default;
  // Takes one point.
  virtual void AddData(funcs::Point p) = 0;
  // Takes a whole pass, in order; the points are moved out. One AddData per point unless the
  // sink can do better.
  virtual void AddPass(std::vector<funcs::Point>& points) {
    for (auto& p : points) AddData(std::move(p));
  }
  // Before a pass is collected: false once the sink takes no more passes (the agent stops), and
  // the pass is not collected. Each true is followed by one EndPass, after the hand-over.
  virtual bool BeginPass() { return true; }
  virtual void EndPass() {}
  // True once the agent's stop has begun: a pass under way hands over what it has.
  virtual bool Stopping() { return false; }
};

// Figures of the loop, read by the self-statistics.
struct CollectStats {
  std::atomic<int64_t> BuiltInProcesNum{0};       // points produced by all groups since start
  std::atomic<int64_t> BuiltInCurrentLatency{0};  // ms the last finished pass spent in its collectors
  std::atomic<int64_t> BuiltInMaxLatency{0};      // largest BuiltInCurrentLatency so far
  std::atomic<int64_t> LastUploadTime{0};         // Unix s of the last hand-over of a non-empty pass
};
CollectStats& Stats();

// What a collect task works with; production passes the process-wide ones.
struct CollectEnv {
  common::Clock& clock;
  config::ConfigHolder& config;
  PointSink& sink;
  CollectStats& stats;
};

// Records the latency of a pass that began at `start` (monotonic), raising the largest.
void updateBuildInLatency(CollectStats& stats, common::Clock::Mono start, common::Clock::Mono now);

// One collection pass at wake time t: collectors in order, then stamping (with the address read
// once for the pass) and the hand-over of the whole pass. False, collecting nothing, when the
// sink takes no more passes; a stop that begins during the pass ends it after the collector
// under way, with what it has.
bool RunPass(const std::vector<funcs::NamedCollector>& fns, int64_t sec, CollectEnv& env);

// The body of one collect task: a random start offset of 0 to sec-1 seconds, then a pass on
// every tick of a sec-second ticker (one tick missed during a long pass is kept, the rest
// dropped). Returns when stopped, or when the sink takes no more passes.
void collect(std::stop_token stop, int64_t sec, const std::vector<funcs::NamedCollector>& fns, CollectEnv& env);

// Starts a task that runs for the life of the process.
using StartTask = std::function<void(std::string name, common::Task::Body body)>;

// Waits 1 s, then starts one collect task per group that has a collector (a group without one
// would only wake up for nothing), or none (with a WARN line) when transfer.enabled is false.
void Collect(const std::vector<funcs::FuncsAndInterval>& mappers, CollectEnv& env, const StartTask& start = common::Go);

}  // namespace agent::cron
