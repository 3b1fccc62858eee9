#include "log/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "common/task.h"
#include "log/rotate.h"
#include "log/log_testutil.h"
#include "testutil.h"

namespace agent::cvlog {
namespace {

using agent::cvlog::testing::BackToTheRunsLog;
using agent::cvlog::testing::Bodies;
using agent::cvlog::testing::LocalTime;
using agent::testing::Eventually;
using agent::testing::ReadFile;
using agent::testing::TempDir;
using common::Status;

bool Contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// The process-wide logger outlives single tests; its directories live as long as the process.
std::string Dir(const std::string& name) {
  static TempDir base;
  return base / name;
}

// Today's first file of a logger started with prefix "p_" and suffix ".log".
std::string FirstFile(const std::string& dir) { return LogName(dir, "p_", ".log", 0); }

// What the system answers when it has no thread to give.
std::jthread NoThread(std::function<void(std::stop_token)>) {
  throw std::system_error(EAGAIN, std::generic_category(), "pthread_create");
}

// The reporter that start-up sets, counting its calls.
std::atomic<int> g_reported{0};
void ReportThroughTheLog(std::string_view line) {
  g_reported.fetch_add(1);
  ERRORF("{}", line);
}

// In a death test's child: runs step on a thread of its own with no thread to be had for tasks
// and start-up's reporter set, then ends the process, 0 when step returned in time, never reached
// the reporter and left want in the file. A logger that wedges stays behind in the child.
[[noreturn]] void StepWithoutThreads(const std::string& tmp, const std::string& dir,
                                     const std::function<void()>& step, const std::string& want) {
  common::SetTaskReporter(ReportThroughTheLog);
  common::SetThreadMaker(NoThread);
  std::atomic<bool> done{false};
  std::thread([&] {
    step();
    done = true;
  }).detach();
  std::string why;
  if (!Eventually([&] { return done.load(); })) {
    why = "the step never returned";
  } else {
    common::SetThreadMaker(nullptr);
    common::SetTaskReporter(nullptr);
    std::string text = ReadFile(FirstFile(dir));
    if (g_reported.load() != 0) why = "reported through the log";
    if (text.find(want) == std::string::npos) why += "; not written: " + want + "; file: " + text;
  }
  std::error_code ec;
  std::filesystem::remove_all(tmp, ec);  // the child ends without destructors
  common::ConsoleFlush(std::chrono::steady_clock::now() + std::chrono::seconds(10));  // the refusal's line
  std::fputs((why + "\n").c_str(), stderr);
  std::fflush(stderr);
  std::_Exit(why.empty() ? 0 : 1);
}

// Reads what the pipe holds now.
std::string Drain(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(LogHeader, MicrosecondsAreNotPadded) {
  struct Case {
    int us;
    std::string want;
  } cases[] = {{5, "[2024-03-05 09:04:07.5] "}, {0, "[2024-03-05 09:04:07.0] "}, {123456, "[2024-03-05 09:04:07.123456] "}};
  for (const auto& c : cases) {
    EXPECT_EQ(FormatHeader(LocalTime(2024, 3, 5, 9, 4, 7, c.us), "", LstdFlags, "", Linfo), c.want) << c.us;
  }
  EXPECT_EQ(FormatLine(LocalTime(2024, 3, 5, 9, 4, 7, 5), "", Ldefault, "", Linfo, "[main] start agent success"),
            "[2024-03-05 09:04:07.5] [INFO][main] start agent success\n");
}

TEST(LogHeader, FullLineForEachLevelAndMessageEnd) {
  TimePoint t = LocalTime(2024, 11, 25, 23, 59, 59, 999999);
  const std::string stamp = "[2024-11-25 23:59:59.999999] ";
  const char* words[] = {"[DEBUG]", "[INFO]", "[WARN]", "[ERROR]", "[PANIC]", "[FATAL]"};
  for (int lvl = Ldebug; lvl <= Lfatal; ++lvl) {
    EXPECT_EQ(FormatLine(t, "", Ldefault, "", lvl, "m"), stamp + words[lvl - 1] + "m\n");
  }
  struct Case {
    std::string reqId, s, want;
  } cases[] = {
      {"", "done\n", stamp + "[WARN]done\n"},
      {"", "", stamp + "[WARN]"},
      {"r1", "x", stamp + "[r1][WARN]x\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatLine(t, "", Ldefault, c.reqId, Lwarn, c.s), c.want) << c.s;
}

TEST(LogLevel, Words) {
  struct Case {
    const char* word;
    int want;
  } cases[] = {{"DEBUG", Ldebug}, {"debug", Ldebug}, {"INFO", Linfo},     {"info", Linfo},
               {"WARN", Lwarn},   {"warn", Lwarn},   {"ERROR", Lerror},   {"error", Lerror},
               {"Debug", Linfo},  {"Warn", Linfo},   {"Warning", Linfo},  {"verbose", Linfo},
               {"", Linfo}};
  auto l = New(::open("/dev/null", O_WRONLY | O_CLOEXEC), "", Ldefault);
  for (const auto& c : cases) {
    l->SetOutputLevel(Lfatal);
    l->SetOutputLevelString(c.word);
    EXPECT_EQ(l->Level(), c.want) << c.word;
  }
}

TEST(LogLevel, PackageFunctionsFollowTheLevel) {
  BackToTheRunsLog back;
  struct Case {
    const char* word;
    bool debug, info, warn;
  } cases[] = {
      {"debug", true, true, true}, {"warn", false, false, true},   {"Warn", false, true, true},
      {"verbose", false, true, true}, {"ERROR", false, false, false},
  };
  for (const auto& c : cases) {
    std::string dir = Dir(std::string("level-") + c.word);
    ASSERT_TRUE(StartLogger(dir, "p_", ".log", 1, c.word).ok());
    DEBUGF("d {}", 1);
    INFOF("i {}", 2);
    WARNF("w {}", 3);
    // A failure the stop caused reads as INFO; any other as ERROR.
    FAILUREF(common::Status::Stopping("fork/exec /usr/bin/sh: the agent is stopping"), "s {}", 5);
    FAILURE(common::Status::Error("exit status 3"), "f", 6);
    ERRORF("e {}", 4);
    std::vector<std::string> got;
    // The error line is always written and comes last; once it is there, the others are too.
    ASSERT_TRUE(Eventually([&] { return Contains(got = Bodies(ReadFile(FirstFile(dir))), "[ERROR]e 4"); }));
    EXPECT_EQ(Contains(got, "[DEBUG]d 1"), c.debug) << c.word;
    EXPECT_EQ(Contains(got, "[INFO]i 2"), c.info) << c.word;
    EXPECT_EQ(Contains(got, "[WARN]w 3"), c.warn) << c.word;
    EXPECT_EQ(Contains(got, "[INFO]s 5"), c.info) << c.word;
    EXPECT_FALSE(Contains(got, "[ERROR]s 5")) << c.word;
    EXPECT_TRUE(Contains(got, "[ERROR]f 6")) << c.word;
  }
}

TEST(LogLevel, SetLogLevelChangesTheCurrentLogger) {
  BackToTheRunsLog back;
  std::string dir = Dir("setlevel");
  ASSERT_TRUE(StartLogger(dir, "p_", ".log", 1, "").ok());
  EXPECT_EQ(Glogger()->Level(), Ldebug);  // an empty configured level is DEBUG
  SetLogLevel("error");
  EXPECT_EQ(Glogger()->Level(), Lerror);
  WARN("hidden");
  ERROR("shown");
  std::vector<std::string> got;
  ASSERT_TRUE(Eventually([&] { return Contains(got = Bodies(ReadFile(FirstFile(dir))), "[ERROR]shown"); }));
  EXPECT_FALSE(Contains(got, "[WARN]hidden"));
}

TEST(LogPlain, OperandsJoinedByBlanks) {
  EXPECT_EQ(Sprintln("read", std::string("dir"), 3, -7L, true, false, 2.5, Status::Error("open x: denied"), Status(),
                     std::vector<int>{1, 2, 3}, std::vector<std::string>{"a", "b"}),
            "read dir 3 -7 true false 2.5 open x: denied <nil> [1 2 3] [a b]\n");
  EXPECT_EQ(Sprintln(), "\n");
  EXPECT_EQ(Sprintln("a", "", "b"), "a  b\n");
  EXPECT_EQ(Sprintln(std::vector<int>{}), "[]\n");
}

TEST(LogPlain, OneLineEndPerCall) {
  BackToTheRunsLog back;
  std::string dir = Dir("plain");
  ASSERT_TRUE(StartLogger(dir, "p_", ".log", 1, "debug").ok());
  INFO("x", 1, Status::Error("boom"));
  INFOF("y {} {}\n", 2, "z");
  INFOF("{:5}|{:.2f}|{:x}", 7, 3.14159, 255);
  DEBUG("last");
  std::string text;
  ASSERT_TRUE(Eventually([&] { return Contains(Bodies(text = ReadFile(FirstFile(dir))), "[DEBUG]last"); }));
  EXPECT_EQ(Bodies(text), (std::vector<std::string>{"[INFO]x 1 boom", "[INFO]y 2 z", "[INFO]    7|3.14|ff", "[DEBUG]last"}));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
}

TEST(LogQueue, FullQueueWaitsInsteadOfDropping) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  auto l = New(fds[1], "", Ldefault);
  // Far more than the pipe and the queue hold together, so the caller must wait for the reader.
  constexpr int kLines = static_cast<int>(BUFFER_LEN) + 300;
  const std::string pad(60, 'x');
  std::atomic<int> handed{0};
  std::thread producer([&] {
    for (int i = 0; i < kLines; ++i) {
      l->Output("", Linfo, 2, fmt::format("{} {}", i, pad));
      handed.fetch_add(1);
    }
  });
  ASSERT_TRUE(Eventually([&] { return handed.load() >= static_cast<int>(BUFFER_LEN); }));
  std::string got;
  char buf[4096];
  auto lines = [&] { return std::count(got.begin(), got.end(), '\n'); };
  while (lines() < kLines) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) break;  // silence: lines were lost
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  // Tear down even after a failure: a stopped logger releases a waiting caller, and the reader
  // keeps the writer from blocking until the writer closes the pipe.
  std::thread rest([&] {
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  });
  l->Stop();
  producer.join();
  l.reset();
  rest.join();
  ::close(fds[0]);
  std::vector<std::string> bodies = Bodies(got);
  ASSERT_EQ(bodies.size(), static_cast<size_t>(kLines));
  for (int i = 0; i < kLines; ++i) ASSERT_EQ(bodies[i], fmt::format("[INFO]{} {}", i, pad));
}

TEST(LogStart, DirectoryBelowARegularFileFails) {
  BackToTheRunsLog back;
  std::string ok_dir = Dir("before-failure");
  ASSERT_TRUE(StartLogger(ok_dir, "p_", ".log", 1, "info").ok());
  auto before = Glogger();
  std::string file = Dir("plain-file");
  agent::testing::WriteFile(file, "x");
  Status st = StartLogger(file + "/sub", "p_", ".log", 1, "info");
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find("Not a directory"), std::string::npos) << st.message();
  EXPECT_EQ(Glogger(), before);
  auto made = MakeLogger(file + "/sub", "", "", 0, "");
  EXPECT_FALSE(made.ok());
}

TEST(LogDeathTest, InitLoggerFailurePrintsAndExits255) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::dup2(2, 1);  // the message goes to standard output; the matcher reads standard error
        InitLogger("/dev/null/log", "", "", 0, "");
      },
      ::testing::ExitedWithCode(255), "^Init Logger fail: mkdir /dev/null/log: Not a directory\n");
}

