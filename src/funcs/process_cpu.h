// Processor use of single processes: the pid-to-processor-use table that two samplers fill from
// one-second samples of /proc/<pid>/stat, and the samplers themselves.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/clock.h"
#include "common/status.h"
#include "funcs/watch_lists.h"

namespace agent::funcs {

// Pid to processor use in per cent of one processor. Each entry remembers the start time of the
// process it was sampled from, so that a pid taken again by another process never reads it.
class ProcessCpuTable {
 public:
  // Stores v for pid under the write lock; start is the process's start time in clock ticks
  // (0 when unknown).
  void addProcessStat(int32_t pid, double v, uint64_t start = 0);
  // The stored value under the read lock. None, with an ERROR line, when the pid has no entry or,
  // given the start time of the process now holding the pid, when the entry is another's.
  common::Result<double> getProcessStat(int32_t pid, std::optional<uint64_t> start = std::nullopt) const;
  // Drops the entries whose process is gone from <root>/proc or was replaced under the same pid.
  void Prune(const std::string& root);
  size_t size() const;

 private:
  struct Entry {
    double value = 0;
    uint64_t start = 0;
  };
  mutable std::shared_mutex GProcessCPUMapLocker;  // guards map_
  std::unordered_map<int32_t, Entry> map_;
};

// The process-wide table, written by the two samplers, read by the watched-process collector and
// the agent's own figures.
ProcessCpuTable& GProcessCPUMap();
void addProcessStat(int32_t pid, double v);
common::Result<double> getProcessStat(int32_t pid);

// One process's share over a sample, with the start time that identifies the process.
struct CpuSample {
  double percent = 0;
  uint64_t start = 0;  // 0 when the process could not be read
};

// Samples processes from <root>/proc/<pid>/stat; clock ticks per second from sysconf.
class CpuSampler {
 public:
  explicit CpuSampler(std::string root = "", common::Clock& clock = common::SystemClock(),
                      int64_t clkTck = ::sysconf(_SC_CLK_TCK));
  // utime+stime of every pid read once, one second waited, read again: each result is the
  // time used in the window over its length, times 100. A process that cannot be read gives 0
  // and an ERROR line; when none can be read there is no wait. Empty for no pids, and when a
  // stop cut the wait short.
  std::vector<CpuSample> SampleAll(const std::vector<int32_t>& pids, std::stop_token stop = {});
  // One process over its own one-second window.
  double GetPIDCPUPercent(int32_t pid, std::stop_token stop = {});

 private:
  const std::string root_;
  common::Clock& clock_;
  const double clkTck_;
};

// The pids of the "ps aux" rows that contain name anywhere: the second field of each row of at
// least four fields, when it is a decimal number; other rows are dropped with an ERROR line.
// In row order, each pid once.
std::vector<int32_t> PsPids(std::string_view psOut, std::string_view name);

class ProcessSamplers {
 public:
  using CmdOut = std::function<common::Result<std::string>(const std::string& line)>;
  ProcessSamplers(CpuSampler& sampler, ProcessCpuTable& table, MonitorProcessList& watched, std::string root,
                  CmdOut cmdOut);

  // Every transfer.interval / 2: the watched names' rows of "ps aux", all sampled in one
  // window and stored; then the table drops entries of processes that are gone.
  void UpdateCommonProcessStat(std::stop_token stop = {});
  // Every interval.agent: the agent's own process (a negative value stored as 0), under the pid
  // that <root>/proc names it by (sys::OwnPid), and, once a look-up is set and finds it, the
  // updater, both in one window; then the same pruning.
  void UpdateProcessStat(std::stop_token stop = {});

  // The updater's pid; none while no look-up is set or the updater is not running. Set before
  // the samplers start.
  std::function<common::Result<int32_t>()> updaterPid;

 private:
  CpuSampler& sampler_;
  ProcessCpuTable& table_;
  MonitorProcessList& watched_;
  const std::string root_;
  const CmdOut cmdOut_;
};

// The process-wide samplers over the real /proc, "ps aux" through getCmdOutBytes.
ProcessSamplers& Samplers();
void UpdateCommonProcessStat(std::stop_token stop = {});
void UpdateProcessStat(std::stop_token stop = {});

}  // namespace agent::funcs
