/*
 * Gives SystemClock(), one process-wide Clock that reads the system and steady clocks and sleeps
 * through common::SleepUntil.
 */
#include "common/clock.h"

#include "common/task.h"

namespace agent::common {

namespace {

class RealClock final : public Clock {
 public:
  Wall Now() override { return std::chrono::system_clock::now(); }
  Mono Monotonic() override { return std::chrono::steady_clock::now(); }
  bool SleepUntil(std::stop_token stop, Mono t) override { return common::SleepUntil(stop, t); }
};

}  // namespace

Clock& SystemClock() {
  // Allocated once and never deleted, so no destructor runs at exit.
  static auto* c = new RealClock();
  return *c;
}

}  // namespace agent::common
