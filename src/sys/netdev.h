// /proc/net/dev and the link speeds under /sys/class/net: parsers and reader. No state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/status.h"

namespace agent::sys {

// One interface line of /proc/net/dev with its derived values.
struct NetIf {
  std::string Iface;
  int64_t InBytes = 0, InPackages = 0, InErrors = 0, InDropped = 0;
  int64_t InFifoErrs = 0, InFrameErrs = 0, InCompressed = 0, InMulticast = 0;
  int64_t OutBytes = 0, OutPackages = 0, OutErrors = 0, OutDropped = 0;
  int64_t OutFifoErrs = 0, OutCollisions = 0, OutCarrierErrs = 0, OutCompressed = 0;
  int64_t TotalBytes = 0, TotalPackages = 0, TotalErrors = 0, TotalDropped = 0;  // saturating sums
  // Bytes since boot against the link speed, in per cent; only their differences mean anything.
  double InPercent = 0, OutPercent = 0;
  common::Clock::Wall TS;    // when the record was made
  common::Clock::Mono Mono;  // the same moment on the monotonic clock, for spans
};

// The interface lines of a /proc/net/dev text whose names begin with one of the prefixes (every
// name when there are none), without the percentages or stamps; lines without 16 counters and
// interfaces that neither received nor sent a packet are left out.
std::vector<NetIf> ParseNetDev(std::string_view text, const std::vector<std::string>& prefixes);
// A speed file's text in megabits per second; none when it does not parse.
std::optional<int64_t> ParseSpeed(std::string_view text);
// Sets the two percentages for a link of speedMbps; 0 when the speed is unknown or 0.
void ApplySpeed(NetIf& nif, std::optional<int64_t> speedMbps);

// Reads root + "/proc/net/dev" and each listed interface's root + "/sys/class/net/<name>/speed",
// stamping every record with the clock after its speed was read.
common::Result<std::vector<NetIf>> NetIfs(const std::string& root, const std::vector<std::string>& prefixes,
                                          common::Clock& clock);

}  // namespace agent::sys
