/*
 * File and folder helpers built on POSIX calls, each failure reported as a Status that carries the
 * operation, the path and the strerror text. Opening for write refuses anything but a regular
 * file. CheckAgentDir walks a path from the root and resolves links itself, so that it can refuse
 * folders or links that another user could swap, and EnsureAgentDir runs that check around
 * EnsureDir. Files are read whole (ToString, ToStringHead, ToTrimString) or by line: BufReader
 * fills a fixed buffer from a descriptor or from a string, ReadLinePiece hands out pieces that
 * stay valid only until its next call, and ReadLine joins those pieces.
 */
#include "common/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>

#include <fmt/format.h>

namespace agent::common {

// Reads errno before building the message can change it, giving for example "open /x: No such file
// or directory".
Status ErrnoStatus(std::string_view op, std::string_view path) {
  int e = errno;
  std::string msg(op);
  msg += ' ';
  msg += path;
  msg += ": ";
  msg += std::strerror(e);
  return Status::Error(std::move(msg));
}

bool IsExist(const std::string& fp) {
  struct stat st;
  return ::stat(fp.c_str(), &st) == 0;
}

// Closes any descriptor held before taking fd; reset(-1) only closes.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int OpenRead(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }

UniqueFd OpenDir(const std::string& path) { return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

// Lists the folder open as dirfd, without "." and "..", in sorted order; path serves only to name
// it in an error.
Result<std::vector<std::string>> ListDirAt(int dirfd, const std::string& path) {
  // A descriptor of the listing's own, which closedir takes with it.
  const int own = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  DIR* d = own < 0 ? nullptr : ::fdopendir(own);
  if (d == nullptr) {
    // Made before the close below, which may change errno.
    Status err = ErrnoStatus("open", path);
    if (own >= 0) ::close(own);
    return err;
  }
  // Read from the start, whatever an earlier listing of the same folder read.
  ::rewinddir(d);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  // Sorted because readdir gives no set order.
  std::sort(names.begin(), names.end());
  return names;
}

// Returns a descriptor, or -1 with errno set as open would; a link, a folder or any other
// non-regular name fails with ELOOP, EISDIR or ENXIO.
int OpenForWrite(const std::string& path, int flags, mode_t mode) {
  // A device is not even opened: opening one may do something of its own. What is swapped in
  // after the look is caught below, once open.
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    errno = S_ISLNK(st.st_mode) ? ELOOP : S_ISDIR(st.st_mode) ? EISDIR : ENXIO;
    return -1;
  }
  // Without O_NONBLOCK a FIFO under the name would hold the open until someone reads it.
  int fd = ::open(path.c_str(), flags | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  // err is fstat's errno, or ENXIO when the name now holds something other than a regular file.
  int err = ::fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : ENXIO;
  if (err == 0) return fd;
  ::close(fd);
  errno = err;
  return -1;
}

int OpenAppend(const std::string& path, mode_t mode) { return OpenForWrite(path, O_WRONLY | O_APPEND, mode); }

// True only for a non-empty regular file whose last byte is not "\n"; a failed fstat or pread
// counts as false.
bool EndsInsideALine(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return false;
  char last = '\n';
  return ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n';
}

namespace {

// The path's elements, empty ones ("//", a trailing "/") dropped.
void SplitInto(std::string_view path, std::deque<std::string>& out, bool front) {
  std::vector<std::string> parts;
  size_t i = 0;
  // For "a//b/" the parts are "a" and "b".
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) parts.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  // front puts the parts ahead of what is left, so a link's target is walked before the rest of
  // the path.
  if (front) {
    out.insert(out.begin(), parts.begin(), parts.end());
  } else {
    out.insert(out.end(), parts.begin(), parts.end());
  }
}

// The agent never changes its user; the replay asks once a second.
uid_t AgentUid() {
  static const uid_t me = ::geteuid();
  return me;
}
// Only root and the agent's own effective uid are accepted as owners.
bool TrustedUid(uid_t uid) { return uid == 0 || uid == AgentUid(); }
std::string OwnerText(uid_t uid) {
  return fmt::format("owned by uid {}, not by root or the agent's uid {}", uid, AgentUid());
}
std::string WritableText(const struct stat& st) {
  return fmt::format("writable by others (mode {:04o})", st.st_mode & 07777);
}

}  // namespace

// Ok when the owner is root or the agent and others have no write permission; group write is not
// looked at.
Status CheckAgentOwned(const struct stat& st) {
  if (!TrustedUid(st.st_uid)) return Status::Error(OwnerText(st.st_uid));
  if (st.st_mode & S_IWOTH) return Status::Error(WritableText(st));
  return Status::Ok();
}

// Walks the path one element at a time, so that every folder passed through and every link
// followed gets checked, not just the last element; an empty dir is Ok.
Status CheckAgentDir(const std::string& dir) {
  if (dir.empty()) return Status::Ok();

  std::deque<std::string> rest;
  if (dir[0] != '/') {
    // The kernel starts a relative path at the working directory, whose path has no link in it.
    std::string cwd(PATH_MAX, '\0');
    if (::getcwd(cwd.data(), cwd.size()) == nullptr) return ErrnoStatus("getcwd", dir);
    // c_str stops at the first NUL, so the unused tail of the PATH_MAX buffer is not split.
    SplitInto(cwd.c_str(), rest, false);
  }
  SplitInto(dir, rest, false);

  // The folders reached so far, from "/" down, each with its status.
  struct Step {
    std::string path;
    struct stat st;
  };
  // at[0] is "/", and each later entry is a folder under the one before it.
  std::vector<Step> at(1);
  at[0].path = "/";
  if (::lstat("/", &at[0].st) != 0) return ErrnoStatus("lstat", "/");
  int links = 0;
  while (!rest.empty()) {
    std::string name = std::move(rest.front());
    rest.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      // ".." never climbs above "/".
      if (at.size() > 1) at.pop_back();
      continue;
    }
    const Step& in = at.back();
    // in is the folder that holds the next element, checked before anything in it is looked at.
    if (!TrustedUid(in.st.st_uid))
      return Status::Error("reached through a folder " + in.path + " " + OwnerText(in.st.st_uid));
    // In a folder that every user may write, anyone may rename what stands there and put their
    // own in its place, unless the sticky bit keeps each entry to its owner.
    if ((in.st.st_mode & S_IWOTH) && !(in.st.st_mode & S_ISVTX))
      return Status::Error("reached through a folder " + in.path + " " + WritableText(in.st));
    Step next;
    next.path = in.path == "/" ? "/" + name : in.path + "/" + name;
    if (::lstat(next.path.c_str(), &next.st) != 0) {
      // A missing element ends the walk as Ok, since nothing below it exists yet; EnsureAgentDir
      // checks again once the folder is made.
      if (errno == ENOENT) return Status::Ok();
      return ErrnoStatus("lstat", next.path);
    }
    if (S_ISLNK(next.st.st_mode)) {
      if (!TrustedUid(next.st.st_uid))
        return Status::Error("reached through a link " + next.path + " " + OwnerText(next.st.st_uid));
      // Counts the links followed over the whole walk; the 41st fails with ELOOP, so a loop of
      // links ends.
      if (++links > 40) {
        errno = ELOOP;
        return ErrnoStatus("resolve", dir);
      }
      std::string target(PATH_MAX, '\0');
      ssize_t n = ::readlink(next.path.c_str(), target.data(), target.size());
      if (n < 0) return ErrnoStatus("readlink", next.path);
      // readlink adds no NUL, so the string is cut to the n bytes it returned.
      target.resize(static_cast<size_t>(n));
      // An absolute target restarts the walk at "/"; a relative one goes on from the folder that
      // holds the link.
      if (!target.empty() && target[0] == '/') at.resize(1);
      SplitInto(target, rest, true);
      continue;
    }
    // A non-folder element returns Ok at once; only a path that ends on a folder gets the final
    // owner check.
    if (!S_ISDIR(next.st.st_mode)) return Status::Ok();
    at.push_back(std::move(next));
  }
  // at.back() is the last folder reached, for example "/" when dir is "/" itself.
  return CheckAgentOwned(at.back().st);
}

