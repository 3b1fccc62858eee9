#include "cron/clean_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "common/file.h"
#include "common/path.h"
#include "common/task.h"
#include "log/logger.h"

namespace agent::cron {

namespace {

constexpr int64_t kMinRetention = 3600;
constexpr int64_t kDefaultLogSizeMB = 50;
constexpr size_t kDateDigits = 8;

// Removes name in the folder open as dirfd; path is how the line names it.
void Remove(int dirfd, const std::string& name, const std::string& path) {
  if (::unlinkat(dirfd, name.c_str(), 0) == 0) {
    cvlog::INFOF("[cron][CleanLog] remove log {} success", path);
  } else {
    cvlog::ERRORF("[cron][CleanLog] remove log {} failed: remove {}: {}", path, path, std::strerror(errno));
  }
}

}  // namespace

double LogFileNumber(std::string_view name, std::string_view prefix) {
  size_t skip = prefix.size() + kDateDigits;
  if (name.size() <= skip) return 0;
  std::string_view rest = name.substr(skip);
  rest = rest.substr(0, rest.find('.'));
  if (rest.empty()) return 0;
  double v = 0;
  if (rest.front() == '+') rest.remove_prefix(1);
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
  if (ec != std::errc() || p != rest.data() + rest.size() || !std::isfinite(v)) return 0;
  return v;
}

void cleanLog(config::ConfigHolder& holder, time_t now) {
  auto cfg = holder.Get();
  const config::LogConfig& log = config::Or0(cfg->Log);
  if (log.Logprefix.empty()) return;
  int64_t retention = log.Logretention;
  if (retention < kMinRetention) {
    retention = kMinRetention;
    holder.SetLogRetention(retention);
  }
  // With no directory configured the logger writes to its default one; that is what must be kept
  // in bounds, not the working directory.
  auto dir = common::AbsPath(log.Logdir.empty() ? kDefaultLogDir : log.Logdir);
  if (!dir.ok()) {
    cvlog::ERROR("[cron][CleanLog] can not get absolute path of log", dir.status());
    return;
  }
  // A folder that another user can steer is not the agent's to clean: what it would remove there
  // is whatever they lead it to.
  if (common::Status own = common::CheckAgentDir(dir.value()); !own.ok()) {
    cvlog::ERROR("[cron][CleanLog] read log dir failed:",
                 common::Status::Error("log dir " + dir.value() + ": " + own.message()));
    return;
  }
  // Every look and removal is made in the folder opened here, whatever its path leads to later.
  const common::UniqueFd dirfd = common::OpenDir(dir.value());
  auto names = dirfd ? common::ListDirAt(dirfd.get(), dir.value()) : common::ErrnoStatus("open", dir.value());
  if (!names.ok()) {
    cvlog::ERROR("[cron][CleanLog] read log dir failed:", names.status());
    return;
  }

  struct Kept {
    std::string name;
    double number;
  };
  std::vector<Kept> kept;
  auto path = [&](const std::string& name) { return dir.value() + "/" + name; };
  for (const std::string& name : names.value()) {
    struct stat st;
    if (::fstatat(dirfd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    if (name.compare(0, log.Logprefix.size(), log.Logprefix) != 0) continue;
    if (st.st_mtime < now - retention) {
      Remove(dirfd.get(), name, path(name));
      continue;
    }
    kept.push_back({name, LogFileNumber(name, log.Logprefix)});
  }

  int64_t size = log.Logsize < 1 ? kDefaultLogSizeMB : log.Logsize;
  int64_t limit = log.Logtotalsize / size;
  if (static_cast<int64_t>(kept.size()) > limit) {
    double highest = 0;
    for (const Kept& k : kept) highest = std::max(highest, k.number);
    for (const Kept& k : kept)
      if (highest - k.number > static_cast<double>(limit)) Remove(dirfd.get(), k.name, path(k.name));
  }
}

void CleanLog(std::stop_token stop, config::ConfigHolder& holder) {
  do {
    cleanLog(holder, ::time(nullptr));
  } while (common::SleepFor(stop, std::chrono::seconds(kCleanLogPeriod)));
}

}  // namespace agent::cron
