// The metrics exposition of "/api/metrics": the registry's families merged by name, sorted, and
// written in the text format or the delimited protocol-buffer form the client asks for, gzipped
// only when the client accepts it. Also the process and runtime collectors, and the route's own
// request metrics.
#pragma once

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/metrics_registry.h"
#include "common/status.h"
#include "http/server.h"

namespace agent::http {

inline constexpr std::string_view kExpoTextType = "text/plain; version=0.0.4; charset=utf-8";
inline constexpr std::string_view kExpoProtoType =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited";
inline constexpr std::string_view kExpoErrorPrefix = "An error has occurred while serving metrics:\n\n";

enum class ExpoFormat { kText, kProtoDelimited };

// The format an Accept header asks for, its entries taken by falling q: the delimited
// protocol-buffer form when an entry names it, text otherwise.
ExpoFormat Negotiate(std::string_view accept);
// True when Accept-Encoding lists gzip with a q other than 0.
bool GzipAccepted(std::string_view acceptEncoding);

// Families of one name merged, those without series dropped, sorted by name; each series' labels
// sorted by name and the series sorted by label values. Fails on a name gathered with two helps
// or types, or on two series with the same labels.
common::Result<std::vector<prometheus::MetricFamily>> Normalize(std::vector<prometheus::MetricFamily> families);

// A sample value as the text format writes it: the shortest form that reads back, exponent
// form below 1e-4 and from 1e6 on (2.264512e+06), "+Inf", "-Inf", "NaN".
std::string FormatFloat(double v);
// One family in the text format, appended to out.
void AppendText(std::string& out, const prometheus::MetricFamily& family);
// One family as a length-prefixed io.prometheus.client.MetricFamily message, appended to out.
void AppendDelimited(std::string& out, const prometheus::MetricFamily& family);
// data as one gzip member.
common::Result<std::string> Gzip(std::string_view data);

// The whole answer for a scrape of reg; a gather or encoding failure answers 500 with
// kExpoErrorPrefix and the error, uncompressed.
Response Expose(const common::MetricsRegistry& reg, std::string_view accept, std::string_view acceptEncoding);

// The process figures (process_cpu_seconds_total, process_open_fds, process_max_fds,
// process_virtual_memory_bytes, process_resident_memory_bytes, process_start_time_seconds) read
// from <root>/proc/self, and the runtime figures (live tasks, threads).
class ProcessCollector : public prometheus::Collectable {
 public:
  explicit ProcessCollector(std::string root = "") : root_(std::move(root)) {}
  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  std::string root_;
};

// Registers the process collector and the two connection gauges in the default registry, once;
// main calls it at start, BuildRouter again (a no-op then).
void RegisterDefaultCollectors();

// GET "/api/metrics" over reg, counted in the route's own families (http_requests_total by code
// and method, and summaries of latency, request and response size, all labelled
// handler="prometheus"), which are registered in reg with the first route made for it.
Route MetricsRoute(common::MetricsRegistry& reg = common::DefaultRegistry());

}  // namespace agent::http
