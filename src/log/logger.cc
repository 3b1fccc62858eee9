#include "log/logger.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>

#include "common/console.h"
#include "common/file.h"
#include "log/rotate.h"

namespace agent::cvlog {

using common::Result;
using common::Status;

std::string FormatHeader(TimePoint t, std::string_view prefix, int flag, std::string_view reqId, int lvl) {
  std::string out(prefix);
  if (flag & (Ldate | Ltime | Lmicroseconds)) {
    auto secs = std::chrono::floor<std::chrono::seconds>(t);
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t - secs).count();
    time_t tt = std::chrono::system_clock::to_time_t(secs);
    struct tm tm {};
    ::localtime_r(&tt, &tm);
    if (flag & Ldate) out += fmt::format("[{}-{:02d}-{:02d} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    if (flag & (Ltime | Lmicroseconds)) {
      out += fmt::format("{:02d}:{:02d}:{:02d}", tm.tm_hour, tm.tm_min, tm.tm_sec);
      if (flag & Lmicroseconds) out += fmt::format(".{}", micros);
      out += "] ";
    }
  }
  if (!reqId.empty()) {
    out += '[';
    out += reqId;
    out += ']';
  }
  if ((flag & Llevel) && lvl >= 0 && static_cast<size_t>(lvl) < levels.size()) out += levels[lvl];
  return out;
}

std::string FormatLine(TimePoint t, std::string_view prefix, int flag, std::string_view reqId, int lvl,
                       std::string_view s) {
  std::string out = FormatHeader(t, prefix, flag, reqId, lvl);
  out += s;
  if (!s.empty() && s.back() != '\n') out += '\n';
  return out;
}

int LevelFromString(std::string_view word) {
  if (word == "DEBUG" || word == "debug") return Ldebug;
  if (word == "WARN" || word == "warn") return Lwarn;
  if (word == "ERROR" || word == "error") return Lerror;
  return Linfo;
}

std::string Excerpt(std::string_view s, size_t max) {
  std::string_view head = s.substr(0, max);
  std::string out;
  out.reserve(head.size());
  for (char ch : head) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c >= 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += ch;
    }
  }
  return out;
}

std::string SizedExcerpt(std::string_view s, size_t max) {
  if (s.size() <= max) return Excerpt(s, max);
  return fmt::format("{} (of {} bytes)", Excerpt(s, max), s.size());
}

Logger::Logger(Key, int out, std::string prefix, int flag) : prefix_(std::move(prefix)), flag_(flag), out_(out) {}

Logger::Logger(Key, std::shared_ptr<RotateLogger> rotate) : rotate_(true), rl_(std::move(rotate)) {}

Logger::~Logger() {
  Stop();
  task_.Stop();
}

void Logger::Output(std::string_view reqId, int lvl, int calldepth, std::string_view s) {
  if (rotate_) {
    rl_->Output(reqId, lvl, calldepth, s);
    return;
  }
  if (lvl < Level()) return;
  std::string line = FormatLine(std::chrono::system_clock::now(), prefix_, flag_, reqId, lvl, s);
  if (!task_.started()) {
    // No thread could be had for the writer: every line is written on its caller's thread.
    std::lock_guard write(mu_);
    if (out_ >= 0) WriteLine(line);
    return;
  }
  std::unique_lock lock(qmu_);
  // Waiting rather than dropping: a burst must not lose lines, and the writer frees a slot per line.
  not_full_.wait(lock, [&] { return stopping_ || buf_.size() < BUFFER_LEN; });
  if (stopping_) return;
  buf_.push_back(std::move(line));
  lock.unlock();
  not_empty_.notify_one();
}

void Logger::SetOutputLevel(int lvl) {
  std::lock_guard lock(mu_);
  level_.store(lvl, std::memory_order_release);
  if (rotate_) rl_->SetLevel(lvl);
}

void Logger::Stop() {
  if (rotate_) {
    rl_->Stop();
    return;
  }
  {
    std::lock_guard lock(qmu_);
    stopping_ = true;
  }
  not_empty_.notify_all();
  not_full_.notify_all();
  if (!task_.started()) {
    // Its callers write, so nothing is queued: the file is closed here, as no task will.
    std::lock_guard write(mu_);
    if (out_ >= 0) ::close(out_);
    out_ = -1;
  }
}

void Logger::WriteLine(const std::string& line) {
  std::string closed;
  if (cut_) closed = "\n" + line;
  std::string_view text = cut_ ? std::string_view(closed) : std::string_view(line);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(out_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Nowhere to report it; the line is lost, and what of it went out waits for the next.
      if (done > 0) cut_ = text[done - 1] != '\n';
      return;
    }
    done += static_cast<size_t>(n);
  }
  cut_ = false;
}

void Logger::Run(std::stop_token stop) {
  for (;;) {
    std::unique_lock lock(qmu_);
    not_empty_.wait(lock, stop, [&] { return stopping_ || !buf_.empty(); });
    if (stopping_ || stop.stop_requested()) {
      stopping_ = true;
      std::deque<std::string> rest;
      rest.swap(buf_);
      lock.unlock();
      not_full_.notify_all();
      std::lock_guard write(mu_);
      for (const auto& line : rest) WriteLine(line);
      ::close(out_);
      out_ = -1;
      return;
    }
    std::string line = std::move(buf_.front());
    buf_.pop_front();
    lock.unlock();
    not_full_.notify_one();
    std::lock_guard write(mu_);
    WriteLine(line);
  }
}

