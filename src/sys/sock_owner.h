// Who owns a TCP socket of this host, as the kernel's socket diagnostics tell it: for a server
// that must know which local user is at the other end of a loopback connection.
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "common/status.h"

namespace agent::sys {

// The uid owning the TCP socket whose own end is `self` and whose peer is `peer` (IPv4 or IPv6,
// both of one family), asked of the kernel by its address and ports (NETLINK_SOCK_DIAG). An
// error when the kernel cannot be asked or has no such socket that a process still holds open:
// a socket already closed (orphaned, or in TIME-WAIT, which the kernel reports as uid 0) or a
// listener found in its place names no owner.
common::Result<uint32_t> TcpSocketOwner(const sockaddr_storage& self, const sockaddr_storage& peer);

}  // namespace agent::sys
