// Name-service entries as the name service holds them in ZooKeeper.
#pragma once

#include <cstdint>
#include <string>

#include "qarn.55000.56000.pb.h"

namespace agent::testing {

inline orvane::qarn::NameNodeContent NameNode(const std::string& ip, uint32_t port) {
  orvane::qarn::NameNodeContent c;
  c.set_ip(ip);
  c.set_port(port);
  return c;
}

// The bytes a name node's ZooKeeper entry holds.
inline std::string EncodedNameNode(const std::string& ip, uint32_t port) { return NameNode(ip, port).SerializeAsString(); }

}  // namespace agent::testing
