/*
 * Reads a /proc/diskstats text under a given root and turns each qualifying line into a DiskStats
 * record, all stamped with one wall and one monotonic time taken before the read. Each line's
 * field count is checked against the kernel release: GeneKernelVersion takes the major and minor
 * numbers, Compare maps them to an expected count, and ParseDiskStats calls this through
 * CheckKernelRelease before parsing any numbers. Nothing is kept between calls.
 */
#include "sys/diskstats.h"

#include <sys/utsname.h>

#include <charconv>
#include <cstring>

#include "common/file.h"
#include "log/logger.h"
#include "sys/proc_stat.h"

namespace agent::sys {

namespace {

// A signed decimal with an optional sign.
common::Result<int64_t> ParseInt(std::string_view s) {
  // std::from_chars takes no leading '+', so one is stripped here; "+12" gives 12, while "+-3" is
  // emptied and fails as invalid syntax.
  std::string_view digits = s;
  if (!digits.empty() && digits[0] == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && digits[0] == '-') digits = {};
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Every character must be consumed, so "12a" is invalid syntax; out of range is reported only
  // for an all-digit text such as "99999999999999999999".
  bool whole = !digits.empty() && end == digits.data() + digits.size();
  if (whole && ec == std::errc::result_out_of_range) {
    return common::Status::Error(fmt::format("parsing \"{}\": value out of range", s));
  }
  if (!whole || ec != std::errc()) return common::Status::Error(fmt::format("parsing \"{}\": invalid syntax", s));
  return v;
}

}  // namespace

std::string KernelVersion::String() const { return fmt::format("{}.{}", Major, Minor); }

bool KernelVersion::Compare(int64_t fieldCount) const {
  int64_t want = 20;
  // For example, 3.10 and 4.17 expect 14 fields, 4.19 and 5.4 expect 18, and 5.5 or later expects
  // 20.
  if (Major < 4 || (Major == 4 && Minor <= 17)) {
    want = 14;
  } else if (Major == 4 || (Major == 5 && Minor < 5)) {
    want = 18;
  }
  if (fieldCount == want) return true;
  cvlog::ERRORF("[util][KernelVersion][Compare] compare kernel version got false, version: {}, size: {}", String(),
                fieldCount);
  return false;
}

common::Result<KernelVersion> GeneKernelVersion(const std::string& release) {
  size_t dot = release.find('.');
  if (dot == std::string::npos) {
    cvlog::ERRORF("[sys][CheckKernelRelease] InValid kernel version: {}, Parse failed when split\n", release);
    return common::Status::Error(fmt::format("InValid kernel version: {}", release));
  }
  size_t end = release.find('.', dot + 1);
  std::string_view major(release.data(), dot);
  // "3.10.0-1160" gives minor "10"; with no second dot the rest is taken, so "5.15" gives "15" but
  // "5.15-rc1" fails to parse.
  std::string_view minor = std::string_view(release).substr(dot + 1, end == std::string::npos ? end : end - dot - 1);
  KernelVersion v;
  auto ma = ParseInt(major);
  if (!ma.ok()) {
    return common::Status::Error(
        fmt::format("parse major version: {} failed, err: {}", release, ma.status().message()));
  }
  auto mi = ParseInt(minor);
  if (!mi.ok()) {
    return common::Status::Error(
        fmt::format("parse minor version: {} failed, err: {}", release, mi.status().message()));
  }
  v.Major = ma.value();
  v.Minor = mi.value();
  return v;
}

bool CheckKernelRelease(const std::string& release, int64_t fieldCount) {
  auto v = GeneKernelVersion(release);
  return v.ok() && v.value().Compare(fieldCount);
}

common::Result<std::string> KernelRelease() {
  struct utsname u {};
  if (::uname(&u) != 0) return common::Status::Error(std::strerror(errno));
  // Bounded by the buffer's size, so a release filling the field without a NUL is not overrun.
  return std::string(u.release, ::strnlen(u.release, sizeof u.release));
}

common::Result<std::vector<DiskStats>> ParseDiskStats(std::string_view text, const std::string& release,
                                                      common::Clock::Wall wall, common::Clock::Mono mono) {
  std::vector<DiskStats> out;
  common::LineViews lines(text);
  std::vector<std::string_view> f;
  for (std::string_view line; lines.Next(&line);) {
    Fields(line, f);
    if (f.size() < 4) continue;
    if (f[3] == "0") continue;  // never completed a read
    // The release is parsed again for every line, so each misfit line logs its own ERROR.
    if (!CheckKernelRelease(release, static_cast<int64_t>(f.size()))) continue;
    DiskStats d;
    auto minor = ParseInt(f[1]);
    if (!minor.ok()) return minor.status();
    d.Minor = minor.value();
    d.Device = std::string(f[2]);
    // These eleven targets take f[3] to f[13] in order; the release check admits only 14, 18 or 20
    // fields, so f[13] always exists.
    uint64_t* members[] = {&d.ReadRequests, &d.ReadMerged,    &d.ReadSectors, &d.MsecRead,
                           &d.WriteRequests, &d.WriteMerged,  &d.WriteSectors, &d.MsecWrite,
                           &d.IosInProgress, &d.MsecTotal,    &d.MsecWeightedTotal};
    for (size_t i = 0; i < std::size(members); ++i) {
      auto v = ParseUint(f[3 + i]);
      if (!v.ok()) return v.status();
      *members[i] = v.value();
    }
    d.TS = wall;
    d.Mono = mono;
    out.push_back(std::move(d));
  }
  return out;
}

common::Result<std::vector<DiskStats>> ListDiskStats(const std::string& root, const std::string& release,
                                                     common::Clock& clock) {
  // Taken before the read, so every record of one reading carries the same moment.
  auto wall = clock.Now();
  auto mono = clock.Monotonic();
  std::string path = root + "/proc/diskstats";
  auto text = common::ToString(path);
  // Asked only when the read fails, which spares the sampler one system call a second.
  if (!text.ok()) {
    if (!common::IsExist(path)) return common::Status::Error(fmt::format("{} not exists", path));
    return text.status();
  }
  return ParseDiskStats(text.value(), release, wall, mono);
}

}  // namespace agent::sys
