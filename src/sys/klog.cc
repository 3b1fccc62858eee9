#include "sys/klog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <unordered_set>

#include <fmt/format.h>

#include "common/file.h"
#include "log/logger.h"
#include "sys/follow.h"

namespace agent::sys {

namespace {

constexpr int64_t kDay = 24 * 3600;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A number of one or two digits (min_digits 1) or exactly two (min_digits 2).
std::optional<int> Digits(std::string_view s, size_t min_digits) {
  if (s.size() < min_digits || s.size() > 2) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (!IsDigit(c)) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// 0..11 for an English three-letter month abbreviation (any letter case).
std::optional<int> Month(std::string_view s) {
  static constexpr std::array<std::string_view, 12> names = {"jan", "feb", "mar", "apr", "may", "jun",
                                                             "jul", "aug", "sep", "oct", "nov", "dec"};
  if (s.size() != 3) return std::nullopt;
  char l[3] = {Lower(s[0]), Lower(s[1]), Lower(s[2])};
  for (int i = 0; i < 12; ++i)
    if (std::string_view(l, 3) == names[i]) return i;
  return std::nullopt;
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysIn(int year, int mon) {
  static constexpr std::array<int, 12> days = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return mon == 1 && IsLeap(year) ? 29 : days[mon];
}

// "H:MM:SS" or "HH:MM:SS" as hours, minutes and seconds.
bool TimeOfDay(std::string_view s, int* h, int* m, int* sec) {
  size_t c1 = s.find(':');
  if (c1 == std::string_view::npos || s.size() != c1 + 6 || s[c1 + 3] != ':') return false;
  auto hh = Digits(s.substr(0, c1), 1), mm = Digits(s.substr(c1 + 1, 2), 2), ss = Digits(s.substr(c1 + 4, 2), 2);
  if (!hh || !mm || !ss || *hh > 23 || *mm > 59 || *ss > 59) return false;
  *h = *hh;
  *m = *mm;
  *sec = *ss;
  return true;
}

// True when s holds a kernel stamp: "[", digits, ".", digits, "]".
bool HasKernelStamp(std::string_view s) {
  for (size_t i = s.find('['); i != std::string_view::npos; i = s.find('[', i + 1)) {
    size_t j = i + 1, d1 = j;
    while (j < s.size() && IsDigit(s[j])) ++j;
    if (j == d1 || j >= s.size() || s[j] != '.') continue;
    size_t d2 = ++j;
    while (j < s.size() && IsDigit(s[j])) ++j;
    if (j > d2 && j < s.size() && s[j] == ']') return true;
  }
  return false;
}

int64_t LocalMktime(int year, int mon, int day, int hour, int min) {
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm));
}

}  // namespace

std::string MessagesPath() {
  const char* p = std::getenv("AGENT_KLOG_FILE");
  return p && *p ? p : kMessagesPath;
}

kernelLogAlarm& KernelLogCollector() {
  static auto* record = new kernelLogAlarm();  // never destroyed: tasks use it until exit
  return *record;
}

void InitKernelLogCollector() {
  auto& r = KernelLogCollector();
  std::lock_guard lock(r.mu);
  r.Items.clear();
}

// --- parse

int KlogParser::YearOf(int64_t now) {
  if (now >= yearFrom_ && now < yearTo_) return year_;
  time_t t = static_cast<time_t>(now);
  struct tm tm {};
  localtime_r(&t, &tm);
  year_ = tm.tm_year + 1900;
  yearFrom_ = LocalMktime(year_, 0, 1, 0, 0);
  yearTo_ = LocalMktime(year_ + 1, 0, 1, 0, 0);
  // A zone whose new year cannot be told apart leaves nothing cached.
  if (now < yearFrom_ || now >= yearTo_) yearFrom_ = 1, yearTo_ = 0;
  return year_;
}

std::optional<int64_t> KlogParser::MinuteStart(int year, int mon, int day, int hour, int min) {
  if (day < 1 || day > DaysIn(year, mon)) return std::nullopt;
  int64_t key = ((((static_cast<int64_t>(year) * 12 + mon) * 32 + day) * 24 + hour) * 60) + min;
  if (key != minuteKey_) {
    minuteStart_ = LocalMktime(year, mon, day, hour, min);
    minuteKey_ = key;
  }
  return minuteStart_;
}

std::optional<klogInfo> KlogParser::Parse(std::string_view line, int64_t now) {
  // The first seven fields, split at single blanks; what follows stays in the line.
  std::array<std::string_view, 7> f;
  std::array<size_t, 7> at{};
  size_t n = 0;
  for (size_t pos = 0; n < f.size();) {
    size_t sp = line.find(' ', pos);
    at[n] = pos;
    f[n++] = line.substr(pos, sp == std::string_view::npos ? std::string_view::npos : sp - pos);
    if (sp == std::string_view::npos) break;
    pos = sp + 1;
  }
  if (n < 6) return std::nullopt;
  // Syslog pads a one-digit day with a blank, which leaves the second field empty.
  const size_t shift = f[1].empty() ? 1 : 0;
  std::string_view facility = f[4 + shift];
  if (facility.substr(0, facility.find(':')) != "kernel") return std::nullopt;

  auto mon = Month(f[0]);
  auto day = Digits(f[1 + shift], 1);
  int h = 0, m = 0, s = 0;
  if (!mon || !day || !TimeOfDay(f[2 + shift], &h, &m, &s)) return std::nullopt;
  int year = YearOf(now);
  std::optional<int64_t> start = MinuteStart(year, *mon, *day, h, m);
  // Syslog writes no year: a date ahead of the clock is from the year before (31 December read
  // on 1 January), not one that switches matching off until it comes round.
  if (!start || *start + s > now + kDay) start = MinuteStart(year - 1, *mon, *day, h, m);
  if (!start) return std::nullopt;

  klogInfo info;
  info.timeStamp = *start + s;
  info.facility = facility.substr(0, facility.find(':'));
  const size_t first = 5 + shift;
  if (first < n) {
    size_t from = at[first];
    if (HasKernelStamp(f[first])) from += f[first].size() + 1;
    if (from < line.size()) info.message = line.substr(from);
  }
  return info;
}

std::optional<klogInfo> analysisKlogString(std::string_view line, int64_t now) {
  KlogParser p;
  return p.Parse(line, now);
}

// --- match

void KlogMatcher::Prepare(const config::KlogConfList& rules) {
  // Each refresh brings a new list, mostly of the same patterns: then nothing is compiled again.
  if (rules_ && rules_->size() == rules->size() &&
      std::equal(rules_->begin(), rules_->end(), rules->begin(),
                 [](const config::KlogConf& a, const config::KlogConf& b) { return a.Name == b.Name; })) {
    rules_ = rules;
    return;
  }
  std::unordered_map<std::string_view, Compiled> kept;
  compiled_.clear();
  compiled_.reserve(rules->size());
  for (const auto& rule : *rules) {
    auto it = kept.find(rule.Name);
    if (it == kept.end()) {
      Compiled c;
      if (auto old = byText_.find(rule.Name); old != byText_.end()) {
        c = old->second;
      } else {
        c.text = std::make_shared<const std::string>(rule.Name);
        RE2::Options opts;
        opts.set_log_errors(false);
        auto made = std::make_shared<const RE2>(rule.Name, opts);
        if (made->ok()) {
          c.re = std::move(made);
        } else {
          cvlog::ERRORF("[sys][errorKeywordMatch] rule {} is passed over, its pattern does not compile: {}", rule.Id,
                        cvlog::Excerpt(made->error(), 400));
        }
      }
      std::string_view key = *c.text;
      it = kept.emplace(key, std::move(c)).first;
    }
    compiled_.push_back(it->second);
  }
  // Patterns no rule uses any more are let go (matches recorded before keep their own text).
  byText_ = std::move(kept);
  rules_ = rules;

  RE2::Options opts;
  opts.set_log_errors(false);
  set_ = std::make_unique<RE2::Set>(opts, RE2::UNANCHORED);
  setRule_.clear();
  for (size_t i = 0; i < compiled_.size() && set_; ++i) {
    if (!compiled_[i].re) continue;
    if (set_->Add((*rules)[i].Name, nullptr) < 0) set_.reset();
    setRule_.push_back(i);
  }
  if (set_ && (setRule_.empty() || !set_->Compile())) set_.reset();
}

RecordedPattern KlogMatcher::MatchEach(std::string_view message) const {
  for (const auto& c : compiled_) {
    if (c.re && RE2::PartialMatch(message, *c.re)) return c.text;
  }
  return nullptr;
}

RecordedPattern KlogMatcher::Match(const config::KlogConfList& rules, std::string_view message) {
  if (!rules) return nullptr;
  if (rules.get() != rules_.get()) Prepare(rules);
  if (!set_) return MatchEach(message);
  RE2::Set::ErrorInfo err{RE2::Set::kNoError};
  hits_.clear();
  if (set_->Match(message, &hits_, &err)) {
    size_t first = compiled_.size();
    for (int h : hits_) first = std::min(first, setRule_[static_cast<size_t>(h)]);
    return compiled_[first].text;
  }
  // The automaton gave up (its memory budget): the patterns one by one still answer.
  return err.kind == RE2::Set::kNoError ? nullptr : MatchEach(message);
}

RecordedPattern errorKeywordMatch(std::string_view message, const config::KlogConfCache& cache, KlogMatcher& matcher) {
  config::KlogConfList rules = cache.GetItems();
  if (rules->empty()) {
    cvlog::ERROR("[sys][errorKeywordMatch]klog conf pointer.items = nil!");
    return nullptr;
  }
  return matcher.Match(rules, message);
}

// --- position file

std::string RecordPath(const std::string& logdir) { return logdir + "/kernel.record"; }

namespace {

common::Status WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return common::Status::Error(std::strerror(errno));
    s.remove_prefix(static_cast<size_t>(n));
  }
  return common::Status::Ok();
}

