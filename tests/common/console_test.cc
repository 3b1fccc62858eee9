#include "common/console.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pty.h"
#include "testutil.h"

namespace agent::common {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Steady = std::chrono::steady_clock;

// A pipe of its own: the test's descriptors, no other process shares them. Its write end is
// closed once the console's writer is done with what was queued for it (at once when the reader
// has gone), so that no line of a test goes to a descriptor that took the number since.
struct ConsolePipe {
  int fds[2] = {-1, -1};
  explicit ConsolePipe(int size = 0) {
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    if (size > 0) ::fcntl(fds[1], F_SETPIPE_SZ, size);
  }
  ~ConsolePipe() {
    if (fds[0] >= 0) ::close(fds[0]);
    ConsoleFlush(Steady::now() + seconds(30));
    if (fds[1] >= 0) ::close(fds[1]);
  }
  // Fills the pipe to the last byte, as a reader that reads nothing leaves it.
  void Fill() {
    const int flags = ::fcntl(fds[1], F_GETFL);
    ::fcntl(fds[1], F_SETFL, flags | O_NONBLOCK);
    const std::string block(4096, 'f');
    while (::write(fds[1], block.data(), block.size()) > 0) {
    }
    while (::write(fds[1], "f", 1) > 0) {
    }
    ::fcntl(fds[1], F_SETFL, flags);
  }
  std::string ReadAll() {
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    std::string got;
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    return got;
  }
};

// The caller returns at once; the writer waits its bound for a reader and drops the line.
TEST(ConsoleText, AFullPipeThatNobodyReadsDropsTheLineWithinTheBound) {
  ConsolePipe pipe;
  pipe.Fill();
  const int64_t before = ConsoleDropped();
  const auto t0 = Steady::now();
  EXPECT_TRUE(ConsoleText(pipe.fds[1], "[main] stop begin.Signal: terminated\n"));
  EXPECT_LT(Steady::now() - t0, kConsoleBound);
  EXPECT_TRUE(ConsoleFlush(Steady::now() + seconds(3)));
  const auto took = Steady::now() - t0;
  EXPECT_GE(took, kConsoleBound - milliseconds(5));  // the writer did wait for a reader
  EXPECT_LT(took, seconds(3));
  EXPECT_EQ(ConsoleDropped(), before + 1);
}

// Lines that a console which takes nothing leaves in the queue: beyond its room each is dropped
// and counted at once, and every one is either read or counted once the reader comes back.
TEST(ConsoleText, AFullQueueDropsAndCountsTheLine) {
  ConsolePipe pipe;
  pipe.Fill();
  const int64_t before = ConsoleDropped();
  constexpr int kLines = static_cast<int>(kConsoleQueueLines) + 50;
  int refused = 0;
  const auto t0 = Steady::now();
  for (int i = 0; i < kLines; ++i) refused += !ConsoleText(pipe.fds[1], fmt::format("queued line {:05d}\n", i));
  const auto took = Steady::now() - t0;
  EXPECT_LT(took, seconds(5));
  // The writer took one line out of the queue, and one more after each bound it waited.
  const int taken = 1 + static_cast<int>(took / kConsoleBound);
  EXPECT_GE(refused, 50 - taken);
  EXPECT_LE(refused, 50);
  EXPECT_GE(ConsoleDropped() - before, refused);
  std::string read;
  std::atomic<bool> flushed{false};
  std::thread reader([&] {
    while (!flushed.load()) {
      read += pipe.ReadAll();
      std::this_thread::sleep_for(milliseconds(1));
    }
    read += pipe.ReadAll();
  });
  EXPECT_TRUE(ConsoleFlush(Steady::now() + seconds(30)));
  flushed = true;
  reader.join();
  int arrived = 0;
  for (size_t at = 0; (at = read.find("queued line ", at)) != std::string::npos; ++at) ++arrived;
  EXPECT_EQ(arrived + (ConsoleDropped() - before), kLines);
  EXPECT_GT(arrived, kLines / 2);
}

// A line longer than the room a writable pipe promises goes out in pieces, each after its poll,
// and arrives whole.
TEST(ConsoleText, ALineLongerThanAPipeBufferArrivesWhole) {
  ConsolePipe pipe(1 << 20);
  std::string line;
  for (int i = 0; line.size() < 5 * PIPE_BUF; ++i) line += "piece " + std::to_string(i) + " of a long line; ";
  line += '\n';
  const int64_t before = ConsoleDropped();
  EXPECT_TRUE(ConsoleText(pipe.fds[1], line));
  EXPECT_TRUE(ConsoleFlush(Steady::now() + seconds(30)));
  EXPECT_EQ(pipe.ReadAll(), line);
  EXPECT_EQ(ConsoleDropped(), before);
}

// Writers side by side, each line longer than one piece: no line is cut into by another.
TEST(ConsoleText, LinesOfConcurrentWritersDoNotInterleave) {
  ConsolePipe pipe(1 << 20);
  constexpr int kWriters = 6, kLines = 12;
  const int64_t before = ConsoleDropped();
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      const std::string line = std::string(2 * PIPE_BUF + 100, static_cast<char>('a' + w)) + '\n';
      for (int i = 0; i < kLines; ++i) ConsoleText(pipe.fds[1], line);
    });
  for (auto& t : writers) t.join();
  EXPECT_TRUE(ConsoleFlush(Steady::now() + seconds(30)));
  std::istringstream in(pipe.ReadAll());
  int whole = 0;
  for (std::string got; std::getline(in, got); ++whole) {
    ASSERT_EQ(got.size(), 2u * PIPE_BUF + 100) << "line " << whole;
    ASSERT_EQ(got.find_first_not_of(got[0]), std::string::npos) << "line " << whole;
  }
  // Nothing is dropped where the reader keeps up.
  EXPECT_EQ(whole, kWriters * kLines);
  EXPECT_EQ(ConsoleDropped(), before);
}

