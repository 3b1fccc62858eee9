#include "app/lifecycle.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <sstream>
#include <system_error>
#include <thread>

#include "cache/queue.h"
#include "cache/resend.h"
#include "common/console.h"
#include "common/stop.h"
#include "common/task.h"
#include "config/config.h"
#include "fake_clock.h"
#include "log/logger.h"
#include "log/rotate.h"
#include "process.h"
#include "sys/cmd.h"
#include "testutil.h"

namespace agent::app {
namespace {

class StartTimeInUtc : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved_ = tz ? tz : "";
    had_ = tz != nullptr;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  void TearDown() override {
    if (had_) ::setenv("TZ", saved_.c_str(), 1); else ::unsetenv("TZ");
    ::tzset();
  }
  std::string saved_;
  bool had_ = false;
};

TEST_F(StartTimeInUtc, FractionTrimmedZoneAndMonotonicReading) {
  // 2024-03-05 09:04:07 UTC
  timespec t{1709629447, 500000000};
  EXPECT_EQ(FormatStartTime(t, 0.25), "2024-03-05 09:04:07.5 +0000 UTC m=+0.250000000");
  t.tv_nsec = 0;
  EXPECT_EQ(FormatStartTime(t, 3), "2024-03-05 09:04:07 +0000 UTC m=+3.000000000");
  t.tv_nsec = 123456789;
  EXPECT_EQ(FormatStartTime(t, 0.000000001), "2024-03-05 09:04:07.123456789 +0000 UTC m=+0.000000001");
}

TEST(FatalLog, Path) {
  EXPECT_EQ(FatalLogPath(""), "fatal.log");
  EXPECT_EQ(FatalLogPath("./log/"), "log/fatal.log");
  EXPECT_EQ(FatalLogPath("/var//log/./agent"), "/var/log/agent/fatal.log");
}

TEST(FatalLog, EachStartAppendsOneLine) {
  agent::testing::TempDir dir;
  std::string logdir = dir / "a-log-directory-with-a-long-name";
  ASSERT_EQ(::mkdir(logdir.c_str(), 0700), 0);
  mode_t old = ::umask(0);
  catchFatalInfo(logdir);
  ::umask(old);
  catchFatalInfo(logdir + "/");
  std::istringstream in(agent::testing::ReadFile(logdir + "/fatal.log"));
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) EXPECT_EQ(line.rfind("agent start time: 20", 0), 0u) << line;
  EXPECT_EQ(lines, 2);
  struct stat st {};
  ASSERT_EQ(::stat((logdir + "/fatal.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
}

TEST(FatalLog, ALinkNamedFatalLogIsNotFollowed) {
  agent::testing::TempDir dir;
  const std::string content = "a file that fatal.log points at, to be left as it is\n";
  agent::testing::WriteFile(dir / "target", content);
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "fatal.log").c_str()), 0);
  ::testing::internal::CaptureStdout();
  catchFatalInfo(dir.path());
  std::string out = agent::testing::CapturedStdout();
  EXPECT_EQ(agent::testing::ReadFile(dir / "target"), content);
  EXPECT_EQ(out, "[main] open fatal path err: open " + (dir / "fatal.log") + ": Too many levels of symbolic links \n");
}

