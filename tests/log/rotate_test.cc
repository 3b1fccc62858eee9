/*
 * Tests the rotating file logger: how it builds file names from a directory, a prefix, a local
 * date and an index, how it reads the index back out of a name, which of today's files it opens at
 * start and how it opens them, and when it moves on to another file while writing. Each test works
 * in its own temporary directory and plants files, links, FIFOs or devices there. It then starts a
 * logger on a fixed or test-driven clock, writes lines with Output and calls Stop. Written files
 * are read only after Stop, or once Eventually has seen the lines land, because lines reach the
 * file after Output returns.
 */
#include "log/rotate.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "log/log_testutil.h"
#include "testutil.h"

namespace agent::cvlog {
namespace {

using agent::cvlog::testing::Bodies;
using agent::cvlog::testing::LocalTime;
using agent::testing::Eventually;
using agent::testing::ReadFile;
using agent::testing::TempDir;
using agent::testing::WriteFile;

// Noon on 5 March 2024, so every name made under Fixed() carries the date 20240305 and index 0's
// file is p_202403050.log.
const TimePoint kNoon = LocalTime(2024, 3, 5, 12, 0, 0);
// A clock that gives kNoon on every call, so the day never changes during a test.
Clock Fixed() {
  return [] { return kNoon; };
}

// Builds the bodies that Bodies is expected to return for lines written by Put: the level tag,
// then the text. The range is inclusive, so Numbered(100, 105) gives six entries.
std::vector<std::string> Numbered(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back("[INFO]line " + std::to_string(i));
  return out;
}

// Writes "line from" through "line to" at info level, one Output call for each line.
void Put(RotateLogger& rl, int from, int to) {
  for (int i = from; i <= to; ++i) rl.Output("", Linfo, 2, "line " + std::to_string(i));
}

// The index is appended in plain decimal with no padding, right after the eight date digits. So
// index 12 on 25 November 2023 gives 2023112512, and an empty prefix and suffix leave only the
// date and the index.
TEST(RotateName, DateAndIndex) {
  EXPECT_EQ(LogName("log", "corvel_", ".log", 3, LocalTime(2024, 3, 5, 0, 0, 0)), "log/corvel_202403053.log");
  EXPECT_EQ(LogName("/v", "", "", 12, LocalTime(2023, 11, 25, 23, 59, 59)), "/v/2023112512");
  EXPECT_EQ(TodayLogPrefix("log", "corvel_", LocalTime(2024, 3, 5, 0, 0, 0)), "log/corvel_20240305");
}

// Table of ParseIdx cases: want holds the index when parsing succeeds, and err is compared only
// when it is not empty. A leading sign is accepted, so "+7" gives 7 and "-2" gives -2. An index
// too large for an int, or letters after the date, make the parse fail.
TEST(RotateParseIdx, Cases) {
  struct Case {
    const char *filename, *dir, *prefix, *suffix;
    std::optional<int> want;
    const char* err;  // exact message when not empty
  } cases[] = {
      {"log/corvel_2024030512.log", "log", "corvel_", ".log", 12, ""},
      {"log/corvel_20240305.log", "log", "corvel_", ".log", std::nullopt, ""},
      {"/tmp/corvel_202403051.log", "/var/app", "corvel_", ".log", std::nullopt, "invalid log filename"},
      {"log/other_202403051.log", "log", "corvel_", ".log", std::nullopt, "parse idx failed: invalid format"},
      {"log/corvel_(202403051.log", "log", "corvel_(", ".log", std::nullopt, "parse idx failed: invalid format"},
      {"log/corvel_20240305ab.log", "log", "corvel_", ".log", std::nullopt, ""},
      {"log/corvel_202403051.log.log", "log", "corvel_", ".log", std::nullopt, ""},  // greedy: "1.log"
      {"log/corvel_2024030599999999999.log", "log", "corvel_", ".log", std::nullopt, ""},
      {"log/corvel_20240305+7.log", "log", "corvel_", ".log", 7, ""},
      {"log/corvel_20240305-2.log", "log", "corvel_", ".log", -2, ""},
      {"corvel_202403059.log", "", "corvel_", ".log", 9, ""},
      {"x/log/corvel_202403054.log", "log", "corvel_", ".log", 4, ""},  // dir anywhere, cut from the front
  };
  // The ASSERT stops the loop at the first case whose success or failure differs from the table,
  // so the value() and status() calls below never read the wrong side of the result.
  for (const auto& c : cases) {
    auto r = ParseIdx(c.filename, c.dir, c.prefix, c.suffix);
    ASSERT_EQ(r.ok(), c.want.has_value()) << c.filename;
    if (r.ok()) {
      EXPECT_EQ(r.value(), *c.want) << c.filename;
    } else if (*c.err) {
      EXPECT_EQ(r.status().message(), c.err) << c.filename;
    }
  }
}

// At start the logger looks only at today's files and takes the one with the newest modification
// time, breaking ties by the later name. It reuses that file while its size is at most the limit,
// and moves to the next index when the size is strictly over it. In the last case the unreadable
// name counts as index 0; it is the newest and holds 500 bytes, which is over the limit of 100, so
// the logger writes to index 1.
TEST(RotateStart, IndexFromTodaysNewestFile) {
  struct File {
    const char* name;
    int size;
    time_t mtime;
  };
  struct Case {
    const char* what;
    std::vector<File> files;
    int64_t limit;
    const char* want;
  } cases[] = {
      {"newest larger than the limit",
       {{"p_202403050.log", 10, 100}, {"p_202403051.log", 10, 200}, {"p_202403052.log", 10, 300}, {"p_202403053.log", 101, 400}},
       100, "p_202403054.log"},
      {"newest at the limit",
       {{"p_202403050.log", 10, 100}, {"p_202403051.log", 10, 200}, {"p_202403052.log", 10, 300}, {"p_202403053.log", 100, 400}},
       100, "p_202403053.log"},
      {"equal times: later name",
       {{"p_202403050.log", 10, 100}, {"p_202403051.log", 10, 300}, {"p_202403052.log", 10, 300}, {"p_202403053.log", 10, 200}},
       100, "p_202403052.log"},
      {"newest by time, not by name",
       {{"p_202403050.log", 10, 100}, {"p_202403051.log", 10, 400}, {"p_202403052.log", 10, 200}, {"p_202403053.log", 10, 300}},
       100, "p_202403051.log"},
      {"other days do not count",
       {{"p_202403042.log", 10, 900}, {"p_202403050.log", 10, 100}, {"p_202403051.log", 500, 200}},
       100, "p_202403052.log"},
      {"unreadable index counts as 0",
       {{"p_202403052.log", 10, 100}, {"p_20240305x.log", 500, 200}}, 100, "p_202403051.log"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& f : c.files) {
      // utimes sets both the access time and the modification time to f.mtime, which gives each
      // case a definite newest file.
      WriteFile(dir / f.name, std::string(f.size, 'x'));
      timeval tv[2] = {{f.mtime, 0}, {f.mtime, 0}};
      ASSERT_EQ(::utimes((dir / f.name).c_str(), tv), 0);
    }
    auto rl = NewRotateLogger(dir.path(), "p_", ".log", c.limit, Fixed());
    ASSERT_TRUE(rl.ok()) << rl.status().message();
    rl.value()->Output("", Linfo, 2, "marker");
    rl.value()->Stop();
    // Exactly one file, the wanted one, may hold the marker line. Every other planted file must
    // stay without it.
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      bool has = ReadFile(e.path()).find("[INFO]marker\n") != std::string::npos;
      EXPECT_EQ(has, e.path().filename() == c.want) << c.what << ": " << e.path();
    }
    // The wanted file must also exist when it is a new index that the logger created.
    EXPECT_TRUE(std::filesystem::exists(dir / c.want)) << c.what;
  }
}

// When the reused file ends without a line feed, one is added before the first new line, so the
// cut-off text stays whole. An empty file, or one that already ends in a line feed, gets nothing
// added before the new lines.
TEST(RotateStart, AFileThatEndsInsideALineIsClosedBeforeTheFirstNewLine) {
  struct Case {
    std::string had, kept;  // the file's text, and what must stand before the new line
  } cases[] = {
      {"", ""},
      {"[INFO]a whole line before\n", "[INFO]a whole line before\n"},
      {"[INFO]cut short by a full d", "[INFO]cut short by a full d\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    WriteFile(dir / "p_202403050.log", c.had);
    auto rl = NewRotateLogger(dir.path(), "p_", ".log", 1000, Fixed()).value();
    Put(*rl, 1, 1);
    rl->Stop();
    std::string text = ReadFile(dir / "p_202403050.log");
    // The file must begin with the expected text, and everything after it must parse as exactly
    // the one line that was written.
    ASSERT_EQ(text.substr(0, c.kept.size()), c.kept) << text;
    EXPECT_EQ(Bodies(text.substr(c.kept.size())), Numbered(1, 1)) << text;
  }
}

TEST(RotateStart, CreatesMissingDirectoriesAndTheFirstFileWithoutWriteForOthers) {
  TempDir dir;
  // umask is set to 0 so that the modes checked below come only from the logger's own mkdir and
  // open calls. It is restored right after the start, before any ASSERT can end the test early.
  mode_t old = ::umask(0);
  auto rl = NewRotateLogger(dir / "a/b/", "p_", ".log", 100, Fixed());
  ::umask(old);
  ASSERT_TRUE(rl.ok()) << rl.status().message();
  struct stat st {};
  ASSERT_EQ(::stat((dir / "a").c_str(), &st), 0);
  // Both missing directory levels are created with mode 0755, and the log file with 0644, so
  // neither group nor others may write to them.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((dir / "a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((dir / "a/b/p_202403050.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// A directory cannot be created below a regular file. The start fails, and the message names the
// full path and gives the system's error text.
TEST(RotateStart, DirectoryBelowAFileFails) {
  TempDir dir;
  WriteFile(dir / "f", "");
  auto rl = NewRotateLogger(dir / "f/log", "p_", ".log", 100, Fixed());
  ASSERT_FALSE(rl.ok());
  EXPECT_EQ(rl.status().message(), "mkdir " + (dir / "f/log") + ": Not a directory");
}

// The log folder, or the folder above it, is a symbolic link. A link owned by uid 65534 is
// refused, while a link owned by root is followed. Running as root is needed because lchown must
// give the link to another user.
TEST(RotateStart, AFolderReachedThroughAnotherUsersLinkFails) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  struct Case {
    uid_t linkOwner;
    const char* below;  // the log folder, below the link
    const char* err;    // empty: accepted
  } cases[] = {
      {65534, "", "reached through a link @ owned by uid 65534, not by root or the agent's uid 0"},
      {65534, "/log", "reached through a link @ owned by uid 65534, not by root or the agent's uid 0"},
      {0, "", ""},
      {0, "/log", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.linkOwner) + c.below);
    TempDir dir;
    // Root's folder, and a link to it where the log folder (or the one above it) was still to
    // be made.
    std::string target = dir / "roots-folder", link = dir / "log", logdir = link + c.below;
    // The path where the log file really lands once the link is followed.
    const std::string file = target + c.below + "/p_202403050.log";
    ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    ASSERT_EQ(::lchown(link.c_str(), c.linkOwner, c.linkOwner), 0);
    auto rl = NewRotateLogger(logdir + "/", "p_", ".log", 100, Fixed());
    // An empty err string means the start must succeed.
    if (*c.err == 0) {
      ASSERT_TRUE(rl.ok()) << rl.status().message();
      rl.value()->Output("", Linfo, 2, "through root's own link");
      rl.value()->Stop();
      EXPECT_EQ(Bodies(ReadFile(file)), std::vector<std::string>{"[INFO]through root's own link"});
      continue;
    }
    ASSERT_FALSE(rl.ok());
    std::string err = c.err;
    // The @ in the expected message stands for the link's path, which is known only at run time.
    if (size_t mark = err.find('@'); mark != std::string::npos) err.replace(mark, 1, link);
    EXPECT_EQ(rl.status().message(), "log dir " + logdir + ": " + err);
    // On refusal nothing may be created behind the link: neither the log subfolder nor the log
    // file itself.
    EXPECT_FALSE(std::filesystem::exists(*c.below ? target + c.below : file)) << "nothing made there";
  }
}

// Today's file name is a symbolic link to another file. The expected "Too many levels of symbolic
// links" text shows that the open refuses to follow a link in the last part of the path. Start
// fails, and the link's target keeps its content.
TEST(RotateStart, ALinkNamedAsTodaysFileIsNotFollowed) {
  TempDir dir;
  const std::string content = "someone else's file, which the logger must not touch\n";
  WriteFile(dir / "target", content);
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "p_202403050.log").c_str()), 0);
  auto rl = NewRotateLogger(dir.path(), "p_", ".log", 100, Fixed());
  ASSERT_FALSE(rl.ok());
  EXPECT_EQ(rl.status().message(), "open " + (dir / "p_202403050.log") + ": Too many levels of symbolic links");
  EXPECT_EQ(ReadFile(dir / "target"), content);
}

