/*
 * Exercises ResendStore and ParseResendName. ResendStore spills batches of points into files named
 * by a Unix second under a data directory, and ParseResendName reads those names back. Each case
 * builds an Env with a fake clock starting at kT0 and a split time of kSplit seconds, then calls
 * startToStore. It then checks the directory's names and modes, the decoded lines, the store's
 * stamp and the log. Together the cases fix when a batch is appended and when a new clock-named
 * file is begun, which directories, links and names are refused, how a failed write is undone, and
 * how the per-file writing flag ages on the same clock.
 */
#include "cache/resend.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <optional>
#include <vector>

#include "cache/resend_testutil.h"
#include "log/logger.h"

namespace agent::cache {
namespace {

using namespace agent::cache::testing;
using ::testing::ElementsAre;

// Reads only the permission bits of path: the mask drops the file-type bits, so a directory
// compares as 0700 rather than with its type bits. A failed stat is reported as a test failure,
// and the zeroed mode is returned.
mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A resend file's name is the decimal Unix second, so the file begun at kT0 is named "1700000000".
std::string Name(int64_t t) { return std::to_string(t); }

// Each case gets a fresh temporary Env, and store is built from its deps, so it shares that Env's
// fake clock, configuration and uploader. Cases that need a restart or several stores make their
// own Env and ResendStore inside their loop.
class ResendStoreTest : public ::testing::Test {
 protected:
  Env env;
  ResendStore store{env.deps()};
};

// Neither level of deep/data exists yet. The first spill makes both with mode 0700 and writes the
// batch as mode 0600 into a file named by the clock's current second, which also becomes the
// store's stamp.
TEST_F(ResendStoreTest, FirstSpillMakesPrivateDirectoryAndFileNamedByTheClock) {
  std::string dir = env.tmp / "deep/data";
  store.startToStore(dir, MakePoints(2));
  EXPECT_EQ(Names(dir), std::vector<std::string>{Name(kT0)});
  EXPECT_EQ(Mode(dir), 0700u);
  EXPECT_EQ(Mode(dir + "/" + Name(kT0)), 0600u);
  EXPECT_THAT(Metrics(dir + "/" + Name(kT0)), ElementsAre("m0", "m1"));
  EXPECT_EQ(store.storeTimeStamp(), kT0);

  // The record form: field names as keys in field order, zero values left out.
  EXPECT_EQ(Lines(dir + "/" + Name(kT0))[0], R"({"Metric":"m0","Value":0.5,"Timestamp":1700000000})");
}

// Age kSplit is the boundary for appending. One second past it, the third batch starts a new file
// named by the clock then, kT0 + kSplit + 1, and never touches the first file again.
TEST_F(ResendStoreTest, AppendsWithinSplitTimeAndStartsANewFileAfterIt) {
  store.startToStore(env.main, MakePoints(2, "a"));
  env.clock.Advance(std::chrono::seconds(kSplit));  // exactly splittime old: still appended to
  store.startToStore(env.main, MakePoints(1, "b"));
  env.clock.Advance(std::chrono::seconds(1));
  store.startToStore(env.main, MakePoints(1, "c"));

  EXPECT_EQ(Names(env.main), (std::vector<std::string>{Name(kT0), Name(kT0 + kSplit + 1)}));
  EXPECT_THAT(Metrics(env.main + "/" + Name(kT0)), ElementsAre("a0", "a1", "b0"));
  EXPECT_THAT(Metrics(env.main + "/" + Name(kT0 + kSplit + 1)), ElementsAre("c0"));
  // The stamp follows the newest file the store has begun, not the first one.
  EXPECT_EQ(store.storeTimeStamp(), kT0 + kSplit + 1);
}

// The grey spill, ten seconds after the main one, reuses the stamp kT0. Both directories therefore
// hold a file of the same name, each with only its own batch.
TEST_F(ResendStoreTest, GreySpillWithinSplitTimeTakesTheSameNameInItsOwnDirectory) {
  store.startToStore(env.main, MakePoints(1, "main"));
  env.clock.Advance(std::chrono::seconds(10));
  store.startToStore(env.gray, MakePoints(1, "grey"));
  EXPECT_THAT(Metrics(env.gray + "/" + Name(kT0)), ElementsAre("grey0"));
  EXPECT_THAT(Metrics(env.main + "/" + Name(kT0)), ElementsAre("main0"));
}

// A fresh store over existing files appends to the newest name lying within kSplit seconds of the
// clock, in either direction. A name more than kSplit ahead is never picked, even when it is the
// newest. For example, {kT0 - 10, kFar} continues kT0 - 10, while {kT0 - kSplit - 1, kT0 + kSplit
// + 1} finds no young file and starts kT0.
TEST_F(ResendStoreTest, AfterARestartTheNewestYoungFileIsContinued) {
  constexpr int64_t kFar = 9999999999;
  struct Case {
    std::vector<int64_t> names;  // files already there
    std::optional<int64_t> want;  // the file that receives the batch; none: a new one named now
  };
  for (const Case& c : std::vector<Case>{
           {{kT0 - 10}, kT0 - 10},
           {{kT0 - 100, kT0 - 30}, kT0 - 30},
           {{kT0 - kSplit}, kT0 - kSplit},
           {{kT0 - kSplit - 1}, std::nullopt},
           // Ahead of the clock by up to the split time (a small step back): still continued.
           {{kT0 + kSplit}, kT0 + kSplit},
           // Further ahead: never appended to, whatever else is there.
           {{kT0 + kSplit + 1}, std::nullopt},
           {{kFar}, std::nullopt},
           {{kT0 - 10, kFar}, kT0 - 10},
           {{kT0 - kSplit - 1, kT0 + kSplit + 1}, std::nullopt},
       }) {
    Env e;
    for (int64_t n : c.names) WriteResend(e.main, Name(n), MakePoints(1, "old"));
    ResendStore fresh(e.deps());
    fresh.startToStore(e.main, MakePoints(1, "new"));
    // With no young file, the batch goes to a new file named by the clock, which is still at kT0.
    int64_t want = c.want.value_or(kT0);
    EXPECT_THAT(Metrics(e.main + "/" + Name(want)), ::testing::Contains("new0")) << want;
    for (int64_t n : c.names) {
      if (n != want) {
        EXPECT_THAT(Metrics(e.main + "/" + Name(n)), ElementsAre("old0")) << n;
      }
    }
    // Appending to a file found on disk leaves the stamp at 0; only a file the store begins itself
    // sets it.
    EXPECT_EQ(fresh.storeTimeStamp(), c.want ? 0 : kT0) << "continuing does not move the stamp";
    EXPECT_EQ(Names(e.main).size(), c.names.size() + (c.want ? 0 : 1));
  }
}

// The stamp decides here. A clock stepped back by exactly kSplit keeps the kT0 file within reach.
// One second further starts a file named kT0 - back, and the following spill continues that new
// stamp rather than the older kT0 file.
TEST_F(ResendStoreTest, AClockSteppedBackFurtherThanTheSplitTimeStartsANewFile) {
  struct Case {
    int64_t back;
    bool newFile;
  };
  for (const Case& c : {Case{kSplit, false}, Case{kSplit + 1, true}, Case{86400, true}}) {
    Env e;
    ResendStore s(e.deps());
    s.startToStore(e.main, MakePoints(1, "before"));
    e.clock.Advance(-std::chrono::seconds(c.back));
    s.startToStore(e.main, MakePoints(1, "after"));
    s.startToStore(e.main, MakePoints(1, "later"));
    if (c.newFile) {
      EXPECT_THAT(Metrics(e.main + "/" + Name(kT0)), ElementsAre("before0")) << c.back;
      EXPECT_THAT(Metrics(e.main + "/" + Name(kT0 - c.back)), ElementsAre("after0", "later0")) << c.back;
      EXPECT_EQ(s.storeTimeStamp(), kT0 - c.back);
    } else {
      EXPECT_THAT(Metrics(e.main + "/" + Name(kT0)), ElementsAre("before0", "after0", "later0")) << c.back;
      EXPECT_EQ(Names(e.main).size(), 1u);
    }
  }
}

// A symbolic link sitting at the name the store would use is not opened through; the log shows
// ELOOP for each. A failed open leaves no stamp behind, so the two spills try the names of their
// own seconds, kT0 and then kT0 + 1.
TEST_F(ResendStoreTest, LinksNamedAfterTheNextSecondsAreNotFollowed) {
  std::filesystem::create_directories(env.main);
  const std::string content = "a file of the system's, which links in the resend directory point at\n";
  std::string target = env.tmp / "target";
  agent::testing::WriteFile(target, content);
  // One link to a file that exists, one to a file that does not exist yet.
  ASSERT_EQ(::symlink(target.c_str(), (env.main + "/" + Name(kT0)).c_str()), 0);
  ASSERT_EQ(::symlink((env.tmp / "created-through-a-link").c_str(), (env.main + "/" + Name(kT0 + 1)).c_str()), 0);
  for (int i = 0; i < 2; ++i) {
    store.startToStore(env.main, MakePoints(3, "spill"));
    env.clock.Advance(std::chrono::seconds(1));
  }
  // Neither the existing target was overwritten nor the dangling link's target created.
  EXPECT_EQ(agent::testing::ReadFile(target), content);
  EXPECT_FALSE(PathExists(env.tmp / "created-through-a-link"));
  EXPECT_TRUE(LogHas("[cache][storeThroughBuff] failed to open write file: open " + env.main + "/" + Name(kT0) +
                     ": Too many levels of symbolic links"));
  EXPECT_TRUE(LogHas("[cache][storeThroughBuff] failed to open write file: open " + env.main + "/" + Name(kT0 + 1) +
                     ": Too many levels of symbolic links"));

  // The next second has no link: the spill is written there, in a file of its own.
  store.startToStore(env.main, MakePoints(1, "kept"));
  EXPECT_THAT(Metrics(env.main + "/" + Name(kT0 + 2)), ElementsAre("kept0"));
  // symlink_status looks at the entry itself, so this proves kT0 + 2 is a plain file and not
  // another link.
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(env.main + "/" + Name(kT0 + 2))));
}

