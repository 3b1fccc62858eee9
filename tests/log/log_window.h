// The lines that the process-wide logger writes while a test runs.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "log/logger.h"
#include "testutil.h"

namespace agent::testing {

// The lines written between construction and Text(): a marker line at each end, so that the
// writer has flushed what came before.
class LogWindow {
 public:
  LogWindow() : begin_(Mark()) {}
  std::string Text() {
    std::string end = Mark();
    std::string all;
    EXPECT_TRUE(Eventually([&] {
      all = ReadAll();
      return all.find(end) != std::string::npos;
    }));
    size_t b = all.find(begin_), e = all.find(end);
    return b == std::string::npos || e == std::string::npos ? "" : all.substr(b, e - b);
  }

 private:
  static std::string Mark() {
    static std::atomic<int> n{0};
    std::string m = "test-log-marker-" + std::to_string(++n);
    cvlog::WARNF("{}", m);
    return m;
  }
  static std::string ReadAll() {
    std::string out;
    for (const auto& e : std::filesystem::directory_iterator(TestLogDir()))
      if (e.is_regular_file()) out += ReadFile(e.path().string());
    return out;
  }
  std::string begin_;
};

}  // namespace agent::testing
