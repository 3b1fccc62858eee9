#include "common/console.h"

#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace agent::common {

namespace {

using Steady = std::chrono::steady_clock;

struct Queued {
  int fd = -1;
  std::string text;
};

// What the console's writers share. Made once and never destroyed: the writer thread waits on it
// while the process runs its exit handlers, and a condition destroyed under a waiter never
// returns.
struct Shared {
  std::atomic<int64_t> dropped{0};

  // One writer at a time (the console's thread, and callers that write themselves while no thread
  // could be had for it): a pipe that polls writable has room for PIPE_BUF bytes, which two
  // writers that polled together could overrun, and the second would then block. A writer that
  // cannot have its turn within its bound drops its line like one that finds no room.
  std::mutex turnMu;
  std::condition_variable turnCv;
  bool busy = false;  // guarded by turnMu

  // The queue and its writer, all guarded by queueMu.
  std::mutex queueMu;
  std::condition_variable more;  // a line for the writer
  std::condition_variable done;  // a line written or dropped, for ConsoleFlush
  std::deque<Queued> queue;
  size_t queueBytes = 0;
  uint64_t queuedLines = 0;  // taken into the queue so far
  uint64_t doneLines = 0;    // of those, written or dropped by the writer so far
  bool writerRuns = false;   // in this process: the child of a fork has no writer
  bool writing = false;      // the writer is on a line, since writingSince
  Steady::time_point writingSince;
};

Shared& S() {
  static Shared* const shared = new Shared;
  return *shared;
}

bool WriteWithin(int fd, std::string_view text, Steady::time_point deadline) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now());
    pollfd pfd{fd, POLLOUT, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(std::max<int64_t>(wait.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    if (pfd.revents & (POLLERR | POLLNVAL)) return false;
    // No more than the room that a writable pipe is sure to have, so that the write returns.
    const ssize_t n = ::write(fd, p, std::min<size_t>(left, PIPE_BUF));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// Writes text on fd whole within kConsoleBound, when its turn comes within that; false (and
// counted) when the rest of it was dropped.
bool WriteInTurn(int fd, std::string_view text) {
  Shared& s = S();
  const auto deadline = Steady::now() + kConsoleBound;
  bool written = false;
  {
    std::unique_lock lock(s.turnMu);
    if (s.turnCv.wait_until(lock, deadline, [&s] { return !s.busy; })) {
      s.busy = true;
      lock.unlock();
      written = WriteWithin(fd, text, deadline);
      lock.lock();
      s.busy = false;
    }
  }
  s.turnCv.notify_one();
  if (!written) s.dropped.fetch_add(1, std::memory_order_relaxed);
  return written;
}

[[noreturn]] void WriterLoop() {
  ::pthread_setname_np(::pthread_self(), "console");
  Shared& s = S();
  std::unique_lock lock(s.queueMu);
  for (;;) {
    s.more.wait(lock, [&s] { return !s.queue.empty(); });
    Queued line = std::move(s.queue.front());
    s.queue.pop_front();
    s.queueBytes -= line.text.size();
    s.writing = true;
    s.writingSince = Steady::now();
    lock.unlock();
    WriteInTurn(line.fd, line.text);
    line = Queued{};
    lock.lock();
    s.writing = false;
    ++s.doneLines;
    s.done.notify_all();
  }
}

// A fork's child has none of its parent's threads: it starts a writer of its own when it writes,
// and the lines its parent had queued are its parent's to write.
void BeforeFork() {
  S().queueMu.lock();
  S().turnMu.lock();
}
void AfterForkInParent() {
  S().turnMu.unlock();
  S().queueMu.unlock();
}
void AfterForkInChild() {
  Shared& s = S();
  s.queue.clear();
  s.queueBytes = 0;
  s.doneLines = s.queuedLines;
  s.writerRuns = s.writing = s.busy = false;
  s.turnMu.unlock();
  s.queueMu.unlock();
}

// queueMu held. The writer is a thread of the console's own, not a task: the task helper tells of
// a task it cannot start through the console, and the writer lives as long as the process.
bool WriterRunsLocked(Shared& s) {
  if (s.writerRuns) return true;
  static const bool forks = ::pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild) == 0;
  if (!forks) return false;
  // No signal for the writer: those the agent takes (the stop's, the alarm at its bound) go to the
  // threads they went to before there was one, and none cuts a write short.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  try {
    std::thread(WriterLoop).detach();
    s.writerRuns = true;
  } catch (const std::system_error&) {
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return s.writerRuns;
}

}  // namespace

std::string ConsoleLine(std::time_t when, const char* file, int line, std::string_view msg) {
  const char* base = std::strrchr(file, '/');
  base = base ? base + 1 : file;
  struct tm tm;
  ::localtime_r(&when, &tm);
  std::string out = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} {}:{}: ", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, base, line);
  out += msg;
  if (out.empty() || out.back() != '\n') out += '\n';
  return out;
}

bool ConsoleText(int fd, std::string_view text) {
  Shared& s = S();
  Queued line{fd, std::string(text)};
  {
    std::unique_lock lock(s.queueMu);
    if (!WriterRunsLocked(s)) {
      // No thread to be had (a process or control-group limit): the line is still worth its
      // bounded write, since it may be the one that tells of that.
      lock.unlock();
      return WriteInTurn(fd, text);
    }
    if (s.queue.size() >= kConsoleQueueLines || s.queueBytes + line.text.size() > kConsoleQueueBytes) {
      s.dropped.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    s.queueBytes += line.text.size();
    s.queue.push_back(std::move(line));
    ++s.queuedLines;
  }
  s.more.notify_one();
  return true;
}

bool ConsoleFlush(std::chrono::steady_clock::time_point deadline) {
  Shared& s = S();
  std::unique_lock lock(s.queueMu);
  const uint64_t target = s.queuedLines;
  for (;;) {
    if (s.doneLines >= target) return true;
    const auto now = Steady::now();
    if (now >= deadline) return false;
    // A writer on one line past twice its bound is held by the console's driver, not by a poll:
    // it takes nothing more until somebody reads, and the wait for it would be in vain.
    if (s.writing && now - s.writingSince > 2 * kConsoleBound) return false;
    s.done.wait_until(lock, std::min(deadline, now + kConsoleBound));
  }
}

void ConsoleWrite(const char* file, int line, std::string_view msg) {
  ConsoleText(STDERR_FILENO, ConsoleLine(::time(nullptr), file, line, msg));
}

void ConsoleOut(std::string_view text) { ConsoleText(STDOUT_FILENO, text); }

int64_t ConsoleDropped() { return S().dropped.load(std::memory_order_relaxed); }

}  // namespace agent::common
