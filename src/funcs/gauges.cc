#include "funcs/gauges.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <list>
#include <mutex>
#include <numeric>
#include <string_view>
#include <unordered_map>

#include "common/metrics_registry.h"

namespace agent::funcs {

// The library's own families find a member to remove by scanning all of them, which past the
// bound would make every new member cost the whole family; so the members are kept here, each
// found by its key and moved to the front of the order when set.
class Gauge::Members final : public prometheus::Collectable {
 public:
  Members(std::string name, std::string help, std::vector<std::string> labels, size_t maxSets)
      : name_(std::move(name)),
        help_(std::move(help)),
        labels_(std::move(labels)),
        maxSets_(std::max<size_t>(maxSets, 1)) {
    // The exposition lists a member's labels by name, as the library's families do.
    byName_.resize(labels_.size());
    std::iota(byName_.begin(), byName_.end(), size_t{0});
    std::sort(byName_.begin(), byName_.end(), [this](size_t a, size_t b) { return labels_[a] < labels_[b]; });
  }

  void SetPlain(double v) { plain_.store(v, std::memory_order_relaxed); }

  void Set(std::string key, double v) {
    std::lock_guard lock(mu_);
    if (auto it = index_.find(key); it != index_.end()) {
      it->second->value = v;
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    order_.push_front(Member{std::move(key), v});
    index_.emplace(order_.front().key, order_.begin());
    if (order_.size() <= maxSets_) return;
    index_.erase(order_.back().key);
    order_.pop_back();
  }

  void RemoveIf(const std::function<bool(const std::vector<std::string>&)>& drop) {
    std::lock_guard lock(mu_);
    for (auto it = order_.begin(); it != order_.end();) {
      if (!drop(Values(it->key))) {
        ++it;
        continue;
      }
      index_.erase(it->key);  // before the key it views goes
      it = order_.erase(it);
    }
  }

  std::vector<prometheus::MetricFamily> Collect() const override {
    prometheus::MetricFamily family;
    family.name = name_;
    family.help = help_;
    family.type = prometheus::MetricType::Gauge;
    if (labels_.empty()) {
      family.metric.emplace_back().gauge.value = plain_.load(std::memory_order_relaxed);
      return {std::move(family)};
    }
    std::lock_guard lock(mu_);
    if (order_.empty()) return {};
    family.metric.reserve(order_.size());
    for (const Member& m : order_) {
      std::vector<std::string> values = Values(m.key);
      prometheus::ClientMetric& out = family.metric.emplace_back();
      out.gauge.value = m.value;
      out.label.reserve(labels_.size());
      for (size_t i : byName_) out.label.push_back({labels_[i], std::move(values[i])});
    }
    return {std::move(family)};
  }

 private:
  struct Member {
    std::string key;  // the label values, each ended by a NUL
    double value;
  };

  // The values that made `key`. The last one takes the rest of the key, so that a NUL inside it
  // cannot split it.
  std::vector<std::string> Values(const std::string& key) const {
    std::vector<std::string> values;
    values.reserve(labels_.size());
    size_t from = 0;
    for (size_t i = 0; i + 1 < labels_.size(); ++i) {
      size_t end = key.find('\0', from);
      values.push_back(key.substr(from, end - from));
      from = end + 1;
    }
    values.push_back(key.substr(from, key.size() - 1 - from));
    return values;
  }

  const std::string name_, help_;
  const std::vector<std::string> labels_;
  std::vector<size_t> byName_;  // indices into labels_, by label name
  const size_t maxSets_;
  std::atomic<double> plain_{0};  // the value of a gauge without labels
  mutable std::mutex mu_;         // guards order_ and index_
  std::list<Member> order_;       // the most recently set first
  // Each member by its key; the view is of the member's own key, which stays where it is.
  std::unordered_map<std::string_view, std::list<Member>::iterator> index_;
};

Gauge::Gauge(std::string name, std::string help, std::vector<std::string> labels, size_t maxSets)
    : name_("sys_host_" + name), labels_(std::move(labels)),
      members_(std::make_shared<Members>(name_, std::move(help), labels_, maxSets)) {}

void Gauge::Set(double v) {
  assert(labels_.empty());
  if (labels_.empty()) members_->SetPlain(v);
}

void Gauge::Set(const std::vector<std::string>& values, double v) {
  assert(values.size() == labels_.size());
  if (labels_.empty() || values.size() != labels_.size()) return;
  std::string key;
  for (const auto& value : values) {
    key += value;
    key += '\0';
  }
  members_->Set(std::move(key), v);
}

void Gauge::RemoveIf(const std::function<bool(const std::vector<std::string>&)>& drop) {
  if (!labels_.empty()) members_->RemoveIf(drop);
}

std::shared_ptr<prometheus::Collectable> Gauge::collectable() const { return members_; }

bool Gauge::Register() { return common::DefaultRegistry().Register(members_); }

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
