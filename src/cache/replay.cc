#include "cache/replay.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "common/file.h"
#include "log/logger.h"
#include "proto/codec.h"
#include "upstream/stats.h"

namespace agent::cache {

std::atomic<int64_t> UnmarshalFailedNum{0};
std::atomic<int64_t> LatestFileName{0};

namespace {

constexpr size_t kReadBuffer = 4096;
// Read errors in a row after which a file is left for the next pass.
constexpr int kReadFailures = 3;
// Bytes of an undecodable line that its log line shows.
constexpr size_t kLoggedBytes = 200;
// Seconds a directory must have been unchanged before its listing is kept: more than any file
// system's time step.
constexpr int64_t kStillFor = 2;
// A kept listing is read again after this long whatever the directory's times say, in case the
// clock was stepped back onto the very time it was read under.
constexpr auto kRereadEvery = std::chrono::seconds(60);
// The longest rest between two passes: how late a file put there by someone other than this
// process's store, a stepped clock or a reloaded split or retention time can be seen.
constexpr auto kIdleAtMost = std::chrono::seconds(60);

const config::ResenderConfig& Resend(const std::shared_ptr<const config::GlobalConfig>& cfg) {
  return config::Or0(cfg->Resender);
}

std::string BareName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The lines a file holds, a last one without its line feed included.
common::Result<int64_t> CountLines(const std::string& path) {
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return common::ErrnoStatus("open", path);
  int64_t lines = 0;
  char last = '\n';
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return common::ErrnoStatus("read", path);
    if (n == 0) break;
    lines += std::count(buf, buf + n, '\n');
    last = buf[n - 1];
  }
  return lines + (last == '\n' ? 0 : 1);
}

}  // namespace

Replay::Replay(Deps deps, ResendStore& store, std::string directory, bool gray, std::atomic<int64_t>* latest)
    : deps_(std::move(deps)),
      store_(store),
      directory_(std::move(directory)),
      gray_(gray),
      direction_(gray ? "gray" : ""),
      latest_(latest),
      pread_([](int fd, void* buf, size_t n, off_t off) { return ::pread(fd, buf, n, off); }) {}

Replay::~Replay() { Stop(); }

void Replay::Start() {
  task_ = common::Task("resend-replay", [this](std::stop_token stop) { Run(stop); });
}

void Replay::Stop() { task_.Stop(); }

void Replay::Run(std::stop_token stop) {
  const int watcher = store_.AddWatcher([this](const std::string& directory) {
    if (directory == directory_) Wake();
  });
  struct Unwatch {
    ResendStore& store;
    int id;
    ~Unwatch() { store.RemoveWatcher(id); }
  } unwatch{store_, watcher};
  std::chrono::seconds pause(1);
  while (Rest(stop, pause)) {
    Pass(stop);
    pause = NextLook(deps_.clock->UnixSeconds());
  }
}

bool Replay::Pass(std::stop_token stop) {
  passes_.fetch_add(1);
  std::vector<FileName> files = getFileNameArr(deps_.clock->UnixSeconds(), directory_);
  if (files.empty()) return true;
  latest_->store(files.back().n);
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    if (stop.stop_requested() || !ReadThroughBuff(stop, directory_ + "/" + it->name)) return false;
  }
  return true;
}

std::chrono::seconds Replay::NextLook(int64_t now) {
  const DirView& v = own_;
  // A listing that may already be behind the directory.
  if (v.listed && !v.settled) return std::chrono::seconds(1);
  // Nothing listed (no directory yet, or one refused): only the store or an operator changes that.
  if (!v.listed) return kIdleAtMost;
  auto cfg = deps_.config->Get();
  const int64_t splittime = Resend(cfg).Splittime, retention = Resend(cfg).Retentiontime;
  // Seconds until now - since > span; in 128 bits, since names and settings reach 64.
  auto until = [now](int64_t since, int64_t span) {
    return static_cast<__int128>(since) + span + 1 - now;
  };
  __int128 next = kIdleAtMost.count();
  for (const auto& f : v.scan.files) {
    const bool future = NamedInTheFuture(f.n, now, splittime);
    __int128 due = until(future ? f.mtime : f.n, retention);
    if (!future) due = std::min(due, until(f.n, splittime));
    // Eligible or expired and still listed: being written, or sent and not yet listed again.
    if (due <= 0) return std::chrono::seconds(1);
    next = std::min(next, due);
  }
  return std::chrono::seconds(static_cast<int64_t>(next));
}

