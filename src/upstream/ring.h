// The consistent-hash ring that picks this host's heartbeat server: 20 points per member, each
// the CRC-32 (IEEE) of the replica number in decimal followed by the member; a key belongs to
// the member of the first point strictly above its hash, wrapping to the smallest.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "common/status.h"

namespace agent::upstream {

class HashRing {
 public:
  static constexpr int kReplicas = 20;
  // A later member takes over a point whose hash an earlier one already had.
  void Add(const std::string& member);
  // The member for the key; "empty circle" with no member.
  common::Result<std::string> Get(std::string_view key) const;

 private:
  std::map<uint32_t, std::string> points_;
};

uint32_t Crc32(std::string_view s);

}  // namespace agent::upstream