// FIFOs, devices and links under today's names are never opened as log files. When one sits at the
// index the logger must write to, start fails with "No such device or address". When one sits at a
// higher index it is ignored, and the plain index 0 file takes the lines.
TEST(RotateStart, WhatIsNoRegularFileUnderTodaysNamesIsNeitherOpenedNorWaitedOn) {
  using Plant = std::function<void(const TempDir&)>;
  auto fifo = [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path; };
  auto aged = [](const std::string& path, const std::string& text, time_t mtime) {
    WriteFile(path, text);
    timeval tv[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimes(path.c_str(), tv), 0);
  };
  struct Case {
    const char* what;
    Plant plant;
    const char* takes;  // the file that takes the first line; empty: the start fails
  };
  std::vector<Case> cases = {
      {"a FIFO under the index to write", [&](const TempDir& d) { fifo(d / "p_202403050.log"); }, ""},
      {"a FIFO under a higher index",
       [&](const TempDir& d) {
         aged(d / "p_202403050.log", "", 100);
         fifo(d / "p_202403051.log");
       },
       "p_202403050.log"},
      {"a link to a FIFO",
       [&](const TempDir& d) {
         aged(d / "p_202403050.log", "", 100);
         fifo(d / "elsewhere");
         ASSERT_EQ(::symlink((d / "elsewhere").c_str(), (d / "p_202403051.log").c_str()), 0);
       },
       "p_202403050.log"},
      // Followed, the link would pass for the newest file, full, and move the logger on to index 4.
      {"a link to a newer, larger file",
       [&](const TempDir& d) {
         aged(d / "p_202403050.log", "", 100);
         aged(d / "elsewhere", std::string(1000, 'x'), 200);
         ASSERT_EQ(::symlink((d / "elsewhere").c_str(), (d / "p_202403053.log").c_str()), 0);
       },
       "p_202403050.log"},
  };
  // Creating a character device needs root, so this case is added only when the test runs as root.
  if (::geteuid() == 0) {
    cases.push_back({"a device under the index to write",
                     [](const TempDir& d) {
                       ASSERT_EQ(::mknod((d / "p_202403050.log").c_str(), S_IFCHR | 0644, makedev(1, 3)), 0);
                     },
                     ""});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    c.plant(dir);
    std::vector<std::string> before;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) before.push_back(e.path());
    // Start runs on its own thread so that an open that blocks on a FIFO fails this case after 20
    // seconds instead of hanging the whole test.
    auto start = std::async(std::launch::async, [&] { return NewRotateLogger(dir.path(), "p_", ".log", 100, Fixed()); });
    if (start.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "the start waits";
      // An open for reading and writing lets a reader held in its open go on.
      for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        if (e.is_fifo()) ::close(::open(e.path().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    }
    auto rl = start.get();
    if (*c.takes == 0) {
      EXPECT_FALSE(rl.ok());
      if (!rl.ok()) {
        EXPECT_EQ(rl.status().message(), "open " + (dir / "p_202403050.log") + ": No such device or address");
      }
    } else if (!rl.ok()) {
      ADD_FAILURE() << rl.status().message();
    } else {
      rl.value()->Output("", Linfo, 2, "marker");
      rl.value()->Stop();
      EXPECT_EQ(Bodies(ReadFile(dir / c.takes)), std::vector<std::string>{"[INFO]marker"});
    }
    // Nothing else was made, and what was planted is as it was.
    std::vector<std::string> after;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) after.push_back(e.path());
    // Both listings are sorted because directory_iterator gives no order. Equal lists mean nothing
    // was created or removed.
    std::sort(before.begin(), before.end());
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, before);
    // The planted larger file must not be changed by being mistaken for a log file.
    if (std::filesystem::is_regular_file(dir / "elsewhere")) {
      EXPECT_EQ(ReadFile(dir / "elsewhere"), std::string(1000, 'x'));
    }
  }
}

