/*
 * Collects memory and swap figures. MemInfo reads <root>/proc/meminfo, and ParseMemInfo scans it
 * line by line, matching the first field against a fixed key table and writing the number through
 * the table's pointer; keys that never match leave their members at 0.
 */
#include "sys/meminfo.h"

#include <utility>
#include <vector>

#include "common/file.h"
#include "sys/proc_stat.h"

namespace agent::sys {

common::Result<Mem> ParseMemInfo(std::string_view text) {
  Mem m;
  const std::pair<std::string_view, uint64_t*> want[] = {
      {"Buffers:", &m.Buffers},     {"Cached:", &m.Cached},       {"MemTotal:", &m.MemTotal},
      {"MemFree:", &m.MemFree},     {"MemAvailable:", &m.MemAvailable}, {"SwapTotal:", &m.SwapTotal},
      {"SwapFree:", &m.SwapFree},
  };
  common::LineViews lines(text);
  std::vector<std::string_view> f;
  for (std::string_view line; lines.Next(&line);) {
    Fields(line, f);
    // Only "key number unit" lines qualify, such as "MemTotal: 16318480 kB"; a line without a
    // unit, like "HugePages_Total: 0", has two fields and is passed over.
    if (f.size() != 3) continue;
    for (const auto& [key, member] : want) {
      if (f[0] != key) continue;
      // A number that fails to parse leaves the member as it was; a key seen twice takes the later
      // value.
      if (auto v = ParseUint(f[1]); v.ok()) *member = v.value();
      break;
    }
  }
  m.SwapUsed = m.SwapTotal - m.SwapFree;
  return m;
}

common::Result<Mem> MemInfo(const std::string& root) {
  auto text = common::ToString(root + "/proc/meminfo");
  if (!text.ok()) return text.status();
  return ParseMemInfo(text.value());
}

}  // namespace agent::sys
