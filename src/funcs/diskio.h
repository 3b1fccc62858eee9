// Disk input/output: the sampler that keeps each block device's two newest /proc/diskstats
// records, and the collector that turns them into rates. dsLock_ guards the history.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>

#include "common/clock.h"
#include "common/status.h"
#include "config/config.h"
#include "funcs/gauges.h"
#include "funcs/metric.h"
#include "sys/diskstats.h"

namespace agent::funcs {

// One device's history: the newest record, then the one before it from the second reading on.
struct DiskStatsPair {
  sys::DiskStats Newest;
  std::optional<sys::DiskStats> Previous;
};
using DiskStatsMap = std::map<std::string, DiskStatsPair>;

// A difference of the newest record (cur) over the previous one. A counter that went backwards
// (a device re-created under the same name) gives 0, never a wrapped or negative figure.
using IODiff = uint64_t (*)(const sys::DiskStats& cur, const sys::DiskStats& prev);
uint64_t IOReadSectors(const sys::DiskStats& cur, const sys::DiskStats& prev);
uint64_t IOReadRequests(const sys::DiskStats& cur, const sys::DiskStats& prev);
uint64_t IOWriteRequests(const sys::DiskStats& cur, const sys::DiskStats& prev);
uint64_t IOWriteSectors(const sys::DiskStats& cur, const sys::DiskStats& prev);
uint64_t IOMsecTotal(const sys::DiskStats& cur, const sys::DiskStats& prev);
uint64_t IOReadMerged(const sys::DiskStats& cur, const sys::DiskStats& prev);
uint64_t IOWriteMerged(const sys::DiskStats& cur, const sys::DiskStats& prev);
// Milliseconds spent reading and writing per completed request (integer division); 0 when none.
uint64_t IOAwait(const sys::DiskStats& cur, const sys::DiskStats& prev);
// The span between the two records in whole milliseconds, on the monotonic clock.
uint64_t IOTS(const sys::DiskStats& cur, const sys::DiskStats& prev);

class DiskIO {
 public:
  // Reads root + "/proc/diskstats" of a kernel of the given release; the device lists come from
  // cfg at every collection; the collector sets the gauges of g.
  DiskIO(std::string root, std::string release, config::ConfigHolder& cfg, common::Clock& clock, Gauges& g = G());

  // Takes one reading into the history under dsLock_ (write side); a failed reading is logged
  // and returned, and the history stays as it was.
  common::Status UpdateDiskStats();
  // A copy of the history taken under dsLock_ (read side), for the cache view.
  DiskStatsMap GetDiskStats() const;
  // fn over the device's pair under dsLock_ (read side); 0 without a pair.
  uint64_t IODelta(const std::string& device, IODiff fn) const;
  // The collector: eight points per selected device with a pair at least 1 s apart; no list
  // when no device yields any. Holds dsLock_ (read side) for the whole run.
  Points IOStatsMetrics() const;

 private:
  uint64_t IODeltaLocked(const std::string& device, IODiff fn) const;  // dsLock_ held

  const std::string root_;
  const std::string release_;
  config::ConfigHolder& cfg_;
  common::Clock& clock_;
  Gauges& g_;
  mutable std::shared_mutex dsLock_;
  DiskStatsMap diskStatsMap_;  // guarded by dsLock_
};

// The process-wide instance: the real /proc, the running kernel's release (uname), the
// process-wide configuration and the system clock.
DiskIO& DiskIOStats();
// The process-wide instance's sampler (every second), history copy and collector (group 2).
common::Status UpdateDiskStats();
DiskStatsMap GetDiskStats();
Points IOStatsMetrics();

}  // namespace agent::funcs
