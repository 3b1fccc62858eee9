/*
 * Checks the path helpers against a table of inputs. CleanPath and DirName are run on each case,
 * JoinPath is tried with an empty base and with a slash-ended one, and AbsPath is given a relative
 * path.
 */
#include "common/path.h"

#include <gtest/gtest.h>

namespace agent::common {
namespace {

TEST(Path, CleanAndDir) {
  // In the cases, leading ".." steps stay on a relative path ("../a/../../b" keeps two) but are
  // dropped at the root of an absolute one. A trailing slash makes DirName return the whole
  // cleaned path.
  struct Case {
    const char* in;
    const char* clean;
    const char* dir;
  } cases[] = {
      {"", ".", "."},
      {"agent", "agent", "."},
      {"/", "/", "/"},
      {"/agent", "/agent", "/"},
      {"a//b/./c/", "a/b/c", "a/b/c"},
      {"../a/../../b", "../../b", "../.."},
      {"/../a", "/a", "/"},
      {"/opt/agent/bin/agent", "/opt/agent/bin/agent", "/opt/agent/bin"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CleanPath(c.in), c.clean) << c.in;
    EXPECT_EQ(DirName(c.in), c.dir) << c.in;
  }
  EXPECT_EQ(JoinPath("", "fatal.log"), "fatal.log");
  EXPECT_EQ(JoinPath("log/", "fatal.log"), "log/fatal.log");
  auto abs = AbsPath("x/../y");
  ASSERT_TRUE(abs.ok());
  EXPECT_EQ(abs.value().front(), '/');
  EXPECT_EQ(abs.value().substr(abs.value().size() - 2), "/y");
}

}  // namespace
}  // namespace agent::common
