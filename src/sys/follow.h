// A follower of one growing text file by name, woken by inotify: it reads the file from its
// start, delivers every complete line once (a line waits for its line feed), and when the name
// comes to stand for another file (moved away, removed, re-created) or the file is truncated in
// place, it reads the file of that name from its start again. A missing file is waited for.
// Of a line longer than 64 KiB the first 64 KiB are delivered and the rest is dropped, with one
// warning per such line.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/status.h"

namespace agent::sys {

class Follower {
 public:
  struct Handler {
    // One complete line without its line feed; the view is valid during the call only.
    std::function<void(std::string_view)> line;
    // Called whenever everything written so far has been delivered, before the follower waits;
    // returns the longest the wait may last (none: until the file changes). May be empty.
    std::function<std::optional<std::chrono::milliseconds>()> idle;
  };

  explicit Follower(std::string path);
  Follower(const Follower&) = delete;
  Follower& operator=(const Follower&) = delete;
  ~Follower();

  // Follows until stop is requested. Fails only when inotify cannot be set up; a file that
  // cannot be opened is waited for like a missing one.
  common::Status Run(std::stop_token stop, const Handler& h);

  // Bytes read so far from the file now followed (0 while there is none); any thread.
  uint64_t offset() const { return offset_.load(std::memory_order_acquire); }
  // How many times a file was opened from its start; any thread.
  int64_t opens() const { return opens_.load(std::memory_order_acquire); }
  // Bytes allocated for the start of a line whose line feed has not come yet; any thread.
  size_t pendingCapacity() const { return pending_.load(std::memory_order_acquire); }

 private:
  // Reads what the open file holds beyond the offset and delivers its complete lines.
  void Drain(std::stop_token& stop, const Handler& h);
  // Makes the open file the one the name stands for now, and notices a truncation.
  void Reconcile(std::stop_token& stop, const Handler& h);
  // Adds to the unfinished line up to the length cap, warning once per line that passes it.
  void Pend(std::string_view s);
  // Forgets the unfinished line and gives back a buffer that a long one grew.
  void EndLine();
  void Open();
  void Close();
  void WatchDir();

  std::string path_, dir_, base_;
  int inotify_ = -1;
  int wake_ = -1;      // eventfd written by a stop request
  int dirWatch_ = -1;  // watch descriptor of the directory, -1 while it cannot be watched
  int fileWatch_ = -1;
  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::string partial_;    // the start of a line whose line feed has not come yet
  bool overlong_ = false;  // partial_ reached the cap and the rest of its line is being dropped
  std::string buf_;
  std::atomic<uint64_t> offset_{0};
  std::atomic<int64_t> opens_{0};
  std::atomic<size_t> pending_{0};  // partial_.capacity()
  bool openFailedLogged_ = false;
  bool watchFailedLogged_ = false;
};

}  // namespace agent::sys
