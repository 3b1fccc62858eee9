// Points per second from AddData through the queue's batching and the transfer upload to a
// loopback test peer, against raw unary calls carrying the same batches to the same peer, in the
// same run; and the memory a queued point holds. Prints the ratio of the two rates.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "cache/deps.h"
#include "cache/queue.h"
#include "common/clock.h"
#include "config/config.h"
#include "log/logger.h"
#include "proto/clients.h"
#include "bench_peer.h"
#include "upstream/dial.h"

namespace {

using namespace agent;

constexpr int kBatch = 1000;
constexpr int kRound = 100 * kBatch;  // points per timed round

testpeer::Peer& Peer() { return bench::CountingPeer(); }

funcs::Point MakePoint(int i) {
  funcs::Point p;
  p.set_metric("cpu.usage");
  p.set_endpoint("127.0.0.2");
  p.set_tags("cpu=cpu" + std::to_string(i % 64));
  p.set_value(i * 0.5);
  p.set_timestamp(1700000000 + i / 1000);
  p.set_metrictype("gauge");
  p.set_frequency(60);
  return p;
}

void Configure() {
  static bool done = [] {
    auto cfg = config::ParseConfig(R"({"ip": "127.0.0.2", "transfer": {"addr": ")" + Peer().address() +
                                   R"(", "timeout": 10, "token": "bench"},
        "package": {"size": 1000, "frequency": 1, "queuelen": 100000}, "resend": {"enabled": false}})");
    config::Holder().Install(cfg.value(), "");
    cvlog::InitLogger("/tmp/agent-bench-log", "", "", 0, "ERROR");
    return true;
  }();
  (void)done;
}

double g_raw_rate = 0, g_queue_rate = 0;

// The floor: one unary call per batch of 1000 already built points.
void BM_RawUnaryCalls(benchmark::State& state) {
  Configure();
  auto ch = upstream::DialPooled(Peer().address()).value();
  auto client = proto::NewTransferClient(ch);
  tarvik3::TransferRequest req;
  req.set_sessionid("00000000-0000-4000-8000-000000000000");
  req.set_ip("127.0.0.2");
  req.set_token("bench");
  for (int i = 0; i < kBatch; ++i) *req.add_metricvalues() = MakePoint(i);
  int64_t points = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    auto ans = client.Update(&ctx, req);
    if (!ans.ok()) state.SkipWithError(ans.status().message().c_str());
    points += kBatch;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  g_raw_rate = points / secs;
  state.SetItemsProcessed(points);
}

// AddData of fresh points, batching by size, the upload with its UUID, request build and pooled
// connection; a round ends when the peer has accepted every point of it.
void BM_QueueToPeer(benchmark::State& state) {
  Configure();
  static cache::ReceiveData* queue = [] {
    // No start pause: the rounds time the hand-over, not the consumer's random start.
    cache::Deps deps = cache::ProductionDeps();
    deps.randInt = [](int64_t) { return int64_t{0}; };
    auto q = cache::NewReceiveData(100000, deps, [](const std::string&, const cache::Batch&) {});
    q->StoreMetricValue(100000);
    return q.release();
  }();
  std::vector<funcs::Point> round(kRound);
  int64_t points = 0;
  double secs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < kRound; ++i) round[i] = MakePoint(i);
    int64_t want = Peer().AcceptedPoints(testpeer::Method::kUpdate) + kRound;
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    for (auto& p : round) queue->AddData(std::move(p));
    while (Peer().AcceptedPoints(testpeer::Method::kUpdate) < want) std::this_thread::yield();
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    points += kRound;
  }
  g_queue_rate = points / secs;
  state.SetItemsProcessed(points);
}

// Heap held per point waiting in the queue (no consumer runs).
void BM_MemoryPerQueuedPoint(benchmark::State& state) {
  Configure();
  constexpr int kN = 100000;
  for (auto _ : state) {
    state.PauseTiming();
    auto q = cache::NewReceiveData(kN, cache::ProductionDeps(), [](const std::string&, const cache::Batch&) {});
    size_t before = mallinfo2().uordblks;
    state.ResumeTiming();
    for (int i = 0; i < kN; ++i) q->AddData(MakePoint(i));
    state.PauseTiming();
    size_t after = mallinfo2().uordblks;
    state.counters["bytes_per_point"] = static_cast<double>(after - before) / kN;
    q->Stop();
    q.reset();
    state.ResumeTiming();
  }
}

BENCHMARK(BM_RawUnaryCalls)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_QueueToPeer)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_MemoryPerQueuedPoint)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_raw_rate > 0 && g_queue_rate > 0)
    std::printf("raw calls: %.0f points/s, queue to peer: %.0f points/s, queue/raw = %.2f\n", g_raw_rate,
                g_queue_rate, g_queue_rate / g_raw_rate);
  std::fflush(stdout);
  std::_Exit(0);  // the queue's tasks and the peer run on
}
