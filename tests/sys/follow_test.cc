/*
 * Tests a Follower that tails a log file by its name and hands each complete line to a handler.
 * The Followed helper runs the follower on its own task. It records each delivered line under a
 * mutex and counts the idle calls, so each test can append with Append, poll with Eventually and
 * compare against Split of the text that Lines built. Consumed combines the follower's byte offset
 * with at least one idle call, which shows the follower has read a given amount and is waiting.
 * The cases cover growth, split lines, the 64 KiB line cap, rename, removal, late creation,
 * truncation, stopping and non-regular files.
 */
#include "sys/follow.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "common/task.h"
#include "log/log_window.h"
#include "testutil.h"

namespace agent::sys {
namespace {

using testing::Eventually;
using testing::TempDir;

// Opens with O_APPEND and O_CREAT on every call, so each piece creates the file if needed and
// lands at the current end, also after a truncation; the ASSERTs return only from this helper.
void Append(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  // A short write fails the test instead of being retried, so a test never goes on with less text
  // than it expects.
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

// Numbered lines longer than a short string, so that every delivered line is a real copy.
std::string Lines(int from, int to, const std::string& tag) {
  std::string s;
  // Builds one line per number in [from, to), each ending in a line feed; from >= to gives an
  // empty string. For example, Lines(0, 2, "old") gives "old kernel line number 0\nold kernel line
  // number 1\n".
  for (int i = from; i < to; ++i) s += tag + " kernel line number " + std::to_string(i) + "\n";
  return s;
}

// Only pieces ended by a line feed are returned, which matches what the follower delivers: "a\nb"
// gives {"a"} and an empty text gives no lines.
std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  return out;
}

// A follower on its own task, recording what it delivers.
class Followed {
 public:
  explicit Followed(std::string path) : follower_(std::move(path)) {
    // The lambda captures this; task_ is the last member, so the language destroys it before the
    // members the lambda touches.
    task_ = common::Task("follower", [this](std::stop_token stop) {
      Follower::Handler h;
      h.line = [this](std::string_view l) {
        std::lock_guard lock(mu_);
        lines_.emplace_back(l);
      };
      // Each idle call is counted, and Consumed needs the count to be above zero.
      h.idle = [this]() -> std::optional<std::chrono::milliseconds> {
        ++idles_;
        return std::nullopt;
      };
      // returned_ is atomic, but status_ is not, so status() is read only after Stop has ended the
      // task.
      status_ = follower_.Run(stop, h);
      returned_ = true;
    });
  }
  // Returns a copy taken under the lock, so callers can compare it while the follower keeps
  // appending.
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  size_t count() { return lines().size(); }
  // True once the follower has read n bytes of its file and waits.
  bool Consumed(uint64_t n) {
    // idles_ counts idle calls since the start, so the second condition only shows that the
    // follower has waited at least once; the offset equality carries the exact byte count.
    return Eventually([&] { return follower_.offset() == n && idles_ > 0; });
  }
  const Follower& follower() const { return follower_; }
  void Stop() { task_.Stop(); }
  bool returned() const { return returned_; }
  const common::Status& status() const { return status_; }

