#include "sys/follow.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "common/file.h"
#include "log/logger.h"

namespace agent::sys {

namespace {

constexpr size_t kReadSize = 64 * 1024;
// While there is nothing to watch, the file is looked at this often.
constexpr int kUnwatchedRetryMs = 5000;
// A syslog line takes at most this much; the rest of a longer one is dropped, so that a run
// without a line feed (the NUL bytes a crash can leave in a log) cannot fill memory.
constexpr size_t kMaxLine = 64 * 1024;
// A line longer than usual leaves its buffer behind only up to this size.
constexpr size_t kKeptPartial = 4096;

constexpr uint32_t kDirMask = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ATTRIB | IN_DELETE_SELF |
                              IN_MOVE_SELF | IN_ONLYDIR;
constexpr uint32_t kFileMask = IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;

}  // namespace

Follower::Follower(std::string path) : path_(std::move(path)) {
  size_t slash = path_.rfind('/');
  if (slash == std::string::npos) {
    dir_ = ".";
    base_ = path_;
  } else {
    dir_ = slash == 0 ? "/" : path_.substr(0, slash);
    base_ = path_.substr(slash + 1);
  }
}

Follower::~Follower() {
  Close();
  if (inotify_ >= 0) ::close(inotify_);
  if (wake_ >= 0) ::close(wake_);
}

void Follower::WatchDir() {
  dirWatch_ = ::inotify_add_watch(inotify_, dir_.c_str(), kDirMask);
  if (dirWatch_ < 0 && errno != ENOENT && !watchFailedLogged_) {
    cvlog::ERRORF("[sys][Follower] watch {} failed: {}", dir_, std::strerror(errno));
    watchFailedLogged_ = true;
  }
}

void Follower::Open() {
  // Non-blocking, so that a FIFO planted under the name cannot hold the follower in open.
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno != ENOENT && !openFailedLogged_) {
      cvlog::ERRORF("[sys][Follower] open {} failed: {}", path_, std::strerror(errno));
      openFailedLogged_ = true;
    }
    return;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (!openFailedLogged_) {
      cvlog::ERRORF("[sys][Follower] {} is not a regular file", path_);
      openFailedLogged_ = true;
    }
    ::close(fd);
    return;
  }
  openFailedLogged_ = false;
  fd_ = fd;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  EndLine();
  offset_.store(0, std::memory_order_release);
  // A name re-pointed between the open and here leaves the watch on the newer file; the
  // directory's events then bring the follower to that file too.
  fileWatch_ = ::inotify_add_watch(inotify_, path_.c_str(), kFileMask);
  if (fileWatch_ < 0 && !watchFailedLogged_) {
    cvlog::ERRORF("[sys][Follower] watch {} failed: {}", path_, std::strerror(errno));
    watchFailedLogged_ = true;
  }
  opens_.fetch_add(1, std::memory_order_acq_rel);
}

void Follower::Close() {
  if (fileWatch_ >= 0 && inotify_ >= 0) ::inotify_rm_watch(inotify_, fileWatch_);
  fileWatch_ = -1;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // A line the old file never finished is not a line.
  EndLine();
  offset_.store(0, std::memory_order_release);
}

void Follower::Pend(std::string_view s) {
  size_t room = kMaxLine - partial_.size();
  if (s.size() > room) {
    if (!overlong_) {
      cvlog::WARNF("[sys][Follower] a line of {} is longer than {} bytes, the rest of it is dropped", path_,
                   kMaxLine);
      overlong_ = true;
    }
    s = s.substr(0, room);
  }
  partial_.append(s);
}

void Follower::EndLine() {
  overlong_ = false;
  // Swapped, not assigned: assigning an empty string keeps the buffer it replaces.
  if (partial_.capacity() > kKeptPartial) {
    std::string().swap(partial_);
  } else {
    partial_.clear();
  }
  pending_.store(partial_.capacity(), std::memory_order_release);
}

