// A shell command line whose standard output a collector needs.
#pragma once

#include <chrono>
#include <string>

#include "common/status.h"

namespace agent::funcs {

inline constexpr std::chrono::seconds kCmdTimeout{3};

// Runs the line through "sh -c" in its own process group with a 3-second time-out; its standard
// output, or an error (logged) on a time-out or any exit status other than 0.
common::Result<std::string> getCmdOutBytes(const std::string& command);

// The text quoted for a shell command line, so that it stays one word whatever it holds.
std::string ShellQuote(const std::string& text);

}  // namespace agent::funcs
