// One run of a plugin: its scripts checked against their MD5 checksums (and downloaded when
// missing or different), the first one run under its time-out, its output read by the item's
// report type and sent upstream at once, once, without retries or resend files. Every run ends
// by recording its length; failed runs are counted (PluginStats).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/status.h"
#include "config/config.h"
#include "plugins/download.h"
#include "plugins/stats.h"
#include "tarvik3.pb.h"
#include "upstream/transfer.h"

namespace agent::plugins {

inline constexpr const char* kRunStateMetric = "sys.host.plugin.timeout";

// A reader-writer lock per script path. A run checks its scripts and runs the first one under
// a shared hold, so runs of the same bytes overlap freely; a run that must replace a file takes
// the exclusive hold for the check and the download, then steps down to a shared hold for its
// run. So no file changes under a run that has checked it, from the check to the end of the run:
// the first script runs from the descriptor that was checked, but the others are read by their
// paths while it runs. A waiting writer goes before new readers. Every acquisition takes all of
// a run's paths at once, so no two runs wait for each other in a circle.
class PathLocks {
 public:
  class Held {
   public:
    Held() = default;
    Held(Held&& o) noexcept { *this = std::move(o); }
    Held& operator=(Held&& o) noexcept;
    ~Held() { Release(); }
    // Exclusive to shared, without letting another writer in between.
    void Downgrade();
    void Release();

   private:
    friend class PathLocks;
    PathLocks* owner_ = nullptr;
    std::vector<std::string> paths_;  // distinct
    bool exclusive_ = false;
  };
  Held Shared(std::vector<std::string> paths);
  Held Exclusive(std::vector<std::string> paths);

 private:
  struct Entry {
    int readers = 0;
    bool writer = false;
    int writersWaiting = 0;
    int users = 0;  // holders and waiters: the entry goes when none is left
  };
  Held Acquire(std::vector<std::string> paths, bool exclusive);

  std::mutex mu_;  // guards entries_
  std::condition_variable changed_;
  std::map<std::string, Entry> entries_;
};

// The three uploads a run makes.
struct Uploader {
  std::function<common::Status(upstream::Batch&)> Update;      // main servers, logged as a first try
  std::function<common::Status(upstream::Batch&)> UpdateGary;  // grey-release servers
  std::function<common::Status(upstream::StringBatch&)> StringUpdate;
};
Uploader ProductionUploader();

// The last refusal of plugin.dir that was logged, shared by every run: a folder refused for one
// reason is logged once, not at every run of every plugin.
class DirNotice {
 public:
  // True when `refusal` is not the one noted last; "" notes a folder that passed.
  bool Changed(const std::string& refusal);

 private:
  std::mutex mu_;  // guards last_
  std::string last_;
};

// What a run stands on; the figures in production: 30 s when ScriptTimeout is below 1, 16 MiB of
// each output stream kept.
struct RunEnv {
  config::ConfigHolder* cfg = nullptr;  // plugin.dir, ip and transfer.gray, read at every run
  common::Clock* clock = nullptr;       // run lengths and record timestamps
  PluginStats* stats = nullptr;
  PathLocks* locks = nullptr;
  Uploader upload;
  DownloadOptions download;
  std::chrono::nanoseconds defaultScriptTimeout = std::chrono::seconds(30);
  size_t outputCap = size_t{16} << 20;
  DirNotice dirNotice;
  // Tests: called with the first script's path once it has been checked, just before it starts.
  std::function<void(const std::string& path)> beforeStart;
};
RunEnv& ProductionRunEnv();

// One run of item (PluginRun).
void PluginRun(const tarvik3::MonitorItem& item, RunEnv& env);

// Makes sure dir+name exists with the given MD5 digest (32 lower-case hex digits, compared as
// text), downloading base+name when the file is missing or differs; a download is verified
// before it replaces the file. The file is opened without following a link and must be a regular
// file that root or the agent's user owns and that not every user may write; the digest is read
// through that descriptor. A verified file gets mode 0755. Names that are empty, "." or "..", or
// hold "/" or NUL are refused before any file is touched.
common::Status checkScript(const std::string& base, const std::string& dir, const std::string& name,
                           const std::string& checksum, const DownloadOptions& opts);

// The MD5 digest of a file's content as 32 lower-case hex digits.
common::Result<std::string> Md5File(const std::string& path);

// The pieces between the commas, nothing trimmed: "" gives one empty piece.
std::vector<std::string> SplitComma(std::string_view s);

}  // namespace agent::plugins