// A pseudo-terminal nobody reads; at its end, the console's writer is let go.
struct Terminal : agent::testing::PseudoTerminal {
  ~Terminal() {
    HangUp();
    // A writer that the driver held gives up its flush at once: asked again until it is through.
    agent::testing::Eventually([] { return ConsoleFlush(Steady::now() + seconds(1)); }, seconds(30));
  }
};

// A terminal whose reader stopped (a stalled ssh session): its driver takes a write while it has
// a little room and then holds the writer until somebody reads. No caller waits for that, and the
// console goes on once the terminal is read again.
TEST(ConsoleText, ATerminalThatNobodyReadsHoldsNoCaller) {
  Terminal tty;
  ASSERT_GE(tty.slave(), 0);
  constexpr int kWriters = 8, kLines = 100;  // far more than a terminal holds
  std::atomic<int> returned{0};
  std::atomic<int64_t> longest{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      const std::string line = std::string(300, static_cast<char>('a' + w)) + '\n';
      for (int i = 0; i < kLines; ++i) {
        const auto t0 = Steady::now();
        ConsoleText(tty.slave(), line);
        const int64_t took = (Steady::now() - t0).count();
        for (int64_t seen = longest.load(); took > seen && !longest.compare_exchange_weak(seen, took);) {
        }
      }
      ++returned;
    });
  const bool all = agent::testing::Eventually([&] { return returned.load() == kWriters; }, seconds(20));
  if (!all) tty.HangUp();  // lets the callers that wait in the driver go
  for (auto& t : writers) t.join();
  ASSERT_TRUE(all);
  EXPECT_LT(Steady::duration(longest.load()), seconds(1));
  // Read again, the terminal shows the lines still queued and the next one.
  ConsoleText(tty.slave(), "the terminal is read again\n");
  EXPECT_TRUE(tty.ReadUntil("the terminal is read again\r\n", seconds(30))) << tty.seen().size() << " bytes seen";
}

}  // namespace
}  // namespace agent::common
