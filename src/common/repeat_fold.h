// Folds repeated log lines. A text is written at once the first time; repeats of it within the
// window after it was written are only counted, and the count is written as one line when the
// window is over, so a text costs at most one line per window however often it comes, and the
// last repeats of a burst are never lost. Texts are told apart exactly, so two texts that
// alternate are each folded on their own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"

namespace agent::common {

class RepeatFolder {
 public:
  using Write = std::function<void(const std::string& line)>;

  // `write` gets each line, in order, under the folder's lock; it must not call back into it.
  // At most `maxTexts` texts are followed at once; a new one beyond that ends the oldest one's
  // window early.
  RepeatFolder(Clock& clock, Write write, std::chrono::nanoseconds window = std::chrono::seconds(1),
               size_t maxTexts = 64);

  // One line: written when its text was not written within the window, counted otherwise.
  // Counts that fell due are written first.
  void Add(std::string_view text);
  // Writes the counts whose window is over; the monotonic time at which the next falls due.
  std::optional<Clock::Mono> Flush();
  // Writes every count when it falls due (or up to one window later, when a count began while
  // it waited for a later one), until stop.
  void Run(std::stop_token stop);

  // The line that stands for `repeats` more of `text`.
  static std::string Folded(std::string_view text, int64_t repeats);

 private:
  struct Entry {
    std::string text;
    Clock::Mono written;
    int64_t repeats = 0;
  };

  // Both with mu_ held.
  void FlushLocked(Clock::Mono now);
  std::optional<Clock::Mono> NextDueLocked() const;

  Clock& clock_;
  const Write write_;
  const std::chrono::nanoseconds window_;
  const size_t maxTexts_;
  std::mutex mu_;  // guards entries_; held while a line is written, so lines keep their order
  std::condition_variable_any counted_;  // a count began
  std::vector<Entry> entries_;  // in the order their texts were last written
};

}  // namespace agent::common
