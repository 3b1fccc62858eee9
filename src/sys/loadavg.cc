/*
 * Reads the kernel's load averages. LoadAvg loads the trimmed text of <root>/proc/loadavg and
 * hands it to ParseLoadAvg, which splits it into fields and converts the first three into doubles.
 */
#include "sys/loadavg.h"

#include <charconv>

#include <fmt/format.h>

#include "common/file.h"
#include "sys/proc_stat.h"

namespace agent::sys {

common::Result<Loadavg> ParseLoadAvg(std::string_view text) {
  auto f = Fields(text);
  Loadavg l;
  // Pointers to the three members let one loop fill them in order; fields past the third, such as
  // the run-queue count, are ignored.
  double* out[] = {&l.Avg1min, &l.Avg5min, &l.Avg15min};
  for (size_t i = 0; i < std::size(out); ++i) {
    if (i >= f.size()) return common::Status::Error(fmt::format("loadavg has {} fields, want 3", f.size()));
    // The whole field must be consumed, so "0.5x" fails instead of reading 0.5.
    auto [p, ec] = std::from_chars(f[i].data(), f[i].data() + f[i].size(), *out[i]);
    if (ec != std::errc() || p != f[i].data() + f[i].size())
      return common::Status::Error(fmt::format("parsing \"{}\": invalid syntax", f[i]));
  }
  return l;
}

common::Result<Loadavg> LoadAvg(const std::string& root) {
  auto text = common::ToTrimString(root + "/proc/loadavg");
  if (!text.ok()) return text.status();
  return ParseLoadAvg(text.value());
}

}  // namespace agent::sys
