// Queue, resend files, replay and the real uploads together against the test peer: an outage
// spills every batch to disk, and the replay delivers them all once the peer is back.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "cache/queue.h"
#include "cache/replay.h"
#include "cache/resend.h"
#include "cache/resend_testutil.h"
#include "config/config.h"
#include "fake_clock.h"
#include "proto/codec.h"
#include "testpeer/peer.h"
#include "testutil.h"
#include "upstream/pool.h"
#include "upstream/transfer.h"

namespace agent::cache {
namespace {

using agent::testing::FakeClock;
using agent::testing::TempDir;
using testpeer::Method;

// A test peer that takes requests of up to maxReceive bytes.
testpeer::Peer::Options Limit(int maxReceive) {
  testpeer::Peer::Options o;
  o.max_receive_bytes = maxReceive;
  return o;
}

// A server's limit, kept small so that a point past it is light for the test: 64 KiB.
constexpr int kSmallLimit = 64 * 1024;

// The queue over the real uploads and resend store, against a test peer, with the given upload
// deadline (s), queue capacity, batch size and the peer's request limit; the uploads read the
// process-wide configuration.
struct Rig {
  Rig(int timeout, int64_t queueLen, int64_t size = 100, int maxReceive = testpeer::Peer::Options().max_receive_bytes)
      : peer(Limit(maxReceive)) {
    for (const char* v : {"http_proxy", "https_proxy", "grpc_proxy", "no_proxy"}) ::unsetenv(v);
    // Any idle connection serves an upload: drop those to earlier peers.
    std::vector<std::string> pooled;
    for (const auto& [addr, n] : upstream::GGrpcCache().GetConnNums()) pooled.push_back(addr);
    upstream::GGrpcCache().ClearConn(pooled);
    auto parsed = config::ParseConfig(R"({"ip": "127.0.0.2",
        "transfer": {"addr": ")" + peer.address() + R"(", "timeout": )" + std::to_string(timeout) + R"(, "token": "t"},
        "package": {"size": )" + std::to_string(size) + R"(, "frequency": 1, "queuelen": )" +
                                  std::to_string(queueLen) + R"(},
        "resend": {"enabled": true, "splittime": 60, "retentiontime": 3600,
                   "datadir": ")" + (dir / "resend") + R"(", "datadirgray": ")" + (dir / "resend_gray") + R"("}})");
    ok = peer.start_status().ok() && parsed.ok();
    if (parsed.ok()) config::Holder().Install(parsed.value(), "");
    queue = std::make_unique<ReceiveData>(
        queueLen, deps, [this](const std::string& d, const Batch& b) { store.startToStore(d, b); }, backoff);
  }

