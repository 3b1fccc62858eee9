// The agent's log. Writer loggers queue finished lines for their own writer task; the
// process-wide logger forwards every line to a RotateLogger that picks the file. Subsystems log
// through the package functions at the bottom, which start a default logger when none is set.
#pragma once

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/status.h"
#include "common/task.h"

namespace agent::cvlog {

inline constexpr int Ldebug = 1;
inline constexpr int Linfo = 2;
inline constexpr int Lwarn = 3;
inline constexpr int Lerror = 4;
inline constexpr int Lpanic = 5;
inline constexpr int Lfatal = 6;
// The level word of a line, by level.
inline constexpr std::array<std::string_view, 7> levels = {"",       "[DEBUG]", "[INFO]", "[WARN]",
                                                           "[ERROR]", "[PANIC]", "[FATAL]"};

// Header flags; Llongfile, Lshortfile and Lmodule are accepted and change nothing.
inline constexpr int Ldate = 1;
inline constexpr int Ltime = 2;
inline constexpr int Lmicroseconds = 4;
inline constexpr int Llongfile = 8;
inline constexpr int Lshortfile = 16;
inline constexpr int Lmodule = 32;
inline constexpr int Llevel = 64;
inline constexpr int LstdFlags = Ldate | Ltime | Lmicroseconds;
inline constexpr int Ldefault = Lmodule | Lshortfile | Llevel | LstdFlags;

inline constexpr size_t BUFFER_LEN = 1000;    // lines a writer logger queues before callers wait
inline constexpr int64_t defaultLogSize = 50;  // MB

using TimePoint = std::chrono::system_clock::time_point;

// The line header for local time t: "[Y-MM-DD HH:MM:SS.us] ", "[reqId]", level word.
std::string FormatHeader(TimePoint t, std::string_view prefix, int flag, std::string_view reqId, int lvl);
// Header + s + a line end unless s is empty or already ends with one.
std::string FormatLine(TimePoint t, std::string_view prefix, int flag, std::string_view reqId, int lvl,
                       std::string_view s);
// "DEBUG"/"debug" 1, "INFO"/"info" 2, "WARN"/"warn" 3, "ERROR"/"error" 4; anything else 2.
int LevelFromString(std::string_view word);

// At most the first `max` bytes of outside input, fit to stand inside one log line: every byte
// outside printable ASCII is written as \xNN and the backslash as \\, so nothing in it can break
// the line or pass for other text.
std::string Excerpt(std::string_view s, size_t max);
// Text that others choose (a peer's field, a server's error, a name read from /proc or a file),
// as it reaches a log line: its excerpt of at most 4 KiB.
inline std::string PeerText(std::string_view s) { return Excerpt(s, 4096); }
// The excerpt of at most `max` bytes followed, when s is longer, by its full length
// (" (of N bytes)"), so that a reader sees how much was left out.
std::string SizedExcerpt(std::string_view s, size_t max);
// A whole message that others send (a server's answer), as it reaches a log line: its 4-KiB
// excerpt with its full length.
inline std::string PeerBody(std::string_view s) { return SizedExcerpt(s, 4096); }

class RotateLogger;

// A writer logger (one open file, its queue and writer task) or the process-wide rotating
// logger, which only forwards to its RotateLogger.
class Logger {
  struct Key {};

 public:
  // Made by New and NewRotate only.
  Logger(Key, int out, std::string prefix, int flag);
  Logger(Key, std::shared_ptr<RotateLogger> rotate);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;
  ~Logger();  // stops; a writer's queued lines are written and its file closed before it returns

  // Writer: formats the line now and queues it when lvl >= Level(), waiting while the queue is
  // full; dropped once stopped. Rotating: hands the line to the RotateLogger.
  void Output(std::string_view reqId, int lvl, int calldepth, std::string_view s);
  int Level() const { return level_.load(std::memory_order_acquire); }  // no lock: the filter reads it
  // Sets the level (and a rotating logger's RotateLogger's) under mu_.
  void SetOutputLevel(int lvl);
  void SetOutputLevelString(std::string_view word) { SetOutputLevel(LevelFromString(word)); }
  // Writer: asks the writer task to write what is queued, close the output and end; returns at
  // once (without a writer task, closes the output). Rotating: stops the RotateLogger, which
  // waits for its writer.
  void Stop();

 private:
  friend std::shared_ptr<Logger> New(int out, std::string prefix, int flag);
  friend common::Result<std::shared_ptr<Logger>> NewRotate(const std::string&, const std::string&,
                                                           const std::string&, int64_t);
  void Run(std::stop_token stop);
  // mu_ held. Begins with a line end when the last write was cut short (a full disk), so that
  // the fragment stands alone instead of taking this line's header into it.
  void WriteLine(const std::string& line);

  std::mutex mu_;  // held while a line is written and while the level changes
  bool cut_ = false;  // mu_: the output ends inside a line
  const std::string prefix_;
  const int flag_ = Ldefault;
  std::atomic<int> level_{Ldebug};
  const bool rotate_ = false;
  const std::shared_ptr<RotateLogger> rl_;  // rotating logger only

