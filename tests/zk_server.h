// A real ZooKeeper server for the tests, on a free loopback port in a directory of its own,
// and a small synchronous client to lay out nodes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#define THREADED
#include <zookeeper/zookeeper.h>

#include "process.h"
#include "testutil.h"

namespace agent::testing {

// A TCP socket of its own on a free loopback port (127.0.0.1, or ::1 for AF_INET6), listening
// when asked, for as long as this lives; port() is 0 when none could be had.
class LoopbackPort {
 public:
  explicit LoopbackPort(bool listening, int family = AF_INET) {
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage a{};
    socklen_t len = sizeof(sockaddr_in);
    if (family == AF_INET6) {
      auto& a6 = reinterpret_cast<sockaddr_in6&>(a);
      a6.sin6_family = AF_INET6;
      a6.sin6_addr = in6addr_loopback;
      len = sizeof a6;
    } else {
      auto& a4 = reinterpret_cast<sockaddr_in&>(a);
      a4.sin_family = AF_INET;
      a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0 && (!listening || ::listen(fd_, 16) == 0) &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(reinterpret_cast<sockaddr_in&>(a).sin_port);  // the same place in both forms
  }
  ~LoopbackPort() { ::close(fd_); }
  LoopbackPort(const LoopbackPort&) = delete;
  LoopbackPort& operator=(const LoopbackPort&) = delete;
  int port() const { return port_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback port that refuses every connection for as long as this lives: bound, never
// listening, and without SO_REUSEADDR, so no other listener can take it meanwhile.
struct RefusingPort : LoopbackPort {
  RefusingPort() : LoopbackPort(false) {}
};

// A loopback port that takes connections (the kernel completes the handshake) and never answers;
// fd() is the listening socket, for a test that takes the connections.
struct SilentPort : LoopbackPort {
  SilentPort() : LoopbackPort(true) {}
};

// A port that was free a moment ago; nothing keeps another socket from taking it. 0 when the
// family has no loopback address here.
inline int FreeLoopbackPort(int family = AF_INET) { return LoopbackPort(false, family).port(); }

// Sends a four-letter command to the loopback address of the family and gives the answer; empty
// when nothing answers.
inline std::string FourLetters(int port, const std::string& cmd, int family = AF_INET) {
  int fd = ::socket(family, SOCK_STREAM, 0);
  sockaddr_storage a{};
  socklen_t len = sizeof(sockaddr_in);
  if (family == AF_INET6) {
    auto& a6 = reinterpret_cast<sockaddr_in6&>(a);
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(static_cast<uint16_t>(port));
    a6.sin6_addr = in6addr_loopback;
    len = sizeof a6;
  } else {
    auto& a4 = reinterpret_cast<sockaddr_in&>(a);
    a4.sin_family = AF_INET;
    a4.sin_port = htons(static_cast<uint16_t>(port));
    a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
      ::write(fd, cmd.data(), cmd.size()) == static_cast<ssize_t>(cmd.size())) {
    char buf[256];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// On 127.0.0.1, or on ::1 for AF_INET6 (not ready when this host's loopback has no ::1).
class ZkServer {
 public:
  explicit ZkServer(int family = AF_INET) : family_(family), port_(FreeLoopbackPort(family)) {
    if (port_ == 0) return;
    WriteFile(dir_ / "zoo.cfg", "tickTime=200\ndataDir=" + dir_.path() + "/data\nclientPort=" + std::to_string(port_) +
                                    "\nclientPortAddress=" + (family == AF_INET6 ? "::1" : "127.0.0.1") +
                                    "\nadmin.enableServer=false\n"
                                    "minSessionTimeout=400\nmaxSessionTimeout=20000\n"
                                    "4lw.commands.whitelist=ruok\n");
    server_ = std::make_unique<Process>(
        std::vector<std::string>{"/usr/bin/java", "-Xmx128m", "-cp",
                                 "/etc/zookeeper/conf:/usr/share/java/zookeeper.jar",
                                 "org.apache.zookeeper.server.ZooKeeperServerMain", dir_ / "zoo.cfg"},
        dir_.path());
    ready_ = Eventually([&] { return FourLetters(port_, "ruok", family_) == "imok"; });
  }

  bool ready() const { return ready_; }
  int port() const { return port_; }
  // As the agent's configuration writes it: an IPv6 address in brackets.
  std::string connStr() const {
    return (family_ == AF_INET6 ? "[::1]:" : "127.0.0.1:") + std::to_string(port_);
  }

 private:
  TempDir dir_;
  int family_;
  int port_;
  std::unique_ptr<Process> server_;  // killed and reaped before its directory goes
  bool ready_ = false;
};

// A synchronous client for laying out, changing and reading nodes.
class ZkAdmin {
 public:
  explicit ZkAdmin(const std::string& connStr) {
    zoo_set_debug_level(ZOO_LOG_LEVEL_ERROR);
    zh_ = zookeeper_init(connStr.c_str(), nullptr, 10000, nullptr, nullptr, ZOO_NO_LOG_CLIENTENV);
    Eventually([&] { return zoo_state(zh_) == ZOO_CONNECTED_STATE; });
  }
  ~ZkAdmin() { zookeeper_close(zh_); }
  // Creates the node and its missing parents; ok when it exists.
  bool Create(const std::string& path, const std::string& data = "") {
    for (size_t p = 1; p < path.size(); ++p) {
      if (path[p] != '/') continue;
      zoo_create(zh_, path.substr(0, p).c_str(), nullptr, -1, &ZOO_OPEN_ACL_UNSAFE, 0, nullptr, 0);
    }
    int rc =
        zoo_create(zh_, path.c_str(), data.data(), static_cast<int>(data.size()), &ZOO_OPEN_ACL_UNSAFE, 0, nullptr, 0);
    return rc == ZOK || rc == ZNODEEXISTS;
  }
  bool Delete(const std::string& path) { return zoo_delete(zh_, path.c_str(), -1) == ZOK; }
  // The node's data (up to 512 bytes); none when it does not exist.
  std::optional<std::string> Get(const std::string& path) {
    char buf[512];
    int len = sizeof buf;
    if (zoo_get(zh_, path.c_str(), 0, buf, &len, nullptr) != ZOK) return std::nullopt;
    return std::string(buf, static_cast<size_t>(std::max(len, 0)));
  }

 private:
  zhandle_t* zh_ = nullptr;
};

}  // namespace agent::testing