bool Replay::Rest(std::stop_token stop, std::chrono::seconds d) {
  std::stop_source rest;
  {
    std::lock_guard lock(wakeMu_);
    if (woken_) {
      woken_ = false;
      return !stop.stop_requested();
    }
    rest_ = &rest;
  }
  {
    std::stop_callback relay(stop, [&rest] { rest.request_stop(); });
    deps_.clock->SleepFor(rest.get_token(), d);
  }
  std::lock_guard lock(wakeMu_);
  rest_ = nullptr;
  woken_ = false;
  return !stop.stop_requested();
}

void Replay::Wake() {
  std::lock_guard lock(wakeMu_);
  if (rest_) {
    rest_->request_stop();
  } else {
    woken_ = true;
  }
}

Replay::DirView& Replay::ViewFor(const std::string& directory) {
  if (directory == directory_) return own_;
  if (main_.path != directory) {
    main_ = DirView{};
    main_.path = directory;
  }
  return main_;
}

std::vector<Replay::FileName> Replay::getFileNameArr(int64_t now, const std::string& directory) {
  std::vector<FileName> out;
  DirView& v = ViewFor(directory);
  // Before the status: the directory counts as still only if it was so when the status was read.
  timespec real{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &real);
  struct stat st;
  if (::stat(directory.c_str(), &st) != 0) {
    v.listed = false;
    return out;
  }
  common::Status own = common::CheckAgentDir(directory);
  if (!own.ok()) {
    if (own.message() != v.refused) {
      cvlog::ERRORF("[cache][getFileNameArr] Refused data dir: {}, err: {}\n", directory, own.message());
      v.refused = own.message();
    }
    v.listed = false;
    return out;
  }
  v.refused.clear();

  const auto mono = deps_.clock->Monotonic();
  auto same = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
  bool keep = v.listed && v.settled && v.dev == st.st_dev && v.ino == st.st_ino && same(v.mtime, st.st_mtim) &&
              same(v.ctime, st.st_ctim) && mono - v.readAt < kRereadEvery;
  if (!keep) {
    auto scan = ScanResendDir(directory);
    listings_.fetch_add(1);
    if (!scan.ok()) {
      cvlog::ERRORF("[cache][getFileNameArr] Find data dir err: {}\n", scan.status().message());
      v.listed = false;
      return out;
    }
    v.scan = std::move(scan).value();
    v.listed = true;
    v.settled = real.tv_sec - st.st_mtim.tv_sec > kStillFor;
    v.dev = st.st_dev;
    v.ino = st.st_ino;
    v.mtime = st.st_mtim;
    v.ctime = st.st_ctim;
    v.readAt = mono;
  }
  LogInvalid(v.scan, "getFileNameArr");
  if (v.scan.files.empty()) return out;

  auto cfg = deps_.config->Get();
  const int64_t splittime = Resend(cfg).Splittime, retention = Resend(cfg).Retentiontime;
  for (const auto& f : v.scan.files) {
    const std::string& name = f.name;
    // A name ahead of the clock says nothing of the file's age; its last change does.
    const bool future = NamedInTheFuture(f.n, now, splittime);
    const int64_t age = now - (future ? f.mtime : f.n);
    if (age > retention) {
      std::string path = directory + "/" + name;
      // Under the file's lock, so that an append in progress is never cut off, and the count is
      // of what goes.
      auto entry = store_.FileEntry(name);
      bool sending = false;
      {
        std::lock_guard lock(entry->fileMu);
        // A file a replay is sending stays until that replay is done with it: removed here, its
        // points would count as lost while they are being delivered.
        sending = std::find(entry->replaying.begin(), entry->replaying.end(), path) != entry->replaying.end();
        if (!sending) {
          auto lines = CountLines(path);
          if (::unlink(path.c_str()) != 0) {
            cvlog::ERRORF("[cache][getFileNameArr]  remove file err: {}\n",
                          common::ErrnoStatus("remove", path).message());
          } else if (lines.ok()) {
            cvlog::WARNF("[cache][getFileNameArr] expired file removed unsent: {}, {} lines, {} s old\n", path,
                         lines.value(), age);
          } else {
            cvlog::WARNF("[cache][getFileNameArr] expired file removed unsent: {}, lines unknown ({}), {} s old\n",
                         path, lines.status().message(), age);
          }
        }
      }
      if (!sending) {
        v.listed = false;
        continue;
      }
    }
    if ((future || now - f.n > splittime) && !store_.GetFileState(name)) out.push_back({f.n, name});
  }
  std::sort(out.begin(), out.end(),
            [](const FileName& a, const FileName& b) { return a.n != b.n ? a.n < b.n : a.name < b.name; });
  return out;
}

