#include "sys/sock_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

namespace agent::sys {

using common::Result;
using common::Status;

namespace {

constexpr uint8_t kSockOwnerListenState = 10;  // the kernel's TCP_LISTEN

struct SockOwnerNetlink {
  int fd;
  ~SockOwnerNetlink() {
    if (fd >= 0) ::close(fd);
  }
};

// The port and address of a, in network order, as the diagnostics' socket id holds them.
void SockOwnerEndpoint(const sockaddr_storage& a, __be16& port, __be32 (&addr)[4]) {
  if (a.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&a);
    port = in->sin_port;
    addr[0] = in->sin_addr.s_addr;
  } else {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a);
    port = in6->sin6_port;
    std::memcpy(addr, &in6->sin6_addr, sizeof in6->sin6_addr);
  }
}

Status SockOwnerError(std::string_view what, int err) {
  return Status::Error(fmt::format("socket diagnostics: {}: {}", what, std::system_category().message(err)));
}

}  // namespace

Result<uint32_t> TcpSocketOwner(const sockaddr_storage& self, const sockaddr_storage& peer) {
  const int family = self.ss_family;
  if ((family != AF_INET && family != AF_INET6) || peer.ss_family != family)
    return Status::Error("socket diagnostics: not a pair of IPv4 or IPv6 addresses");

  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } msg{};
  msg.head.nlmsg_len = sizeof msg;
  msg.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // No dump: the kernel looks up the one socket of this address and these ports.
  msg.head.nlmsg_flags = NLM_F_REQUEST;
  msg.head.nlmsg_seq = 1;
  msg.req.sdiag_family = static_cast<uint8_t>(family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  SockOwnerEndpoint(self, msg.req.id.idiag_sport, msg.req.id.idiag_src);
  SockOwnerEndpoint(peer, msg.req.id.idiag_dport, msg.req.id.idiag_dst);
  msg.req.id.idiag_cookie[0] = msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  SockOwnerNetlink nl{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (nl.fd < 0) return SockOwnerError("socket", errno);
  // The kernel answers before the send returns; the limit only keeps a caller from waiting for ever.
  timeval limit{1, 0};
  ::setsockopt(nl.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof msg))
    return SockOwnerError("send", errno);

  alignas(nlmsghdr) char buf[8192];
  ssize_t n;
  do {
    n = ::recv(nl.fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return SockOwnerError("receive", errno);
  int left = static_cast<int>(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) break;
      const int err = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
      if (err == ENOENT) return Status::Error("socket diagnostics: no such socket");
      return SockOwnerError("lookup", err);
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    // Where no connection matches, the kernel answers with a listener of self's address, whose
    // owner says nothing about the caller.
    if (d->idiag_state == kSockOwnerListenState || d->id.idiag_sport != msg.req.id.idiag_sport ||
        d->id.idiag_dport != msg.req.id.idiag_dport)
      return Status::Error("socket diagnostics: no such socket");
    // A socket no process holds any more (closed, orphaned, or a TIME-WAIT remnant, reported as
    // uid 0) belongs to nobody.
    if (d->idiag_inode == 0) return Status::Error("socket diagnostics: the socket is closed");
    return static_cast<uint32_t>(d->idiag_uid);
  }
  return Status::Error("socket diagnostics: no answer");
}

}  // namespace agent::sys
