/*
 * Ticker::Wait advances its deadline by whole periods, and the scheduler's task sleeps a random
 * offset before ticking. The task shares the stop source and the done flag with the scheduler
 * through copies, so Stop and Done reach it, and it reports its end through the flag on every path
 * out.
 */
#include "plugins/scheduler.h"

#include "common/random.h"
#include "log/logger.h"

namespace agent::plugins {

Ticker::Ticker(common::Clock& clock, std::chrono::nanoseconds period)
    : clock_(clock), period_(period), next_(clock.Monotonic() + period) {}

bool Ticker::Wait(std::stop_token stop) {
  if (stop.stop_requested() || !clock_.SleepUntil(stop, next_)) return false;
  auto now = clock_.Monotonic();
  // Moves the deadline past now, at least one period. Example: period 10, deadline 110, a run ends
  // at 125: Wait returns at once, then the deadline goes 120, 130, and 120 is dropped.
  do next_ += period_;
  while (next_ <= now);
  return true;
}

PluginScheduler::PluginScheduler(std::shared_ptr<const tarvik3::MonitorItem> plugin, common::Clock& clock, Run run)
    : plugin_(std::move(plugin)), clock_(clock), run_(std::move(run)) {}

// Closing the signal first lets the task leave its wait, so task_.Stop then waits only for a run
// in progress.
PluginScheduler::~PluginScheduler() {
  Stop();
  task_.Stop();
}

bool PluginScheduler::Schedule() {
  task_ = common::Task("plugin", [this, quit = quit_, done = done_](std::stop_token own) {
    // Sets the flag on every exit, the early return after the offset sleep included.
    struct MarkDone {
      std::atomic<bool>& d;
      ~MarkDone() { d = true; }
    } mark{*done};
    // Stopping the task itself (at teardown) closes the stop signal too.
    std::stop_callback close(own, [quit]() mutable { quit.request_stop(); });
    std::stop_token stop = quit.get_token();
    const tarvik3::MonitorItem& item = *plugin_;
    const int64_t frequency = item.frequency();

    // Intn(frequency) gives the 0 to frequency-1 offset, so frequency must be at least 1.
    common::Seed(static_cast<uint64_t>(clock_.Now().time_since_epoch().count()));
    int64_t offset = common::Intn(frequency);
    cvlog::INFOF("[plugins][Schedule] srcipt: {} , offset:{} second\n", cvlog::PeerText(item.scriptname()),
                 offset);
    if (!clock_.SleepFor(stop, std::chrono::seconds(offset))) return;

    Ticker ticker(clock_, std::chrono::seconds(frequency));
    while (ticker.Wait(stop)) run_(item);
  });
  return task_.started();
}

void PluginScheduler::Stop() { quit_.request_stop(); }

}  // namespace agent::plugins
