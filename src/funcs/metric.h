// What every collector shares: the point record, the collector's shape and the metric builder.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik3.pb.h"

namespace agent::funcs {

using Point = tarvik3::TransferRequest_MetricValue;
// No list and an empty list are different results: the collect loop logs the first as an error.
using Points = std::optional<std::vector<Point>>;
using Collector = std::function<Points()>;

// A collector with the name its log lines use ("funcs.CpuMetrics").
struct NamedCollector {
  std::string name;
  Collector fn;
};

// One collector group: its collectors in call order and its interval in seconds.
struct FuncsAndInterval {
  std::vector<NamedCollector> Fs;
  int64_t Interval = 60;
};

// v rounded to one decimal exactly as formatting with one decimal does (ties to even on the
// exact binary value); NaN and infinities stay, -0.04 gives -0.0.
double Round1(double v);

// A point with Metric, the rounded Value, MetricType and the tags joined by ",".
Point NewMetricValue(std::string_view metric, double value, std::string_view metricType,
                     const std::vector<std::string>& tags = {});

// Text that the host's users control (a process name, a mount point) made fit for a tag value:
// the "," and "=" that separate the pairs become "_", so that it cannot add keys of its own.
std::string TagValue(std::string_view text);

// The metric type every built-in collector writes.
inline constexpr const char* kGauge = "gauge";

}  // namespace agent::funcs
