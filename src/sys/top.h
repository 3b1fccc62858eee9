// The busiest processes as top shows them in batch mode: the first five rows, each with its
// descriptor count, and a name that top cut short completed from the process's status file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"
#include "sys/shell.h"

namespace agent::sys {

struct TopUsage {
  uint32_t Pid = 0;
  std::string Process, User;
  double Cpu = 0, Mem = 0, File = 0;
};

inline constexpr const char* kTopCmd = "top -bn1|head -20";
inline constexpr std::chrono::seconds kTopTimeout{5};

// The rows after top's column header, split at runs of white space: lines of fewer than 12
// fields and top's own row are left out, and reading stops at five rows.
std::vector<std::vector<std::string>> ParseTopRows(std::string_view out);

// The name from /proc/<pid>/status when top's name ends in "+"; otherwise, or when the look-up
// fails or prints nothing, top's name.
std::string postProcessName(uint32_t pid, const std::string& name, const ShellFn& run = RunShell);

// Runs top once and makes up to five rows; fails only when top itself fails. A row whose figures
// cannot be read (its descriptor count included) is dropped alone.
common::Result<std::vector<TopUsage>> Top(const ShellFn& run = RunShell);

}  // namespace agent::sys
