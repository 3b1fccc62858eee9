#include "cron/plugins.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <vector>

#include "common/console.h"
#include "common/duration.h"
#include "common/file.h"
#include "common/task.h"
#include "log/logger.h"
#include "plugins/runner.h"
#include "upstream/heartbeat.h"

namespace agent::cron {

namespace {

bool Named(const tarvik3::MonitorItemsResponse& answer, const std::string& entry) {
  for (const auto& item : answer.monitoritems())
    if (item.scriptname().find(entry) != std::string::npos) return true;
  return false;
}

void StdoutLine(const std::string& line) { common::ConsoleOut(line); }

}  // namespace

std::chrono::seconds PluginsPause(const config::GlobalConfig& cfg) {
  int64_t s = config::Or0(cfg.Heartbeat).Interval;
  return common::Seconds(s < 1 ? DEFAULTHBS : s);
}

plugins::PluginTable::Map PluginMap(const tarvik3::MonitorItemsResponse& answer) {
  plugins::PluginTable::Map m;
  for (const auto& item : answer.monitoritems())
    if (!item.scriptmd5().empty()) m.insert_or_assign(item.scriptmd5(), item);
  return m;
}

void syncMinePlugins(std::stop_token stop, SyncEnv& env) {
  // Read once: a reload does not change the pace of a running job.
  const std::chrono::seconds pause = PluginsPause(*env.cfg->Get());
  while (env.clock->SleepFor(stop, pause)) {
    auto cfg = env.cfg->Get();
    auto got = env.mine(cfg->Ip);
    if (!got.ok()) continue;  // the call logged why
    const tarvik3::MonitorItemsResponse& answer = got.value();

    env.processes->Set({answer.monitorprocesses().begin(), answer.monitorprocesses().end()});
    env.ports->Set({answer.monitorports().begin(), answer.monitorports().end()});

    const std::string dir = config::Or0(cfg->Plugin).Dir;
    if (dir.empty()) {
      // The clean-up list would be the working directory.
      cvlog::ERROR("[cron][syncMinePlugins] plugin.dir is not set, plugin files are not cleaned up");
    } else if (common::Status own = common::CheckAgentDir(dir); !own.ok()) {
      // Another user's folder, or one reached through another user's link: what stands there is
      // theirs to choose, and so would be what the removals reach.
      cvlog::ERRORF("[cron][syncMinePlugins] Refused plugin dir: {}, err: {}, plugin files are not cleaned up",
                    cvlog::PeerText(dir), cvlog::PeerText(own.message()));
    } else {
      // Listed and cleaned through the folder's own descriptor, so every removal stays in the
      // folder that was checked and never goes through a link. The links on the way to it, its
      // own included, passed the check: only root and the agent's user can change them.
      const common::UniqueFd dfd = common::OpenDir(dir);
      auto names = dfd ? common::ListDirAt(dfd.get(), dir) : common::ErrnoStatus("open", dir);
      if (!names.ok()) {
        env.out("[cron][syncMinePlugins] Read dir error: " + dir + "\n");
        return;
      }
      for (const auto& n : names.value()) {
        if (Named(answer, n)) continue;
        // A file or a link itself, else an empty folder.
        bool removed = ::unlinkat(dfd.get(), n.c_str(), 0) == 0 ||
                       (errno == EISDIR && ::unlinkat(dfd.get(), n.c_str(), AT_REMOVEDIR) == 0);
        env.out(std::string(removed ? "[cron][syncMinePlugins] Succeed to delete file: "
                                    : "[cron][syncMinePlugins] Fail to delete file: ") +
                n + "\n");
      }
    }

    if (answer.monitoritems_size() > 0) {
      plugins::PluginTable::Map next = PluginMap(answer);
      env.table->DelNoUsePlugins(next);
      env.table->AddNewPlugins(next);
    } else {
      cvlog::INFO("[cron][syncMinePlugins] mine plugins is null,clear all plugins");
      env.table->ClearAllPlugins();
    }
  }
}

void ExportPluginGauges(const plugins::PluginStats& stats, funcs::Gauges& gauges) {
  auto copy = [](funcs::Gauge& gauge, const plugins::FigureMap& figures) {
    for (const auto& [name, v] : figures) gauge.Set({"plugin=" + name}, static_cast<double>(v));
    // A script that the bound pushed out of the table leaves the exposition too.
    gauge.RemoveIf([&figures](const std::vector<std::string>& values) {
      constexpr std::string_view kPrefix = "plugin=";
      const std::string& label = values.at(0);
      return !label.starts_with(kPrefix) || !figures.count(label.substr(kPrefix.size()));
    });
  };
  copy(gauges.plugin_current_latency, stats.GetCurrentLatencyMap());
  copy(gauges.plugin_max_latency, stats.GetMaxLantencyMap());
  copy(gauges.plugin_fail_num, stats.GetFailedNumMap());
}

void pluginsToPrometheus(std::stop_token stop, config::ConfigHolder& cfg, common::Clock& clock,
                         const plugins::PluginStats& stats, funcs::Gauges& gauges) {
  const std::chrono::seconds pause = PluginsPause(*cfg.Get());
  do ExportPluginGauges(stats, gauges);
  while (clock.SleepFor(stop, pause));
}

void SyncMinePlugins() {
  common::Go("syncMinePlugins", [](std::stop_token stop) {
    // Lives as long as the process: the plugin tasks run to the end.
    static auto* table = new plugins::PluginTable(
        common::SystemClock(),
        [](const tarvik3::MonitorItem& item) { plugins::PluginRun(item, plugins::ProductionRunEnv()); },
        &plugins::Stats());
    SyncEnv env;
    env.cfg = &config::Holder();
    env.clock = &common::SystemClock();
    env.table = table;
    env.processes = &funcs::MonitorProcesses();
    env.ports = &funcs::Ports();
    env.mine = [](const std::string& ip) { return upstream::MinePlugins(ip); };
    env.out = StdoutLine;
    syncMinePlugins(stop, env);
  });
  common::Go("pluginsToPrometheus", [](std::stop_token stop) {
    pluginsToPrometheus(stop, config::Holder(), common::SystemClock(), plugins::Stats(), funcs::G());
  });
}

}  // namespace agent::cron
