/*
 * Builds the answer of GET /api/stats: a snapshot of named groups whose values are already JSON
 * text, then one object of objects made from it. setStatsuntime reads the atomic counters of the
 * collect, upstream, plugin and intake figures in env, one copy of each gRPC pool's idle
 * connections, and the process's own memory, CPU, task count and start time read through env.root.
 * StatsJson then writes every value unchanged. A figure of the process that cannot be read is left
 * out of the proc group, and the request still succeeds.
 */
#include "http/stats.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "cache/replay.h"
#include "common/json.h"
#include "common/task.h"
#include "funcs/agent.h"
#include "http/routes.h"
#include "sys/process.h"

namespace agent::http {

using common::Result;

namespace {

std::mutex statsLocker;  // one snapshot built at a time

// Ticks per second, the unit of the utime, stime and start fields; when sysconf fails or reports
// zero, 100 is used instead.
double ClockTicks() {
  const long t = ::sysconf(_SC_CLK_TCK);
  return t > 0 ? static_cast<double>(t) : 100;
}

std::string Int(int64_t v) { return std::to_string(v); }

// A value that AppendJsonDouble refuses is written as 0, so the unchanged copy in StatsJson still
// yields valid JSON.
std::string Double(double v) {
  std::string out;
  if (!common::AppendJsonDouble(out, v)) out = "0";
  return out;
}

// The text as a JSON string, ready to be written unchanged by StatsJson.
std::string String(std::string_view s) {
  std::string out;
  common::AppendJsonString(out, s);
  return out;
}

// Each name becomes a key with its integer value, in the map's own order; an empty map gives {}.
template <class Map>
std::string Figures(const Map& m) {
  common::JsonWriter w;
  w.BeginObject();
  for (const auto& [k, v] : m) {
    w.Key(k);
    w.Int(v);
  }
  w.EndObject();
  return w.Take();
}

// Each key becomes an array of its time strings, in the order of its vector.
std::string Times(const std::map<std::string, std::vector<std::string>>& m) {
  common::JsonWriter w;
  w.BeginObject();
  for (const auto& [k, times] : m) {
    w.Key(k);
    w.BeginArray();
    for (const auto& t : times) w.String(t);
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

// One group of the snapshot, filled key by key.
class Group {
 public:
  // Holds a reference into a snapshot's group, so the snapshot must outlive the Group.
  explicit Group(std::map<std::string, std::string>& keys) : keys_(keys) {}
  // The stored key is kStatsPrefix, then name, then kStatsSuffix; putting the same name twice
  // keeps only the later value.
  void Put(std::string_view name, std::string json) {
    std::string key;
    key.reserve(kStatsPrefix.size() + name.size() + kStatsSuffix.size());
    key.append(kStatsPrefix).append(name).append(kStatsSuffix);
    keys_[std::move(key)] = std::move(json);
  }

 private:
  std::map<std::string, std::string>& keys_;
};

// The pool's two tables from one copy of it, the copy taken under the pool's lock.
void PoolGroup(Group g, const upstream::GrpcCache& pool, std::string_view what, int64_t created) {
  g.Put(fmt::format("create.grpc.{}.connections", what), Int(created));
  const auto idle = pool.CopyIdle();
  g.Put(fmt::format("current.grpc.{}.connections.num", what), Figures(upstream::GrpcCache::ConnNums(idle)));
  g.Put(fmt::format("current.grpc.{}.connections.time", what), Times(upstream::GrpcCache::ConnInfo(idle)));
}

// The process whose figures are shown: not getpid(), which under a /proc of another pid
// namespace names some other process.
Result<int32_t> Pid(const StatsEnv& env) { return env.pid ? Result<int32_t>(*env.pid) : sys::OwnPid(env.root); }

// The error from Pid or from reading the stat is returned as it is.
Result<sys::PidStat> ReadStat(const StatsEnv& env) {
  auto pid = Pid(env);
  if (!pid.ok()) return pid.status();
  return sys::ReadPidStat(env.root, pid.value());
}

}  // namespace

// An average over the process's whole life, not a current rate: CPU seconds over wall seconds
// since start, times 100. With 250 ticks at 100 per second (2.5 s) and 10 000 ms elapsed, the
// result is 25. A start time at or after now gives 0.
Result<double> GetCPUPercent(const StatsEnv& env) {
  auto st = ReadStat(env);
  if (!st.ok()) return st.status();
  auto start = GetCreateTime(env);
  if (!start.ok()) return start.status();
  const double ticks = ClockTicks();
  const double used = static_cast<double>(st.value().Utime + st.value().Stime) / ticks;
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(env.clock->Now().time_since_epoch()).count();
  const int64_t elapsed = now - start.value();
  return elapsed > 0 ? 100 * used / (static_cast<double>(elapsed) / 1000) : 0;
}

// The start in milliseconds since the epoch, the unit GetCPUPercent compares with the clock. It
// adds the boot time, taken as seconds, to StartTime converted from ticks. With a boot at 1000 s
// and 500 ticks at 100 per second, the result is 1 000 000 + 5000 = 1 005 000.
Result<int64_t> GetCreateTime(const StatsEnv& env) {
  auto st = ReadStat(env);
  if (!st.ok()) return st.status();
  auto boot = sys::BootTime(env.root);
  if (!boot.ok()) return boot.status();
  const double ticks = ClockTicks();
  return static_cast<int64_t>(boot.value()) * 1000 +
         static_cast<int64_t>(static_cast<double>(st.value().StartTime) * 1000 / ticks);
}

// The lock is held for the whole build. env.collect, upstream, plugins, intake and both pools are
// dereferenced without a check. Each counter is loaded on its own, so the figures may come from
// slightly different moments.
StatsSnapshot setStatsuntime(const StatsEnv& env) {
  std::lock_guard lock(statsLocker);
  StatsSnapshot s;
  const auto& c = *env.collect;
  const auto& u = *env.upstream;
  const auto& p = *env.plugins;

  PoolGroup(Group(s["transferconninfo"]), *env.transferPool, "transfer", u.TransferCreateGrpcConnections.load());
  PoolGroup(Group(s["hbsconninfo"]), *env.hbsPool, "hbs", u.HbsCreateGrpcConnections.load());

  Group buildin(s["buildin"]);
  buildin.Put("collect.build.in.data", Int(c.BuiltInProcesNum.load()));
  buildin.Put("collect.build.current.latency", Int(c.BuiltInCurrentLatency.load()));
  buildin.Put("collect.build.max.latency", Int(c.BuiltInMaxLatency.load()));

  Group plugin(s["plugin"]);
  plugin.Put("collect.plugin.current.latency", Figures(p.GetCurrentLatencyMap()));
  plugin.Put("collect.plugin.max.latency", Figures(p.GetMaxLantencyMap()));
  plugin.Put("collect.plugin.failed.num", Figures(p.GetFailedNumMap()));

  Group data(s["data"]);
  data.Put("collect.total.data", Int(c.BuiltInProcesNum.load() + p.PluginProcesNum()));
  data.Put("collect.success.data", Int(u.TransferSuccessNum.load()));
  // Deliveries also count replayed and forwarded points, which the total does not: the distance
  // either way.
  const int64_t diff = c.BuiltInProcesNum.load() + p.PluginProcesNum() - u.TransferSuccessNum.load();
  // With a total of 100 and 103 delivered, diff is -3 and 3 is shown.
  data.Put("collect.failed.data", Double(std::fabs(static_cast<double>(diff))));
  data.Put("collect.plugin.data", Int(p.PluginProcesNum()));
  data.Put("retry.request", Int(u.TransferRetryNum.load()));
  data.Put("gray.retry.request", Int(u.TransferGrayRetryNum.load()));
  // The counter in env when one is given, else the cache's global one.
  const auto* unmarshal = env.unmarshalFailed ? env.unmarshalFailed : &cache::UnmarshalFailedNum;
  data.Put("fill.point.unmarshall.failed.nums", Int(unmarshal->load()));

  Group third(s["thirdpart"]);
  third.Put("thirdpart.success.data", Int(u.ThirdPartSuccessNum.load()));
  third.Put("thirdpart.failed.req", Int(env.intake->ThirdPartFailedNum.load()));
  third.Put("thirdpart.invalid.points", Int(u.ThirdPartInvalidPoints.load()));
  third.Put("thirdpart.transfer.current.latency", Int(u.ThirdPartCurrentLatency.load()));
  third.Put("thirdpart.transfer.max.latency", Int(u.ThirdPartMaxLatency.load()));
  third.Put("thirdpart.gray.success.data", Int(u.ThirdPartGraySuccessNum.load()));
  third.Put("thirdpart.gray.transfer.current.latency", Int(u.ThirdPartGrayCurrentLatency.load()));
  third.Put("thirdpart.gray.transfer.max.latency", Int(u.ThirdPartGrayMaxLatency.load()));
  third.Put("thirdpart.gray.failed.req", Int(env.intake->ThirdPartGrayFailedNum.load()));
  third.Put("thirdpart.gray.invalid.points", Int(u.ThirdPartGrayInvalidPoints.load()));

  Group transfer(s["transfer"]);
  transfer.Put("collect.transfer.current.latency", Int(u.TransferCurrentLatency.load()));
  transfer.Put("collect.transfer.max.latency", Int(u.TransferMaxLatency.load()));

  Group proc(s["proc"]);
  proc.Put("collect.LastUploadTime", Int(c.LastUploadTime.load()));
  // collect.memUsage(m) is left out when the pid or the memory cannot be read.
  if (auto pid = Pid(env); pid.ok()) {
    if (auto mem = funcs::GetMemUsage(pid.value(), env.root); mem.ok()) proc.Put("collect.memUsage(m)", Int(mem.value()));
  }
  if (auto cpu = GetCPUPercent(env); cpu.ok()) {
    // Two decimals, as a number.
    proc.Put("collect.cpuPercent", Double(std::strtod(fmt::format("{:.2f}", cpu.value()).c_str(), nullptr)));
  }
  // A count given by env wins over common::Task::Live.
  proc.Put("collect.tasks", Int(env.liveTasks ? env.liveTasks() : common::Task::Live()));
  if (auto start = GetCreateTime(env); start.ok()) {
    // Whole seconds only: 1 005 123 ms is shown as 1005 s.
    const common::Clock::Wall t{std::chrono::seconds(start.value() / 1000)};
    proc.Put("collect.startTime", String(FormatRFC3339Nano(t)));
  }
  return s;
}

// Values are written unchanged, so each one must already be valid JSON.
std::string StatsJson(const StatsSnapshot& snapshot) {
  common::JsonWriter w;
  w.BeginObject();
  for (const auto& [group, keys] : snapshot) {
    w.Key(group);
    w.BeginObject();
    for (const auto& [key, json] : keys) {
      w.Key(key);
      w.Raw(json);
    }
    w.EndObject();
  }
  w.EndObject();
  return w.Take();
}

// Loopback_only and privileged keep their false defaults, so any admitted peer on either listener
// is served. Each request builds a fresh snapshot.
Route StatsRoute(StatsEnv env) {
  return Route{"GET", "/api/stats", [env = std::move(env)](const Request&, Response& res) {
                 StatsSnapshot s = setStatsuntime(env);
                 res.Json(StatsJson(s));
               }};
}

}  // namespace agent::http
