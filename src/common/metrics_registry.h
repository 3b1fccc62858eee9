// The process-wide metrics registry: the collectables whose families the metrics route serves.
// Creating a gauge does not expose it; registering it does, at most once.
#pragma once

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <memory>
#include <mutex>
#include <vector>

namespace agent::common {

class MetricsRegistry {
 public:
  // Adds c unless it is already there; false when it was.
  bool Register(std::shared_ptr<prometheus::Collectable> c);
  // The families of every registered collectable, in registration order. Takes mu_ only to copy
  // the list.
  std::vector<prometheus::MetricFamily> Gather() const;

 private:
  mutable std::mutex mu_;  // guards items_
  std::vector<std::shared_ptr<prometheus::Collectable>> items_;
};

MetricsRegistry& DefaultRegistry();

}  // namespace agent::common
