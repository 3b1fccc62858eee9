/*
 * Folds repeated log lines under one mutex. Add flushes due counts, then either counts a repeat of
 * a text still in its window or writes the text and starts its window. FlushLocked writes each
 * count whose window is over. Run sleeps until the earliest such due time, waking through counted_
 * when a first count begins. Add, Flush and Run share entries_ and may run on different threads.
 */
#include "common/repeat_fold.h"

#include <algorithm>

#include <fmt/format.h>

namespace agent::common {

RepeatFolder::RepeatFolder(Clock& clock, Write write, std::chrono::nanoseconds window, size_t maxTexts)
    : clock_(clock), write_(std::move(write)), window_(window), maxTexts_(std::max<size_t>(maxTexts, 1)) {}

std::string RepeatFolder::Folded(std::string_view text, int64_t repeats) {
  return fmt::format("{} [repeated {} more times]", text, repeats);
}

void RepeatFolder::Add(std::string_view text) {
  std::lock_guard lock(mu_);
  Clock::Mono now = clock_.Monotonic();
  // Flushing first writes due counts before this text, and leaves any matching entry whose window
  // is over with no count.
  FlushLocked(now);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.text == text; });
  if (it != entries_.end() && now - it->written < window_) {
    // Only the first repeat wakes Run, since only then does a new due time appear. Example: window
    // 1s, text written at 0s, repeats at 0.2s and 0.5s give repeats 2, written as one folded line
    // at 1s.
    if (it->repeats++ == 0) counted_.notify_all();
    return;
  }
  if (it != entries_.end()) {
    entries_.erase(it);  // its window is over and nothing is counted (the flush above saw to it)
  } else if (entries_.size() >= maxTexts_) {
    // entries_ stays ordered by write time, so the front is the oldest; its pending count is
    // written early rather than lost.
    const Entry& oldest = entries_.front();
    if (oldest.repeats > 0) write_(Folded(oldest.text, oldest.repeats));
    entries_.erase(entries_.begin());
  }
  entries_.push_back({std::string(text), now, 0});
  write_(entries_.back().text);
}

std::optional<Clock::Mono> RepeatFolder::Flush() {
  std::lock_guard lock(mu_);
  FlushLocked(clock_.Monotonic());
  return NextDueLocked();
}

void RepeatFolder::FlushLocked(Clock::Mono now) {
  auto over = [&](const Entry& e) { return now - e.written >= window_; };
  // Fast path: with nothing due, entries_ is left untouched.
  if (std::none_of(entries_.begin(), entries_.end(), over)) return;
  std::vector<Entry> kept, rewritten;
  for (Entry& e : entries_) {
    if (!over(e)) {
      kept.push_back(std::move(e));
    } else if (e.repeats > 0) {
      write_(Folded(e.text, e.repeats));
      e.written = now;  // its next window starts with this line
      e.repeats = 0;
      rewritten.push_back(std::move(e));
    }
    // A text whose window is over with nothing counted is forgotten: it is new again.
  }
  // Rewritten entries now carry the latest write time, so appending them keeps entries_ ordered
  // oldest first.
  for (Entry& e : rewritten) kept.push_back(std::move(e));
  entries_ = std::move(kept);
}

std::optional<Clock::Mono> RepeatFolder::NextDueLocked() const {
  std::optional<Clock::Mono> due;
  for (const Entry& e : entries_)
    if (e.repeats > 0 && (!due || e.written + window_ < *due)) due = e.written + window_;
  return due;
}

void RepeatFolder::Run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    // The wait returns false only when a stop is requested before any count exists.
    if (!counted_.wait(lock, stop, [&] { return NextDueLocked().has_value(); })) return;
    Clock::Mono due = *NextDueLocked();
    lock.unlock();
    // The lock is dropped while sleeping so Add can proceed; SleepUntil returning false means the
    // stop came.
    if (!clock_.SleepUntil(stop, due)) return;
    lock.lock();
    FlushLocked(clock_.Monotonic());
  }
}

}  // namespace agent::common
