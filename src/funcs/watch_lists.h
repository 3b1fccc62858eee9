// The processes and ports that the heartbeat server asks the host to watch. Each list is
// replaced whole by its one writer (plugin synchronisation) and read by the collectors as a
// snapshot: a reader never sees half of a replacement, and holds no lock while it works.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "tarvik3.pb.h"

namespace agent::funcs {

template <class T>
class WatchList {
 public:
  using Snapshot = std::shared_ptr<const std::vector<T>>;

  // Replaces the whole list, also by an empty one.
  void Set(std::vector<T> items) {
    auto next = std::make_shared<const std::vector<T>>(std::move(items));
    std::lock_guard lock(mu_);
    list_ = std::move(next);
  }
  // The current list; never null.
  Snapshot Get() const {
    std::lock_guard lock(mu_);
    return list_;
  }

 private:
  mutable std::mutex mu_;  // guards list_ (the pointer, not the list it points to)
  Snapshot list_ = std::make_shared<const std::vector<T>>();
};

using MonitorProcessList = WatchList<tarvik3::MonitorProcess>;
using PortList = WatchList<uint32_t>;

// The process-wide lists, empty until the first synchronisation.
MonitorProcessList& MonitorProcesses();
PortList& Ports();

}  // namespace agent::funcs
