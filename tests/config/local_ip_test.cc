/*
 * Tests local address discovery: checks for private IPv4 text, parsing of sshd ListenAddress
 * lines, and InitLocalIp, which takes a private address from the sshd configuration when it has
 * one and otherwise connects to each ZooKeeper entry in turn and uses the local end of the
 * connection, storing the result in the ConfigHolder. LocalIpEnv carries the holder, the sshd
 * path, the pause, the connect timeout and an exit hook, so the tests shorten waits and record
 * exit statuses instead of ending the process. The start-up form (true) writes to standard error,
 * which ConsoleLines trims, while the repeat form (false) writes only to the log, read through
 * LogWindow.
 */
#include "config/local_ip.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "log/log_window.h"
#include "netns.h"
#include "testutil.h"
#include "zk_server.h"

namespace agent::config {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// A listening TCP socket on a loopback address and a port of the system's choice.
class Listening {
 public:
  // A colon marks IPv6 text. Port 0 in the zeroed address lets the system choose, and getsockname
  // reads the chosen port back. If bind or listen fails, port_ stays 0, which tests reject with
  // ASSERT_GT.
  explicit Listening(const std::string& host, int backlog = 16) {
    sockaddr_storage a{};
    socklen_t len;
    if (host.find(':') != std::string::npos) {
      auto& a6 = reinterpret_cast<sockaddr_in6&>(a);
      a6.sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, host.c_str(), &a6.sin6_addr);
      len = sizeof a6;
    } else {
      auto& a4 = reinterpret_cast<sockaddr_in&>(a);
      a4.sin_family = AF_INET;
      ::inet_pton(AF_INET, host.c_str(), &a4.sin_addr);
      len = sizeof a4;
    }
    fd_ = ::socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, backlog) != 0) return;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(a).sin6_port
                                          : reinterpret_cast<sockaddr_in&>(a).sin_port);
  }
  ~Listening() { ::close(fd_); }
  int port() const { return port_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// An environment whose every wait is short and whose exits are recorded.
struct Discovery {
  // A 1 ms pause keeps ten retries cheap, and the exit hook records a status instead of ending the
  // test process.
  Discovery() {
    env.cfg = &holder;
    env.sshd_config = dir / "sshd_config";  // missing unless a test writes it
    env.pause = milliseconds(1);
    env.connect_timeout = milliseconds(2000);
    env.exit = [this](int status) { exits.push_back(status); };
  }
  void Zk(const std::string& zk) { holder.SetZk(zk); }

  agent::testing::TempDir dir;
  ConfigHolder holder;
  LocalIpEnv env;
  std::vector<int> exits;
};

// The console lines of the discovery, without their date, time and source position.
std::vector<std::string> ConsoleLines(const std::string& err) {
  std::vector<std::string> out;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    // Keeps only lines that carry the source position and the InitLocalIp tag, and cuts each after
    // the ": " that follows the position, so "… local_ip.cc:120: [INFO]…" yields "[INFO]…".
    size_t src = line.find(" local_ip.cc:");
    if (src == std::string::npos || line.find("[config][InitLocalIp]") == std::string::npos) continue;
    out.push_back(line.substr(line.find(": ", src) + 2));
  }
  return out;
}

// checkAddr accepts exact address text in 10/8, 172.16/12 and 192.168/16, including each range's
// first and last address and IPv4-mapped IPv6 forms. Loopback, link-local, multicast, unspecified
// and plain IPv6 addresses fail, and so do ports, brackets, blanks, leading zeros and zone
// suffixes.
TEST(LocalIpAddr, PrivateIPv4OnlyAtTheRangeEdges) {
  const struct {
    const char* addr;
    bool ok;
  } cases[] = {
      {"10.0.0.0", true},        {"10.255.255.255", true},  {"9.255.255.255", false},
      {"11.0.0.0", false},       {"172.16.0.1", true},      {"172.31.255.255", true},
      {"172.15.0.1", false},     {"172.32.0.1", false},     {"192.168.0.0", true},
      {"192.168.255.255", true}, {"192.167.255.255", false}, {"192.169.0.0", false},
      {"8.8.4.4", false},        {"127.0.0.1", false},      {"169.254.1.1", false},
      {"224.0.0.1", false},      {"::1", false},            {"fe80::1", false},
      {"fd00::10:1", false},     {"::ffff:10.1.2.3", true}, {"::ffff:172.20.1.1", true},
      {"::ffff:8.8.8.8", false}, {"0.0.0.0", false},        {"::", false},
      {"", false},               {"10.1.2.3:22", false},    {"[10.1.2.3]", false},
      {" 10.1.2.3", false},      {"010.1.2.3", false},      {"10.1.2", false},
      {"fe80::1%lo", false},     {"10.1.2.3.4", false},
  };
  for (const auto& c : cases) EXPECT_EQ(checkAddr(c.addr), c.ok) << c.addr;
  EXPECT_FALSE(isPriviteIP(std::nullopt));
  EXPECT_TRUE(isPriviteIP(ParseIP("192.168.1.5")));
}

