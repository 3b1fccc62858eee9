/*
 * Tests the kernel-log pieces. analysisKlogString and KlogParser turn syslog lines into a time, a
 * facility and a message, and KlogMatcher picks the first matching rule of a list. readOrWriteData
 * reads and saves the position file, and CollectKernelLog joins them with a follower. The
 * KlogCollect fixture wires CollectKernelLog to a temporary log folder, a settable wall clock, a
 * rule cache, an init flag and a kernelLogAlarm record, then starts it on a task. Times are built
 * with Local and shown with Calendar or Syslog in the local zone, so the expectations hold in
 * whatever zone the test runs in.
 */
#include "sys/klog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <set>
#include <string>
#include <vector>

#include "common/task.h"
#include "log/log_testutil.h"
#include "log/log_window.h"
#include "testutil.h"

namespace agent::sys {
namespace {

using testing::Eventually;
using testing::TempDir;

// Turns a local calendar reading into Unix seconds through cvlog::testing::LocalTime.
int64_t Local(int y, int mo, int d, int h, int mi, int s) {
  return std::chrono::system_clock::to_time_t(cvlog::testing::LocalTime(y, mo, d, h, mi, s));
}

// Formats in the local zone with localtime_r. The 32-byte buffer holds both formats used here,
// which need 19 and 15 characters.
std::string LocalText(int64_t t, const char* format) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  ::localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// The local calendar reading of a Unix time, "YYYY-MM-DD HH:MM:SS".
std::string Calendar(int64_t t) { return LocalText(t, "%Y-%m-%d %H:%M:%S"); }

// The syslog form of a local time: "Mon DD HH:MM:SS", the day padded with a blank.
std::string Syslog(int64_t t) { return LocalText(t, "%b %e %H:%M:%S"); }

TEST(KlogParse, TheKernelsLinesAndWhatIsPassedOver) {
  // The clock reads mid-June 2024, so every March and June date below falls in 2024.
  const int64_t now = Local(2024, 6, 15, 12, 0, 0);
  struct Case {
    std::string line;
    bool kernel;
    std::string when;     // local calendar time of the line
    std::string message;
  };
  // A kernel line here needs an English month name, a day the month has, an hour of one or two
  // digits up to 23, two-digit minutes and seconds with no fraction, a host, and then the exact
  // word "kernel:". A first message field that contains a [seconds.fraction] stamp is dropped. A
  // bracket that only looks like a stamp stays in the message, and the remaining fields are joined
  // back with single blanks.
  const std::vector<Case> cases = {
      {"Mar  7 10:11:12 web-01 kernel: [12345.678901] EXT4-fs error (device sda1): bad block", true,
       "2024-03-07 10:11:12", "EXT4-fs error (device sda1): bad block"},
      {"Mar 17 09:01:02 web-01 kernel: Out of memory: Killed process 4242 (java)", true, "2024-03-17 09:01:02",
       "Out of memory: Killed process 4242 (java)"},
      {"Mar 17 9:01:02 web-01 kernel: one-digit hour of a writer that does not pad", true, "2024-03-17 09:01:02",
       "one-digit hour of a writer that does not pad"},
      // A stamp padded inside its brackets splits into fields and stays.
      {"Mar 17 10:11:12 web-01 kernel: [    5.123456] ata1: SATA link down", true, "2024-03-17 10:11:12",
       "[    5.123456] ata1: SATA link down"},
      // The stamp is looked for anywhere in the first field; a field that only looks like one stays.
      {"Mar 17 10:11:12 web-01 kernel: x[1.5]y mce: hardware error on bank 4", true, "2024-03-17 10:11:12",
       "mce: hardware error on bank 4"},
      {"Mar 17 10:11:12 web-01 kernel: [12.] not a kernel stamp, kept in full", true, "2024-03-17 10:11:12",
       "[12.] not a kernel stamp, kept in full"},
      {"Mar 17 10:11:12 web-01 kernel: [1.5]", true, "2024-03-17 10:11:12", ""},
      // Two blanks inside the message are two field separators and come back as they were.
      {"Jun  1 00:00:00 db-7 kernel:  two  blanks  inside", true, "2024-06-01 00:00:00", " two  blanks  inside"},
      // Six fields with a padded day: the facility is the last field and the message is empty.
      {"Mar  7 10:11:12 web-01 kernel:", true, "2024-03-07 10:11:12", ""},
      {"Mar 17 10:11:12 web-01 kernel:", false, "", ""},  // five fields
      {"Mar 17 10:11:12 web-01 kernel[0]: a process id after the word is not the kernel", false, "", ""},
      {"Mar 17 10:11:12 web-01 sshd[812]: kernel: Accepted publickey for root", false, "", ""},
      {"Mar 17 10:11:12 web-01 kernelx: almost the kernel but not quite", false, "", ""},
      {"Mar 17 25:11:12 web-01 kernel: hour out of range", false, "", ""},
      {"Mar 17 10:1:12 web-01 kernel: minutes of one digit", false, "", ""},
      {"Mar 17 10:11:12.5 web-01 kernel: a fraction after the seconds", false, "", ""},
      {"Mar 117 10:11:12 web-01 kernel: a day of three digits", false, "", ""},
      {"Feb 30 10:11:12 web-01 kernel: a day the month does not have", false, "", ""},
      {"Mrz 17 10:11:12 web-01 kernel: a month that is not English", false, "", ""},
      {"", false, "", ""},
      {"     ", false, "", ""},
  };
  // ASSERT stops at the first line whose acceptance is wrong, so the field checks below run only
  // for the accepted lines.
  for (const auto& c : cases) {
    auto got = analysisKlogString(c.line, now);
    ASSERT_EQ(got.has_value(), c.kernel) << c.line;
    if (!got) continue;
    EXPECT_EQ(Calendar(got->timeStamp), c.when) << c.line;
    EXPECT_EQ(got->facility, "kernel") << c.line;
    EXPECT_EQ(got->message, c.message) << c.line;
  }
}

TEST(KlogParse, TheYearIsTheClocksAndADateAheadOfItIsFromTheYearBefore) {
  KlogParser p;
  // Read shortly after the new year: the old year's last lines stay in the old year, the new
  // year's first lines in the new one, and half a day ahead is still this year.
  const int64_t newYear = Local(2025, 1, 1, 0, 30, 0);
  // December 31 lies ahead of a January 1 clock, so it is put in the year before.
  auto dec31 = p.Parse("Dec 31 23:59:58 web-01 kernel: the old year's last line", newYear);
  ASSERT_TRUE(dec31);
  EXPECT_EQ(Calendar(dec31->timeStamp), "2024-12-31 23:59:58");
  EXPECT_LT(dec31->timeStamp, newYear);
  auto jan1 = p.Parse("Jan  1 00:10:00 web-01 kernel: the new year's first line", newYear);
  ASSERT_TRUE(jan1);
  EXPECT_EQ(Calendar(jan1->timeStamp), "2025-01-01 00:10:00");
  // This stamp is 11.5 hours ahead of the clock and still counts as this year.
  auto ahead = p.Parse("Jan  1 12:00:00 web-01 kernel: a clock set a little late", newYear);
  ASSERT_TRUE(ahead);
  EXPECT_EQ(Calendar(ahead->timeStamp), "2025-01-01 12:00:00");
  // The same parser a year on: the cached year follows the clock.
  auto later = p.Parse("Dec 31 23:59:58 web-01 kernel: a year later", Local(2025, 12, 31, 23, 59, 59));
  ASSERT_TRUE(later);
  EXPECT_EQ(Calendar(later->timeStamp), "2025-12-31 23:59:58");
  // 29 February read in a year without one is the leap year's before it.
  auto leap = p.Parse("Feb 29 08:00:00 web-01 kernel: a leap day", Local(2025, 1, 1, 0, 0, 1));
  ASSERT_TRUE(leap);
  EXPECT_EQ(Calendar(leap->timeStamp), "2024-02-29 08:00:00");
  // With a 2026 clock, neither 2026 nor 2025 is a leap year, so the line is refused.
  EXPECT_FALSE(p.Parse("Feb 29 08:00:00 web-01 kernel: no leap day in either year", Local(2026, 6, 1, 0, 0, 0)));
}

// Builds a rule list with ids counting from 1 in list order, a fixed "content" third field and the
// given short name. The ids match the rule numbers in the matcher's warnings.
config::KlogConfList Rules(const std::vector<std::pair<std::string, std::string>>& nameAndShort) {
  auto list = std::make_shared<std::vector<config::KlogConf>>();
  int64_t id = 0;
  for (const auto& [name, shortName] : nameAndShort) list->push_back({++id, name, "content", shortName});
  return list;
}

TEST(KlogMatch, TheFirstMatchingRuleInListOrderGivesItsPatternAndBadPatternsArePassedOver) {
  KlogMatcher m;
  testing::LogWindow log;
  // Rules 1 and 4 are patterns that do not compile, and the matcher must skip them.
  auto rules = Rules({{"(unclosed group of a rule", "bad"},
                      {"I/O error, dev sd[a-z]+, sector \\d+", "disk"},
                      {"error", "any-error"},
                      {"[[:bad class:]]", "bad2"},
                      {"Out of memory: Kill(ed)? process", "oom"}});
  struct Case {
    std::string message;
    const char* want;  // null: no match
  };
  // A match yields the rule's name, never its short name. The last case shows that a skipped rule
  // does not match even its own text.
  const std::vector<Case> cases = {
      {"blk_update_request: I/O error, dev sdb, sector 123456 op 0x0", "I/O error, dev sd[a-z]+, sector \\d+"},
      {"EXT4-fs error (device sda1): ext4_find_entry", "error"},  // unanchored: anywhere counts
      {"Out of memory: Killed process 4242 (java) total-vm:123kB", "Out of memory: Kill(ed)? process"},
      {"usb 1-1: new high-speed USB device number 2 using xhci_hcd", nullptr},
      {"(unclosed group of a rule", nullptr},
  };
  // The second pass runs on the same matcher and list, so compiled patterns are reused and the
  // warnings checked below must still appear once.
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& c : cases) {
      RecordedPattern got = m.Match(rules, c.message);
      if (!c.want) {
        EXPECT_EQ(got, nullptr) << c.message;
      } else {
        ASSERT_NE(got, nullptr) << c.message;
        EXPECT_EQ(*got, c.want) << c.message;
      }
    }
  }
  // Each bad pattern is reported once, not per line.
  std::string text = log.Text();
  for (const char* rule : {"rule 1 is passed over", "rule 4 is passed over"}) {
    size_t first = text.find(rule);
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find(rule, first + 1), std::string::npos) << text;
  }

  // A new list of the server's is compiled anew: rules that are gone no longer match.
  auto next = Rules({{"Out of memory", "oom"}});
  EXPECT_EQ(m.Match(next, "EXT4-fs error (device sda1)"), nullptr);
  ASSERT_NE(m.Match(next, "Out of memory: Killed process 1"), nullptr);
}

