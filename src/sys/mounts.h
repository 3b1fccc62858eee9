// /proc/mounts and file-system statistics. Parser over the text, readers over paths under a root
// prefix (empty in production). No state, no logging.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

namespace agent::sys {

// One line of /proc/mounts, fields as the kernel wrote them (escapes such as \040 kept).
struct MountLine {
  std::string Device, MountPoint, FsType, Options;
};

// Lines with fewer than four fields are skipped.
common::Result<std::vector<MountLine>> ParseMounts(std::string_view text);
// Reads and parses <root>/proc/mounts; a read failure is returned.
common::Result<std::vector<MountLine>> ReadMounts(const std::string& root = "");

// Undoes the kernel's octal escapes (\040 for a blank, \011, \012, \134); other text stays.
std::string DecodeMountPath(std::string_view escaped);

// The counts of statfs(2); sizes in units of FragmentSize bytes.
struct FsStat {
  uint64_t Blocks = 0, BlocksFree = 0, BlocksAvail = 0, FragmentSize = 0, Files = 0, FilesFree = 0;
};

// statfs(2) of a path; the failure carries the system's error text.
common::Result<FsStat> StatFs(const std::string& path);

}  // namespace agent::sys
