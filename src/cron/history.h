// The sampler task: the background samples whose histories the processor, disk, interface and
// process collectors read. Each sampler reads its pace from the configuration at every pass.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

#include "common/clock.h"
#include "config/config.h"

namespace agent::cron {

// The interface sampler's pause: interval.net, or 60 s (written back) when below 1.
std::chrono::seconds NetSamplerPause(config::ConfigHolder& cfg);
// The agent-process sampler's pause: interval.agent, or 10 s (written back) when below 1.
std::chrono::seconds AgentSamplerPause(config::ConfigHolder& cfg);
// The process-table sampler's pause: half of transfer.interval (60 s, written back, when below
// 1), and never less than 1 s so that it cannot spin.
std::chrono::seconds ProcessTableSamplerPause(config::ConfigHolder& cfg);

// Samples, then waits the pause, until stopped.
void RunSampler(std::stop_token stop, common::Clock& clock, const std::function<void()>& sample,
                const std::function<std::chrono::seconds()>& pause);

// The sampler task body: starts the interface sampler, then takes the processor and disk
// samples every second on this task, the first at once. Returns when stopped.
void InitDataHistory(std::stop_token stop, config::ConfigHolder& cfg, common::Clock& clock);

}  // namespace agent::cron