// A data directory is refused when another uid owns it or when its mode lets others write. Of
// these four, only the agent-owned 0755 directory is written to. A refused spill writes nothing
// and logs the number of points lost.
TEST_F(ResendStoreTest, ADirectoryOthersCanWriteIsRefused) {
  struct Case {
    mode_t mode;
    uid_t owner;  // 0: the agent's
    bool refused;
  };
  for (const Case& c : {Case{0777, 65534, true}, Case{0700, 65534, true}, Case{0777, 0, true}, Case{0755, 0, false}}) {
    // Giving the directory to another uid needs root, so an unprivileged run checks only the
    // agent-owned cases.
    if (c.owner != 0 && ::geteuid() != 0) {
      std::cout << "skipped: giving the directory to another user needs root\n";
      continue;
    }
    Env e;
    ResendStore s(e.deps());
    ASSERT_EQ(::mkdir(e.main.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(e.main.c_str(), c.mode), 0);
    if (c.owner != 0) {
      ASSERT_EQ(::chown(e.main.c_str(), c.owner, c.owner), 0);
    }
    s.startToStore(e.main, MakePoints(4, "spill"));
    if (c.refused) {
      EXPECT_EQ(Names(e.main), std::vector<std::string>{}) << c.mode << " " << c.owner;
      EXPECT_TRUE(LogHas("[ERROR][cache][startToStore] Refused data dir: " + e.main + ", err: ")) << c.mode;
      EXPECT_TRUE(LogHas(", 4 points lost\n"));
    } else {
      EXPECT_THAT(Metrics(e.main + "/" + Name(kT0)), ElementsAre("spill0", "spill1", "spill2", "spill3"));
    }
  }
}

// Links on the way to the data directory are checked too. A link owned by uid 65534 is refused and
// named in the log; a root-owned link is followed. With behindRootsLink, e.main is a root link
// into a sticky, world-writable folder where x, owned by linkOwner, leads on to target, so the
// check must look past the first link.
TEST_F(ResendStoreTest, ADirectoryReachedThroughAnotherUsersLinkIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  // Root's link into a shared sticky folder, where a user's own link leads on to root's folder.
  for (bool behindRootsLink : {false, true}) {
    for (uid_t linkOwner : {65534u, 0u}) {
      SCOPED_TRACE(std::to_string(behindRootsLink) + "/" + std::to_string(linkOwner));
      Env e;
      ResendStore s(e.deps());
      // Root's folder, and a link where the resend directory was still to be made.
      std::string target = e.tmp / "roots-folder", link = e.main;
      ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
      if (behindRootsLink) {
        ASSERT_EQ(::mkdir((e.tmp / "shared").c_str(), 0700), 0);
        ASSERT_EQ(::chmod((e.tmp / "shared").c_str(), 01777), 0);
        link = e.tmp / "shared/x";
        ASSERT_EQ(::symlink(link.c_str(), e.main.c_str()), 0);
      }
      ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
      // lchown changes the owner of the link itself, not of the folder it points at.
      ASSERT_EQ(::lchown(link.c_str(), linkOwner, linkOwner), 0);
      s.startToStore(e.main, MakePoints(4, "spill"));
      if (linkOwner != 0) {
        EXPECT_EQ(Names(target), std::vector<std::string>{});
        EXPECT_TRUE(LogHas("[ERROR][cache][startToStore] Refused data dir: " + e.main +
                           ", err: reached through a link " + link +
                           " owned by uid 65534, not by root or the agent's uid 0, 4 points lost\n"));
      } else {
        EXPECT_THAT(Metrics(target + "/" + Name(kT0)), ElementsAre("spill0", "spill1", "spill2", "spill3"));
      }
    }
  }
}

// Only regular files whose names are all digits are candidates. A young digit-named directory and
// a non-digit file are each logged as invalid and left untouched, and the batch starts a new file
// at kT0.
TEST_F(ResendStoreTest, OnlyRegularFilesWithDigitNamesCount) {
  std::filesystem::create_directories(env.main + "/" + Name(kT0 - 1));  // young, but a directory
  agent::testing::WriteFile(env.main + "/abc-writer", "x\n");
  store.startToStore(env.main, MakePoints(1));
  EXPECT_THAT(Metrics(env.main + "/" + Name(kT0)), ElementsAre("m0"));
  EXPECT_EQ(agent::testing::ReadFile(env.main + "/abc-writer"), "x\n");
  EXPECT_TRUE(LogHas("[ERROR][cache][getDataFileName] Invalid file Name: abc-writer, err: "));
  EXPECT_TRUE(LogHas("[cache][getDataFileName] Invalid file Name: " + Name(kT0 - 1) + ", err: "));
}

// A point whose value is NaN leaves an empty line in its place. The line count still matches the
// batch, and the points on either side decode normally.
TEST_F(ResendStoreTest, NonFiniteValueLeavesAnEmptyLine) {
  Batch b = MakePoints(3);
  b[1].set_value(std::nan(""));
  store.startToStore(env.main, b);
  std::vector<std::string> lines = Lines(env.main + "/" + Name(kT0));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "");
  EXPECT_THAT(Metrics(env.main + "/" + Name(kT0)), ElementsAre("m0", "<bad>", "m2"));
}

