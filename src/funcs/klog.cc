#include "funcs/klog.h"

#include <mutex>
#include <string_view>
#include <unordered_map>

namespace agent::funcs {

namespace {
constexpr const char* kMetric = "sys.host.kernel.log";
}  // namespace

Points KernelLog(const config::KlogConfList& rules, sys::kernelLogAlarm& record, Gauge& gauge) {
  // Taken and emptied in one step under the lock: a line recorded meanwhile belongs to the next
  // run, and the follower never waits for the points to be built.
  std::vector<sys::RecordedPattern> items;
  {
    std::lock_guard lock(record.mu);
    items.swap(record.Items);
  }
  if (!rules || rules->empty()) return std::nullopt;
  std::unordered_map<std::string_view, int64_t> matches;
  // By the pattern's text, as the rules of the current list are matched to the record.
  for (const auto& name : items) ++matches[*name];
  std::vector<Point> points;
  for (const auto& rule : *rules) {
    std::string tag = "type=" + rule.ShortName;
    auto it = matches.find(rule.Name);
    int64_t n = it == matches.end() ? 0 : it->second;
    for (int64_t i = 0; i < n; ++i) points.push_back(NewMetricValue(kMetric, 1, kGauge, {tag}));
    if (n == 0) points.push_back(NewMetricValue(kMetric, 0, kGauge, {tag}));
    gauge.Set({rule.ShortName}, n > 0 ? 1 : 0);
  }
  // Patterns of rules that are gone are dropped with the rest.
  return points;
}

Points KernelLog() { return KernelLog(config::KlogConfPointer().GetItems(), sys::KernelLogCollector(), G().kernel_log); }

}  // namespace agent::funcs
