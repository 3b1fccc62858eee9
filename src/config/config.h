// The agent's configuration: one JSON file decoded into GlobalConfig, shared through one holder
// whose snapshots stay valid while held. Loads install a whole new object; run-time writes of one
// field replace the object by a changed copy. Every access to the current object takes the
// holder's mutex only long enough to copy or swap a shared pointer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

namespace agent::config {

using List = std::optional<std::vector<std::string>>;  // absent and empty differ in the written form

// Field flag for visitors: never written out.
inline constexpr int kSecret = 1;

// Each struct lists its JSON keys, in written order, through Visit(v): v(key, member[, flags]).
struct PluginConfig {
  std::string Dir;   // used as a prefix of script paths, so it ends with "/"
  std::string Wget;  // address probed by the address-resolution check
  template <class V> void Visit(V&& v) { v("dir", Dir); v("wget", Wget); }
};

struct HeartbeatConfig {
  std::string Addr;  // accepted, not read
  std::string Ns;
  bool Enabled = false;  // accepted, not read
  int64_t Interval = 0;
  int64_t Timeout = 0;
  int64_t AliveInterval = 0;
  template <class V> void Visit(V&& v) {
    v("addr", Addr); v("ns", Ns); v("enabled", Enabled); v("interval", Interval);
    v("timeout", Timeout); v("alive_interval", AliveInterval);
  }
};

struct TransferConfig {
  std::string Addr;
  std::string Ns;
  std::string Gray;
  bool Enabled = false;
  int64_t Interval = 0;
  int64_t Timeout = 0;
  std::string Token;  // upload token: read from the file, never written out or logged
  template <class V> void Visit(V&& v) {
    v("addr", Addr); v("ns", Ns); v("gray", Gray); v("enabled", Enabled); v("interval", Interval);
    v("timeout", Timeout); v("token", Token, kSecret);
  }
};

struct IntervalConfig {
  int64_t Cpu = 0, Net = 0, Mem = 0, Load = 0, Diskio = 0, Agent = 0;
  template <class V> void Visit(V&& v) {
    v("cpu", Cpu); v("net", Net); v("mem", Mem); v("load", Load); v("diskio", Diskio); v("agent", Agent);
  }
};

struct LogConfig {
  std::string Logdir, Logprefix, Logsuffix;
  int64_t Logsize = 0, Logtotalsize = 0;
  std::string Loglevel;
  int64_t Logretention = 0;
  template <class V> void Visit(V&& v) {
    v("logdir", Logdir); v("logprefix", Logprefix); v("logsuffix", Logsuffix); v("logsize", Logsize);
    v("logtotalsize", Logtotalsize); v("loglevel", Loglevel); v("logretention", Logretention);
  }
};

struct LimitConfig {
  bool CpuDisable = false;
  bool MemoryDisable = false;
  double Cpu = 0;       // percent of one processor
  int32_t Memory = 0;   // MB
  template <class V> void Visit(V&& v) {
    v("cpu_disable", CpuDisable); v("memory_disable", MemoryDisable); v("cpu", Cpu); v("memory", Memory);
  }
};

struct BlackWhiteList {
  List WhiteList;
  List Blacklist;
  template <class V> void Visit(V&& v) { v("whitelist", WhiteList); v("blacklist", Blacklist); }
};

struct DiskStatsConfig {
  BlackWhiteList DeviceName;
  template <class V> void Visit(V&& v) { v("deviceName", DeviceName); }
};

struct FileSysConfig {
  BlackWhiteList FileSystem, MountDevice, MountPoint;
  template <class V> void Visit(V&& v) {
    v("fileSystem", FileSystem); v("mountDevice", MountDevice); v("mountPoint", MountPoint);
  }
};

struct CollectorConfig {
  List Ifaceprefix;
  std::optional<DiskStatsConfig> Diskstats;
  std::optional<FileSysConfig> Filesys;
  template <class V> void Visit(V&& v) { v("ifaceprefix", Ifaceprefix); v("diskstats", Diskstats); v("filesys", Filesys); }
};

struct HttpConfig {
  bool Enabled = false;
  int64_t ListenPort = 0;
  template <class V> void Visit(V&& v) { v("enabled", Enabled); v("listen_port", ListenPort); }
};

struct PackageConfig {
  int64_t Size = 0, Frequency = 0, Queuelen = 0;
  template <class V> void Visit(V&& v) { v("size", Size); v("frequency", Frequency); v("queuelen", Queuelen); }
};

struct ResenderConfig {
  bool Enabled = false;
  int64_t Splittime = 0, Retentiontime = 0;
  std::string Datadir, Datadirgray;
  template <class V> void Visit(V&& v) {
    v("enabled", Enabled); v("splittime", Splittime); v("retentiontime", Retentiontime);
    v("datadir", Datadir); v("datadirgray", Datadirgray);
  }
};

// A missing section reads as a section of zero values; it is written out as null.
struct GlobalConfig {
  std::string Ip;
  std::string Zk;
  std::optional<PluginConfig> Plugin;
  std::optional<HeartbeatConfig> Heartbeat;
  std::optional<TransferConfig> Transfer;
  std::optional<IntervalConfig> Interval;
  std::optional<LogConfig> Log;
  std::optional<LimitConfig> Limit;
  std::optional<CollectorConfig> Collector;
  std::optional<HttpConfig> Http;
  std::optional<PackageConfig> Package;
  std::optional<ResenderConfig> Resender;
  template <class V> void Visit(V&& v) {
    v("ip", Ip); v("zk", Zk); v("Plugin", Plugin); v("heartbeat", Heartbeat); v("transfer", Transfer);
    v("interval", Interval); v("log", Log); v("limit", Limit); v("collector", Collector); v("http", Http);
    v("package", Package); v("resend", Resender);
  }
};

// The section, or a section of zero values when it is missing.
template <class T>
const T& Or0(const std::optional<T>& section) {
  static const T zero{};
  return section ? *section : zero;
}

// The section to change in place, made of zero values first when it is missing. Never rebuild a
// section from a reference into the object being changed (`emplace(Or0(...))` destroys what it
// then copies from): change it here instead.
template <class T>
T& Section(std::optional<T>& section) {
  if (!section) section.emplace();
  return *section;
}

// Decodes a configuration text: keys matched exactly first, then without regard to ASCII case;
// unknown keys ignored at every level; a value of the wrong JSON type, or an `http.listen_port`
// outside 0 to 65535, fails. Error texts name keys and JSON kinds and never quote the input.
common::Result<GlobalConfig> ParseConfig(std::string_view text);

// A configuration file larger than this is refused at load, as is one that is no regular file.
inline constexpr size_t kMaxConfigBytes = size_t{16} << 20;

// The written form: keys in declared order, "Plugin" for the plugin section, missing sections and
// absent lists as null, and never the upload token.
std::string ToJson(const GlobalConfig& cfg);

// True when four dot-separated groups of 1 to 3 digits occur anywhere in the text.
bool HasAddressPattern(std::string_view text);

class ConfigHolder {
 public:
  ConfigHolder();