TEST(LocalIpSshd, FirstAcceptedListenAddressLineGivesTheAddress) {
  const struct {
    const char* name;
    std::string text;
    std::optional<std::string> addr;
  } cases[] = {
      {"commented, any-address, then private",
       "Port 22\n#ListenAddress 10.0.0.9\nListenAddress 0.0.0.0\nListenAddress 192.168.1.5\n", "192.168.1.5"},
      {"public only", "ListenAddress 8.8.4.4\n", std::nullopt},
      {"loopback only", "ListenAddress 127.0.0.1\n", std::nullopt},
      {"tab", "ListenAddress\t10.1.2.3\n", std::nullopt},
      {"two blanks", "ListenAddress  10.1.2.3\n", std::nullopt},
      {"with a port", "ListenAddress 10.1.2.3:22\n", std::nullopt},
      {"a third piece", "ListenAddress 10.1.2.3 rdomain\n", std::nullopt},
      {"lower case", "listenaddress 10.1.2.3\n", std::nullopt},
      {"leading tab is no blank", "\tListenAddress 10.1.2.3\n", std::nullopt},
      {"blanks around", "   ListenAddress 172.31.0.200   \n", "172.31.0.200"},
      {"first of two", "ListenAddress 172.16.5.4\nListenAddress 10.0.0.1\n", "172.16.5.4"},
      {"carriage return", "ListenAddress 10.20.30.40\r\n", "10.20.30.40"},
      {"no final line end", "Port 22\nListenAddress 10.20.30.41", "10.20.30.41"},
      {"IPv4-mapped", "ListenAddress ::ffff:192.168.7.7\n", "::ffff:192.168.7.7"},
      {"IPv6", "ListenAddress fd12:3456::1\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(SSHListenAddr(c.text), c.addr) << c.name;

  // A long configuration: the address on its last line.
  std::string big;
  for (int i = 0; i < 5000; ++i) big += "# option number " + std::to_string(i) + " of a long sshd configuration\n";
  big += "ListenAddress 10.200.100.50";
  EXPECT_EQ(SSHListenAddr(big), "10.200.100.50");
}

// zk is empty, so only the file can supply the address. Success goes to the log rather than to the
// console, and that log line carries its level twice.
TEST(LocalIpSshd, AddressFromTheFileComesFirstAndAMissingFileIsLogged) {
  Discovery d;
  d.Zk("");  // the ZooKeeper way would fail: the file alone must give the address
  agent::testing::WriteFile(d.env.sshd_config, "Port 2222\nListenAddress 192.168.44.55\n");
  agent::testing::LogWindow log;
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(InitLocalIp(true, d.env));
  std::string err = agent::testing::CapturedStderr();
  EXPECT_EQ(d.holder.Get()->Ip, "192.168.44.55");
  EXPECT_TRUE(d.exits.empty());
  EXPECT_EQ(err.find("InitLocalIp"), std::string::npos) << err;
  std::string text = log.Text();
  EXPECT_NE(text.find("[INFO][INFO][config][InitLocalIp] Get ssh Addr:192.168.44.55\n"), std::string::npos) << text;

  agent::testing::LogWindow missing;
  const std::string path = d.dir / "no-such-sshd_config";
  // A missing file gives nullopt and one logged read failure naming the path.
  EXPECT_EQ(getSSHAddr(path), std::nullopt);
  text = missing.Text();
  EXPECT_NE(text.find("[ERROR][config][getSSHAddr] read " + path + " failed:"), std::string::npos) << text;
}

TEST(LocalIpZk, AddressIsTheLocalEndOfAConnectionToTheEntry) {
  Discovery d;
  Listening zk("127.0.0.5");
  ASSERT_GT(zk.port(), 0);
  d.Zk("127.0.0.5:" + std::to_string(zk.port()));
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(InitLocalIp(true, d.env));
  std::string err = agent::testing::CapturedStderr();
  // The local end, not the server's address: towards 127.0.0.5 the host speaks from 127.0.0.1.
  EXPECT_EQ(d.holder.Get()->Ip, "127.0.0.1");
  EXPECT_EQ(ConsoleLines(err), std::vector<std::string>{"[INFO][config][InitLocalIp] get local ip success: 127.0.0.1"})
      << err;
  // The connection was made, from that address.
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  int c = ::accept(zk.fd(), reinterpret_cast<sockaddr*>(&peer), &len);
  ASSERT_GE(c, 0);
  ::close(c);
  char text[INET_ADDRSTRLEN];
  EXPECT_STREQ(::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text), "127.0.0.1");
}

// Each refused try logs one line with its count from 0 to 9, and then a summary for the entry
// whose wording does not change with the pause. Only then is the second entry tried.
TEST(LocalIpZk, RefusedFirstEntryCostsTenTriesThenTheSecondGivesTheAddress) {
  Discovery d;
  agent::testing::RefusingPort refused;
  Listening good("127.0.0.5");
  const std::string first = "127.0.0.1:" + std::to_string(refused.port());
  d.Zk(first + ",127.0.0.5:" + std::to_string(good.port()));
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(InitLocalIp(true, d.env));
  std::string err = agent::testing::CapturedStderr();
  std::vector<std::string> want;
  for (int i = 0; i < 10; ++i)
    want.push_back("[ERROR][config][InitLocalIp] get local addr failed dial tcp " + first +
                   ": connect: Connection refused dial count: " + std::to_string(i));
  want.push_back("[ERROR][config][InitLocalIp] get local addr failed after 60s,zk= " + first);
  want.push_back("[INFO][config][InitLocalIp] get local ip success: 127.0.0.1");
  EXPECT_EQ(ConsoleLines(err), want) << err;
  EXPECT_EQ(d.holder.Get()->Ip, "127.0.0.1");
}

// An empty list gives ten "missing address" tries and a pause after each, so at least 10 × 50 ms.
// The start-up form then calls the exit hook with 1, returns false and leaves Ip "".
TEST(LocalIpZk, NoEntryEndsTheStartUpFormWithStatusOneAfterTenPauses) {
  Discovery d;
  d.Zk("");
  d.env.pause = milliseconds(50);
  ::testing::internal::CaptureStderr();
  auto t0 = Clock::now();
  EXPECT_FALSE(InitLocalIp(true, d.env));
  auto took = Clock::now() - t0;
  std::string err = agent::testing::CapturedStderr();
  std::vector<std::string> want;
  for (int i = 0; i < 10; ++i)
    want.push_back("[ERROR][config][InitLocalIp] get local addr failed dial tcp: missing address dial count: " +
                   std::to_string(i));
  want.push_back("[ERROR][config][InitLocalIp] get local addr failed after 60s,zk= ");
  want.push_back("[ERROR][config][InitLocalIp] get local addr failed from all zk in ZkList");
  EXPECT_EQ(ConsoleLines(err), want) << err;
  EXPECT_EQ(d.exits, std::vector<int>{1});
  EXPECT_EQ(d.holder.Get()->Ip, "");
  // The tenth failed try is followed by its pause too.
  EXPECT_GE(took, milliseconds(500));
}

TEST(LocalIpZk, ConnectTimeOutIsTheGivenOne) {
  // A listener whose queue is full: the kernel drops further connection attempts unanswered.
  Listening full("127.0.0.5", 0);
  ASSERT_GT(full.port(), 0);
  const std::string entry = "127.0.0.5:" + std::to_string(full.port());
  std::vector<int> fillers;
  for (int i = 0; i < 2; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(full.port()));
    ::inet_pton(AF_INET, "127.0.0.5", &a.sin_addr);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(fd);
  }
  // Gives the kernel time to queue both fillers before the timed attempt.
  std::this_thread::sleep_for(milliseconds(50));
  auto t0 = Clock::now();
  auto got = LocalAddrTowards(entry, milliseconds(300));
  auto took = Clock::now() - t0;
  for (int fd : fillers) ::close(fd);
  ASSERT_FALSE(got.ok()) << got.value();
  EXPECT_EQ(got.status().message(), "dial tcp " + entry + ": i/o timeout");
  EXPECT_GE(took, milliseconds(290));
  EXPECT_LT(took, milliseconds(2000));
}

