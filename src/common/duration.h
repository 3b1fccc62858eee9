// Numbers of seconds that come from the configuration or from a server, turned into durations.
// Such a number may be anything up to 2^63-1; as std::chrono nanoseconds, and added to a clock
// reading or to a schedule, it must not overflow.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace agent::common {

// The longest span such a number stands for: one year (about 3.2e16 ns). A clock reading plus a
// few hundred such spans stays inside the range of int64 nanoseconds.
inline constexpr std::chrono::seconds kMaxSeconds{int64_t{365} * 24 * 3600};

// n seconds, clamped to 0..kMaxSeconds: a pause or a deadline below zero is one that is already
// over, which zero says as well.
constexpr std::chrono::seconds Seconds(int64_t n) {
  return std::chrono::seconds(std::clamp<int64_t>(n, 0, kMaxSeconds.count()));
}

}  // namespace agent::common