// Checks before creating, creates what is missing, then checks again only when dir did not exist
// before; refused, when given, tells whether the latest check refused the path rather than some
// other step failing.
Status EnsureAgentDir(const std::string& dir, mode_t mode, bool* refused) {
  auto check = [&] {
    Status own = CheckAgentDir(dir);
    if (refused != nullptr) *refused = !own.ok();
    return own;
  };
  if (Status own = check(); !own.ok()) return own;
  const bool existed = IsExist(dir);
  if (Status st = EnsureDir(dir, mode); !st.ok()) return st;
  // Only now does the whole path exist to be checked.
  return existed ? Status::Ok() : check();
}

Result<std::string> ToString(const std::string& filePath) { return ToStringHead(filePath, std::string::npos); }

// Reads at most max bytes; npos reads to the end of the file. EINTR is retried, and on a read
// error the status is built before close so that errno is kept.
Result<std::string> ToStringHead(const std::string& filePath, size_t max) {
  int fd = OpenRead(filePath);
  if (fd < 0) return ErrnoStatus("open", filePath);
  std::string out;
  char buf[8192];
  while (out.size() < max) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, max - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      Status err = ErrnoStatus("read", filePath);
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

namespace {

// Length of the UTF-8 white-space character that starts at s[i], or 0.
size_t SpaceAt(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // ASCII space and \t, \n, \v, \f, \r.
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // Bytes past the end read as 0, which matches no continuation byte.
  auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;  // NEL, NBSP
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;    // U+1680
  // at(2) >= 0x80 keeps the third byte a continuation byte.
  if (c == 0xE2 && at(1) == 0x80 && (at(2) <= 0x8A || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF) &&
      at(2) >= 0x80)
    return 3;                                                  // U+2000..200A, U+2028, U+2029, U+202F
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

}  // namespace

// Trims the white space SpaceAt knows from both ends. For "x\xC2\xA0", e starts at 3, k steps back
// from 2 to 1, SpaceAt gives 2, and since 1 + 2 == e the result is "x".
std::string TrimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t n = SpaceAt(s, b);
    if (n == 0) break;
    b += n;
  }
  size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last character, then test it.
    size_t k = e - 1;
    while (k > b && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && e - k < 4) --k;
    // Cutting at e keeps SpaceAt from matching bytes after the character; k + n must land on e, or
    // the bytes found are not one whole space character.
    size_t n = SpaceAt(s.substr(0, e), k);
    if (n == 0 || k + n != e) break;
    e = k;
  }
  return std::string(s.substr(b, e - b));
}

