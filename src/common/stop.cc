#include "common/stop.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace agent::common {

namespace {

std::atomic<bool> g_stopping{false};
std::mutex g_mu;
std::function<void(int)> g_steps;  // set once, before any Exit
std::atomic<std::chrono::steady_clock::rep> g_began{0};

}  // namespace

bool BeginStop() {
  bool first = false;
  {
    std::lock_guard lock(g_mu);
    first = !g_stopping.exchange(true);
    if (first) g_began.store(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  return first;
}

bool Stopping() { return g_stopping.load(); }

std::chrono::steady_clock::time_point StopBegan() {
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(g_began.load()));
}

void SetExitSteps(std::function<void(int status)> steps) {
  std::lock_guard lock(g_mu);
  g_steps = std::move(steps);
}

void Exit(int status, const std::function<void()>& first) {
  if (!BeginStop()) {
    // The stop under way ends the process, with the status of whoever began it.
    for (;;) ::pause();
  }
  if (first) first();
  std::function<void(int)> steps;
  {
    std::lock_guard lock(g_mu);
    steps = g_steps;
  }
  if (steps) steps(status);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

void ResetStopForTest() {
  std::lock_guard lock(g_mu);
  g_stopping.store(false);
}

}  // namespace agent::common
