#include "common/stop.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace agent::common {

namespace {

std::atomic<bool> g_stopping{false};
std::mutex g_mu;
std::condition_variable g_cv;

}  // namespace

bool BeginStop() {
  bool first = false;
  {
    std::lock_guard lock(g_mu);
    first = !g_stopping.exchange(true);
  }
  g_cv.notify_all();
  return first;
}

bool Stopping() { return g_stopping.load(); }

bool WaitForStop(std::chrono::milliseconds timeout) {
  if (g_stopping.load()) return true;
  std::unique_lock lock(g_mu);
  return g_cv.wait_for(lock, timeout, [] { return g_stopping.load(); });
}

void ResetStopForTest() {
  std::lock_guard lock(g_mu);
  g_stopping.store(false);
}

}  // namespace agent::common
