// Plugin synchronisation and the plugin gauges. Every heartbeat.interval seconds (read once per
// task; below 1 it means DEFAULTHBS) synchronisation asks the heartbeat server for this host's
// assignments, replaces the watched-process and watched-port lists whole, removes the entries of
// plugin.dir that no assignment names (none in a folder that common::CheckAgentDir refuses: one
// ERROR line a pass instead) and makes the plugin table follow the assignments. The
// gauges task copies the plugin figures into the local gauges at once and then every pause.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "common/clock.h"
#include "common/status.h"
#include "config/config.h"
#include "funcs/gauges.h"
#include "funcs/watch_lists.h"
#include "plugins/stats.h"
#include "plugins/table.h"
#include "tarvik3.pb.h"

namespace agent::cron {

inline constexpr int64_t DEFAULTHBS = 60;  // seconds between passes when heartbeat.interval is below 1

// The pause of both tasks: heartbeat.interval, or DEFAULTHBS when it is below 1.
std::chrono::seconds PluginsPause(const config::GlobalConfig& cfg);

// The new plugin map of an answer: its items in order by ScriptMD5, items without one left out,
// a later item replacing an earlier one of the same ScriptMD5.
plugins::PluginTable::Map PluginMap(const tarvik3::MonitorItemsResponse& answer);

struct SyncEnv {
  config::ConfigHolder* cfg = nullptr;  // ip and plugin.dir read at every pass
  common::Clock* clock = nullptr;
  plugins::PluginTable* table = nullptr;
  funcs::MonitorProcessList* processes = nullptr;
  funcs::PortList* ports = nullptr;
  // The assignments for an ip (MinePlugins).
  std::function<common::Result<tarvik3::MonitorItemsResponse>(const std::string& ip)> mine;
  // Lines for standard output.
  std::function<void(const std::string&)> out;
};

// Waits the pause, then passes forever; returns when stopped, or for good after it could not list
// plugin.dir (one line on standard output).
void syncMinePlugins(std::stop_token stop, SyncEnv& env);
// One export: every figure into its gauge, labelled "plugin=" and the script name; the members
// of names that have left the figure tables are removed.
void ExportPluginGauges(const plugins::PluginStats& stats, funcs::Gauges& gauges);
// Exports at once and then after every pause, until stopped.
void pluginsToPrometheus(std::stop_token stop, config::ConfigHolder& cfg, common::Clock& clock,
                         const plugins::PluginStats& stats, funcs::Gauges& gauges);

// Starts both tasks for the life of the process, with the process-wide table, lists, figures
// and gauges.
void SyncMinePlugins();

}  // namespace agent::cron
