#include "funcs/process_cpu.h"

#include <algorithm>
#include <mutex>
#include <unordered_set>

#include <fmt/format.h>

#include "common/file.h"
#include "funcs/cmd_out.h"
#include "log/logger.h"
#include "sys/proc_stat.h"
#include "sys/process.h"
#include "sys/shell.h"

namespace agent::funcs {

using common::Result;
using common::Status;

void ProcessCpuTable::addProcessStat(int32_t pid, double v, uint64_t start) {
  std::unique_lock lock(GProcessCPUMapLocker);
  map_[pid] = {v, start};
}

Result<double> ProcessCpuTable::getProcessStat(int32_t pid, std::optional<uint64_t> start) const {
  {
    std::shared_lock lock(GProcessCPUMapLocker);
    auto it = map_.find(pid);
    if (it != map_.end() && (!start || it->second.start == 0 || it->second.start == *start)) return it->second.value;
  }
  cvlog::ERROR("[funcs][getProcessStat] Pid is not existed.\n");
  return Status::Error("[getProcessStat] GProcessCPUMap no this pid");
}

void ProcessCpuTable::Prune(const std::string& root) {
  std::vector<std::pair<int32_t, uint64_t>> entries;
  {
    std::shared_lock lock(GProcessCPUMapLocker);
    entries.reserve(map_.size());
    for (const auto& [pid, e] : map_) entries.emplace_back(pid, e.start);
  }
  std::vector<std::pair<int32_t, uint64_t>> stale;
  for (const auto& [pid, start] : entries) {
    auto st = sys::ReadPidStat(root, pid);
    if (!st.ok() || (start != 0 && st.value().StartTime != start)) stale.emplace_back(pid, start);
  }
  if (stale.empty()) return;
  std::unique_lock lock(GProcessCPUMapLocker);
  for (const auto& [pid, start] : stale) {
    // Stored again by the other sampler meanwhile: that entry is fresh.
    auto it = map_.find(pid);
    if (it != map_.end() && it->second.start == start) map_.erase(it);
  }
}

size_t ProcessCpuTable::size() const {
  std::shared_lock lock(GProcessCPUMapLocker);
  return map_.size();
}

ProcessCpuTable& GProcessCPUMap() {
  static auto* t = new ProcessCpuTable();  // never destroyed: samplers write it to the end
  return *t;
}

void addProcessStat(int32_t pid, double v) { GProcessCPUMap().addProcessStat(pid, v); }
Result<double> getProcessStat(int32_t pid) { return GProcessCPUMap().getProcessStat(pid); }

CpuSampler::CpuSampler(std::string root, common::Clock& clock, int64_t clkTck)
    : root_(std::move(root)), clock_(clock), clkTck_(clkTck > 0 ? static_cast<double>(clkTck) : 100) {}

std::vector<CpuSample> CpuSampler::SampleAll(const std::vector<int32_t>& pids, std::stop_token stop) {
  if (pids.empty()) return {};
  std::vector<std::optional<sys::PidStat>> first(pids.size());
  for (size_t i = 0; i < pids.size(); ++i) {
    auto st = sys::ReadPidStat(root_, pids[i]);
    if (st.ok())
      first[i] = st.value();
    else
      cvlog::ERRORF("[funcs][GetPIDCPUPercent] Get process error: {} \n", st.status().message());
  }
  std::vector<CpuSample> out(pids.size());
  // Nothing to sample: the zeros at once, as for a single process that is gone.
  if (std::none_of(first.begin(), first.end(), [](const auto& f) { return f.has_value(); })) return out;
  auto t0 = clock_.Monotonic();
  if (!clock_.SleepFor(stop, std::chrono::seconds(1))) return {};
  const double span = std::chrono::duration<double>(clock_.Monotonic() - t0).count();

  for (size_t i = 0; i < pids.size(); ++i) {
    if (!first[i]) continue;
    auto st = sys::ReadPidStat(root_, pids[i]);
    Status err = st.status();
    if (st.ok() && st.value().StartTime != first[i]->StartTime)
      err = Status::Error(fmt::format("process {} was replaced during the sample", pids[i]));
    if (!err.ok()) {
      cvlog::ERRORF("[funcs][GetPIDCPUPercent] Get process percent error: {} \n", err.message());
      continue;
    }
    const auto& a = *first[i];
    const auto& b = st.value();
    const double used = static_cast<double>(static_cast<int64_t>((b.Utime + b.Stime) - (a.Utime + a.Stime))) / clkTck_;
    out[i] = {span > 0 ? used / span * 100 : 0, b.StartTime};
  }
  return out;
}

double CpuSampler::GetPIDCPUPercent(int32_t pid, std::stop_token stop) {
  auto r = SampleAll({pid}, stop);
  return r.empty() ? 0 : r[0].percent;
}

std::vector<int32_t> PsPids(std::string_view psOut, std::string_view name) {
  std::vector<int32_t> out;
  std::unordered_set<int32_t> seen;
  common::LineViews lines(psOut);
  std::vector<std::string_view> f;
  for (std::string_view line; lines.Next(&line);) {
    if (line.find(name) == std::string_view::npos) continue;
    sys::Fields(line, f);
    if (f.size() < 4) continue;
    // The pid goes into a /proc path: digits only, where a plain number parse would also take
    // a sign.
    Status err;
    uint64_t v = 0;
    if (!sys::IsDecimal(f[1])) {
      err = Status::Error(fmt::format("parsing \"{}\": invalid syntax", f[1]));
    } else if (auto p = sys::ParseUint(f[1]); !p.ok() || p.value() > INT32_MAX) {
      err = Status::Error(fmt::format("parsing \"{}\": value out of range", f[1]));
    } else {
      v = p.value();
    }
    if (!err.ok()) {
      cvlog::ERROR("[funcs][ProcessMetrics] strconv.Atoi failed:", err);
      continue;
    }
    int32_t pid = static_cast<int32_t>(v);
    if (seen.insert(pid).second) out.push_back(pid);
  }
  return out;
}

ProcessSamplers::ProcessSamplers(CpuSampler& sampler, ProcessCpuTable& table, MonitorProcessList& watched,
                                 std::string root, CmdOut cmdOut)
    : sampler_(sampler), table_(table), watched_(watched), root_(std::move(root)), cmdOut_(std::move(cmdOut)) {}

void ProcessSamplers::UpdateCommonProcessStat(std::stop_token stop) {
  auto watched = watched_.Get();
  // Nothing is watched until the first synchronisation: no "ps aux" every pass for nothing.
  if (!watched->empty()) {
    auto out = cmdOut_("ps aux");
    if (!out.ok()) return;
    std::vector<int32_t> pids;
    std::unordered_set<int32_t> seen;
    for (const auto& p : *watched)
      for (int32_t pid : PsPids(out.value(), p.processname()))
        if (seen.insert(pid).second) pids.push_back(pid);
    // One window for all: a name with hundreds of processes costs one second, not hundreds.
    auto samples = sampler_.SampleAll(pids, stop);
    if (samples.empty() && !pids.empty()) return;  // stopped
    for (size_t i = 0; i < pids.size(); ++i) table_.addProcessStat(pids[i], samples[i].percent, samples[i].start);
  }
  table_.Prune(root_);
}

void ProcessSamplers::UpdateProcessStat(std::stop_token stop) {
  // The agent as the mount names it, which is how the table's readers look it up: under a /proc
  // of another pid namespace getpid() names some other process. A mount that does not show the
  // agent has no figures of it, which the agent's collector reports.
  const auto own = sys::OwnPid(root_);
  std::vector<int32_t> pids;
  if (own.ok()) pids.push_back(own.value());
  if (updaterPid) {
    if (auto pid = updaterPid(); pid.ok() && (!own.ok() || pid.value() != own.value())) pids.push_back(pid.value());
  }
  // The agent and the updater share one window: one second per pass, not two.
  auto s = sampler_.SampleAll(pids, stop);
  if (s.size() != pids.size()) return;  // stopped
  for (size_t i = 0; i < pids.size(); ++i) {
    const bool agent = own.ok() && i == 0;
    table_.addProcessStat(pids[i], agent ? std::max(0.0, s[i].percent) : s[i].percent, s[i].start);
  }
  table_.Prune(root_);
}

ProcessSamplers& Samplers() {
  static auto* cpu = new CpuSampler();
  static auto* s = new ProcessSamplers(*cpu, GProcessCPUMap(), MonitorProcesses(), "", getCmdOutBytes);
  return *s;
}

void UpdateCommonProcessStat(std::stop_token stop) { Samplers().UpdateCommonProcessStat(stop); }
void UpdateProcessStat(std::stop_token stop) { Samplers().UpdateProcessStat(stop); }

}  // namespace agent::funcs
