// The replay of resend files: one task per resend directory reads the eligible files back,
// newest first, and sends their points again in batches of 1,000, pausing between batches and
// files so that the replay never crowds out live traffic. A file is removed once all of it was
// delivered, or unsent once it is older than resend.retentiontime.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "cache/deps.h"
#include "cache/resend.h"
#include "common/task.h"

namespace agent::cache {

// Lines that did not decode during the replay, process-wide; the statistics report it.
extern std::atomic<int64_t> UnmarshalFailedNum;
// The newest eligible name seen at the start of the last pass of either replay task.
extern std::atomic<int64_t> LatestFileName;

inline constexpr int fillDataPackageSize = 1000;  // points per replayed batch
inline constexpr int64_t kPauseBound = 33;        // 5 / 0.15, cut: seconds after a delivered batch

// The pread(2) the replay reads with; tests hand in one that fails.
using PreadFn = std::function<ssize_t(int fd, void* buf, size_t n, off_t offset)>;

// The replay of one directory. Its gray flag, given at start, decides the servers.
class Replay {
 public:
  // `latest` is shared by the replay tasks of one process; tests give each their own.
  Replay(Deps deps, ResendStore& store, std::string directory, bool gray,
         std::atomic<int64_t>* latest = &LatestFileName);
  ~Replay();  // stops the task

  Replay(const Replay&) = delete;
  Replay& operator=(const Replay&) = delete;

  // Starts the task: a pass one second after the previous one ended while the directory is busy,
  // else when a file comes of age or expires, the store starts a file here, or a minute has
  // passed, whichever is first; until Stop.
  void Start();
  void Stop();
  // The task's body.
  void Run(std::stop_token stop);

  // One pass: the eligible files from the newest down, until one is not delivered; false when
  // the pass ended on such a file (or on a stop).
  bool Pass(std::stop_token stop);
  // After a pass that delivered everything eligible: how long until the next one could find
  // anything to do, from the kept listing.
  std::chrono::seconds NextLook(int64_t now);

  struct FileName {
    int64_t n;         // the name read as a Unix time
    std::string name;  // the name as it is in the directory
  };
  // The eligible files of the directory, ascending; removes the expired ones on the way, each
  // logged with the number of lines it held, except one that a replay is sending, which is
  // listed as eligible instead. A file is eligible when its name is more than
  // resend.splittime old, or further ahead of now than that, and it is not being written; it
  // expires when its name is more than resend.retentiontime old or, named in the future, when
  // its last change is. The listing is kept and read again only when the directory may have
  // changed (see DirView). A directory that another user could steer
  // (common::CheckAgentDir) gives nothing and is logged once per change.
  std::vector<FileName> getFileNameArr(int64_t now, const std::string& directory);
  // Sends the whole file; true when delivered (it is then removed unless it grew meanwhile).
  bool ReadThroughBuff(std::stop_token stop, const std::string& path);
  // Retries the batch, pausing up to `bound` seconds before each attempt, until delivered (true)
  // or a newer eligible main file shows up (false).
  bool persistentSend(std::stop_token stop, Batch& points, int64_t bound);
  // True when the newest eligible main file is not the one recorded in `latest`.
  bool checkLatestFileChange();
  // Up to three tries with pauses; true when delivered.
  bool sendData(std::stop_token stop, Batch& points);

  const std::string& direction() const { return direction_; }
  // Directory listings made so far: passes that could not use the kept one.
  uint64_t listings() const { return listings_.load(); }
  // Passes made so far.
  uint64_t passes() const { return passes_.load(); }
  void SetPreadForTest(PreadFn fn) { pread_ = std::move(fn); }

 private:
  bool PauseSeconds(std::stop_token stop, int64_t bound);
  // Sleeps for d or until Wake; false when stopped.
  bool Rest(std::stop_token stop, std::chrono::seconds d);
  void Wake();

  // One directory's listing and the status it was taken under. The listing is used again while
  // the directory's identity, change and status-change times are the same and the directory had
  // been still for a while when it was read (a change in the same tick of the file system's clock
  // as the one before the read would not move its times), and for at most a minute.
  struct DirView {
    std::string path;
    bool listed = false;
    bool settled = false;
    dev_t dev = 0;
    ino_t ino = 0;
    timespec mtime{}, ctime{};
    common::Clock::Mono readAt{};
    ResendScan scan;
    std::string refused;  // the refusal last logged
  };
  DirView& ViewFor(const std::string& directory);

  Deps deps_;
  ResendStore& store_;
  std::string directory_;
  bool gray_;
  std::string direction_;  // "gray" or empty, for log lines
  std::atomic<int64_t>* latest_;
  PreadFn pread_;
  DirView own_, main_;  // own_: directory_; main_: resend.datadir when that is another one
  std::atomic<uint64_t> listings_{0}, passes_{0};

  std::mutex wakeMu_;                  // guards rest_ and woken_
  std::stop_source* rest_ = nullptr;   // the rest in progress
  bool woken_ = false;                 // a wake that came between two rests
  common::Task task_;
};

// Starts the replay task of a resend directory for the life of the process; `gray` sends its
// files to the grey-release servers.
void FillPointTimmer(const std::string& directory, bool gray);

}  // namespace agent::cache
