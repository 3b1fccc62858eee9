#include "sys/process.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>

#include <fmt/format.h>

#include "common/file.h"
#include "log/logger.h"
#include "sys/proc_stat.h"
#include "sys/shell.h"

namespace agent::sys {

using common::Result;
using common::Status;

namespace {

// Calls fn(name) for every entry of dir but "." and "..".
template <class Fn>
Status EachEntry(const std::string& dir, Fn fn) {
  DIR* d = ::opendir(dir.c_str());  // close-on-exec in glibc
  if (d == nullptr) return common::ErrnoStatus("open", dir);
  // readdir returns null both at the end and on error, and only errno tells the two apart, so
  // errno is cleared before every call.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    // name points into the DIR's buffer and is valid only until the next readdir, so callers that
    // keep it must copy it.
    if (name != "." && name != "..") fn(name);
    errno = 0;
  }
  // The status is taken before closedir, which may itself set errno.
  Status st = errno != 0 ? common::ErrnoStatus("readdirent", dir) : Status::Ok();
  ::closedir(d);
  return st;
}

std::string PidPath(const std::string& root, int32_t pid, std::string_view file) {
  // For example, root "", pid 42 and file "stat" give "/proc/42/stat".
  return fmt::format("{}/proc/{}/{}", root, pid, file);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

Result<int64_t> ParseInt(std::string_view s) {
  // A leading minus is stripped and the rest parsed as unsigned, so "-7" gives -7 while "--7" and
  // "-" fail; magnitudes above INT64_MAX are refused.
  bool neg = !s.empty() && s[0] == '-';
  auto v = ParseUint(neg ? s.substr(1) : s);
  if (!v.ok() || v.value() > static_cast<uint64_t>(INT64_MAX)) return Status::Error(fmt::format("parsing \"{}\": invalid syntax", s));
  return neg ? -static_cast<int64_t>(v.value()) : static_cast<int64_t>(v.value());
}

}  // namespace

Result<std::vector<int32_t>> Pids(const std::string& root) {
  std::vector<int32_t> out;
  Status st = EachEntry(root + "/proc", [&](std::string_view name) {
    // INT32_MAX has ten digits, so a longer name cannot be a pid and is dropped before parsing.
    if (!IsDecimal(name) || name.size() > 10) return;
    auto v = ParseUint(name);
    // Values above INT32_MAX are skipped rather than failing the listing.
    if (v.ok() && v.value() <= INT32_MAX) out.push_back(static_cast<int32_t>(v.value()));
  });
  if (!st.ok()) return st;
  // /proc lists in ascending order already; a fixture tree lists in its file system's order.
  std::sort(out.begin(), out.end());
  return out;
}

Result<std::vector<std::string>> DigitEntries(const std::string& dir) {
  std::vector<std::string> out;
  Status st = EachEntry(dir, [&](std::string_view name) {
    // Names from readdir are never empty, so name[0] exists; "1abc" is kept, "self" is not.
    if (IsDigit(name[0])) out.emplace_back(name);
  });
  if (!st.ok()) return st;
  return out;
}

Result<int64_t> CountEntries(const std::string& dir) {
  int64_t n = 0;
  Status st = EachEntry(dir, [&](std::string_view) { ++n; });
  if (!st.ok()) return st;
  return n;
}

bool Vanished(const Status& err) {
  // The match is on the message text in lower case, so it holds however the text is capitalised.
  std::string m = Lower(err.message());
  return m.find("no such file or directory") != std::string::npos || m.find("no such process") != std::string::npos;
}

std::vector<std::string> ParseCmdline(std::string_view text) {
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t nul = text.find('\0', start);
    // The last piece has no NUL after it and runs to the end of the text.
    out.emplace_back(text.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  return out;
}

Result<std::vector<std::string>> ReadCmdline(const std::string& root, int32_t pid) {
  auto text = common::ToStringHead(PidPath(root, pid, "cmdline"), kCmdlineMax);
  if (!text.ok()) return text.status();
  return ParseCmdline(text.value());
}

Result<PidStatus> ParsePidStatus(std::string_view text) {
  PidStatus s;
  bool state = false, ppid = false;
  common::LineViews lines(text);
  std::vector<std::string_view> f;
  // The scan ends as soon as both lines are seen, so the rest of the text is not examined.
  for (std::string_view line; (!state || !ppid) && lines.Next(&line);) {
    if (line.starts_with("State:")) {
      Fields(line.substr(6), f);
      if (f.empty()) return Status::Error("status: empty State line");
      // Fields never yields an empty piece, so f[0][0] exists; "S (sleeping)" gives 'S'.
      s.State = f[0][0];
      state = true;
    } else if (line.starts_with("PPid:")) {
      Fields(line.substr(5), f);
      if (f.empty()) return Status::Error("status: empty PPid line");
      auto v = ParseInt(f[0]);
      // A PPid value that does not parse fails the whole parse.
      if (!v.ok()) return v.status();
      s.PPid = v.value();
      ppid = true;
    }
  }
  // A missing PPid line leaves -1; only a missing State line is an error.
  if (!state) return Status::Error("status: no State line");
  return s;
}

Result<PidStatus> ReadPidStatus(const std::string& root, int32_t pid) {
  auto text = common::ToString(PidPath(root, pid, "status"));
  if (!text.ok()) return text.status();
  return ParsePidStatus(text.value());
}

Result<PidStat> ParsePidStat(std::string_view text) {
  // Searching from the end finds the ")" that closes the name even when the name holds one, as in
  // "1 (a) b) S 0 ...".
  size_t close = text.rfind(')');
  if (close == std::string_view::npos) return Status::Error("stat: no command name");
  // After the name: state (field 3), ppid (4), ..., utime (14), stime (15), starttime (22),
  // rss (24).
  auto f = Fields(text.substr(close + 1));
  // Twenty-two fields make f[21], the highest index read, present.
  if (f.size() < 22) return Status::Error(fmt::format("stat: {} fields after the name", f.size()));
  PidStat s;
  s.State = f[0][0];
  auto ppid = ParseInt(f[1]);
  auto utime = ParseUint(f[11]), stime = ParseUint(f[12]), start = ParseUint(f[19]);
  auto rss = ParseInt(f[21]);
  // All five values are parsed first and checked together; the first failure in this order is
  // returned with a "stat: " prefix.
  for (const Status& st : {ppid.status(), utime.status(), stime.status(), start.status(), rss.status()})
    if (!st.ok()) return Status::Error("stat: " + st.message());
  s.PPid = ppid.value();
  s.Utime = utime.value();
  s.Stime = stime.value();
  s.StartTime = start.value();
  s.RssPages = rss.value();
  return s;
}

Result<PidStat> ReadPidStat(const std::string& root, int32_t pid) {
  auto text = common::ToString(PidPath(root, pid, "stat"));
  if (!text.ok()) return text.status();
  return ParsePidStat(text.value());
}

Result<int32_t> OwnPid(const std::string& root) {
  const std::string link = root + "/proc/self";
  char target[32];
  // readlink adds no NUL terminator; n is the length of the target text, and a longer target is
  // cut at the 32-byte buffer.
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
  if (n < 0) return common::ErrnoStatus("readlink", link);
  const std::string_view pid(target, static_cast<size_t>(n));
  // "self" is a link to the pid's directory; in a fixture tree it may hold anything.
  auto v = IsDecimal(pid) && pid.size() <= 10 ? ParseUint(pid) : Result<uint64_t>(Status::Error(""));
  // Zero and values above INT32_MAX are refused.
  if (!v.ok() || v.value() == 0 || v.value() > INT32_MAX)
    return Status::Error(fmt::format("readlink {}: \"{}\" is no process id", link, pid));
  return static_cast<int32_t>(v.value());
}

Result<uint64_t> ParseBootTime(std::string_view text) {
  common::LineViews lines(text);
  for (std::string_view line; lines.Next(&line);) {
    // Only the first "btime " line counts; one with no value stops the search and ends in the
    // error below.
    if (!line.starts_with("btime ")) continue;
    auto f = Fields(line);
    if (f.size() < 2) break;
    // "btime 12345" gives 12345.
    return ParseUint(f[1]);
  }
  return Status::Error("stat: no btime line");
}

Result<uint64_t> BootTime(const std::string& root) {
  // /proc/stat is read afresh here rather than sharing text with CurrentProcStat.
  auto text = common::ToString(root + "/proc/stat");
  if (!text.ok()) return text.status();
  return ParseBootTime(text.value());
}

Result<ThreadCount> ProcessPercentThread(const std::string& root) {
  // pid_max is read first, so a missing limit fails before any directory is listed.
  auto pidMax = common::ToTrimString(root + "/proc/sys/kernel/pid_max");
  if (!pidMax.ok()) return pidMax.status();
  auto pids = DigitEntries(root + "/proc");
  if (!pids.ok()) {
    cvlog::ERROR("[sys][ProcessPercentThread] read file /proc/ error");
    return pids.status();
  }
  // Thread ids as numbers: a pass lists every thread of the host, and a set of texts would
  // allocate one string for each.
  std::vector<uint64_t> tids;
  std::vector<std::string> odd;  // names that begin with a digit but are no number: once each
  // Two slots per process is only a starting capacity; the vector grows past it as needed.
  tids.reserve(pids.value().size() * 2);
  // One path buffer is reused for every process instead of building a new string each time.
  std::string dir;
  for (const auto& pid : pids.value()) {
    dir.assign(root).append("/proc/").append(pid).append("/task");
    Status st = EachEntry(dir, [&](std::string_view name) {
      if (!IsDigit(name[0])) return;
      // Nineteen digits always fit in 64 bits, so such a name parses; longer or mixed names fall
      // through to odd.
      if (IsDecimal(name) && name.size() <= 19) {
        // Returning here keeps a parsed id out of odd.
        if (auto id = ParseUint(name); id.ok()) return tids.push_back(id.value());
      }
      odd.emplace_back(name);
    });
    // A process that ended after the listing of /proc has no threads left to count.
    if (!st.ok() && !Vanished(st)) {
      cvlog::ERRORF("[sys][ProcessPercentThread] read file {} error", dir);
      return st;
    }
  }
  std::sort(tids.begin(), tids.end());
  // An id listed more than once, whether under two processes or twice in one, counts once.
  tids.erase(std::unique(tids.begin(), tids.end()), tids.end());
  std::sort(odd.begin(), odd.end());
  odd.erase(std::unique(odd.begin(), odd.end()), odd.end());
  auto max = ParseFloat(pidMax.value());
  if (!max.ok()) return max.status();
  ThreadCount c;
  // Count is the number of distinct numeric ids plus the number of distinct odd names.
  c.Count = static_cast<double>(tids.size() + odd.size());
  // For example, 500 threads with pid_max 32768 give 500 * 100 / 32768 ≈ 1.53 per cent.
  c.UsedPercent = c.Count * 100 / max.value();
  return c;
}

}  // namespace agent::sys
