// The process's stop mark and its end. The mark is set once, when the stop of the process (a
// stop signal, or an exit that some failure orders) begins, before any of its steps; whatever
// must not start or wait any more once the agent is stopping (a command, a pass, a collector's
// wait, a profile) reads this one mark, so that no two parts of the agent disagree on whether
// the stop has come. Every end of the process from then on goes through Exit, so that the
// stop's steps (the points held to the resend files, the commands ended, the log flushed) run
// exactly once, whichever comes first.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

namespace agent::common {

// Sets the mark; true for the one caller that set it, false when it was already set.
bool BeginStop();
// True once the mark is set.
bool Stopping();
// When the mark was set (monotonic time): every bound of the stop counts from there.
std::chrono::steady_clock::time_point StopBegan();

// The stop's steps, run by Exit with its status before the process ends; they bound their own
// time. Installed once by main, before anything can call Exit; none: Exit only ends.
void SetExitSteps(std::function<void(int status)> steps);

// Ends the process with `status` after the stop's steps. The first caller (a stop signal, a
// failed reload, a listener that failed) sets the mark, runs `first` (its own lines) and the
// steps, and ends with its status; a caller that comes while they run waits for that end, so
// the first status stands. Standard output and error are flushed, and the console's queue within
// kConsoleBound; static destructors do not run, since other threads still work.
[[noreturn]] void Exit(int status, const std::function<void()>& first = {});

// What the stop still holds in memory and would lose if the process ended now (points not yet
// sent nor in the files). Read by the end of EndAt, inside a signal handler: it may only load
// lock-free atomics. Installed once by main, before anything can call Exit; none: 0.
using HeldCount = int64_t (*)() noexcept;
void SetHeldCount(HeldCount count);

// For the stop's bound, which nothing inside the process can be trusted to keep (a step that
// hangs, a console write that blocks): at `deadline` a timer signal writes `head` followed by
// "N points dropped" (N from the held count) or "nothing dropped" and a line end on standard
// error, where it has room at once, and ends the process with Exit's status, through
// async-signal-safe calls alone. Outside Exit it does nothing; a later call replaces the
// earlier one.
void EndAt(std::chrono::steady_clock::time_point deadline, std::string_view head);
// Takes the end of EndAt back.
void CancelEnd();

// Tests only: clears the mark.
void ResetStopForTest();

}  // namespace agent::common
