#include "common/clock.h"

#include <condition_variable>
#include <mutex>

namespace agent::common {

namespace {

class RealClock final : public Clock {
 public:
  Wall Now() override { return std::chrono::system_clock::now(); }
  Mono Monotonic() override { return std::chrono::steady_clock::now(); }
  bool SleepUntil(std::stop_token stop, Mono t) override {
    if (stop.stop_requested()) return false;
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    return !cv.wait_until(lock, stop, t, [] { return false; });
  }
};

}  // namespace

Clock& SystemClock() {
  static auto* c = new RealClock();
  return *c;
}

}  // namespace agent::common
