// A clock whose time moves only when someone sleeps on it or advances it: a task that sleeps
// jumps straight to the end of its sleep, so schedules run in virtual time, at once.
#pragma once

#include <atomic>
#include <mutex>

#include "common/clock.h"

namespace agent::testing {

class FakeClock final : public common::Clock {
 public:
  explicit FakeClock(Wall start = Wall(std::chrono::seconds(1700000000))) : wall0_(start) {}

  Wall Now() override {
    std::lock_guard lock(mu_);
    return wall0_ + elapsed_;
  }
  Mono Monotonic() override {
    std::lock_guard lock(mu_);
    return Mono(elapsed_);
  }
  bool SleepUntil(std::stop_token stop, Mono t) override {
    if (stop.stop_requested()) return false;
    std::lock_guard lock(mu_);
    if (t.time_since_epoch() > elapsed_) elapsed_ = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
    ++sleeps_;
    return !stop.stop_requested();
  }
  // Lets time pass, as work that takes d would.
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    elapsed_ += d;
  }
  int sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  std::mutex mu_;
  Wall wall0_;
  std::chrono::nanoseconds elapsed_{0};
  int sleeps_ = 0;
};

// Wall and monotonic time set apart, as when the wall clock is stepped between two samples; both
// move only when a test sets them.
class SteppedClock final : public common::Clock {
 public:
  Wall Now() override { return wall; }
  Mono Monotonic() override { return mono; }
  bool SleepUntil(std::stop_token, Mono) override { return true; }
  Wall wall = Wall(std::chrono::seconds(1700000000));
  Mono mono{};
};

}  // namespace agent::testing