TEST(KlogMatch, AnEmptyRuleListMatchesNothingAndSaysSo) {
  config::KlogConfCache cache;
  KlogMatcher m;
  testing::LogWindow log;
  // An empty cache makes errorKeywordMatch return no pattern and log an error.
  EXPECT_EQ(errorKeywordMatch("Out of memory: Killed process 1", cache, m), nullptr);
  EXPECT_NE(log.Text().find("[ERROR][sys][errorKeywordMatch]klog conf pointer.items = nil!"), std::string::npos);
}

TEST(KlogRecord, ReadsTheSavedTimeAndReportsWhatItCannotRead) {
  TempDir dir;
  // The position file is always "kernel.record" inside the given folder.
  std::string path = RecordPath(dir.path());
  EXPECT_EQ(path, dir.path() + "/kernel.record");
  struct Case {
    std::optional<std::string> content;  // none: no file
    std::optional<int64_t> want;
    std::string logged;
  };
  // An absent file and an empty one are both errors. A value is read as an optional sign and
  // digits up to the first blank or the end, so a line feed, letters, a leading blank or a second
  // sign fail. A number past the int64 range fails with an out-of-range message.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "[ERROR][sys][readOrWriteData] Read record file failed or empty file,error: "},
      {"", std::nullopt, "[ERROR][sys][readOrWriteData] Read record file failed or empty file,error: <nil>"},
      {"1718445600", 1718445600, ""},
      {"1718445600 and whatever follows the first blank", 1718445600, ""},
      {"-12", -12, ""},
      {"+12", 12, ""},
      {"1718445600\n", std::nullopt, "[ERROR][sys][readOrWriteData] time string(byte[]) to int64 failed,error: "},
      {"17184456OO", std::nullopt, "[ERROR][sys][readOrWriteData] time string(byte[]) to int64 failed,error: "},
      {"99999999999999999999", std::nullopt, "to int64 failed,error: parsing \"99999999999999999999\": value out of range"},
      {"+-1", std::nullopt, "to int64 failed,error: "},
      {" 1718445600", std::nullopt, "to int64 failed,error: "},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(path);
    if (c.content) testing::WriteFile(path, *c.content);
    testing::LogWindow log;
    auto got = readOrWriteData(Read, path);
    ASSERT_EQ(got.ok(), c.want.has_value()) << c.content.value_or("<none>");
    if (got.ok()) {
      EXPECT_EQ(got.value(), *c.want);
    }
    if (!c.logged.empty()) {
      EXPECT_NE(log.Text().find(c.logged), std::string::npos) << c.content.value_or("<none>");
    }
  }
  // Any option other than Read or Write fails with "bad option".
  auto bad = readOrWriteData(2, path, 5);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(), "bad option");
}

