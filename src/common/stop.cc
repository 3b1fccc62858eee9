#include "common/stop.h"

#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace agent::common {

namespace {

std::atomic<bool> g_stopping{false};
std::mutex g_mu;
std::function<void(int)> g_steps;  // set once, before any Exit
std::atomic<std::chrono::steady_clock::rep> g_began{0};
std::atomic<int> g_status{-1};  // the status of the Exit under way; -1 before one

// The line of EndAt, written before its timer is set and only read by the timer's handler.
char g_endLine[512];
std::atomic<size_t> g_endLength{0};

void EndNow(int) {
  const size_t n = g_endLength.load();
  if (n > 0) (void)!::write(STDERR_FILENO, g_endLine, n);
  ::_exit(g_status.load());
}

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
  g_status.store(status);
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

void EndAt(std::chrono::steady_clock::time_point deadline, std::string_view line) {
  if (g_status.load() < 0) return;
  CancelEnd();  // the handler must not read the line while it changes
  const size_t n = std::min(line.size(), sizeof g_endLine);
  std::memcpy(g_endLine, line.data(), n);
  g_endLength.store(n);
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = EndNow;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGALRM, &sa, nullptr);
  // A process-wide timer goes to any thread that does not block its signal: this one takes it.
  sigset_t alarm;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  ::pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr);
  // A zero time would disarm the timer instead of firing it at once.
  using std::chrono::microseconds;
  const auto left =
      std::max(std::chrono::duration_cast<microseconds>(deadline - std::chrono::steady_clock::now()), microseconds(1));
  itimerval t;
  std::memset(&t, 0, sizeof t);
  t.it_value.tv_sec = static_cast<time_t>(left.count() / 1000000);
  t.it_value.tv_usec = static_cast<suseconds_t>(left.count() % 1000000);
  ::setitimer(ITIMER_REAL, &t, nullptr);
}

void CancelEnd() {
  itimerval off;
  std::memset(&off, 0, sizeof off);
  ::setitimer(ITIMER_REAL, &off, nullptr);
}

void ResetStopForTest() {
  std::lock_guard lock(g_mu);
  g_stopping.store(false);
}

}  // namespace agent::common
