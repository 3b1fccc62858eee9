#include "common/console.h"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

namespace agent::common {

namespace {

std::atomic<int64_t> g_consoleDropped{0};

// One writer at a time: a pipe that polls writable has room for PIPE_BUF bytes, which two writers
// that polled together could overrun, and the second would then block. A writer that cannot have
// its turn within its bound drops its line like one that finds no room.
std::mutex g_consoleTurnMu;
std::condition_variable g_consoleTurnCv;
bool g_consoleBusy = false;

bool WriteWithin(int fd, std::string_view text, std::chrono::steady_clock::time_point deadline) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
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
  const auto deadline = std::chrono::steady_clock::now() + kConsoleBound;
  bool written = false;
  {
    std::unique_lock lock(g_consoleTurnMu);
    if (g_consoleTurnCv.wait_until(lock, deadline, [] { return !g_consoleBusy; })) {
      g_consoleBusy = true;
      lock.unlock();
      written = WriteWithin(fd, text, deadline);
      lock.lock();
      g_consoleBusy = false;
    }
  }
  g_consoleTurnCv.notify_one();
  if (!written) g_consoleDropped.fetch_add(1, std::memory_order_relaxed);
  return written;
}

void ConsoleWrite(const char* file, int line, std::string_view msg) {
  ConsoleText(STDERR_FILENO, ConsoleLine(::time(nullptr), file, line, msg));
}

void ConsoleOut(std::string_view text) { ConsoleText(STDOUT_FILENO, text); }

int64_t ConsoleDropped() { return g_consoleDropped.load(std::memory_order_relaxed); }

}  // namespace agent::common
