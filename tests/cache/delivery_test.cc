// Queue, resend files, replay and the real uploads together against the test peer: an outage
// spills every batch to disk, and the replay delivers them all once the peer is back.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <set>
#include <sstream>

#include "cache/queue.h"
#include "cache/replay.h"
#include "cache/resend.h"
#include "config/config.h"
#include "fake_clock.h"
#include "testpeer/peer.h"
#include "testutil.h"
#include "upstream/pool.h"
#include "upstream/transfer.h"

namespace agent::cache {
namespace {

using agent::testing::FakeClock;
using agent::testing::TempDir;
using testpeer::Method;

// The queue over the real uploads and resend store, against a test peer, with the given upload
// deadline (s) and queue capacity; the uploads read the process-wide configuration.
struct Rig {
  Rig(int timeout, int64_t queueLen) {
    for (const char* v : {"http_proxy", "https_proxy", "grpc_proxy", "no_proxy"}) ::unsetenv(v);
    auto parsed = config::ParseConfig(R"({"ip": "127.0.0.2",
        "transfer": {"addr": ")" + peer.address() + R"(", "timeout": )" + std::to_string(timeout) + R"(, "token": "t"},
        "package": {"size": 100, "frequency": 1, "queuelen": )" + std::to_string(queueLen) + R"(},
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
  ASSERT_TRUE(testing::Eventually([&] { return queue.Queued() == 0 && queue.Pending() == 0; }));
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
    std::istringstream in(testing::ReadFile(e.path()));
    for (std::string line; std::getline(in, line); ++count) lines.insert(line);
  }
  EXPECT_EQ(count, 100u);
  EXPECT_EQ(lines.size(), 100u);
}

}  // namespace
}  // namespace agent::cache