void Follower::Drain(std::stop_token& stop, const Handler& h) {
  if (fd_ < 0) return;
  if (buf_.size() != kReadSize) buf_.resize(kReadSize);
  while (!stop.stop_requested()) {
    ssize_t n = ::read(fd_, buf_.data(), buf_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    std::string_view chunk(buf_.data(), static_cast<size_t>(n));
    for (size_t nl; (nl = chunk.find('\n')) != std::string_view::npos; chunk.remove_prefix(nl + 1)) {
      std::string_view piece = chunk.substr(0, nl);
      if (partial_.empty() && piece.size() <= kMaxLine) {
        h.line(piece);
      } else {
        Pend(piece);
        h.line(partial_);
        EndLine();
      }
    }
    Pend(chunk);
    pending_.store(partial_.capacity(), std::memory_order_release);
    // Counted once the chunk's lines are delivered, so that a reader of offset() knows them done.
    offset_.fetch_add(static_cast<uint64_t>(n), std::memory_order_acq_rel);
  }
}

void Follower::Reconcile(std::stop_token& stop, const Handler& h) {
  if (fd_ >= 0) {
    // What the current file got before it changed is still its own.
    Drain(stop, h);
    struct stat own;
    if (::fstat(fd_, &own) == 0 && static_cast<uint64_t>(own.st_size) < offset()) {
      ::lseek(fd_, 0, SEEK_SET);
      EndLine();
      offset_.store(0, std::memory_order_release);
      opens_.fetch_add(1, std::memory_order_acq_rel);
      Drain(stop, h);
    }
    struct stat named;
    if (::stat(path_.c_str(), &named) == 0) {
      if (named.st_dev == dev_ && named.st_ino == ino_) return;
      Close();  // the name stands for another file now
    } else if (::fstat(fd_, &own) == 0 && own.st_nlink == 0) {
      Close();  // removed: nothing more is read from it
      return;
    } else {
      return;  // moved away: its writer may go on until the new file appears
    }
  }
  Open();
  Drain(stop, h);
}

common::Status Follower::Run(std::stop_token stop, const Handler& h) {
  if (inotify_ < 0) inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_ < 0) return common::ErrnoStatus("inotify_init1", path_);
  if (wake_ < 0) wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_ < 0) return common::ErrnoStatus("eventfd", path_);
  std::stop_callback onStop(stop, [this] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
  });

  if (dirWatch_ < 0) WatchDir();
  Reconcile(stop, h);
  alignas(inotify_event) char events[4096];
  while (!stop.stop_requested()) {
    int timeout = -1;
    if (h.idle) {
      if (auto d = h.idle()) timeout = static_cast<int>(std::clamp<int64_t>(d->count(), 0, INT_MAX));
    }
    // Nothing to be woken by (the directory is missing, or the watch limit is reached): look
    // again now and then instead.
    if (dirWatch_ < 0 || (fd_ >= 0 && fileWatch_ < 0))
      timeout = timeout < 0 ? kUnwatchedRetryMs : std::min(timeout, kUnwatchedRetryMs);
    pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
    int r = ::poll(fds, 2, timeout);
    if (r < 0 && errno != EINTR) return common::ErrnoStatus("poll", path_);
    if (stop.stop_requested()) break;

    bool relevant = false;
    for (;;) {
      ssize_t n = ::read(inotify_, events, sizeof events);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (char* p = events; p < events + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        p += sizeof(inotify_event) + ev->len;
        if (ev->mask & IN_Q_OVERFLOW) {
          relevant = true;
        } else if (ev->wd == dirWatch_) {
          if (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
            // The directory went (or moved elsewhere): its name is watched again below.
            if (!(ev->mask & IN_IGNORED)) ::inotify_rm_watch(inotify_, dirWatch_);
            dirWatch_ = -1;
            relevant = true;
          } else if (ev->len > 0 && base_ == ev->name) {
            relevant = true;
          }
        } else if (ev->wd == fileWatch_) {
          if (ev->mask & IN_IGNORED) fileWatch_ = -1;
          relevant = true;
        }
      }
    }
    if (dirWatch_ < 0) {
      WatchDir();
      relevant = true;
    }
    if (fd_ >= 0 && fileWatch_ < 0) relevant = true;
    if (relevant) Reconcile(stop, h);
  }
  return common::Status::Ok();
}

}  // namespace agent::sys
