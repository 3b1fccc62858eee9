// The table of the fifteen collector groups, built once at start from the configuration.
#pragma once

#include <vector>

#include "config/config.h"
#include "funcs/metric.h"

namespace agent::funcs {

// The fifteen groups in their fixed order, each with its collectors in call order and its
// interval (a value below 1 reads as 60 s).
std::vector<FuncsAndInterval> BuildMappers(const config::GlobalConfig& cfg);

// The process-wide table, set once by start-up before any collect task starts.
std::vector<FuncsAndInterval>& Mappers();

}  // namespace agent::funcs