// The folder of the position file, which is the log folder.
std::string RecordDir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The log folder's rule holds for the position file beside the logs: another user's folder
// could hand the follower a position of theirs (and so hide kernel lines) or take its writes.
common::Status CheckRecordDir(const std::string& path) {
  std::string dir = RecordDir(path);
  common::Status own = common::CheckAgentDir(dir);
  if (!own.ok()) return common::Status::Error("log dir " + dir + ": " + own.message());
  return own;
}

// The temporary names: "<path>.XXXXXX.tmp", and the fixed "<path>.tmp" of earlier versions.
constexpr std::string_view kTmpSuffix = ".tmp";
constexpr size_t kTmpRandom = 6;
bool IsTemporaryOf(std::string_view name, std::string_view base) {
  if (name.size() < base.size() || name.substr(0, base.size()) != base) return false;
  std::string_view rest = name.substr(base.size());
  if (rest == kTmpSuffix) return true;
  return rest.size() == 1 + kTmpRandom + kTmpSuffix.size() && rest[0] == '.' &&
         rest.substr(1 + kTmpRandom) == kTmpSuffix;
}

// say: a failure of the write is logged (a retry of a failure already reported keeps quiet).
common::Status WriteDataToFile(const std::string& path, std::string_view data, bool say = true) {
  if (common::Status own = CheckRecordDir(path); !own.ok()) return own;
  // A name of its own for each save (O_EXCL, a new name when one is taken): two agents on one
  // log folder would otherwise remove each other's temporary mid-write, and nothing that stands
  // under a name (a link, a FIFO) is ever opened.
  std::string tmp = path + "." + std::string(kTmpRandom, 'X') + std::string(kTmpSuffix);
  int fd = ::mkostemps(tmp.data(), static_cast<int>(kTmpSuffix.size()), O_CLOEXEC);
  if (fd < 0) return common::ErrnoStatus("open", tmp);
  ::fchmod(fd, 0644);
  common::Status st = WriteAll(fd, data);
  if (!st.ok() && say) cvlog::ERRORF("[sys][WriteDataToFile]Write data to file failed,error: {}\n", st.message());
  // Flushed before it is renamed, so that even a machine that goes down finds a whole number.
  if (st.ok() && ::fdatasync(fd) != 0) st = common::ErrnoStatus("fdatasync", tmp);
  if (::close(fd) != 0 && st.ok()) st = common::ErrnoStatus("close", tmp);
  if (st.ok() && ::rename(tmp.c_str(), path.c_str()) != 0) st = common::ErrnoStatus("rename", path);
  if (!st.ok()) ::unlink(tmp.c_str());
  return st;
}

