/*
 * Keeps two maps with the same keys: Plugins holds each running item and PluginsWithScheduler its
 * task. A synchronisation drops the keys the next answer lacks and starts the new ones, then tells
 * the stats the answer's names and the running names. Removed schedulers are stopped, not awaited:
 * they stay in retired_ until their task ends.
 */
#include "plugins/table.h"

#include <algorithm>
#include <set>

#include "log/logger.h"

namespace agent::plugins {

// Below 1 gives kDefaultFrequency; anything else is capped at kMaxPeriod.
int64_t NormalFrequency(int64_t frequency) {
  if (frequency < 1) return kDefaultFrequency;
  return std::min(frequency, kMaxPeriod);
}

PluginTable::PluginTable(common::Clock& clock, PluginScheduler::Run run, PluginStats* stats)
    : clock_(clock), run_(std::move(run)), stats_(stats) {}

PluginTable::~PluginTable() {
  // Every stop first, then the waits, so that the runs in progress end side by side.
  for (auto& [key, s] : PluginsWithScheduler) s->Stop();
  // Each scheduler's destructor waits for its task, after all were stopped above.
  PluginsWithScheduler.clear();
  retired_.clear();
}

// Ended tasks are pruned at each retirement, so retired_ keeps only tasks still running.
void PluginTable::Retire(std::unique_ptr<PluginScheduler> s) {
  s->Stop();
  std::erase_if(retired_, [](const auto& r) { return r->Done(); });
  retired_.push_back(std::move(s));
}

void PluginTable::DelNoUsePlugins(const Map& next) {
  for (auto it = PluginsWithScheduler.begin(); it != PluginsWithScheduler.end();) {
    if (next.count(it->first)) {
      ++it;
      continue;
    }
    Plugins.erase(it->first);
    Retire(std::move(it->second));
    // erase returns the next entry, so the loop goes on without a stale iterator.
    it = PluginsWithScheduler.erase(it);
  }
}

void PluginTable::TellStats(const Map& next) {
  std::set<std::string> current, running;
  for (const auto& [key, item] : next) current.insert(item.scriptname());
  // Read from Plugins as it stands at the call, so plugins just added count as running.
  for (const auto& [key, item] : Plugins) running.insert(item->scriptname());
  stats_->Assign(std::move(current), std::move(running));
}

void PluginTable::AddNewPlugins(const Map& next) {
  size_t over = 0;
  std::vector<const tarvik3::MonitorItem*> failed;  // counted once the stats know this answer
  for (const auto& [key, item] : next) {
    if (Plugins.count(key)) continue;
    // Keys already running are skipped above, so only new keys meet the cap.
    if (Plugins.size() >= kMaxPlugins) {
      // The running ones stay: a crowded answer must not stop plugins that already run.
      ++over;
      failed.push_back(&item);
      continue;
    }
    // A copy with its frequency normalised before the scheduler reads it.
    auto plugin = std::make_shared<tarvik3::MonitorItem>(item);
    plugin->set_frequency(NormalFrequency(plugin->frequency()));
    auto s = std::make_unique<PluginScheduler>(plugin, clock_, run_);
    // The key stays out of both maps, so the next synchronisation tries it again.
    if (!s->Schedule()) {
      cvlog::ERROR("[plugins][AddNewPlugins] no task for plugin", cvlog::PeerText(plugin->scriptname()),
                   "- tried again at the next synchronisation");
      failed.push_back(&item);
      continue;
    }
    Plugins.emplace(key, plugin);
    PluginsWithScheduler.emplace(key, std::move(s));
  }
  // Failures are counted after Assign, so Keep ranks their names by this answer.
  if (stats_) {
    TellStats(next);
    for (const auto* item : failed) stats_->updateFailedNum(*item);
  }
  if (over > 0)
    cvlog::ERRORF("[plugins][AddNewPlugins] {} plugins of {} not scheduled: at most {} run at once", over,
                  next.size(), kMaxPlugins);
}

void PluginTable::ClearAllPlugins() {
  for (auto& [key, s] : PluginsWithScheduler) Retire(std::move(s));
  PluginsWithScheduler.clear();
  Plugins.clear();
  // With Plugins empty, both sets are empty, so every held name falls to the lowest rank.
  if (stats_) TellStats({});
}

std::vector<std::string> PluginTable::Keys() const {
  std::vector<std::string> keys;
  for (const auto& [key, item] : Plugins) keys.push_back(key);
  return keys;
}

std::shared_ptr<const tarvik3::MonitorItem> PluginTable::Plugin(const std::string& key) const {
  auto it = Plugins.find(key);
  // Null for an unknown key; the shared pointer keeps the item alive after its removal.
  return it == Plugins.end() ? nullptr : it->second;
}

}  // namespace agent::plugins
