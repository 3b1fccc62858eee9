// Long-running tasks: each is a thread with a stop token and an interruptible sleep. The agent
// never stops its tasks (it ends without draining); tests stop them to tear components down.
// A task for which no thread can be had (a process or control-group limit) does not start: it
// is reported (see SetTaskReporter) and its owner goes on without it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

namespace agent::common {

class Task {
 public:
  using Body = std::function<void(std::stop_token)>;
  // Where a task that gets no thread is told of: the reporter, or the console alone. The logger's
  // own tasks take the console: the reporter logs, and would come back into the logger that is
  // making the task.
  enum class Refusal { kReport, kConsole };

  Task() = default;
  // Starts body on a new thread; the live count covers it until body returns. Without a thread
  // the body never runs and started() is false.
  explicit Task(std::string name, Body body, Refusal refusal = Refusal::kReport);
  Task(Task&&) = default;
  Task& operator=(Task&&);
  ~Task();  // requests a stop and waits for the body to return

  const std::string& name() const { return name_; }
  bool joinable() const { return thread_.joinable(); }
  bool started() const { return thread_.joinable(); }
  // Asks the body to stop and waits for it.
  void Stop();
  // Lets the task run on its own for the rest of the process.
  void Detach();

  // Tasks whose body has not yet returned, process-wide.
  static int64_t Live();

 private:
  std::string name_;
  std::jthread thread_;
};

// Starts a task that runs for the life of the process; false (logged) when no thread could be had.
bool Go(std::string name, Task::Body body);

// How tasks get their threads: the real maker throws std::system_error when the system has none
// to give, as std::jthread does. Tests put a failing one in; an empty one restores the real one.
using ThreadMaker = std::function<std::jthread(std::function<void(std::stop_token)>)>;
void SetThreadMaker(ThreadMaker maker);

// Where "[common][Task] cannot start task <name>: <error>" goes: main sends it to the log file
// at ERROR; until a reporter is set (or after a null one), and always for a Refusal::kConsole
// task, to the console.
using TaskReporter = void (*)(std::string_view line);
void SetTaskReporter(TaskReporter reporter);

// Sleeps for d, or less when a stop is requested; false when the sleep was cut short.
bool SleepFor(std::stop_token stop, std::chrono::nanoseconds d);
// Sleeps until monotonic time t, or less when a stop is requested; false when cut short.
bool SleepUntil(std::stop_token stop, std::chrono::steady_clock::time_point t);

}  // namespace agent::common
