// Log retention: removes log files older than log.logretention seconds and keeps only the files
// whose number lies within log.logtotalsize / log.logsize of the highest.
#pragma once

#include <ctime>
#include <stop_token>
#include <string>
#include <string_view>

#include "config/config.h"

namespace agent::cron {

// The directory the logger writes to when log.logdir is empty.
inline constexpr const char* kDefaultLogDir = "log";
// Seconds between passes.
inline constexpr int kCleanLogPeriod = 600;

// The number of a log file: the characters after the prefix and the eight date digits, up to the
// first "."; 0 when they are no number.
double LogFileNumber(std::string_view name, std::string_view prefix);

// One pass over the log directory of the holder's current configuration, at wall time `now`.
void cleanLog(config::ConfigHolder& holder, time_t now);

// The task body: a pass at once, then one every 600 s until stopped.
void CleanLog(std::stop_token stop, config::ConfigHolder& holder);

}  // namespace agent::cron
