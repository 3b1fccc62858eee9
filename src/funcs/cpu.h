// Processor statistics: a history of the two newest /proc/stat samples, taken every second by
// the sampler, and the collector that turns the pair into per-processor percentages.
#pragma once

#include <array>
#include <optional>
#include <shared_mutex>
#include <string>

#include "common/status.h"
#include "funcs/gauges.h"
#include "funcs/metric.h"
#include "sys/proc_stat.h"

namespace agent::funcs {

// The ten shares of processor time, in per cent, between two samples of one processor line.
struct CpuPercent {
  double usage = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, user = 0, nice = 0, system = 0, steal = 0,
         guest = 0;
};

// Differences in unsigned 64-bit arithmetic, divided by the difference of Total (0 gives NaN).
// Iowait that went backwards gives 0 and a WARN line.
CpuPercent ComputeCpuPercent(const sys::CpuUsage& newer, const sys::CpuUsage& older);

class CpuStats {
 public:
  // Samples <root>/proc/stat; sets the gauges of g.
  explicit CpuStats(std::string root = "", Gauges& g = G());

  // Reads one sample and Pushes it; on a read error the history is left unchanged.
  common::Status UpdateCpuStat();
  // Puts a sample into slot 0 under psLock_; a processor whose Total did not move since slot 0
  // keeps the pair of slots it had.
  void Push(sys::ProcStat sample);
  // True once both slots hold a sample.
  bool CpuPrepared() const;
  // The shares of one processor line between the two slots; none before two samples or when a
  // slot lacks the line. Takes psLock_ for reading.
  std::optional<CpuPercent> Percent(const std::string& name) const;
  // Copies of slot 0 (newest) and slot 1, taken under psLock_.
  std::array<std::optional<sys::ProcStat>, 2> GetProcStats() const;
  // The collector: 10 points per processor line, then the four soft-interrupt counts; an empty
  // list before two samples.
  Points CpuMetrics();

 private:
  const std::string root_;
  Gauges& g_;
  mutable std::shared_mutex psLock_;  // guards history_
  std::array<std::optional<sys::ProcStat>, 2> history_;
};

// The process-wide history that the sampler task feeds.
CpuStats& CpuHistory();
// The sampler's step, every second: CpuHistory().UpdateCpuStat().
common::Status UpdateCpuStat();
bool CpuPrepared();
std::array<std::optional<sys::ProcStat>, 2> GetProcStats();
// Collector of group 6.
Points CpuMetrics();

}  // namespace agent::funcs