TEST(KlogRecord, IsWrittenWholeWithItsModeAndNeverThroughALink) {
  TempDir dir;
  std::string path = RecordPath(dir.path());
  ASSERT_TRUE(readOrWriteData(Write, path, 1718445600123).ok());
  EXPECT_EQ(testing::ReadFile(path), "1718445600123");
  // A shorter number leaves nothing of the longer one behind.
  ASSERT_TRUE(readOrWriteData(Write, path, 42).ok());
  EXPECT_EQ(testing::ReadFile(path), "42");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // A save gives the file mode 0644 and leaves no ".tmp" file behind.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  // A link planted under the name is replaced, not written through.
  std::string victim = dir / "someone-elses-file";
  testing::WriteFile(victim, "precious content of another file");
  std::filesystem::remove(path);
  // A symbolic link under the name must be replaced by a regular file, and its target must keep
  // its content.
  std::filesystem::create_symlink(victim, path);
  ASSERT_TRUE(readOrWriteData(Write, path, 7).ok());
  EXPECT_EQ(testing::ReadFile(victim), "precious content of another file");
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  EXPECT_EQ(testing::ReadFile(path), "7");

  // Nor through a link under a temporary name, nor into a FIFO there, whose open would wait for
  // a reader for ever: each save writes a file of a new name of its own, and leaves none behind.
  std::filesystem::create_symlink(victim, path + ".tmp");
  ASSERT_TRUE(readOrWriteData(Write, path, 8).ok());
  EXPECT_EQ(testing::ReadFile(victim), "precious content of another file");
  EXPECT_EQ(testing::ReadFile(path), "8");
  std::filesystem::remove(path + ".tmp");
  // A FIFO at the ".tmp" name must not stall the save.
  ASSERT_EQ(::mkfifo((path + ".tmp").c_str(), 0600), 0);
  ASSERT_TRUE(readOrWriteData(Write, path, 9).ok());
  EXPECT_EQ(testing::ReadFile(path), "9");
  std::set<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.insert(e.path().filename());
  // The planted FIFO at ".tmp" is left as it was, which shows that the save wrote under a
  // different temporary name.
  EXPECT_EQ(left, (std::set<std::string>{"kernel.record", "kernel.record.tmp", "someone-elses-file"}));
}

