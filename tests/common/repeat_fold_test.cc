#include "common/repeat_fold.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "common/task.h"
#include "fake_clock.h"
#include "testutil.h"

namespace agent::common {
namespace {

using std::chrono::milliseconds;

const std::string kRefused =
    "ZOO_ERROR@check_events@2985: Socket 127.0.0.1:1 zk retcode=-4, errno=111(Connection refused)";
const std::string kDelaying = "ZOO_WARN@zookeeper_interest@2561: Delaying connection after exhaustively trying";

class RepeatFolderTest : public ::testing::Test {
 protected:
  // Each text's count of lines, as the written lines tell it: one for a plain line, N for a
  // folded one.
  std::map<std::string, int64_t> Told() const {
    static const std::regex folded(R"((.*) \[repeated (\d+) more times\])");
    std::map<std::string, int64_t> told;
    for (const auto& line : lines_) {
      std::smatch m;
      if (std::regex_match(line, m, folded)) {
        told[m[1]] += std::stoll(m[2]);
      } else {
        told[line] += 1;
      }
    }
    return told;
  }

  testing::FakeClock clock_;
  std::vector<std::string> lines_;
  RepeatFolder folder_{clock_, [this](const std::string& line) { lines_.push_back(line); }};
};

TEST_F(RepeatFolderTest, FirstAtOnceThenOneCountPerSecond) {
  folder_.Add(kRefused);
  EXPECT_EQ(lines_, std::vector<std::string>{kRefused});
  for (int i = 0; i < 19; ++i) {
    clock_.Advance(milliseconds(50));
    folder_.Add(kRefused);
  }
  EXPECT_EQ(lines_.size(), 1u);  // the window is not over yet
  auto due = folder_.Flush();
  ASSERT_TRUE(due.has_value());
  EXPECT_EQ(due->time_since_epoch(), std::chrono::seconds(1));
  clock_.Advance(milliseconds(50));
  folder_.Add(kRefused);  // the window is over: the count goes first, this one starts the next
  EXPECT_EQ(lines_, (std::vector<std::string>{kRefused, RepeatFolder::Folded(kRefused, 19)}));
  clock_.Advance(milliseconds(1000));
  EXPECT_FALSE(folder_.Flush().has_value());  // the burst's last repeat is written, not lost
  EXPECT_EQ(lines_.back(), RepeatFolder::Folded(kRefused, 1));
  // A quiet window later the text is new again.
  clock_.Advance(milliseconds(1000));
  EXPECT_FALSE(folder_.Flush().has_value());
  folder_.Add(kRefused);
  EXPECT_EQ(lines_.back(), kRefused);
  EXPECT_EQ(lines_.size(), 4u);
}

TEST_F(RepeatFolderTest, AlternatingTextsAreFoldedEachOnItsOwn) {
  // What the client writes for one session against a refusing server: two texts every 50 ms.
  int adds = 0;
  for (int i = 0; i < 400; ++i) {  // 20 s
    folder_.Add(kRefused);
    folder_.Add(kDelaying);
    adds++;
    clock_.Advance(milliseconds(50));
  }
  clock_.Advance(milliseconds(1000));
  folder_.Flush();
  EXPECT_LE(lines_.size(), 2u * 21) << "one line per text and second at most";
  EXPECT_EQ(Told(), (std::map<std::string, int64_t>{{kRefused, adds}, {kDelaying, adds}}));
}

TEST_F(RepeatFolderTest, ManyTextsKeepEveryCount) {
  // More texts than the folder follows, each repeated at once: the oldest are let go early,
  // each with its count.
  RepeatFolder small(clock_, [this](const std::string& line) { lines_.push_back(line); }, std::chrono::seconds(1), 8);
  std::map<std::string, int64_t> want;
  for (int i = 0; i < 300; ++i) {
    std::string text = "a client line long enough to live on the heap, number " + std::to_string(i % 25);
    for (int k = 0; k < 1 + i % 3; ++k) small.Add(text);
    want[text] += 1 + i % 3;
    clock_.Advance(milliseconds(1));
  }
  clock_.Advance(milliseconds(2000));
  small.Flush();
  EXPECT_EQ(Told(), want);
  EXPECT_LT(lines_.size(), 2u * 300);  // the repeats were folded, not written
}

TEST(RepeatFolderRun, WritesTheCountWithoutAnotherLine) {
  std::mutex mu;
  std::vector<std::string> lines;
  RepeatFolder folder(SystemClock(), [&](const std::string& line) {
    std::lock_guard lock(mu);
    lines.push_back(line);
  }, milliseconds(50));
  Task run("fold", [&](std::stop_token stop) { folder.Run(stop); });
  for (int i = 0; i < 3; ++i) folder.Add(kRefused);
  EXPECT_TRUE(testing::Eventually([&] {
    std::lock_guard lock(mu);
    return lines.size() == 2;
  }));
  std::lock_guard lock(mu);
  EXPECT_EQ(lines, (std::vector<std::string>{kRefused, RepeatFolder::Folded(kRefused, 2)}));
}

}  // namespace
}  // namespace agent::common
