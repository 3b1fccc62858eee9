#include "funcs/gauges.h"

#include <cassert>
#include <map>

#include "common/metrics_registry.h"

namespace agent::funcs {

Gauge::Gauge(std::string name, std::string help, std::vector<std::string> labels)
    : name_("sys_host_" + name), labels_(std::move(labels)), reg_(std::make_shared<prometheus::Registry>()) {
  family_ = &prometheus::BuildGauge().Name(name_).Help(std::move(help)).Register(*reg_);
  if (labels_.empty()) plain_ = &family_->Add({});
}

void Gauge::Set(double v) {
  assert(plain_ != nullptr);
  if (plain_) plain_->Set(v);
}

void Gauge::Set(const std::vector<std::string>& values, double v) {
  assert(values.size() == labels_.size());
  if (values.size() != labels_.size()) return;
  std::string key;
  for (const auto& value : values) {
    key += value;
    key += '\0';
  }
  {
    std::shared_lock lock(members_mu_);
    auto it = members_.find(key);
    if (it != members_.end()) {
      it->second->Set(v);
      return;
    }
  }
  std::map<std::string, std::string> labels;
  for (size_t i = 0; i < labels_.size(); ++i) labels.emplace(labels_[i], values[i]);
  // Added and set under the lock: a removal in between would leave the pointer dangling.
  std::unique_lock lock(members_mu_);
  prometheus::Gauge& member = family_->Add(labels);
  member.Set(v);
  members_.emplace(std::move(key), &member);
}

void Gauge::RemoveIf(const std::function<bool(const std::vector<std::string>&)>& drop) {
  std::unique_lock lock(members_mu_);
  std::vector<std::string> values;
  for (auto it = members_.begin(); it != members_.end();) {
    // The last value takes the rest of the key, so that a NUL inside it cannot split it.
    values.clear();
    size_t from = 0;
    for (size_t i = 0; i + 1 < labels_.size(); ++i) {
      size_t end = it->first.find('\0', from);
      values.push_back(it->first.substr(from, end - from));
      from = end + 1;
    }
    values.push_back(it->first.substr(from, it->first.size() - 1 - from));
    if (!drop(values)) {
      ++it;
      continue;
    }
    family_->Remove(it->second);
    it = members_.erase(it);
  }
}

bool Gauge::Register() { return common::DefaultRegistry().Register(reg_); }

namespace {

Gauges* Make() {
  auto* g = new Gauges();  // never destroyed: collect tasks set gauges until the process ends
  // Shown from the start; the memory gauges join on the memory collector's first reading and
  // the rest stay local.
  for (Gauge* x : {&g->cpu_usage, &g->cpu_iowait, &g->cpu_irq, &g->cpu_softirq, &g->cpu_idle, &g->cpu_user,
                   &g->cpu_nice, &g->cpu_system, &g->cpu_steal, &g->cpu_guest, &g->disk_io_read_requests,
                   &g->disk_io_write_requests, &g->disk_io_util, &g->disk_df_free, &g->disk_df_used,
                   &g->disk_df_free_percent, &g->disk_df_used_percent, &g->disk_inodes_free, &g->disk_inodes_used,
                   &g->disk_inodes_free_percent, &g->disk_inodes_used_percent, &g->disk_io_read_bytes,
                   &g->disk_io_Write_bytes, &g->net_in_bytes, &g->net_out_bytes, &g->net_in_percent,
                   &g->net_out_percent, &g->loadavg1min, &g->loadavg5min, &g->loadavg15min,
                   &g->plugin_current_latency, &g->plugin_max_latency, &g->plugin_fail_num, &g->process_alive})
    x->Register();
  return g;
}

}  // namespace

Gauges& G() {
  static Gauges* g = Make();
  return *g;
}

}  // namespace agent::funcs