TEST(LocalIpRepeat, SetsTheAddressWhateverTheHolderHoldsAndLogsToTheFile) {
  Discovery d;
  // The repeat form replaces the address whatever the holder holds and writes nothing to the
  // console.
  d.holder.Update([](GlobalConfig& c) { c.Ip = "10.9.8.7"; });
  Listening zk("127.0.0.5");
  d.Zk("127.0.0.5:" + std::to_string(zk.port()));
  agent::testing::LogWindow log;
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(InitLocalIp(false, d.env));
  std::string err = agent::testing::CapturedStderr();
  EXPECT_EQ(d.holder.Get()->Ip, "127.0.0.1");
  EXPECT_TRUE(ConsoleLines(err).empty()) << err;
  std::string text = log.Text();
  EXPECT_NE(text.find("[INFO][INFO][config][InitLocalIp] get local ip success: 127.0.0.1\n"), std::string::npos)
      << text;
}

TEST(LocalIpRepeat, EndsWithStatusOneWhenEveryEntryFails) {
  Discovery d;
  d.holder.Update([](GlobalConfig& c) { c.Ip = "10.9.8.7"; });
  agent::testing::RefusingPort refused;
  // The trailing comma makes a second, empty entry, so the 23 lines are ten tries and a summary
  // for each of the two entries, then the final line; lines[21] is the empty entry's summary.
  d.Zk("127.0.0.1:" + std::to_string(refused.port()) + ",");
  agent::testing::LogWindow log;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(InitLocalIp(false, d.env));
  std::string err = agent::testing::CapturedStderr();
  // As at start, though the agent has run with an address until now.
  EXPECT_EQ(d.exits, std::vector<int>{1});
  EXPECT_EQ(d.holder.Get()->Ip, "10.9.8.7");
  auto lines = ConsoleLines(err);
  ASSERT_EQ(lines.size(), 23u) << err;  // two entries of ten tries and a line each, and the last
  EXPECT_EQ(lines[21], "[ERROR][config][InitLocalIp] get local addr failed after 60s,zk= ");
  EXPECT_EQ(lines[22], "[ERROR][config][InitLocalIp] get local addr failed from all zk in ZkList");
  std::string text = log.Text();
  EXPECT_NE(text.find("[ERROR][ERROR][config][InitLocalIp] get local addr failed from all zk in ZkList\n"),
            std::string::npos)
      << text;
}

