// Process life: the start line of "fatal.log" and the wait for a stop signal.
#pragma once

#include <ctime>
#include <string>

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

}  // namespace agent::app

namespace agent::app {

// A proxy address as it may be printed: any user:password part before the host replaced by "xxxxx".
std::string RedactProxy(const std::string& url);

}  // namespace agent::app
