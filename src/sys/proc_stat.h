// /proc/stat: one sample of the processor counters. The parser takes the text, the reader the
// file under a root prefix (empty in production). Both log their failures and return them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

namespace agent::sys {

// One processor line, in clock ticks. Total sums every number on the line, guest time included.
struct CpuUsage {
  uint64_t User = 0, Nice = 0, System = 0, Idle = 0, Iowait = 0, Irq = 0, SoftIrq = 0, Steal = 0, Guest = 0,
           Total = 0;
  bool operator==(const CpuUsage&) const = default;
};

struct ProcStat {
  std::map<std::string, CpuUsage> Cpus;  // "cpu" for all processors, then cpu0, cpu1, ...
  uint64_t Ctxt = 0, Processes = 0, ProcsRunning = 0, ProcsBlocked = 0;
};

// "{User:1, Nice:2, ..., Total:10}".
std::string ToText(const CpuUsage& c);
// "{Cpus:map[cpu:{...} cpu0:{...}], Ctxt:1, Processes:2, ProcsRunning:3, ProcsBlocking:4}".
std::string ToText(const ProcStat& s);

// Parses the text of /proc/stat; a processor field that is not a number is skipped with a WARN.
common::Result<ProcStat> ParseProcStat(std::string_view text);
// Reads and parses <root>/proc/stat; a read failure is logged at ERROR and returned.
common::Result<ProcStat> CurrentProcStat(const std::string& root);

// Helpers the /proc parsers share.
// The text split at runs of ASCII white space.
std::vector<std::string_view> Fields(std::string_view line);
// The same into out, whose room is kept from line to line.
void Fields(std::string_view line, std::vector<std::string_view>& out);
// An unsigned decimal 64-bit number, digits only; out of range is an error too.
common::Result<uint64_t> ParseUint(std::string_view s);

}  // namespace agent::sys