TEST(LogWithoutThreadsDeathTest, LoggingAndStartingReturnAndTellOnlyTheConsole) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* refusal = "cannot start task cvlog-writer: pthread_create: Resource temporarily unavailable";
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> before, step;
    const char* want;
  } cases[] = {
      // The line finds its file gone and opens a new one, whose writer gets no thread.
      {"a line after the file was removed",
       [](const std::string& dir) {
         (void)StartLogger(dir, "p_", ".log", 1, "debug");
         INFO("before the removal");
         std::filesystem::remove(FirstFile(dir));
       },
       [](const std::string&) { ERRORF("after the removal {}", 1); }, "[ERROR]after the removal 1"},
      {"a start",
       [](const std::string&) {},
       [](const std::string& dir) {
         if (StartLogger(dir, "p_", ".log", 1, "debug").ok()) INFO("first line");
       },
       "[INFO]first line"},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          TempDir tmp;
          const std::string dir = tmp / "logs";
          c.before(dir);
          StepWithoutThreads(tmp.path(), dir, [&] { c.step(dir); }, c.want);
        },
        ::testing::ExitedWithCode(0), refusal)
        << c.name;
  }
}

TEST(LogCutLine, TheNextLineBeginsOnALineOfItsOwn) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  ASSERT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  const int room = ::fcntl(fds[1], F_GETPIPE_SZ);
  ASSERT_GT(room, 0);
  // Without a thread the writer writes on the caller's thread: each line is out when Output returns.
  common::SetThreadMaker(NoThread);
  auto l = New(fds[1], "", Ldefault);
  common::SetThreadMaker(nullptr);

  // More than the pipe holds: the head goes out and the rest is refused, as on a full disk.
  l->Output("", Linfo, 2, std::string(static_cast<size_t>(room) + 100, 'x'));
  std::string got = Drain(fds[0]);
  ASSERT_EQ(got.size(), static_cast<size_t>(room));
  l->Output("", Linfo, 2, "after the cut");
  got += Drain(fds[0]);
  std::vector<std::string> bodies = Bodies(got);
  ASSERT_EQ(bodies.size(), 2u) << got.substr(got.size() - 80);
  EXPECT_EQ(bodies[0], "[INFO]" + std::string(bodies[0].size() - 6, 'x'));
  EXPECT_EQ(bodies[1], "[INFO]after the cut");

  // A line refused whole leaves nothing to close: the next one gets no blank line before it.
  const std::string filler = std::string(static_cast<size_t>(room) - 1, 'z') + "\n";
  ASSERT_EQ(::write(fds[1], filler.data(), filler.size()), room);
  l->Output("", Linfo, 2, "refused");
  EXPECT_EQ(Drain(fds[0]), filler);
  l->Output("", Linfo, 2, "whole");
  EXPECT_EQ(Bodies(Drain(fds[0])), std::vector<std::string>{"[INFO]whole"});

  l.reset();  // closes its end, as no writer task will
  char c;
  EXPECT_EQ(::read(fds[0], &c, 1), 0);
  ::close(fds[0]);
}

