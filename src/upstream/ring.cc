/*
 * Places each member at its replica points by zlib CRC-32 seeded with 0, and maps a key to the
 * member of the next point above its hash.
 */
#include "upstream/ring.h"

#include <zlib.h>

namespace agent::upstream {

uint32_t Crc32(std::string_view s) {
  return static_cast<uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

void HashRing::Add(const std::string& member) {
  for (int r = 0; r < kReplicas; ++r) points_[Crc32(std::to_string(r) + member)] = member;
}

common::Result<std::string> HashRing::Get(std::string_view key) const {
  if (points_.empty()) return common::Status::Error("empty circle");
  auto it = points_.upper_bound(Crc32(key));
  // A hash above every point wraps to the lowest.
  if (it == points_.end()) it = points_.begin();
  return it->second;
}

}  // namespace agent::upstream
