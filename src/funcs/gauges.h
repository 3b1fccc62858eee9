// The local gauges: the latest values of the collectors, kept for the metrics route. Each is
// created with the process and exposed only once registered with the default registry.
// Setting a value is safe from any task.
#pragma once

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace agent::funcs {

// The most combinations of label values one gauge vector holds: far above the devices, mounts,
// interfaces and watched processes of a real host, so there a member stays once set. Past it the
// least recently set member goes, so a pass that sets at most this many keeps all of its own,
// and mounts or pids that come and go do not grow the agent or the metrics answer without end.
inline constexpr size_t kMaxGaugeSets = 10000;
// The same for the top-process vectors, whose pids change with every pass on a busy host.
inline constexpr size_t kMaxTopGaugeSets = 100;

// One gauge family, named "sys_host_<name>": a plain gauge (no label names) that reads 0 from
// the start, or a vector whose members appear when first set.
class Gauge {
 public:
  // A vector holds at most maxSets members (at least 1).
  Gauge(std::string name, std::string help, std::vector<std::string> labels = {}, size_t maxSets = kMaxGaugeSets);
  Gauge(const Gauge&) = delete;
  Gauge& operator=(const Gauge&) = delete;

  void Set(double v);  // plain gauge
  // Vector: the values in the order of the label names; past the bound, drops the member set
  // least recently. One lookup, no scan of the members.
  void Set(const std::vector<std::string>& values, double v);
  // Vector: removes every member whose label values `drop` accepts, so that it leaves the
  // exposition; `drop` is called under the members' lock and must not use this gauge.
  void RemoveIf(const std::function<bool(const std::vector<std::string>&)>& drop);

  const std::string& name() const { return name_; }  // the exposed name
  const std::vector<std::string>& labels() const { return labels_; }
  // Exposes the gauge; false when it already was.
  bool Register();
  // The gauge's own collectable, for tests and the registry: one family, none for a vector
  // without members.
  std::shared_ptr<prometheus::Collectable> collectable() const;

 private:
  class Members;  // the values and the order of their sets, behind a lock of its own
  std::string name_;
  std::vector<std::string> labels_;
  std::shared_ptr<Members> members_;
};

struct Gauges {
  // processor
  Gauge cpu_usage{"cpu_usage", "node cpu usage", {"cpu"}};
  Gauge cpu_iowait{"cpu_iowait", "node cpu iowait", {"cpu"}};
  Gauge cpu_irq{"cpu_irq", "node cpu irq", {"cpu"}};
  Gauge cpu_softirq{"cpu_softirq", "node cpu softirq", {"cpu"}};
  Gauge cpu_softirq_higher50{"cpu_softirq_higher50", "node cpu softirq higher 50", {"cpu"}};
  Gauge cpu_softirq_higher70{"cpu_softirq_higher70", "node cpu softirq higher 70", {"cpu"}};
  Gauge cpu_softirq_higher85{"cpu_softirq_higher85", "node cpu softirq higher 85", {"cpu"}};
  Gauge cpu_softirq_higher90{"cpu_softirq_higher90", "node cpu softirq higher 90", {"cpu"}};
  Gauge cpu_idle{"cpu_idle", "node cpu idle", {"cpu"}};
  Gauge cpu_user{"cpu_user", "node cpu user", {"cpu"}};
  Gauge cpu_nice{"cpu_nice", "node cpu nice", {"cpu"}};
  Gauge cpu_system{"cpu_system", "node cpu system", {"cpu"}};
  Gauge cpu_steal{"cpu_steal", "node cpu steal", {"cpu"}};
  Gauge cpu_guest{"cpu_guest", "node cpu guest", {"cpu"}};
  // memory, in kB and per cent
  Gauge memory_used{"memory_used", "node memory used"};
  Gauge memory_free{"memory_free", "node memory free"};
  Gauge memory_used_percent{"memory_used_percent", "node memory used percent"};
  Gauge memory_free_percent{"memory_free_percent", "node memory free percent"};
  // disk input/output
  Gauge disk_io_read_requests{"disk_io_read_requests", "node disk read iops", {"device"}};
  Gauge disk_io_write_requests{"disk_io_write_requests", "node disk write iops", {"device"}};
  Gauge disk_io_util{"disk_io_util", "node disk io util", {"device"}};
  // file systems
  Gauge disk_df_free{"disk_df_free", "node disk df free", {"device", "mount"}};
  Gauge disk_df_used{"disk_df_used", "node disk df used", {"device", "mount"}};
  Gauge disk_df_free_percent{"disk_df_free_percent", "node disk df free percent", {"device", "mount"}};
  Gauge disk_df_used_percent{"disk_df_used_percent", "node disk df used percent", {"device", "mount"}};
  Gauge disk_inodes_free{"disk_inodes_free", "node disk inodes free", {"device", "mount"}};
  Gauge disk_inodes_used{"disk_inodes_used", "node disk inodes used", {"device", "mount"}};
  Gauge disk_inodes_free_percent{"disk_inodes_free_percent", "node disk inodes free percent", {"device", "mount"}};
  Gauge disk_inodes_used_percent{"disk_inodes_used_percent", "node disk inodes used percent", {"device", "mount"}};
  Gauge disk_io_read_bytes{"disk_io_read_bytes", "node disk io read bytes", {"device"}};
  Gauge disk_io_Write_bytes{"disk_io_Write_bytes", "node disk io write bytes", {"device"}};
  // network
  Gauge net_in_bytes{"net_in_bytes", "node net in bytes", {"iface"}};
  Gauge net_out_bytes{"net_out_bytes", "node net out bytes", {"iface"}};
  Gauge net_in_percent{"net_in_percent", "node net in percent", {"iface"}};
  Gauge net_out_percent{"net_out_percent", "node net out percent", {"iface"}};
  // load
  Gauge loadavg1min{"loadavg1min", "node load avg 1 min"};
  Gauge loadavg5min{"loadavg5min", "node load avg 5 min"};
  Gauge loadavg15min{"loadavg15min", "node load avg 15 min"};
  // plugins
  Gauge plugin_current_latency{"plugin_current_latency", "node plugin current latency", {"plugin"}};
  Gauge plugin_max_latency{"plugin_max_latency", "node plugin max latency", {"plugin"}};
  Gauge plugin_fail_num{"plugin_fail_num", "node plugin fail number", {"plugin"}};
  // watched and top processes
  Gauge process_cpu_usage{"process_cpu_usage", "", {"process", "pid"}};
  Gauge process_memory_usage{"process_memory_usage", "", {"process", "pid"}};
  Gauge process_open_file{"process_open_file", "", {"process", "pid"}};
  Gauge process_etime{"process_etime", "", {"process", "pid"}};
  Gauge process_rss{"process_rss", "", {"process", "pid"}};
  Gauge process_alive{"process_alive", "", {"process", "pid"}};
  Gauge top_process_cpu{"top_process_cpu", "", {"process", "pid"}, kMaxTopGaugeSets};
  Gauge top_process_memory{"top_process_memory", "", {"process", "pid"}, kMaxTopGaugeSets};
  Gauge top_process_open_file_num{"top_process_open_file_num", "", {"process", "pid"}, kMaxTopGaugeSets};
  // ports and sockets
  Gauge port_alive{"port_alive", "", {"port"}};
  Gauge tcp_connection_count{"tcp_connection_count", "", {"status"}};
  // the agent itself
  Gauge agent_status{"agent_status", "", {"item"}};
  Gauge agent_address_resolution{"agent_address_resolution", ""};
  Gauge agent_retry{"agent_retry", ""};
  Gauge agent_retry_gray{"agent_retry_gray", ""};
  Gauge agent_update_status{"agent_update_status", "", {"item"}};
  // kernel log, resend data, open files
  Gauge kernel_log{"kernel_log", "", {"type"}};
  Gauge fill_data_volume{"fill_data_volume", ""};
  Gauge open_file_num_used{"open_file_num_used", "open file number now"};
  Gauge open_file_used_percent{"open_file_used_percent", "open file number used percent"};
  Gauge open_file_num_max{"open_file_num_max", "open file number max"};
};

// The process-wide gauges, created on first use; the first use also exposes the fixed
// selection that the metrics route shows from the start.
Gauges& G();

}  // namespace agent::funcs
