// The cost of one "/api/metrics" answer gzipped against the same answer plain, over the default
// registry as a fresh agent has it and filled as on a host of 32 processors, 8 disks, 12 file
// systems, 4 interfaces, 10 plugins and 20 watched processes. Prints the ratio of each pair, in
// median processor time of the serving thread.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "common/metrics_registry.h"
#include "funcs/gauges.h"
#include "http/metrics.h"

namespace {

using namespace agent;

void Fill() {
  static bool done = [] {
    funcs::Gauges& g = funcs::G();
    for (int c = -1; c < 32; ++c) {
      std::string cpu = c < 0 ? "cpu" : "cpu" + std::to_string(c);
      for (funcs::Gauge* x : {&g.cpu_usage, &g.cpu_iowait, &g.cpu_irq, &g.cpu_softirq, &g.cpu_idle, &g.cpu_user,
                              &g.cpu_nice, &g.cpu_system, &g.cpu_steal, &g.cpu_guest})
        x->Set({cpu}, 0.37 * (c + 2));
    }
    for (int d = 0; d < 8; ++d) {
      std::string dev = "nvme" + std::to_string(d) + "n1";
      for (funcs::Gauge* x : {&g.disk_io_read_requests, &g.disk_io_write_requests, &g.disk_io_util,
                              &g.disk_io_read_bytes, &g.disk_io_Write_bytes})
        x->Set({dev}, 1234.5 * (d + 1));
    }
    for (int m = 0; m < 12; ++m) {
      std::vector<std::string> labels = {"/dev/sd" + std::string(1, static_cast<char>('a' + m)) + "1",
                                         m == 0 ? "/" : "/data" + std::to_string(m)};
      for (funcs::Gauge* x : {&g.disk_df_free, &g.disk_df_used, &g.disk_df_free_percent, &g.disk_df_used_percent,
                              &g.disk_inodes_free, &g.disk_inodes_used, &g.disk_inodes_free_percent,
                              &g.disk_inodes_used_percent})
        x->Set(labels, 987654321.0 / (m + 1));
    }
    for (const char* iface : {"eth0", "eth1", "bond0", "lo"})
      for (funcs::Gauge* x : {&g.net_in_bytes, &g.net_out_bytes, &g.net_in_percent, &g.net_out_percent})
        x->Set({iface}, 42424.25);
    for (int p = 0; p < 10; ++p)
      for (funcs::Gauge* x : {&g.plugin_current_latency, &g.plugin_max_latency, &g.plugin_fail_num})
        x->Set({"check_service_" + std::to_string(p) + ".sh"}, p);
    for (int p = 0; p < 20; ++p) g.process_alive.Set({"daemon-" + std::to_string(p), std::to_string(1000 + p)}, 1);
    return true;
  }();
  (void)done;
}

// Processor time of this thread: the machine's other load does not count, as wall time would.
double ThreadCpuNs() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e9 + static_cast<double>(t.tv_nsec);
}

// The median of each kind of answer, in processor time, and its size.
struct Figures {
  double plain_ns = 0, gzip_ns = 0;
  size_t plain_bytes = 0, gzip_bytes = 0;
};
Figures g_fresh, g_filled;

double Median(std::vector<double>& v) {
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

// Each iteration makes one plain answer and one gzipped, so that the machine's other load falls
// on both alike; the medians leave out the answers that a burst of it slowed down.
void Run(benchmark::State& state, bool full, Figures& out) {
  http::RegisterDefaultCollectors();
  funcs::G();
  if (full) Fill();
  std::vector<double> plain, gzip;
  for (auto _ : state) {
    for (bool zipped : {false, true}) {
      const double t0 = ThreadCpuNs();
      http::Response r = http::Expose(common::DefaultRegistry(), "", zipped ? "gzip" : "");
      (zipped ? gzip : plain).push_back(ThreadCpuNs() - t0);
      if (r.status != 200) {
        state.SkipWithError(r.body.c_str());
        return;
      }
      (zipped ? out.gzip_bytes : out.plain_bytes) = r.body.size();
      benchmark::DoNotOptimize(r.body.data());
    }
  }
  if (plain.empty()) return;
  out.plain_ns = Median(plain);
  out.gzip_ns = Median(gzip);
  state.counters["plain_us"] = out.plain_ns / 1e3;
  state.counters["gzip_us"] = out.gzip_ns / 1e3;
  state.counters["gzip/plain"] = out.gzip_ns / out.plain_ns;
}

// A fresh agent's answer first (no collector has set a labelled gauge yet), then the filled one.
void BM_FreshAnswer(benchmark::State& state) { Run(state, false, g_fresh); }
void BM_FilledAnswer(benchmark::State& state) { Run(state, true, g_filled); }

BENCHMARK(BM_FreshAnswer)->MinTime(3.0);
BENCHMARK(BM_FilledAnswer)->MinTime(3.0);

void Print(const char* name, const Figures& f) {
  if (f.plain_ns <= 0 || f.gzip_ns <= 0) return;
  std::printf("%s: plain %.1f us for %zu bytes, gzip %.1f us for %zu bytes, gzip/plain = %.2f\n", name,
              f.plain_ns / 1e3, f.plain_bytes, f.gzip_ns / 1e3, f.gzip_bytes, f.gzip_ns / f.plain_ns);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Print("fresh", g_fresh);
  Print("filled", g_filled);
  return 0;
}
