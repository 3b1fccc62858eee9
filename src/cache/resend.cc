#include "cache/resend.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include "common/file.h"
#include "log/logger.h"
#include "proto/codec.h"

namespace agent::cache {

namespace {

// Resend directories and files hold points that the agent uploads under its own token: only the
// agent's user may read or plant them.
constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

constexpr auto kFlagLife = std::chrono::hours(1);
constexpr auto kSweepEvery = std::chrono::hours(10);

int64_t SplitTime(const Deps& deps) { return config::Or0(deps.config->Get()->Resender).Splittime; }

}  // namespace

bool PathExists(const std::string& path) { return common::IsExist(path); }

common::Status CreateFile(const std::string& path) {
  int fd = common::OpenForWrite(path, O_RDWR | O_TRUNC, kFileMode);
  if (fd < 0) return common::ErrnoStatus("open", path);
  if (::close(fd) != 0) return common::ErrnoStatus("close", path);
  return common::Status::Ok();
}

common::Result<int64_t> ParseResendName(const std::string& name) {
  bool digits = !name.empty();
  for (char c : name) digits = digits && c >= '0' && c <= '9';
  if (!digits) return common::Status::Error("parsing \"" + name + "\": invalid syntax");
  int64_t v = 0;
  for (char c : name) {
    int d = c - '0';
    if (v > (std::numeric_limits<int64_t>::max() - d) / 10)
      return common::Status::Error("parsing \"" + name + "\": value out of range");
    v = v * 10 + d;
  }
  return v;
}

common::Result<ResendScan> ScanResendDir(const std::string& directory) {
  DIR* d = ::opendir(directory.c_str());
  if (d == nullptr) return common::ErrnoStatus("open", directory);
  ResendScan out;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    auto n = ParseResendName(name);
    common::Status err = n.status();
    struct stat st;
    if (n.ok() && (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)))
      err = common::Status::Error(name + " is not a regular file");
    if (!err.ok()) {
      out.invalid.push_back({std::move(name), err.message()});
      continue;
    }
    out.files.push_back({n.value(), std::move(name), static_cast<int64_t>(st.st_mtim.tv_sec)});
  }
  ::closedir(d);
  return out;
}

void LogInvalid(const ResendScan& scan, std::string_view caller) {
  for (const auto& bad : scan.invalid)
    cvlog::ERRORF("[cache][{}] Invalid file Name: {}, err: {}\n", caller, cvlog::PeerText(bad.name),
                  cvlog::PeerText(bad.err));
}

common::Result<std::vector<ResendFile>> ListResendFiles(const std::string& directory, std::string_view caller) {
  auto scan = ScanResendDir(directory);
  if (!scan.ok()) return scan.status();
  LogInvalid(scan.value(), caller);
  return std::move(scan.value().files);
}

ResendStore::ResendStore(Deps deps)
    : deps_(std::move(deps)),
      write_([](int fd, const void* buf, size_t n) { return ::write(fd, buf, n); }),
      lastSweep_(deps_.clock->Monotonic()) {}

void ResendStore::startToStore(const std::string& directory, const Batch& items) {
  std::lock_guard lock(storeMu_);
  // A directory that someone else can write could hold links named after the next seconds; one
  // reached through someone else's link or folder is theirs to point anywhere.
  auto refused = [&] {
    common::Status own = common::CheckAgentDir(directory);
    if (own.ok()) return false;
    cvlog::ERRORF("[cache][startToStore] Refused data dir: {}, err: {}, {} points lost\n", directory, own.message(),
                  items.size());
    return true;
  };
  if (refused()) return;
  const bool existed = PathExists(directory);
  int64_t stamp = storeTimeStamp_.load();
  std::string name = std::to_string(stamp);
  int64_t now = deps_.clock->UnixSeconds();
  const int64_t split = SplitTime(deps_);
  // A stamp ahead of the clock (stepped back since) would take every spill until the clock caught up.
  if (stamp == 0 || now - stamp > split || NamedInTheFuture(stamp, now, split)) {
    std::string found = getDataFileName(directory);
    if (!found.empty()) {
      name = std::move(found);
    } else if (stamp == 0) {
      // A file named "0" would be removed unread by the retention; the time keeps it replayable.
      name = std::to_string(now);
    }
  }
  // A grey batch can follow a main file's name into a grey directory that was never made.
  if (!PathExists(directory)) (void)common::EnsureDir(directory, kDirMode);
  // Made here: checked again, now that the whole path exists.
  if (!existed && refused()) return;
  const std::string path = directory + "/" + name;
  // A grey batch that follows a main file's name starts its file here, not in getDataFileName.
  const bool fresh = !PathExists(path);
  StoreThroughBuff(path, items);
  if (fresh) Started(directory);
}

int ResendStore::AddWatcher(Watcher fn) {
  std::lock_guard lock(watchMu_);
  watchers_.emplace(nextWatcher_, std::move(fn));
  return nextWatcher_++;
}

void ResendStore::RemoveWatcher(int id) {
  std::lock_guard lock(watchMu_);
  watchers_.erase(id);
}

void ResendStore::Started(const std::string& directory) {
  std::lock_guard lock(watchMu_);
  for (const auto& [id, fn] : watchers_) fn(directory);
}

