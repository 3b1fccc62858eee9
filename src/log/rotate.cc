#include "log/rotate.h"

#include <fcntl.h>
#include <glob.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <limits>

#include "common/file.h"

namespace agent::cvlog {

using common::Result;
using common::Status;

namespace {

struct tm LocalTm(TimePoint t) {
  time_t tt = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  struct tm tm {};
  ::localtime_r(&tt, &tm);
  return tm;
}

// The names matching pattern, sorted; no match is an empty list.
Result<std::vector<std::string>> Glob(const std::string& pattern) {
  glob_t g{};
  int rc = ::glob(pattern.c_str(), 0, nullptr, &g);
  std::vector<std::string> out;
  if (rc == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  if (rc == 0 || rc == GLOB_NOMATCH) return out;
  if (rc == GLOB_NOSPACE) return Status::Error("glob " + pattern + ": out of memory");
  return Status::Error("glob " + pattern + ": read error");
}

// A decimal 32-bit integer with an optional sign, nothing else.
Result<int> Atoi(std::string_view s) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    neg = digits.front() == '-';
    digits.remove_prefix(1);
  }
  Status bad = Status::Error("parse idx failed: invalid number \"" + std::string(s) + "\"");
  if (digits.empty()) return bad;
  int64_t v = 0;
  const int64_t limit = neg ? -static_cast<int64_t>(std::numeric_limits<int>::min()) : std::numeric_limits<int>::max();
  for (char c : digits) {
    if (c < '0' || c > '9') return bad;
    v = v * 10 + (c - '0');
    if (v > limit) return bad;
  }
  return static_cast<int>(neg ? -v : v);
}

}  // namespace

