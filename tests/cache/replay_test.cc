/*
 * Exercises Replay, which takes resend files named by their start second from one directory,
 * uploads their lines in batches of up to a thousand with retries and pauses, and removes files
 * once delivered or once past retention. Each test builds an Env whose deps() supply the clock,
 * uploader, random draws and log shared by a ResendStore and the Replay under test, so appends
 * made through the store meet the replay's own locking and listing. Most tests drive Pass()
 * directly, then read the uploader's recorded calls, the directory's names and the log. The later
 * ones run the background task through Start() and Stop(). The atomic `latest` is handed to Replay
 * by pointer and checked for the file time it records.
 */
#include "cache/replay.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <thread>

#include "cache/resend_testutil.h"
#include "log/logger.h"
#include "upstream/stats.h"

namespace agent::cache {
namespace {

using namespace agent::cache::testing;
using ::testing::ElementsAre;

// Files are named by their start time in decimal seconds, so Name(kT0 - 100) names a file begun
// 100 s before kT0, the time the tests' clock starts at.
std::string Name(int64_t t) { return std::to_string(t); }

// The error a scripted uploader returns to make one try fail; Replay then counts a retry and tries
// the same batch again.
common::Status Down() { return common::Status::Error("transfer down"); }

class ReplayTest : public ::testing::Test {
 protected:
  // Holds the directories, the scripted uploader, the clock and the recorded draw bounds; deps()
  // passes them to both the store and each Replay.
  Env env;
  // Built from the same deps as the Replay, so files it starts or appends to are the ones Replay
  // lists and locks against.
  ResendStore store{env.deps()};
  // Written by Replay with the name time of delivered files; tests compare it with the names they
  // wrote.
  std::atomic<int64_t> latest{0};

