// The process's stop mark: set once, when the stop of the process (a stop signal, or an exit that
// runs the stop's steps) begins, before any of its steps. Whatever must not start or wait any
// more once the agent is stopping (a command, a pass, a collector's wait, a profile) reads this
// one mark, so that no two parts of the agent disagree on whether the stop has come.
#pragma once

#include <chrono>

namespace agent::common {

// Sets the mark; true for the one caller that set it, false when it was already set.
bool BeginStop();
// True once the mark is set.
bool Stopping();
// Waits up to `timeout` for the mark; true when it is set.
bool WaitForStop(std::chrono::milliseconds timeout);

// Tests only: clears the mark.
void ResetStopForTest();

}  // namespace agent::common
