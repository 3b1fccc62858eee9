// Load-average and memory collectors. Both read their /proc file afresh on every run.
#pragma once

#include <string>

#include "common/metrics_registry.h"
#include "funcs/gauges.h"
#include "funcs/metric.h"

namespace agent::funcs {

class LoadAvgCollector {
 public:
  // Reads <root>/proc/loadavg; sets the load gauges of g.
  explicit LoadAvgCollector(std::string root = "", Gauges& g = G());
  // Three points without tags; no list when the file cannot be read.
  Points LoadAvgMetrics();

 private:
  const std::string root_;
  Gauges& g_;
};

class MemCollector {
 public:
  // Reads <root>/proc/meminfo; sets the memory gauges of g and exposes them through reg on the
  // first successful run.
  explicit MemCollector(std::string root = "", Gauges& g = G(),
                        common::MetricsRegistry& reg = common::DefaultRegistry());
  // Eight points without tags, in kB and per cent; no list when the file cannot be read.
  // Runs on one collect task only: registerMem_ has no lock.
  Points MemMetrics();

 private:
  const std::string root_;
  Gauges& g_;
  common::MetricsRegistry& reg_;
  bool registerMem_ = false;
};

// Collectors of groups 4 and 5, over the process-wide instances.
Points LoadAvgMetrics();
Points MemMetrics();

}  // namespace agent::funcs