  // `gray` picks the servers and retry counters, whichever directory is read.
  std::unique_ptr<Replay> Make(const std::string& dir, bool gray = false) {
    return std::make_unique<Replay>(env.deps(), store, dir, gray, &latest);
  }
  // A main file started `age` seconds ago.
  std::string Old(int64_t age, const Batch& points) {
    WriteResend(env.main, Name(kT0 - age), points);
    return env.main + "/" + Name(kT0 - age);
  }
  // Test points are named by a prefix and their index, so the first metric of each call shows
  // where that batch began: "m1000" starts the second thousand.
  std::vector<std::string> Firsts() {
    std::vector<std::string> out;
    for (const auto& c : env.uploader.calls()) out.push_back(c.first);
    return out;
  }
};

TEST_F(ReplayTest, SendsALargeFileInBatchesOfAThousandPausingBetweenThenRemovesIt) {
  std::string path = Old(100, MakePoints(2500));
  env.draw = [](int64_t n) { return n - 1; };  // the longest pauses, to see where they fall
  auto r = Make(env.main);
  r->Pass({});
  EXPECT_THAT(env.uploader.sizes(), ElementsAre(1000, 1000, 500));
  EXPECT_THAT(Firsts(), ElementsAre("m0", "m1000", "m2000"));
  EXPECT_FALSE(PathExists(path));
  // Each draw records its bound: one bounded by kPauseBound after each of the three batches, then
  // a last one bounded by 1000.
  EXPECT_THAT(env.bounds, ElementsAre(kPauseBound, kPauseBound, kPauseBound, 1000));
  // The 999 ms part is the longest draw, n - 1, under the final bound of 1000.
  EXPECT_EQ(env.clock.Monotonic().time_since_epoch(), std::chrono::milliseconds(3 * 32'000 + 999));
  // After delivery `latest` holds the delivered file's name time.
  EXPECT_EQ(latest.load(), kT0 - 100);
}

TEST_F(ReplayTest, UndecodableLinesAreCountedAndSkipped) {
  std::string path = Old(100, MakePoints(2));
  {
    std::string text = agent::testing::ReadFile(path);
    agent::testing::WriteFile(path, "not json\n" + text + "\n" + R"({"Metric":"cut)");
  }
  int64_t before = UnmarshalFailedNum.load();
  Make(env.main)->Pass({});
  EXPECT_EQ(UnmarshalFailedNum.load() - before, 3) << "the garbage, the empty line and the cut last line";
  // The two good lines still go out in one batch and the file is removed, so bad lines do not stop
  // delivery.
  EXPECT_THAT(env.uploader.sizes(), ElementsAre(2));
  EXPECT_FALSE(PathExists(path));
  // Lines are counted from 1 and the length is the line's byte count without its newline.
  EXPECT_TRUE(LogHas("[ERROR][receiver][ReadThroughBuff] unmarshal failed, file: " + path +
                     ", line: 1, length: 8, content: not json, err="));
  EXPECT_TRUE(LogHas("unmarshal failed, file: " + path + ", line: 4, length: 0, content: , err="));
  EXPECT_TRUE(LogHas("unmarshal failed, file: " + path + ", line: 5, length: 14, content: {\"Metric\":\"cut, err="));
}

TEST_F(ReplayTest, AnUndecodableLineIsLoggedByItsHeadOnlyEscaped) {
  // 200 bytes of head with every kind of byte that must not reach a log line as it is, then a
  // tail that must not appear at all.
  std::string head = std::string("\x01\xff\\\0\r\x1b[31m", 10) + std::string(190, 'h');
  // A tail of over 100000 bytes, far more than a log line should carry.
  std::string tail = "TAIL-NOT-LOGGED" + std::string(100000, 't');
  std::string path = Old(100, MakePoints(1));
  agent::testing::WriteFile(path, agent::testing::ReadFile(path) + head + tail + "\n");
  Make(env.main)->Pass({});
  EXPECT_THAT(env.uploader.sizes(), ElementsAre(1));

  // The length counts the whole line, while content shows exactly the 200-byte head, with control
  // and non-ASCII bytes as \xNN, the backslash doubled, NUL as \x00 and CR as \x0d.
  std::string want = "[receiver][ReadThroughBuff] unmarshal failed, file: " + path +
                     ", line: 2, length: " + std::to_string(head.size() + tail.size()) +
                     ", content: \\x01\\xff\\\\\\x00\\x0d\\x1b[31m" + std::string(190, 'h') + ", err=";
  ASSERT_TRUE(LogHas(want));
  std::string log = LogText();
  // The decoder's error text runs from just after "err=" to the end of that log line.
  size_t at = log.find(want), end = log.find('\n', at);
  ASSERT_NE(end, std::string::npos);
  std::string err = log.substr(at + want.size(), end - at - want.size());
  EXPECT_FALSE(err.empty());
  // The error is bounded too, so the tail cannot reach the log through it.
  EXPECT_LT(err.size(), 200u) << err;
  EXPECT_EQ(log.find("TAIL-NOT-LOGGED"), std::string::npos);
}

TEST_F(ReplayTest, OnlyFilesPastSplitTimeAndNotBeingWrittenAreSent) {
  // One case: the file's age in seconds, whether the store holds it as being written, and whether
  // it should be uploaded and still exist afterwards.
  struct Case {
    int64_t age;
    bool writing;
    bool sent, kept;
  };
  // Age kSplit is not yet due and kSplit + 1 is; a locked file waits; age kRetention is still
  // sent; at kRetention + 1 the file is removed unsent even when locked.
  for (const Case& c : std::vector<Case>{{kSplit, false, false, true},
                                         {kSplit + 1, false, true, false},
                                         {kSplit + 1, true, false, true},
                                         {kRetention, false, true, false},
                                         {kRetention + 1, false, false, false},
                                         {kRetention + 1, true, false, false}}) {
    // A fresh Env, store and counter per case, so no file or recorded call carries into the next
    // case.
    Env e;
    ResendStore s(e.deps());
    WriteResend(e.main, Name(kT0 - c.age), MakePoints(3));
    // Lock marks the file as being written, which holds it back from upload.
    if (c.writing) s.ModifyFileState(Name(kT0 - c.age), Lock);
    std::atomic<int64_t> l{0};
    Replay(e.deps(), s, e.main, false, &l).Pass({});
    EXPECT_EQ(!e.uploader.calls().empty(), c.sent) << c.age << " " << c.writing;
    EXPECT_EQ(PathExists(e.main + "/" + Name(kT0 - c.age)), c.kept) << c.age << " " << c.writing;
  }
}

TEST_F(ReplayTest, AFileRemovedUnsentForItsAgeIsLoggedWithItsLineCount) {
  std::string expired = Old(kRetention + 1, MakePoints(3, "expired"));
  // Young until the clock steps forward; its last line was cut short.
  std::string young = Old(100, MakePoints(2, "young"));
  // The cut line still counts, so the young file reports three lines.
  agent::testing::WriteFile(young, agent::testing::ReadFile(young) + R"({"Metric":"cut)");
  std::string future = env.main + "/9999999999";
  WriteResend(env.main, "9999999999", MakePoints(4, "future"));
  // A far-future name gives no usable age, so this file's age is taken from its modification time,
  // set to 100 s before kT0.
  timeval tv[2] = {{kT0 - 100, 0}, {kT0 - 100, 0}};
  ASSERT_EQ(::utimes(future.c_str(), tv), 0);
  // After this step every file is past retention: the expired one is 2 * kRetention + 1 s old, the
  // young and the future one kRetention + 100 s.
  env.clock.Advance(std::chrono::seconds(kRetention));
  Make(env.main)->Pass({});
  EXPECT_TRUE(env.uploader.calls().empty());
  EXPECT_EQ(Names(env.main), std::vector<std::string>{});
  const std::string line = "[WARN][cache][getFileNameArr] expired file removed unsent: ";
  // Each removal is logged with the file's path, its line count and its age.
  EXPECT_TRUE(LogHas(line + expired + ", 3 lines, " + std::to_string(2 * kRetention + 1) + " s old\n"));
  EXPECT_TRUE(LogHas(line + young + ", 3 lines, " + std::to_string(kRetention + 100) + " s old\n"));
  EXPECT_TRUE(LogHas(line + future + ", 4 lines, " + std::to_string(kRetention + 100) + " s old\n"));
}

TEST_F(ReplayTest, AFutureNamedFileIsReplayedAndRemovedWhileSpillsGoToTheCurrentTime) {
  constexpr int64_t kFar = 9999999999;
  WriteResend(env.main, Name(kFar), MakePoints(3, "far"));
  // Named kSplit + 1 s ahead of now, still sent like a due file.
  WriteResend(env.main, Name(kT0 + kSplit + 1), MakePoints(2, "ahead"));
  // The store starts its file at the current time, kT0, too young to send, so it stays.
  store.startToStore(env.main, MakePoints(2, "spill"));
  auto r = Make(env.main);
  r->Pass({});
  store.startToStore(env.main, MakePoints(1, "later"));

  // The larger name goes first.
  EXPECT_THAT(Firsts(), ElementsAre("far0", "ahead0"));
  EXPECT_THAT(env.uploader.sizes(), ElementsAre(3, 2));
  // `latest` ends at kFar although "ahead" was delivered after it.
  EXPECT_EQ(latest.load(), kFar);
  EXPECT_EQ(Names(env.main), std::vector<std::string>{Name(kT0)});
  // The later store call finds the file named kT0 and appends to it instead of starting another.
  EXPECT_THAT(Metrics(env.main + "/" + Name(kT0)), ElementsAre("spill0", "spill1", "later0"));
}

TEST_F(ReplayTest, AFutureNamedFileExpiresByItsLastChange) {
  struct Case {
    int64_t changedAgo;
    bool sent, kept;
  };
  // A modification time exactly kRetention ago is still sent; one second more and the file is
  // removed unsent.
  for (const Case& c : {Case{kRetention, true, false}, Case{kRetention + 1, false, false}}) {
    Env e;
    ResendStore s(e.deps());
    std::string path = e.main + "/9999999999";
    WriteResend(e.main, "9999999999", MakePoints(2));
    timeval tv[2] = {{kT0 - c.changedAgo, 0}, {kT0 - c.changedAgo, 0}};
    ASSERT_EQ(::utimes(path.c_str(), tv), 0);
    std::atomic<int64_t> l{0};
    Replay(e.deps(), s, e.main, false, &l).Pass({});
    EXPECT_EQ(!e.uploader.calls().empty(), c.sent) << c.changedAgo;
    EXPECT_EQ(PathExists(path), c.kept) << c.changedAgo;
  }
}

TEST_F(ReplayTest, ServersFollowTheTaskFlagNotThePathAndRetriesAreCountedThere) {
  struct Case {
    std::string dir;
    bool gray;
  };
  // Each directory name contradicts its flag, so only the flag can decide the servers.
  for (const Case& c : {Case{"resend-gray", false}, Case{"resend-main", true}}) {
    Env e;
    ResendStore s(e.deps());
    std::string dir = e.tmp / c.dir;
    WriteResend(dir, Name(kT0 - 100), MakePoints(3));
    // The first two tries fail and the third delivers.
    e.uploader.script = [](size_t i, const FakeUploader::Call&) { return i < 2 ? Down() : common::Status::Ok(); };
    int64_t main0 = upstream::Stats().TransferRetryNum.load(), gray0 = upstream::Stats().TransferGrayRetryNum.load();
    std::atomic<int64_t> l{0};
    Replay(e.deps(), s, dir, c.gray, &l).Pass({});

    auto calls = e.uploader.calls();
    ASSERT_EQ(calls.size(), 3u) << c.dir;
    for (const auto& call : calls) EXPECT_EQ(call.gray, c.gray) << c.dir;
    if (!c.gray) {
      // tryNum counts from 0, so the third try reports 2.
      EXPECT_EQ(calls[2].tryNum, 2);
    }
    // Two failed tries count as two retries, only in the counter the flag selects.
    EXPECT_EQ(upstream::Stats().TransferRetryNum.load() - main0, c.gray ? 0 : 2) << c.dir;
    EXPECT_EQ(upstream::Stats().TransferGrayRetryNum.load() - gray0, c.gray ? 2 : 0) << c.dir;
    // The waits after the two failures are drawn under bounds 5 then 30, followed by the pause
    // after the batch and the final draw under 1000.
    EXPECT_THAT(e.bounds, ElementsAre(5, 30, kPauseBound, 1000)) << c.dir;
    EXPECT_FALSE(PathExists(dir + "/" + Name(kT0 - 100))) << c.dir;
  }
}

TEST_F(ReplayTest, ABatchDeliveredOnRetryIsFollowedByTheNextThousand) {
  std::string path = Old(100, MakePoints(2500));
  // Three failures fill one attempt; the fourth call goes through.
  env.uploader.script = [](size_t i, const FakeUploader::Call&) { return i < 3 ? Down() : common::Status::Ok(); };
  Make(env.main)->Pass({});
  // A batch is resent from its first line until delivered; only then does the next thousand
  // follow.
  EXPECT_THAT(Firsts(), ElementsAre("m0", "m0", "m0", "m0", "m1000", "m2000"));
  EXPECT_THAT(env.uploader.sizes(), ElementsAre(1000, 1000, 1000, 1000, 1000, 500));
  EXPECT_FALSE(PathExists(path));
}

TEST_F(ReplayTest, DuringAnOutageABatchIsRetriedUntilANewerMainFileIsEligible) {
  // 1500 lines make two batches; during the outage only the first is tried.
  std::string older = Old(200, MakePoints(1500, "old"));
  std::string newer = env.main + "/" + Name(kT0 - 100);
  bool down = true;
  env.uploader.script = [&](size_t i, const FakeUploader::Call&) {
    // Calls 6 to 8 make the third attempt, so the newer file appears in its middle.
    if (i == 7) WriteResend(env.main, Name(kT0 - 100), MakePoints(1, "new"));  // in the third attempt
    return down ? Down() : common::Status::Ok();
  };
  std::string content = agent::testing::ReadFile(older);
  auto r = Make(env.main);
  r->Pass({});
  // The same batch is retried in attempts of three tries, and the pass ends after the attempt
  // during which a newer main file became eligible.
  EXPECT_EQ(env.uploader.calls().size(), 9u) << "three attempts of three tries";
  for (const auto& c : env.uploader.calls()) EXPECT_EQ(c.first, "old0");
  // Giving up leaves the file untouched, nothing cut from its front.
  EXPECT_EQ(agent::testing::ReadFile(older), content) << "a file given up stays as it was";

  down = false;
  r->Pass({});
  auto calls = env.uploader.calls();
  ASSERT_EQ(calls.size(), 12u);
  // The next pass starts from the newest name.
  EXPECT_EQ(calls[9].first, "new0") << "the newest first";
  EXPECT_EQ(calls[10].first, "old0") << "the older file is sent again from its start";
  EXPECT_EQ(calls[11].first, "old1000");
  EXPECT_FALSE(PathExists(older));
  EXPECT_FALSE(PathExists(newer));
}

TEST_F(ReplayTest, AGreyRetryWaitsForTheMainDirectoryNotItsOwn) {
  // A newer grey file does not end a grey retry; a newer main file does.
  WriteResend(env.gray, Name(kT0 - 200), MakePoints(1, "grey"));
  // Call 4 falls in the second attempt and brings a newer grey file, which does not end the retry;
  // call 10 falls in the fourth and brings a newer main file, which ends it after that attempt.
  env.uploader.script = [&](size_t i, const FakeUploader::Call&) {
    if (i == 4) WriteResend(env.gray, Name(kT0 - 100), MakePoints(1));
    if (i == 10) WriteResend(env.main, Name(kT0 - 100), MakePoints(1));
    return Down();
  };
  Make(env.gray, true)->Pass({});
  // Twelve calls are four attempts of three tries.
  EXPECT_EQ(env.uploader.calls().size(), 12u);
  EXPECT_TRUE(PathExists(env.gray + "/" + Name(kT0 - 200)));
}

TEST_F(ReplayTest, AFileThatGrewWhileBeingSentIsKept) {
  std::string path = Old(100, MakePoints(2));
  env.uploader.script = [&](size_t i, const FakeUploader::Call&) {
    // The append through the store lands while the first batch is being uploaded.
    if (i == 0) store.StoreThroughBuff(path, MakePoints(1, "late"));
    return common::Status::Ok();
  };
  auto r = Make(env.main);
  r->Pass({});
  // The file is kept with the late line after the sent ones, so the late point is not lost.
  EXPECT_THAT(Metrics(path), ElementsAre("m0", "m1", "late0"));
  EXPECT_TRUE(LogHas("[cache][ReadThroughBuff] file changed while being sent, kept: " + path));

  r->Pass({});  // the whole file again, now that it stands still
  // The second pass resends the first two lines with the late one: sizes 2, then 3.
  EXPECT_THAT(env.uploader.sizes(), ElementsAre(2, 3));
  EXPECT_FALSE(PathExists(path));
}

TEST_F(ReplayTest, AppendsDuringReplaysAreNeitherCutNorLost) {
  std::string path = Old(100, MakePoints(1, "first"));
  constexpr int kBatches = 200;
  std::atomic<bool> done{false};
  // Appends race the passes from a second thread, each call adding ten points.
  std::thread writer([&] {
    for (int i = 0; i < kBatches; ++i) store.StoreThroughBuff(path, MakePoints(10, "w" + std::to_string(i) + "-"));
    done = true;
  });
  int64_t failed0 = UnmarshalFailedNum.load();
  auto r = Make(env.main);
  while (!done) r->Pass({});
  writer.join();
  // A last pass after the writer finishes picks up whatever arrived after the previous pass began.
  r->Pass({});

  std::set<std::string> seen;
  // A point may go out more than once when its file was kept and resent, so distinct metrics are
  // counted.
  for (const auto& c : env.uploader.calls()) seen.insert(c.metrics.begin(), c.metrics.end());
  EXPECT_EQ(seen.size(), 1u + kBatches * 10) << "every point delivered at least once";
  // An unchanged failure count shows no pass read a line the writer had not finished.
  EXPECT_EQ(UnmarshalFailedNum.load(), failed0) << "no line read half-written";
  EXPECT_FALSE(PathExists(path));
}

TEST_F(ReplayTest, NamesAreTakenAsTheyStandInTheDirectory) {
  std::filesystem::create_directories(env.main);
  // A leading zero still parses to a due time.
  std::string padded = "0" + Name(kT0 - 100);
  WriteResend(env.main, padded, MakePoints(1, "padded"));
  // "0012" parses to second 12, far past retention, so it is removed unsent.
  WriteResend(env.main, "0012", MakePoints(1, "ancient"));
  WriteResend(env.main, "abc-replay", MakePoints(1, "word"));
  // A directory with a valid time name is not a file; it is logged as invalid and left.
  std::filesystem::create_directories(env.main + "/" + Name(kT0 - 99));
  Make(env.main)->Pass({});
  EXPECT_THAT(Firsts(), ElementsAre("padded0"));
  // Only the directory and the non-numeric name remain.
  EXPECT_EQ(Names(env.main), (std::vector<std::string>{Name(kT0 - 99), "abc-replay"}));
  EXPECT_TRUE(LogHas("[ERROR][cache][getFileNameArr] Invalid file Name: abc-replay, err: "));
  EXPECT_TRUE(LogHas("[cache][getFileNameArr] Invalid file Name: " + Name(kT0 - 99) + ", err: "));
}

TEST_F(ReplayTest, AFileThatCannotBeReadIsKeptAndEndsThePass) {
  std::string newer = Old(100, MakePoints(1, "new")), older = Old(200, MakePoints(1, "old"));
  auto r = Make(env.main);
  // Every read fails with EIO.
  r->SetPreadForTest([](int, void*, size_t, off_t) -> ssize_t {
    errno = EIO;
    return -1;
  });
  r->Pass({});
  // The first file read, the newest, fails, and the pass ends there without reaching the older
  // one.
  EXPECT_TRUE(env.uploader.calls().empty());
  EXPECT_TRUE(PathExists(newer));
  EXPECT_TRUE(PathExists(older));
  EXPECT_TRUE(LogHas("[ERROR][cache][ReadThroughBuff]  read file err: read " + newer));

  r->SetPreadForTest([](int fd, void* buf, size_t n, off_t off) { return ::pread(fd, buf, n, off); });
  r->Pass({});
  // Both go out newest first and both are removed.
  EXPECT_THAT(Firsts(), ElementsAre("new0", "old0"));
  EXPECT_EQ(Names(env.main), std::vector<std::string>{});
}

TEST_F(ReplayTest, ExpiredFileIsNotRemovedWhileAnAppendHoldsIt) {
  std::string path = Old(kRetention + 1, MakePoints(1));
  // The store's entry for this name; holding its fileMu is what an append holds while writing.
  auto entry = store.FileEntry(Name(kT0 - kRetention - 1));
  std::unique_lock hold(entry->fileMu);
  auto r = Make(env.main);
  // The pass runs on its own thread because it blocks on the held mutex.
  std::thread pass([&] { r->Pass({}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(PathExists(path)) << "the retention waits for the writer";
  hold.unlock();
  pass.join();
  // Once the lock is released, the waiting pass removes the file.
  EXPECT_FALSE(PathExists(path));
}

// Moves the directory's modification time by `by` seconds from now.
void Touch(const std::string& dir, int by) {
  // Real wall time from gettimeofday, not the test clock, the time the file system itself stamps
  // on a changed directory.
  timeval tv[2];
  ::gettimeofday(&tv[0], nullptr);
  tv[0].tv_sec += by;
  // Access and modification times both get the shifted value.
  tv[1] = tv[0];
  // On failure this ASSERT leaves only the helper, not the calling test.
  ASSERT_EQ(::utimes(dir.c_str(), tv), 0);
}
// As for a directory nobody has touched for a while.
void Still(const std::string& dir) { Touch(dir, -30); }

TEST_F(ReplayTest, AStillDirectoryIsReadOnceAndItsFilesComeOfAgeAndExpireOnTime) {
  std::string young = Old(kSplit, MakePoints(2, "young"));          // eligible one second from now
  std::string flagged = Old(kRetention, MakePoints(2, "flagged"));  // expires one second from now
  // Locked, yet the lock will not save it once past retention.
  store.ModifyFileState(Name(kT0 - kRetention), Lock);
  // A directory still for 30 s lets Replay keep its listing between passes.
  Still(env.main);
  auto r = Make(env.main);
  for (int i = 0; i < 3; ++i) r->Pass({});
  // Three passes, one listing: the unchanged directory is not read again.
  EXPECT_EQ(r->listings(), 1u);
  EXPECT_TRUE(env.uploader.calls().empty());

  // One second on, young is due and flagged past retention.
  env.clock.Advance(std::chrono::seconds(1));
  r->Pass({});
  EXPECT_EQ(r->listings(), 1u) << "the kept listing, judged against the new time";
  EXPECT_THAT(Firsts(), ElementsAre("young0"));
  EXPECT_FALSE(PathExists(young));
  EXPECT_FALSE(PathExists(flagged)) << "expired unsent";

  r->Pass({});
  // The removals changed the directory, so the next pass lists it again.
  EXPECT_EQ(r->listings(), 2u) << "files went: read again";
}

TEST_F(ReplayTest, NewFilesAreSeenAtTheNextPass) {
  Old(10, MakePoints(1, "young"));
  Still(env.main);
  auto r = Make(env.main);
  r->Pass({});
  r->Pass({});
  // Two passes over a still directory list it once.
  ASSERT_EQ(r->listings(), 1u);

  // An append to a file that is there changes no name.
  store.StoreThroughBuff(env.main + "/" + Name(kT0 - 10), MakePoints(1, "more"));
  // The append changes no name, so no new listing.
  r->Pass({});
  EXPECT_EQ(r->listings(), 1u);

  // A file the store starts.
  env.clock.Advance(std::chrono::seconds(kSplit + 1));
  // The new file is named kT0 + kSplit + 1 and too young to send, yet its start forces a fresh
  // listing.
  store.startToStore(env.main, MakePoints(1, "spill"));
  r->Pass({});
  EXPECT_EQ(r->listings(), 2u);
  EXPECT_THAT(Firsts(), ElementsAre("young0")) << "now old enough";

  // A file from elsewhere, old enough to be sent.
  Still(env.main);
  r->Pass({});
  // Writing directly, not through the store, moves the directory's modification time to now.
  std::string other = Old(200, MakePoints(1, "other"));
  // That change makes this pass list again and send the file.
  r->Pass({});
  EXPECT_THAT(Firsts(), ElementsAre("young0", "other0"));
  EXPECT_FALSE(PathExists(other));
  // The store's own file is still too young and stays.
  EXPECT_TRUE(PathExists(env.main + "/" + Name(kT0 + kSplit + 1)));
}

TEST_F(ReplayTest, AKeptListingIsReadAgainAfterAMinute) {
  Old(10, MakePoints(1));
  Still(env.main);
  auto r = Make(env.main);
  r->Pass({});
  // 59 s of test time keep the listing.
  env.clock.Advance(std::chrono::seconds(59));
  r->Pass({});
  EXPECT_EQ(r->listings(), 1u);
  // At 60 s the listing is read again though the directory did not change.
  env.clock.Advance(std::chrono::seconds(1));
  r->Pass({});
  EXPECT_EQ(r->listings(), 2u);
}

TEST_F(ReplayTest, ADirectoryChangedJustNowIsReadAtEveryPass) {
  Old(10, MakePoints(1));
  // Ahead of the clock: just changed, however slowly the passes come.
  Touch(env.main, 30);
  auto r = Make(env.main);
  for (int i = 0; i < 3; ++i) r->Pass({});
  EXPECT_EQ(r->listings(), 3u);
}

TEST_F(ReplayTest, ADirectoryOthersCanWriteIsNotReplayedFrom) {
  Old(100, MakePoints(1, "before"));
  auto r = Make(env.main);
  r->Pass({});
  ASSERT_THAT(Firsts(), ElementsAre("before0"));

  // Mode 0777 lets others write into the directory.
  ASSERT_EQ(::chmod(env.main.c_str(), 0777), 0);
  // Both written after the refusal starts: one due, one expired.
  std::string planted = Old(100, MakePoints(1, "planted")), expired = Old(kRetention + 1, MakePoints(1));
  for (int i = 0; i < 3; ++i) r->Pass({});
  // The refused directory yields no upload and no removal.
  EXPECT_THAT(Firsts(), ElementsAre("before0"));
  EXPECT_TRUE(PathExists(planted));
  EXPECT_TRUE(PathExists(expired)) << "nothing removed either";
  std::string line = "[ERROR][cache][getFileNameArr] Refused data dir: " + env.main +
                     ", err: writable by others (mode 0777)\n";
  ASSERT_TRUE(LogHas(line));
  // The marker is logged after the passes, so once it is seen the log text holds every refusal
  // line those passes wrote.
  cvlog::ERRORF("replay-refusal-marker {}", env.main);
  ASSERT_TRUE(LogHas("replay-refusal-marker " + env.main));
  std::string log = LogText();
  size_t count = 0;
  for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
  EXPECT_EQ(count, 1u) << "once, not at every pass";

  // With 0700 the next pass resumes: the planted file is sent and the expired one removed.
  ASSERT_EQ(::chmod(env.main.c_str(), 0700), 0);
  r->Pass({});
  EXPECT_THAT(Firsts(), ElementsAre("before0", "planted0"));
  EXPECT_FALSE(PathExists(expired));
}

TEST_F(ReplayTest, ADirectoryReachedThroughAnotherUsersLinkIsNotReplayedFrom) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  // 65534 is a uid that is neither root nor the agent's; 0 is root, which the agent runs as here.
  for (uid_t linkOwner : {65534u, 0u}) {
    SCOPED_TRACE(linkOwner);
    Env e;
    ResendStore s(e.deps());
    // Root's folder with an old file and an expired one, and a link to it where the resend
    // directory was still to be made.
    std::string target = e.tmp / "roots-folder";
    WriteResend(target, Name(kT0 - 100), MakePoints(1, "roots"));
    WriteResend(target, Name(kT0 - kRetention - 1), MakePoints(1, "expired"));
    ASSERT_EQ(::symlink(target.c_str(), e.main.c_str()), 0);
    // lchown changes the link's own owner, not the target's.
    ASSERT_EQ(::lchown(e.main.c_str(), linkOwner, linkOwner), 0);
    std::atomic<int64_t> l{0};
    Replay r(e.deps(), s, e.main, false, &l);
    for (int i = 0; i < 3; ++i) r.Pass({});
    // A root-owned link is followed: the due file is sent and the expired one removed.
    if (linkOwner == 0) {
      EXPECT_EQ(e.uploader.calls().size(), 1u);
      EXPECT_EQ(Names(target), std::vector<std::string>{});
      continue;
    }
    EXPECT_TRUE(e.uploader.calls().empty());
    // Behind the refused link both files remain.
    EXPECT_EQ(Names(target), (std::vector<std::string>{Name(kT0 - kRetention - 1), Name(kT0 - 100)}));
    std::string line = "[ERROR][cache][getFileNameArr] Refused data dir: " + e.main + ", err: reached through a link " +
                       e.main + " owned by uid 65534, not by root or the agent's uid 0\n";
    ASSERT_TRUE(LogHas(line));
    cvlog::ERRORF("replay-link-marker {}", e.main);
    ASSERT_TRUE(LogHas("replay-link-marker " + e.main));
    // The refusal is logged once over three passes.
    EXPECT_EQ(agent::testing::LinesWith(LogText(), {line.substr(0, line.size() - 1)}), 1u) << "once, not at every pass";
  }
}

TEST_F(ReplayTest, TheFileBeingSentIsNotRemovedAsExpiredWhileOthersAre) {
  // 50 points make a single batch.
  std::string held = Old(100, MakePoints(50, "held"));
  std::string other = env.main + "/" + Name(kT0 - 50);
  env.uploader.script = [&](size_t i, const FakeUploader::Call&) {
    // On the first call the clock jumps kRetention, putting the held file past retention
    // mid-upload.
    if (i == 0) {
      // A forward step of the clock during an outage, past the retention of both files.
      env.clock.Advance(std::chrono::seconds(kRetention));
      // After the jump this file is kRetention + 50 s old, so it is past retention too.
      WriteResend(env.main, Name(kT0 - 50), MakePoints(1, "other"));
    }
    // Six failures are two attempts; the seventh call delivers.
    return i < 6 ? Down() : common::Status::Ok();
  };
  EXPECT_TRUE(Make(env.main)->Pass({}));
  auto calls = env.uploader.calls();
  ASSERT_EQ(calls.size(), 7u) << "two attempts of three tries, then the delivery";
  for (const auto& c : calls) EXPECT_EQ(c.first, "held0");
  // The delivered batch is the whole file, none of it dropped by expiry.
  EXPECT_EQ(calls.back().size, 50);
  EXPECT_FALSE(PathExists(held));
  EXPECT_FALSE(PathExists(other));
  const std::string expired = "[cache][getFileNameArr] expired file removed unsent: ";
  ASSERT_TRUE(LogHas(expired + other + ", 1 lines, "));
  cvlog::ERRORF("replay-held-marker {}", held);
  ASSERT_TRUE(LogHas("replay-held-marker " + held));
  std::string log = LogText();
  // No expiry line and no removal error mention the held file, so its removal came from delivery.
  EXPECT_EQ(agent::testing::LinesWith(log, {expired, held}), 0u);
  EXPECT_EQ(agent::testing::LinesWith(log, {"remove file err", held}), 0u);
}

TEST_F(ReplayTest, AnIdleTaskRestsUntilTheNextFileComesOfAge) {
  Old(-40, MakePoints(1, "young"));  // named 40 s ahead: of age 101 s from now
  Still(env.main);
  auto r = Make(env.main);
  std::atomic<int64_t> sentAt{0};
  std::atomic<uint64_t> passesBefore{0};
  env.uploader.script = [&](size_t, const FakeUploader::Call&) {
    // Records how many passes had run before the upload.
    passesBefore = r->passes();
    sentAt = env.Now();
    return common::Status::Ok();
  };
  // Start runs passes in the background, resting between them.
  r->Start();
  ASSERT_TRUE(agent::testing::Eventually([&] { return sentAt.load() != 0; }));
  r->Stop();
  // The task woke on the exact second the file turned kSplit + 1 s old.
  EXPECT_EQ(sentAt.load(), kT0 + 40 + kSplit + 1) << "on the second it came of age";
  EXPECT_LE(passesBefore.load(), 3u) << "a pass every second would have made a hundred";
}

// Wall time that stands still, and sleeps that take real time: a rest can be seen to end early.
class RealSleeps final : public common::Clock {
 public:
  // Wall time fixed at kT0, so no file comes of age while the test waits.
  Wall Now() override { return Wall(std::chrono::seconds(kT0)); }
  Mono Monotonic() override { return std::chrono::steady_clock::now(); }
  // Delegates to SystemClock, passing the stop token through, so a rest takes real time.
  bool SleepUntil(std::stop_token stop, Mono t) override { return common::SystemClock().SleepUntil(stop, t); }
};

TEST_F(ReplayTest, AFileTheStoreStartsEndsTheRestAtOnce) {
  std::filesystem::create_directories(env.main);
  Still(env.main);
  RealSleeps clock;
  Deps deps = env.deps();
  // Only the clock is swapped; uploader and directories stay those of env.
  deps.clock = &clock;
  Replay r(deps, store, env.main, false, &latest);
  r.Start();
  // The first pass runs at once.
  ASSERT_TRUE(agent::testing::Eventually([&] { return r.passes() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(r.passes(), 1u) << "an empty, still directory: nothing to look for every second";

  // Another directory's file is none of this task's business.
  store.startToStore(env.gray, MakePoints(1, "grey"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(r.passes(), 1u);

  auto before = std::chrono::steady_clock::now();
  // Starting a file in main wakes the task; the 500 ms bound shows it did not wait out its rest.
  store.startToStore(env.main, MakePoints(1, "spill"));
  ASSERT_TRUE(agent::testing::Eventually([&] { return r.passes() >= 2; }));
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500));
  r.Stop();
}

TEST_F(ReplayTest, TheTaskRetriesUntilStopped) {
  Old(100, MakePoints(1));
  // Every call fails.
  env.uploader.script = [](size_t, const FakeUploader::Call&) { return Down(); };
  auto r = Make(env.main);
  r->Start();
  // At least 20 calls: retries go on past any single attempt.
  EXPECT_TRUE(agent::testing::Eventually([&] { return env.uploader.calls().size() >= 20; }));
  r->Stop();
  size_t n = env.uploader.calls().size();
  // 20 ms after Stop no further call arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(env.uploader.calls().size(), n);
  // A file never delivered is kept.
  EXPECT_TRUE(PathExists(env.main + "/" + Name(kT0 - 100)));
}

}  // namespace
}  // namespace agent::cache