// The file ends mid-record with no line feed. Continuing it first adds the missing line feed, so
// "after0" starts a line of its own; had the two records been joined, Metrics would report
// "<bad>".
TEST_F(ResendStoreTest, ALineCutShortIsClosedBeforeTheNextRecord) {
  std::filesystem::create_directories(env.main);
  std::string path = env.main + "/" + Name(kT0 - 5);
  agent::testing::WriteFile(path, R"({"Metric":"before"})");  // no line feed: the writer died here
  ResendStore fresh(env.deps());
  fresh.startToStore(env.main, MakePoints(1, "after"));
  EXPECT_THAT(Metrics(path), ElementsAre("before", "after0"));

  fresh.startToStore(env.main, MakePoints(1, "again"));  // a whole last line gets no extra one
  EXPECT_THAT(Metrics(path), ElementsAre("before", "after0", "again0"));
}

// The first write either fails at once or lets c.written bytes through before ENOSPC. In both
// cases the file is cut back to its length before the batch, so no partial record remains, and the
// next batch appends right after "kept0".
TEST_F(ResendStoreTest, AFailedWriteIsCutBackToTheLastWholeBatch) {
  struct Case {
    const char* name;
    size_t written;  // bytes the first write lets through before the failure
  };
  for (const Case& c : {Case{"fails at once", 0}, Case{"short, then fails", 7}}) {
    Env e;
    ResendStore s(e.deps());
    s.startToStore(e.main, MakePoints(1, "kept"));
    std::string path = e.main + "/" + Name(kT0), before = agent::testing::ReadFile(path);
    int calls = 0;
    s.SetWriteForTest([&](int fd, const void* buf, size_t n) -> ssize_t {
      // Only the first call may let bytes through; every later call fails with ENOSPC.
      if (calls++ == 0 && c.written > 0) return ::write(fd, buf, std::min(n, c.written));
      errno = ENOSPC;
      return -1;
    });
    s.startToStore(e.main, MakePoints(50, "lost"));
    EXPECT_EQ(agent::testing::ReadFile(path), before) << c.name;

    s.SetWriteForTest([](int fd, const void* buf, size_t n) { return ::write(fd, buf, n); });
    s.startToStore(e.main, MakePoints(1, "next"));
    EXPECT_THAT(Metrics(path), ElementsAre("kept0", "next0")) << c.name;
  }
  EXPECT_TRUE(LogHas("[cache][storeThroughBuff] Write data: 50 points error: write "));
}

