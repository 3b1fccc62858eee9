#include "sys/sock_owner.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "as_user.h"

namespace agent::sys {
namespace {

using agent::testing::AsUser;
using agent::testing::kNobodyUid;

sockaddr_storage OwnerTestAddr(int family, int port) {
  sockaddr_storage a{};
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&a);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in->sin_port = htons(static_cast<uint16_t>(port));
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&a);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_loopback;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
  }
  return a;
}

sockaddr_storage OwnEnd(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return a;
}

sockaddr_storage OtherEnd(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return a;
}

// Sockets of one test, closed at its end.
class OwnerTestSockets {
 public:
  ~OwnerTestSockets() {
    for (int fd : fds_) ::close(fd);
  }
  // A listener on the loopback address of family, on a port of the kernel's choice; -1 when the
  // host has no such address.
  int Listen(int family) {
    int fd = Keep(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage a = OwnerTestAddr(family, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) return -1;
    return fd;
  }
  int Connect(const sockaddr_storage& to) {
    int fd = Keep(::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return -1;
    return fd;
  }
  // The next connection of listener, waiting up to 30 s; -1 when none came.
  int Accept(int listener) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 30000) != 1) return -1;
    return Keep(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  }
  // A loopback port that nothing used a moment ago.
  int UnusedPort(int family) {
    int fd = Listen(family);
    sockaddr_storage a = OwnEnd(fd);
    int p = family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port)
                              : ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
    Close(fd);
    return p;
  }
  void Close(int fd) {
    std::erase(fds_, fd);
    ::close(fd);
  }

 private:
  int Keep(int fd) {
    if (fd >= 0) fds_.push_back(fd);
    return fd;
  }
  std::vector<int> fds_;
};

TEST(TcpSocketOwner, NamesTheOwnerOfEitherEndOfALoopbackConnection) {
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    OwnerTestSockets s;
    int listener = s.Listen(family);
    if (listener < 0 && family == AF_INET6) continue;  // no ::1 on this host
    ASSERT_GE(listener, 0);
    int client = s.Connect(OwnEnd(listener));
    ASSERT_GE(client, 0);
    int server = s.Accept(listener);
    ASSERT_GE(server, 0);
    auto theirs = TcpSocketOwner(OwnEnd(client), OtherEnd(client));
    ASSERT_TRUE(theirs.ok()) << theirs.status().message();
    EXPECT_EQ(theirs.value(), ::geteuid());
    // Asked from the server's side, as the listener asks about its clients.
    theirs = TcpSocketOwner(OtherEnd(server), OwnEnd(server));
    ASSERT_TRUE(theirs.ok()) << theirs.status().message();
    EXPECT_EQ(theirs.value(), ::geteuid());
  }
}

TEST(TcpSocketOwner, NamesTheUserWhoseProcessHoldsTheClient) {
  ASSERT_EQ(::geteuid(), 0u) << "the test drops to another user";
  OwnerTestSockets s;
  int listener = s.Listen(AF_INET);
  ASSERT_GE(listener, 0);
  const sockaddr_storage to = OwnEnd(listener);
  int hold[2];
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  // The child keeps its connection until the pipe is closed.
  AsUser child(kNobodyUid, [&] {
    ::close(hold[1]);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return 1;
    char c;
    return ::read(hold[0], &c, 1) == 0 ? 0 : 2;
  });
  ::close(hold[0]);
  ASSERT_TRUE(child.started());
  int server = s.Accept(listener);
  ASSERT_GE(server, 0);
  auto owner = TcpSocketOwner(OtherEnd(server), OwnEnd(server));
  ::close(hold[1]);
  ASSERT_TRUE(owner.ok()) << owner.status().message();
  EXPECT_EQ(owner.value(), kNobodyUid);
  EXPECT_EQ(child.Wait(), 0);
}

TEST(TcpSocketOwner, NoOwnerWithoutASocketThatAProcessHolds) {
  OwnerTestSockets s;
  int listener = s.Listen(AF_INET);
  ASSERT_GE(listener, 0);
  const sockaddr_storage listening = OwnEnd(listener);
  const sockaddr_storage unused = OwnerTestAddr(AF_INET, s.UnusedPort(AF_INET));
  // A client that has hung up: the kernel still knows its end, closed, as the agent's own (uid 0).
  int client = s.Connect(listening);
  ASSERT_GE(client, 0);
  ASSERT_GE(s.Accept(listener), 0);
  const sockaddr_storage gone = OwnEnd(client);
  s.Close(client);
  struct Case {
    const char* what;
    sockaddr_storage self, peer;
  };
  const std::vector<Case> cases = {
      {"a port nobody uses", unused, listening},
      // Where no connection matches, the kernel's lookup may fall back on a listener.
      {"the listener's address", listening, unused},
      {"a client that hung up", gone, listening},
      {"two families", unused, OwnerTestAddr(AF_INET6, 1)},
  };
  for (const Case& c : cases) {
    auto owner = TcpSocketOwner(c.self, c.peer);
    EXPECT_FALSE(owner.ok()) << c.what << ": uid " << (owner.ok() ? owner.value() : 0);
  }
}

}  // namespace
}  // namespace agent::sys
