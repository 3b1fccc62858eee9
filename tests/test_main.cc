#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "log/logger.h"

namespace {
std::string g_log_dir;
}  // namespace

namespace agent::testing {
const std::string& TestLogDir() { return g_log_dir; }
}  // namespace agent::testing

namespace {

// Code under test logs; its lines go to a directory of the run's own, not into the build tree.
class LogToTempDir : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "agent-tests-log-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    dir_ = g_log_dir = tmpl;
    agent::cvlog::InitLogger(dir_, "", "", 0, "DEBUG");
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

 private:
  std::string dir_;
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  testing::AddGlobalTestEnvironment(new LogToTempDir);
  return RUN_ALL_TESTS();
}
