// The console log: start-up and configuration progress on standard error, each line prefixed by
// the local date, time and the source position of the statement that wrote it.
#pragma once

#include <fmt/format.h>

#include <ctime>
#include <string>
#include <string_view>
#include <utility>

namespace agent::common {

// Writes "YYYY/MM/DD HH:MM:SS file.cc:LINE: " + msg + a line end (unless msg has one) in one write.
void ConsoleWrite(const char* file, int line, std::string_view msg);
// The same line as it reads at `when`, for a write that cannot format it then.
std::string ConsoleLine(std::time_t when, const char* file, int line, std::string_view msg);

template <class... A>
void Console(const char* file, int line, fmt::format_string<A...> f, A&&... args) {
  ConsoleWrite(file, line, fmt::format(f, std::forward<A>(args)...));
}

}  // namespace agent::common

#define CONSOLE(...) ::agent::common::Console(__FILE__, __LINE__, __VA_ARGS__)
