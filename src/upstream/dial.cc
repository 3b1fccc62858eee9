#include "upstream/dial.h"

#include <cstdlib>

#include <fmt/format.h>

#include "common/http_client.h"
#include "proto/clients.h"

namespace agent::upstream {

namespace {

bool HostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_';
}

bool V6Char(char c) {
  return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9') || c == ':' || c == '.';
}

common::Result<std::shared_ptr<grpc::Channel>> Dial(const std::string& target, grpc::ChannelArguments args) {
  if (auto st = ValidateTarget(target); !st.ok()) return st;
  // Each channel keeps its own connection: otherwise channels to one address share one.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // The probe sizes the window for what this side receives, and the servers only ever answer
  // with a few bytes: its pings would only wake gRPC's timers two or three times a call.
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  auto ch = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
  if (!ch) return common::Status::Error("dial " + target + ": channel not created");
  return ch;
}

}  // namespace

std::string_view TargetHost(std::string_view target) {
  size_t colon = target.rfind(':');
  // "[::1]" alone ends in its own bracket, not in a port.
  if (colon == std::string_view::npos || target.back() == ']') return target;
  return target.substr(0, colon);
}

std::string JoinHostPort(std::string_view host, int64_t port) {
  // Only an IPv6 host holds a colon; without brackets its last group would read as the port.
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

common::Status ValidateTarget(std::string_view target) {
  auto bad = [&] {
    return common::Status::Error("invalid server address \"" + std::string(target) + "\": want host:port");
  };
  size_t colon = target.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return bad();
  std::string_view host = target.substr(0, colon), port = target.substr(colon + 1);
  if (port.empty() || port.size() > 5) return bad();
  int p = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return bad();
    p = p * 10 + (c - '0');
  }
  if (p < 1 || p > 65535) return bad();
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return bad();
    for (char c : host.substr(1, host.size() - 2))
      if (!V6Char(c)) return bad();
    return {};
  }
  for (char c : host)
    if (!HostChar(c)) return bad();
  return {};
}

common::Result<std::shared_ptr<grpc::Channel>> DialPooled(const std::string& target) {
  auto args = proto::BaseChannelArguments();
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  return Dial(target, std::move(args));
}

common::Result<std::shared_ptr<grpc::Channel>> DialOneCall(const std::string& target) {
  auto args = proto::BaseChannelArguments();
  if (common::IsLoopbackHost(TargetHost(target))) {
    // A server on this host: a proxy elsewhere would reach its own loopback, or refuse.
    args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
    return Dial(target, std::move(args));
  }
  // Set even when empty: an empty value means no proxy, where gRPC would otherwise fall back to
  // grpc_proxy and http_proxy.
  const char* proxy = std::getenv("https_proxy");
  args.SetString(GRPC_ARG_HTTP_PROXY, proxy ? proxy : "");
  return Dial(target, std::move(args));
}

bool Healthy(grpc::Channel& ch) {
  auto s = ch.GetState(false);
  return s != GRPC_CHANNEL_TRANSIENT_FAILURE && s != GRPC_CHANNEL_SHUTDOWN;
}

}  // namespace agent::upstream