  testpeer::Peer peer;
  TempDir dir;
  FakeClock clock;
  Deps deps{&clock, &config::Holder(), &TransferUploader(), [](int64_t) { return int64_t{0}; }};
  ResendStore store{deps};
  BackoffState backoff;
  std::unique_ptr<ReceiveData> queue;
  bool ok = false;
};

TEST(Delivery, OutageSpillsToResendFilesAndReplayDeliversEveryPoint) {
  Rig rig(5, 10000);
  ASSERT_TRUE(rig.ok);
  auto& [peer, dir, clock, deps, store, backoff, queuePtr, ok] = rig;
  ReceiveData& queue = *queuePtr;

  peer.SetFailure(testpeer::Service::kTransfer, grpc::StatusCode::UNAVAILABLE, "peer down");
  queue.StoreMetricValue(10000);
  constexpr int kPoints = 1200;
  for (int i = 0; i < kPoints; ++i) {
    funcs::Point p;
    p.set_metric("m" + std::to_string(i));
    p.set_endpoint("127.0.0.2");
    p.set_value(i);
    p.set_timestamp(1700000000);
    queue.AddData(std::move(p));
  }
  // Ten failed sends of three tries, then a window: the last two batches go to disk untried.
  ASSERT_TRUE(agent::testing::Eventually([&] { return queue.Queued() == 0 && queue.Pending() == 0; }));
  queue.Stop();
  EXPECT_EQ(peer.CallCount(Method::kUpdate), 30);
  EXPECT_EQ(backoff.SleepTime.load(), 30);
  EXPECT_EQ(peer.AcceptedPoints(Method::kUpdate), 0);
  ASSERT_TRUE(std::filesystem::exists(dir / "resend"));
  EXPECT_FALSE(std::filesystem::is_empty(dir / "resend"));

  // The peer is back, and the files are old enough to be replayed.
  peer.ClearFailure(testpeer::Service::kTransfer);
  clock.Advance(std::chrono::seconds(61));
  Replay replay(deps, store, dir / "resend", false);
  std::stop_source stop;
  replay.Pass(stop.get_token());

  std::set<std::string> seen;
  for (const auto& u : peer.Updates())
    for (const auto& p : u.metricvalues()) seen.insert(p.metric());
  EXPECT_EQ(seen.size(), static_cast<size_t>(kPoints));  // every point, at least once
  EXPECT_EQ(peer.AcceptedPoints(Method::kUpdate), kPoints);
  EXPECT_TRUE(std::filesystem::is_empty(dir / "resend"));
}

TEST(Delivery, StopCancelsTheSendInFlightAtItsDeadlineAndWritesItsBatch) {
  Rig rig(30, 1000);
  ASSERT_TRUE(rig.ok);
  auto& [peer, dir, clock, deps, store, backoff, queuePtr, ok] = rig;
  ReceiveData& queue = *queuePtr;

  // The servers take far longer than the stop may wait.
  peer.SetDelay(testpeer::Service::kTransfer, std::chrono::seconds(20));
  queue.StoreMetricValue(1000);
  for (int i = 0; i < 100; ++i) {
    funcs::Point p;
    p.set_metric("in-flight-at-the-stop-" + std::to_string(i));
    p.set_value(i);
    p.set_timestamp(1700000000);
    queue.AddData(std::move(p));
  }
  ASSERT_TRUE(peer.WaitForCalls(Method::kUpdate, 1, std::chrono::seconds(10)));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(queue.StopAndSpill(t0 + std::chrono::milliseconds(300)), 0);
  const auto took = std::chrono::steady_clock::now() - t0;
  upstream::ResumeUploads();
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_EQ(peer.CallCount(Method::kUpdate), 1);
  EXPECT_EQ(peer.AnsweredCount(Method::kUpdate), 0);

  std::set<std::string> lines;
  size_t count = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir / "resend")) {
    std::istringstream in(agent::testing::ReadFile(e.path()));
    for (std::string line; std::getline(in, line); ++count) lines.insert(line);
  }
  EXPECT_EQ(count, 100u);
  EXPECT_EQ(lines.size(), 100u);
}

funcs::Point Plain(const std::string& metric) {
  funcs::Point p;
  p.set_metric(metric);
  p.set_endpoint("127.0.0.2");
  p.set_value(1.5);
  p.set_timestamp(1700000000);
  return p;
}

// More than the small limit takes in one request: 100 kB of tags, as a local push can make.
funcs::Point Oversized(const std::string& metric) {
  funcs::Point p = Plain(metric);
  p.set_tags(std::string(100 * 1000, 't'));
  return p;
}

// The points of each call the peer received, by metric.
std::vector<std::vector<std::string>> CallsOf(const testpeer::Peer& peer) {
  std::vector<std::vector<std::string>> out;
  for (const auto& u : peer.Updates()) {
    out.emplace_back();
    for (const auto& p : u.metricvalues()) out.back().push_back(p.metric());
  }
  return out;
}

size_t SpilledLines(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::istringstream in(agent::testing::ReadFile(e.path()));
    for (std::string line; std::getline(in, line);) ++n;
  }
  return n;
}

