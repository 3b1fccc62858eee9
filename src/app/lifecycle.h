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

// Blocks SIGINT, SIGTERM and SIGQUIT on the calling thread (the program's, as it is loaded), so
// that one sent before they are taken waits for the handler instead of ending the process. Safe
// before the shared libraries have initialised.
void BlockStopSignals();
// Gives them their default effect back (the upload mode, which is not stopped but killed).
void UnblockStopSignals();

// Takes SIGINT, SIGTERM and SIGQUIT from now on, whatever the start-up thread is doing: a task
// waits for the first, writes "[main] stop begin.Signal: ..." on the console (and the log file,
// once there is one, within kStopLineBound) and ends the process with status 0 through
// common::Exit, which runs the stop's steps. Later signals change nothing. Without a task for
// it the signals keep their default effect.
void TakeStopSignals();

// Called by the start-up thread between its steps: once the stop has begun, start-up goes no
// further, and this does not return (the stop ends the process).
void HoldIfStopping();

// Blocks the calling thread for the rest of the process.
[[noreturn]] void Hold();

// The system's description of a stop signal ("interrupt", "terminated", "quit").
std::string SignalName(int sig);

// The stop after the signal ends the process by this time, whatever is left.
inline constexpr std::chrono::seconds kStopBound{5};
// The steps end this long before the bound, so that the stop's last lines (the console's and
// the log file's) still have their time within it.
inline constexpr std::chrono::milliseconds kStopLastLines{500};
// A send in flight at the stop may finish within this time; then it is cancelled.
inline constexpr std::chrono::seconds kStopSendGrace{3};
// Commands still running get this long between SIGTERM and SIGKILL.
inline constexpr std::chrono::seconds kStopCommandGrace{1};
// The stop's line in the log file is written within this time of the stop's beginning, or not.
inline constexpr std::chrono::seconds kStopLineBound{1};
// Passes still collecting once the queue was written are waited for until then, so that the
// points they bring too late are counted among those dropped.
inline constexpr std::chrono::seconds kStopLateGrace{4};

// From within the stop (common::Exit), once it has begun: at kStopBound after the stop began the
// process ends with the stop's status, whatever still runs or waits (a step that hangs, a console
// that takes nothing), with the line "[main] stop not done in 5 s, N points dropped" (or "nothing
// dropped") where the console has room. Outside a stop it does nothing.
void EndAtTheStopBound();

// Runs the steps side by side, each on a task of its own; true when every one has run and
// returned by `deadline`. Steps still running then are left to the end of the process. A step
// for which no task can be had runs on the calling thread when its turn comes, unless the
// deadline has passed; during a stop, one that is still running there at the stop's bound
// (kStopBound after the stop began) ends the process with the stop's status.
bool RunStopSteps(std::vector<std::function<void()>> steps, std::chrono::steady_clock::time_point deadline);

}  // namespace agent::app

namespace agent::app {

// A proxy address as it may be printed: any user:password part before the host replaced by "xxxxx".
std::string RedactProxy(const std::string& url);

}  // namespace agent::app