// The stop token must cut a 30 s pause short, and a stopped run returns false without calling the
// exit hook.
TEST(LocalIpRepeat, StopCutsThePausesShort) {
  Discovery d;
  d.Zk("");
  d.env.pause = std::chrono::seconds(30);
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(milliseconds(100));
    stop.request_stop();
  });
  ::testing::internal::CaptureStderr();
  auto t0 = Clock::now();
  EXPECT_FALSE(InitLocalIp(false, d.env, stop.get_token()));
  auto took = Clock::now() - t0;
  agent::testing::CapturedStderr();
  stopper.join();
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_TRUE(d.exits.empty());
}

// IPv6 inside a namespace of the test's own, where ::1 is this test's alone.
TEST(LocalIpNamespace, LocalAddressOfAnIPv6ConnectionIsTheWholeAddress) {
  Discovery d;
  // InNetNamespace runs the lambda inside a fresh network namespace and returns a non-empty reason
  // when it cannot make one, which turns into a skip; the address is checked only after it
  // returns.
  std::string skip = agent::testing::InNetNamespace({}, [&] {
    Listening zk("::1");
    ASSERT_GT(zk.port(), 0);
    d.Zk("[::1]:" + std::to_string(zk.port()));
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(InitLocalIp(true, d.env));
    std::string err = agent::testing::CapturedStderr();
    EXPECT_EQ(ConsoleLines(err), std::vector<std::string>{"[INFO][config][InitLocalIp] get local ip success: ::1"})
        << err;
  });
  if (!skip.empty()) GTEST_SKIP() << "no network namespace: " << skip;
  EXPECT_EQ(d.holder.Get()->Ip, "::1");
}

}  // namespace
}  // namespace agent::config
