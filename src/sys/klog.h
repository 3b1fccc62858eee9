// The kernel-log follower: it follows the system log, takes the kernel's lines, matches them
// against the heartbeat server's rules and records the patterns that matched for the collector.
// A position file keeps the time of the last handled kernel line across restarts.
#pragma once

#include <re2/re2.h>
#include <re2/set.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/clock.h"
#include "common/status.h"
#include "config/klog.h"

namespace agent::sys {

// The file followed unless the environment names another (AGENT_KLOG_FILE, for tests).
inline constexpr const char* kMessagesPath = "/var/log/messages";
std::string MessagesPath();

// One recorded match: the matching rule's pattern, one text shared by every match of it, so
// that a match costs a pointer whatever the pattern's length.
using RecordedPattern = std::shared_ptr<const std::string>;

// The match record shared by the follower (the one that appends) and the collector (which reads
// and empties it).
struct kernelLogAlarm {
  std::mutex mu;                       // guards Items
  std::vector<RecordedPattern> Items;  // one per matched line, in order; never null
};
// The process's record.
kernelLogAlarm& KernelLogCollector();
// Empties the process's record.
void InitKernelLogCollector();

// One kernel line; the views point into the parsed line.
struct klogInfo {
  int64_t timeStamp = 0;      // Unix seconds
  std::string_view facility;  // "kernel"
  std::string_view message;   // after the facility field, without the kernel's own stamp
};

// Reads syslog lines as the follower sees them. Keeps the last local-time conversions, so one
// parser serves one task.
class KlogParser {
 public:
  // The line read at Unix time now, or none when it is not a kernel line. The date is read in
  // the local zone and the local year of now; a date more than a day after now is taken from
  // the year before.
  std::optional<klogInfo> Parse(std::string_view line, int64_t now);

 private:
  int YearOf(int64_t now);
  // Unix time of the local minute, or none when the day does not exist in that year.
  std::optional<int64_t> MinuteStart(int year, int mon, int day, int hour, int min);

  int64_t yearFrom_ = 1, yearTo_ = 0;  // [from, to) of the cached local year
  int year_ = 0;
  int64_t minuteKey_ = -1, minuteStart_ = 0;
};

// The same with a parser of its own.
std::optional<klogInfo> analysisKlogString(std::string_view line, int64_t now);

// Matches kernel messages against a rule list. Each pattern text is compiled once (unanchored
// RE2) and kept, with one copy of the text, while a rule list holds it; a pattern that does not
// compile matches nothing. One matcher serves one task.
class KlogMatcher {
 public:
  // The pattern (Name) of the first rule that the message matches, or null. Every match of one
  // pattern text shares one copy of it, also across rule lists that keep the text.
  RecordedPattern Match(const config::KlogConfList& rules, std::string_view message);

 private:
  struct Compiled {
    RecordedPattern text;
    std::shared_ptr<const RE2> re;  // null: the pattern is invalid
  };
  void Prepare(const config::KlogConfList& rules);

  RecordedPattern MatchEach(std::string_view message) const;

  config::KlogConfList rules_;      // the list compiled_ was made for
  std::vector<Compiled> compiled_;  // by rule
  std::unordered_map<std::string_view, Compiled> byText_;  // keys view their entry's text
  // The valid patterns as one automaton, so that a message is scanned once for all rules; null
  // when it cannot be built, and then each pattern is tried in turn.
  std::unique_ptr<RE2::Set> set_;
  std::vector<size_t> setRule_;  // rule index of each pattern of set_
  std::vector<int> hits_;
};

// The rule list of cache tried on message; logs and gives null when the list is empty.
RecordedPattern errorKeywordMatch(std::string_view message, const config::KlogConfCache& cache, KlogMatcher& matcher);

// The position file's operations.
inline constexpr int Read = 0;
inline constexpr int Write = 1;
// logdir + "/kernel.record".
std::string RecordPath(const std::string& logdir);
// Read: the saved time. An unreadable, empty or non-numeric file is logged and fails, and so is
// anything but a regular file of at most 64 bytes: a link is not followed and nothing is waited
// for; each kind of such refusal is logged once until the file can be read again. Write: saves
// value whole (a temporary file of a name of its own, "kernel.record.XXXXXX.tmp", renamed over
// the old one, mode 0644) and gives it back. Both fail, untouched, in a folder that another user
// could steer (common::CheckAgentDir). Any other op fails with "bad option".
common::Result<int64_t> readOrWriteData(int op, const std::string& path, int64_t value = 0);

// What the follower works with; production uses the process's own.
struct KernelLogEnv {
  std::string messages = kMessagesPath;
  std::string logdir;
  common::Clock* clock = nullptr;
  config::KlogConfCache* rules = nullptr;
  std::atomic<bool>* inited = nullptr;
  kernelLogAlarm* record = nullptr;
  std::chrono::milliseconds initCheck{3000};  // how often the rules' arrival is looked for
  std::chrono::milliseconds saveEvery{1000};  // the position file is written at most this often
  // Matches the record holds at most; with no collector emptying it (transfer.enabled false) it
  // would otherwise grow by one entry per matching line for the life of the process.
  size_t maxRecorded = 100000;
};

// Waits for the first rules, then follows env.messages until stopped, recording matches and
// saving the last handled time (also once more when stopped); a save that fails is tried again
// each saveEvery until one succeeds. At its start it removes the position file's temporaries
// older than a minute, which only a save cut short leaves.
void CollectKernelLog(std::stop_token stop, const KernelLogEnv& env);
// The process's follower for the log directory.
void CollectKernelLog(std::stop_token stop, const std::string& logdir);

}  // namespace agent::sys
