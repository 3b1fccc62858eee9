#include "upstream/ring.h"

#include <gtest/gtest.h>

namespace agent::upstream {
namespace {

TEST(HashRing, KeysGoToTheMemberOfTheNextPointAndMoveOnlyToANewMember) {
  struct Case {
    const char* key;
    const char* two;    // with 9001 and 9002
    const char* three;  // after adding 9003
  };
  const Case cases[] = {
      {"10.0.0.5", "127.0.0.1:9002", "127.0.0.1:9002"},
      {"10.0.0.6", "127.0.0.1:9001", "127.0.0.1:9001"},
      {"192.168.1.10", "127.0.0.1:9001", "127.0.0.1:9003"},
      {"172.16.0.1", "127.0.0.1:9001", "127.0.0.1:9003"},
      {"10.1.2.3", "127.0.0.1:9001", "127.0.0.1:9001"},
  };
  HashRing two, reversed;
  two.Add("127.0.0.1:9001");
  two.Add("127.0.0.1:9002");
  reversed.Add("127.0.0.1:9002");
  reversed.Add("127.0.0.1:9001");
  for (const auto& c : cases) {
    EXPECT_EQ(two.Get(c.key).value(), c.two) << c.key;
    EXPECT_EQ(reversed.Get(c.key).value(), c.two) << c.key;  // order of adding does not matter
  }
  two.Add("127.0.0.1:9003");
  for (const auto& c : cases) EXPECT_EQ(two.Get(c.key).value(), c.three) << c.key;
}

TEST(HashRing, PointsAreTheCrcOfReplicaNumberAndMember) {
  EXPECT_EQ(Crc32("123456789"), 0xCBF43926u);  // the IEEE check value
  // A key hashing exactly onto a point belongs to the next one: find the member's own point
  // "0m" and use it as a key.
  HashRing r;
  r.Add("a");
  r.Add("b");
  auto self = r.Get("0a");
  ASSERT_TRUE(self.ok());
  uint32_t h = Crc32("0a");
  // The owner must be the member of the smallest point above h (or the wrap-around).
  std::string want;
  uint32_t best = 0;
  bool found = false;
  uint32_t minH = UINT32_MAX;
  std::string minM;
  for (const char* m : {"a", "b"}) {
    for (int i = 0; i < HashRing::kReplicas; ++i) {
      uint32_t p = Crc32(std::to_string(i) + m);
      if (p > h && (!found || p < best)) best = p, want = m, found = true;
      if (p < minH) minH = p, minM = m;
    }
  }
  EXPECT_EQ(self.value(), found ? want : minM);
}

TEST(HashRing, EmptyCircle) {
  HashRing r;
  auto got = r.Get("10.0.0.5");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().message(), "empty circle");
}

}  // namespace
}  // namespace agent::upstream