// Temporaries that a save killed between its open and its rename left behind. A save lasts far
// less than this; younger ones may be another agent's, still being written.
constexpr int64_t kLeftoverAge = 60;
void RemoveLeftovers(const std::string& path, int64_t now) {
  if (!CheckRecordDir(path).ok()) return;
  const std::string dir = RecordDir(path);
  const size_t slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  const common::UniqueFd dirfd = common::OpenDir(dir);
  if (!dirfd) return;
  auto names = common::ListDirAt(dirfd.get(), dir);
  if (!names.ok()) return;
  for (const std::string& name : names.value()) {
    struct stat st;
    if (!IsTemporaryOf(name, base)) continue;
    if (::fstatat(dirfd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_mtime < now - kLeftoverAge && ::unlinkat(dirfd.get(), name.c_str(), 0) == 0)
      cvlog::INFOF("[sys][CollectKernelLog] removed {}/{}, left by a save that did not end", dir, name);
  }
}

// A position is one number: a file larger than this holds none.
constexpr size_t kRecordMax = 64;

// What is refused under the name rather than read: a link may lead to a device without end
// (/dev/zero), a FIFO or a device may block the read for good, and a big file is not ours.
enum RecordRefusal { kRefusedLink, kRefusedNotRegular, kRefusedTooLong, kRefusalKinds };
// Each kind is logged once, until the file can be read again.
std::array<std::atomic<bool>, kRefusalKinds> refusalLogged{};

struct RecordText {
  common::Result<std::string> text;
  int refused = -1;  // a RecordRefusal, or -1
};

RecordText ReadRecord(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP)
      return {common::Status::Error(fmt::format("open {}: a symbolic link, not followed", path)), kRefusedLink};
    return {common::ErrnoStatus("open", path)};
  }
  RecordText r{std::string()};
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    r.text = common::ErrnoStatus("fstat", path);
  } else if (!S_ISREG(st.st_mode)) {
    r = {common::Status::Error(fmt::format("open {}: not a regular file", path)), kRefusedNotRegular};
  } else {
    // One byte more than a position may have tells a longer file, whatever its size says.
    char buf[kRecordMax + 1];
    size_t got = 0;
    while (got < sizeof buf) {
      ssize_t n = ::read(fd, buf + got, sizeof buf - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        r.text = common::ErrnoStatus("read", path);
        break;
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    if (got > kRecordMax) {
      r = {common::Status::Error(fmt::format("read {}: longer than {} bytes", path, kRecordMax)), kRefusedTooLong};
    } else if (r.text.ok()) {
      r.text = std::string(buf, got);
    }
  }
  ::close(fd);
  return r;
}

}  // namespace