TEST(KlogRecord, TwoWritersOfOneFileDoNotBreakEachOthersSave) {
  // Two agents on one log folder, as an operator's copy of a configuration makes them.
  TempDir dir;
  const std::string path = RecordPath(dir.path());
  constexpr int kSaves = 300;
  std::atomic<int> failed{0};
  std::string firstError;
  std::mutex mu;
  // Each writer saves 300 increasing values from its own base.
  auto writer = [&](int64_t base) {
    for (int i = 0; i < kSaves; ++i) {
      auto st = readOrWriteData(Write, path, base + i);
      if (st.ok()) continue;
      // Only the first failure stores its message, under mu, for the report below.
      if (failed++ == 0) {
        std::lock_guard lock(mu);
        firstError = st.status().message();
      }
    }
  };
  std::thread a(writer, 1718445600000), b(writer, 1718445700000);
  a.join();
  b.join();
  EXPECT_EQ(failed, 0) << firstError;
  const std::string last = testing::ReadFile(path);
  // The file holds the last save of one writer or the other, whichever replaced the file last.
  EXPECT_TRUE(last == std::to_string(1718445600000 + kSaves - 1) || last == std::to_string(1718445700000 + kSaves - 1))
      << last;
  std::set<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.insert(e.path().filename());
  // Neither writer leaves a temporary file behind.
  EXPECT_EQ(left, std::set<std::string>{"kernel.record"});
}

TEST(KlogRecord, InAFolderOthersCanWriteItIsNeitherReadNorWritten) {
  TempDir dir;
  const std::string path = RecordPath(dir.path());
  testing::WriteFile(path, "1718445600");
  // A folder mode of 0777 lets any user create or replace entries in it.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  const std::string why = "log dir " + dir.path() + ": writable by others (mode 0777)";
  testing::LogWindow log;
  auto read = readOrWriteData(Read, path);
  ASSERT_FALSE(read.ok());
  // The read is refused with the folder's mode in the message.
  EXPECT_EQ(read.status().message(), why);
  EXPECT_NE(log.Text().find("Read record file failed or empty file,error: " + why), std::string::npos);
  auto written = readOrWriteData(Write, path, 1718445999);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.status().message(), why);
  // The write is refused too, and the old position stays as it was.
  EXPECT_EQ(testing::ReadFile(path), "1718445600");
  // The folder holds only the record, so the refused write created no temporary file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
}

// Occurrences of what in text.
size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Moves on one byte after each hit, so overlapping occurrences are counted too.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A good read clears what earlier refusals latched, so that each test sees its own lines.
void ReadAGoodPositionFile(const TempDir& dir) {
  // Reads a valid record under a different name; a good read clears what earlier refusals latched.
  std::string good = dir / "good.record";
  testing::WriteFile(good, "1718445600");
  ASSERT_TRUE(readOrWriteData(Read, good).ok());
}

