// The agent's own caps: nice value -5, and version-1 control groups of the cpu and memory
// controllers holding a processor quota and a memory limit. Everything runs once on the start-up
// thread; the switches, the release and the directories are written there before any task that
// reads them starts and never change afterwards, so they carry no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/status.h"
#include "config/config.h"

namespace agent::cgroup {

inline constexpr int64_t CfsPeriodUs = 100000;  // processor period, µs
inline constexpr int NICE = -5;
// Hosts with more memory than this (kB) get the fixed 1 GiB limit below.
inline constexpr uint64_t kBigHostMemKB = 133169152;
inline constexpr int64_t kBigHostLimitBytes = 1073741824;
// Room a memory limit must leave above the agent's resident size when it joins the group (MB). A
// fixed amount, since what comes after does not grow with that size: the commands and plugins
// that run in the group (a few MB each), batches and upload buffers, and the page cache of the
// log and resend files. Measured at default settings the agent holds 24 to 29 MB at that point
// and grows by under 1 MB in two minutes of 1-s collection; a full queue is warned of apart.
inline constexpr int64_t kMemMarginMB = 32;

// Makes a group directory, its parent being the controller's mount point: a missing parent is an
// error, never made, since a folder made there is a plain one on the file system above. On a
// controller's mount the kernel fills the new directory with that controller's files, which are
// then written but never created.
using MakeDirFn = std::function<common::Status(const std::string& dir)>;
common::Status MakeGroupDir(const std::string& dir);

// What the steps touch, handed in so that tests stay off the real hierarchy and priority.
struct Env {
  std::string root;                // prefix of the /proc/self files read and of the mount points; "" in production
  // A further prefix of the mount points alone, so that a test's agent reads the real mount
  // table and keeps its groups apart from a running agent's: "" in production.
  std::string groups_root;
  common::Clock* clock = nullptr;  // the 2-s pauses
  int pid = 0;                     // the process given the priority and moved into the groups
  std::function<common::Status(int pid, int nice)> set_priority;
  std::function<common::Result<std::string>()> release;  // the kernel's release
  MakeDirFn make_dir;  // the group directories; MakeGroupDir when unset
};

// No root, the system clock, this process, SystemSetPriority, KernelRelease and MakeGroupDir;
// groups_root from AGENT_TEST_CGROUP_ROOT in the environment (tests only), none when unset.
Env SystemEnv();

// Sets the nice value of every thread of process pid (Linux keeps it per thread).
common::Status SystemSetPriority(int pid, int nice);

// The text up to the first zero byte of a fixed array (all of it without one).
std::string int8ToStr(const char* arr, size_t n);
template <size_t N>
std::string int8ToStr(const char (&arr)[N]) { return int8ToStr(arr, N); }

// Where the agent's groups go, from the text of /proc/self/mounts: the control-group root and the
// two group directories (empty for a controller without a mount in sight).
struct GroupDirs {
  std::string dir, cpu, mem;
};
// Mount points are decoded from the kernel's octal escapes ("\040" a blank). A "cgroup" mount
// that a later line covers, at its own point or a parent of it, does not count. The root from the
// first "cgroup" mount that counts; none without one.
std::optional<GroupDirs> ParseGroupMounts(std::string_view mounts);

// The quota (µs per CfsPeriodUs) for limit.cpu: its whole part times 1000; none below 1.
std::optional<int64_t> CpuQuotaUs(double limitCpu);
// The memory limit in bytes for limit.memory (MB); none below 1.
std::optional<int64_t> MemLimitBytes(int32_t limitMemoryMB);
// The resident size in kB from the text of /proc/<pid>/status (its VmRSS line); none without one.
std::optional<uint64_t> ResidentKB(std::string_view status);

// Removes a file or an empty directory when something is there; the outcome is logged.
void removeFile(const std::string& wholePath);
// Makes dir and writes the period and the quota into its files; failures logged.
void LimitCpu(const std::string& dir, int64_t cfsPeriodUs, int64_t cfsQuotaUs,
              const MakeDirFn& makeDir = MakeGroupDir);
// Makes dir and writes the memory limit into its file; failures logged. Whether the limit took.
bool LimitMem(const std::string& dir, int64_t memBytes, const MakeDirFn& makeDir = MakeGroupDir);

class CGroups {
 public:
  CGroups(config::ConfigHolder& holder, Env env);

  // Start-up step 11: the switches from limit.*_disable and the kernel release (off on 2.6).
  void SetCGroupSwitch();
  // Start-up step 21: after 2 s, removes the agent's group directories left by an earlier run.
  void DeleteCGroupsMountPoint();
  // Start-up step 22: after 2 s, the priority, then the limits and the membership of the groups
  // whose switch is on, whose limit is set (1 or more) and whose controller is mounted; memTotal
  // in kB, 0 when unknown. A memory limit below the resident size (root + "/proc/self/status")
  // plus kMemMarginMB is not applied; one that a full queue of bytesPerQueuedPoint each would
  // reach is applied with a warning.
  void StartCGroup(uint64_t memTotal, int64_t bytesPerQueuedPoint);

  // Sets CGroupDir from the first "cgroup" mount in sight, and each group directory from the
  // first such mount that carries its controller (empty without one); see ParseGroupMounts.
  common::Status findCGroupsMountPoint();
  // Writes pid into "cgroup.procs" of the cpu group, then of the memory group, per switch.
  void AddTask(const std::string& pid);
  // The injected priority call, logged.
  void SetPriority(int pid, int nice);

  bool CGroupCpuSwitch() const { return cpu_switch_; }
  bool CGroupMemSwitch() const { return mem_switch_; }
  const std::string& ReleaseVersion() const { return release_; }
  const std::string& CGroupDir() const { return dir_; }
  const std::string& CGroupDirCpu() const { return dir_cpu_; }
  const std::string& CGroupDirMem() const { return dir_mem_; }

 private:
  void Pause();
  // The resident size of this process in MB, rounded up.
  common::Result<uint64_t> ResidentMB();

  config::ConfigHolder& holder_;
  Env env_;
  bool cpu_switch_ = false;
  bool mem_switch_ = false;
  std::string release_;
  std::string dir_, dir_cpu_, dir_mem_;
};

// The process-wide instance, over config::Holder() and SystemEnv().
CGroups& Default();

// The start-up steps on the process-wide instance.
inline void SetCGroupSwitch() { Default().SetCGroupSwitch(); }
inline void DeleteCGroupsMountPoint() { Default().DeleteCGroupsMountPoint(); }
inline void StartCGroup(uint64_t memTotal, int64_t bytesPerQueuedPoint) {
  Default().StartCGroup(memTotal, bytesPerQueuedPoint);
}
// The kernel release found by SetCGroupSwitch; empty before it or when uname failed.
inline const std::string& ReleaseVersion() { return Default().ReleaseVersion(); }

}  // namespace agent::cgroup
