// The process-wide pseudo-random source: start offsets, pauses between tries, instance picks.
// Safe for concurrent use; several tasks reseed it from the clock.
#pragma once

#include <cstdint>

namespace agent::common {

// Reseeds the process-wide source.
void Seed(uint64_t seed);
// A number drawn uniformly from 0 to n-1; 0 when n < 1.
int64_t Intn(int64_t n);

}  // namespace agent::common
