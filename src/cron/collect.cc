#include "cron/collect.h"

#include <chrono>

#include "common/duration.h"
#include "common/random.h"
#include "common/stop.h"
#include "common/task.h"
#include "log/logger.h"

namespace agent::cron {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

CollectStats& Stats() {
  static auto* s = new CollectStats();
  return *s;
}

void updateBuildInLatency(CollectStats& stats, common::Clock::Mono start, common::Clock::Mono now) {
  int64_t latency = duration_cast<milliseconds>(now - start).count();
  stats.BuiltInCurrentLatency.store(latency);
  int64_t max = stats.BuiltInMaxLatency.load();
  while (max < latency && !stats.BuiltInMaxLatency.compare_exchange_weak(max, latency)) {
  }
}

bool RunPass(const std::vector<funcs::NamedCollector>& fns, int64_t sec, CollectEnv& env) {
  if (!env.sink.BeginPass()) return false;
  struct End {
    PointSink& sink;
    ~End() { sink.EndPass(); }
  } end{env.sink};
  auto wall = env.clock.Now();
  auto start = env.clock.Monotonic();
  std::vector<funcs::Point> points;
  // The process's mark is set before the stop's steps begin, the queue's by its step: a
  // collector that a stop refused is seen as such whichever step came first.
  auto stopping = [&env] { return common::Stopping() || env.sink.Stopping(); };
  for (const auto& f : fns) {
    // The rest would start commands that the stop refuses, and the stop waits for this pass.
    if (stopping()) break;
    funcs::Points got = f.fn();
    if (!got) {
      if (stopping()) break;  // cut short by the stop, not failed
      cvlog::ERRORF("[cron][collect] items is nil, func name: {}\n", f.name);
      continue;
    }
    if (got->empty()) {
      cvlog::INFOF("[cron][collect] items length is 0, func name: {}\n", f.name);
      continue;
    }
    if (points.empty()) {
      points = std::move(*got);
    } else {
      for (auto& p : *got) points.push_back(std::move(p));
    }
  }
  env.stats.BuiltInProcesNum.fetch_add(static_cast<int64_t>(points.size()));
  updateBuildInLatency(env.stats, start, env.clock.Monotonic());
  if (points.empty()) return true;
  int64_t stamp = duration_cast<seconds>(wall.time_since_epoch()).count();
  // Read at every pass, so a reload or a late discovery shows from the next pass on.
  const std::string ip = env.config.Get()->Ip;
  for (auto& p : points) {
    p.set_endpoint(ip);
    p.set_timestamp(stamp);
    p.set_frequency(sec);
  }
  env.sink.AddPass(points);
  env.stats.LastUploadTime.store(duration_cast<seconds>(env.clock.Now().time_since_epoch()).count());
  return true;
}

void collect(std::stop_token stop, int64_t sec, const std::vector<funcs::NamedCollector>& fns, CollectEnv& env) {
  if (sec < 1) sec = 1;
  common::Seed(static_cast<uint64_t>(duration_cast<nanoseconds>(env.clock.Now().time_since_epoch()).count()));
  if (!env.clock.SleepFor(stop, common::Seconds(common::Intn(sec)))) return;
  const nanoseconds period = common::Seconds(sec);
  auto next = env.clock.Monotonic() + period;
  bool pending = false;  // a tick came while the last pass ran
  for (;;) {
    if (!pending && !env.clock.SleepUntil(stop, next)) return;
    if (!pending) next += period;
    pending = false;
    if (!RunPass(fns, sec, env) || stop.stop_requested()) return;
    auto now = env.clock.Monotonic();
    if (now >= next) {
      // The ticker holds one tick; the ones after it are dropped and it keeps its phase.
      pending = true;
      while (next <= now) next += period;
    }
  }
}

void Collect(const std::vector<funcs::FuncsAndInterval>& mappers, CollectEnv& env, const StartTask& start) {
  env.clock.SleepFor(std::stop_token(), seconds(1));
  if (!config::Or0(env.config.Get()->Transfer).Enabled) {
    cvlog::WARN("[cron][Collect] transfer is disable");
    return;
  }
  for (const auto& group : mappers) {
    if (group.Fs.empty()) continue;
    start("collect", [&env, group](std::stop_token stop) { collect(stop, group.Interval, group.Fs, env); });
  }
}

}  // namespace agent::cron
