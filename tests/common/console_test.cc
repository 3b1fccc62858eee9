#include "common/console.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace agent::common {
namespace {

// A pipe of its own: the test's descriptors, no other process shares them.
struct ConsolePipe {
  int fds[2] = {-1, -1};
  explicit ConsolePipe(int size = 0) {
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    if (size > 0) ::fcntl(fds[1], F_SETPIPE_SZ, size);
  }
  ~ConsolePipe() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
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

TEST(ConsoleText, AFullPipeThatNobodyReadsDropsTheLineWithinTheBound) {
  ConsolePipe pipe;
  pipe.Fill();
  const int64_t before = ConsoleDropped();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(ConsoleText(pipe.fds[1], "[main] stop begin.Signal: terminated\n"));
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, kConsoleBound - std::chrono::milliseconds(5));  // it did wait for a reader
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_EQ(ConsoleDropped(), before + 1);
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
  std::istringstream in(pipe.ReadAll());
  int whole = 0;
  for (std::string got; std::getline(in, got); ++whole) {
    ASSERT_EQ(got.size(), 2u * PIPE_BUF + 100) << "line " << whole;
    ASSERT_EQ(got.find_first_not_of(got[0]), std::string::npos) << "line " << whole;
  }
  // A writer that waited past the bound for its turn drops its line instead.
  EXPECT_EQ(whole + (ConsoleDropped() - before), kWriters * kLines);
  EXPECT_GT(whole, 0);
}

}  // namespace
}  // namespace agent::common