// With every descriptor taken, the open fails with EMFILE, both when the file name is already
// known and when the directory must be listed first. The batch is dropped and its size logged.
// Once descriptors are free again, the next spill is written.
TEST_F(ResendStoreTest, ABatchThatFindsNoDescriptorLeftIsLostWithItsCount) {
  struct Case {
    const char* name;
    bool spilledBefore;  // the file is known, or the directory must be listed first
    int points;
  };
  // The sanitizer checks a dynamic type it meets for the first time through a pipe, which it
  // cannot make without descriptors, and reports a false fault: this test run alone would meet
  // the logger's there.
  cvlog::INFO("[test] the logger is reached before the descriptors run out");
  for (const Case& c : {Case{"file known", true, 7}, Case{"first spill", false, 12}}) {
    Env e;
    ResendStore s(e.deps());
    std::string path = e.main + "/" + Name(kT0);
    if (c.spilledBefore) s.startToStore(e.main, MakePoints(1, "kept"));
    {
      // Descriptors stay exhausted only within this scope. none.full() confirms that the process
      // really has none left before the spill runs.
      agent::testing::NoDescriptorsLeft none;
      ASSERT_TRUE(none.full()) << c.name;
      s.startToStore(e.main, MakePoints(c.points, "lost"));
    }
    EXPECT_TRUE(LogHas("[ERROR][cache][storeThroughBuff] failed to open write file: open " + path +
                       ": Too many open files, " + std::to_string(c.points) + " points lost\n"))
        << c.name;
    if (c.spilledBefore) {
      EXPECT_THAT(Metrics(path), ElementsAre("kept0")) << c.name;
    }
    s.startToStore(e.main, MakePoints(1, "next"));
    EXPECT_THAT(Metrics(path), ::testing::Contains("next0")) << "descriptors back: written again";
  }
}

