/*
 * Keeps the two newest /proc/stat samples under a shared mutex and derives per-processor time
 * shares from them. UpdateCpuStat reads a sample and Push shifts it into slot 0. CpuMetrics copies
 * both slots and, once both are filled, sets ten gauges and emits ten points per processor line,
 * followed by four soft-interrupt counts. The free functions forward to one process-wide CpuStats.
 */
#include "funcs/cpu.h"

#include <cmath>
#include <mutex>

#include "define/metrics.h"
#include "log/logger.h"

namespace agent::funcs {

CpuPercent ComputeCpuPercent(const sys::CpuUsage& n, const sys::CpuUsage& o) {
  // Subtraction happens in uint64_t before conversion, so a Total of 0 gives NaN shares. For
  // example, Total 1000→1400 with Idle 800→1100 gives usage 100*(400-300)/400 = 25.
  const double total = static_cast<double>(n.Total - o.Total);
  auto share = [&](uint64_t newer, uint64_t older) { return 100 * static_cast<double>(newer - older) / total; };
  CpuPercent p;
  p.usage = 100 * (total - static_cast<double>(n.Idle - o.Idle)) / total;
  p.idle = share(n.Idle, o.Idle);
  // Only iowait is checked for going backwards. Any other field that goes backwards wraps to a
  // huge share, which still passes the isfinite filter in CpuMetrics.
  if (o.Iowait > n.Iowait) {
    cvlog::WARNF("[funcs][cpuIowait] procStatHistory[0].Cpu.Iowait is less than procStatHistory[1].Cpu.Iowait");
    p.iowait = 0;
  } else {
    p.iowait = share(n.Iowait, o.Iowait);
  }
  p.irq = share(n.Irq, o.Irq);
  p.softirq = share(n.SoftIrq, o.SoftIrq);
  p.user = share(n.User, o.User);
  p.nice = share(n.Nice, o.Nice);
  p.system = share(n.System, o.System);
  p.steal = share(n.Steal, o.Steal);
  p.guest = share(n.Guest, o.Guest);
  return p;
}

CpuStats::CpuStats(std::string root, Gauges& g) : root_(std::move(root)), g_(g) {}

common::Status CpuStats::UpdateCpuStat() {
  auto s = sys::CurrentProcStat(root_);
  if (!s.ok()) return s.status();
  Push(std::move(s).value());
  return common::Status::Ok();
}

void CpuStats::Push(sys::ProcStat sample) {
  std::unique_lock lock(psLock_);
  auto& [newest, older] = history_;
  // Substitution starts only once both slots are full. Until then every sample is shifted in as
  // read.
  if (newest && older) {
    for (auto& [name, rec] : sample.Cpus) {
      auto n0 = newest->Cpus.find(name);
      auto n1 = older->Cpus.find(name);
      if (n0 == newest->Cpus.end() || n1 == older->Cpus.end()) continue;
      // A processor that did not move would give 0/0; keep the last pair in which it did.
      if (n0->second.Total == rec.Total) {
        // The new sample takes slot 0's record and slot 0 takes slot 1's, so after the shift both
        // slots hold the last pair that moved. For example, older 100, newest 200 and sample 200
        // end as the pair (200, 100).
        rec = n0->second;
        n0->second = n1->second;
      }
    }
  }
  older = std::move(newest);
  newest = std::move(sample);
}

bool CpuStats::CpuPrepared() const {
  std::shared_lock lock(psLock_);
  return history_[0] && history_[1];
}

namespace {

std::optional<CpuPercent> PercentOf(const std::array<std::optional<sys::ProcStat>, 2>& h, const std::string& name) {
  if (!h[0] || !h[1]) return std::nullopt;
  auto n = h[0]->Cpus.find(name);
  auto o = h[1]->Cpus.find(name);
  if (n == h[0]->Cpus.end() || o == h[1]->Cpus.end()) return std::nullopt;
  return ComputeCpuPercent(n->second, o->second);
}

}  // namespace

std::optional<CpuPercent> CpuStats::Percent(const std::string& name) const {
  std::shared_lock lock(psLock_);
  return PercentOf(history_, name);
}

std::array<std::optional<sys::ProcStat>, 2> CpuStats::GetProcStats() const {
  std::shared_lock lock(psLock_);
  return history_;
}

Points CpuStats::CpuMetrics() {
  auto pair = GetProcStats();
  std::vector<Point> out;
  // Before two samples the result is an empty list, not none.
  if (!pair[0] || !pair[1]) return out;

  int higher50 = 0, higher70 = 0, higher85 = 0, higher90 = 0;
  out.reserve(pair[0]->Cpus.size() * 10 + 4);
  for (const auto& [name, rec] : pair[0]->Cpus) {
    // Shares are recomputed from the copied pair, so no lock is held while points are built.
    auto p = PercentOf(pair, name);
    if (!p) continue;
    const double values[] = {p->usage, p->iowait, p->irq,    p->softirq, p->idle,
                             p->user,  p->nice,   p->system, p->steal,   p->guest};
    // Beyond the NaN of a processor that never moved, no share that is not finite is sent.
    bool finite = true;
    for (double v : values) finite = finite && std::isfinite(v);
    if (!finite) {
      cvlog::ERRORF("[funcs][CpuMetrics] Value nan exist. cpu: {}, total: {} \n", name, rec.Total);
      continue;
    }
    // The aggregate "cpu" line is left out, so the counts cover single processors only.
    if (name != "cpu") {
      // Each bool adds 0 or 1, and >= means a share of exactly 50 counts.
      higher50 += p->softirq >= 50;
      higher70 += p->softirq >= 70;
      higher85 += p->softirq >= 85;
      higher90 += p->softirq >= 90;
    }
    Gauge* gauges[] = {&g_.cpu_usage, &g_.cpu_iowait, &g_.cpu_irq,    &g_.cpu_softirq, &g_.cpu_idle,
                       &g_.cpu_user,  &g_.cpu_nice,   &g_.cpu_system, &g_.cpu_steal,   &g_.cpu_guest};
    const define::Metric* rows[] = {&define::CpuUsage, &define::CpuIoWait, &define::CpuIrq,    &define::CpuSoftIrq,
                                    &define::CpuIdle,  &define::CpuUser,   &define::CpuNice,   &define::CpuSystem,
                                    &define::CpuSteal, &define::CpuGuest};
    // Made once for the line's ten gauges and ten points.
    const std::vector<std::string> label = {name};
    const std::vector<std::string> tags = {"cpu=" + name};
    for (size_t i = 0; i < std::size(values); ++i) {
      gauges[i]->Set(label, values[i]);
      out.push_back(NewMetricValue(rows[i]->Name, values[i], kGauge, tags));
    }
  }

  const std::pair<Gauge*, const define::Metric*> counts[] = {
      {&g_.cpu_softirq_higher50, &define::CpuSoftIrqHigher50},
      {&g_.cpu_softirq_higher70, &define::CpuSoftIrqHigher70},
      {&g_.cpu_softirq_higher85, &define::CpuSoftIrqHigher85},
      {&g_.cpu_softirq_higher90, &define::CpuSoftIrqHigher90},
  };
  const int n[] = {higher50, higher70, higher85, higher90};
  const std::vector<std::string> all = {"cpu"};
  // All four counts are set and sent even when they are 0, under the single label "cpu".
  for (size_t i = 0; i < std::size(counts); ++i) counts[i].first->Set(all, n[i]);
  for (size_t i = 0; i < std::size(counts); ++i) out.push_back(NewMetricValue(counts[i].second->Name, n[i], kGauge));
  return out;
}

CpuStats& CpuHistory() {
  static CpuStats* s = new CpuStats();  // never destroyed: the sampler task may outlive main
  return *s;
}

common::Status UpdateCpuStat() { return CpuHistory().UpdateCpuStat(); }
bool CpuPrepared() { return CpuHistory().CpuPrepared(); }
std::array<std::optional<sys::ProcStat>, 2> GetProcStats() { return CpuHistory().GetProcStats(); }
Points CpuMetrics() { return CpuHistory().CpuMetrics(); }

}  // namespace agent::funcs
