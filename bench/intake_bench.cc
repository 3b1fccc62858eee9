// Requests per second of "/api/update" with one point per request, forwarded to a loopback test
// peer, against a handler that answers at once, on the same server in the same run. Prints the
// ratio of the two rates.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "config/config.h"
#include "http/intake.h"
#include "http/server.h"
#include "log/logger.h"
#include "bench_peer.h"

namespace {

using namespace agent;

constexpr const char* kBody =
    R"([{"Metric":"app.requests","Endpoint":"127.0.0.2","Tags":"svc=web","Value":12.5,"Timestamp":1700000000,"MetricType":"gauge","Frequency":60}])";

testpeer::Peer& Peer() { return bench::CountingPeer(); }

// The server, on a free loopback port, serving the intake routes and the empty handler.
int Port() {
  static int port = [] {
    auto cfg = config::ParseConfig(R"({"ip": "127.0.0.2", "transfer": {"addr": ")" + Peer().address() +
                                   R"(", "timeout": 10, "token": "bench"}})");
    config::Holder().Install(cfg.value(), "");
    cvlog::InitLogger("/tmp/agent-bench-log", "", "", 0, "ERROR");
    auto router = std::make_shared<http::Router>();
    http::AddIntakeRoutes(*router);
    router->Add(http::Route{"POST", "/bench/empty", [](const http::Request&, http::Response& res) {
                              res.Text("success");
                            }});
    auto listener = http::HttpListener::Bind("127.0.0.1", 0, http::ListenerKind::kLoopback, router);
    if (!listener.ok()) {
      std::fprintf(stderr, "bind: %s\n", listener.status().message().c_str());
      std::exit(1);
    }
    auto* l = listener.value().release();
    std::thread([l] { l->Serve(); }).detach();
    return l->port();
  }();
  return port;
}

double g_empty_rate = 0, g_update_rate = 0;

double Run(benchmark::State& state, const char* path) {
  httplib::Client c("127.0.0.1", Port());
  c.set_keep_alive(true);
  c.set_tcp_nodelay(true);  // as curl does; the head and body go out in separate writes
  int64_t n = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto res = c.Post(path, kBody, "application/json");
    if (!res || res->status != 200 || res->body != "success") {
      state.SkipWithError(res ? res->body.c_str() : "no answer");
      break;
    }
    ++n;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  state.SetItemsProcessed(n);
  return n / secs;
}

void BM_EmptyHandler(benchmark::State& state) { g_empty_rate = Run(state, "/bench/empty"); }

void BM_UpdateToPeer(benchmark::State& state) {
  int64_t before = Peer().AcceptedPoints(testpeer::Method::kUpdate);
  g_update_rate = Run(state, "/api/update");
  state.counters["points_accepted"] =
      static_cast<double>(Peer().AcceptedPoints(testpeer::Method::kUpdate) - before);
}

BENCHMARK(BM_EmptyHandler)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_UpdateToPeer)->MinTime(2.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_empty_rate > 0 && g_update_rate > 0)
    std::printf("empty handler: %.0f requests/s, /api/update to peer: %.0f requests/s, update/empty = %.2f\n",
                g_empty_rate, g_update_rate, g_update_rate / g_empty_rate);
  std::fflush(stdout);
  std::_Exit(0);  // the server and the peer run on
}