TEST(KlogRecord, AnythingButASmallRegularFileIsRefusedWithoutAWaitAndSaidOncePerKind) {
  TempDir dir;
  std::string path = RecordPath(dir.path());
  const std::string line = "[ERROR][sys][readOrWriteData] Read record file failed or empty file,error: ";
  std::string elsewhere = dir / "elsewhere";
  testing::WriteFile(elsewhere, "1718445600");
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::string why;
  };
  // The "65 bytes" case is ten digits and 55 blanks, one byte past the 64-byte limit.
  const std::vector<Case> cases = {
      // Read through, a link to /dev/zero would fill memory without end.
      {"a link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", path); },
       "open " + path + ": a symbolic link, not followed"},
      {"a link to a good position", [&] { std::filesystem::create_symlink(elsewhere, path); },
       "open " + path + ": a symbolic link, not followed"},
      // Opened blocking, a FIFO without a writer would hold the follower for good.
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); }, "open " + path + ": not a regular file"},
      {"a directory", [&] { std::filesystem::create_directory(path); }, "open " + path + ": not a regular file"},
      {"65 bytes", [&] { testing::WriteFile(path, "1718445600" + std::string(55, ' ')); },
       "read " + path + ": longer than 64 bytes"},
  };
  for (const auto& c : cases) {
    ReadAGoodPositionFile(dir);
    std::filesystem::remove_all(path);
    c.plant();
    testing::LogWindow log;
    // Three reads per case: each returns the refusal, but the error is logged only on the first.
    for (int read = 0; read < 3; ++read) {
      auto got = readOrWriteData(Read, path);
      ASSERT_FALSE(got.ok()) << c.what;
      EXPECT_EQ(got.status().message(), c.why) << c.what;
    }
    std::string text = log.Text();
    EXPECT_EQ(Occurrences(text, line), 1u) << c.what << "\n" << text;
    // The logged line ends with the reason and a line feed, so the logged reason is exactly the
    // status message.
    EXPECT_EQ(Occurrences(text, line + c.why + "\n"), 1u) << c.what << "\n" << text;
  }
  // A position of the most bytes a position may have is read as before.
  std::filesystem::remove_all(path);
  // Ten digits and 54 blanks make 64 bytes, the largest accepted size, and the value ends at the
  // first blank.
  testing::WriteFile(path, "1718445600" + std::string(54, ' '));
  auto got = readOrWriteData(Read, path);
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(got.value(), 1718445600);
}

// Wall time set by the test; monotonic time and sleeps are real.
class WallClock final : public common::Clock {
 public:
  // Now comes from now_, which the tests may change; Monotonic and SleepUntil use real time, with
  // SleepUntil handing over to SystemClock so a stop wakes it.
  explicit WallClock(int64_t now) : now_(now) {}
  Wall Now() override { return Wall(std::chrono::seconds(now_.load())); }
  Mono Monotonic() override { return std::chrono::steady_clock::now(); }
  bool SleepUntil(std::stop_token stop, Mono t) override { return common::SystemClock().SleepUntil(stop, t); }
  std::atomic<int64_t> now_;
};

// The follower on its own task over a temporary log directory and messages file.
class KlogCollect : public ::testing::Test {
 protected:
  // The clock starts at local noon on 15 June 2024. Every env_ pointer refers to a fixture member
  // declared before env_, and task_ is last, so it is destroyed first.
  KlogCollect() : clock_(Local(2024, 6, 15, 12, 0, 0)) {
    env_.messages = dir_ / "messages";
    env_.logdir = dir_.path();
    env_.clock = &clock_;
    env_.rules = &cache_;
    env_.inited = &inited_;
    env_.record = &record_;
    // The check of the init flag repeats every 10 ms, so the rules set later take effect quickly.
    env_.initCheck = std::chrono::milliseconds(10);
  }
  // Builds a server answer, loads it into the cache, and only then sets inited_, so the collector
  // never sees the flag before the rules are there.
  void SetRules(const std::vector<std::pair<std::string, std::string>>& rules) {
    tarvik3::KernelLogConfResponse r;
    for (const auto& [name, shortName] : rules) {
      auto* k = r.add_klogconfs();
      k->set_name(name);
      k->set_shortname(shortName);
    }
    cache_.UpdateKlogConfCache(r);
    inited_ = true;
  }
  void Start() {
    // Assigning a new Task replaces the current task_, which lets one test start the collector
    // again after stopping it.
    task_ = common::Task("CollectKernelLog", [this](std::stop_token s) { CollectKernelLog(s, env_); });
  }
  // Copies the recorded texts under record_.mu, since the collector appends to the record under
  // the same mutex.
  std::vector<std::string> Items() {
    std::lock_guard lock(record_.mu);
    std::vector<std::string> texts;
    for (const auto& p : record_.Items) texts.push_back(*p);
    return texts;
  }
  // A kernel line t seconds after the clock's minute 12:00, with message text.
  std::string Line(int64_t t, const std::string& text) {
    // The bracketed stamp is removed by the parser, so the parsed message begins with text.
    return Syslog(t) + " web-01 kernel: [" + std::to_string(t % 100000) + ".000001] " + text + "\n";
  }
  std::string Record() { return testing::ReadFile(RecordPath(dir_.path())); }

