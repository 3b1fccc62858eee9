// Process life: the start line of "fatal.log", the wait for a stop signal and the bounded stop
// that follows it.
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace agent::app {

// The path of "fatal.log": the log directory as configured joined with it, cleaned.
std::string FatalLogPath(const std::string& logdir);

// A wall-clock time as "2006-01-02 15:04:05.5 -0700 MST m=+0.000000001": local date and time with
// the fraction (trailing zeros dropped, none when zero), zone offset and abbreviation, then the
// seconds since the process started.
std::string FormatStartTime(const timespec& wall, double since_start_s);

// Appends "agent start time: <time>\n" to "fatal.log" under `logdir`; failures are logged.
void catchFatalInfo(const std::string& logdir);

// Subscribes to SIGINT, SIGTERM and SIGQUIT, waits for the first, logs it and returns true.
bool stop();

// The system's description of a stop signal ("interrupt", "terminated", "quit").
std::string SignalName(int sig);

// The stop after the signal ends the process by this time, whatever is left.
inline constexpr std::chrono::seconds kStopBound{5};
// A send in flight at the stop may finish within this time; then it is cancelled.
inline constexpr std::chrono::seconds kStopSendGrace{3};
// Commands still running get this long between SIGTERM and SIGKILL.
inline constexpr std::chrono::seconds kStopCommandGrace{1};

// Runs the steps side by side, each on a task of its own; true when every one has run and
// returned by `deadline`. Steps still running then are left to the end of the process; a step
// for which no task could be started does not run.
bool RunStopSteps(std::vector<std::function<void()>> steps, std::chrono::steady_clock::time_point deadline);

}  // namespace agent::app

namespace agent::app {

// A proxy address as it may be printed: any user:password part before the host replaced by "xxxxx".
std::string RedactProxy(const std::string& url);

}  // namespace agent::app