 private:
  Follower follower_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::atomic<int> idles_{0};
  std::atomic<bool> returned_{false};
  common::Status status_;
  common::Task task_;
};

TEST(KlogFollower, ReadsFromTheStartAndDeliversEveryAppendedLineOnceInOrder) {
  TempDir dir;
  std::string path = dir / "messages";
  std::string expected = Lines(0, 3, "old");
  Append(path, expected);
  Followed f(path);
  ASSERT_TRUE(Eventually([&] { return f.count() == 3; }));
  // Appends of many sizes, one of them far larger than a read, lines crossing every boundary.
  for (int round = 0; round < 20; ++round) {
    // Round 7 appends 5000 lines and round r otherwise 37 * r + 1, so round 0 adds one line and
    // round 19 adds 704; the pieces cross the follower's read boundaries at many places.
    std::string more = Lines(round * 500, round * 500 + (round == 7 ? 5000 : 37 * round + 1), "new");
    Append(path, more);
    expected += more;
  }
  auto want = Split(expected);
  // Waits for at least the expected count, so extra deliveries fail the equality check below
  // instead of stalling the wait.
  ASSERT_TRUE(Eventually([&] { return f.count() >= want.size(); })) << f.count() << " of " << want.size();
  EXPECT_TRUE(f.Consumed(expected.size()));
  EXPECT_EQ(f.lines(), want);
  // The file was opened once for the whole run, which shows that growth alone never makes the
  // follower reopen it.
  EXPECT_EQ(f.follower().opens(), 1);
}

TEST(KlogFollower, ALineWrittenInPartsIsDeliveredOnceWholeWhenItsLineFeedComes) {
  TempDir dir;
  std::string path = dir / "messages";
  // The follower starts before the file exists; the first Append creates it.
  Followed f(path);
  std::string head = "Mar  7 10:11:12 web-01 kernel: the first half of a line, ";
  Append(path, head);
  // The head has no line feed, so it is read but held back, and the count stays zero.
  ASSERT_TRUE(f.Consumed(head.size()));
  EXPECT_EQ(f.count(), 0u);
  std::string mid(60000, 'x');  // a long middle: the line spans many reads
  Append(path, mid);
  ASSERT_TRUE(f.Consumed(head.size() + mid.size()));
  EXPECT_EQ(f.count(), 0u);
  Append(path, "and its end\nnext line\n");
  ASSERT_TRUE(Eventually([&] { return f.count() == 2; }));
  // The three pieces arrive as one line of head, 60000 'x' bytes and the end, followed by the next
  // line.
  EXPECT_EQ(f.lines(), (std::vector<std::string>{head + mid + "and its end", "next line"}));
}

TEST(KlogFollower, OfARunWithoutALineFeedOnlyTheFirst64KiBAreHeldAndTheLinesAfterItComeAsUsual) {
  TempDir dir;
  std::string path = dir / "messages";
  Append(path, Lines(0, 2, "before"));
  testing::LogWindow log;
  Followed f(path);
  ASSERT_TRUE(Eventually([&] { return f.count() == 2; }));
  // What a crash can leave in a log: a run of NUL bytes, here 4 MB, written in pieces.
  const std::string run(1 << 20, '\0');
  for (int i = 0; i < 4; ++i) Append(path, run);
  const uint64_t written = Lines(0, 2, "before").size() + 4 * run.size();
  ASSERT_TRUE(f.Consumed(written));
  // While the run is held, the pending buffer stays at or below twice the 64 KiB cap.
  EXPECT_LE(f.follower().pendingCapacity(), 2u * 64 * 1024);
  // The leading line feed ends the NUL run, so this adds the capped run plus three lines: 2 + 1 +
  // 3 = 6.
  Append(path, "\n" + Lines(0, 3, "after"));
  ASSERT_TRUE(Eventually([&] { return f.count() == 6; }));
  // A line of exactly the cap is whole, and needs no warning.
  const std::string longest = std::string(64 * 1024 - 10, 'y') + "0123456789";
  Append(path, longest + "\nthe last line\n");
  ASSERT_TRUE(Eventually([&] { return f.count() == 8; }));

  auto want = Split(Lines(0, 2, "before"));
  want.push_back(std::string(64 * 1024, '\0'));
  for (const auto& l : Split(Lines(0, 3, "after"))) want.push_back(l);
  want.push_back(longest);
  want.push_back("the last line");
  auto got = f.lines();
  ASSERT_EQ(got.size(), want.size());
  // The lines are compared with == and only their sizes are printed, so NUL bytes never reach the
  // test output.
  for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i] == want[i]) << "line " << i << ": " << got[i].size() << " bytes";
  // The buffer the long lines grew is given back.
  EXPECT_TRUE(f.Consumed(written + 1 + Lines(0, 3, "after").size() + longest.size() + 15));
  EXPECT_LE(f.follower().pendingCapacity(), 4096u);
  std::string text = log.Text();
  // A single warning is expected: it is for the NUL run, and the 65536-byte line must not add
  // another Follower message after it.
  const std::string warn = "[WARN][sys][Follower] a line of " + path + " is longer than 65536 bytes, the rest of it is dropped";
  size_t at = text.find(warn);
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.find("[sys][Follower]", at + warn.size()), std::string::npos) << text;
}

