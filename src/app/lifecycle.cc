#include "app/lifecycle.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "common/console.h"
#include "common/file.h"
#include "common/path.h"
#include "common/stop.h"
#include "common/task.h"
#include "log/logger.h"

namespace agent::app {

namespace {

const auto g_process_start = std::chrono::steady_clock::now();

int g_stop_pipe[2] = {-1, -1};

void OnStopSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  // Non-blocking: signals after the first are never read, and must not fill the pipe and hang.
  [[maybe_unused]] ssize_t n = ::write(g_stop_pipe[1], &b, 1);
  errno = saved;
}

void SetStopHandler(void (*handler)(int)) {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGQUIT}) ::sigaction(sig, &sa, nullptr);
}

void MaskStopSignals(int how) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGQUIT}) sigaddset(&set, sig);
  ::pthread_sigmask(how, &set, nullptr);
}

// Waits for the first stop signal; its name.
std::string WaitForStopSignal() {
  unsigned char b = 0;
  for (;;) {
    ssize_t n = ::read(g_stop_pipe[0], &b, 1);
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
  }
  return SignalName(b);
}

// The stop lines. The log file's is a step of the stop like the others: a logger in trouble
// (its lock held by a writer that cannot go on) must not hold the end of the process up.
void WriteStopLines(const std::string& name) {
  CONSOLE("[main] stop begin.Signal: {}\n", name);
  // Before the logger has started there is no file to write to, and none is to be made now.
  if (!cvlog::Glogger()) return;
  RunStopSteps({[name] { cvlog::INFOF("[main] stop agent.Signal: {}\n", name); }},
               common::StopBegan() + kStopLineBound);
}

}  // namespace

std::string FatalLogPath(const std::string& logdir) { return common::JoinPath(logdir, "fatal.log"); }

std::string FormatStartTime(const timespec& wall, double since_start_s) {
  struct tm tm;
  ::localtime_r(&wall.tv_sec, &tm);
  std::string s = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                              tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (wall.tv_nsec != 0) {
    std::string frac = fmt::format("{:09d}", wall.tv_nsec);
    while (frac.back() == '0') frac.pop_back();
    s += '.' + frac;
  }
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  s += fmt::format(" {}{:02d}{:02d} {}", sign, off / 3600, off / 60 % 60, tm.tm_zone ? tm.tm_zone : "");
  s += fmt::format(" m=+{:.9f}", since_start_s);
  return s;
}

void catchFatalInfo(const std::string& logdir) {
  std::string path = FatalLogPath(logdir);
  // The log folder's rule holds for the file that lives beside the logs, also where it is the
  // working directory (an empty log.logdir), which the logger itself never looks at.
  const std::string folder = logdir.empty() ? "." : logdir;
  std::string err;
  int fd = -1;
  if (common::Status own = common::CheckAgentDir(folder); !own.ok()) {
    err = fmt::format("open {}: log dir {}: {}", path, folder, own.message());
  } else if ((fd = common::OpenForWrite(path, O_RDWR | O_APPEND, 0660)) < 0) {
    err = fmt::format("open {}: {}", path, std::strerror(errno));
  }
  if (fd < 0) {
    cvlog::INFOF("[main] open fatal path err: {} \n", err);
    common::ConsoleOut(fmt::format("[main] open fatal path err: {} \n", err));
    return;
  }
  timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  double since = std::chrono::duration<double>(std::chrono::steady_clock::now() - g_process_start).count();
  std::string line = "agent start time: " + FormatStartTime(now, since) + "\n";
  ssize_t n = ::write(fd, line.data(), line.size());
  if (n != static_cast<ssize_t>(line.size())) {
    err = n < 0 ? fmt::format("write {}: {}", path, std::strerror(errno)) : "short write";
    cvlog::ERRORF("[main][catchFatalInfo]  write time info to fatal.log err: {}\n", err);
  }
  ::close(fd);
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    case SIGQUIT: return "quit";
    default: return fmt::format("signal {}", sig);
  }
}

