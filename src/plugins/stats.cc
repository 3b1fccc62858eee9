#include "plugins/stats.h"

#include <algorithm>

#include "log/logger.h"

namespace agent::plugins {

PluginStats::PluginStats(size_t maxNames) : maxNames_(std::max<size_t>(maxNames, 1)) {}

int PluginStats::Rank(const std::string& name) const {
  if (running_.count(name)) return 2;
  return current_.count(name) ? 1 : 0;
}

bool PluginStats::Keep(const std::string& name) {
  auto [it, added] = held_.try_emplace(name);
  const Held now{Rank(name), ++stamp_};
  if (added) {
    order_.emplace(std::pair{now.rank, now.stamp}, name);
  } else {
    // Moved to its new place without copying the name: every plugin run passes here.
    auto node = order_.extract({it->second.rank, it->second.stamp});
    node.key() = {now.rank, now.stamp};
    order_.insert(std::move(node));
  }
  it->second = now;
  if (held_.size() <= maxNames_) return true;
  auto first = order_.begin();
  std::string gone = std::move(first->second);
  order_.erase(first);
  held_.erase(gone);
  // One table lock at a time, as the readers take them.
  {
    std::unique_lock lock(PluginLatencyMapLocker);
    PluginLatencyMap.erase(gone);
  }
  {
    std::unique_lock lock(PluginMaxLatencyLocker);
    PluginMaxLatencyMap.erase(gone);
  }
  {
    std::unique_lock lock(PluginFailedLatencyLocker);
    PluginFailedLatencyMap.erase(gone);
  }
  return gone != name;
}

void PluginStats::Assign(std::set<std::string> current, std::set<std::string> running) {
  std::lock_guard lock(names_mu_);
  current_.swap(current);
  running_.swap(running);
  // Only names of the old or the new sets can change rank: the work follows the answers' size,
  // not the tables'.
  auto rerank = [this](const std::string& name) {
    auto it = held_.find(name);
    if (it == held_.end()) return;
    int rank = Rank(name);
    if (rank == it->second.rank) return;
    auto node = order_.extract({it->second.rank, it->second.stamp});
    node.key().first = rank;
    order_.insert(std::move(node));
    it->second.rank = rank;
  };
  for (const auto* names : {&current, &running, &current_, &running_})
    for (const auto& name : *names) rerank(name);
}

void PluginStats::updateLatency(common::Clock::Mono start, const tarvik3::MonitorItem& item, common::Clock& clock) {
  const std::string& name = item.scriptname();
  // The clock is read before the tables' locks: it has a lock of its own in tests.
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.Monotonic() - start).count();
  std::unique_lock names(names_mu_);
  const bool kept = Keep(name);
  std::unique_lock last(PluginLatencyMapLocker);
  std::unique_lock longest(PluginMaxLatencyLocker);
  if (kept) {
    PluginLatencyMap[name] = ms;
    auto it = PluginMaxLatencyMap.find(name);
    if (it == PluginMaxLatencyMap.end())
      PluginMaxLatencyMap.emplace(name, ms);
    else if (it->second < ms)
      it->second = ms;
  }
  longest.unlock();  // in the reverse order
  last.unlock();
  names.unlock();
  // Written after the locks are gone: a full log queue must not hold up the tables' readers.
  cvlog::INFOF("[scheduler][updateLatency] run plugin:{}, latency time:{}\n", cvlog::PeerText(name), ms);
}

void PluginStats::updateFailedNum(const tarvik3::MonitorItem& item) {
  std::lock_guard names(names_mu_);
  if (!Keep(item.scriptname())) return;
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
