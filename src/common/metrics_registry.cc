/*
 * Keeps a mutex-guarded list of shared collectables. Register appends one unless that same pointer
 * is already listed. Gather copies the list under the lock and then calls each Collect outside it,
 * joining the families in registration order.
 */
#include "common/metrics_registry.h"

#include <algorithm>

namespace agent::common {

bool MetricsRegistry::Register(std::shared_ptr<prometheus::Collectable> c) {
  std::lock_guard lock(mu_);
  // Duplicates are found by pointer equality, so two distinct objects with equal contents both
  // register.
  if (std::find(items_.begin(), items_.end(), c) != items_.end()) return false;
  items_.push_back(std::move(c));
  return true;
}

std::vector<prometheus::MetricFamily> MetricsRegistry::Gather() const {
  std::vector<std::shared_ptr<prometheus::Collectable>> items;
  {
    std::lock_guard lock(mu_);
    items = items_;
  }
  std::vector<prometheus::MetricFamily> out;
  for (const auto& c : items) {
    auto fams = c->Collect();
    out.insert(out.end(), std::make_move_iterator(fams.begin()), std::make_move_iterator(fams.end()));
  }
  return out;
}

MetricsRegistry& DefaultRegistry() {
  // Allocated once and never deleted, so the registry can still be reached while statics are torn
  // down.
  static auto* r = new MetricsRegistry();
  return *r;
}

}  // namespace agent::common
