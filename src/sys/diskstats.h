// /proc/diskstats: its parser and reader, and the kernel release that decides how many fields
// a line has. No state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/status.h"

namespace agent::sys {

// One line of /proc/diskstats. Major is not read and stays 0.
struct DiskStats {
  int64_t Major = 0;
  int64_t Minor = 0;
  std::string Device;
  uint64_t ReadRequests = 0, ReadMerged = 0, ReadSectors = 0, MsecRead = 0;
  uint64_t WriteRequests = 0, WriteMerged = 0, WriteSectors = 0, MsecWrite = 0;
  uint64_t IosInProgress = 0, MsecTotal = 0, MsecWeightedTotal = 0;
  common::Clock::Wall TS;    // when the file was read, the same for every line of one reading
  common::Clock::Mono Mono;  // the same moment on the monotonic clock, for spans
};

struct KernelVersion {
  int64_t Major = 0;
  int64_t Minor = 0;
  std::string String() const;  // "<major>.<minor>"
  // True when a line of fieldCount fields fits this kernel (14 before 4.18, 18 up to 5.4, 20
  // from 5.5); logs at ERROR when not.
  bool Compare(int64_t fieldCount) const;
};

// The first two parts of a release text such as "3.10.0-1160.el7.x86_64".
common::Result<KernelVersion> GeneKernelVersion(const std::string& release);
// GeneKernelVersion(release) and Compare(fieldCount); false when the release does not parse.
bool CheckKernelRelease(const std::string& release, int64_t fieldCount);
// The running kernel's release from uname(2); empty when the call fails.
common::Result<std::string> KernelRelease();

// The records of a /proc/diskstats text for the kernel `release`, each stamped with wall/mono.
// Lines with under four fields, no completed read or a field count that does not fit are
// skipped; the first number that does not parse fails the whole text.
common::Result<std::vector<DiskStats>> ParseDiskStats(std::string_view text, const std::string& release,
                                                      common::Clock::Wall wall, common::Clock::Mono mono);
// Reads root + "/proc/diskstats" and parses it, stamped with the clock's time before the read.
common::Result<std::vector<DiskStats>> ListDiskStats(const std::string& root, const std::string& release,
                                                     common::Clock& clock);

}  // namespace agent::sys
