// Per-script figures of the plugin runs: the last run's length, the longest run and the number of
// failed runs, each keyed by the item's whole ScriptName and behind a reader-writer lock of its
// own; and the count of records decoded from plugin output. A script's figures outlive its
// plugin, but the tables hold at most a bounded number of names between them: a server that
// names new scripts in every answer must not grow the agent without end. Readers get copies and
// never iterate a live table.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "common/clock.h"
#include "tarvik3.pb.h"

namespace agent::plugins {

// Script name -> figure.
using FigureMap = std::map<std::string, int64_t>;

// The most script names the figure tables hold between them: five times the plugins that can run
// at once, so any real assignment and what it left behind fit.
inline constexpr size_t kMaxPluginNames = 5000;

class PluginStats {
 public:
  // At most maxNames script names (at least 1) across the three tables. Past it, the name that
  // goes is the least recently recorded of those the latest answer no longer names, then of those
  // it names that do not run, then of those that run; a name that would go at once is not added.
  explicit PluginStats(size_t maxNames = kMaxPluginNames);

  // Records the run that began at `start` (the clock's monotonic reading): its length in whole
  // milliseconds, truncated, becomes the script's last latency and, when larger, its largest.
  // Takes the last-run lock before the longest-run lock.
  void updateLatency(common::Clock::Mono start, const tarvik3::MonitorItem& item, common::Clock& clock);
  // One more failed run of the item's script.
  void updateFailedNum(const tarvik3::MonitorItem& item);
  // The script names of the latest answer and of the plugins that run now, which the bound
  // keeps longest; the plugin table tells them at every synchronisation.
  void Assign(std::set<std::string> current, std::set<std::string> running);
  // Adds decoded plugin records.
  void AddProcessed(int64_t n) { PluginProcesNum_.fetch_add(n, std::memory_order_relaxed); }

  // Copies, each taken under its table's read lock.
  FigureMap GetCurrentLatencyMap() const;
  FigureMap GetMaxLantencyMap() const;
  FigureMap GetFailedNumMap() const;
  // Records decoded from the output of report type 0 since start; never reset.
  int64_t PluginProcesNum() const { return PluginProcesNum_.load(std::memory_order_relaxed); }

 private:
  // Records `name` as just written, and past the bound drops the lowest name from every table.
  // False when that was `name` itself, which is then not to be written. Needs names_mu_.
  bool Keep(const std::string& name);
  int Rank(const std::string& name) const;  // needs names_mu_

  const size_t maxNames_;
  // Taken before any table lock by every writer, so that the tables hold only held names.
  std::mutex names_mu_;  // guards the members down to stamp_
  struct Held {
    int rank;
    uint64_t stamp;
  };
  std::unordered_map<std::string, Held> held_;            // every name in any table
  std::map<std::pair<int, uint64_t>, std::string> order_;  // held_ by (rank, stamp): first goes first
  std::set<std::string> current_, running_;
  uint64_t stamp_ = 0;

  mutable std::shared_mutex PluginLatencyMapLocker;  // guards PluginLatencyMap
  FigureMap PluginLatencyMap;
  mutable std::shared_mutex PluginMaxLatencyLocker;  // guards PluginMaxLatencyMap
  FigureMap PluginMaxLatencyMap;
  mutable std::shared_mutex PluginFailedLatencyLocker;  // guards PluginFailedLatencyMap
  FigureMap PluginFailedLatencyMap;
  std::atomic<int64_t> PluginProcesNum_{0};
};

// The process-wide figures, which the plugin gauges and the statistics route read.
PluginStats& Stats();

}  // namespace agent::plugins