TEST(FatalLog, NoRegularFileUnderItsNameNorAFolderOthersCanWriteTakesTheLine) {
  struct Case {
    const char* what;
    std::function<void(const std::string& dir)> plant;
    std::string err;  // after "open <dir>/fatal.log: "
  };
  const std::vector<Case> cases = {
      // Opened for writing alone, a FIFO without a reader would hold the start for good.
      {"a FIFO", [](const std::string& d) { ASSERT_EQ(::mkfifo((d + "/fatal.log").c_str(), 0666), 0); },
       "No such device or address"},
      {"a folder every user may write", [](const std::string& d) { ASSERT_EQ(::chmod(d.c_str(), 0777), 0); },
       "log dir @: writable by others (mode 0777)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    agent::testing::TempDir dir;
    c.plant(dir.path());
    ::testing::internal::CaptureStdout();
    auto done = std::async(std::launch::async, [&] { catchFatalInfo(dir.path()); });
    if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "the start line waits";
      ::close(::open((dir / "fatal.log").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    }
    done.get();
    std::string out = agent::testing::CapturedStdout();
    std::string err = c.err;
    if (size_t at = err.find('@'); at != std::string::npos) err.replace(at, 1, dir.path());
    EXPECT_EQ(out, "[main] open fatal path err: open " + (dir / "fatal.log") + ": " + err + " \n");
    EXPECT_FALSE(std::filesystem::is_regular_file(dir / "fatal.log"));
  }
}

TEST(RedactProxy, MasksCredentialsOnly) {
  EXPECT_EQ(RedactProxy(""), "");
  EXPECT_EQ(RedactProxy("http://127.0.0.1:3128"), "http://127.0.0.1:3128");
  EXPECT_EQ(RedactProxy("http://u:p@proxy:3128/"), "http://xxxxx@proxy:3128/");
  EXPECT_EQ(RedactProxy("http://token@proxy"), "http://xxxxx@proxy");
  EXPECT_EQ(RedactProxy("u:p@w@proxy:1"), "xxxxx@proxy:1");
  EXPECT_EQ(RedactProxy("http://proxy/path@x"), "http://proxy/path@x");
}

TEST(StopSteps, RunSideBySideAndReturnWhenAllHave) {
  // Each step waits for the other: they finish only when they run at the same time.
  std::promise<void> a, b;
  auto fa = a.get_future().share(), fb = b.get_future().share();
  std::atomic<int> done{0};
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(RunStopSteps({[&] {
                              a.set_value();
                              if (fb.wait_for(std::chrono::seconds(5)) == std::future_status::ready) ++done;
                            },
                            [&] {
                              b.set_value();
                              if (fa.wait_for(std::chrono::seconds(5)) == std::future_status::ready) ++done;
                            }},
                           t0 + std::chrono::seconds(10)));
  EXPECT_EQ(done, 2);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

TEST(StopSteps, AStepThatHangsIsLeftAtTheDeadline) {
  auto release = std::make_shared<std::promise<void>>();
  auto hang = release->get_future().share();
  auto quick = std::make_shared<std::atomic<bool>>(false);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(RunStopSteps({[hang] { hang.wait(); }, [quick] { *quick = true; }}, t0 + std::chrono::milliseconds(200)));
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, std::chrono::milliseconds(200));
  EXPECT_LT(took, std::chrono::seconds(2));
  EXPECT_TRUE(*quick);
  release->set_value();  // the left step ends on its own
}

TEST(StopSteps, AStepWithoutAThreadRunsOnTheCallersThreadInItsOrder) {
  // The second thread asked for is refused, as under a process limit; the rest are real.
  auto asked = std::make_shared<std::atomic<int>>(0);
  common::SetThreadMaker([asked](std::function<void(std::stop_token)> fn) -> std::jthread {
    if (asked->fetch_add(1) == 1) throw std::system_error(EAGAIN, std::generic_category(), "pthread_create");
    return std::jthread(std::move(fn));
  });
  const auto caller = std::this_thread::get_id();
  auto third = std::make_shared<std::atomic<bool>>(false);
  auto ran = std::make_shared<std::atomic<int>>(0);
  std::atomic<bool> here{false}, thirdBefore{true};
  const auto t0 = std::chrono::steady_clock::now();
  const bool done = RunStopSteps({[ran] { *ran += 100; },
                                  [&, ran, third] {
                                    here = std::this_thread::get_id() == caller;
                                    thirdBefore = third->load();
                                    *ran += 10;
                                  },
                                  [ran, third] {
                                    *third = true;
                                    *ran += 1;
                                  }},
                                 t0 + std::chrono::seconds(5));
  // Past its deadline a step that would run here does not begin.
  auto late = std::make_shared<std::atomic<bool>>(false);
  asked->store(1);
  const bool lateDone = RunStopSteps({[late] { *late = true; }}, std::chrono::steady_clock::now());
  common::SetThreadMaker(nullptr);
  EXPECT_TRUE(done);
  EXPECT_EQ(*ran, 111);
  EXPECT_TRUE(here);
  EXPECT_FALSE(thirdBefore);  // the third began only after the second had run here
  EXPECT_FALSE(lateDone);
  EXPECT_FALSE(*late);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

// Points in the files of a resend directory that carry `name`.
int PointsIn(const std::string& dir, const std::string& name) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::istringstream in(agent::testing::ReadFile(e.path()));
    for (std::string line; std::getline(in, line);) n += line.find(name) != std::string::npos;
  }
  return n;
}

// In a death test's child, under a limit that leaves no thread at the stop: a command in its own
// group and points in the queue, then the stop's steps as the agent takes them, and a last one
// that says what they left and never returns (a log that takes no line). Nothing but the stop's
// bound ends the process then. With `storeHangs` the resend files take nothing (a hung disk),
// and the queue's points are still held at the bound; with `consoleFull` standard error is a
// pipe that is full and never read.
[[noreturn]] void StopWithoutThreads(const std::string& dir, int points, bool storeHangs, bool consoleFull) {
  static const std::string kName = "a-point-held-at-a-stop-without-threads-";
  static const std::string root = dir, resend = dir + "/resend";
  static const int wanted = points;
  static const bool hangs = storeHangs;
  auto parsed = config::ParseConfig(R"({"resend": {"enabled": true, "splittime": 60, "retentiontime": 3600,
                                                   "datadir": ")" + resend + R"("}})");
  if (!parsed.ok()) std::_Exit(90);
  static config::ConfigHolder holder;
  holder.Install(parsed.value(), "");
  static agent::testing::FakeClock clock;
  static cache::Deps deps{&clock, &holder, &cache::TransferUploader(), [](int64_t) { return int64_t{0}; }};
  static cache::ResendStore store{deps};
  static cache::ReceiveData queue(2 * points, deps, [](const std::string& d, const cache::Batch& b) {
    if (hangs) {
      std::error_code ec;
      std::filesystem::remove_all(root, ec);  // the child ends without destructors
      for (;;) ::pause();
    }
    store.startToStore(d, b);
  });
  for (int i = 0; i < points; ++i) queue.AddData(funcs::NewMetricValue(kName + std::to_string(i), i, funcs::kGauge));
  if (queue.Held() != points || queue.HeldNow() != points) std::_Exit(91);
  common::SetHeldCount([]() noexcept { return queue.HeldNow(); });
  static auto cmd = sys::Command::Shell("exec sleep 1000");
  cmd->Start();
  if (cmd->pid() <= 1) std::_Exit(92);
  // The command's own waiter, as a plugin's task would be, made before the limit.
  std::thread([] { sys::CmdRunWithTimeout(cmd, std::chrono::seconds(60), 1); }).detach();
  if (consoleFull) {
    // A stop that the console holds ends here, and the test fails instead of waiting for ever.
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::seconds(30));
      std::_Exit(95);
    }).detach();
    int full[2];
    if (::pipe2(full, O_CLOEXEC) != 0) std::_Exit(93);
    ::fcntl(full[1], F_SETFL, O_NONBLOCK);
    const std::string block(4096, 'x');
    while (::write(full[1], block.data(), block.size()) > 0) {
    }
    while (::write(full[1], "x", 1) > 0) {
    }
    ::fcntl(full[1], F_SETFL, 0);
    ::dup2(full[1], STDERR_FILENO);  // full[0] stays open and unread
  }
  common::SetThreadMaker([](std::function<void(std::stop_token)>) -> std::jthread {
    throw std::system_error(EAGAIN, std::generic_category(), "pthread_create");
  });
  common::SetExitSteps([](int) {
    const auto begin = common::StopBegan();
    RunStopSteps({[] { sys::StopCommands(kStopCommandGrace); },
                  [begin] { queue.StopAndSpill(begin + kStopSendGrace, begin + kStopLateGrace); }},
                 begin + kStopBound);
    RunStopSteps({[] {
                   // The refusals' console lines, which the console's writer writes, before this
                   // step's own.
                   common::ConsoleFlush(std::chrono::steady_clock::now() + std::chrono::seconds(1));
                   const pid_t pid = cmd->pid();
                   if (agent::testing::Eventually([pid] { return agent::testing::Ended(pid); }))
                     std::fputs("command ended;", stderr);
                   std::fprintf(stderr, "%d of %d points in the files;", PointsIn(resend, kName), wanted);
                   ::kill(-pid, SIGKILL);  // whatever is left of it
                   std::error_code ec;
                   std::filesystem::remove_all(root, ec);  // the child ends without destructors
                   for (;;) ::pause();
                 }},
                 begin + kStopBound);
  });
  common::Exit(3);
}

