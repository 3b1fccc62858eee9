/*
 * Runs three jobs against the heartbeat server: a numbered alive signal on a plain pause, and the
 * keyword-rule refresh and version report on a Ticker. The Ticker keeps a fixed phase from its
 * construction, so a slow call never shifts later ticks. The ip goes through Ip() on every call,
 * so each request uses the address currently in the configuration.
 */
#include "cron/heartbeat.h"

#include "app/options.h"
#include "common/duration.h"
#include "log/logger.h"
#include "upstream/heartbeat.h"

namespace agent::cron {

namespace {

// Ticks every period from its making. A tick that passed while the caller was busy fires at
// once; any further missed ones are dropped, so a slow call never causes a burst.
class Ticker {
 public:
  Ticker(common::Clock& clock, std::chrono::nanoseconds period)
      : clock_(clock), period_(period), next_(clock.Monotonic() + period) {}

  // False when a stop cut the wait short.
  bool Wait(std::stop_token stop) {
    // The wait ends at once if next_ has already passed, which is how one missed tick still fires.
    // The loop then skips every other tick up to now: with a 300 s period, next_ at 600 and a wake
    // at 950, next_ goes to 900 and then to 1200.
    if (!clock_.SleepUntil(stop, next_)) return false;
    auto now = clock_.Monotonic();
    do next_ += period_;
    while (next_ <= now);
    return true;
  }

 private:
  common::Clock& clock_;
  std::chrono::nanoseconds period_;
  common::Clock::Mono next_;
};

std::string Ip(config::ConfigHolder& cfg) { return cfg.Get()->Ip; }

}  // namespace

std::chrono::seconds AlivePause(const config::GlobalConfig& cfg) {
  int64_t s = config::Or0(cfg.Heartbeat).AliveInterval;
  return common::Seconds(s < 1 ? HBSALIVE : s);
}

void UpdateHeartbeatAlive(std::stop_token stop, config::ConfigHolder& cfg, common::Clock& clock) {
  UpdateHeartbeatAlive(stop, cfg, clock, [&clock](int64_t count, const std::string& ip) {
    return upstream::MineHeartbeatAlive(count, ip, clock);
  });
}

void UpdateHeartbeatAlive(std::stop_token stop, config::ConfigHolder& cfg, common::Clock& clock,
                          const AliveCall& call) {
  // Read once: a reload does not change the pace of a running job.
  const std::chrono::nanoseconds pause = AlivePause(*cfg.Get());
  int64_t aliveCount = 0;
  for (;;) {
    // The check runs before the increment, so the signal after number MaxAliveCount is numbered 1.
    if (aliveCount >= MaxAliveCount) {
      cvlog::INFO("[cron][UpdateHeartbeatAlive] Alive count add up for one year,reset aliveCount = 0!");
      aliveCount = 0;
    }
    if (!clock.SleepFor(stop, pause)) return;
    ++aliveCount;
    auto ans = call(aliveCount, Ip(cfg));
    if (!ans.ok()) {
      cvlog::ERRORF("[cron][UpdateHeartbeatAlive] Update heartbeat alive failed in count {}: {}", aliveCount,
                    cvlog::PeerText(ans.status().message()));
    } else {
      cvlog::INFOF("[cron][UpdateHeartbeatAlive] Count {} alive signal got response, timestamp: {}, duration:{}\n",
                   ans.value().count(), ans.value().timestamp(), pause.count());
    }
  }
}

void UpdateKlogConf(std::stop_token stop, config::ConfigHolder& cfg, common::Clock& clock,
                    config::KlogConfCache& cache, std::atomic<bool>& inited) {
  // Cleared before the first fetch, so readers of inited wait for rules stored by this run and not
  // by an earlier one.
  inited = false;
  Ticker ticker(clock, std::chrono::seconds(KlogInterval));
  int64_t count = 0;
  do {
    auto ans = upstream::MineKernelLogKeywords(Ip(cfg), clock);
    ++count;
    if (!ans.ok()) {
      cvlog::ERRORF("[cron][UpdataKlogConf] klog config update failed in count {}: {}", count,
                    cvlog::PeerText(ans.status().message()));
      // In a do-while, continue jumps to the ticker condition, so a failed fetch waits for the
      // next tick rather than retrying at once.
      continue;
    }
    int n = cache.UpdateKlogConfCache(ans.value());
    if (n > 0) {
      cvlog::DEBUGF("[cron][UpdataKlogConf] {} klog config updated, count:{}\n", n, count);
      inited = true;
    } else {
      cvlog::ERRORF("[cron][UpdataKlogConf] klog config answer held no rule in count {}, rules kept", count);
    }
  } while (ticker.Wait(stop));
}

void ReportVersion(std::stop_token stop, config::ConfigHolder& cfg, common::Clock& clock) {
  Ticker ticker(clock, std::chrono::seconds(1));
  // The first tick comes one period after the Ticker is built, so the first report is sent one
  // second in, not at once.
  while (ticker.Wait(stop)) {
    // The call logs its own outcome.
    if (upstream::ReportVersion(Ip(cfg), app::kVersion).ok()) return;
  }
}

}  // namespace agent::cron
