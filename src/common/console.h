// The console log: start-up and configuration progress on standard error, each line prefixed by
// the local date, time and the source position of the statement that wrote it; and the few lines
// the agent writes on standard output.
//
// The console may be a pipe whose reader is alive but reads nothing (a stalled log shipper, a
// pager left open), or a terminal nobody reads (a stalled ssh session), whose driver holds a
// write that does not fit for as long as nobody reads: no caller may wait for it, least of all
// one that holds a lock (a reload's, the queue's) or the stop. So no caller writes: a line is
// queued, and one writer thread of the console's own writes the lines in the order queued, each
// within kConsoleBound of its turn where the console lets a poll bound it. A line that finds the
// queue full, or that the console does not take in its time, is dropped and counted. The
// descriptors are shared with other processes, so their flags are left as they are: the wait is
// a poll for room before each piece of the line.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>

namespace agent::common {

// How long one line may wait for the console to take it. A live reader empties a pipe in far
// less; the stop's few lines then still cost a small part of its 5 s when nobody reads.
inline constexpr std::chrono::milliseconds kConsoleBound{100};
// What the queue holds for the writer at most, in lines and in bytes: a burst of lines (a plugin
// folder cleared) waits there for a console that is slow, and memory stays bounded when the
// console takes nothing.
inline constexpr size_t kConsoleQueueLines = 4096;
inline constexpr size_t kConsoleQueueBytes = 1 << 20;

// Writes "YYYY/MM/DD HH:MM:SS file.cc:LINE: " + msg + a line end (unless msg has one) on standard
// error, as ConsoleText does.
void ConsoleWrite(const char* file, int line, std::string_view msg);
// The same line as it reads at `when`, for a write that cannot format it then.
std::string ConsoleLine(std::time_t when, const char* file, int line, std::string_view msg);
// Writes text on standard output, as ConsoleText does.
void ConsoleOut(std::string_view text);
// Queues text for fd and returns at once; the writer writes it whole, so that the lines of
// concurrent callers never interleave. fd stays open until the line is out (ConsoleFlush).
// false when the queue was full and the line was dropped (and counted). Where no thread can be
// had for the writer, the caller writes the line itself, within kConsoleBound.
bool ConsoleText(int fd, std::string_view text);
// Waits until every line queued before the call is written or dropped, until `deadline` at most
// and no longer than the writer makes progress (one that a terminal's driver holds drains
// nothing more); true when they all were. For an end of the process, and for tests.
bool ConsoleFlush(std::chrono::steady_clock::time_point deadline);
// Lines dropped so far because the queue was full or the console did not take them in time.
int64_t ConsoleDropped();

template <class... A>
void Console(const char* file, int line, fmt::format_string<A...> f, A&&... args) {
  ConsoleWrite(file, line, fmt::format(f, std::forward<A>(args)...));
}

}  // namespace agent::common

#define CONSOLE(...) ::agent::common::Console(__FILE__, __LINE__, __VA_ARGS__)
