/*
 * Reads load average and memory figures under a root directory, copies them into the shared gauges
 * and returns them as gauge points without tags. Each collector returns no list when its read
 * fails. A value that is not finite is dropped from points and gauges alike. MemCollector
 * registers its four memory gauges with the registry once, after its first successful read. The
 * free functions at the end call one never-deleted instance of each collector.
 */
#include "funcs/memory.h"

#include <cmath>

#include "log/logger.h"
#include "sys/loadavg.h"
#include "sys/meminfo.h"

namespace agent::funcs {

namespace {

// A value that is not finite is never sent: that point is left out.
void Append(std::vector<Point>& out, std::string_view metric, double v) {
  if (std::isfinite(v)) out.push_back(NewMetricValue(metric, v, kGauge));
}

// The same rule holds for gauges: a NaN or an infinity leaves the gauge at its last value.
void SetFinite(Gauge& g, double v) {
  if (std::isfinite(v)) g.Set(v);
}

}  // namespace

LoadAvgCollector::LoadAvgCollector(std::string root, Gauges& g) : root_(std::move(root)), g_(g) {}

Points LoadAvgCollector::LoadAvgMetrics() {
  auto l = sys::LoadAvg(root_);
  if (!l.ok()) {
    cvlog::ERROR("[funcs][LoadAvgMetrics] get loadavg failed:", l.status());
    return std::nullopt;
  }
  const auto& v = l.value();
  SetFinite(g_.loadavg1min, v.Avg1min);
  SetFinite(g_.loadavg5min, v.Avg5min);
  SetFinite(g_.loadavg15min, v.Avg15min);
  std::vector<Point> out;
  Append(out, "sys.host.loadavg1min", v.Avg1min);
  Append(out, "sys.host.loadavg5min", v.Avg5min);
  Append(out, "sys.host.loadavg15min", v.Avg15min);
  return out;
}

MemCollector::MemCollector(std::string root, Gauges& g, common::MetricsRegistry& reg)
    : root_(std::move(root)), g_(g), reg_(reg) {}

Points MemCollector::MemMetrics() {
  auto r = sys::MemInfo(root_);
  if (!r.ok()) {
    cvlog::ERROR("[funcs][MemMetrics] get memory info failed:", r.status());
    return std::nullopt;
  }
  const sys::Mem& m = r.value();
  // When MemAvailable is 0, free is rebuilt as MemFree + Buffers + Cached, for example 1000 + 200
  // + 300 = 1500 kB.
  const uint64_t free = m.MemAvailable != 0 ? m.MemAvailable : m.MemFree + m.Buffers + m.Cached;
  const double used = static_cast<double>(m.MemTotal - free);
  double freePct = 0, usedPct = 0, swapFreePct = 0, swapUsedPct = 0;
  // With MemTotal 0 both percentages stay 0 rather than dividing by zero; a total of 8000 with
  // 2000 free gives 25.0 free and 75.0 used.
  if (m.MemTotal != 0) {
    freePct = Round1(100 * static_cast<double>(free) / static_cast<double>(m.MemTotal));
    usedPct = Round1(100 * used / static_cast<double>(m.MemTotal));
  }
  // Without swap, both swap percentages stay 0 in the same way.
  if (m.SwapTotal != 0) {
    swapFreePct = Round1(100 * static_cast<double>(m.SwapFree) / static_cast<double>(m.SwapTotal));
    swapUsedPct = Round1(100 * static_cast<double>(m.SwapUsed) / static_cast<double>(m.SwapTotal));
  }

  g_.memory_used.Set(used);
  g_.memory_free.Set(static_cast<double>(free));
  g_.memory_used_percent.Set(usedPct);
  g_.memory_free_percent.Set(freePct);
  // The gauges are registered only once they hold a first value; a failed read returns earlier and
  // leaves them unregistered until a later run succeeds.
  if (!registerMem_) {
    for (Gauge* x : {&g_.memory_used, &g_.memory_free, &g_.memory_used_percent, &g_.memory_free_percent})
      reg_.Register(x->collectable());
    registerMem_ = true;
  }

  std::vector<Point> out;
  Append(out, "sys.host.memory.used", used);
  Append(out, "sys.host.memory.free", static_cast<double>(free));
  Append(out, "sys.host.memory.swap.used", static_cast<double>(m.SwapUsed));
  Append(out, "sys.host.memory.swap.free", static_cast<double>(m.SwapFree));
  Append(out, "sys.host.memory.free.percent", freePct);
  Append(out, "sys.host.memory.used.percent", usedPct);
  Append(out, "sys.host.memory.swap.free.percent", swapFreePct);
  Append(out, "sys.host.memory.swap.used.percent", swapUsedPct);
  return out;
}

Points LoadAvgMetrics() {
  // Built on the first call with the default root, gauges and registry, and never deleted.
  static LoadAvgCollector* c = new LoadAvgCollector();
  return c->LoadAvgMetrics();
}

Points MemMetrics() {
  static MemCollector* c = new MemCollector();
  return c->MemMetrics();
}

}  // namespace agent::funcs