TEST(LogRestart, NextLinesGoToTheNewDirectory) {
  BackToTheRunsLog back;
  std::string a = Dir("restart-a"), b = Dir("restart-b");
  ASSERT_TRUE(StartLogger(a, "p_", ".log", 1, "info").ok());
  for (int i = 0; i < 50; ++i) INFO("a", i);
  ASSERT_TRUE(StartLogger(b, "p_", ".log", 1, "info").ok());
  // The restart returns once the old writer has written its queue.
  std::vector<std::string> old = Bodies(ReadFile(FirstFile(a)));
  ASSERT_EQ(old.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(old[i], fmt::format("[INFO]a {}", i));
  for (int i = 0; i < 10; ++i) INFO("b", i);
  ASSERT_TRUE(Eventually([&] { return Bodies(ReadFile(FirstFile(b))).size() == 10; }));
  EXPECT_EQ(Bodies(ReadFile(FirstFile(b))).front(), "[INFO]b 0");
  EXPECT_EQ(Bodies(ReadFile(FirstFile(a))).size(), 50u);
}

TEST(LogRestart, RestartsWhileLoggingLoseNoCallerAndWriteNoLineTwice) {
  BackToTheRunsLog back;
  constexpr int kThreads = 4, kLines = 400, kRestarts = 4;
  ASSERT_TRUE(StartLogger(Dir("busy-0"), "p_", ".log", 1, "info").ok());
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &started] {
      started.fetch_add(1);
      for (int i = 0; i < kLines; ++i) INFOF("t{} n{}", t, i);
    });
  }
  ASSERT_TRUE(Eventually([&] { return started.load() == kThreads; }));
  for (int r = 1; r <= kRestarts; ++r) ASSERT_TRUE(StartLogger(Dir(fmt::format("busy-{}", r)), "p_", ".log", 1, "info").ok());
  for (auto& t : threads) t.join();
  ASSERT_TRUE(StartLogger(Dir("busy-end"), "p_", ".log", 1, "info").ok());  // drains the last one
  std::set<std::string> seen;
  size_t total = 0;
  for (int r = 0; r <= kRestarts; ++r) {
    for (const auto& body : Bodies(ReadFile(FirstFile(Dir(fmt::format("busy-{}", r)))))) {
      ++total;
      EXPECT_EQ(body.rfind("[INFO]t", 0), 0u) << body;
      EXPECT_TRUE(seen.insert(body).second) << "twice: " << body;
    }
  }
  EXPECT_GT(total, 0u);
  EXPECT_LE(total, static_cast<size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace agent::cvlog
