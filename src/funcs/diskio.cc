/*
 * Keeps a short history of block-device counters and turns it into per-second disk rates.
 * UpdateDiskStats takes a reading from sys::ListDiskStats and, under the write side of dsLock_,
 * keeps each device's newest record and the one before it. IOStatsMetrics holds the read side for
 * its whole run. It filters devices through the configured white and black lists, takes the IODiff
 * differences of each pair, sets the device gauges and appends points. A device yields nothing
 * until two readings from different wall-clock seconds exist. The free functions at the end route
 * to one process-wide instance.
 */
#include "cgroup/cgroup.h"
#include "funcs/diskio.h"

#include <chrono>
#include <cmath>
#include <mutex>
#include <utility>
#include <vector>

#include "define/metrics.h"
#include "funcs/df.h"
#include "log/logger.h"

namespace agent::funcs {

namespace {

// Counters that went backwards clamp to 0 instead of wrapping: Sub(5, 9) is 0, not 2^64 - 4.
uint64_t Sub(uint64_t cur, uint64_t prev) { return cur >= prev ? cur - prev : 0; }

// Floors to whole seconds since the epoch, so readings at 12.2 s and 12.9 s both map to 12.
int64_t WholeSecond(common::Clock::Wall t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Every point goes through here: a value that is not finite is left out.
void Append(std::vector<Point>& out, const std::string& metric, double v, const std::vector<std::string>& tags) {
  if (std::isfinite(v)) out.push_back(NewMetricValue(metric, v, kGauge, tags));
}

}  // namespace

uint64_t IOReadSectors(const sys::DiskStats& c, const sys::DiskStats& p) { return Sub(c.ReadSectors, p.ReadSectors); }
uint64_t IOReadRequests(const sys::DiskStats& c, const sys::DiskStats& p) {
  return Sub(c.ReadRequests, p.ReadRequests);
}
uint64_t IOWriteRequests(const sys::DiskStats& c, const sys::DiskStats& p) {
  return Sub(c.WriteRequests, p.WriteRequests);
}
uint64_t IOWriteSectors(const sys::DiskStats& c, const sys::DiskStats& p) {
  return Sub(c.WriteSectors, p.WriteSectors);
}
uint64_t IOMsecTotal(const sys::DiskStats& c, const sys::DiskStats& p) { return Sub(c.MsecTotal, p.MsecTotal); }
uint64_t IOReadMerged(const sys::DiskStats& c, const sys::DiskStats& p) { return Sub(c.ReadMerged, p.ReadMerged); }
uint64_t IOWriteMerged(const sys::DiskStats& c, const sys::DiskStats& p) { return Sub(c.WriteMerged, p.WriteMerged); }

uint64_t IOAwait(const sys::DiskStats& c, const sys::DiskStats& p) {
  // Example: reads go 10 to 14 and writes 5 to 9, so n is 8. Read plus write milliseconds going
  // 100 to 180 give 80 / 8 = 10.
  uint64_t n = Sub(c.ReadRequests + c.WriteRequests, p.WriteRequests + p.ReadRequests);
  if (n == 0) return 0;
  return Sub(c.MsecWrite + c.MsecRead, p.MsecWrite + p.MsecRead) / n;
}

uint64_t IOTS(const sys::DiskStats& c, const sys::DiskStats& p) {
  // A zero or negative span gives 0, which makes the collector skip the device.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(c.Mono - p.Mono).count();
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

DiskIO::DiskIO(std::string root, std::string release, config::ConfigHolder& cfg, common::Clock& clock, Gauges& g)
    : root_(std::move(root)), release_(std::move(release)), cfg_(cfg), clock_(clock), g_(g) {}

common::Status DiskIO::UpdateDiskStats() {
  auto list = sys::ListDiskStats(root_, release_, clock_);
  if (!list.ok()) {
    cvlog::ERROR("[func][UpdateDiskStats] collect disk stats failed:", list.status());
    return list.status();
  }
  // The lock is taken only after the file has been read, so readers are never blocked by the read
  // itself.
  std::unique_lock lock(dsLock_);
  // A changed device count rebuilds the map, which is what drops devices that went away.
  bool rebuild = list.value().size() != diskStatsMap_.size();
  DiskStatsMap diskStatsMapTemp;
  for (sys::DiskStats& d : list.value()) {
    auto it = diskStatsMap_.find(d.Device);
    if (it == diskStatsMap_.end()) {
      // The key is copied before the record is moved into the pair, because emplace may evaluate
      // its arguments in any order.
      std::string name = d.Device;
      // A new device starts without Previous, so IODeltaLocked gives 0 for it until the next
      // accepted reading.
      it = diskStatsMap_.emplace(std::move(name), DiskStatsPair{std::move(d), std::nullopt}).first;
    } else if (WholeSecond(d.TS) != WholeSecond(it->second.Newest.TS)) {
      it->second.Previous = std::move(it->second.Newest);
      it->second.Newest = std::move(d);
    }
    // Only devices present in this reading reach the rebuilt map.
    if (rebuild) diskStatsMapTemp.insert_or_assign(it->first, it->second);
  }
  if (rebuild) diskStatsMap_ = std::move(diskStatsMapTemp);
  return common::Status::Ok();
}

DiskStatsMap DiskIO::GetDiskStats() const {
  std::shared_lock lock(dsLock_);
  return diskStatsMap_;
}

uint64_t DiskIO::IODelta(const std::string& device, IODiff fn) const {
  std::shared_lock lock(dsLock_);
  return IODeltaLocked(device, fn);
}

uint64_t DiskIO::IODeltaLocked(const std::string& device, IODiff fn) const {
  auto it = diskStatsMap_.find(device);
  // Returns 0 for an unknown device, and for a device read only once.
  if (it == diskStatsMap_.end() || !it->second.Previous) return 0;
  return fn(it->second.Newest, *it->second.Previous);
}

Points DiskIO::IOStatsMetrics() const {
  auto cfg = cfg_.Get();
  const config::BlackWhiteList& lists = config::Or0(config::Or0(cfg->Collector).Diskstats).DeviceName;

  std::vector<Point> out;
  std::shared_lock lock(dsLock_);
  for (const auto& [device, pair] : diskStatsMap_) {
    if (!CheckRegexpList(device, lists.WhiteList, true) || !CheckRegexpList(device, lists.Blacklist, false)) continue;
    uint64_t rs = IODeltaLocked(device, IOReadSectors);
    uint64_t ws = IODeltaLocked(device, IOWriteSectors);
    uint64_t use = IODeltaLocked(device, IOMsecTotal);
    uint64_t r = IODeltaLocked(device, IOReadRequests);
    uint64_t w = IODeltaLocked(device, IOWriteRequests);
    uint64_t a = IODeltaLocked(device, IOAwait);
    uint64_t rm = IODeltaLocked(device, IOReadMerged);
    uint64_t wm = IODeltaLocked(device, IOWriteMerged);
    uint64_t d = IODeltaLocked(device, IOTS);
    // Example: d = 2500 ms gives s = 2. The counts are divided by whole seconds with integer
    // division before any scaling.
    uint64_t s = d / 1000;
    if (s == 0) continue;  // also what keeps every division below finite

    // Sectors are counted as 512 bytes. For example, rs = 3001 and s = 2 give 1500 * 512 = 768000
    // bytes per second.
    double readBytes = static_cast<double>(rs / s) * 512;
    double writeBytes = static_cast<double>(ws / s) * 512;
    // Busy milliseconds over the span: use 1250 and d 2500 give 50. A busy time longer than the
    // span is capped at 100.
    double util = d < use ? 100 : 100 * static_cast<double>(use) / static_cast<double>(d);

    // Made once for the device's five gauges and eight points.
    const std::vector<std::string> label = {device};
    // The request gauges take the raw differences over the span, while the request points below
    // are divided by s.
    g_.disk_io_read_requests.Set(label, static_cast<double>(r));
    g_.disk_io_write_requests.Set(label, static_cast<double>(w));
    g_.disk_io_util.Set(label, util);
    g_.disk_io_read_bytes.Set(label, readBytes);
    g_.disk_io_Write_bytes.Set(label, writeBytes);

    const std::vector<std::string> tag = {"device=" + device};
    Append(out, define::DiskIoRead.Name, readBytes, tag);
    Append(out, define::DiskIoWrite.Name, writeBytes, tag);
    Append(out, define::DiskIoReadReq.Name, static_cast<double>(r / s), tag);
    Append(out, define::DiskIoWriteReq.Name, static_cast<double>(w / s), tag);
    Append(out, define::DiskIoWait.Name, static_cast<double>(a / s), tag);
    Append(out, define::DiskIoRrqm.Name, static_cast<double>(rm / s), tag);
    Append(out, define::DiskIoWrqm.Name, static_cast<double>(wm / s), tag);
    Append(out, define::DiskIoUtil.Name, util, tag);
  }
  // When no device produced a point, the result is an empty optional rather than an empty list.
  if (out.empty()) return std::nullopt;
  return out;
}

DiskIO& DiskIOStats() {
  // Never destroyed: the sampler and collect tasks may still use it while the process exits.
  // The release that the control-group step found at start (empty when uname failed).
  static DiskIO* stats = new DiskIO("", cgroup::ReleaseVersion(), config::Holder(), common::SystemClock());
  return *stats;
}

common::Status UpdateDiskStats() { return DiskIOStats().UpdateDiskStats(); }
DiskStatsMap GetDiskStats() { return DiskIOStats().GetDiskStats(); }
Points IOStatsMetrics() { return DiskIOStats().IOStatsMetrics(); }

}  // namespace agent::funcs
