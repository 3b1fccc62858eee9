// Small fixtures shared by the tests.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "common/console.h"

namespace agent::testing {

// The directory the test run's logger writes to; a test that restarts the logger elsewhere
// restarts it there again when it ends.
const std::string& TestLogDir();

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "agent-test-XXXXXX").string();
    char* p = ::mkdtemp(tmpl.data());
    path_ = p ? p : "";
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Every descriptor the process may have taken, as when its limit was lowered to what it holds;
// given back, with the limit, at the end of the scope.
class NoDescriptorsLeft {
 public:
  NoDescriptorsLeft() {
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
    int highest = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
      highest = std::max(highest, std::stoi(e.path().filename().string()));
    rlimit low = saved_;
    low.rlim_cur = highest + 1;
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return;
    lowered_ = true;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken_.push_back(fd);
    full_ = errno == EMFILE;
  }
  ~NoDescriptorsLeft() {
    for (int fd : taken_) ::close(fd);
    if (lowered_) ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  bool full() const { return full_; }

 private:
  rlimit saved_{};
  bool lowered_ = false, full_ = false;
  std::vector<int> taken_;
};

// Polls cond, every `pause`, until it holds (true) or `limit` has passed (false).
inline bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(10),
                       std::chrono::milliseconds pause = std::chrono::milliseconds(1)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(pause);
  }
  return true;
}

// What the code under test wrote on standard error or output since the capture began, once the
// console's writer has written what was queued for it.
inline std::string CapturedStderr() {
  common::ConsoleFlush(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  return ::testing::internal::GetCapturedStderr();
}
inline std::string CapturedStdout() {
  common::ConsoleFlush(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  return ::testing::internal::GetCapturedStdout();
}

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every file of a directory one after another: the agent's log files, for a failure message.
inline std::string Logs(const std::string& dir) {
  std::string all;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    if (e.is_regular_file()) all += ReadFile(e.path().string());
  return all;
}

// The lines of a text (a log) that hold every one of the texts.
inline size_t LinesWith(const std::string& text, std::initializer_list<std::string> texts) {
  size_t n = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    n += std::all_of(texts.begin(), texts.end(), [&](const std::string& t) { return line.find(t) != std::string::npos; });
  return n;
}

}  // namespace agent::testing
