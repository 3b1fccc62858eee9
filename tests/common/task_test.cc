/*
 * Tests the stoppable sleeps and the starting of task threads. SleepFor and SystemClock's SleepFor
 * both run through three cases: a stop during the sleep, a stop before it, and the time running
 * out. A many-thread test checks that one stop wakes only its own sleeper. The last test swaps in
 * a thread maker that throws, and checks that Task and Go report the refusal, start nothing and
 * leave Task::Live unchanged.
 */
#include "common/task.h"

#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "common/clock.h"

namespace agent::common {
namespace {

using namespace std::chrono_literals;
using Sleep = std::function<bool(std::stop_token, std::chrono::milliseconds)>;

// name becomes the test-name suffix through the lambda in INSTANTIATE_TEST_SUITE_P, and sleep
// wraps each implementation behind one signature.
struct SleepCase {
  const char* name;
  Sleep sleep;
};

class Sleeps : public ::testing::TestWithParam<SleepCase> {};

// Every loop of the form `while (SleepFor(...)) Pass();` depends on false after a stop: one more
// pass after the owner asked its task to end may touch what the owner is tearing down.
TEST_P(Sleeps, FalseWhenAStopEndsTheSleep) {
  std::stop_source source;
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    source.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(GetParam().sleep(source.get_token(), 20s));
  // A 5 s bound on a 20 s sleep shows that the stop ended the wait, not the timeout, with room
  // left for a slow host.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  stopper.join();
}

TEST_P(Sleeps, FalseAtOnceWhenAlreadyStopped) {
  std::stop_source source;
  source.request_stop();
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(GetParam().sleep(source.get_token(), 20s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_P(Sleeps, TrueWhenTheTimeRunsOut) {
  std::stop_source source;
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(GetParam().sleep(source.get_token(), 30ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  // Again on the same thread, which reuses its sleeping state.
  EXPECT_TRUE(GetParam().sleep(source.get_token(), 1ms));
}

INSTANTIATE_TEST_SUITE_P(
    Task, Sleeps,
    ::testing::Values(SleepCase{"SleepFor", [](std::stop_token s, std::chrono::milliseconds d) { return SleepFor(s, d); }},
                      SleepCase{"SystemClock",
                                [](std::stop_token s, std::chrono::milliseconds d) {
                                  return SystemClock().SleepFor(s, d);
                                }}),
    [](const auto& info) { return std::string(info.param.name); });

// Many threads sleeping at once, each stopped on its own, none waking another.
TEST(TaskSleep, EachThreadsStopEndsOnlyItsOwnSleep) {
  constexpr int kThreads = 32;
  std::vector<std::stop_source> sources(kThreads);
  std::vector<int> result(kThreads, -1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] { result[i] = SleepFor(sources[i].get_token(), i % 2 ? 20s : 200ms); });
  // This pause lets most threads begin sleeping before the stops. A stop that lands first still
  // yields false, as FalseAtOnceWhenAlreadyStopped checks.
  std::this_thread::sleep_for(20ms);
  for (int i = 1; i < kThreads; i += 2) sources[i].request_stop();
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(result[i], i % 2 ? 0 : 1) << i;
}

}  // namespace
}  // namespace agent::common

namespace agent::common {
namespace {

std::vector<std::string>& Reported() {
  static std::vector<std::string> lines;
  return lines;
}

TEST(TaskThreads, ATaskWithoutAThreadDoesNotStartAndCountsNothing) {
  Reported().clear();
  SetTaskReporter([](std::string_view line) { Reported().emplace_back(line); });
  const int64_t live = Task::Live();
  // Every start throws EAGAIN, which the expected reports below render as "Resource temporarily
  // unavailable".
  SetThreadMaker([](std::function<void(std::stop_token)>) -> std::jthread {
    throw std::system_error(EAGAIN, std::generic_category(), "pthread_create");
  });
  std::atomic<bool> ran{false};
  Task t("refused-task-with-a-long-name", [&](std::stop_token) { ran = true; });
  const bool went = Go("refused-go", [&](std::stop_token) { ran = true; });
  // Told on the console alone: the reporter hears nothing of it.
  Task quiet("refused-quietly", [&](std::stop_token) { ran = true; }, Task::Refusal::kConsole);
  // Both hooks are cleared before the checks, so the task named started-again gets a real thread.
  SetThreadMaker(nullptr);
  SetTaskReporter(nullptr);
  EXPECT_FALSE(t.started());
  EXPECT_FALSE(went);
  EXPECT_FALSE(quiet.started());
  // quiet is missing here because kConsole sends its refusal to the console alone.
  EXPECT_EQ(Reported(), (std::vector<std::string>{
                            "[common][Task] cannot start task refused-task-with-a-long-name: pthread_create: "
                            "Resource temporarily unavailable",
                            "[common][Task] cannot start task refused-go: pthread_create: Resource temporarily unavailable"}));
  EXPECT_EQ(Task::Live(), live);
  t.Stop();  // nothing to wait for
  EXPECT_FALSE(ran);

  Task later("started-again", [&](std::stop_token) { ran = true; });
  EXPECT_TRUE(later.started());
  // ran is true after Stop, so the body had run by the time Stop returned.
  later.Stop();
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace agent::common
