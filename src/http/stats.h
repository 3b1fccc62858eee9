// "/api/stats": one snapshot of the agent's own statistics in eight groups: the pooled
// connections, the collect loop, the plugins, the point counts, the forwarded uploads, the
// upload latencies and the agent process. The components keep the figures; this names them and
// shapes the answer.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/status.h"
#include "cron/collect.h"
#include "http/intake.h"
#include "http/server.h"
#include "plugins/stats.h"
#include "upstream/pool.h"
#include "upstream/stats.h"

namespace agent::http {

// Every key is "tarvik3." + name + this suffix, whatever the figure measures.
inline constexpr std::string_view kStatsPrefix = "tarvik3.";
inline constexpr std::string_view kStatsSuffix = "{module=agent,type=gauge,interface=Update,protocol=grpc}";

// Group to key to the value as JSON text; both levels are written in byte order.
using StatsSnapshot = std::map<std::string, std::map<std::string, std::string>>;

// Where the figures come from; production takes the process-wide ones.
struct StatsEnv {
  const cron::CollectStats* collect = &cron::Stats();
  const upstream::TransferStats* upstream = &upstream::Stats();
  const IntakeStats* intake = &Intake();
  const plugins::PluginStats* plugins = &plugins::Stats();
  const upstream::GrpcCache* transferPool = &upstream::GGrpcCache();
  const upstream::GrpcCache* hbsPool = &upstream::HbsGrpcCache();
  const std::atomic<int64_t>* unmarshalFailed = nullptr;  // null: the replay's process-wide count
  std::function<int64_t()> liveTasks;                    // empty: common::Task::Live
  // The process whose figures "proc" shows, under a /proc prefix; none: the agent, as the
  // mount's self link names it (sys::OwnPid).
  std::string root;
  std::optional<int32_t> pid;
  common::Clock* clock = &common::SystemClock();
};

// The process figures, each read afresh from <root>/proc.
// Processor use since the start in per cent of one processor, 0 when no time has passed.
common::Result<double> GetCPUPercent(const StatsEnv& env);
// The start time in milliseconds since the Unix epoch.
common::Result<int64_t> GetCreateTime(const StatsEnv& env);

// Builds a new snapshot, one at a time (statsLocker): each figure read when its key is filled,
// the pool and plugin tables as copies taken under their own locks. The caller writes out the
// snapshot it got, after every lock is released.
StatsSnapshot setStatsuntime(const StatsEnv& env = {});
// The snapshot as one JSON object.
std::string StatsJson(const StatsSnapshot& snapshot);

// GET "/api/stats".
Route StatsRoute(StatsEnv env = {});

}  // namespace agent::http
