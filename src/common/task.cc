#include "common/task.h"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include <fmt/format.h>

#include "common/console.h"

namespace agent::common {

namespace {
std::atomic<int64_t> g_live{0};

std::shared_mutex g_makerMu;  // guards g_maker
ThreadMaker g_maker;          // empty: std::jthread itself

std::atomic<TaskReporter> g_reporter{nullptr};

std::jthread MakeThread(std::function<void(std::stop_token)> fn) {
  std::shared_lock lock(g_makerMu);
  if (g_maker) return g_maker(std::move(fn));
  return std::jthread(std::move(fn));
}
}  // namespace

void SetTaskReporter(TaskReporter reporter) { g_reporter.store(reporter); }

void SetThreadMaker(ThreadMaker maker) {
  std::unique_lock lock(g_makerMu);
  g_maker = std::move(maker);
}

Task::Task(std::string name, Body body, Refusal refusal) : name_(std::move(name)) {
  g_live.fetch_add(1, std::memory_order_relaxed);
  // The kernel keeps 15 bytes of a thread's name: enough to tell the tasks apart in top -H and in
  // /proc/<pid>/task, which is how an operator sees which task costs what.
  std::string shown = name_.substr(0, 15);
  try {
    thread_ = MakeThread([body = std::move(body), shown = std::move(shown)](std::stop_token stop) {
      ::pthread_setname_np(::pthread_self(), shown.c_str());
      struct Count {
        ~Count() { g_live.fetch_sub(1, std::memory_order_relaxed); }
      } count;
      body(stop);
    });
  } catch (const std::system_error& e) {
    g_live.fetch_sub(1, std::memory_order_relaxed);
    const std::string line = fmt::format("[common][Task] cannot start task {}: {}", name_, e.what());
    TaskReporter report = refusal == Refusal::kReport ? g_reporter.load() : nullptr;
    if (report) {
      report(line);
    } else {
      CONSOLE("[ERROR]{}", line);
    }
  }
}

Task& Task::operator=(Task&& other) {
  if (this != &other) {
    Stop();
    name_ = std::move(other.name_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

Task::~Task() { Stop(); }

void Task::Stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void Task::Detach() {
  if (thread_.joinable()) thread_.detach();
}

int64_t Task::Live() { return g_live.load(std::memory_order_relaxed); }

bool Go(std::string name, Task::Body body) {
  Task t(std::move(name), std::move(body));
  const bool started = t.started();
  t.Detach();
  return started;
}

bool SleepUntil(std::stop_token stop, std::chrono::steady_clock::time_point t) {
  if (stop.stop_requested()) return false;
  // Every task sleeps between its passes: one mutex and condition per thread spare the
  // allocation a fresh pair would cost on each sleep. The wait's predicate is the stop itself, so
  // a stop that ends the sleep is told apart from the time running out.
  thread_local std::mutex mu;
  thread_local std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_until(lock, stop, t, [] { return false; });
  return !stop.stop_requested();
}

bool SleepFor(std::stop_token stop, std::chrono::nanoseconds d) {
  return SleepUntil(stop, std::chrono::steady_clock::now() + d);
}

}  // namespace agent::common