  TempDir dir_;
  WallClock clock_;
  config::KlogConfCache cache_;
  std::atomic<bool> inited_{false};
  kernelLogAlarm record_;
  KernelLogEnv env_;
  common::Task task_;
};

// The file holds four kernel lines and one sshd line that contains the rule text.
TEST_F(KlogCollect, WaitsForTheRulesThenRecordsThePatternOfEveryMatchingKernelLine) {
  const int64_t t = clock_.now_ - 600;
  testing::WriteFile(env_.messages, Line(t, "EXT4-fs error (device sda1): bad block") +
                                        Syslog(t) + " web-01 sshd[77]: EXT4-fs error typed into a login\n" +
                                        Line(t + 1, "usb 1-1: new high-speed USB device") +
                                        Line(t + 2, "Out of memory: Killed process 4242 (java)") +
                                        Line(t + 3, "EXT4-fs error (device sda2): bad block"));
  Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Nothing is read before the rules come, and no position file is written either.
  EXPECT_TRUE(Items().empty());  // no rules yet: nothing is read
  EXPECT_FALSE(std::filesystem::exists(RecordPath(dir_.path())));
  testing::LogWindow log;
  SetRules({{"EXT4-fs error", "disk"}, {"Out of memory", "oom"}});
  // The two EXT4 lines and the OOM line match. The usb line matches no rule, and the sshd line is
  // not a kernel line.
  ASSERT_TRUE(Eventually([&] { return Items().size() == 3; }));
  EXPECT_EQ(Items(), (std::vector<std::string>{"EXT4-fs error", "Out of memory", "EXT4-fs error"}));
  // The last kernel line's time is saved within the interval, without a stop.
  ASSERT_TRUE(Eventually([&] { return Record() == std::to_string(t + 3); })) << Record();
  std::string text = log.Text();
  EXPECT_NE(text.find("[INFO][sys][CollectKernelLog] Klog Config init finished,start to collect!"), std::string::npos);
  EXPECT_NE(text.find("[DEBUG][sys][CollectKernelLog] match success update alarm," + Syslog(t + 2) +
                      " web-01 kernel: [" + std::to_string((t + 2) % 100000) + ".000001] Out of memory"),
            std::string::npos)
      << text;
}

// Lines older than the saved second are skipped; lines at the saved second itself are handled
// again.
TEST_F(KlogCollect, ARestartPassesOverOlderLinesAndHandlesTheSavedSecondAgain) {
  const int64_t saved = clock_.now_ - 300;
  testing::WriteFile(RecordPath(dir_.path()), std::to_string(saved));
  testing::WriteFile(env_.messages, Line(saved - 5, "EXT4-fs error: handled before the restart") +
                                        Line(saved, "EXT4-fs error: the saved second itself") +
                                        Line(saved + 3, "EXT4-fs error: new since the restart"));
  SetRules({{"EXT4-fs error", "disk"}});
  testing::LogWindow log;
  Start();
  // Two items: the line at saved and the one at saved + 3.
  ASSERT_TRUE(Eventually([&] { return Items().size() == 2; }));
  ASSERT_TRUE(Eventually([&] { return Record() == std::to_string(saved + 3); }));
  EXPECT_EQ(Items().size(), 2u);
  EXPECT_NE(log.Text().find("[DEBUG][sys][CollectKernelLog] Ignore this log," + std::to_string(saved - 5) + " < " +
                            std::to_string(saved)),
            std::string::npos);
}

// With a one-hour save interval, a save happens after the first line and then not again until the
// task stops.
TEST_F(KlogCollect, ABurstIsSavedOnceAtItsStartAndItsLastTimeWhenTheFollowerStops) {
  env_.saveEvery = std::chrono::hours(1);
  const int64_t t = clock_.now_ - 3000;
  SetRules({{"the burst's last line$", "last"}});
  testing::WriteFile(env_.messages, Line(t - 1, "the first kernel line"));
  Start();
  // The first kernel line's time is saved right away.
  ASSERT_TRUE(Eventually([&] { return Record() == std::to_string(t - 1); }));
  // Appended after the first save: all handled, none saved within the interval.
  std::string burst;
  for (int i = 0; i < 2000; ++i) burst += Line(t + i, "EXT4-fs error (device sda1): block " + std::to_string(i));
  burst += Line(t + 2000, "the burst's last line");
  int fd = ::open(env_.messages.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, burst.data(), burst.size()), static_cast<ssize_t>(burst.size()));
  ::close(fd);
  ASSERT_TRUE(Eventually([&] { return Items().size() == 1; }));
  // The burst is handled, but within the interval the record still holds t - 1.
  EXPECT_EQ(Record(), std::to_string(t - 1));
  task_.Stop();
  // Stop writes the time of the last handled line, t + 2000.
  EXPECT_EQ(Record(), std::to_string(t + 2000));
}

