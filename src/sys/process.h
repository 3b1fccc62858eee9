// Per-process files of /proc: the process list, command lines, states, processor times, open
// descriptors and thread ids. Parsers take the text; readers take a root prefix (empty in
// production) and return the read error. No state; only the thread count logs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

namespace agent::sys {

// The numeric entries of <root>/proc, in ascending order.
common::Result<std::vector<int32_t>> Pids(const std::string& root);

// The names of a directory's entries that begin with a digit ("." and ".." never do).
common::Result<std::vector<std::string>> DigitEntries(const std::string& dir);
// The number of a directory's entries other than "." and "..".
common::Result<int64_t> CountEntries(const std::string& dir);

// True for a read error that says the file or the process is gone: the process ended between
// the listing and the read.
bool Vanished(const common::Status& err);

// Bytes of an argument list that are read, as much as ps shows: any user can give a process
// megabytes of arguments and fork it many times, which costs the user nothing and a reader of
// every whole list as many megabytes.
inline constexpr size_t kCmdlineMax = 128 * 1024;

// /proc/<pid>/cmdline: the arguments split at NUL characters, trailing NULs dropped; an empty
// file (a kernel thread, a zombie) gives no arguments.
std::vector<std::string> ParseCmdline(std::string_view text);
// The first kCmdlineMax bytes of the file, parsed: an argument cut there ends the list.
common::Result<std::vector<std::string>> ReadCmdline(const std::string& root, int32_t pid);

// From /proc/<pid>/status: the first letter of the State line and the PPid line.
struct PidStatus {
  char State = 0;
  int64_t PPid = -1;
};
common::Result<PidStatus> ParsePidStatus(std::string_view text);
common::Result<PidStatus> ReadPidStatus(const std::string& root, int32_t pid);

// From /proc/<pid>/stat: processor times and start time in clock ticks, resident pages.
struct PidStat {
  char State = 0;
  int64_t PPid = 0;
  uint64_t Utime = 0, Stime = 0, StartTime = 0;
  int64_t RssPages = 0;
};
// The name between the parentheses may hold blanks and parentheses: fields are counted after the
// last ")".
common::Result<PidStat> ParsePidStat(std::string_view text);
common::Result<PidStat> ReadPidStat(const std::string& root, int32_t pid);

// The agent's own process id as <root>/proc names it: the target of its "self" link, which the
// kernel resolves in the pid namespace of the mount. Where that is not the agent's own (a
// monitoring container that mounts the host's /proc), getpid() names another process there. An
// error when the mount does not show the agent.
common::Result<int32_t> OwnPid(const std::string& root = "");

// The "btime" line of /proc/stat: boot time in Unix seconds.
common::Result<uint64_t> ParseBootTime(std::string_view text);
common::Result<uint64_t> BootTime(const std::string& root);

// Threads against the process-id limit.
struct ThreadCount {
  double Count = 0, UsedPercent = 0;
};
// /proc/sys/kernel/pid_max and the thread ids under /proc/<n>/task of every process. A process
// that ended between the two listings (its task directory gone) is left out; one whose task
// directory cannot be listed otherwise fails the whole count, logged at ERROR.
common::Result<ThreadCount> ProcessPercentThread(const std::string& root);

}  // namespace agent::sys