common::Result<int64_t> readOrWriteData(int op, const std::string& path, int64_t value) {
  if (op == Write) {
    common::Status st = WriteDataToFile(path, fmt::format("{}", value));
    if (!st.ok()) return st;
    return value;
  }
  if (op != Read) return common::Status::Error("bad option");
  if (common::Status own = CheckRecordDir(path); !own.ok()) {
    cvlog::ERRORF("[sys][readOrWriteData] Read record file failed or empty file,error: {}\n", own.message());
    return own;
  }
  RecordText read = ReadRecord(path);
  const auto& text = read.text;
  if (read.refused >= 0) {
    if (!refusalLogged[read.refused].exchange(true))
      cvlog::ERRORF("[sys][readOrWriteData] Read record file failed or empty file,error: {}\n", text.status().message());
    return text.status();
  }
  if (text.ok()) {
    for (auto& said : refusalLogged) said = false;
  }
  if (!text.ok() || text.value().empty()) {
    std::string why = text.ok() ? "<nil>" : text.status().message();
    cvlog::ERRORF("[sys][readOrWriteData] Read record file failed or empty file,error: {}\n", why);
    return common::Status::Error(text.ok() ? "empty file" : why);
  }
  std::string_view s = text.value();
  s = s.substr(0, s.find(' '));
  // A sign, then decimal digits that fit in 64 bits.
  std::string_view digits = s;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  int64_t v = 0;
  std::errc ec = std::errc::invalid_argument;
  if (!digits.empty() && (digits[0] != '-' || s[0] != '+')) {
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    ec = r.ptr == digits.data() + digits.size() ? r.ec : std::errc::invalid_argument;
  }
  if (ec != std::errc()) {
    std::string why = fmt::format("parsing \"{}\": {}", cvlog::Excerpt(s, 64),
                                  ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax");
    cvlog::ERRORF("[sys][readOrWriteData] time string(byte[]) to int64 failed,error: {}\n", why);
    return common::Status::Error(why);
  }
  return v;
}

// --- follower

namespace {

// The follower's line handling: parse, skip what was handled before, match, record, and keep
// the position file at most one interval behind.
class KernelLogLines {
 public:
  KernelLogLines(const KernelLogEnv& env, int64_t last) : env_(env), record_(RecordPath(env.logdir)), last_(last) {}

  void Line(std::string_view line) {
    std::optional<klogInfo> info = parser_.Parse(line, env_.clock->UnixSeconds());
    if (!info) return;
    if (info->timeStamp < last_) {
      cvlog::DEBUGF("[sys][CollectKernelLog] Ignore this log,{} < {}\n", info->timeStamp, last_);
      return;
    }
    if (RecordedPattern name = errorKeywordMatch(info->message, *env_.rules, matcher_)) {
      if (cvlog::DebugEnabled())
        cvlog::DEBUGF("[sys][CollectKernelLog] match success update alarm,{}\n", cvlog::Excerpt(line, line.size()));
      std::lock_guard lock(env_.record->mu);
      if (env_.record->Items.size() < env_.maxRecorded) {
        env_.record->Items.push_back(std::move(name));
        full_ = false;
      } else if (!full_) {
        full_ = true;  // said once for each time the record fills up
        cvlog::WARNF("[sys][CollectKernelLog] {} matches recorded and none collected, later matches are dropped\n",
                     env_.maxRecorded);
      }
    }
    last_ = info->timeStamp;
    dirty_ = true;
    fresh_ = true;
    if (!saved_ || env_.clock->Monotonic() - *saved_ >= env_.saveEvery) Save();
  }

  // How long until the time not yet saved must be; none when it is saved.
  std::optional<std::chrono::milliseconds> Idle() {
    if (!dirty_) return std::nullopt;
    auto since = env_.clock->Monotonic() - *saved_;
    if (since >= env_.saveEvery) {
      Save();
      if (!dirty_) return std::nullopt;
      since = {};
    }
    return std::chrono::ceil<std::chrono::milliseconds>(env_.saveEvery - since);
  }

  void Flush() {
    if (dirty_) Save();
  }

 private:
  void Save() {
    // A failure is said once, and again when a new line finds it still failing.
    const bool say = fresh_ || !failing_;
    common::Status st = WriteDataToFile(record_, fmt::format("{}", last_), say);
    if (!st.ok() && say) cvlog::ERRORF("[sys][CollectKernelLog] Save log time failed,error: {}\n", st.message());
    // A failed save is tried again one interval later, new lines or not: left in memory, the
    // time would be lost with the process, and a restart would handle every line since again.
    saved_ = env_.clock->Monotonic();
    dirty_ = !st.ok();
    failing_ = !st.ok();
    fresh_ = false;
  }

  const KernelLogEnv& env_;
  std::string record_;
  KlogParser parser_;
  KlogMatcher matcher_;
  int64_t last_;
  bool dirty_ = false;
  bool fresh_ = false;    // a line was handled since the last save was tried
  bool failing_ = false;  // the last save failed, and that was said
  bool full_ = false;  // the record was found full, and that was logged
  std::optional<common::Clock::Mono> saved_;
};

}  // namespace

void CollectKernelLog(std::stop_token stop, const KernelLogEnv& env) {
  while (!env.inited->load()) {
    if (!env.clock->SleepFor(stop, env.initCheck)) return;
  }
  cvlog::INFO("[sys][CollectKernelLog] Klog Config init finished,start to collect!");
  auto saved = readOrWriteData(Read, RecordPath(env.logdir));
  RemoveLeftovers(RecordPath(env.logdir), ::time(nullptr));
  KernelLogLines lines(env, saved.ok() ? saved.value() : 0);

  Follower follower(env.messages);
  Follower::Handler h;
  h.line = [&](std::string_view line) { lines.Line(line); };
  h.idle = [&] { return lines.Idle(); };
  while (!stop.stop_requested()) {
    common::Status st = follower.Run(stop, h);
    if (st.ok()) break;
    // Without inotify there is nothing to follow with; it is tried again a minute later.
    cvlog::ERRORF("[sys][CollectKernelLog] follow {} failed: {}", env.messages, st.message());
    lines.Flush();
    if (!env.clock->SleepFor(stop, std::chrono::minutes(1))) break;
  }
  lines.Flush();
}

void CollectKernelLog(std::stop_token stop, const std::string& logdir) {
  KernelLogEnv env;
  env.messages = MessagesPath();
  env.logdir = logdir;
  env.clock = &common::SystemClock();
  env.rules = &config::KlogConfPointer();
  env.inited = &config::KlogConfInited;
  env.record = &KernelLogCollector();
  CollectKernelLog(stop, env);
}

}  // namespace agent::sys
