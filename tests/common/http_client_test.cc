/*
 * Tests EscapePath and the host check for URLs. The escaping cases show that only letters, digits,
 * "-", ".", "_", "~" and "/" stay as they are, and every other byte, '%' and NUL included, becomes
 * %XX in upper-case hex. The loopback cases run in two steps: UrlHost takes the host out of a URL,
 * and IsLoopbackHost classifies it. Short or hex forms of an address therefore have to be written
 * out whole by UrlHost before the check sees them.
 */
#include "common/http_client.h"

#include <gtest/gtest.h>

#include <string>

namespace agent::common {
namespace {

TEST(HttpClient, EscapePathKeepsUnreservedAndSlashOnly) {
  using namespace std::string_literals;
  // The "s" suffix on the NUL case keeps the bytes after the NUL in the std::string; built from a
  // plain literal, the string would stop there.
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

TEST(HttpClient, LoopbackIsDecidedFromTheUrlsHost) {
  const struct {
    const char* url;
    const char* host;
    bool loopback;
  } cases[] = {
      {"http://127.0.0.1:8080/files/x.sh", "127.0.0.1", true},
      {"http://127.250.3.4/", "127.250.3.4", true},
      {"https://user:pw@127.0.0.2:443/a", "127.0.0.2", true},
      {"http://localhost:80/", "localhost", true},
      {"http://LocalHost./x", "LocalHost.", true},
      {"http://[::1]:9000/x", "[::1]", true},
      {"http://[::ffff:127.0.0.9]/", "[::ffff:127.0.0.9]", true},
      {"http://127.1:8080/", "127.0.0.1", true},  // the library writes a short form out whole
      {"http://0x7f000001/", "127.0.0.1", true},
      {"127.0.0.1:8080/probe", "127.0.0.1", true},  // no scheme: guessed, as the handle does
      {"http://128.0.0.1/", "128.0.0.1", false},
      {"http://10.0.0.1:8080/", "10.0.0.1", false},
      {"http://[::2]/", "[::2]", false},
      {"http://localhost.example.com/", "localhost.example.com", false},
      {"http://127.0.0.1.example.com/", "127.0.0.1.example.com", false},
      {"http://proxy-less.test/?h=127.0.0.1", "proxy-less.test", false},
      {"http://a.test@127.0.0.1/", "127.0.0.1", true},
      {"http://127.0.0.1@a.test/", "a.test", false},
      {"not a url at all", "", false},
      {"", "", false},
  };
  // Each case checks both what host UrlHost reports and whether IsLoopbackHost counts that host as
  // loopback, including userinfo before "@" that looks like a host.
  for (const auto& c : cases) {
    EXPECT_EQ(UrlHost(c.url), c.host) << c.url;
    EXPECT_EQ(IsLoopbackHost(UrlHost(c.url)), c.loopback) << c.url;
  }
  // A bare IPv6 address without brackets counts as loopback. A bracketed name, or a name with two
  // trailing dots, does not.
  EXPECT_TRUE(IsLoopbackHost("::1"));
  EXPECT_FALSE(IsLoopbackHost("[localhost]"));
  EXPECT_FALSE(IsLoopbackHost("localhost.."));
}

}  // namespace
}  // namespace agent::common