// The limit of 2^40 rules out any size rotation. After 20 lines have landed, the current file is
// replaced by a link to a path that does not exist. Later writes must not create that path by
// following the link, and the link must stay in place.
TEST(RotateOutput, ALinkPlantedInPlaceOfTheCurrentFileIsNotFollowed) {
  TempDir dir;
  auto rl = NewRotateLogger(dir.path(), "p_", ".log", int64_t{1} << 40, Fixed()).value();
  std::string name = dir / "p_202403050.log", target = dir / "made-through-the-link";
  Put(*rl, 1, 20);
  ASSERT_TRUE(Eventually([&] { return Bodies(ReadFile(name)).size() == 20; }));
  std::filesystem::remove(name);
  ASSERT_EQ(::symlink(target.c_str(), name.c_str()), 0);
  // The link is no file gone, and no file to write: the lines stay in the open one.
  Put(*rl, 21, 60);
  rl->Stop();
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_TRUE(std::filesystem::is_symlink(name));
}

TEST(RotateOutput, SizeIsCheckedAtEveryHundredthLine) {
  struct Case {
    int64_t limit;
    bool rotates;
  } cases[] = {{500, true}, {int64_t{1} << 40, false}};
  for (const auto& c : cases) {
    TempDir dir;
    auto rl = NewRotateLogger(dir.path(), "p_", ".log", c.limit, Fixed()).value();
    std::string first = dir / "p_202403050.log", second = dir / "p_202403051.log";
    Put(*rl, 1, 99);
    // The size seen at line 100 must be that of all 99 lines.
    ASSERT_TRUE(Eventually([&] { return Bodies(ReadFile(first)).size() == 99; }));
    Put(*rl, 100, 105);
    rl->Stop();
    if (c.rotates) {
      EXPECT_GT(std::filesystem::file_size(first), static_cast<uintmax_t>(c.limit));  // only checked every 100
      EXPECT_EQ(Bodies(ReadFile(first)), Numbered(1, 99));
      EXPECT_EQ(Bodies(ReadFile(second)), Numbered(100, 105));
    } else {
      EXPECT_EQ(Bodies(ReadFile(first)), Numbered(1, 105));
      EXPECT_FALSE(std::filesystem::exists(second));
    }
  }
}

