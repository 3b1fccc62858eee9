/*
 * Builds the local API's router. ApiListing, VersionJson, CollectJson and the two cache views turn
 * their data into JSON text through a JsonWriter, and AddRoutes registers a handler for each
 * answer. BuildRouter adds the profiling routes first, then this table, then the intake routes,
 * all on one router. Router::Add refuses a method and path it already holds, so the first
 * component to register a pair keeps it. Handlers capture RouteEnv by value, so each one uses the
 * holder, history functions, registry and exit hook given when the router was built.
 */
#include "http/routes.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "agent_build_info.h"
#include "app/options.h"
#include "common/console.h"
#include "common/json.h"
#include "common/stop.h"
#include "define/metrics.h"
#include "http/intake.h"
#include "http/metrics.h"
#include "http/pprof.h"
#include "http/stats.h"
#include "log/logger.h"

namespace agent::http {

namespace {

// The process's end after the stop's steps, so that what the queue holds is written first.
void Exit(const RouteEnv& env, int status) {
  // A test's hook returns, so the caller goes on to reset the answer to a bare 500; without a
  // hook, common::Exit ends the process.
  if (env.exit) {
    env.exit(status);
    return;
  }
  common::Exit(status);
}

std::string JsonString(std::string_view s) {
  std::string out;
  common::AppendJsonString(out, s);
  return out;
}

void WriteDiskStats(common::JsonWriter& w, const sys::DiskStats& d) {
  w.BeginObject();
  w.Key("Major"); w.Int(d.Major);
  w.Key("Minor"); w.Int(d.Minor);
  w.Key("Device"); w.String(d.Device);
  w.Key("ReadRequests"); w.Uint(d.ReadRequests);
  w.Key("ReadMerged"); w.Uint(d.ReadMerged);
  w.Key("ReadSectors"); w.Uint(d.ReadSectors);
  w.Key("MsecRead"); w.Uint(d.MsecRead);
  w.Key("WriteRequests"); w.Uint(d.WriteRequests);
  w.Key("WriteMerged"); w.Uint(d.WriteMerged);
  w.Key("WriteSectors"); w.Uint(d.WriteSectors);
  w.Key("MsecWrite"); w.Uint(d.MsecWrite);
  w.Key("IosInProgress"); w.Uint(d.IosInProgress);
  w.Key("MsecTotal"); w.Uint(d.MsecTotal);
  w.Key("MsecWeightedTotal"); w.Uint(d.MsecWeightedTotal);
  w.Key("TS"); w.String(FormatRFC3339Nano(d.TS));
  w.EndObject();
}

void WriteCpuUsage(common::JsonWriter& w, const sys::CpuUsage& c) {
  w.BeginObject();
  w.Key("User"); w.Uint(c.User);
  w.Key("Nice"); w.Uint(c.Nice);
  w.Key("System"); w.Uint(c.System);
  w.Key("Idle"); w.Uint(c.Idle);
  w.Key("Iowait"); w.Uint(c.Iowait);
  w.Key("Irq"); w.Uint(c.Irq);
  w.Key("SoftIrq"); w.Uint(c.SoftIrq);
  w.Key("Steal"); w.Uint(c.Steal);
  w.Key("Guest"); w.Uint(c.Guest);
  w.Key("Total"); w.Uint(c.Total);
  w.EndObject();
}

// The reload: the new file, its log level announced through the logger as it still runs, then
// the logger restarted with the new section. A failure ends the process without an answer.
void Reload(const RouteEnv& env, Response& res) {
  config::ConfigHolder& holder = *env.cfg;
  // Reloads at once would each restart the logger with the section they read back, in any order,
  // and could leave it on an older file than the one installed last.
  auto one = holder.LockReload();
  // The path is read back from the holder, so a reload rereads the same file the agent was started
  // with, not one named by the request.
  std::string path = holder.ConfigFile();
  if (common::Status st = config::TryLoadConfig(holder, path); !st.ok()) {
    CONSOLE("{}", st.message());
    // A failed load ends the process with status 1; the answer is reset to a bare 500, so nothing
    // else is sent when a test's hook returns.
    Exit(env, 1);
    res = Response{};
    res.status = 500;
    return;
  }
  CONSOLE("[INFO][config][LoadConfig] read config file: {} success", path);
  auto cfg = holder.Get();
  const config::LogConfig& log = config::Or0(cfg->Log);
  // This INFO line goes through the logger before the restart, so the announcement is written
  // under the old settings.
  cvlog::INFO("[http][router] reload config,set the loglevel to", log.Loglevel);
  if (common::Status st = cvlog::StartLogger(log.Logdir, log.Logprefix, log.Logsuffix, log.Logsize, log.Loglevel);
      !st.ok()) {
    common::ConsoleOut(fmt::format("Init Logger fail: {}\n", st.message()));
    // A logger that cannot start ends the process with status 255, which tells it apart from a bad
    // file's 1.
    Exit(env, 255);
    res = Response{};
    res.status = 500;
    return;
  }
  res.Text("ok");
}

}  // namespace

std::string_view CommitId() { return AGENT_COMMIT_ID; }

std::string ApiListing() {
  // Byte order of the keys, which is the order they are listed in.
  static constexpr std::pair<std::string_view, std::string_view> kListing[] = {
      {"/api/cache", "缓存查询"},
      {"/api/collect", "查看所有的监控项"},
      {"/api/config", "查看配置文件"},
      {"/api/metrics", "获取监控数据"},
      {"/api/reload", "重新加载配置"},
      {"/api/stats", "查看统计信息"},
      {"/api/update", "上传监控数据"},
      {"/api/upload", "上传监控数据(新)"},
      {"/api/version", "查看版本信息"},
      {"/debug/pprof", "pprof性能检测"},
      {"/debug/transfer", "用于配置动态修改调试"},
      {"/debug/zk", "用于配置动态修改zk地址"},
  };
  // Keys are written in the array's order, so a new entry has to be put in its byte-order place to
  // keep the listing sorted.
  common::JsonWriter w;
  w.BeginObject();
  for (const auto& [k, v] : kListing) {
    w.Key(k);
    w.String(v);
  }
  w.EndObject();
  return w.Take();
}

std::string VersionJson(std::string_view commit) {
  common::JsonWriter w;
  w.BeginObject();
  w.Key("commitNo");
  w.String(commit);
  w.Key("status");
  w.String("running");
  w.Key("version");
  w.String(app::kVersion);
  w.EndObject();
  return w.Take();
}

std::string CollectJson() {
  common::JsonWriter w;
  w.BeginObject();
  for (const auto& [family, entries] : define::MetricOverview()) {
    w.Key(family);
    // A family with no entries is written as null, not as an empty array.
    if (!entries) {
      w.Null();
      continue;
    }
    w.BeginArray();
    for (const define::Metric& m : *entries) {
      w.BeginObject();
      w.Key("Name");
      w.String(m.Name);
      w.Key("NameCHN");
      w.String(m.NameCHN);
      w.Key("Annotation");
      w.String(m.Annotation);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

std::string DiskCacheJson(const funcs::DiskStatsMap& history) {
  common::JsonWriter w;
  w.BeginObject();
  for (const auto& [device, pair] : history) {
    w.Key(device);
    w.BeginArray();
    // Each device maps to two items: the newest sample, then the previous one, or null until a
    // second sample exists.
    WriteDiskStats(w, pair.Newest);
    if (pair.Previous) {
      WriteDiskStats(w, *pair.Previous);
    } else {
      w.Null();
    }
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

std::string ProcCacheJson(const ProcHistory& history) {
  common::JsonWriter w;
  w.BeginArray();
  for (const auto& slot : history) {
    // An empty slot stays in its place as null, so the array keeps both positions, newest first.
    if (!slot) {
      w.Null();
      continue;
    }
    w.BeginObject();
    w.Key("Cpus");
    w.BeginObject();
    for (const auto& [name, usage] : slot->Cpus) {
      w.Key(name);
      WriteCpuUsage(w, usage);
    }
    w.EndObject();
    w.Key("Ctxt"); w.Uint(slot->Ctxt);
    w.Key("Processes"); w.Uint(slot->Processes);
    w.Key("ProcsRunning"); w.Uint(slot->ProcsRunning);
    w.Key("ProcsBlocked"); w.Uint(slot->ProcsBlocked);
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

std::string FormatRFC3339Nano(common::Clock::Wall t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  // Division truncates toward zero, so a time before the epoch needs a fix. For example,
  // -1,500,000,000 ns gives secs -1 and frac -500,000,000. After the fix that becomes secs -2 and
  // frac 500,000,000.
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // For example, frac 120,000,000 prints as "120000000" and is trimmed to "12", giving ".12".
    std::string digits = fmt::format("{:09d}", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  // tm_gmtoff is the local zone's offset east of UTC in seconds. For example, 19800 gives
  // 19800/3600 = 5 hours and 1800/60 = 30 minutes, so "+05:30". Leftover seconds of an offset are
  // dropped.
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

void AddRoutes(Router& router, const RouteEnv& env) {
  // A loopbackOnly route is found only through the loopback listener; from any other listener,
  // Router::Find treats it as absent.
  auto get = [&router](std::string path, Handler h, bool loopbackOnly = false) {
    router.Add(Route{"GET", std::move(path), std::move(h), loopbackOnly});
  };
  get("/api", [](const Request&, Response& res) { res.Json(ApiListing()); });
  // Run-time writes of the configuration: loopback only, or a network peer could point the
  // agent at servers of its own; and privileged, or any local user could, and have the agent
  // run the plugins of a heartbeat server of theirs as its own user.
  auto debug = [&router](std::string path, Handler h) {
    router.Add(Route{"GET", std::move(path), std::move(h), /*loopback_only=*/true, /*privileged=*/true});
  };
  debug("/debug/transfer", [env](const Request& req, Response& res) {
    std::string addr = req.Query("addr");
    // Query returns "" for a missing addr, so a bare request installs an empty address. The value
    // is echoed back as a JSON string.
    env.cfg->SetTransferNs(addr);
    res.Json(JsonString(addr));
  });
  debug("/debug/zk", [env](const Request& req, Response& res) {
    std::string addr = req.Query("addr");
    env.cfg->SetZk(addr);
    res.Json(JsonString(addr));
  });
  get("/api/config", [env](const Request&, Response& res) { res.Json(config::ToJson(*env.cfg->Get())); });
  get("/api/collect", [](const Request&, Response& res) { res.Json(CollectJson()); });
  get("/api/version", [](const Request&, Response& res) { res.Json(VersionJson(CommitId())); });
  // StatsRoute and MetricsRoute build their own Route, with its method, path and flags, outside
  // this table.
  router.Add(StatsRoute());
  // A reload can end the process: loopback only.
  get("/api/reload", [env](const Request&, Response& res) { Reload(env, res); }, true);
  // env.metrics is dereferenced here, when the routes are added, so it must point to a registry by
  // then.
  router.Add(MetricsRoute(*env.metrics));
  get("/api/cache", [env](const Request& req, Response& res) {
    // Any type other than "disk" or "proc", including a missing one, gets the JSON string "No this
    // Map".
    std::string type = req.Query("type");
    if (type == "disk") {
      res.Json(DiskCacheJson(env.diskHistory()));
    } else if (type == "proc") {
      res.Json(ProcCacheJson(env.procHistory()));
    } else {
      res.Json(JsonString("No this Map"));
    }
  });
}

std::shared_ptr<Router> BuildRouter(const RouteEnv& env) {
  // Collectors are registered on every call, before any route is added.
  RegisterDefaultCollectors();
  auto router = std::make_shared<Router>();
  // Profiling routes are added first, so a later pair with the same method and path, from this
  // table or the intake, is refused.
  AddProfilingRoutes(*router);
  AddRoutes(*router, env);
  AddIntakeRoutes(*router);
  return router;
}

}  // namespace agent::http
