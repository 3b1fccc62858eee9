// The schema files the agent carries, registered at start by their generated code.
#pragma once

#include "common/status.h"

namespace agent::proto {

// Fails, naming it, when one of the agent's schema files is missing from the generated pool.
common::Status CheckSchemas();

}  // namespace agent::proto
