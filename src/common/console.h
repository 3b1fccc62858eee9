// The console log: start-up and configuration progress on standard error, each line prefixed by
// the local date, time and the source position of the statement that wrote it; and the few lines
// the agent writes on standard output.
//
// The console may be a pipe whose reader is alive but reads nothing (a stalled log shipper, a
// pager left open): no write to it may hold the thread that writes, least of all the stop's.
// Each write waits for room at most kConsoleBound; a line the console does not take by then is
// dropped and counted. The descriptors are shared with other processes, so their flags are left
// as they are: the wait is a poll for room before each piece of the line.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>

namespace agent::common {

// How long one line may wait for the console to take it. A live reader empties a pipe in far
// less; the stop's few lines then still cost a small part of its 5 s when nobody reads.
inline constexpr std::chrono::milliseconds kConsoleBound{100};

// Writes "YYYY/MM/DD HH:MM:SS file.cc:LINE: " + msg + a line end (unless msg has one) on standard
// error, as ConsoleText does.
void ConsoleWrite(const char* file, int line, std::string_view msg);
// The same line as it reads at `when`, for a write that cannot format it then.
std::string ConsoleLine(std::time_t when, const char* file, int line, std::string_view msg);
// Writes text on standard output, as ConsoleText does.
void ConsoleOut(std::string_view text);
// Writes text on fd whole within kConsoleBound, one writer at a time, so that the lines of
// concurrent writers never interleave; false when the rest of it was dropped (and counted).
bool ConsoleText(int fd, std::string_view text);
// Lines dropped so far because the console did not take them in time.
int64_t ConsoleDropped();

template <class... A>
void Console(const char* file, int line, fmt::format_string<A...> f, A&&... args) {
  ConsoleWrite(file, line, fmt::format(f, std::forward<A>(args)...));
}

}  // namespace agent::common

#define CONSOLE(...) ::agent::common::Console(__FILE__, __LINE__, __VA_ARGS__)
