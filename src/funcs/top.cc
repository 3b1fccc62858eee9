/*
 * Turns the rows that sys::Top returns into three points and three gauges per row.
 */
#include "funcs/top.h"

#include <fmt/format.h>

#include "log/logger.h"
#include "sys/top.h"

namespace agent::funcs {

Points Top(const sys::ShellFn& run, Gauges& g) {
  auto rows = sys::Top(run);
  if (!rows.ok()) {
    cvlog::FAILURE(rows.status(), "[funcs][Top] get top5 info failed:", rows.status());
    return std::nullopt;
  }
  // An empty result counts as a failure: no list rather than an empty one.
  if (rows.value().empty()) return std::nullopt;
  std::vector<Point> out;
  for (const auto& r : rows.value()) {
    const std::vector<std::string> tags = {
        fmt::format("pid={},process={},user={}", r.Pid, TagValue(r.Process), TagValue(r.User))};
    out.push_back(NewMetricValue("sys.host.topprocess.cpu.usage", r.Cpu, kGauge, tags));
    out.push_back(NewMetricValue("sys.host.topprocess.memory.usage", r.Mem, kGauge, tags));
    out.push_back(NewMetricValue("sys.host.topprocess.open.file", r.File, kGauge, tags));
    const std::vector<std::string> labels = {r.Process, std::to_string(r.Pid)};
    g.top_process_cpu.Set(labels, r.Cpu);
    g.top_process_memory.Set(labels, r.Mem);
    g.top_process_open_file_num.Set(labels, r.File);
  }
  return out;
}

Points Top() { return funcs::Top(sys::RunShell); }

}  // namespace agent::funcs