TEST(RotateOutput, RemovedFileIsRecreatedAtTheNextUncheckedLine) {
  for (bool whole_dir : {false, true}) {
    TempDir tmp;
    std::string dir = tmp / "logs";
    auto rl = NewRotateLogger(dir, "p_", ".log", int64_t{1} << 40, Fixed()).value();
    std::string name = dir + "/p_202403050.log";
    Put(*rl, 1, 99);
    ASSERT_TRUE(Eventually([&] { return Bodies(ReadFile(name)).size() == 99; }));
    if (whole_dir) {
      std::filesystem::remove_all(dir);
    } else {
      std::filesystem::remove(name);
    }
    // Line 100 only looks at the open file's size, so it still goes to the removed one.
    Put(*rl, 100, 102);
    rl->Stop();
    EXPECT_EQ(Bodies(ReadFile(name)), Numbered(101, 102)) << whole_dir;
  }
}

// Today's file holds index 2. Two seconds after 23:59:59 the clock reaches 6 March, and the logger
// moves to p_202403062.log, keeping index 2 instead of going back to 0. The Lwarn level set before
// the move also holds in the new file, so both info lines are dropped.
TEST(RotateOutput, NewDayKeepsTheIndexAndTheLevel) {
  TempDir dir;
  WriteFile(dir / "p_202403052.log", "");
  TimePoint now = LocalTime(2024, 3, 5, 23, 59, 59);
  auto rl = NewRotateLogger(dir.path(), "p_", ".log", 1000, [&now] { return now; }).value();
  rl->SetLevel(Lwarn);
  rl->Output("", Linfo, 2, "info before");
  rl->Output("", Lwarn, 2, "before");
  now += std::chrono::seconds(2);
  rl->Output("", Linfo, 2, "info after");  // moves to the new day's file, whose writer has the level
  rl->Output("", Lwarn, 2, "after");
  rl->Stop();
  EXPECT_EQ(Bodies(ReadFile(dir / "p_202403052.log")), std::vector<std::string>{"[WARN]before"});
  EXPECT_EQ(Bodies(ReadFile(dir / "p_202403062.log")), std::vector<std::string>{"[WARN]after"});
  EXPECT_FALSE(std::filesystem::exists(dir / "p_202403060.log"));
}

// Eight threads write 500 lines each, 4000 in all. A one-byte limit forces file switches while the
// threads are writing. The total count and the set of distinct bodies must both equal 4000, so no
// line is lost or doubled, and more than one file must exist.
TEST(RotateOutput, ConcurrentCallersLoseNoLineAcrossSwitches) {
  constexpr int kThreads = 8, kLines = 500;
  TempDir dir;
  // A one-byte limit: every 100th line that finds something written moves to the next file.
  auto rl = NewRotateLogger(dir.path(), "p_", ".log", 1, Fixed()).value();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&rl, t] {
      for (int i = 0; i < kLines; ++i) rl->Output("", Linfo, 2, "t" + std::to_string(t) + " n" + std::to_string(i));
    });
  }
  for (auto& t : threads) t.join();
  rl->Stop();
  std::set<std::string> seen;
  size_t files = 0, total = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    ++files;
    for (const auto& b : Bodies(ReadFile(e.path()))) {
      ++total;
      seen.insert(b);
    }
  }
  EXPECT_EQ(total, static_cast<size_t>(kThreads * kLines));
  EXPECT_EQ(seen.size(), total);
  EXPECT_GT(files, 1u);
}

}  // namespace
}  // namespace agent::cvlog
