// Shell command lines whose output a collector reads, behind one function type so that the
// collectors can be driven by recorded outputs in tests.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "common/status.h"

namespace agent::sys {

// What a command line left: its standard output (after a time-out, what it wrote before it was
// killed), the runner's error and whether the time-out passed.
struct ShellOutcome {
  std::string out;
  common::Status err;
  bool timedOut = false;
};

using ShellFn = std::function<ShellOutcome(const std::string& line, std::chrono::seconds timeout)>;

// Runs the line through "sh -c" in its own process group, standard error discarded, with the
// command runner's time-out and a job number drawn from the process-wide random source.
ShellOutcome RunShell(const std::string& line, std::chrono::seconds timeout);

// True for a non-empty text of ASCII digits only: what may go from command output into another
// command line or a /proc path.
bool IsDecimal(std::string_view s);

// A decimal floating-point number, the whole text; the error reads
// "parsing "<text>": invalid syntax" (or "value out of range").
common::Result<double> ParseFloat(std::string_view s);

}  // namespace agent::sys
