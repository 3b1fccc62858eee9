// The agent's own figures: its processor use and resident memory and the updater's (group 9),
// whether the configured probe address answers (group 11), the upload retry counters (group 12)
// and the size of the resend directory (group 13). Each collector always returns a list.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/status.h"
#include "config/config.h"
#include "funcs/gauges.h"
#include "funcs/metric.h"
#include "funcs/process_cpu.h"
#include "upstream/stats.h"

namespace agent::funcs {

// What "pgrep -f" looks for in the command lines to find the updater.
inline constexpr const char* kUpdaterPattern = "agent-update/bin/agent-update";
// How long the probe of plugin.wget may take, whole exchange.
inline constexpr std::chrono::seconds kAddrTimeout{5};

// The updater's process id as text: "pgrep -f <pattern>" run directly (no shell, so that no
// shell's own command line can match), its output trimmed. "multiple process" when it printed
// more than one line, "process not exist" when it printed nothing; its exit status is not used.
common::Result<std::string> getPid(const std::string& pattern = kUpdaterPattern);
// getPid as a number, for the agent-process sampler: none when the updater is not running or
// the text is not a process id.
common::Result<int32_t> UpdaterPid();

// Whole MiB of a byte count, truncated.
int32_t ToMiB(uint64_t bytes);
// The resident size of <root>/proc/<pid> in whole MiB; 0 with the read error when unreadable.
common::Result<int32_t> GetMemUsage(int32_t pid, const std::string& root = "",
                                    int64_t pageSize = ::sysconf(_SC_PAGESIZE));

// True when an HTTP GET of addr, through the proxy the environment names, gets an answer of any
// status within timeout. Only http and https are fetched, also after a redirect; the exchange
// ends as soon as the final answer's head is in, its body is never read.
bool CheckAddr(const std::string& addr, std::chrono::milliseconds timeout = kAddrTimeout);

// The apparent sizes of the regular files anywhere under dir, each file counted once however
// many links it has, symbolic links below dir not followed; a regular file given as dir is its
// own size. Files and directories that vanish during the walk are not counted; any other
// failure is the error.
common::Result<uint64_t> ApparentSize(const std::string& dir);

// What the collectors read; production takes the process-wide ones.
struct AgentEnv {
  std::string root;  // prefix of /proc
  // The agent's pid under root; none: as the mount's self link names it (sys::OwnPid).
  std::optional<int32_t> self;
  int64_t pageSize = ::sysconf(_SC_PAGESIZE);
  ProcessCpuTable* cpu = &GProcessCPUMap();
  Gauges* gauges = &G();
  config::ConfigHolder* cfg = &config::Holder();
  upstream::TransferStats* upstream = &upstream::Stats();
  std::function<common::Result<std::string>()> updater = [] { return getPid(); };
  std::chrono::milliseconds addrTimeout = kAddrTimeout;
};

class AgentCollector {
 public:
  explicit AgentCollector(AgentEnv env = {}) : env_(std::move(env)) {}

  // "sys.host.agent.alive" (1), ".cpu.usage" and ".memory.used" (MiB), and, while one updater
  // runs, "sys.host.agentupdate.cpu.usage" and ".memory.used". Processor figures come from the
  // pid table that the agent-process sampler fills: 0, with an ERROR line, before its first sample.
  Points AgentMetrics();
  // "sys.host.agent.addr.resolution": 0 when plugin.wget answers, 1 otherwise.
  Points AgentAddrResolution();
  // "sys.host.agent.retry" and "sys.host.agent.gray.retry": the retry counters since start.
  Points AgentRetry();
  // "sys.host.filled.data.volume": whole MiB under resend.datadir; 0 when it does not exist, 0
  // with an ERROR line when it cannot be measured.
  Points FilledDataMetrics();

 private:
  AgentEnv env_;
};

// The collectors of groups 9, 11, 12 and 13 over the process-wide figures.
Points AgentMetrics();
Points AgentAddrResolution();
Points AgentRetry();
Points FilledDataMetrics();

}  // namespace agent::funcs
