// One pass of the /proc-reading collectors (readers, parsers, histories, gauges and points)
// against the floor: the bare reads of the same files and the same statfs calls; and the
// once-a-second sampler step against the reads of its two files. Prints the ratios, measured in
// the same run. The process-state and thread collectors, which read one or two files per
// process, are measured the same way on their own.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/clock.h"
#include "config/config.h"
#include "funcs/cpu.h"
#include "funcs/df.h"
#include "funcs/diskio.h"
#include "funcs/memory.h"
#include "funcs/net.h"
#include "funcs/process.h"
#include "log/logger.h"
#include "sys/diskstats.h"
#include "sys/mounts.h"

namespace {

using namespace agent;

// The collector settings of the sample configuration.
config::ConfigHolder& Config() {
  static config::ConfigHolder* h = [] {
    auto* holder = new config::ConfigHolder();
    auto cfg = config::ParseConfig(R"json({
      "collector": {"ifaceprefix": ["eth", "em", "bond", "en", "lo"],
        "diskstats": {"deviceName": {"whitelist": ["^(sd|vd|xvd|nvme)"], "blacklist": ["[0-9]p[0-9]+$"]}},
        "filesys": {"fileSystem": {"whitelist": [".*"], "blacklist": ["^(tmpfs|devtmpfs|overlay|squashfs|proc|sysfs|cgroup2?)$"]},
                    "mountDevice": {"whitelist": ["^/dev/"], "blacklist": ["^/dev/loop"]},
                    "mountPoint": {"whitelist": ["^/"], "blacklist": ["^/(proc|sys|run|dev)(/|$)"]}}}})json");
    holder->Install(cfg.value(), "bench");
    return holder;
  }();
  return *h;
}

void ReadWhole(const std::string& path) {
  char buf[65536];
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  while (::read(fd, buf, sizeof buf) > 0) {
  }
  ::close(fd);
}

// What the collectors read, found once: the interface speed files and the measured mounts.
struct Files {
  std::vector<std::string> speeds;
  std::vector<std::string> mounts;
};

const Files& Targets() {
  static Files* f = [] {
    auto* files = new Files();
    for (const auto& e : std::filesystem::directory_iterator("/sys/class/net"))
      files->speeds.push_back(e.path().string() + "/speed");
    auto lines = sys::ReadMounts("");
    if (lines.ok()) {
      for (const auto& m : funcs::SelectMounts(lines.value(), config::Or0(config::Or0(Config().Get()->Collector).Filesys)))
        files->mounts.push_back(sys::DecodeMountPath(m.MountPoint));
    }
    return files;
  }();
  return *f;
}

void BM_Floor(benchmark::State& state) {
  const Files& t = Targets();
  for (auto _ : state) {
    ReadWhole("/proc/stat");
    ReadWhole("/proc/meminfo");
    ReadWhole("/proc/loadavg");
    ReadWhole("/proc/mounts");
    for (const auto& m : t.mounts) {
      struct statfs st;
      benchmark::DoNotOptimize(::statfs(m.c_str(), &st));
    }
    ReadWhole("/proc/diskstats");
    ReadWhole("/proc/net/dev");
    for (const auto& s : t.speeds) ReadWhole(s);
  }
}

void BM_Collectors(benchmark::State& state) {
  auto& cfg = Config();
  auto release = sys::KernelRelease();
  funcs::CpuStats cpu("");
  funcs::LoadAvgCollector load("");
  funcs::MemCollector mem("");
  funcs::DfCollector df("", cfg);
  funcs::DiskIO disk("", release.ok() ? release.value() : "", cfg, common::SystemClock());
  funcs::NetStats net("", cfg, common::SystemClock());
  size_t points = 0;
  for (auto _ : state) {
    cpu.UpdateCpuStat();
    auto c = cpu.CpuMetrics();
    auto l = load.LoadAvgMetrics();
    auto m = mem.MemMetrics();
    auto d = df.DfMetrics();
    disk.UpdateDiskStats();
    auto io = disk.IOStatsMetrics();
    net.UpdateIfStats();
    auto n = net.NetMetrics();
    for (const auto* p : {&c, &l, &m, &d, &io, &n}) points += *p ? (*p)->size() : 0;
  }
  state.counters["points/pass"] = static_cast<double>(points) / static_cast<double>(state.iterations());
}