// A regular file given as the directory makes both listing and creation fail. The open is still
// tried at the clock's second and never at "0", and the failed spill leaves the stamp at 0.
TEST_F(ResendStoreTest, WithoutAnyFileNameTheBatchIsNamedByTheTimeNotZero) {
  std::string notDir = env.tmp / "plain";
  agent::testing::WriteFile(notDir, "");  // the directory cannot be listed nor created under
  store.startToStore(notDir, MakePoints(1));
  EXPECT_TRUE(LogHas("[cache][getDataFileName] Find data dir err: open " + notDir));
  EXPECT_TRUE(LogHas("[cache][storeThroughBuff] failed to open write file: open " + notDir + "/" + Name(kT0) + ":"));
  EXPECT_EQ(LogText().find(notDir + "/0:"), std::string::npos);
  EXPECT_EQ(store.storeTimeStamp(), 0);
}

// The hook reads the flag while the append is in progress, which shows it set during the write; it
// is read again after startToStore returns, when it must be clear.
TEST_F(ResendStoreTest, WritingFlagIsSetForTheTimeOfOneAppend) {
  bool flagDuringWrite = false;
  store.SetWriteForTest([&](int fd, const void* buf, size_t n) {
    flagDuringWrite = store.GetFileState(Name(kT0));
    return ::write(fd, buf, n);
  });
  store.startToStore(env.main, MakePoints(1));
  EXPECT_TRUE(flagDuringWrite);
  EXPECT_FALSE(store.GetFileState(Name(kT0)));
}

