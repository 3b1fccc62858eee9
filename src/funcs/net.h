// Network interfaces: the sampler that keeps each interface's two newest /proc/net/dev records,
// and the collector that turns them into rates. isLock_ guards the history.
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
#include "sys/netdev.h"

namespace agent::funcs {

// One interface's history: the newest record, then the one before it from the second sample on.
struct NetIfPair {
  sys::NetIf Newest;
  std::optional<sys::NetIf> Previous;
};
using NetIfMap = std::map<std::string, NetIfPair>;

// A difference of the newest record (cur) over the previous one, in unsigned 64-bit arithmetic.
// A counter that went backwards (an interface re-created under the same name) gives 0.
using NetDiff = uint64_t (*)(const sys::NetIf& cur, const sys::NetIf& prev);
uint64_t NetInBytes(const sys::NetIf& cur, const sys::NetIf& prev);
uint64_t NetOutBytes(const sys::NetIf& cur, const sys::NetIf& prev);
uint64_t NetInPackages(const sys::NetIf& cur, const sys::NetIf& prev);
uint64_t NetOutPackages(const sys::NetIf& cur, const sys::NetIf& prev);
uint64_t NetInDropped(const sys::NetIf& cur, const sys::NetIf& prev);
uint64_t NetOutDropped(const sys::NetIf& cur, const sys::NetIf& prev);
uint64_t NetInErrors(const sys::NetIf& cur, const sys::NetIf& prev);
uint64_t NetOutErrors(const sys::NetIf& cur, const sys::NetIf& prev);
// The span between the two records in whole seconds (truncated), on the monotonic clock.
uint64_t NetTS(const sys::NetIf& cur, const sys::NetIf& prev);

class NetStats {
 public:
  // Reads under root; the interface prefixes come from cfg at every sample; the collector sets
  // the gauges of g.
  NetStats(std::string root, config::ConfigHolder& cfg, common::Clock& clock, Gauges& g = G());

  // Takes one sample into the history under isLock_ (write side); a failed read is logged and
  // returned, and the history stays as it was. Interfaces are never dropped.
  common::Status UpdateIfStats();
  // fn over the interface's pair under isLock_ (read side); 0 without a pair.
  uint64_t NetDelta(const std::string& iface, NetDiff fn) const;
  // The collector: 12 points per interface with a pair (10 when the name contains "vent"); a
  // rate over a span of 0 s is left out. No list when no interface has a pair. Holds isLock_
  // (read side) for the whole run.
  Points NetMetrics() const;

 private:
  uint64_t NetDeltaLocked(const std::string& iface, NetDiff fn) const;  // isLock_ held

  const std::string root_;
  config::ConfigHolder& cfg_;
  common::Clock& clock_;
  Gauges& g_;
  mutable std::shared_mutex isLock_;
  NetIfMap ifaceStatsMap_;  // guarded by isLock_
};

// The process-wide instance: the real /proc and /sys, the process-wide configuration and the
// system clock.
NetStats& IfStats();
// The process-wide instance's sampler (every interval.net seconds) and collector (group 7).
common::Status UpdateIfStats();
Points NetMetrics();

}  // namespace agent::funcs
