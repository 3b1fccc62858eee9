// The running plugins, keyed by the item's whole ScriptMD5 text, each with its task. Plugin
// synchronisation is the one caller, so the table has one writer and no lock; the item of a
// running plugin is shared with its task and never written after the task starts.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "plugins/scheduler.h"
#include "plugins/stats.h"
#include "tarvik3.pb.h"

namespace agent::plugins {

inline constexpr int64_t kDefaultFrequency = 60;  // seconds, for an item whose Frequency is 0
inline constexpr int64_t kMaxPeriod = 86400;      // seconds: the longest period or time-out we keep
// The most plugins that run at once. Each has a thread of its own, and one answer of the server
// can assign a hundred thousand: past this the host's thread and process limits would go to
// plugins, and the collectors' commands, the local API and the stop could get none.
inline constexpr size_t kMaxPlugins = 1000;

// The period a server-given Frequency stands for: 0, and any value below it, mean
// kDefaultFrequency; more than a day means a day.
int64_t NormalFrequency(int64_t frequency);

class PluginTable {
 public:
  // ScriptMD5 text -> item, as synchronisation builds it from the server's answer.
  using Map = std::map<std::string, tarvik3::MonitorItem>;

  // Plugin tasks run on `clock` and call `run` for every tick; a plugin whose task cannot be
  // started counts as a failed run in `stats` (when given).
  PluginTable(common::Clock& clock, PluginScheduler::Run run, PluginStats* stats = nullptr);
  PluginTable(const PluginTable&) = delete;
  PluginTable& operator=(const PluginTable&) = delete;
  ~PluginTable();  // stops every task and waits for them

  // Stops the plugins whose key is not in `next` and forgets them.
  void DelNoUsePlugins(const Map& next);
  // Starts the entries of `next` that are not running, their Frequency made NormalFrequency in
  // the item. A running key keeps the item it started with, whatever `next` now says of it. An
  // entry whose task cannot be started is logged and left out, to be tried at the next call.
  // Once kMaxPlugins run, the entries left are not started: one ERROR line counts them, and each
  // counts as a failed run in `stats`. Tells `stats` the names of `next` and of the running ones
  // before it counts, so that the figures' bound keeps them.
  void AddNewPlugins(const Map& next);
  // Stops every plugin and empties the table; no name is current or running for `stats` then.
  void ClearAllPlugins();

  // The running keys, in order.
  std::vector<std::string> Keys() const;
  // The item a running key was started with; null when the key is not running.
  std::shared_ptr<const tarvik3::MonitorItem> Plugin(const std::string& key) const;

 private:
  // Stopped tasks may still finish a run: they are kept until they have ended, so that the
  // table never waits for a run and a teardown can still wait for all of them.
  void Retire(std::unique_ptr<PluginScheduler> s);
  // Hands stats_ (not null) the script names of `next` and of the running plugins.
  void TellStats(const Map& next);

  common::Clock& clock_;
  PluginScheduler::Run run_;
  PluginStats* stats_;
  std::map<std::string, std::shared_ptr<const tarvik3::MonitorItem>> Plugins;
  std::map<std::string, std::unique_ptr<PluginScheduler>> PluginsWithScheduler;
  std::vector<std::unique_ptr<PluginScheduler>> retired_;
};

}  // namespace agent::plugins
