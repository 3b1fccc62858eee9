#include "common/http_client.h"

#include <gtest/gtest.h>

#include <string>

namespace agent::common {
namespace {

TEST(HttpClient, EscapePathKeepsUnreservedAndSlashOnly) {
  using namespace std::string_literals;
  const struct {
    std::string in, out;
  } cases[] = {
      {"check_disk-usage.v2~old.sh", "check_disk-usage.v2~old.sh"},
      {"p3 x.sh", "p3%20x.sh"},
      {"dir/sub/a b", "dir/sub/a%20b"},
      {"100%.sh", "100%25.sh"},
      {"a?b#c", "a%3Fb%23c"},
      {":@[]!$&'()*+,;=", "%3A%40%5B%5D%21%24%26%27%28%29%2A%2B%2C%3B%3D"},
      {"\"<>\\^`{|}", "%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {"tab\there\nnul\0del\x7f"s, "tab%09here%0Anul%00del%7F"},
      {"d\xc3\xa9j\xc3\xa0 vu \xff.sh", "d%C3%A9j%C3%A0%20vu%20%FF.sh"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapePath(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace agent::common