bool Replay::ReadThroughBuff(std::stop_token stop, const std::string& path) {
  auto entry = store_.FileEntry(BareName(path));
  // Opened and marked as being sent under the file's lock, so that the retention cannot remove
  // it in between. Only what was whole when the replay began is read: an append that comes
  // later is not cut in half, and the size tells at the end whether the file grew.
  std::unique_lock held(entry->fileMu);
  common::UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    held.unlock();
    cvlog::ERRORF("[cache][ReadThroughBuff]  br err: {}\n", common::ErrnoStatus("open", path).message());
    return false;
  }
  off_t size = 0;
  {
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) {
      held.unlock();
      cvlog::ERRORF("[cache][ReadThroughBuff]  read file err: {}\n", common::ErrnoStatus("stat", path).message());
      return false;
    }
    size = st.st_size;
  }
  entry->replaying.push_back(path);
  held.unlock();
  struct Unmark {
    FileStateLock& e;
    const std::string& path;
    ~Unmark() {
      std::lock_guard lock(e.fileMu);
      e.replaying.erase(std::find(e.replaying.begin(), e.replaying.end(), path));
    }
  } unmark{*entry, path};

  Batch batch;
  int64_t lineNo = 0;
  // Adds a line's point; false when its batch could not be delivered.
  auto take = [&](std::string_view line) {
    ++lineNo;
    Point* p = batch.Add();
    proto::DecodeResult r = proto::FromJson(line, p);
    if (!r.ok()) {
      batch.RemoveLast();
      UnmarshalFailedNum.fetch_add(1);
      // A line can be megabytes of anything: its head only, escaped.
      cvlog::ERRORF("[receiver][ReadThroughBuff] unmarshal failed, file: {}, line: {}, length: {}, content: {}, err={}\n",
                    path, lineNo, line.size(), cvlog::Excerpt(line, kLoggedBytes),
                    cvlog::Excerpt(r.LogText(), kLoggedBytes));
      return true;
    }
    if (batch.size() < fillDataPackageSize) return true;
    if (sendData(stop, batch)) {
      if (!PauseSeconds(stop, kPauseBound)) return false;
      batch.Clear();
      return true;
    }
    if (!persistentSend(stop, batch, kPauseBound)) return false;
    batch.Clear();
    return true;
  };

  std::string pending;
  char buf[kReadBuffer];
  off_t off = 0;
  int failures = 0;
  while (off < size) {
    size_t want = static_cast<size_t>(std::min<off_t>(sizeof buf, size - off));
    ssize_t n = pread_(fd.get(), buf, want, off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      cvlog::ERRORF("[cache][ReadThroughBuff]  read file err: {}\n", common::ErrnoStatus("read", path).message());
      if (++failures >= kReadFailures) return false;  // kept for a later pass
      continue;
    }
    if (n == 0) break;  // shorter than it was: nothing more to read
    failures = 0;
    off += n;
    std::string_view chunk(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = chunk.find('\n')) != std::string_view::npos;) {
      bool ok;
      if (pending.empty()) {
        ok = take(chunk.substr(0, nl));
      } else {
        pending.append(chunk.substr(0, nl));
        ok = take(pending);
        pending.clear();
      }
      if (!ok) return false;
      chunk.remove_prefix(nl + 1);
    }
    pending.append(chunk);
  }
  if (!pending.empty() && !take(pending)) return false;

  if (!sendData(stop, batch) && !persistentSend(stop, batch, kPauseBound)) return false;
  {
    std::lock_guard lock(entry->fileMu);
    struct stat now, mine;
    if (::stat(path.c_str(), &now) != 0) {
      cvlog::ERRORF("[cache][ReadThroughBuff]  remove file err: {}\n", common::ErrnoStatus("remove", path).message());
    } else if (::fstat(fd.get(), &mine) == 0 && (now.st_dev != mine.st_dev || now.st_ino != mine.st_ino ||
                                                  now.st_size != size)) {
      // Points appended after the read began were not sent: the file stays for a later pass.
      cvlog::ERRORF("[cache][ReadThroughBuff] file changed while being sent, kept: {}\n", path);
    } else if (::unlink(path.c_str()) != 0) {
      cvlog::ERRORF("[cache][ReadThroughBuff]  remove file err: {}\n", common::ErrnoStatus("remove", path).message());
    }
  }
  if (!PauseSeconds(stop, kPauseBound)) return false;
  if (!deps_.clock->SleepFor(stop, std::chrono::milliseconds(deps_.randInt(1000)))) return false;
  return true;
}

