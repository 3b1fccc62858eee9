// The three jobs that talk to this host's heartbeat server: the numbered alive signal, the
// refresh of the kernel-log keyword rules and the version report, which ends once the server
// has taken one report. Each is a task body that main starts with common::Go; time, pauses and
// request stamps come from the clock handed in. The configuration's ip is read at every call.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "common/clock.h"
#include "common/status.h"
#include "config/config.h"
#include "config/klog.h"
#include "tarvik3.pb.h"

namespace agent::cron {

inline constexpr int64_t MaxAliveCount = 518400;  // a year of signals a minute apart
inline constexpr int64_t HBSALIVE = 60;           // alive pause (s) when none is configured
inline constexpr int64_t KlogInterval = 300;      // seconds between two rule refreshes

// The alive pause: heartbeat.alive_interval, or HBSALIVE when it is below 1.
std::chrono::seconds AlivePause(const config::GlobalConfig& cfg);

// Sends one alive signal: (count, ip) -> the server's answer.
using AliveCall = std::function<common::Result<tarvik3::HeartbeatAliveResponse>(int64_t count, const std::string& ip)>;

// Waits the pause (read once, at start), then sends the signal numbered 1, 2, ... MaxAliveCount,
// 1, 2, ...; a failed signal is logged and not sent again. Runs until stopped.
void UpdateHeartbeatAlive(std::stop_token stop, config::ConfigHolder& cfg, common::Clock& clock);
// The same over another way of sending the signal.
void UpdateHeartbeatAlive(std::stop_token stop, config::ConfigHolder& cfg, common::Clock& clock,
                          const AliveCall& call);

// Fetches the rules at once and then every KlogInterval seconds into cache. Clears inited at
// start and sets it after the first refresh that stored rules; a failed refresh or an answer
// without rules leaves the cache as it was. Runs until stopped.
void UpdateKlogConf(std::stop_token stop, config::ConfigHolder& cfg, common::Clock& clock,
                    config::KlogConfCache& cache, std::atomic<bool>& inited);

// Reports the agent's version every second, the first one second after start, and returns after
// the first report the server answered (or when stopped).
void ReportVersion(std::stop_token stop, config::ConfigHolder& cfg, common::Clock& clock);

}  // namespace agent::cron