// Calls fn with each entry name of dir but "." and "..".
template <class Fn>
void List(const char* dir, Fn fn) {
  DIR* d = ::opendir(dir);
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') fn(e->d_name);
  ::closedir(d);
}

// What ProcessStatus and ProcessPercent read, and nothing else: the listing of /proc, each
// process's status file, pid_max, the listing of /proc again and each process's task directory.
void BM_ProcessFloor(benchmark::State& state) {
  // Room for the longest entry name, so no path is ever cut short.
  char path[sizeof "/proc/" + sizeof(dirent::d_name) + sizeof "/status"];
  size_t procs = 0;
  for (auto _ : state) {
    procs = 0;
    List("/proc", [&](const char* name) {
      if (name[0] < '0' || name[0] > '9') return;
      ++procs;
      std::snprintf(path, sizeof path, "/proc/%s/status", name);
      ReadWhole(path);
    });
    ReadWhole("/proc/sys/kernel/pid_max");
    size_t tasks = 0;
    List("/proc", [&](const char* name) {
      if (name[0] < '0' || name[0] > '9') return;
      std::snprintf(path, sizeof path, "/proc/%s/task", name);
      List(path, [&](const char*) { ++tasks; });
    });
    benchmark::DoNotOptimize(tasks);
  }
  state.counters["processes"] = static_cast<double>(procs);
}

void BM_ProcessCollectors(benchmark::State& state) {
  size_t points = 0, failed = 0;
  for (auto _ : state) {
    auto st = funcs::ProcessStatus("");
    auto pc = funcs::ProcessPercent("");  // fails when a process ends between its two listings
    points += (st ? st->size() : 0) + (pc ? pc->size() : 0);
    failed += !pc;
  }
  state.counters["points/pass"] = static_cast<double>(points) / static_cast<double>(state.iterations());
  state.counters["failed/pass"] = static_cast<double>(failed) / static_cast<double>(state.iterations());
}

// The sampler task's once-a-second step (a processor and a disk sample into their histories)
// against the bare reads of its two files.
void BM_SamplerFloor(benchmark::State& state) {
  for (auto _ : state) {
    ReadWhole("/proc/stat");
    ReadWhole("/proc/diskstats");
  }
}

void BM_Samplers(benchmark::State& state) {
  auto release = sys::KernelRelease();
  funcs::CpuStats cpu("");
  funcs::DiskIO disk("", release.ok() ? release.value() : "", Config(), common::SystemClock());
  for (auto _ : state) {
    cpu.UpdateCpuStat();
    disk.UpdateDiskStats();
  }
}

BENCHMARK(BM_Floor)->MinTime(2.0);
BENCHMARK(BM_Collectors)->MinTime(2.0);
BENCHMARK(BM_ProcessFloor)->MinTime(2.0);
BENCHMARK(BM_ProcessCollectors)->MinTime(2.0);
BENCHMARK(BM_SamplerFloor)->MinTime(2.0);
BENCHMARK(BM_Samplers)->MinTime(2.0);

// Keeps each benchmark's time per iteration for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) ns[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string logdir = (std::filesystem::temp_directory_path() / "collectors-bench-log").string();
  agent::cvlog::InitLogger(logdir, "", "", 0, "ERROR");
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double floor = reporter.ns["BM_Floor/min_time:2.000"], pass = reporter.ns["BM_Collectors/min_time:2.000"];
  if (floor > 0 && pass > 0)
    std::printf("collectors/floor ratio: %.2f (target at most 2.00); %zu mounts, %zu interface speed files\n",
                pass / floor, Targets().mounts.size(), Targets().speeds.size());
  double pfloor = reporter.ns["BM_ProcessFloor/min_time:2.000"], ppass = reporter.ns["BM_ProcessCollectors/min_time:2.000"];
  if (pfloor > 0 && ppass > 0) {
    size_t procs = 0;
    List("/proc", [&](const char* name) { procs += name[0] >= '0' && name[0] <= '9'; });
    std::printf("process collectors/floor ratio: %.2f (target at most 2.00); %zu processes\n", ppass / pfloor, procs);
  }
  double samplerFloor = reporter.ns["BM_SamplerFloor/min_time:2.000"], samplers = reporter.ns["BM_Samplers/min_time:2.000"];
  if (samplerFloor > 0 && samplers > 0)
    std::printf("samplers/floor ratio: %.2f (one processor and one disk sample, as the sampler takes them every second)\n",
                samplers / samplerFloor);
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(logdir, ec);
  return 0;
}