std::shared_ptr<Logger> New(int out, std::string prefix, int flag) {
  auto l = std::make_shared<Logger>(Logger::Key{}, out, std::move(prefix), flag);
  l->cut_ = common::EndsInsideALine(out);
  // A refusal reported through the log would come back here, into the lock of the rotating
  // logger that is making this writer: the console hears of it instead.
  l->task_ = common::Task(
      "cvlog-writer", [p = l.get()](std::stop_token stop) { p->Run(stop); }, common::Task::Refusal::kConsole);
  return l;
}

Result<std::shared_ptr<Logger>> NewRotate(const std::string& dir, const std::string& prefix,
                                          const std::string& suffix, int64_t sizeMB) {
  constexpr int64_t kMB = 1048576;
  int64_t bytes = sizeMB > std::numeric_limits<int64_t>::max() / kMB ? std::numeric_limits<int64_t>::max()
                                                                       : sizeMB * kMB;
  auto rl = NewRotateLogger(dir, prefix, suffix, bytes);
  if (!rl.ok()) return rl.status();
  return std::make_shared<Logger>(Logger::Key{}, std::move(rl).value());
}

namespace {

// The current logger behind a mutex held only to copy or swap the pointer (the library's
// atomic shared_ptr is a spin lock that the thread sanitizer cannot see through). Leaked on
// purpose: tasks still log while the process ends, after static destructors ran.
class Slot {
 public:
  static Slot& Get() {
    static auto* slot = new Slot();
    return *slot;
  }
  std::shared_ptr<Logger> Load() {
    std::lock_guard lock(mu_);
    return cur_;
  }
  std::shared_ptr<Logger> Exchange(std::shared_ptr<Logger> next) {
    std::lock_guard lock(mu_);
    cur_.swap(next);
    return next;
  }

 private:
  std::mutex mu_;
  std::shared_ptr<Logger> cur_;
};

// Serialises starts, so that a burst of first calls starts one default logger.
std::mutex& StartMu() {
  static auto* mu = new std::mutex();
  return *mu;
}

// StartMu() held.
Status StartLocked(const std::string& dir, const std::string& prefix, const std::string& suffix, int64_t size,
                   const std::string& level) {
  auto made = MakeLogger(dir, prefix, suffix, size, level);
  if (!made.ok()) return made.status();
  auto old = Slot::Get().Exchange(std::move(made).value());
  // Calls that still hold the old logger finish on it or are dropped; none waits on it.
  if (old) old->Stop();
  return Status::Ok();
}

[[noreturn]] void Fail(const Status& err) {
  common::ConsoleOut("Init Logger fail: " + err.message() + "\n");
  common::ConsoleFlush(std::chrono::steady_clock::now() + common::kConsoleBound);
  std::_Exit(255);
}

}  // namespace

std::shared_ptr<Logger> Glogger() { return Slot::Get().Load(); }

Result<std::shared_ptr<Logger>> MakeLogger(std::string dir, std::string prefix, std::string suffix, int64_t size,
                                           std::string level) {
  if (dir.empty()) dir = "log";
  if (prefix.empty()) prefix = "corvel_";
  if (suffix.empty()) suffix = ".log";
  if (size <= 0) size = defaultLogSize;
  if (level.empty()) level = "DEBUG";
  auto l = NewRotate(dir, prefix, suffix, size);
  if (!l.ok()) return l.status();
  // Set before it is installed, so no line slips through at the default level.
  l.value()->SetOutputLevelString(level);
  return l;
}

Status StartLogger(const std::string& dir, const std::string& prefix, const std::string& suffix, int64_t size,
                   const std::string& level) {
  std::lock_guard lock(StartMu());
  return StartLocked(dir, prefix, suffix, size, level);
}

void InitLogger(const std::string& dir, const std::string& prefix, const std::string& suffix, int64_t size,
                const std::string& level) {
  Status st = StartLogger(dir, prefix, suffix, size, level);
  if (!st.ok()) Fail(st);
}

void SetLogLevel(const std::string& level) {
  if (auto g = Glogger()) {
    g->SetOutputLevelString(level);
    return;
  }
  std::lock_guard lock(StartMu());
  if (auto g = Glogger()) {
    g->SetOutputLevelString(level);
    return;
  }
  // An empty word means INFO here, while an empty configured level means DEBUG.
  Status st = StartLocked("", "", "", 0, level.empty() ? "INFO" : level);
  if (!st.ok()) Fail(st);
}

namespace detail {

std::shared_ptr<Logger> Current() {
  if (auto g = Glogger()) return g;
  std::lock_guard lock(StartMu());
  if (auto g = Glogger()) return g;
  Status st = StartLocked("", "", "", 0, "");
  if (!st.ok()) Fail(st);
  return Glogger();
}

}  // namespace detail

}  // namespace agent::cvlog
