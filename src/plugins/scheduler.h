// One task per running plugin: it waits a random start offset of 0 to Frequency-1 seconds, then
// runs the plugin on every tick of a Frequency-second ticker until stopped. The ticker keeps one
// pending tick: a run longer than the period is followed at once by the next, and later runs
// keep the ticker's first phase. A stop is seen only between runs; a run in progress completes.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

#include "common/clock.h"
#include "common/task.h"
#include "tarvik3.pb.h"

namespace agent::plugins {

// Ticks every period from its making. A tick that passed while the caller was busy is served at
// once; any further missed ones are dropped.
class Ticker {
 public:
  Ticker(common::Clock& clock, std::chrono::nanoseconds period);
  // Waits for the next tick; false when the stop came first.
  bool Wait(std::stop_token stop);

 private:
  common::Clock& clock_;
  std::chrono::nanoseconds period_;
  common::Clock::Mono next_;
};

class PluginScheduler {
 public:
  using Run = std::function<void(const tarvik3::MonitorItem&)>;

  // plugin's Frequency must be at least 1 (the table sees to it); run is called on the task.
  PluginScheduler(std::shared_ptr<const tarvik3::MonitorItem> plugin, common::Clock& clock, Run run);
  PluginScheduler(const PluginScheduler&) = delete;
  PluginScheduler& operator=(const PluginScheduler&) = delete;
  ~PluginScheduler();  // stops the task and waits for it (its run in progress, if any)

  // Starts the task and returns at once; false when no thread could be had for it.
  bool Schedule();
  // Closes the stop signal and returns at once; the task ends at its next wait.
  void Stop();
  // True once the task has ended.
  bool Done() const { return done_->load(); }

  const tarvik3::MonitorItem& Plugin() const { return *plugin_; }

 private:
  std::shared_ptr<const tarvik3::MonitorItem> plugin_;  // read by the task, written by nobody
  common::Clock& clock_;
  Run run_;
  std::stop_source quit_;
  std::shared_ptr<std::atomic<bool>> done_ = std::make_shared<std::atomic<bool>>(false);
  common::Task task_;  // last: ends before the members it uses go
};

}  // namespace agent::plugins
