#include "funcs/net.h"

#include <chrono>
#include <cmath>
#include <mutex>
#include <utility>
#include <vector>

#include "log/logger.h"

namespace agent::funcs {

namespace {

// The kernel's counters are unsigned; ours never go below 0, so the difference of two of them
// fits 64 unsigned bits without overflow.
uint64_t Sub(int64_t cur, int64_t prev) {
  return cur >= prev ? static_cast<uint64_t>(cur) - static_cast<uint64_t>(prev) : 0;
}

// Every point and gauge goes through these: a value that is not finite (a span of 0 s) is left out.
void Append(std::vector<Point>& out, const char* metric, double v, const std::vector<std::string>& tags) {
  if (std::isfinite(v)) out.push_back(NewMetricValue(metric, v, kGauge, tags));
}
void SetFinite(Gauge& g, const std::vector<std::string>& label, double v) {
  if (std::isfinite(v)) g.Set(label, v);
}

// dropped × 100 / packets, truncated; 0 without packets. The product is taken in 128 bits.
double DroppedPercent(uint64_t dropped, uint64_t packets) {
  if (packets == 0) return 0;
  return static_cast<double>(static_cast<unsigned __int128>(dropped) * 100 / packets);
}

}  // namespace

uint64_t NetInBytes(const sys::NetIf& c, const sys::NetIf& p) { return Sub(c.InBytes, p.InBytes); }
uint64_t NetOutBytes(const sys::NetIf& c, const sys::NetIf& p) { return Sub(c.OutBytes, p.OutBytes); }
uint64_t NetInPackages(const sys::NetIf& c, const sys::NetIf& p) { return Sub(c.InPackages, p.InPackages); }
uint64_t NetOutPackages(const sys::NetIf& c, const sys::NetIf& p) { return Sub(c.OutPackages, p.OutPackages); }
uint64_t NetInDropped(const sys::NetIf& c, const sys::NetIf& p) { return Sub(c.InDropped, p.InDropped); }
uint64_t NetOutDropped(const sys::NetIf& c, const sys::NetIf& p) { return Sub(c.OutDropped, p.OutDropped); }
uint64_t NetInErrors(const sys::NetIf& c, const sys::NetIf& p) { return Sub(c.InErrors, p.InErrors); }
uint64_t NetOutErrors(const sys::NetIf& c, const sys::NetIf& p) { return Sub(c.OutErrors, p.OutErrors); }

uint64_t NetTS(const sys::NetIf& c, const sys::NetIf& p) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(c.Mono - p.Mono).count();
  return s > 0 ? static_cast<uint64_t>(s) : 0;
}

NetStats::NetStats(std::string root, config::ConfigHolder& cfg, common::Clock& clock, Gauges& g)
    : root_(std::move(root)), cfg_(cfg), clock_(clock), g_(g) {}

common::Status NetStats::UpdateIfStats() {
  // The snapshot is held while its prefix list is read: a reload may replace it meanwhile.
  static const std::vector<std::string> none;
  auto cfg = cfg_.Get();
  const config::List& prefixes = config::Or0(cfg->Collector).Ifaceprefix;
  auto list = sys::NetIfs(root_, prefixes ? *prefixes : none, clock_);
  if (!list.ok()) {
    cvlog::ERROR("[funcs][UpdateIfStats] collect iface stats failed:", list.status());
    return list.status();
  }
  std::unique_lock lock(isLock_);
  for (sys::NetIf& n : list.value()) {
    auto it = ifaceStatsMap_.find(n.Iface);
    if (it == ifaceStatsMap_.end()) {
      std::string name = n.Iface;
      ifaceStatsMap_.emplace(std::move(name), NetIfPair{std::move(n), std::nullopt});
    } else {
      it->second.Previous = std::move(it->second.Newest);
      it->second.Newest = std::move(n);
    }
  }
  return common::Status::Ok();
}

uint64_t NetStats::NetDelta(const std::string& iface, NetDiff fn) const {
  std::shared_lock lock(isLock_);
  return NetDeltaLocked(iface, fn);
}

uint64_t NetStats::NetDeltaLocked(const std::string& iface, NetDiff fn) const {
  auto it = ifaceStatsMap_.find(iface);
  if (it == ifaceStatsMap_.end() || !it->second.Previous) return 0;
  return fn(it->second.Newest, *it->second.Previous);
}

Points NetStats::NetMetrics() const {
  std::vector<Point> out;
  std::shared_lock lock(isLock_);
  for (const auto& [iface, pair] : ifaceStatsMap_) {
    if (!pair.Previous) continue;
    auto delta = [&](NetDiff fn) { return static_cast<double>(NetDeltaLocked(iface, fn)); };
    uint64_t inPackets = NetDeltaLocked(iface, NetInPackages);
    uint64_t outPackets = NetDeltaLocked(iface, NetOutPackages);
    uint64_t inDropped = NetDeltaLocked(iface, NetInDropped);
    uint64_t outDropped = NetDeltaLocked(iface, NetOutDropped);
    // Bytes that went backwards give no utilisation either, rather than a negative one.
    double dIn = NetDeltaLocked(iface, NetInBytes) ? pair.Newest.InPercent - pair.Previous->InPercent : 0;
    double dOut = NetDeltaLocked(iface, NetOutBytes) ? pair.Newest.OutPercent - pair.Previous->OutPercent : 0;
    // A span of 0 s makes every rate below infinite or NaN; Append and SetFinite drop those.
    double t = static_cast<double>(NetDeltaLocked(iface, NetTS));
    double inBytes = delta(NetInBytes) / t;
    double outBytes = delta(NetOutBytes) / t;

    // Made once for the interface's points and gauges.
    const std::vector<std::string> tag = {"iface=" + iface};
    const std::vector<std::string> label = {iface};
    Append(out, "sys.host.net.in.bytes", inBytes, tag);
    Append(out, "sys.host.net.out.bytes", outBytes, tag);
    Append(out, "sys.host.net.in.packets", static_cast<double>(inPackets) / t, tag);
    Append(out, "sys.host.net.out.packets", static_cast<double>(outPackets) / t, tag);
    Append(out, "sys.host.net.in.errors", delta(NetInErrors) / t, tag);
    Append(out, "sys.host.net.out.errors", delta(NetOutErrors) / t, tag);
    Append(out, "sys.host.net.in.dropped", static_cast<double>(inDropped), tag);
    Append(out, "sys.host.net.out.dropped", static_cast<double>(outDropped), tag);
    if (iface.find("vent") == std::string::npos) {
      Append(out, "sys.host.net.in.percent", dIn / t, tag);
      Append(out, "sys.host.net.out.percent", dOut / t, tag);
    }
    Append(out, "sys.host.net.in.dropped.percent", DroppedPercent(inDropped, inPackets), tag);
    Append(out, "sys.host.net.out.dropped.percent", DroppedPercent(outDropped, outPackets), tag);

    SetFinite(g_.net_in_bytes, label, inBytes);
    SetFinite(g_.net_out_bytes, label, outBytes);
    SetFinite(g_.net_in_percent, label, dIn / t);
    SetFinite(g_.net_out_percent, label, dOut / t);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

NetStats& IfStats() {
  // Never destroyed: the sampler and collect tasks may still use it while the process exits.
  static NetStats* stats = new NetStats("", config::Holder(), common::SystemClock());
  return *stats;
}

common::Status UpdateIfStats() { return IfStats().UpdateIfStats(); }
Points NetMetrics() { return IfStats().NetMetrics(); }

}  // namespace agent::funcs
