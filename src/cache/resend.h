// Resend files: batches that could not be delivered are appended, one JSON record per line, to
// files named by the Unix second they were started, in resend.datadir (main) or
// resend.datadirgray (grey). The replay (replay.h) reads them back and removes them.
//
// The writer and the replay exclude each other per file: one lock per bare file name, held by the
// writer across an append, by the replay across its open and its removal, and by the retention
// across a removal. The writing flag (GetFileState) is set for the time of one append.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include <string_view>

#include "cache/deps.h"
#include "common/status.h"

namespace agent::cache {

// The writing flag of a file.
using FileOperate = bool;
inline constexpr FileOperate Lock = true;     // being written
inline constexpr FileOperate UnLock = false;  // not being written

// One file's flag record and its lock.
struct FileStateLock {
  std::mutex mu;                  // guards IsWriting and FileName
  FileOperate IsWriting = UnLock;
  std::string FileName;
  std::mutex fileMu;              // held across an append, a replay's open and removal, a retention removal
  // fileMu: the paths of this name that a replay is sending; the retention passes over them.
  std::vector<std::string> replaying;
};

// True when the path's status can be read; any error gives false.
bool PathExists(const std::string& path);

// Creates the file (0600) or empties it when it exists, and closes it.
common::Status CreateFile(const std::string& path);

// Reads a directory entry's name as a resend file's start time: all decimal digits, fitting in
// 64 bits. The error text says why a name does not read.
common::Result<int64_t> ParseResendName(const std::string& name);

// A resend file as listed: its start time, the name it has in the directory and the Unix second
// of its last change.
struct ResendFile {
  int64_t n = 0;
  std::string name;
  int64_t mtime = 0;
};
// What a directory holds: its resend files (names that read as a start time, regular files) and
// every other entry with the reason it is not one.
struct ResendScan {
  std::vector<ResendFile> files;
  struct Invalid {
    std::string name, err;
  };
  std::vector<Invalid> invalid;
};
// Reads the directory; fails when it cannot be opened.
common::Result<ResendScan> ScanResendDir(const std::string& directory);
// Logs each invalid entry as "[cache][<caller>] Invalid file Name: <name>, err: <why>".
void LogInvalid(const ResendScan& scan, std::string_view caller);
// ScanResendDir and LogInvalid: the resend files of a directory.
common::Result<std::vector<ResendFile>> ListResendFiles(const std::string& directory, std::string_view caller);

// True when a name lies further ahead of now than the split time: a clock stepped back, or a name
// planted. Such a file is never appended to, and it is old enough to be replayed at once.
inline bool NamedInTheFuture(int64_t n, int64_t now, int64_t splittime) { return n > now && n - now > splittime; }

// The write(2) the writer uses; tests hand in one that fails.
using WriteFn = std::function<ssize_t(int fd, const void* buf, size_t n)>;

class ResendStore {
 public:
  explicit ResendStore(Deps deps);

  // Writes the batch to the directory's current file. The queue calls it under its batch lock;
  // calls are serialised here as well. A directory that another user could steer
  // (common::CheckAgentDir), before it is made or once made here, is refused, logged, and the
  // batch is lost as on a failed write.
  void startToStore(const std::string& directory, const Batch& items);

  // The current file name of the directory, creating the directory (0700) and a new file (0600)
  // when the newest one is older than resend.splittime; empty when none can be had.
  std::string getDataFileName(const std::string& directory);

  // Appends the points, one JSON line each, to the file at path (created 0600 when missing),
  // under the file's lock and with its writing flag set. A short or failed write is cut back to
  // the size before it; every failure is logged, with the number of points it lost.
  void StoreThroughBuff(const std::string& path, const Batch& points);

  // Sets a file's writing flag (bare name) and restarts its one-hour life.
  void ModifyFileState(const std::string& name, FileOperate flag);
  // The writing flag; false when the name has no live entry.
  bool GetFileState(const std::string& name);

  // The record of a bare name, made when missing; the caller locks its fileMu. The entry is kept
  // while anyone holds it, so one name never has two locks.
  std::shared_ptr<FileStateLock> FileEntry(const std::string& name);

  // The start time of the last file this store created, 0 before the first.
  int64_t storeTimeStamp() const { return storeTimeStamp_.load(); }

  // Calls fn(directory) each time the store starts a file in a directory, so that an idle replay
  // hears of it at once. fn runs on the writer's thread and must not call back into the store.
  // The number given back removes it; once RemoveWatcher returns, fn is not running.
  using Watcher = std::function<void(const std::string& directory)>;
  int AddWatcher(Watcher fn);
  void RemoveWatcher(int id);

  const Deps& deps() const { return deps_; }
  void SetWriteForTest(WriteFn fn) { write_ = std::move(fn); }

 private:
  struct Entry {
    std::shared_ptr<FileStateLock> state;
    std::chrono::steady_clock::time_point stored;  // the clock's Monotonic() at the last store
  };
  void SweepLocked(std::chrono::steady_clock::time_point now);  // mapMu_ held

  Deps deps_;
  WriteFn write_;
  std::mutex storeMu_;  // serialises startToStore
  std::atomic<int64_t> storeTimeStamp_{0};

  void Started(const std::string& directory);  // tells the watchers

  std::mutex watchMu_;  // guards watchers_
  std::map<int, Watcher> watchers_;
  int nextWatcher_ = 0;

  std::mutex mapMu_;  // guards map_ and lastSweep_; never held while taking another lock
  std::map<std::string, Entry> map_;
  std::chrono::steady_clock::time_point lastSweep_{};
};

// The process-wide store, built on ProductionDeps().
ResendStore& Store();

}  // namespace agent::cache
