// File helpers shared by the readers of system files and command output. No state, no logging:
// errors go back to the caller.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

namespace agent::common {

// True when the path's status can be read.
bool IsExist(const std::string& fp);

// The whole file as text, or the read error.
Result<std::string> ToString(const std::string& filePath);
// At most the first `max` bytes of the file, or the read error; the rest is never read.
Result<std::string> ToStringHead(const std::string& filePath, size_t max);

// The whole file with white space (ASCII and Unicode) removed at both ends, or the read error.
Result<std::string> ToTrimString(const std::string& filePath);

// Removes white space (ASCII and Unicode) at both ends of a text.
std::string TrimSpace(std::string_view s);

// Creates a directory and its missing parents; an existing directory is no error.
Status EnsureDir(const std::string& dir, mode_t mode = 0777);

// "<op> <path>: <system error text>" for the current errno.
Status ErrnoStatus(std::string_view op, std::string_view path);

// A buffered reader over a file descriptor or a text. Used by one task at a time.
class BufReader {
 public:
  static constexpr size_t kDefaultSize = 4096;

  // Reads from fd (not owned) through a buffer of `size` bytes.
  explicit BufReader(int fd, size_t size = kDefaultSize);
  // Reads from a text held by the caller for the reader's life.
  explicit BufReader(std::string_view text, size_t size = kDefaultSize);

  struct Piece {
    std::string_view bytes;  // valid until the next call
    bool more = false;       // the line goes on in the next piece
    Status err;              // Eof at the end of input
  };
  // The next line without its end ("\n" or "\r\n"), or the first buffer-full of a longer one.
  Piece ReadLinePiece();

 private:
  bool Fill();  // false at end of input or on error (err_ set)

  int fd_ = -1;
  std::string_view text_;
  std::string buf_;
  size_t start_ = 0, end_ = 0;
  Status err_;
};

// One whole line as bytes, joined from the reader's pieces, with the last error. The call after
// the last line gives no bytes and Eof.
struct Line {
  std::string bytes;
  Status err;
};
Line ReadLine(BufReader& r);
// The same as ReadLine, joining the pieces as texts.
Line ReadLineNew(BufReader& r);

// The lines of an in-memory text as views, each without its end ("\n" or "\r\n"), exactly as
// ReadLine would give them; parsers of whole files use it to avoid a copy per line.
class LineViews {
 public:
  explicit LineViews(std::string_view text) : rest_(text) {}
  // The next line; false at the end of the text.
  bool Next(std::string_view* line) {
    if (rest_.empty()) return false;
    size_t nl = rest_.find('\n');
    if (nl == std::string_view::npos) {
      *line = rest_;
      rest_ = {};
      return true;
    }
    *line = rest_.substr(0, nl);
    if (!line->empty() && line->back() == '\r') line->remove_suffix(1);
    rest_.remove_prefix(nl + 1);
    return true;
  }

 private:
  std::string_view rest_;
};

// A descriptor, closed when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes what it holds and takes fd.
  void reset(int fd = -1);
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Opens a file read-only and close-on-exec; -1 with errno on failure.
int OpenRead(const std::string& path);

// Opens a folder to list and to work in by its descriptor (close-on-exec); an invalid one with
// errno on failure.
UniqueFd OpenDir(const std::string& path);
// The names in the folder open at dirfd, in byte order, "." and ".." left out; dirfd stays the
// caller's. `path` names the folder in the error.
Result<std::vector<std::string>> ListDirAt(int dirfd, const std::string& path);

// Opens a file the agent writes (resend files, log files, "fatal.log", plugin scripts, position
// files): `flags` is the access mode with O_APPEND or O_TRUNC as wanted; O_CREAT, O_NOFOLLOW,
// O_NONBLOCK (a no-op on a regular file), O_NOCTTY and O_CLOEXEC are added, and a missing file is
// created with `mode` as narrowed by the umask. A symbolic link in the last element is never
// followed (the open fails with ELOOP), so whoever can write the directory cannot make the agent
// write through it to another file. Only a regular file is taken: a FIFO, a device or a socket
// under the name is neither waited on nor kept (the open fails with ENXIO, as the kernel's own
// does for a FIFO without a reader). -1 with errno.
int OpenForWrite(const std::string& path, int flags, mode_t mode);
// OpenForWrite write-only, appending.
int OpenAppend(const std::string& path, mode_t mode);
// True when fd (open for reading) is a regular file whose last byte is not a line end: a line
// was cut short (a full disk, a crash) before it was opened, and the next one must begin anew.
bool EndsInsideALine(int fd);

// Ok when the folder at `dir` is one that only root and the agent's user can steer, the rule for
// every folder the agent writes in, removes in or runs from. The path is followed as the kernel
// resolves it (a relative one from the working directory), element by element and through every
// link met, also inside a link's target: each link must belong to root or the agent's user, and
// each folder on the way must belong to one of them and not be writable by every user, unless it
// has the sticky bit (as /tmp does), so that nobody else can rename what stands in it. The folder
// itself must belong to one of them and not be writable by every user. A group's write bit is
// the owner's choice and is accepted. The walk ends well at the first element that does not
// exist yet (the caller makes the rest, then checks again) and at one that is not a folder
// (using it as one fails on its own). The refusal names the link or folder on the way.
Status CheckAgentDir(const std::string& dir);
// CheckAgentDir's rule for the folder itself, for anything the agent takes by its status: owned
// by root or the agent's user, and not writable by every user.
Status CheckAgentOwned(const struct stat& st);
// EnsureDir between two CheckAgentDir: the folder is refused before anything is made, and once
// made, checked again. *refused (when given) tells a refusal from a folder that cannot be made.
Status EnsureAgentDir(const std::string& dir, mode_t mode, bool* refused = nullptr);

}  // namespace agent::common
