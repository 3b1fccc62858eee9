#include "common/stop.h"

#include <poll.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/console.h"

namespace agent::common {

namespace {

std::atomic<bool> g_stopping{false};
std::mutex g_mu;
std::function<void(int)> g_steps;  // set once, before any Exit
std::atomic<std::chrono::steady_clock::rep> g_began{0};
std::atomic<int> g_status{-1};  // the status of the Exit under way; -1 before one

// The head of EndAt's line, written before its timer is set and only read by the timer's handler.
char g_endHead[512];
std::atomic<size_t> g_endLength{0};
std::atomic<HeldCount> g_heldCount{nullptr};
std::atomic<bool> g_ending{false};
static_assert(std::atomic<HeldCount>::is_always_lock_free && std::atomic<size_t>::is_always_lock_free);

// Appends the decimal digits of n to out; the end.
char* AppendHeldDigits(char* out, int64_t n) {
  char digits[24];
  int k = 0;
  uint64_t u = n < 0 ? 0 : static_cast<uint64_t>(n);
  do {
    digits[k++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u > 0);
  while (k > 0) *out++ = digits[--k];
  return out;
}

void EndNow(int) {
  // A write that blocks after all (another writer took the room between the poll and the
  // write) is cut by a second alarm, which ends the process from here.
  if (g_ending.exchange(true)) ::_exit(g_status.load());
  ::alarm(1);
  const HeldCount count = g_heldCount.load();
  const int64_t held = count ? count() : 0;
  char line[sizeof g_endHead + 64];
  const size_t n = std::min(g_endLength.load(), sizeof g_endHead);
  std::memcpy(line, g_endHead, n);
  char* end = line + n;
  static constexpr char kPoints[] = " points dropped\n";
  static constexpr char kNothing[] = "nothing dropped\n";
  if (held > 0) {
    end = AppendHeldDigits(end, held);
    std::memcpy(end, kPoints, sizeof kPoints - 1);
    end += sizeof kPoints - 1;
  } else {
    std::memcpy(end, kNothing, sizeof kNothing - 1);
    end += sizeof kNothing - 1;
  }
  // Only where the console has room now: the end does not wait for a reader.
  pollfd pfd{STDERR_FILENO, POLLOUT, 0};
  if (::poll(&pfd, 1, 0) == 1 && !(pfd.revents & (POLLERR | POLLNVAL)))
    (void)!::write(STDERR_FILENO, line, static_cast<size_t>(end - line));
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
  // The console's last lines, which its writer may still hold: the steps have drained what they
  // could in their time, and a console that takes nothing costs one bound more at most.
  ConsoleFlush(std::chrono::steady_clock::now() + kConsoleBound);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

void SetHeldCount(HeldCount count) { g_heldCount.store(count); }

void EndAt(std::chrono::steady_clock::time_point deadline, std::string_view head) {
  if (g_status.load() < 0) return;
  CancelEnd();  // the handler must not read the line while it changes
  const size_t n = std::min(head.size(), sizeof g_endHead);
  std::memcpy(g_endHead, head.data(), n);
  g_endLength.store(n);
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = EndNow;
  sa.sa_flags = SA_NODEFER;  // for the second alarm, which ends a handler whose write blocks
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
