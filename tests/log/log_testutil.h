// Helpers of the logger tests.
#pragma once

#include <chrono>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "log/logger.h"
#include "testutil.h"

namespace agent::cvlog::testing {

// Gives the process-wide logger back to the run's own directory at DEBUG when a test that moved
// it ends, so that the tests after it in the same process find their lines where they look.
struct BackToTheRunsLog {
  BackToTheRunsLog() = default;
  BackToTheRunsLog(const BackToTheRunsLog&) = delete;
  BackToTheRunsLog& operator=(const BackToTheRunsLog&) = delete;
  ~BackToTheRunsLog() { (void)StartLogger(agent::testing::TestLogDir(), "", "", 0, "DEBUG"); }
};

// A local wall-clock time.
inline TimePoint LocalTime(int y, int mo, int d, int h, int mi, int s, int us = 0) {
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(::mktime(&tm)) + std::chrono::microseconds(us);
}

// Each line without its date and time: "[LEVEL]message".
inline std::vector<std::string> Bodies(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    size_t p = line.find("] ");
    out.push_back(p == std::string::npos ? line : line.substr(p + 2));
  }
  return out;
}

}  // namespace agent::cvlog::testing
