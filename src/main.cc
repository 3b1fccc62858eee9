// The agent's entry point: options, configuration, logger, then every long-running part in a
// fixed order; then the wait for a stop signal.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/lifecycle.h"
#include "cgroup/cgroup.h"
#include "app/options.h"
#include "cache/deps.h"
#include "cache/queue.h"
#include "cache/replay.h"
#include "cache/resend.h"
#include "common/console.h"
#include "common/stop.h"
#include "common/task.h"
#include "config/config.h"
#include "config/local_ip.h"
#include "cron/clean_log.h"
#include "cron/collect.h"
#include "cron/heartbeat.h"
#include "cron/history.h"
#include "cron/plugins.h"
#include "funcs/agent.h"
#include "funcs/gauges.h"
#include "funcs/mappers.h"
#include "funcs/update.h"
#include "http/metrics.h"
#include "http/relay.h"
#include "http/routes.h"
#include "http/server.h"
#include "log/logger.h"
#include "nameservice/fetch.h"
#include "proto/registry.h"
#include "sys/cmd.h"
#include "sys/meminfo.h"
#include "upstream/pool.h"

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The queue once it exists, for the stop. Published before its tasks start and read by the stop
// after it has set the stop mark; the start-up thread looks at the mark after publishing, so
// that either the stop writes the queue or start-up holds before the queue takes anything.
std::atomic<agent::cache::ReceiveData*> g_queue{nullptr};

// The stop's steps, at any point of start-up or after it, for a stop signal (status 0) and for
// every exit that a failure orders (a reload, the log's restart, the local API's listener, the
// address discovery's repeat): whatever has started by now stops within the bound.
void StopSteps(int status) {
  using namespace agent;
  // An end that a failure orders has no stop line before this: its bound is armed here.
  app::EndAtTheStopBound();
  const auto begin = common::StopBegan();
  const auto deadline = begin + app::kStopBound - app::kStopLastLines;
  cache::ReceiveData* queue = g_queue.load();
  // Side by side: the queue's points go to the resend files, and every command still running
  // ends, since nothing the agent started may outlive it (a plugin's output goes out through
  // the plugin task, not the queue, so neither waits for the other). Without threads they run
  // one after the other, commands first: their end is a list of signals and a short wait, and
  // it lets the passes that wait on them hand over before the queue is written.
  std::vector<std::function<void()>> steps;
  steps.push_back([] { sys::StopCommands(app::kStopCommandGrace); });
  if (queue)
    steps.push_back([queue, begin] { queue->StopAndSpill(begin + app::kStopSendGrace, begin + app::kStopLateGrace); });
  const bool done = app::RunStopSteps(std::move(steps), deadline);
  const int64_t held = queue ? queue->Held() : 0;
  if (!done) CONSOLE("[main] stop not done in {} s, {} points dropped", app::kStopBound.count(), held);
  // What the console's writer still holds goes out, or is dropped and counted, before the count
  // is logged; it leaves the log file its time.
  common::ConsoleFlush(begin + app::kStopBound - 3 * common::kConsoleBound);
  // The lines still queued for the log file, in what time is left but for the last console line.
  app::RunStopSteps({[done, held] {
                      auto logger = cvlog::Glogger();
                      if (!logger) return;
                      if (!done)
                        cvlog::WARNF("[main] stop not done in {} s, {} points dropped", app::kStopBound.count(), held);
                      if (const int64_t lost = common::ConsoleDropped(); lost > 0)
                        cvlog::WARNF("[main] {} console lines dropped, not taken within {} ms", lost,
                                     common::kConsoleBound.count());
                      logger->Stop();
                    }},
                    begin + app::kStopBound - 2 * common::kConsoleBound);
  if (status == 0) CONSOLE("[main] stopping agent ok");
}

// Until they are taken, a stop signal waits: one sent at launch is a stop like any other. From
// the executable's pre-initialisation array, which runs before any shared library's initialiser,
// since those take time too (up to a second or more on a loaded host).
void BlockStopSignalsAtLoad(int, char**, char**) { agent::app::BlockStopSignals(); }
__attribute__((section(".preinit_array"), used)) void (*const kBlockStopSignalsAtLoad)(int, char**, char**) =
    BlockStopSignalsAtLoad;

}  // namespace

