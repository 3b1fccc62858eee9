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

#include "common/clock.h"
#include "common/status.h"
#include "config/config.h"

namespace agent::cgroup {

inline constexpr int64_t CfsPeriodUs = 100000;  // processor period, µs
inline constexpr int NICE = -5;
// Hosts with more memory than this (kB) get the fixed 1 GiB limit below.
inline constexpr uint64_t kBigHostMemKB = 133169152;
inline constexpr int64_t kBigHostLimitBytes = 1073741824;

// What the steps touch, handed in so that tests stay off the real hierarchy and priority.
struct Env {
  std::string root;                // prefix of "/proc/self/mounts" and of the mount points in it; "" in production
  common::Clock* clock = nullptr;  // the 2-s pauses
  int pid = 0;                     // the process given the priority and moved into the groups
  std::function<common::Status(int pid, int nice)> set_priority;
  std::function<common::Result<std::string>()> release;  // the kernel's release
};

// No root, the system clock, this process, SystemSetPriority and KernelRelease.
Env SystemEnv();

// Sets the nice value of every thread of process pid (Linux keeps it per thread).
common::Status SystemSetPriority(int pid, int nice);

// The text up to the first zero byte of a fixed array (all of it without one).
std::string int8ToStr(const char* arr, size_t n);
template <size_t N>
std::string int8ToStr(const char (&arr)[N]) { return int8ToStr(arr, N); }

// The quota (µs per CfsPeriodUs) for limit.cpu: its whole part times 1000; none below 1.
std::optional<int64_t> CpuQuotaUs(double limitCpu);
// The memory limit in bytes for limit.memory (MB); none below 1.
std::optional<int64_t> MemLimitBytes(int32_t limitMemoryMB);

// Removes a file or an empty directory when something is there; the outcome is logged.
void removeFile(const std::string& wholePath);
// Creates dir with its parents and writes the period and the quota into it; failures logged.
void LimitCpu(const std::string& dir, int64_t cfsPeriodUs, int64_t cfsQuotaUs);
// Creates dir with its parents and writes the memory limit into it; failures logged.
void LimitMem(const std::string& dir, int64_t memBytes);

class CGroups {
 public:
  CGroups(config::ConfigHolder& holder, Env env);

  // Start-up step 11: the switches from limit.*_disable and the kernel release (off on 2.6).
  void SetCGroupSwitch();
  // Start-up step 21: after 2 s, removes the agent's group directories left by an earlier run.
  void DeleteCGroupsMountPoint();
  // Start-up step 22: after 2 s, the priority, then the limits and the membership of the groups
  // whose switch is on and whose limit is set (1 or more); memTotal in kB, 0 when unknown.
  void StartCGroup(uint64_t memTotal);

  // Sets CGroupDir and the two group directories from the first "cgroup" mount.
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
inline void StartCGroup(uint64_t memTotal) { Default().StartCGroup(memTotal); }
// The kernel release found by SetCGroupSwitch; empty before it or when uname failed.
inline const std::string& ReleaseVersion() { return Default().ReleaseVersion(); }

}  // namespace agent::cgroup
