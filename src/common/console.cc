#include "common/console.h"

#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>

namespace agent::common {

std::string ConsoleLine(std::time_t when, const char* file, int line, std::string_view msg) {
  const char* base = std::strrchr(file, '/');
  base = base ? base + 1 : file;
  struct tm tm;
  ::localtime_r(&when, &tm);
  std::string out = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} {}:{}: ", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, base, line);
  out += msg;
  if (out.empty() || out.back() != '\n') out += '\n';
  return out;
}

void ConsoleWrite(const char* file, int line, std::string_view msg) {
  const std::string out = ConsoleLine(::time(nullptr), file, line, msg);
  // One write per line, so lines of concurrent writers never interleave.
  const char* p = out.data();
  size_t left = out.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace agent::common