int main(int argc, char** argv) {
  using namespace agent;

  // A write to a pipe or socket whose reader has gone (a console piped to a program that ended)
  // fails with EPIPE, which every writer survives, instead of ending the agent mid-stop.
  ::signal(SIGPIPE, SIG_IGN);
  common::SetTaskReporter([](std::string_view line) { cvlog::ERRORF("{}", line); });

  // Large buffers (a plugin's output, a forwarded upload) come from the system and go back to it
  // when freed. With the allocator's own moving threshold they are kept in the arena of the
  // thread that freed them, one arena after another, and the agent only grows.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);

  // Every schema registers while the process initialises; a binary without them must not run.
  if (common::Status schemas = proto::CheckSchemas(); !schemas.ok()) {
    CONSOLE("[ERROR][main][main] {}", schemas.message());
    common::Exit(1);
  }
  // The local gauges exist, and the fixed selection is exposed, before anything sets them.
  funcs::G();
  http::RegisterDefaultCollectors();

  // The address pattern is compiled once, before anything can read it concurrently.
  config::HasAddressPattern("");

  std::string argv0 = argc > 0 ? argv[0] : "agent";
  std::string default_c = app::DefaultConfigPath(argv0);
  app::ParsedOptions parsed = app::ParseOptions(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), default_c);
  if (parsed.outcome != app::ParsedOptions::Outcome::kRun) {
    if (parsed.outcome == app::ParsedOptions::Outcome::kError) std::fprintf(stderr, "%s\n", parsed.error.c_str());
    std::fputs(app::Usage(argv0, default_c).c_str(), stderr);
    common::Exit(parsed.outcome == app::ParsedOptions::Outcome::kHelp ? 0 : 2);
  }
  const app::Options& opts = parsed.options;

  if (opts.v) {
    std::printf("%s\n", app::kVersion);
    common::Exit(0);
  }
  if (opts.u) {
    app::UnblockStopSignals();
    config::LoadConfig(opts.c, false);
    funcs::Update(opts.d);
  }

  // From here a stop signal stops the agent at any step, start-up included, and so does every
  // exit that a failure orders.
  common::SetExitSteps(StopSteps);
  common::SetHeldCount([]() noexcept -> int64_t {
    const cache::ReceiveData* queue = g_queue.load();
    return queue ? queue->HeldNow() : 0;
  });
  app::TakeStopSignals();

  config::LoadConfig(opts.c, true);
  {
    auto cfg = config::Config();
    const auto& log = config::Or0(cfg->Log);
    cvlog::InitLogger(log.Logdir, log.Logprefix, log.Logsuffix, log.Logsize, log.Loglevel);
  }
  app::HoldIfStopping();

  // The first fetch of every short name is synchronous; an unreachable ensemble costs about
  // 10 s per name and leaves the table to the 300-second refresh.
  nameservice::InitNameService();
  app::HoldIfStopping();

  // Without an address in the file the host finds its own, once now and once 600 s later.
  config::ResolveLocalIp(config::LocalIpEnvFromEnvironment());
  app::HoldIfStopping();

  upstream::NewGrpcCache();
  common::Go("ClearExpireConns", [](std::stop_token stop) {
    upstream::GGrpcCache().ClearExpireConns(stop, "transferns");
  });
  common::Go("ClearExpireConns", [](std::stop_token stop) {
    upstream::HbsGrpcCache().ClearExpireConns(stop, "heartbeatns");
  });

  cgroup::SetCGroupSwitch();

  common::Go("UpdateKlogConf", [](std::stop_token stop) {
    cron::UpdateKlogConf(stop, config::Holder(), common::SystemClock(), config::KlogConfPointer(),
                         config::KlogConfInited);
  });

  {
    auto cfg = config::Config();
    // A batch timer needs a period and the queue a capacity; neither can be made up.
    if (common::Status st = cache::CheckPackageConfig(*cfg); !st.ok()) {
      cvlog::ERROR("[main]", st.message());
      CONSOLE("[ERROR][main][main] {}", st.message());
      common::Exit(1);
    }
    const auto& pkg = config::Or0(cfg->Package);
    // Lives as long as the process: collect tasks hand over to it until the very end.
    cache::ReceiveDataCache =
        cache::NewReceiveData(pkg.Queuelen, cache::ProductionDeps(), [](const std::string& dir, const cache::Batch& items) {
          cache::Store().startToStore(dir, items);
        }).release();
    g_queue.store(cache::ReceiveDataCache);
    app::HoldIfStopping();
    cache::ReceiveDataCache->StoreMetricValue(pkg.Queuelen);
    cache::ReceiveDataCache->PackageDataTimer(pkg.Frequency);
  }

  funcs::Mappers() = funcs::BuildMappers(*config::Config());
  // The agent-process sampler also samples the updater, found by its command line.
  funcs::Samplers().updaterPid = funcs::UpdaterPid;
  common::Go("InitDataHistory", [](std::stop_token stop) {
    cron::InitDataHistory(stop, config::Holder(), common::SystemClock());
  });

  {
    auto cfg = config::Config();
    const auto& resend = config::Or0(cfg->Resender);
    cache::FillPointTimmer(resend.Datadir, false);
    if (!config::Or0(cfg->Transfer).Gray.empty()) cache::FillPointTimmer(resend.Datadirgray, true);
  }

  // Plugin synchronisation and the plugin gauges: two tasks; the plugins start from there.
  cron::SyncMinePlugins();

  // The version report, the alive signal and log retention; the local API starts beside them.
  common::Go("ReportVersion", [](std::stop_token stop) {
    cron::ReportVersion(stop, config::Holder(), common::SystemClock());
  });
  common::Go("UpdateHeartbeatAlive", [](std::stop_token stop) {
    cron::UpdateHeartbeatAlive(stop, config::Holder(), common::SystemClock());
  });
  common::Go("CleanLog", [](std::stop_token stop) { cron::CleanLog(stop, config::Holder()); });
  common::Go("StartHttp", [](std::stop_token stop) {
    http::HttpEnv env;
    env.router = http::BuildRouter();
    env.relay = [](std::stop_token relay) { return http::startHttp4BareMetal(http::RelayEnv{}, relay); };
    http::StartHttp(env, stop);
  });

  static cron::CollectEnv collectEnv{common::SystemClock(), config::Holder(), *cache::ReceiveDataCache,
                                     cron::Stats()};
  app::HoldIfStopping();
  cron::Collect(funcs::Mappers(), collectEnv);

  uint64_t mem_total = 0;
  if (auto mem = sys::MemInfo(); mem.ok()) {
    mem_total = mem.value().MemTotal;
  } else {
    cvlog::ERROR("[main] get memory info failed:", mem.status());
  }
  cgroup::DeleteCGroupsMountPoint();
  cgroup::StartCGroup(mem_total, cache::kMemChargePerQueuedPoint);
  app::HoldIfStopping();

  common::ConsoleOut(fmt::format("{}\n{}\n[main] start agent success\n", app::RedactProxy(Env("http_proxy")),
                                 app::RedactProxy(Env("https_proxy"))));
  cvlog::INFO("[main] start agent success");

  app::catchFatalInfo(config::Or0(config::Config()->Log).Logdir);

  // The stop task ends the process.
  app::Hold();
}
