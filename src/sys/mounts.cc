/*
 * Lists mounts and queries file-system sizes. ReadMounts feeds <root>/proc/mounts to ParseMounts,
 * which keeps the first four fields of each line as raw text. DecodeMountPath undoes the kernel's
 * octal escapes in such a field, and StatFs copies the counts of statfs(2) for a path into an
 * FsStat.
 */
#include "sys/mounts.h"

#include <sys/statfs.h>

#include <cerrno>
#include <cstring>

#include "common/file.h"
#include "sys/proc_stat.h"

namespace agent::sys {

common::Result<std::vector<MountLine>> ParseMounts(std::string_view text) {
  std::vector<MountLine> out;
  common::LineViews lines(text);
  std::vector<std::string_view> f;
  for (std::string_view line; lines.Next(&line);) {
    Fields(line, f);
    // The columns past the fourth are dropped.
    if (f.size() < 4) continue;
    out.push_back({std::string(f[0]), std::string(f[1]), std::string(f[2]), std::string(f[3])});
  }
  return out;
}

common::Result<std::vector<MountLine>> ReadMounts(const std::string& root) {
  auto text = common::ToString(root + "/proc/mounts");
  if (!text.ok()) return text.status();
  return ParseMounts(text.value());
}

std::string DecodeMountPath(std::string_view s) {
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // An escape needs a backslash followed by three octal digits inside the string; for example
    // "\040" gives 4*8+0 = 32, a blank.
    if (s[i] == '\\' && i + 3 < s.size() && octal(s[i + 1]) && octal(s[i + 2]) && octal(s[i + 3])) {
      int v = (s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0');
      // Three octal digits reach 511, and values from 256 up do not fit a byte, so the backslash
      // is copied and the digits follow as plain text.
      if (v < 256) {
        out += static_cast<char>(v);
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

common::Result<FsStat> StatFs(const std::string& path) {
  struct statfs st;
  // errno is read straight after the call, before anything else can change it.
  if (::statfs(path.c_str(), &st) != 0) return common::Status::Error(std::strerror(errno));
  FsStat f;
  f.Blocks = st.f_blocks;
  f.BlocksFree = st.f_bfree;
  f.BlocksAvail = st.f_bavail;
  f.FragmentSize = static_cast<uint64_t>(st.f_frsize);
  f.Files = st.f_files;
  f.FilesFree = st.f_ffree;
  return f;
}

}  // namespace agent::sys
