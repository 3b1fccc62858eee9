/*
 * Keeps the samples that collectors read current: three samplers on their own tasks with paces
 * taken from the configuration, a kernel-log task, and processor and disk samples every second on
 * the calling task. A missing or invalid pace is written back to the configuration, so later reads
 * see the default.
 */
#include "cron/history.h"

#include "common/duration.h"
#include "common/task.h"
#include "funcs/cpu.h"
#include "funcs/diskio.h"
#include "funcs/net.h"
#include "funcs/process_cpu.h"
#include "sys/klog.h"

namespace agent::cron {

using std::chrono::seconds;

seconds NetSamplerPause(config::ConfigHolder& cfg) {
  int64_t v = config::Or0(cfg.Get()->Interval).Net;
  if (v < 1) {
    v = 60;
    cfg.SetIntervalNet(v);
  }
  return common::Seconds(v);
}

seconds AgentSamplerPause(config::ConfigHolder& cfg) {
  int64_t v = config::Or0(cfg.Get()->Interval).Agent;
  if (v < 1) {
    v = 10;
    cfg.SetIntervalAgent(v);
  }
  return common::Seconds(v);
}

seconds ProcessTableSamplerPause(config::ConfigHolder& cfg) {
  int64_t v = config::Or0(cfg.Get()->Transfer).Interval;
  if (v < 1) {
    v = 60;
    cfg.SetTransferInterval(v);
  }
  // Halved and kept at least 1 s: 60 gives 30 s, and 1 gives 0, which is raised to 1 s.
  return common::Seconds(std::max<int64_t>(1, v / 2));
}

void RunSampler(std::stop_token stop, common::Clock& clock, const std::function<void()>& sample,
                const std::function<seconds()>& pause) {
  // pause() is called after each sample, so a changed interval applies from the next wait.
  do {
    sample();
  } while (clock.SleepFor(stop, pause()));
}

void InitDataHistory(std::stop_token stop, config::ConfigHolder& cfg, common::Clock& clock) {
  common::Task interfaces("UpdateIfStats", [&](std::stop_token s) {
    RunSampler(s, clock, [] { funcs::UpdateIfStats(); }, [&] { return NetSamplerPause(cfg); });
  });
  common::Task agentProcess("UpdateProcessStat", [&](std::stop_token s) {
    RunSampler(s, clock, [s] { funcs::UpdateProcessStat(s); }, [&] { return AgentSamplerPause(cfg); });
  });
  common::Task processTable("UpdateCommonProcessStat", [&](std::stop_token s) {
    RunSampler(s, clock, [s] { funcs::UpdateCommonProcessStat(s); }, [&] { return ProcessTableSamplerPause(cfg); });
  });
  // The log directory is copied once at start, so a reload does not move kernel-log collection.
  common::Task kernelLog("CollectKernelLog", [logdir = config::Or0(cfg.Get()->Log).Logdir](std::stop_token s) {
    sys::CollectKernelLog(s, logdir);
  });
  do {
    funcs::UpdateCpuStat();
    funcs::UpdateDiskStats();
  } while (clock.SleepFor(stop, seconds(1)));
}

}  // namespace agent::cron
