// Numbered daily log files: "<dir>/<prefix><YYYYMMDD><index><suffix>". A RotateLogger moves to
// the next index when the file has reached its size, to a new file for a new day or a file that
// has gone, and hands every line to the writer logger of the current file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/status.h"
#include "log/logger.h"

namespace agent::cvlog {

using Clock = std::function<TimePoint()>;

// "<dir>/<prefix><YYYYMMDD>" for the local date of now.
std::string TodayLogPrefix(const std::string& dir, const std::string& prefix,
                           TimePoint now = std::chrono::system_clock::now());
// TodayLogPrefix + idx in decimal + suffix.
std::string LogName(const std::string& dir, const std::string& prefix, const std::string& suffix, int64_t idx,
                    TimePoint now = std::chrono::system_clock::now());
// The index in a log file name; "invalid log filename" when dir is not in it.
common::Result<int> ParseIdx(std::string_view filename, std::string_view dir, std::string_view prefix,
                             std::string_view suffix);

class RotateLogger {
  struct Key {};

 public:
  // Made by NewRotateLogger only.
  RotateLogger(Key, std::string dir, std::string prefix, std::string suffix, int64_t size, int64_t idx,
               Clock clock);
  RotateLogger(const RotateLogger&) = delete;
  RotateLogger& operator=(const RotateLogger&) = delete;
  ~RotateLogger();  // Stop

  // Counts the line, switches file when due and queues the line to the current writer, all
  // under mu_; dropped once stopped.
  void Output(std::string_view reqId, int lvl, int calldepth, std::string_view s);
  // Sets the level of the current writer and of every later one.
  void SetLevel(int lvl);
  // Drops all later lines; returns once the current writer has written its queue and closed.
  void Stop();

 private:
  friend common::Result<std::shared_ptr<RotateLogger>> NewRotateLogger(std::string dir, std::string prefix,
                                                                       std::string suffix, int64_t size,
                                                                       Clock clock);
  // The rest: mu_ held. The writer these return is the replaced one, to be released unlocked.
  common::Result<int> OpenLogf(TimePoint now);
  std::shared_ptr<Logger> SetLogf(int fd);
  std::shared_ptr<Logger> Switch(TimePoint now);
  std::shared_ptr<Logger> Check(uint64_t n, TimePoint now);

  std::mutex mu_;  // guards everything below
  const std::string dir_, prefix_, suffix_;
  const int64_t size_;  // bytes
  uint64_t cnt_ = 0;    // lines handed so far
  int64_t idx_;
  int logf_ = -1;  // the current file, owned by writer_
  int level_ = Ldebug;
  const bool daily_ = false;
  int daily_openday_ = 0;
  std::shared_ptr<Logger> writer_;
  bool closed_ = false;
  const Clock clock_;
};

// A RotateLogger on today's newest file in dir (the next index when it is larger than size
// bytes), the directory and file created as needed; a directory that another user could steer
// (common::CheckAgentDir) fails before anything in it is looked at, at the start as at any later
// switch of file. Today's files are looked at without being opened, and only regular files
// count; a link, a FIFO or a device under the name of the file to write fails the start (and a
// later switch keeps the current file). clock defaults to the system clock.
common::Result<std::shared_ptr<RotateLogger>> NewRotateLogger(std::string dir, std::string prefix,
                                                              std::string suffix, int64_t size,
                                                              Clock clock = nullptr);

}  // namespace agent::cvlog