// The hour is counted from the last ModifyFileState call. After 59 + 59 minutes the flag still
// holds, because the second Lock restarted the hour. One more minute makes it exactly an hour old,
// and it reads false. A name never set also reads false.
TEST_F(ResendStoreTest, WritingFlagExpiresAnHourAfterItWasLastSet) {
  store.ModifyFileState("f", Lock);
  env.clock.Advance(std::chrono::minutes(59));
  EXPECT_TRUE(store.GetFileState("f"));
  store.ModifyFileState("f", Lock);  // restarts its life
  env.clock.Advance(std::chrono::minutes(59));
  EXPECT_TRUE(store.GetFileState("f"));
  env.clock.Advance(std::chrono::minutes(1));
  EXPECT_FALSE(store.GetFileState("f"));
  EXPECT_FALSE(store.GetFileState("never"));
}

// FileEntry hands out the shared record for a name. After 11 hours both records have expired and a
// sweep runs. The record still held through held keeps its identity for later lookups, while g,
// referenced only weakly, is freed.
TEST_F(ResendStoreTest, ARecordInUseSurvivesTheSweepAndAnIdleOneGoes) {
  auto held = store.FileEntry("f");
  std::weak_ptr<FileStateLock> idle = store.FileEntry("g");
  env.clock.Advance(std::chrono::hours(11));  // both expired, and a sweep is due
  EXPECT_FALSE(store.GetFileState("f"));
  EXPECT_TRUE(idle.expired());
  EXPECT_EQ(store.FileEntry("f"), held) << "one name, one lock, while someone holds it";
}

// ParseResendName accepts plain decimal digits only, leading zeros included ("0012" gives 12). It
// rejects empty, signed, blank-padded and mixed names, and a number too large to hold; the last
// reports "out of range".
TEST(ResendNames, DigitsOnly) {
  EXPECT_EQ(ParseResendName("1700000000").value(), 1700000000);
  EXPECT_EQ(ParseResendName("0012").value(), 12);
  for (const char* bad : {"", "abc", "-5", "+5", "12a", " 12", "99999999999999999999"})
    EXPECT_FALSE(ParseResendName(bad).ok()) << bad;
  EXPECT_NE(ParseResendName("99999999999999999999").status().message().find("out of range"), std::string::npos);
}

}  // namespace
}  // namespace agent::cache
