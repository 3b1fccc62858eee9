// Per-script figures of the plugin runs: the last run's length, the longest run and the number of
// failed runs, each keyed by the item's whole ScriptName and behind a reader-writer lock of its
// own; and the count of records decoded from plugin output. Entries are never removed, so a
// script's figures outlive its plugin. Readers get copies and never iterate a live table.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>

#include "common/clock.h"
#include "tarvik3.pb.h"

namespace agent::plugins {

// Script name -> figure.
using FigureMap = std::map<std::string, int64_t>;

class PluginStats {
 public:
  // Records the run that began at `start` (the clock's monotonic reading): its length in whole
  // milliseconds, truncated, becomes the script's last latency and, when larger, its largest.
  // Takes the last-run lock before the longest-run lock.
  void updateLatency(common::Clock::Mono start, const tarvik3::MonitorItem& item, common::Clock& clock);
  // One more failed run of the item's script.
  void updateFailedNum(const tarvik3::MonitorItem& item);
  // Adds decoded plugin records.
  void AddProcessed(int64_t n) { PluginProcesNum_.fetch_add(n, std::memory_order_relaxed); }

  // Copies, each taken under its table's read lock.
  FigureMap GetCurrentLatencyMap() const;
  FigureMap GetMaxLantencyMap() const;
  FigureMap GetFailedNumMap() const;
  // Records decoded from the output of report type 0 since start; never reset.
  int64_t PluginProcesNum() const { return PluginProcesNum_.load(std::memory_order_relaxed); }

 private:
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
