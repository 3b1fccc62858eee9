/*
 * Turns the output of ss, of one shell command per watched port and of the kernel's file-handle
 * files into points, setting the matching gauges as it goes. Each collector takes its runner or
 * root and its gauges as parameters, and the forms without arguments at the end bind them to
 * sys::RunShell and the real filesystem (root ""). A failed read or command is logged and gives no
 * list, except in PortMetrics, which keeps the points it already made.
 */
#include "funcs/sockets.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "common/file.h"
#include "log/logger.h"
#include "sys/sockets.h"

namespace agent::funcs {

using common::Result;

Points SocketStatSummaryMetrics(const sys::ShellFn& run, Gauges& g) {
  auto c = sys::SocketStatSummary(run);
  if (!c.ok()) {
    cvlog::FAILURE(c.status(), "[funcs][SocketStatSummaryMetrics] get ss info failed:", c.status());
    return std::nullopt;
  }
  const auto& v = c.value();
  g.tcp_connection_count.Set({"ESTAB"}, v.Estab);
  g.tcp_connection_count.Set({"TIME-WAIT"}, v.TimeWait);
  g.tcp_connection_count.Set({"CLOSE-WAIT"}, v.CloseWait);
  // The three counts go both to the gauge, one label per state, and to the points.
  return std::vector<Point>{NewMetricValue("sys.host.tcp.establish.count", v.Estab, kGauge),
                            NewMetricValue("sys.host.tcp.timewait.count", v.TimeWait, kGauge),
                            NewMetricValue("sys.host.tcp.closewait.count", v.CloseWait, kGauge)};
}

Points PortMetrics(const PortList& ports, const sys::ShellFn& run, Gauges& g) {
  std::vector<Point> out;
  const auto snapshot = ports.Get();  // held for the loop: a replacement may come meanwhile
  for (uint32_t port : *snapshot) {
    std::string line = sys::PortCmd(port);
    sys::ShellOutcome r = run(line, sys::kPortTimeout);
    if (r.timedOut) cvlog::ERRORF("[sys][PortMetrics] exec cmd:{} timeout, killed", line);
    if (!r.err.ok()) {
      cvlog::FAILUREF(r.err, "[sys][PortMetrics] exec cmd:{} failed, error:{}", line, r.err.message());
      // Break, not continue: the ports after a failing one are not tried in this collection.
      break;
    }
    // Output that does not parse counts as 0, so that port reports not alive.
    auto count = sys::ParseFloat(common::TrimSpace(r.out));
    const double n = count.ok() ? count.value() : 0;
    // The point is 1 for any nonzero count while the gauge keeps the count itself: a count of 3
    // gives 1 here and 3 there.
    out.push_back(NewMetricValue("sys.host.port.alive", n != 0 ? 1 : 0, kGauge, {fmt::format("port={}", port)}));
    g.port_alive.Set({std::to_string(port)}, n);
  }
  return out;
}

namespace {

// The first field of a file under root as a number; the two ERROR texts name the file and the
// figure.
std::optional<double> ReadFirstNumber(const std::string& root, const char* path, const char* figure) {
  // The path is appended to root, so with root "" the real /proc files are read.
  auto text = common::ToString(root + path);
  if (!text.ok()) {
    cvlog::ERRORF("[funcs][OpenFileNum] read {} failed, err: {}", path, text.status().message());
    return std::nullopt;
  }
  auto field = sys::FirstField(text.value());
  // A missing first field carries its error into v, so one check covers both failures.
  auto v = field.ok() ? sys::ParseFloat(field.value()) : Result<double>(field.status());
  if (!v.ok()) {
    cvlog::ERRORF("[funcs][OpenFileNum] {} ParseFloat error: {}", figure, v.status().message());
    return std::nullopt;
  }
  return v.value();
}

}  // namespace

Points OpenFileNum(const std::string& root, Gauges& g) {
  auto used = ReadFirstNumber(root, "/proc/sys/fs/file-nr", "open file used");
  if (!used) return std::nullopt;
  auto global = ReadFirstNumber(root, "/proc/sys/fs/file-max", "open file max global");
  if (!global) return std::nullopt;
  auto limits = common::ToString(root + "/etc/security/limits.conf");
  if (!limits.ok()) {
    cvlog::ERRORF("[funcs][OpenFileNum] read /etc/security/limits.conf failed, err: {}", limits.status().message());
    return std::nullopt;
  }
  // Falls back to file-max when limits.conf has no nofile entry; a failed search is not an error,
  // while an entry that does not parse ends with no list.
  double local = *global;
  if (auto field = sys::SearchNofileLimit(limits.value()); field.ok()) {
    auto v = sys::ParseFloat(field.value());
    if (!v.ok()) {
      cvlog::ERRORF("[funcs][OpenFileNum] open file max local ParseFloat error: {}", v.status().message());
      return std::nullopt;
    }
    local = v.value();
  }
  const double limit = std::min(*global, local);
  // This is a fraction, not a percent: used 1000, file-max 100000 and nofile 65536 give a limit of
  // 65536 and a share of about 0.0153. A limit of 0 gives infinity or NaN, which is left out
  // below.
  const double share = *used / limit;
  std::vector<Point> out;
  out.push_back(NewMetricValue("sys.host.open.file.used", *used, kGauge));
  if (std::isfinite(share)) out.push_back(NewMetricValue("sys.host.open.file.used.percent", share, kGauge));
  out.push_back(NewMetricValue("sys.host.open.file.max", limit, kGauge));
  // The gauges mirror the points, the share again only when finite.
  g.open_file_num_max.Set(limit);
  g.open_file_num_used.Set(*used);
  if (std::isfinite(share)) g.open_file_used_percent.Set(share);
  return out;
}

Points SocketStatSummaryMetrics() { return SocketStatSummaryMetrics(sys::RunShell); }
Points PortMetrics() { return PortMetrics(Ports(), sys::RunShell); }
Points OpenFileNum() { return OpenFileNum(""); }

}  // namespace agent::funcs