std::string ResendStore::getDataFileName(const std::string& directory) {
  int64_t t = deps_.clock->UnixSeconds();
  if (!PathExists(directory)) {
    common::Status st = common::EnsureDir(directory, kDirMode);
    if (!st.ok()) {
      cvlog::ERRORF("[cache][getDataFileName] Create directory: {}, err: {}\n", directory, st.message());
      return "";
    }
  }
  auto files = ListResendFiles(directory, "getDataFileName");
  if (!files.ok()) {
    cvlog::ERRORF("[cache][getDataFileName] Find data dir err: {}\n", files.status().message());
    return "";
  }
  const int64_t split = SplitTime(deps_);
  bool any = false;
  int64_t newest = 0;
  std::string newestName;
  for (const auto& f : files.value()) {
    // Never old enough to be left for the replay by its name: it would take every spill.
    if (NamedInTheFuture(f.n, t, split)) continue;
    if (!any || f.n > newest || (f.n == newest && f.name > newestName)) {
      newest = f.n;
      newestName = f.name;
    }
    any = true;
  }
  if (any && t - newest <= split) return newestName;

  std::string path = directory + "/" + std::to_string(t);
  common::Status st = CreateFile(path);
  if (!st.ok()) {
    cvlog::ERRORF("[cache][getDataFileName] Create file {} err: {}\n", path, st.message());
    return "";
  }
  storeTimeStamp_.store(t);
  Started(directory);
  return std::to_string(t);
}

void ResendStore::StoreThroughBuff(const std::string& path, const Batch& points) {
  size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::shared_ptr<FileStateLock> entry;
  std::unique_lock<std::mutex> fileLock;
  if (!name.empty()) {
    entry = FileEntry(name);
    fileLock = std::unique_lock(entry->fileMu);
    ModifyFileState(name, Lock);
  }
  struct Unflag {
    ResendStore* s;
    const std::string& name;
    ~Unflag() {
      if (!name.empty()) s->ModifyFileState(name, UnLock);
    }
  } unflag{this, name};

  int fd = common::OpenForWrite(path, O_RDWR | O_APPEND, kFileMode);
  if (fd < 0) {
    cvlog::ERRORF("[cache][storeThroughBuff] failed to open write file: {}, {} points lost\n",
                  common::ErrnoStatus("open", path).message(), points.size());
    return;
  }

  struct stat st;
  off_t before = 0;
  if (::fstat(fd, &st) == 0) before = st.st_size;
  std::string text;
  // A line cut short by a crash is closed first, so that it cannot swallow the first new record.
  if (common::EndsInsideALine(fd)) text += '\n';
  for (const Point& p : points) {
    auto json = proto::ToJson(p);
    if (json.ok()) {
      text += json.value();
    } else {
      cvlog::ERRORF("[cache][storeThroughBuff] Write data: {} error: {}\n", proto::Text(p), json.status().message());
    }
    text += '\n';
  }

  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write_(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string why = n < 0 ? common::ErrnoStatus("write", path).message() : "write " + path + ": no progress";
      // A half-written batch would leave a cut line; the file goes back to its last whole batch.
      std::string cut = ::ftruncate(fd, before) == 0
                            ? fmt::format("truncated back to {} bytes", before)
                            : common::ErrnoStatus("truncate", path).message();
      cvlog::ERRORF("[cache][storeThroughBuff] Write data: {} points error: {}, {}\n", points.size(), why, cut);
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0)
    cvlog::ERRORF("[cache][storeThroughBuff] close file: {}\n", common::ErrnoStatus("close", path).message());
}

std::shared_ptr<FileStateLock> ResendStore::FileEntry(const std::string& name) {
  auto now = deps_.clock->Monotonic();
  std::lock_guard lock(mapMu_);
  SweepLocked(now);
  auto it = map_.find(name);
  if (it == map_.end()) {
    auto state = std::make_shared<FileStateLock>();
    state->FileName = name;
    it = map_.emplace(name, Entry{std::move(state), now}).first;
  }
  return it->second.state;
}

void ResendStore::ModifyFileState(const std::string& name, FileOperate flag) {
  auto now = deps_.clock->Monotonic();
  std::shared_ptr<FileStateLock> state;
  {
    std::lock_guard lock(mapMu_);
    SweepLocked(now);
    Entry& e = map_[name];
    if (!e.state) {
      e.state = std::make_shared<FileStateLock>();
      e.state->FileName = name;
    }
    e.stored = now;
    state = e.state;
  }
  std::lock_guard flagLock(state->mu);
  state->IsWriting = flag;
}

bool ResendStore::GetFileState(const std::string& name) {
  auto now = deps_.clock->Monotonic();
  std::shared_ptr<FileStateLock> state;
  {
    std::lock_guard lock(mapMu_);
    SweepLocked(now);
    auto it = map_.find(name);
    if (it == map_.end() || now - it->second.stored >= kFlagLife) return false;
    state = it->second.state;
  }
  std::lock_guard flagLock(state->mu);
  return state->IsWriting;
}

void ResendStore::SweepLocked(std::chrono::steady_clock::time_point now) {
  if (now - lastSweep_ < kSweepEvery) return;
  lastSweep_ = now;
  for (auto it = map_.begin(); it != map_.end();) {
    // A record someone still holds keeps its lock; it goes at a later sweep.
    if (now - it->second.stored >= kFlagLife && it->second.state.use_count() == 1)
      it = map_.erase(it);
    else
      ++it;
  }
}

ResendStore& Store() {
  static ResendStore store(ProductionDeps());
  return store;
}

}  // namespace agent::cache