  // A snapshot of the current configuration.
  std::shared_ptr<const GlobalConfig> Get() const;
  // Installs a freshly loaded configuration read from `path`. A file whose `ip` is empty or holds
  // no address keeps the address that discovery found, so points never lose their endpoint.
  void Install(GlobalConfig cfg, std::string path);
  // Replaces the current object by a copy changed by `change` (one field per run-time write).
  void Update(const std::function<void(GlobalConfig&)>& change);
  // The path of the file that the last load read.
  std::string ConfigFile() const;
  // Held by a reload from its load to its logger's restart: one reload at a time, so that the
  // logger ends on the log section of the file installed last.
  std::unique_lock<std::mutex> LockReload();

  // The run-time writes.
  void SetDiscoveredIp(const std::string& ip);
  void SetZk(const std::string& zk);
  void SetTransferNs(const std::string& ns);
  void SetIntervalNet(int64_t v);
  void SetIntervalAgent(int64_t v);
  void SetTransferInterval(int64_t v);
  void SetLogRetention(int64_t v);

 private:
  void UpdateLocked(const std::function<void(GlobalConfig&)>& change);  // mu_ held
  // The one shape of a write to a field inside a section; `value` is the caller's own copy.
  template <class S, class F>
  void SetInSection(std::optional<S> GlobalConfig::*section, F S::*field, F value) {
    Update([&](GlobalConfig& c) { Section(c.*section).*field = std::move(value); });
  }

  std::mutex reload_mu_;  // taken before mu_, never while it is held
  mutable std::mutex mu_;  // guards every member below
  std::shared_ptr<const GlobalConfig> cur_;
  std::string file_;
  std::string discovered_ip_;
};

// The process-wide holder.
ConfigHolder& Holder();
// A snapshot of the process-wide configuration.
inline std::shared_ptr<const GlobalConfig> Config() { return Holder().Get(); }

// Reads, decodes and installs `path` into `holder`; the failure carries the console line to write.
common::Status TryLoadConfig(ConfigHolder& holder, const std::string& path);
// Loads into the process-wide holder; on failure writes the console line and ends the process
// with status 1. With `flag`, writes the success line.
void LoadConfig(const std::string& cfg, bool flag);

// A reload, under the holder's LockReload: loads the file of the last load again into `holder`
// (with the success line) and restarts the file logger with the new log section. The failure
// carries the console line.
common::Status TryReload(ConfigHolder& holder);

}  // namespace agent::config
