/*
 * Builds the table of collector groups, each pairing named collectors with an interval in seconds
 * taken from the configuration. Mappers holds the one process-wide table.
 */
#include "funcs/mappers.h"

#include "funcs/agent.h"
#include "funcs/cpu.h"
#include "funcs/df.h"
#include "funcs/diskio.h"
#include "funcs/klog.h"
#include "funcs/memory.h"
#include "funcs/net.h"
#include "funcs/process.h"
#include "funcs/sockets.h"
#include "funcs/top.h"

namespace agent::funcs {

namespace {

// Any interval below 1 becomes 60: Or60(0) and Or60(-5) are 60, while Or60(15) stays 15.
int64_t Or60(int64_t v) { return v < 1 ? 60 : v; }

NamedCollector C(const char* name, Points (*fn)()) { return {std::string("funcs.") + name, fn}; }

}  // namespace

std::vector<FuncsAndInterval> BuildMappers(const config::GlobalConfig& cfg) {
  const auto& iv = config::Or0(cfg.Interval);
  // Groups without an interval of their own share the transfer interval, which falls back to 60 in
  // the same way.
  int64_t transfer = Or60(config::Or0(cfg.Transfer).Interval);
  return {
      {{C("PortMetrics", PortMetrics), C("ProcessMetricsSafe", ProcessMetricsSafe), C("ProcessStatus", ProcessStatus)},
       transfer},
      {{C("IOStatsMetrics", IOStatsMetrics)}, Or60(iv.Diskio)},
      {{C("Top", Top), C("SocketStatSummaryMetrics", SocketStatSummaryMetrics)}, transfer},
      {{C("LoadAvgMetrics", LoadAvgMetrics)}, Or60(iv.Load)},
      {{C("MemMetrics", MemMetrics)}, Or60(iv.Mem)},
      {{C("CpuMetrics", CpuMetrics)}, Or60(iv.Cpu)},
      {{C("NetMetrics", NetMetrics)}, Or60(iv.Net)},
      {{C("DfMetrics", DfMetrics)}, transfer},
      {{C("AgentMetrics", AgentMetrics)}, Or60(iv.Agent)},
      {{C("ProcessPercent", ProcessPercent)}, transfer},
      {{C("AgentAddrResolution", AgentAddrResolution)}, transfer},
      {{C("AgentRetry", AgentRetry)}, transfer},
      {{C("FilledDataMetrics", FilledDataMetrics)}, transfer},
      {{C("KernelLog", KernelLog)}, transfer},
      {{C("OpenFileNum", OpenFileNum)}, transfer},
  };
}

std::vector<FuncsAndInterval>& Mappers() {
  // Heap-allocated and never deleted, so references to the table stay valid through static
  // destruction at exit.
  static auto* m = new std::vector<FuncsAndInterval>();
  return *m;
}

}  // namespace agent::funcs
