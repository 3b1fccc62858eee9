/*
 * Tests NameContainer, the table that maps a short name to a list of full ZooKeeper node names and
 * their decoded contents. SetNameBatch replaces a short name's whole list. GetName picks one entry
 * at random and gives back its address, and GetNameBatch gives back copies of all entries in
 * order. Failed lookups return status messages that depend on whether the name is unknown, has an
 * empty list, or points at an entry without a full name.
 */
#include "nameservice/container.h"

#include <gtest/gtest.h>

#include <map>
#include "name_node.h"

namespace agent::nameservice {
namespace {

using agent::testing::NameNode;

// An unknown short name gives "shortname to zk node empty". A known name with an empty list,
// whether set empty or emptied by ClearNameValues, gives "shortname length to zk node empty". An
// empty full name gives "no full name".
TEST(NameTable, LookupErrorsInOrder) {
  NameContainer t;
  EXPECT_EQ(t.GetName("transferns").status().message(), "shortname to zk node empty");
  EXPECT_EQ(t.GetNameBatch("transferns").status().message(), "shortname to zk node empty");
  t.SetNameBatch("transferns", {}, {});  // a fetch that decoded no child
  EXPECT_EQ(t.GetName("transferns").status().message(), "shortname length to zk node empty");
  EXPECT_EQ(t.GetNameBatch("transferns").status().message(), "shortname length to zk node empty");
  t.SetNameBatch("heartbeatns", {"/hb/a"}, {NameNode("10.0.0.1", 9000)});
  t.ClearNameValues("heartbeatns");
  EXPECT_EQ(t.GetName("heartbeatns").status().message(), "shortname length to zk node empty");
  t.SetNameBatch("x", {""}, {NameNode("10.0.0.1", 1)});
  EXPECT_EQ(t.GetName("x").status().message(), "no full name");
}

// The second batch drops /t/p1, so every one of the 20 random picks must land on the one entry
// left.
TEST(NameTable, BatchReplacesTheListAndKeepsOldContentsOutOfReach) {
  NameContainer t;
  t.SetNameBatch("transferns", {"/t/p1", "/t/p2"}, {NameNode("10.0.0.1", 1), NameNode("10.0.0.2", 2)});
  t.SetNameBatch("transferns", {"/t/p2"}, {NameNode("10.0.0.2", 2)});
  for (int i = 0; i < 20; ++i) EXPECT_EQ(t.GetName("transferns").value().ip, "10.0.0.2");
  auto all = t.GetNameBatch("transferns");
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all.value().size(), 1u);
}

// 3000 picks spread over three entries should give about 1000 each; the tolerance of 150 allows
// for normal random spread.
TEST(NameTable, RandomPickReachesEveryInstanceEvenly) {
  NameContainer t;
  t.SetNameBatch("transferns", {"/t/a", "/t/b", "/t/c"}, {NameNode("10.0.0.1", 1), NameNode("10.0.0.2", 2), NameNode("10.0.0.3", 3)});
  std::map<int64_t, int> seen;
  for (int i = 0; i < 3000; ++i) ++seen[t.GetName("transferns").value().port];
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& [port, n] : seen) EXPECT_NEAR(n, 1000, 150) << port;
}

TEST(NameTable, BatchGivesCopiesInOrder) {
  NameContainer t;
  t.SetNameBatch("s", {"/a", "/b", "/c"}, {NameNode("1.1.1.1", 1), NameNode("2.2.2.2", 2), NameNode("3.3.3.3", 3)});
  auto all = t.GetNameBatch("s").value();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].ip(), "3.3.3.3");
  // Changing a returned copy must leave the table unchanged. Dump lists each entry as its full
  // node name, a colon, then the content in protobuf text format.
  all[0].set_ip("9.9.9.9");
  all[0].set_port(9);
  EXPECT_EQ(t.GetNameBatch("s").value()[0].ip(), "1.1.1.1");
  EXPECT_NE(t.Dump().find("/a:ip: \"1.1.1.1\" port: 1"), std::string::npos) << t.Dump();
}

TEST(NameTable, InstanceEntryPointGivesEmptyValuesOnFailure) {
  // GetInstance reports a failed lookup as an empty ip and port 0 instead of as an error status.
  auto none = GetInstance("never-stored-short-name");
  EXPECT_EQ(none.ip, "");
  EXPECT_EQ(none.port, 0);
}

}  // namespace
}  // namespace agent::nameservice