bool Replay::persistentSend(std::stop_token stop, Batch& points, int64_t bound) {
  while (!stop.stop_requested() && !checkLatestFileChange()) {
    if (!PauseSeconds(stop, bound)) return false;
    if (sendData(stop, points)) return true;
  }
  return false;
}

bool Replay::checkLatestFileChange() {
  // Always the main directory: a newer main file takes precedence over any retried batch.
  std::vector<FileName> files = getFileNameArr(deps_.clock->UnixSeconds(), Resend(deps_.config->Get()).Datadir);
  return !files.empty() && files.back().n != latest_->load();
}

bool Replay::sendData(std::stop_token stop, Batch& points) {
  for (int tryNum = 0; tryNum < 3; ++tryNum) {
    if (tryNum > 0) {
      (gray_ ? upstream::Stats().TransferGrayRetryNum : upstream::Stats().TransferRetryNum).fetch_add(1);
      if (!PauseSeconds(stop, tryNum == 1 ? 5 : 30)) return false;
    }
    common::Status st = gray_ ? deps_.uploader->UpdateGary(points) : deps_.uploader->Update(points, tryNum);
    if (st.ok()) return true;
    cvlog::ERRORF("[cache][sendData] Filled point sender to transfer failed, retry {} ({})", tryNum, direction_);
  }
  return false;
}

bool Replay::PauseSeconds(std::stop_token stop, int64_t bound) {
  return deps_.clock->SleepFor(stop, std::chrono::seconds(deps_.randInt(bound)));
}

void FillPointTimmer(const std::string& directory, bool gray) {
  auto replay = std::make_shared<Replay>(ProductionDeps(), Store(), directory, gray);
  common::Go("resend-replay", [replay](std::stop_token stop) { replay->Run(stop); });
}

}  // namespace agent::cache