void BlockStopSignals() {
  // Straight to the kernel: this runs before the shared libraries have initialised, and the C
  // library's calls may be wrapped by one of them (a sanitizer's runtime) that is not ready yet.
  // The kernel's mask is one word, bit n-1 for signal n.
  const uint64_t mask = 1ULL << (SIGINT - 1) | 1ULL << (SIGTERM - 1) | 1ULL << (SIGQUIT - 1);
  ::syscall(SYS_rt_sigprocmask, SIG_BLOCK, &mask, nullptr, sizeof mask);
}

void UnblockStopSignals() { MaskStopSignals(SIG_UNBLOCK); }

void TakeStopSignals() {
  if (::pipe2(g_stop_pipe, O_CLOEXEC) != 0) {
    CONSOLE("[main] stop: pipe failed: {}", std::strerror(errno));
    common::ConsoleFlush(std::chrono::steady_clock::now() + common::kConsoleBound);
    std::fflush(stderr);
    std::_Exit(1);
  }
  ::fcntl(g_stop_pipe[1], F_SETFL, ::fcntl(g_stop_pipe[1], F_GETFL) | O_NONBLOCK);
  SetStopHandler(OnStopSignal);
  // Its own task, so that a start-up step that waits (ZooKeeper, the address discovery, the
  // control-group pauses) does not hold the stop up.
  if (!common::Go("stop", [](std::stop_token) {
        const std::string name = WaitForStopSignal();
        // Armed before the first line, which may already wait for the console.
        common::Exit(0, [&name] {
          EndAtTheStopBound();
          WriteStopLines(name);
        });
      }))
    SetStopHandler(SIG_DFL);
  // Blocked since the program was loaded, so that a signal before now waited for the handler.
  // The threads started from here inherit the calling thread's mask.
  UnblockStopSignals();
}

void EndAtTheStopBound() {
  if (!common::Stopping()) return;
  const auto bound = common::StopBegan() + kStopBound;
  const auto left = std::chrono::ceil<std::chrono::seconds>(bound - std::chrono::steady_clock::now());
  std::string head = common::ConsoleLine(::time(nullptr) + left.count(), __FILE__, __LINE__,
                                         fmt::format("[main] stop not done in {} s, ", kStopBound.count()));
  head.pop_back();  // the end writes the count and the line end
  common::EndAt(bound, head);
}

void HoldIfStopping() {
  if (common::Stopping()) Hold();
}

void Hold() {
  for (;;) ::pause();
}

bool RunStopSteps(std::vector<std::function<void()>> steps, std::chrono::steady_clock::time_point deadline) {
  // Shared with the tasks, which may outlive this call.
  struct Left {
    std::mutex mu;
    std::condition_variable cv;
    size_t n = 0;
  };
  auto left = std::make_shared<Left>();
  left->n = steps.size();
  bool inTime = true;
  for (auto& step : steps) {
    const bool ok = common::Go("stop", [left, step](std::stop_token) {
      step();
      std::lock_guard lock(left->mu);
      --left->n;
      left->cv.notify_all();
    });
    if (ok) continue;
    // No task to be had (a process or control-group limit): the step runs here, in its order,
    // unless its time is over already; if it hangs, the stop's bound ends the process.
    if (std::chrono::steady_clock::now() < deadline) {
      EndAtTheStopBound();
      step();
    }
    if (std::chrono::steady_clock::now() > deadline) inTime = false;
    std::lock_guard lock(left->mu);
    --left->n;
  }
  std::unique_lock lock(left->mu);
  return left->cv.wait_until(lock, deadline, [&] { return left->n == 0; }) && inTime;
}

}  // namespace agent::app

namespace agent::app {

std::string RedactProxy(const std::string& url) {
  size_t scheme = url.find("://");
  size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at < start || at >= end) return url;
  return url.substr(0, start) + "xxxxx" + url.substr(at);
}

}  // namespace agent::app
