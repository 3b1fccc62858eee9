// File-system usage: the mounts that the configured white and black lists select, measured with
// statfs(2), and the list test that the disk collectors share.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"
#include "config/config.h"
#include "funcs/gauges.h"
#include "funcs/metric.h"
#include "sys/mounts.h"

namespace agent::funcs {

// White list: true when some pattern matches part of text (an empty list passes nothing).
// Black list: true when none matches (an empty list passes everything). Patterns are RE2,
// compiled once per text into a process-wide cache under its own lock; an invalid pattern is
// logged once and never matches.
bool CheckRegexpList(std::string_view text, const std::vector<std::string>& patterns, bool white);
// The same for a configured list; an absent list is empty.
bool CheckRegexpList(std::string_view text, const config::List& patterns, bool white);

// A selected mount: device and mount point as /proc/mounts wrote them; ReadOnly "1" or "0".
struct Mount {
  std::string Device, MountPoint, ReadOnly;
  bool operator==(const Mount&) const = default;
};

// The lines that pass the lists, a /dev device listed once under its shortest mount point.
std::vector<Mount> SelectMounts(const std::vector<sys::MountLine>& lines, const config::FileSysConfig& lists);

struct DeviceUsage {
  std::string MountDevice, MountPoint;
  uint64_t BlocksAll = 0, BlocksUsed = 0, BlocksFree = 0;  // bytes
  double BlocksUsedPercent = 0, BlocksFreePercent = 0;
  uint64_t InodesAll = 0, InodesUsed = 0, InodesFree = 0;
  double InodesUsedPercent = 0, InodesFreePercent = 0;
  double ReadOnly = 0;
};

// Sizes and shares of one file system from its statistics.
DeviceUsage ComputeDeviceUsage(const std::string& device, const std::string& mountPoint, const std::string& readOnly,
                               const sys::FsStat& st);

class DfCollector {
 public:
  using StatFn = std::function<common::Result<sys::FsStat>(const std::string& path)>;
  // Reads <root>/proc/mounts and the lists of cfg at every run; stat measures <root><mount point>
  // with the kernel's escapes decoded. Sets the file-system gauges of g.
  DfCollector(std::string root, config::ConfigHolder& cfg, StatFn stat = sys::StatFs, Gauges& g = G());

  common::Result<std::vector<Mount>> ListMountPoint();
  common::Result<DeviceUsage> BuildDeviceUsage(const std::string& device, const std::string& mountPoint,
                                               const std::string& readOnly);
  // Five capacity points per measured file system, four inode points when it has inodes; no
  // list when nothing was reported.
  Points DfMetrics();

 private:
  const std::string root_;
  config::ConfigHolder& cfg_;
  const StatFn stat_;
  Gauges& g_;
};

// Collector of group 8, over the process-wide configuration.
Points DfMetrics();

}  // namespace agent::funcs
