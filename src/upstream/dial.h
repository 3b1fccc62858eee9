// Dialling the upstream servers. A pooled channel never goes through a proxy and has its own
// connection; a channel for one call reaches the server through the HTTPS proxy named by
// https_proxy (an HTTP CONNECT) and through nothing else, except a server on a loopback address,
// which it reaches straight. Channels connect in the background.
#pragma once

#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/status.h"

namespace agent::upstream {

// "host:port" with a host name or address (an IPv6 one in brackets) and a port of 1 to 65535.
// gRPC would take a scheme prefix ("unix:", "dns:") or a missing port and never fail the dial.
common::Status ValidateTarget(std::string_view target);
// The host of "host:port" (an IPv6 address keeps its brackets); the whole text without a port.
std::string_view TargetHost(std::string_view target);
// "host:port" for dialling, an IPv6 host in brackets ("[fd00::1]:7001").
std::string JoinHostPort(std::string_view host, int64_t port);

common::Result<std::shared_ptr<grpc::Channel>> DialPooled(const std::string& target);
common::Result<std::shared_ptr<grpc::Channel>> DialOneCall(const std::string& target);

// False in transient failure or shutdown.
bool Healthy(grpc::Channel& ch);

}  // namespace agent::upstream