Result<std::string> ToTrimString(const std::string& filePath) {
  auto r = ToString(filePath);
  if (!r.ok()) return r.status();
  return TrimSpace(r.value());
}

Status EnsureDir(const std::string& dir, mode_t mode) {
  if (dir.empty()) return Status::Error("mkdir : no such file or directory");
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Status::Ok();
    errno = ENOTDIR;
    return ErrnoStatus("mkdir", dir);
  }
  // Create each missing element from the top down.
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string part = dir.substr(0, pos);
    // EEXIST is passed over, since the element may already be there or may have been made by
    // another process meanwhile.
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return ErrnoStatus("mkdir", part);
  }
  // Checked again because an element that gave EEXIST may be a file.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return ErrnoStatus("mkdir", dir);
  }
  return Status::Ok();
}

// Reads from fd; buffers under 16 bytes are raised to 16.
BufReader::BufReader(int fd, size_t size) : fd_(fd), buf_(size < 16 ? 16 : size, '\0') {}

// Reads from text; Fill takes the text branch when fd_ is below zero.
BufReader::BufReader(std::string_view text, size_t size) : text_(text), buf_(size < 16 ? 16 : size, '\0') {}

// Moves the unread bytes to the front, then adds what one read, or the rest of text, gives up to
// the room left. The first end or error stays in err_, and every later call returns false.
bool BufReader::Fill() {
  if (!err_.ok()) return false;
  if (start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  // ReadLinePiece fills only when the unread bytes do not fill the buffer, so room is above zero
  // there and a zero-byte read can only mean end of file.
  size_t room = buf_.size() - end_;
  if (fd_ < 0) {
    size_t n = std::min(room, text_.size());
    if (n == 0) {
      err_ = Status::Eof();
      return false;
    }
    std::memcpy(buf_.data() + end_, text_.data(), n);
    text_.remove_prefix(n);
    end_ += n;
    return true;
  }
  for (;;) {
    ssize_t n = ::read(fd_, buf_.data() + end_, room);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err_ = ErrnoStatus("read", "fd " + std::to_string(fd_));
      return false;
    }
    if (n == 0) {
      err_ = Status::Eof();
      return false;
    }
    end_ += static_cast<size_t>(n);
    return true;
  }
}

// Returns the next line without its "\n" or "\r\n"; a line longer than the buffer comes out as
// buffer-full pieces with more set. Each view points into buf_ and lasts until the next call.
BufReader::Piece BufReader::ReadLinePiece() {
  size_t scanned = start_;
  for (;;) {
    // Starts past the bytes already searched on an earlier round.
    const char* nl = static_cast<const char*>(std::memchr(buf_.data() + scanned, '\n', end_ - scanned));
    if (nl != nullptr) {
      size_t i = static_cast<size_t>(nl - buf_.data());
      std::string_view line(buf_.data() + start_, i - start_);
      start_ = i + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      return {line, false, Status::Ok()};
    }
    if (end_ - start_ >= buf_.size()) {
      std::string_view line(buf_.data() + start_, end_ - start_);
      start_ = end_;
      // A "\r\n" split by the buffer's end: keep the '\r' for the next piece.
      if (line.back() == '\r') {
        line.remove_suffix(1);
        --start_;
      }
      return {line, true, Status::Ok()};
    }
    scanned = end_;
    size_t before = start_;
    if (!Fill()) {
      // End or error with nothing left gives an empty piece that carries err_, for example Eof.
      if (start_ == end_) return {{}, false, err_};
      std::string_view line(buf_.data() + start_, end_ - start_);
      start_ = end_;
      // A last line without "\n" comes out whole with Ok; the error shows on the next call.
      return {line, false, Status::Ok()};
    }
    scanned -= before;  // Fill moved the data to the front
  }
}

// Joins the pieces of one line; err is Ok for a line read, and Eof or the read error once nothing
// is left.
Line ReadLine(BufReader& r) {
  Line out;
  auto p = r.ReadLinePiece();
  out.bytes.assign(p.bytes);
  while (p.more && p.err.ok()) {
    p = r.ReadLinePiece();
    out.bytes.append(p.bytes);
  }
  out.err = p.err;
  return out;
}

// Gives the same result as ReadLine, built in a local string and moved in at the end.
Line ReadLineNew(BufReader& r) {
  Line out;
  auto p = r.ReadLinePiece();
  std::string s(p.bytes);
  while (p.more && p.err.ok()) {
    p = r.ReadLinePiece();
    s += std::string(p.bytes);
  }
  out.bytes = std::move(s);
  out.err = p.err;
  return out;
}

}  // namespace agent::common
