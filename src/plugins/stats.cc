#include "plugins/stats.h"

#include <mutex>

#include "log/logger.h"

namespace agent::plugins {

void PluginStats::updateLatency(common::Clock::Mono start, const tarvik3::MonitorItem& item, common::Clock& clock) {
  std::unique_lock last(PluginLatencyMapLocker);
  std::unique_lock longest(PluginMaxLatencyLocker);
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.Monotonic() - start).count();
  const std::string& name = item.scriptname();
  PluginLatencyMap[name] = ms;
  auto it = PluginMaxLatencyMap.find(name);
  if (it == PluginMaxLatencyMap.end())
    PluginMaxLatencyMap.emplace(name, ms);
  else if (it->second < ms)
    it->second = ms;
  longest.unlock();  // in the reverse order
  last.unlock();
  // Written after the locks are gone: a full log queue must not hold up the tables' readers.
  cvlog::INFOF("[scheduler][updateLatency] run plugin:{}, latency time:{}\n", cvlog::PeerText(name), ms);
}

void PluginStats::updateFailedNum(const tarvik3::MonitorItem& item) {
  std::unique_lock lock(PluginFailedLatencyLocker);
  ++PluginFailedLatencyMap[item.scriptname()];
}

FigureMap PluginStats::GetCurrentLatencyMap() const {
  std::shared_lock lock(PluginLatencyMapLocker);
  return PluginLatencyMap;
}

FigureMap PluginStats::GetMaxLantencyMap() const {
  std::shared_lock lock(PluginMaxLatencyLocker);
  return PluginMaxLatencyMap;
}

FigureMap PluginStats::GetFailedNumMap() const {
  std::shared_lock lock(PluginFailedLatencyLocker);
  return PluginFailedLatencyMap;
}

PluginStats& Stats() {
  static auto* s = new PluginStats();  // never destroyed: plugin tasks write to the end
  return *s;
}

}  // namespace agent::plugins
