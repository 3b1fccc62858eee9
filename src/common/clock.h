// Time as components see it: the wall clock for stamps, a monotonic clock for spans and
// schedules, and an interruptible sleep. Production uses SystemClock(); tests hand in a fake.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>

namespace agent::common {

class Clock {
 public:
  using Wall = std::chrono::system_clock::time_point;
  using Mono = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual Wall Now() = 0;
  virtual Mono Monotonic() = 0;
  // Sleeps until monotonic time t; false when a stop cut the sleep short.
  virtual bool SleepUntil(std::stop_token stop, Mono t) = 0;

  bool SleepFor(std::stop_token stop, std::chrono::nanoseconds d) { return SleepUntil(stop, Monotonic() + d); }
  // The wall time in whole Unix seconds.
  int64_t UnixSeconds() { return std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count(); }
};

// The real clocks, with SleepUntil woken by a stop request.
Clock& SystemClock();

}  // namespace agent::common
