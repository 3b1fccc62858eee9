// /proc/loadavg: the 1-, 5- and 15-minute load averages. Parser over the text, reader over the
// file under a root prefix (empty in production). No state, no logging.
#pragma once

#include <string>
#include <string_view>

#include "common/status.h"

namespace agent::sys {

struct Loadavg {
  double Avg1min = 0, Avg5min = 0, Avg15min = 0;
};

// The first three fields as numbers; fewer fields, or one that does not parse, is an error.
common::Result<Loadavg> ParseLoadAvg(std::string_view text);
// Reads <root>/proc/loadavg without surrounding white space and parses it.
common::Result<Loadavg> LoadAvg(const std::string& root = "");

}  // namespace agent::sys