// maxRecorded caps the record at 50 entries while nobody empties it.
TEST_F(KlogCollect, ARecordNobodyEmptiesStopsGrowingAtItsCapAndSaysSoOnce) {
  env_.maxRecorded = 50;
  const int64_t t = clock_.now_ - 600;
  SetRules({{"EXT4-fs error", "disk"}});
  std::string lines;
  for (int i = 0; i < 200; ++i) lines += Line(t, "EXT4-fs error (device sda1): block " + std::to_string(i));
  lines += Line(t + 1, "the last kernel line of the file");
  testing::WriteFile(env_.messages, lines);
  testing::LogWindow log;
  Start();
  // All 201 lines are handled and the position moves on, even though the record stopped taking
  // matches.
  ASSERT_TRUE(Eventually([&] { return Record() == std::to_string(t + 1); }));
  EXPECT_EQ(Items().size(), 50u);
  const std::string warn = "[WARN][sys][CollectKernelLog] 50 matches recorded and none collected";
  std::string text = log.Text();
  size_t at = text.find(warn);
  ASSERT_NE(at, std::string::npos) << text;
  // The cap warning appears only once, although 150 matches went unrecorded.
  EXPECT_EQ(text.find(warn, at + 1), std::string::npos) << text;
  // Once emptied, the record takes matches again.
  {
    // Emptying the record by hand lets it take matches again.
    std::lock_guard lock(record_.mu);
    record_.Items.clear();
  }
  int fd = ::open(env_.messages.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string more = Line(t + 2, "EXT4-fs error (device sdb1): after the collection");
  ASSERT_EQ(::write(fd, more.data(), more.size()), static_cast<ssize_t>(more.size()));
  ::close(fd);
  ASSERT_TRUE(Eventually([&] { return Items().size() == 1; }));
}

TEST_F(KlogCollect, EveryMatchOfALongPatternSharesOneCopyOfItAlsoAcrossRefreshes) {
  // A rule whose pattern is far longer than the lines it matches.
  const std::string pattern = "EXT4-fs error(?: " + std::string(16 * 1024, 'x') + ")?";
  constexpr int kLines = 1000;
  const int64_t t = clock_.now_ - 600;
  auto lines = [&](int from) {
    std::string s;
    for (int i = from; i < from + kLines; ++i) s += Line(t, "EXT4-fs error (device sda1): block " + std::to_string(i));
    return s;
  };
  auto recorded = [&] {
    std::lock_guard lock(record_.mu);
    return record_.Items.size();
  };
  SetRules({{pattern, "disk"}});
  testing::WriteFile(env_.messages, lines(0));
  Start();
  ASSERT_TRUE(Eventually([&] { return recorded() == kLines; }));
  // The server's next answer brings the same rule in a new list.
  SetRules({{pattern, "disk"}});
  std::ofstream(env_.messages, std::ios::app) << lines(kLines);
  ASSERT_TRUE(Eventually([&] { return recorded() == 2 * kLines; }));

  // What the record holds: its entries, and each text they point to once.
  std::lock_guard lock(record_.mu);
  // Counts the entry array plus each distinct text once, telling the texts apart by address.
  size_t bytes = record_.Items.capacity() * sizeof(RecordedPattern);
  std::set<const std::string*> texts;
  for (const auto& p : record_.Items) {
    ASSERT_EQ(*p, pattern);
    if (texts.insert(p.get()).second) bytes += p->capacity();
  }
  EXPECT_EQ(texts.size(), 1u);
  // The bound allows 64 bytes per entry plus two copies of the pattern, so it fails if each entry
  // held its own copy.
  EXPECT_LT(bytes, 2 * kLines * 64 + 2 * pattern.size());
}

TEST_F(KlogCollect, APositionFileThatIsNoFileMeansPositionZeroWithoutAWait) {
  const int64_t t = clock_.now_ - 600;
  const std::string path = RecordPath(dir_.path());
  SetRules({{"EXT4-fs error", "disk"}});
  testing::WriteFile(env_.messages, Line(t, "EXT4-fs error (device sda1): handled before") +
                                        Line(t + 1, "EXT4-fs error (device sda1): handled before too"));
  ReadAGoodPositionFile(dir_);
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::string why;
  };
  // A link to /dev/zero and a FIFO must both be refused without blocking.
  const std::vector<Case> cases = {
      {"a link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", path); }, "a symbolic link"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); }, "not a regular file"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(path);
    c.plant();
    {
      std::lock_guard lock(record_.mu);
      record_.Items.clear();
    }
    testing::LogWindow log;
    // Each case starts a new collector, and the previous one was stopped at the end of the case
    // before.
    Start();
    // Every line is handled again, and the saved time replaces what stood under the name.
    ASSERT_TRUE(Eventually([&] { return Items().size() == 2; })) << c.what;
    ASSERT_TRUE(Eventually([&] { return std::filesystem::is_regular_file(path) && Record() == std::to_string(t + 1); }))
        << c.what;
    task_.Stop();
    std::string text = log.Text();
    // The refusal is logged once, by readOrWriteData.
    EXPECT_EQ(Occurrences(text, "[ERROR][sys][readOrWriteData]"), 1u) << c.what << "\n" << text;
    EXPECT_NE(text.find("Read record file failed or empty file,error: open " + path + ": " + c.why), std::string::npos)
        << c.what << "\n" << text;
  }
}

