// The name service against a real ZooKeeper server on loopback.
#include "nameservice/fetch.h"

#include <gtest/gtest.h>

#include "log/log_window.h"
#include "nameservice/node_content.h"
#include "tcp_relay.h"
#include "testutil.h"
#include "zk_server.h"
#include "name_node.h"

namespace agent::nameservice {
namespace {

using agent::testing::EncodedNameNode;

using agent::testing::Eventually;

// Watch tasks outlive a test and keep their service, table and pool; kept here, reachable, for
// the life of the test process.
template <class T>
T* Kept(T* p) {
  // The vector is allocated and never deleted, and its no-op deleter keeps each pointer without
  // ever freeing it, so the objects stay alive after the fixture goes away.
  static auto* kept = new std::vector<std::shared_ptr<void>>();
  kept->emplace_back(p, [](void*) {});
  return p;
}

// One ZooKeeper server is shared by the whole suite. Each test gets its own admin client, table,
// pool and service, plus a node path built from the test's name, so tests never share ZooKeeper
// nodes.
class NameServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new agent::testing::ZkServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(server_->ready()) << "no ZooKeeper server";
    admin_ = std::make_unique<agent::testing::ZkAdmin>(server_->connStr());
    table_ = Kept(new NameContainer());
    pool_ = Kept(new ZkPool());
    names_ = Kept(new NameService(*table_, *pool_));
    node_ = "/ns/" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  // Sorted addresses of every entry under shortName. The result is empty when the lookup fails, so
  // tests can compare lists without caring about order or error status.
  std::vector<std::string> Ips(const std::string& shortName) {
    std::vector<std::string> out;
    auto all = table_->GetNameBatch(shortName);
    if (all.ok())
      for (const auto& c : all.value()) out.push_back(c.ip());
    std::sort(out.begin(), out.end());
    return out;
  }

