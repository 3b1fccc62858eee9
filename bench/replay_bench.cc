// The idle pass of the resend replay: what the task costs every second when there is nothing to
// send, against the floor of one stat of the directory, in the same run. Directories: missing,
// empty, and holding the young file that spills are going into (plus a few more young ones).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <stop_token>
#include <string>

#include "cache/deps.h"
#include "cache/replay.h"
#include "cache/resend.h"
#include "common/clock.h"
#include "config/config.h"
#include "log/logger.h"

namespace {

using namespace agent;

constexpr int64_t kNow = 1700000000;

// Stands still: every file stays as young as it was made.
class StillClock final : public common::Clock {
 public:
  Wall Now() override { return Wall(std::chrono::seconds(kNow)); }
  Mono Monotonic() override { return Mono(); }
  bool SleepUntil(std::stop_token, Mono) override { return true; }
};

class NoUploads final : public cache::Uploader {
 public:
  common::Status Update(cache::Batch&, int) override { return common::Status::Ok(); }
  common::Status UpdateGary(cache::Batch&) override { return common::Status::Ok(); }
};

struct Setup {
  std::string root;
  StillClock clock;
  config::ConfigHolder cfg;
  NoUploads uploader;

  Setup() {
    char tmpl[] = "/tmp/agent-replay-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
    cvlog::InitLogger(root + "/log", "", "", 0, "ERROR");
    config::GlobalConfig g;
    g.Resender = config::ResenderConfig{};
    g.Resender->Splittime = 60;
    g.Resender->Retentiontime = 3600;
    g.Resender->Datadir = root + "/young";
    cfg.Install(std::move(g), "");
    std::filesystem::create_directories(root + "/empty");
    std::filesystem::create_directories(root + "/young");
    for (int i = 0; i < 5; ++i) std::ofstream(root + "/young/" + std::to_string(kNow - i * 10)) << "{}\n";
    // An idle directory is one nobody has changed for a while.
    for (const char* sub : {"/empty", "/young"}) {
      timeval tv[2];
      ::gettimeofday(&tv[0], nullptr);
      tv[0].tv_sec -= 60;
      tv[1] = tv[0];
      ::utimes((root + sub).c_str(), tv);
    }
  }
  void Remove() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  cache::Deps deps() { return {&clock, &cfg, &uploader, [](int64_t) { return int64_t{0}; }}; }
};

Setup& S() {
  static Setup s;
  return s;
}

std::map<std::string, double> g_ns;

// The floor: one stat of the directory.
void BM_StatDirectory(benchmark::State& state) {
  std::string dir = S().root + "/young";
  struct stat st;
  for (auto _ : state) benchmark::DoNotOptimize(::stat(dir.c_str(), &st));
}

void Idle(benchmark::State& state, const std::string& sub) {
  cache::ResendStore store(S().deps());
  std::atomic<int64_t> latest{0};
  cache::Replay replay(S().deps(), store, S().root + "/" + sub, false, &latest);
  std::stop_source stop;
  for (auto _ : state) replay.Pass(stop.get_token());
}

void BM_IdlePassMissing(benchmark::State& state) { Idle(state, "missing"); }
void BM_IdlePassEmpty(benchmark::State& state) { Idle(state, "empty"); }
void BM_IdlePassYoungFiles(benchmark::State& state) { Idle(state, "young"); }

BENCHMARK(BM_StatDirectory)->MinTime(0.5);
BENCHMARK(BM_IdlePassMissing)->MinTime(0.5);
BENCHMARK(BM_IdlePassEmpty)->MinTime(0.5);
BENCHMARK(BM_IdlePassYoungFiles)->MinTime(0.5);

// Keeps each run's time per iteration for the ratios.
class Ratios : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) g_ns[r.run_name.function_name] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

// With "--passes=N <missing|empty|young>": N idle passes of one directory and no timing, for
// instruction counters (valgrind --tool=callgrind --toggle-collect='*Replay::Pass*').
int FixedPasses(long n, const std::string& sub) {
  cache::ResendStore store(S().deps());
  std::atomic<int64_t> latest{0};
  cache::Replay replay(S().deps(), store, S().root + "/" + sub, false, &latest);
  std::stop_source stop;
  for (long i = 0; i < n; ++i) replay.Pass(stop.get_token());
  S().Remove();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]).rfind("--passes=", 0) == 0) return FixedPasses(std::atol(argv[1] + 9), argv[2]);
  benchmark::Initialize(&argc, argv);
  Ratios reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double floor = g_ns["BM_StatDirectory"];
  if (floor > 0) {
    for (const char* name : {"BM_IdlePassMissing", "BM_IdlePassEmpty", "BM_IdlePassYoungFiles"})
      if (g_ns.count(name)) std::printf("%s: %.0f ns, %.2fx one stat (%.0f ns)\n", name, g_ns[name], g_ns[name] / floor, floor);
  }
  S().Remove();
  benchmark::Shutdown();
  return 0;
}
