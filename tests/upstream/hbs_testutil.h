// Heartbeat servers for the tests: test peers listed as "heartbeatns" in the name table, a
// configuration pointing the calls at them, and a heartbeat pool without connections to peers
// of earlier tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "nameservice/container.h"
#include "testpeer/peer.h"
#include "upstream/pool.h"
#include "name_node.h"

namespace agent::testing {

inline void UnsetProxies() {
  for (const char* v : {"http_proxy", "https_proxy", "grpc_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY"})
    ::unsetenv(v);
}

// ip is this host's identity (the ring's key); timeout is heartbeat.timeout in seconds.
inline void UseHbsConfig(const std::string& ip, int timeout = 5, const std::string& extraHeartbeat = "") {
  auto cfg = config::ParseConfig(R"({"ip": ")" + ip + R"(", "heartbeat": {"timeout": )" + std::to_string(timeout) +
                                 extraHeartbeat + "}}");
  ASSERT_TRUE(cfg.ok()) << cfg.status().message();
  config::Holder().Install(cfg.value(), "");
}

inline void ListHeartbeatServers(const std::vector<const testpeer::Peer*>& peers) {
  std::vector<std::string> paths;
  std::vector<nameservice::NameNodeContent> nodes;
  for (const auto* p : peers) {
    paths.push_back("/hbs/" + std::to_string(p->port()));
    nodes.push_back(NameNode("127.0.0.1", p->port()));
  }
  nameservice::nameContainer().SetNameBatch("heartbeatns", paths, nodes);
}

inline void ClearHbsPool() {
  std::vector<std::string> pooled;
  for (const auto& [addr, n] : upstream::HbsGrpcCache().GetConnNums()) pooled.push_back(addr);
  upstream::HbsGrpcCache().ClearConn(pooled);
}

// The whole line of text that holds needle; empty when none does.
inline std::string LineWith(const std::string& text, const std::string& needle) {
  size_t at = text.find(needle);
  if (at == std::string::npos) return "";
  size_t b = text.rfind('\n', at);
  b = b == std::string::npos ? 0 : b + 1;
  size_t e = text.find('\n', at);
  return text.substr(b, e == std::string::npos ? std::string::npos : e - b);
}

}  // namespace agent::testing