TEST(StopSignalsDeathTest, WithoutThreadsTheStepsRunOnTheStopsThreadWithinItsBound) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    bool storeHangs, consoleFull;
    const char* err;
  } cases[] = {
      // The end's line counts what is still held: nothing once the files have it all.
      {false, false, "command ended;300 of 300 points in the files;.*\\[main\\] stop not done in 5 s, nothing dropped\n$"},
      {true, false, "\\[main\\] stop not done in 5 s, 300 points dropped\n$"},
      // The end does not wait for a console that takes nothing.
      {false, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "store hangs " << c.storeHangs << ", console full " << c.consoleFull);
    EXPECT_EXIT(
        {
          agent::testing::TempDir dir;
          StopWithoutThreads(dir.path(), 300, c.storeHangs, c.consoleFull);
        },
        ::testing::ExitedWithCode(3), c.err);
  }
}

// A log file that takes no more bytes (a pipe that nobody reads, a hung disk) holds every line
// back, and then every caller of the logger: the stop's own line must not hold the stop up.
void StopWithAWedgedLog(const std::string& dir) {
  ::alarm(30);  // a stop that hangs ends here, and the test fails instead of waiting for ever
  const std::string file = cvlog::LogName(dir, "wedged_", ".log", 0), pipe = dir + "/wedge";
  if (::mkfifo(pipe.c_str(), 0644) != 0) std::_Exit(90);
  // Held open by this process, so that opening it waits for no peer; then filled.
  int fifo = ::open(pipe.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fifo < 0) std::_Exit(91);
  const std::string block(4096, 'x');
  while (::write(fifo, block.data(), block.size()) > 0) {
  }
  if (!cvlog::StartLogger(dir, "wedged_", ".log", 50, "INFO").ok()) std::_Exit(92);
  // The logger takes only a regular file: the one it opened is then swapped, under the same
  // descriptor, for the full pipe, whose writes wait.
  int logfd = -1;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec) == file) logfd = std::stoi(e.path().filename().string());
  }
  int wedge = ::open(pipe.c_str(), O_RDWR | O_CLOEXEC);
  if (logfd < 0 || wedge < 0 || ::dup3(wedge, logfd, O_CLOEXEC) < 0) std::_Exit(94);
  // More lines than the writer's queue holds: this caller, and every one after it, waits.
  std::atomic<int> logged{0};
  std::thread([&] {
    for (;;) {
      cvlog::INFOF("a line that the file will never take, number {}", logged.load());
      ++logged;
    }
  }).detach();
  if (!agent::testing::Eventually([&] { return logged >= static_cast<int>(cvlog::BUFFER_LEN); })) std::_Exit(93);
  // Wedged indeed: the writer holds one line, the queue the rest, and the caller waits.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  if (logged > static_cast<int>(cvlog::BUFFER_LEN) + 2) std::_Exit(95);
  // Timed from the signal: the death test's new copy of this binary may take long to start on a
  // loaded machine, and that is not the stop's time.
  static std::chrono::steady_clock::time_point signalled;
  common::SetExitSteps([](int status) {
    const auto took = std::chrono::steady_clock::now() - signalled;
    std::fprintf(stderr, "the steps ran for %d %s;", status, took < std::chrono::seconds(5) ? "in time" : "late");
  });
  signalled = std::chrono::steady_clock::now();  // before the stop's thread exists to read it
  TakeStopSignals();
  ::kill(::getpid(), SIGTERM);
  for (;;) ::pause();
}

TEST(StopSignalsDeathTest, AStopEndsWhileTheLogTakesNoLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  agent::testing::TempDir dir;
  EXPECT_EXIT(StopWithAWedgedLog(dir.path()), ::testing::ExitedWithCode(0),
              "stop begin.Signal: terminated\n.*the steps ran for 0 in time;$");
}

}  // namespace
}  // namespace agent::app
