// Watched processes, process states and threads. The watched-process collector matches each
// name that the heartbeat server gave against the process list and keeps a record per name of
// the pids it has seen: a name whose processes keep being replaced is put to sleep, and its
// points then carry the pid -1 instead of the real one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/clock.h"
#include "common/status.h"
#include "funcs/gauges.h"
#include "funcs/metric.h"
#include "funcs/process_cpu.h"
#include "funcs/watch_lists.h"

namespace agent::funcs {

// More than this many new pids put a name to sleep.
inline constexpr int MaxNewThreadNum = 5;
// Seconds after the last collection that found a name asleep during which its tags keep -1.
inline constexpr int64_t SleepDuration = 180;

// The name of a match type in tags: 1 "cmd" (base name of the first argument), 2 "arg" (the
// later arguments, joined, contain the name); "" for any other type, which matches nothing.
std::string_view ProcessTypeName(int32_t type);

// The base name of a path as the watched "cmd" type compares it: trailing slashes removed, the
// text after the last slash; "" gives "." and a text of slashes "/".
std::string BaseName(std::string_view path);

// One collection's view of the process list: the pids, listed once.
class ProcTable {
 public:
  static common::Result<ProcTable> List(const std::string& root);
  const std::vector<int32_t>& pids() const { return pids_; }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
  std::vector<int32_t> pids_;
};

// Per entry, the pids of the list that match it, in list order, or the error that failed its
// match. A command line of one element that holds blanks is split at each blank first; kernel
// threads (no arguments) never match. A process that ended meanwhile is skipped with an ERROR
// line per entry; any other read error fails the match of every entry it reaches. Each command
// line is read once, however many entries are matched against it, and dropped before the next
// one is read.
std::vector<common::Result<std::vector<int32_t>>> getInfoByProcNames(
    const ProcTable& procs, const std::vector<tarvik3::MonitorProcess>& watched);
// The same for one entry.
common::Result<std::vector<int32_t>> getInfoByProcName(const ProcTable& procs, const tarvik3::MonitorProcess& watched);

// The record of one watched name.
struct ProcHistoryWithName {
  std::string Name;
  int32_t Type = 0;
  std::string Tag;
  // Pids seen for the name, each with the wall time at which it expires (one hour after it was
  // last seen); expired ids count as unseen.
  std::unordered_map<int32_t, common::Clock::Wall> ThreadsMap;
  int64_t sleepTime = 0;  // Unix seconds
  int newThreadNum = 0;
  bool status = true;  // awake
  bool newCreate = true;
};

// Collects the watched processes from <root>/proc. Used by one collect task at a time.
class ProcessWatcher {
 public:
  ProcessWatcher(std::string root, common::Clock& clock, MonitorProcessList& watched, ProcessCpuTable& cpu,
                 Gauges& g = G(), int64_t clkTck = ::sysconf(_SC_CLK_TCK), int64_t pageSize = ::sysconf(_SC_PAGESIZE));

  // Per watched entry: one "sys.host.process.alive" point for the name, then six per matched
  // process (open files, elapsed time, processor use, memory share, resident size, alive).
  // Always a list, empty when the process list cannot be read.
  Points ProcessMetricsSafe();

  // A copy of the stored record of a name, for inspection; none when no live record.
  std::optional<ProcHistoryWithName> Record(const std::string& name);

 private:
  struct Stored {
    std::shared_ptr<ProcHistoryWithName> rec;
    common::Clock::Wall expires;
  };
  std::shared_ptr<ProcHistoryWithName> getProcRecordByName(const tarvik3::MonitorProcess& watched);
  void setProcRecord(ProcHistoryWithName& rec, int& known, int32_t pid);
  void Sweep();
  void CollectProcess(ProcHistoryWithName& rec, int32_t pid, std::vector<Point>& out);

  const std::string root_;
  common::Clock& clock_;
  MonitorProcessList& watched_;
  ProcessCpuTable& cpu_;
  Gauges& g_;
  const double clkTck_;
  const int64_t pageSize_;
  // Records by watched name, each expiring eight hours after it was last stored.
  std::unordered_map<std::string, Stored> ProcessDataMap;
  // Read once per collection, when a matched process first needs them.
  std::optional<common::Result<uint64_t>> bootTime_, memTotal_;
};

// Counts the processes of <root>/proc by the letter of their State line, kernel threads (parent
// 2) left out: four points for R, D, S and Z; no list when the process list cannot be read.
Points ProcessStatus(const std::string& root);
// The thread count against pid_max: "sys.host.process.count.percent" and
// "sys.host.process.count"; no list when it cannot be had.
Points ProcessPercent(const std::string& root);

// The process-wide collectors over the real /proc: group 1 and group 10.
Points ProcessMetricsSafe();
Points ProcessStatus();
Points ProcessPercent();

}  // namespace agent::funcs
