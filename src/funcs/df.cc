/*
 * Selects the mounts to report from the mount table using regex white and black lists from the
 * config. It stats each selected mount and turns its block and inode counts into sizes and
 * per-cent shares. DfMetrics then sends tagged points and sets gauges for each usable mount.
 * Patterns are compiled once and cached under a mutex, including those that fail. The free
 * DfMetrics uses one process-wide collector.
 */
#include "funcs/df.h"

#include <re2/re2.h>

#include <charconv>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "define/metrics.h"
#include "log/logger.h"

namespace agent::funcs {

namespace {

// Null for a pattern that does not compile.
const RE2* Compiled(const std::string& pattern) {
  // The cache is never freed and grows by one entry per distinct pattern. A failing pattern is
  // cached as null, so its WARN is logged only once.
  static std::mutex mu;  // guards cache
  static auto* cache = new std::map<std::string, std::unique_ptr<RE2>, std::less<>>();
  std::lock_guard lock(mu);
  auto it = cache->find(pattern);
  if (it == cache->end()) {
    RE2::Options opts;
    opts.set_log_errors(false);
    auto re = std::make_unique<RE2>(pattern, opts);
    if (!re->ok()) {
      cvlog::WARN("[funcs][CheckRegexpList] invalid pattern", pattern, "error:", re->error());
      re.reset();
    }
    it = cache->emplace(pattern, std::move(re)).first;
  }
  return it->second.get();
}

// An absent list behaves as an empty one.
const std::vector<std::string>& Items(const config::List& l) {
  static const std::vector<std::string> empty;
  return l ? *l : empty;
}

}  // namespace

// Matching is unanchored, and the first match returns white. With no match, or an empty list, a
// whitelist gives false and a blacklist gives true. Null patterns never match.
bool CheckRegexpList(std::string_view text, const std::vector<std::string>& patterns, bool white) {
  for (const auto& p : patterns) {
    const RE2* re = Compiled(p);
    if (re && RE2::PartialMatch(text, *re)) return white;
  }
  return !white;
}

bool CheckRegexpList(std::string_view text, const config::List& patterns, bool white) {
  return CheckRegexpList(text, Items(patterns), white);
}

std::vector<Mount> SelectMounts(const std::vector<sys::MountLine>& lines, const config::FileSysConfig& lists) {
  const auto &dev = lists.MountDevice, &point = lists.MountPoint, &fs = lists.FileSystem;
  std::vector<Mount> out;
  // Where each /dev device was listed: a host with tens of thousands of devices would
  // otherwise search the list for every line. The keys view the lines, which outlive the call.
  std::unordered_map<std::string_view, size_t> placed;
  for (const auto& l : lines) {
    // A line is kept only if one of the three whitelists matches it, so when all three whitelists
    // are empty, every line is dropped.
    if (!CheckRegexpList(l.Device, dev.WhiteList, true) && !CheckRegexpList(l.MountPoint, point.WhiteList, true) &&
        !CheckRegexpList(l.FsType, fs.WhiteList, true))
      continue;
    // A match in any one of the blacklists drops the line.
    if (!CheckRegexpList(l.Device, dev.Blacklist, false) || !CheckRegexpList(l.MountPoint, point.Blacklist, false) ||
        !CheckRegexpList(l.FsType, fs.Blacklist, false))
      continue;
    // The mount is marked "1" only when its options begin with "ro,".
    std::string ro = l.Options.starts_with("ro,") ? "1" : "0";
    if (l.Device.starts_with("/dev")) {
      // The first line for a /dev device keeps its place and its ro flag, and later lines only
      // shorten its mount point. For example, /dev/sda1 on /mnt/x and then on / gives one entry
      // with "/". Devices outside /dev may repeat.
      auto [at, fresh] = placed.try_emplace(l.Device, out.size());
      if (!fresh) {
        Mount& same = out[at->second];
        if (l.MountPoint.size() < same.MountPoint.size()) same.MountPoint = l.MountPoint;
        continue;
      }
    }
    out.push_back({l.Device, l.MountPoint, std::move(ro)});
  }
  return out;
}

DeviceUsage ComputeDeviceUsage(const std::string& device, const std::string& mountPoint, const std::string& readOnly,
                               const sys::FsStat& st) {
  DeviceUsage u;
  u.MountDevice = device;
  u.MountPoint = mountPoint;
  // Used includes reserved blocks, while free is BlocksAvail. For example, Blocks 100, BlocksFree
  // 20 and BlocksAvail 15 give 100*80/95 ≈ 84.2 used and 15.8 free.
  const uint64_t used = st.Blocks - st.BlocksFree;
  u.BlocksAll = st.Blocks * st.FragmentSize;
  u.BlocksUsed = used * st.FragmentSize;
  u.BlocksFree = st.BlocksAvail * st.FragmentSize;
  // Summed as doubles: counts near 2^64 (a FUSE daemon answers what it likes) wrap as integers.
  // 0/0 when every block is reserved: NaN, which the collector does not send.
  const double usedD = static_cast<double>(used);
  // A filesystem with no blocks is treated as full: 100 used and 0 free.
  u.BlocksUsedPercent = st.Blocks == 0 ? 100 : 100 * usedD / (usedD + static_cast<double>(st.BlocksAvail));
  u.BlocksFreePercent = 100 - u.BlocksUsedPercent;
  u.InodesAll = st.Files;
  u.InodesFree = st.FilesFree;
  u.InodesUsed = st.Files - st.FilesFree;
  u.InodesUsedPercent = st.Files == 0 ? 100 : 100 * static_cast<double>(u.InodesUsed) / static_cast<double>(st.Files);
  u.InodesFreePercent = 100 - u.InodesUsedPercent;
  double ro = 0;
  auto [p, ec] = std::from_chars(readOnly.data(), readOnly.data() + readOnly.size(), ro);
  // Anything other than a complete number, such as an empty string, gives ReadOnly 0.
  u.ReadOnly = ec == std::errc() && p == readOnly.data() + readOnly.size() ? ro : 0;
  return u;
}

DfCollector::DfCollector(std::string root, config::ConfigHolder& cfg, StatFn stat, Gauges& g)
    : root_(std::move(root)), cfg_(cfg), stat_(std::move(stat)), g_(g) {}

common::Result<std::vector<Mount>> DfCollector::ListMountPoint() {
  auto lines = sys::ReadMounts(root_);
  if (!lines.ok()) return lines.status();
  auto cfg = cfg_.Get();
  return SelectMounts(lines.value(), config::Or0(config::Or0(cfg->Collector).Filesys));
}

common::Result<DeviceUsage> DfCollector::BuildDeviceUsage(const std::string& device, const std::string& mountPoint,
                                                          const std::string& readOnly) {
  // Tags keep the escaped text; only the call needs the real path.
  auto st = stat_(root_ + sys::DecodeMountPath(mountPoint));
  if (!st.ok()) return st.status();
  return ComputeDeviceUsage(device, mountPoint, readOnly, st.value());
}

Points DfCollector::DfMetrics() {
  auto mounts = ListMountPoint();
  if (!mounts.ok()) {
    cvlog::ERROR("[funcs][DfMetrics] get disk mount point failed:", mounts.status());
    return std::nullopt;
  }
  std::vector<Point> out;
  // Values that are not finite (a 0/0 share) are neither sent nor set.
  auto add = [&](const std::vector<std::string>& tags, const std::string& metric, double v) {
    if (std::isfinite(v)) out.push_back(NewMetricValue(metric, v, kGauge, tags));
  };
  auto set = [](Gauge& g, const std::vector<std::string>& labels, double v) {
    if (std::isfinite(v)) g.Set(labels, v);
  };
  for (const auto& m : mounts.value()) {
    auto r = BuildDeviceUsage(m.Device, m.MountPoint, m.ReadOnly);
    if (!r.ok()) {
      cvlog::ERROR("[funcs][DfMetrics] collect disk capacity failed:", r.status(), m.Device, m.MountPoint);
      continue;
    }
    const DeviceUsage& u = r.value();
    // Filesystems of size 0 are skipped entirely, with neither points nor gauges.
    if (u.BlocksAll == 0) continue;
    const std::vector<std::string> tags = {
        fmt::format("device={},mount={}", TagValue(m.Device), TagValue(m.MountPoint))};
    add(tags, define::DiskUsed.Name, static_cast<double>(u.BlocksUsed));
    add(tags, define::DiskFree.Name, static_cast<double>(u.BlocksFree));
    add(tags, define::DiskUsedPercent.Name, u.BlocksUsedPercent);
    add(tags, define::DiskFreePercent.Name, u.BlocksFreePercent);
    add(tags, define::DiskFsReadOnly.Name, u.ReadOnly);
    // This continue also skips the block gauges below, so a mount without inode counts sends its
    // block points but sets no gauge.
    if (u.InodesAll == 0) continue;
    add(tags, define::DiskInodesUsed.Name, static_cast<double>(u.InodesUsed));
    add(tags, define::DiskInodesFree.Name, static_cast<double>(u.InodesFree));
    add(tags, define::DiskInodesUsedPercent.Name, u.InodesUsedPercent);
    add(tags, define::DiskInodesFreePercent.Name, u.InodesFreePercent);
    // Gauge labels use the raw device and mount point, while points carry them through TagValue.
    const std::vector<std::string> labels = {m.Device, m.MountPoint};
    set(g_.disk_df_free, labels, static_cast<double>(u.BlocksFree));
    set(g_.disk_df_used, labels, static_cast<double>(u.BlocksUsed));
    set(g_.disk_df_free_percent, labels, u.BlocksFreePercent);
    set(g_.disk_df_used_percent, labels, u.BlocksUsedPercent);
    set(g_.disk_inodes_free, labels, static_cast<double>(u.InodesFree));
    set(g_.disk_inodes_used, labels, static_cast<double>(u.InodesUsed));
    set(g_.disk_inodes_free_percent, labels, u.InodesFreePercent);
    set(g_.disk_inodes_used_percent, labels, u.InodesUsedPercent);
  }
  // The result is none instead of an empty list when no value was sent.
  if (out.empty()) return std::nullopt;
  return out;
}

Points DfMetrics() {
  // The process-wide collector has an empty root, so it reads the host's own mount table and
  // paths. It is never destroyed.
  static DfCollector* c = new DfCollector("", config::Holder());
  return c->DfMetrics();
}

}  // namespace agent::funcs