std::string TodayLogPrefix(const std::string& dir, const std::string& prefix, TimePoint now) {
  struct tm tm = LocalTm(now);
  return fmt::format("{}/{}{}{:02d}{:02d}", dir, prefix, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string LogName(const std::string& dir, const std::string& prefix, const std::string& suffix, int64_t idx,
                    TimePoint now) {
  return TodayLogPrefix(dir, prefix, now) + std::to_string(idx) + suffix;
}

Result<int> ParseIdx(std::string_view filename, std::string_view dir, std::string_view prefix,
                     std::string_view suffix) {
  std::string_view rest = filename;
  if (!dir.empty()) {
    if (filename.find(dir) == std::string_view::npos) return Status::Error("invalid log filename");
    rest = dir.size() < filename.size() ? filename.substr(dir.size() + 1) : std::string_view();
  }
  RE2::Options opts;
  opts.set_log_errors(false);
  RE2 re(std::string(prefix) + "[0-9]{8}(.*)" + std::string(suffix), opts);
  std::string group;
  if (!re.ok() || !RE2::PartialMatch(rest, re, &group)) return Status::Error("parse idx failed: invalid format");
  return Atoi(group);
}

RotateLogger::RotateLogger(Key, std::string dir, std::string prefix, std::string suffix, int64_t size,
                           int64_t idx, Clock clock)
    : dir_(std::move(dir)),
      prefix_(std::move(prefix)),
      suffix_(std::move(suffix)),
      size_(size),
      idx_(idx),
      clock_(std::move(clock)) {
  daily_openday_ = LocalTm(clock_()).tm_mday;
}

RotateLogger::~RotateLogger() { Stop(); }

Result<int> RotateLogger::OpenLogf(TimePoint now) {
  // A folder, or a link on the way to it, that another user steers would take the log, and the
  // retention's removals, into a folder of their choice, or let them forge and plant log files.
  // Not world-writable: others must not be able to plant or alter log files.
  bool refused = false;
  if (Status st = common::EnsureAgentDir(dir_, 0755, &refused); !st.ok())
    return refused ? Status::Error("log dir " + dir_ + ": " + st.message()) : st;
  std::string name = LogName(dir_, prefix_, suffix_, idx_, now);
  // Readable too, so that the writer can see whether the file ends inside a cut line.
  int fd = common::OpenForWrite(name, O_RDWR | O_APPEND, 0644);
  if (fd < 0) return common::ErrnoStatus("open", name);
  return fd;
}

std::shared_ptr<Logger> RotateLogger::SetLogf(int fd) {
  logf_ = fd;
  std::shared_ptr<Logger> old = std::move(writer_);
  if (old) old->Stop();
  writer_ = New(fd, "", Ldefault);
  writer_->SetOutputLevel(level_);
  return old;
}

std::shared_ptr<Logger> RotateLogger::Switch(TimePoint now) {
  auto fd = OpenLogf(now);
  if (!fd.ok()) return nullptr;  // keep writing where we are
  return SetLogf(fd.value());
}

std::shared_ptr<Logger> RotateLogger::Check(uint64_t n, TimePoint now) {
  struct stat st;
  if (n % 100 == 0) {
    // The size only every 100th line: an fstat per line costs more than a slightly long file.
    if (::fstat(logf_, &st) != 0) return nullptr;
    if (st.st_size < size_) return nullptr;
    ++idx_;
    return Switch(now);
  }
  // Gone (removed, or a new day's name): start it again under the current index. Whatever else
  // stands under the name (a link, a FIFO) is not the agent's file, and the open would refuse it.
  if (::lstat(LogName(dir_, prefix_, suffix_, idx_, now).c_str(), &st) != 0 && errno == ENOENT) return Switch(now);
  return nullptr;
}

void RotateLogger::Output(std::string_view reqId, int lvl, int calldepth, std::string_view s) {
  std::shared_ptr<Logger> retired;  // released after the lock: its end waits for its writer
  std::lock_guard lock(mu_);
  if (closed_) return;
  uint64_t n = ++cnt_;
  // Checking, switching and queueing under one lock: no line reaches a writer already stopped.
  retired = Check(n, clock_());
  writer_->Output(reqId, lvl, calldepth, s);
}

void RotateLogger::SetLevel(int lvl) {
  std::lock_guard lock(mu_);
  level_ = lvl;
  if (writer_) writer_->SetOutputLevel(lvl);
}

void RotateLogger::Stop() {
  std::shared_ptr<Logger> retired;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    retired = std::move(writer_);
  }
  // The last reference: its destructor waits until the queue is written and the file closed.
  retired.reset();
}

Result<std::shared_ptr<RotateLogger>> NewRotateLogger(std::string dir, std::string prefix, std::string suffix,
                                                      int64_t size, Clock clock) {
  if (dir.empty()) dir = ".";
  if (dir.back() == '/') dir.pop_back();
  if (!clock) clock = [] { return std::chrono::system_clock::now(); };
  TimePoint now = clock();

  // Before anything in it is looked at: what another user put there is not to be read at all.
  if (Status own = common::CheckAgentDir(dir); !own.ok())
    return Status::Error("log dir " + dir + ": " + own.message());
  auto matches = Glob(TodayLogPrefix(dir, prefix, now) + "*");
  if (!matches.ok()) return matches.status();
  std::string newest;
  int64_t newest_size = 0;
  time_t newest_mtime = 0;
  for (const auto& name : matches.value()) {
    // Looked at, not opened: an open would wait on a FIFO for good and follow a link anywhere.
    // Only a regular file can be a log file to go on with.
    struct stat st;
    if (::lstat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Not earlier: among equal times the later name wins.
    if (st.st_mtime >= newest_mtime) {
      newest = name;
      newest_mtime = st.st_mtime;
      newest_size = st.st_size;
    }
  }
  int64_t idx = 0;
  if (!newest.empty()) {
    auto parsed = ParseIdx(newest, dir, prefix, suffix);
    idx = parsed.ok() ? parsed.value() : 0;
    if (newest_size > size) ++idx;
  }

  auto rl = std::make_shared<RotateLogger>(RotateLogger::Key{}, std::move(dir), std::move(prefix),
                                           std::move(suffix), size, idx, std::move(clock));
  std::lock_guard lock(rl->mu_);
  auto fd = rl->OpenLogf(now);
  if (!fd.ok()) return fd.status();
  rl->SetLogf(fd.value());
  return rl;
}

}  // namespace agent::cvlog