  int out_ = -1;  // owned; touched only by the writer task once it runs
  std::mutex qmu_;  // guards buf_ and stopping_
  std::condition_variable_any not_empty_;
  std::condition_variable not_full_;
  std::deque<std::string> buf_;
  bool stopping_ = false;
  common::Task task_;  // last: ends before the members it uses go
};

// A writer logger on out (owned) at level Ldebug with its writer task running; when no thread
// can be had, it writes on its callers' threads and says so on the console, never through
// itself. A file that ends inside a line gets a line end before the first new line.
std::shared_ptr<Logger> New(int out, std::string prefix, int flag);
// A rotating logger over NewRotateLogger(dir, prefix, suffix, sizeMB MB), level Ldebug.
common::Result<std::shared_ptr<Logger>> NewRotate(const std::string& dir, const std::string& prefix,
                                                  const std::string& suffix, int64_t sizeMB);

// The process-wide logger, or null before the first start; the slot's lock is held only for the copy.
std::shared_ptr<Logger> Glogger();
// A rotating logger for the settings, empty ones defaulted, with its level set from the word.
common::Result<std::shared_ptr<Logger>> MakeLogger(std::string dir, std::string prefix, std::string suffix,
                                                   int64_t size, std::string level);
// MakeLogger, install as Glogger and stop the previous one (its lines written, file closed).
common::Status StartLogger(const std::string& dir, const std::string& prefix, const std::string& suffix,
                           int64_t size, const std::string& level);
// StartLogger; on failure prints "Init Logger fail: <error>" on stdout and exits with 255.
void InitLogger(const std::string& dir, const std::string& prefix, const std::string& suffix, int64_t size,
                const std::string& level);
// Sets the process-wide level from a word, starting the default logger at that level if none.
void SetLogLevel(const std::string& level);

namespace detail {
// The process-wide logger, starting the default one (once) when there is none.
std::shared_ptr<Logger> Current();

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
}  // namespace detail

// The operand's natural text: strings as is, true/false, numbers as fmt's "{}", a Status as its
// message ("<nil>" when ok), a vector as "[a b c]".
template <class T>
std::string Text(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, common::Status>) {
    return v.ok() ? "<nil>" : v.message();
  } else if constexpr (detail::IsVector<T>::value) {
    std::string out = "[";
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ' ';
      first = false;
      out += Text(e);
    }
    return out + "]";
  } else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
    return v ? std::string(v) : std::string("<nil>");
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(v));
  } else if constexpr (std::is_same_v<T, char>) {
    return std::string(1, v);
  } else {
    return fmt::format("{}", v);
  }
}

// The operands' texts joined by blanks, then one line end.
template <class... A>
std::string Sprintln(const A&... a) {
  std::string out;
  size_t i = 0;
  ((out += i++ ? " " : "", out += Text(a)), ...);
  return out + "\n";
}

// True when DEBUG lines are written now: callers check it before building a costly operand.
inline bool DebugEnabled() { return detail::Current()->Level() < Linfo; }
// The same for INFO lines.
inline bool InfoEnabled() { return detail::Current()->Level() < Lwarn; }

template <class... A>
void DEBUG(const A&... a) {
  auto g = detail::Current();
  if (g->Level() < Linfo) g->Output("", Ldebug, 2, Sprintln(a...));
}
template <class... A>
void DEBUGF(fmt::format_string<A...> f, A&&... a) {
  auto g = detail::Current();
  if (g->Level() < Linfo) g->Output("", Ldebug, 2, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void INFO(const A&... a) {
  auto g = detail::Current();
  if (g->Level() < Lwarn) g->Output("", Linfo, 2, Sprintln(a...));
}
template <class... A>
void INFOF(fmt::format_string<A...> f, A&&... a) {
  auto g = detail::Current();
  if (g->Level() < Lwarn) g->Output("", Linfo, 2, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void WARN(const A&... a) {
  detail::Current()->Output("", Lwarn, 2, Sprintln(a...));
}
template <class... A>
void WARNF(fmt::format_string<A...> f, A&&... a) {
  detail::Current()->Output("", Lwarn, 2, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void ERROR(const A&... a) {
  detail::Current()->Output("", Lerror, 2, Sprintln(a...));
}
template <class... A>
void ERRORF(fmt::format_string<A...> f, A&&... a) {
  detail::Current()->Output("", Lerror, 2, fmt::format(f, std::forward<A>(a)...));
}

// A failure: at ERROR, or at INFO when `err` is the agent's own stop at work (a command refused
// or ended by it), which an operator must not read as a fault of the host.
template <class... A>
void FAILUREF(const common::Status& err, fmt::format_string<A...> f, A&&... a) {
  auto g = detail::Current();
  const int level = err.IsStopping() ? Linfo : Lerror;
  if (level == Lerror || g->Level() < Lwarn) g->Output("", level, 2, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void FAILURE(const common::Status& err, const A&... a) {
  auto g = detail::Current();
  const int level = err.IsStopping() ? Linfo : Lerror;
  if (level == Lerror || g->Level() < Lwarn) g->Output("", level, 2, Sprintln(a...));
}

}  // namespace agent::cvlog