  static agent::testing::ZkServer* server_;
  std::unique_ptr<agent::testing::ZkAdmin> admin_;
  NameContainer* table_;
  ZkPool* pool_;
  NameService* names_;
  std::string node_;
};
agent::testing::ZkServer* NameServiceTest::server_ = nullptr;

// Child b does not decode as node content, and child d's address fails the host check, so only a
// and c reach the table. A first fetch leaves one watch waiting.
TEST_F(NameServiceTest, FirstFetchSkipsWhatDoesNotDecodeOrIsNoAddress) {
  ASSERT_TRUE(admin_->Create(node_ + "/a", EncodedNameNode("10.0.0.1", 8080)));
  ASSERT_TRUE(admin_->Create(node_ + "/b", "not a node content"));
  ASSERT_TRUE(admin_->Create(node_ + "/c", EncodedNameNode("10.0.0.3", 8081)));
  ASSERT_TRUE(admin_->Create(node_ + "/d", EncodedNameNode("unix:/run/x.sock", 1)));
  ASSERT_TRUE(names_->FetchZkName(server_->connStr(), "transferns", node_).ok());
  EXPECT_EQ(Ips("transferns"), (std::vector<std::string>{"10.0.0.1", "10.0.0.3"}));
  EXPECT_EQ(names_->waiting(), 1);
}

// A line that a writer of name nodes would like the log to show as the agent's own.
const std::string kForged = "[2026-01-01 00:00:00.1] [ERROR][main] FORGED by a name node";

// An address that holds a line feed is rejected. It is logged with the line feed written as \x0a,
// so the forged text stays on the error line and never starts a line of its own.
TEST_F(NameServiceTest, AnAddressWithALineFeedIsLoggedEscapedOnItsOwnLine) {
  ASSERT_TRUE(admin_->Create(node_ + "/a", EncodedNameNode("10.0.0.7\n" + kForged, 8080)));
  ASSERT_TRUE(admin_->Create(node_ + "/b", EncodedNameNode("10.0.0.8", 8080)));
  agent::testing::LogWindow log;
  ASSERT_TRUE(names_->FetchZkName(server_->connStr(), "transferns", node_).ok());
  EXPECT_EQ(Ips("transferns"), std::vector<std::string>{"10.0.0.8"});
  std::string text = log.Text();
  EXPECT_EQ(text.find("\n" + kForged), std::string::npos) << text;
  EXPECT_NE(text.find("[ERROR][name_container][FetchZkName] invalid instance address, fullNode=" + node_ +
                      "/a, ip=10.0.0.7\\x0a" + kForged + "\n"),
            std::string::npos)
      << text;
}

// fetches() counts fetches and waiting() counts armed watches. The first fetch makes 1, adding
// child b makes 2, and deleting child a makes 3, with exactly one watch armed after each. The 300
// ms pause shows that no further fetch follows.
TEST_F(NameServiceTest, EachChangeGivesOneRefetchAndOneNewWatch) {
  ASSERT_TRUE(admin_->Create(node_ + "/a", EncodedNameNode("10.0.0.1", 1)));
  ASSERT_TRUE(names_->FetchZkName(server_->connStr(), "heartbeatns", node_).ok());
  ASSERT_EQ(names_->fetches(), 1);
  ASSERT_TRUE(admin_->Create(node_ + "/b", EncodedNameNode("10.0.0.2", 2)));
  ASSERT_TRUE(Eventually([&] { return Ips("heartbeatns").size() == 2 && names_->waiting() == 1; }));
  EXPECT_EQ(names_->fetches(), 2);
  ASSERT_TRUE(admin_->Delete(node_ + "/a"));
  ASSERT_TRUE(
      Eventually([&] { return Ips("heartbeatns") == std::vector<std::string>{"10.0.0.2"} && names_->fetches() == 3; }));
  EXPECT_TRUE(Eventually([&] { return names_->waiting() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(names_->fetches(), 3);  // no extra re-fetch
}

// Deleting the last child leaves the name with an empty list after the second fetch. Deleting the
// parent node then causes a third fetch that ends the watch. GetName reports an empty list, so the
// name stays in the table.
TEST_F(NameServiceTest, DeletedNodeEndsItsWatchAndKeepsTheLastList) {
  ASSERT_TRUE(admin_->Create(node_ + "/a", EncodedNameNode("10.0.0.1", 1)));
  ASSERT_TRUE(names_->FetchZkName(server_->connStr(), "transferns", node_).ok());
  ASSERT_TRUE(admin_->Delete(node_ + "/a"));
  ASSERT_TRUE(Eventually([&] { return names_->fetches() == 2 && Ips("transferns").empty(); }));
  ASSERT_TRUE(Eventually([&] { return names_->waiting() == 1; }));
  ASSERT_TRUE(admin_->Delete(node_));
  ASSERT_TRUE(Eventually([&] { return names_->fetches() == 3 && names_->waiting() == 0; }));
  EXPECT_EQ(table_->GetName("transferns").status().message(), "shortname length to zk node empty");
}

// updateListNames fetches without arming any watch. Pointing it at another ensemble replaces the
// list with that ensemble's entries.
TEST_F(NameServiceTest, RefreshFollowsANewEnsembleWithoutWatches) {
  agent::testing::ZkServer other;
  ASSERT_TRUE(other.ready());
  agent::testing::ZkAdmin other_admin(other.connStr());
  ASSERT_TRUE(admin_->Create(node_ + "/a", EncodedNameNode("10.0.0.1", 1)));
  ASSERT_TRUE(other_admin.Create(node_ + "/z", EncodedNameNode("10.9.9.9", 9)));
  std::map<std::string, std::string> names{{"transferns", node_}};
  names_->updateListNames(server_->connStr(), names);
  EXPECT_EQ(Ips("transferns"), std::vector<std::string>{"10.0.0.1"});
  names_->updateListNames(other.connStr(), names);
  EXPECT_EQ(Ips("transferns"), std::vector<std::string>{"10.9.9.9"});
  EXPECT_EQ(names_->waiting(), 0);
  // A node that does not exist leaves the last list as it was.
  names_->updateListNames(other.connStr(), {{"transferns", "/missing"}});
  EXPECT_EQ(Ips("transferns"), std::vector<std::string>{"10.9.9.9"});
}

// The relay is cut for 6 seconds, twice the 3-second session, so the server expires the session.
// Recovery needs a new session, and the pool's instance for the same connection string must then
// differ from the one before.
TEST_F(NameServiceTest, ExpiredSessionIsSurvived) {
  // The agent reaches the server through a relay that the test cuts like a network outage. The
  // server goes on running, so it expires the 3-second session on its own; a client cut off the
  // whole time cannot revive it.
  agent::testing::TcpRelay link(server_->port());
  ASSERT_TRUE(admin_->Create(node_ + "/a", EncodedNameNode("10.0.0.1", 1)));
  ASSERT_TRUE(names_->FetchZkName(link.connStr(), "transferns", node_).ok());
  auto before = pool_->GetZkInstance(link.connStr()).value();
  link.Cut();
  std::this_thread::sleep_for(std::chrono::seconds(6));
  link.Restore();
  // The expiry ends the watch; the re-fetch opens a new session and arms a new watch.
  ASSERT_TRUE(Eventually([&] { return names_->fetches() >= 2 && names_->waiting() == 1; }));
  ASSERT_TRUE(admin_->Create(node_ + "/b", EncodedNameNode("10.0.0.2", 2)));
  ASSERT_TRUE(Eventually([&] { return Ips("transferns").size() == 2; }));
  EXPECT_NE(pool_->GetZkInstance(link.connStr()).value(), before);
}

// With every connection refused, updateNames spends between 9 and 15 seconds on its attempts and
// then returns. The table has no entry for the name, and no watch is armed.
TEST(NameServiceUnreachable, StartUpGoesOnWithAnEmptyTable) {
  auto* table = Kept(new NameContainer());
  auto* pool = Kept(new ZkPool());
  auto* names = Kept(new NameService(*table, *pool));
  agent::testing::RefusingPort nothing;
  ASSERT_NE(nothing.port(), 0);
  std::string conn = "127.0.0.1:" + std::to_string(nothing.port());
  auto t0 = std::chrono::steady_clock::now();
  names->updateNames(conn, {{"transferns", "/ns/t"}});
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, std::chrono::seconds(9));
  EXPECT_LT(took, std::chrono::seconds(15));
  EXPECT_EQ(table->GetName("transferns").status().message(), "shortname to zk node empty");
  EXPECT_EQ(names->waiting(), 0);
}

// The connection string can be set through the local API: every line of a refresh that names it,
// or names an entry of it, shows it escaped.
TEST(NameServiceRunTimeEnsemble, AConnectionStringWithALineFeedIsLoggedEscaped) {
  auto* names = Kept(new NameService(*Kept(new NameContainer()), *Kept(new ZkPool())));
  // The forged line's colons leave a port that is no number: the string fails before any lookup.
  const std::string conn = "127.0.0.1:1\n" + kForged;
  const std::string shown = "127.0.0.1:1\\x0a" + kForged;
  agent::testing::LogWindow log;
  names->updateListNames(conn, {{"transferns", "/ns/t"}});
  std::string text = log.Text();
  EXPECT_EQ(text.find("\n" + kForged), std::string::npos) << text;
  // Each of the three error lines of this failed refresh must show the connection string in its
  // escaped form.
  for (const std::string& line : {
           "[ERROR]connect zk server[\"[" + shown + "]\"] failed:address " + shown + ": invalid port\n",
           "[ERROR][name_container][FetchZkName] get zk instance error, connStr= " + shown + "\n",
           "[ERROR][nameservice][updateNames]fetch node name error: address " + shown + ": invalid port, zk server: " +
               shown + ", short name: transferns\n",
       })
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}

// heartbeat.ns maps to heartbeatns and transfer.ns to transferns. A missing ns still yields the
// key with an empty path, and transfer.gray adds transfergray.
TEST(NameServiceNames, ShortNamesFromTheConfiguration) {
  auto cfg = config::ParseConfig(R"({"heartbeat": {"ns": "/hb"}, "transfer": {"ns": "/tr"}})");
  EXPECT_EQ(ZookeeperNames(cfg.value()),
            (std::map<std::string, std::string>{{"heartbeatns", "/hb"}, {"transferns", "/tr"}}));
  auto gray = config::ParseConfig(R"({"transfer": {"gray": "/g"}})");
  EXPECT_EQ(ZookeeperNames(gray.value()),
            (std::map<std::string, std::string>{{"heartbeatns", ""}, {"transferns", ""}, {"transfergray", "/g"}}));
}

// IPv4 and IPv6 literals and dotted host names are accepted. Empty strings, schemes or URLs,
// spaces, labels that start or end with a hyphen, empty labels and host:port forms are rejected.
TEST(NameServiceNames, InstanceAddresses) {
  for (const char* ok : {"10.0.0.1", "::1", "fe80::1", "transfer-1.example.com", "localhost"})
    EXPECT_TRUE(ValidInstanceHost(ok)) << ok;
  for (const char* bad : {"", "unix:/run/x.sock", "dns:///x", "a b", "-x.com", "x-.com", "a..b", "http://h", "h:80"})
    EXPECT_FALSE(ValidInstanceHost(bad)) << bad;
}

}  // namespace
}  // namespace agent::nameservice