TEST_F(KlogCollect, AFailedSaveIsTriedAgainWithoutNewLinesAndSaidOnce) {
  // A 50 ms save interval makes the failing save retry many times within the test.
  env_.saveEvery = std::chrono::milliseconds(50);
  const int64_t t = clock_.now_ - 600;
  const std::string path = RecordPath(dir_.path());
  // A folder under the name: the rename over it fails until it is gone.
  std::filesystem::create_directory(path);
  SetRules({{"EXT4-fs error", "disk"}});
  testing::WriteFile(env_.messages, Line(t, "EXT4-fs error (device sda1): the only line"));
  testing::LogWindow log;
  Start();
  ASSERT_TRUE(Eventually([&] { return Items().size() == 1; }));
  // No new lines arrive during this wait, so any retries come from the failed save itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // some ten tries, all failing
  std::filesystem::remove(path);
  ASSERT_TRUE(Eventually([&] { return std::filesystem::is_regular_file(path) && Record() == std::to_string(t); }));
  std::string text = log.Text();
  // Only the first failure is logged, despite the retries.
  EXPECT_EQ(Occurrences(text, "[ERROR][sys][CollectKernelLog] Save log time failed,error: rename " + path), 1u) << text;
}

TEST_F(KlogCollect, TemporariesThatASaveCutShortLeftAreRemovedAtTheStart) {
  const int64_t t = clock_.now_ - 600;
  const std::string path = RecordPath(dir_.path());
  // Writes a file and sets its access and change times to age seconds in the past.
  auto plant = [&](const std::string& name, time_t age) {
    testing::WriteFile(dir_ / name, "17184");
    time_t at = ::time(nullptr) - age;
    timeval tv[2] = {{at, 0}, {at, 0}};
    ASSERT_EQ(::utimes((dir_ / name).c_str(), tv), 0);
  };
  plant("kernel.record.tmp", 3600);         // an earlier version's fixed name
  plant("kernel.record.a1B2c3.tmp", 3600);  // killed between its open and its rename
  plant("kernel.record.d4E5f6.tmp", 0);     // another agent's, being written now
  plant("kernel.record.old", 3600);         // not a temporary
  SetRules({{"EXT4-fs error", "disk"}});
  testing::WriteFile(env_.messages, Line(t, "EXT4-fs error (device sda1): a line"));
  Start();
  ASSERT_TRUE(Eventually([&] { return std::filesystem::is_regular_file(path) && Record() == std::to_string(t); }));
  std::set<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) left.insert(e.path().filename());
  // At start-up, the old fixed-name temporary and the hour-old named one are removed. The fresh
  // temporary and "kernel.record.old" stay in place.
  EXPECT_EQ(left, (std::set<std::string>{"kernel.record", "kernel.record.d4E5f6.tmp", "kernel.record.old", "messages"}));
}

TEST_F(KlogCollect, AMissingMessagesFileIsWaitedForQuietly) {
  SetRules({{"Hardware Error", "mce"}});
  testing::LogWindow log;
  Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(Items().empty());
  // Only the position file's absence is reported (a first start has none).
  std::string text = log.Text();
  // The missing messages file is never reported, neither by the collector nor by the follower.
  EXPECT_EQ(text.find("messages"), std::string::npos) << text;
  EXPECT_EQ(text.find("[sys][Follower]"), std::string::npos) << text;
  // The line is stamped one second before the clock, and once the file appears, its match is
  // recorded.
  testing::WriteFile(env_.messages, Line(clock_.now_ - 1, "mce: [Hardware Error]: CPU 3: Machine Check"));
  ASSERT_TRUE(Eventually([&] { return Items().size() == 1; }));
}

}  // namespace
}  // namespace agent::sys
