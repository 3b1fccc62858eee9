// /proc/meminfo: the memory and swap figures, in kB. Parser over the text, reader over the
// file under a root prefix (empty in production). No state, no logging.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/status.h"

namespace agent::sys {

// A key that the file lacks, or whose number does not parse, reads 0.
struct Mem {
  uint64_t Buffers = 0, Cached = 0, MemTotal = 0, MemFree = 0, MemAvailable = 0, SwapTotal = 0, SwapUsed = 0,
           SwapFree = 0;
};

// Reads the wanted keys from lines of exactly key, number and unit; SwapUsed = total - free.
common::Result<Mem> ParseMemInfo(std::string_view text);
// Reads and parses <root>/proc/meminfo; a read failure is returned.
common::Result<Mem> MemInfo(const std::string& root = "");

}  // namespace agent::sys