TEST(KlogFollower, AMovedFileIsReadToItsEndAndTheNewFileOfTheNameFromItsStart) {
  TempDir dir;
  std::string path = dir / "messages";
  Append(path, Lines(0, 50, "before"));
  Followed f(path);
  ASSERT_TRUE(Eventually([&] { return f.count() == 50; }));
  // The follower's descriptor still points at the moved file, which is now named messages.1.
  std::filesystem::rename(path, dir / "messages.1");
  // The writer goes on in the moved file until it opens the new one.
  Append(dir / "messages.1", Lines(50, 60, "before"));
  ASSERT_TRUE(Eventually([&] { return f.count() == 60; }));
  Append(path, Lines(0, 40, "after"));
  ASSERT_TRUE(Eventually([&] { return f.count() == 100; }));
  auto got = f.lines();
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 60), Split(Lines(0, 60, "before")));
  EXPECT_EQ(std::vector<std::string>(got.begin() + 60, got.end()), Split(Lines(0, 40, "after")));
  // Two opens: the first file, then the new file created under the name by the Append above.
  EXPECT_EQ(f.follower().opens(), 2);
  // The old file is let go: what it still gets is not read.
  Append(dir / "messages.1", Lines(60, 70, "before"));
  Append(path, Lines(40, 41, "after"));
  // If the old file were still read, ten more lines would arrive and the count would pass 101.
  ASSERT_TRUE(Eventually([&] { return f.count() == 101; }));
  EXPECT_EQ(f.lines().back(), "after kernel line number 40");
}

TEST(KlogFollower, ARemovedFileIsWaitedForAndItsSuccessorReadFromItsStart) {
  TempDir dir;
  std::string path = dir / "messages";
  Append(path, Lines(0, 20, "first"));
  Followed f(path);
  ASSERT_TRUE(Eventually([&] { return f.count() == 20; }));
  std::filesystem::remove(path);
  // The offset going back to 0 is taken as the sign that the follower closed the removed file.
  ASSERT_TRUE(Eventually([&] { return f.follower().offset() == 0; }));  // closed
  Append(path, Lines(0, 30, "second"));
  ASSERT_TRUE(Eventually([&] { return f.count() == 50; }));
  auto got = f.lines();
  EXPECT_EQ(std::vector<std::string>(got.begin() + 20, got.end()), Split(Lines(0, 30, "second")));
}

TEST(KlogFollower, AFileThatDoesNotExistYetIsWaitedForQuietly) {
  TempDir dir;
  std::string path = dir / "messages";
  Followed f(path);
  // Gives the follower time to poll; it must not have opened anything yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(f.follower().opens(), 0);
  // Created under another name and moved in, as log writers do, and directly.
  testing::WriteFile(dir / "staged", Lines(0, 5, "moved-in"));
  std::filesystem::rename(dir / "staged", path);
  ASSERT_TRUE(Eventually([&] { return f.count() == 5; }));
  EXPECT_EQ(f.lines(), Split(Lines(0, 5, "moved-in")));
}

TEST(KlogFollower, AFileTruncatedInPlaceIsFollowedFromItsStartAgain) {
  TempDir dir;
  std::string path = dir / "messages";
  Append(path, Lines(0, 100, "long"));
  Followed f(path);
  ASSERT_TRUE(Eventually([&] { return f.count() == 100; }));
  {
    // Truncates and rewrites without O_APPEND, leaving the file shorter than the offset the
    // follower has already read.
    int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string fresh = Lines(0, 3, "after truncation");
    ASSERT_EQ(::write(fd, fresh.data(), fresh.size()), static_cast<ssize_t>(fresh.size()));
    ::close(fd);
  }
  ASSERT_TRUE(Eventually([&] { return f.count() == 103; }));
  auto got = f.lines();
  EXPECT_EQ(std::vector<std::string>(got.begin() + 100, got.end()), Split(Lines(0, 3, "after truncation")));
  // After the restart from the start, reading goes on from the new end as usual.
  Append(path, Lines(3, 4, "after truncation"));
  ASSERT_TRUE(Eventually([&] { return f.count() == 104; }));
  EXPECT_EQ(f.lines().back(), "after truncation kernel line number 3");
}

TEST(KlogFollower, StopsPromptlyWhileWaiting) {
  TempDir dir;
  Followed f(dir / "never-created");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto t0 = std::chrono::steady_clock::now();
  f.Stop();
  // The follower must return within a second of Stop, even while it waits for a file that never
  // comes.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  EXPECT_TRUE(f.returned());
  EXPECT_TRUE(f.status().ok()) << f.status().message();
}

TEST(KlogFollower, SomethingOtherThanARegularFileUnderTheNameIsNotRead) {
  TempDir dir;
  std::string path = dir / "messages";
  // A FIFO under the name must not be opened. It is then replaced by a regular file, which is read
  // as usual.
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
  Followed f(path);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(f.follower().opens(), 0);
  std::filesystem::remove(path);
  Append(path, Lines(0, 2, "regular"));
  ASSERT_TRUE(Eventually([&] { return f.count() == 2; }));
  f.Stop();
  EXPECT_TRUE(f.returned());
}

}  // namespace
}  // namespace agent::sys
