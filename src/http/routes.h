// The simple routes of the local API: the listing, configuration, catalogue, version, statistics,
// reload, cache views, the two run-time configuration writes and the metrics route, in table
// order. The intake, relay and profiling routes are added to the same router by their own
// components.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/metrics_registry.h"
#include "config/config.h"
#include "funcs/cpu.h"
#include "funcs/diskio.h"
#include "http/server.h"
#include "sys/proc_stat.h"

namespace agent::http {

using ProcHistory = std::array<std::optional<sys::ProcStat>, 2>;

// What the routes read and write; production takes the defaults.
struct RouteEnv {
  config::ConfigHolder* cfg = &config::Holder();
  std::function<funcs::DiskStatsMap()> diskHistory = [] { return funcs::GetDiskStats(); };
  std::function<ProcHistory()> procHistory = [] { return funcs::GetProcStats(); };
  common::MetricsRegistry* metrics = &common::DefaultRegistry();
  // Ends the process after a failed reload (1) or a logger that cannot start (255); tests hand
  // in one that records the status, after which the request is answered 500.
  std::function<void(int status)> exit;  // empty: flush and _Exit
};

// The build's source revision: 40 lower-case hexadecimal digits (zeros outside a checkout).
std::string_view CommitId();

// The answers, as JSON text.
// "/api": the twelve paths and their descriptions, keys in byte order.
std::string ApiListing();
// "/api/version": {"commitNo":…,"status":"running","version":"2.4.2"}.
std::string VersionJson(std::string_view commit);
// "/api/collect": family to its catalogue entries ({"Name","NameCHN","Annotation"}), null for a
// family without entries.
std::string CollectJson();
// "/api/cache?type=disk": device to [newest, previous or null], times in RFC 3339 with the
// fraction of a second and the local zone offset.
std::string DiskCacheJson(const funcs::DiskStatsMap& history);
// "/api/cache?type=proc": [newest, older], null for an empty slot.
std::string ProcCacheJson(const ProcHistory& history);
// t as "2006-01-02T15:04:05.999999999-07:00" in local time, trailing zeros of the fraction
// dropped (no fraction when zero), "Z" for a zero offset.
std::string FormatRFC3339Nano(common::Clock::Wall t);

// Appends the table in its order: "/api", "/debug/transfer" and "/debug/zk" (loopback only and
// privileged), "/api/config", "/api/collect", "/api/version", "/api/stats", "/api/reload"
// (loopback only), "/api/metrics", "/api/cache".
void AddRoutes(Router& router, const RouteEnv& env);

// The whole router: the profiling routes, AddRoutes' table, then the intake routes; the default
// collectors are registered on the way.
std::shared_ptr<Router> BuildRouter(const RouteEnv& env = {});

}  // namespace agent::http
