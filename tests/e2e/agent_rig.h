// The agent binary against a real ZooKeeper and the test peer, as an operator runs it: the peer
// registered as transfer and heartbeat server, and the agent's configuration.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "name_node.h"
#include "testpeer/peer.h"
#include "testutil.h"
#include "zk_server.h"

namespace agent::testing {

// The peer as transfer and heartbeat server in ZooKeeper, under the paths the configuration names.
inline bool RegisterPeer(const ZkServer& zk, const testpeer::Peer& peer) {
  ZkAdmin admin(zk.connStr());
  return admin.Create("/e2e/transfer/peer-1", EncodedNameNode("127.0.0.1", peer.port())) &&
         admin.Create("/e2e/heartbeat/peer-1", EncodedNameNode("127.0.0.1", peer.port()));
}

// What every run of the binary stands on: no proxy in the environment, ZooKeeper answering, the
// peer serving and registered.
inline ::testing::AssertionResult RigReady(const ZkServer& zk, const testpeer::Peer& peer) {
  for (const char* v : {"http_proxy", "https_proxy", "grpc_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY"})
    ::unsetenv(v);
  if (!zk.ready()) return ::testing::AssertionFailure() << "ZooKeeper did not start";
  if (!peer.start_status().ok()) return ::testing::AssertionFailure() << "the peer: " << peer.start_status().message();
  if (!RegisterPeer(zk, peer)) return ::testing::AssertionFailure() << "the peer could not be registered";
  return ::testing::AssertionSuccess();
}

// The agent's configuration: the collector intervals and the package as JSON objects, the
// collect interval of the other groups, and any further top-level members (`more`, each
// followed by a comma); the rest fixed.
inline void WriteConfig(const TempDir& dir, const std::string& zk, const std::string& intervals,
                        const std::string& package, int splittime, int transferInterval = 60,
                        const std::string& more = "") {
  WriteFile(dir / "cfg.json", R"({)" + more + R"(
    "ip": "127.0.0.2", "zk": ")" + zk + R"(",
    "heartbeat": {"ns": "/e2e/heartbeat", "interval": 60, "timeout": 5},
    "transfer": {"ns": "/e2e/transfer", "enabled": true, "interval": )" + std::to_string(transferInterval) + R"(,
                 "timeout": 5, "token": "e2e-token"},
    "interval": )" + intervals + R"(,
    "log": {"logdir": ")" + (dir / "log") + R"(", "loglevel": "INFO"},
    "limit": {"cpu_disable": true, "memory_disable": true},
    "package": )" + package + R"(,
    "resend": {"enabled": true, "splittime": )" + std::to_string(splittime) + R"(, "retentiontime": 3600,
               "datadir": ")" + (dir / "resend") + R"(", "datadirgray": ")" + (dir / "resend_gray") + R"("}
  })");
}

}  // namespace agent::testing