TEST(Delivery, TheQueueSplitsOnlyABatchRefusedForItsSizeAndDropsOnlyThePointTooLargeAlone) {
  using Calls = std::vector<std::vector<std::string>>;
  struct Case {
    const char* name;
    bool oversized;       // the middle point is too large for the server
    const char* refusal;  // the server refuses every call with ResourceExhausted and this text
    Calls calls;
    size_t spilled;
    int64_t success, failed;
  };
  const Calls whole(3, {"q-before", "q-middle", "q-after"});
  const Case cases[] = {
      // Delivered without the point, which no try can bring; no success for the back-off either.
      {"one point too large", true, nullptr, Calls{{"q-before"}, {"q-after"}}, 0, 0, 0},
      {"a quota", false, "quota exceeded", whole, 3, 0, 3},
      // A limit that no real server has is an ordinary failure, kept as any other.
      {"a limit of 10 bytes", false, "Received message larger than max (412 vs. 10)", whole, 3, 0, 3},
  };
  for (const Case& c : cases) {
    Rig rig(5, 1000, 3, kSmallLimit);
    ASSERT_TRUE(rig.ok);
    auto& [peer, dir, clock, deps, store, backoff, queuePtr, ok] = rig;
    ReceiveData& queue = *queuePtr;
    if (c.refusal) peer.SetFailure(testpeer::Service::kTransfer, grpc::StatusCode::RESOURCE_EXHAUSTED, c.refusal);
    queue.StoreMetricValue(1000);
    queue.AddData(Plain("q-before"));
    queue.AddData(c.oversized ? Oversized("q-huge") : Plain("q-middle"));
    queue.AddData(Plain("q-after"));
    ASSERT_TRUE(agent::testing::Eventually([&] { return queue.Queued() == 0 && queue.Pending() == 0; })) << c.name;
    queue.Stop();

    EXPECT_EQ(CallsOf(peer), c.calls) << c.name;
    EXPECT_EQ(SpilledLines(dir / "resend"), c.spilled) << c.name;
    EXPECT_EQ(backoff.SuccessCount.load(), c.success) << c.name;
    EXPECT_EQ(backoff.FailedCount.load(), c.failed) << c.name;
  }
  EXPECT_TRUE(testing::LogHas("[WARN][grpc][Update] 1 points dropped, each too large for the transfer server "
                                     "alone; first: metric: q-huge, endpoint: 127.0.0.2, "));
}

TEST(Delivery, TheReplayDeliversAFileWithoutThePointTooLargeForTheServer) {
  Rig rig(5, 1000, 100, kSmallLimit);
  ASSERT_TRUE(rig.ok);
  auto& [peer, dir, clock, deps, store, backoff, queuePtr, ok] = rig;
  // Nearly an hour old: retried whole, it would wait for its age to remove it.
  const std::string path = dir / "resend/" + std::to_string(1700000000 - 3500);
  std::filesystem::create_directories(dir / "resend");
  std::string text;
  for (const auto& p : {Plain("r-before"), Oversized("r-huge"), Plain("r-after")})
    text += proto::ToJson(p).value() + "\n";
  agent::testing::WriteFile(path, text);

  Replay replay(deps, store, dir / "resend", false);
  std::stop_source stop;
  std::thread pass([&] { replay.Pass(stop.get_token()); });
  const bool delivered = peer.WaitForAcceptedPoints(2, std::chrono::seconds(20));
  stop.request_stop();
  pass.join();
  ASSERT_TRUE(delivered);
  EXPECT_EQ(CallsOf(peer), (std::vector<std::vector<std::string>>{{"r-before"}, {"r-after"}}));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(testing::LogHas("[WARN][grpc][Update] 1 points dropped, each too large for the transfer server "
                                     "alone; first: metric: r-huge, endpoint: 127.0.0.2, "));
}

}  // namespace
}  // namespace agent::cache
