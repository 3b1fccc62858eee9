/*
 * Gathers per-interface traffic counters. NetIfs reads <root>/proc/net/dev, and ParseNetDev turns
 * the interface lines into NetIf records with saturating totals. Then, for each record, ParseSpeed
 * reads the link speed file and ApplySpeed turns the byte counters into percentages of that speed.
 * Only after that is the record stamped from the clock. The parsers keep nothing between calls.
 */
#include "sys/netdev.h"

#include <charconv>
#include <limits>

#include "common/file.h"
#include "sys/proc_stat.h"

namespace agent::sys {

namespace {

// A signed decimal; none on bad syntax, the nearest limit when out of range.
std::optional<int64_t> ParseInt64(std::string_view s, bool* outOfRange) {
  std::string_view digits = s;
  // from_chars accepts no leading plus, so it is dropped here; "+-5" is refused rather than read
  // as negative.
  if (!digits.empty() && digits[0] == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && digits[0] == '-') return std::nullopt;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Empty input, a lone "+" or trailing text such as "12k" gives none.
  if (digits.empty() || end != digits.data() + digits.size()) return std::nullopt;
  // On overflow from_chars still consumes every digit, so the sign of the text picks the limit:
  // "-99999999999999999999" gives INT64_MIN.
  if (ec == std::errc::result_out_of_range) {
    *outOfRange = true;
    return digits[0] == '-' ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  if (ec != std::errc()) return std::nullopt;
  return v;
}

int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  // Overflow can only happen when both operands share a sign, so the sign of a chooses the limit;
  // INT64_MAX + 1 gives INT64_MAX.
  return a < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

}  // namespace

std::vector<NetIf> ParseNetDev(std::string_view text, const std::vector<std::string>& prefixes) {
  std::vector<NetIf> out;
  common::LineViews lines(text);
  std::vector<std::string_view> f;
  for (std::string_view l; lines.Next(&l);) {
    size_t colon = l.find(':');
    if (colon == std::string_view::npos) continue;  // the two header lines
    std::string name = common::TrimSpace(l.substr(0, colon));
    if (!prefixes.empty()) {
      bool keep = false;
      // A name is kept if it starts with any one prefix; an empty prefix string matches every
      // name.
      for (const auto& p : prefixes) keep = keep || name.starts_with(p);
      if (!keep) continue;
    }
    Fields(l.substr(colon + 1), f);
    // The sixteen counters are eight receive columns then eight transmit columns, in the order of
    // members below.
    if (f.size() != 16) continue;
    // Fields 1 and 9 are the receive and transmit packet counts; the test compares text, so "00"
    // would still be kept.
    if (f[1] == "0" && f[9] == "0") continue;
    NetIf n;
    n.Iface = std::move(name);
    int64_t* members[] = {&n.InBytes,     &n.InPackages,  &n.InErrors,   &n.InDropped,      &n.InFifoErrs,
                          &n.InFrameErrs, &n.InCompressed, &n.InMulticast, &n.OutBytes,      &n.OutPackages,
                          &n.OutErrors,   &n.OutDropped,  &n.OutFifoErrs, &n.OutCollisions, &n.OutCarrierErrs,
                          &n.OutCompressed};
    for (size_t i = 0; i < 16; ++i) {
      bool range = false;
      *members[i] = ParseInt64(f[i], &range).value_or(0);
    }
    n.TotalBytes = SaturatingAdd(n.InBytes, n.OutBytes);
    n.TotalPackages = SaturatingAdd(n.InPackages, n.OutPackages);
    n.TotalErrors = SaturatingAdd(n.InErrors, n.OutErrors);
    n.TotalDropped = SaturatingAdd(n.InDropped, n.OutDropped);
    out.push_back(std::move(n));
  }
  return out;
}

std::optional<int64_t> ParseSpeed(std::string_view text) {
  bool range = false;
  auto v = ParseInt64(common::TrimSpace(text), &range);
  // Unlike the counters, an out-of-range speed counts as unknown instead of being clamped.
  if (range) return std::nullopt;
  return v;
}

void ApplySpeed(NetIf& nif, std::optional<int64_t> speedMbps) {
  nif.InPercent = nif.OutPercent = 0;
  if (!speedMbps || *speedMbps == 0) return;
  // k is the link speed in bits per second: 1000 Mbps gives 1e9, and 125,000,000 bytes received
  // give 100 * 1e9 / 1e9 = 100 per cent.
  double k = static_cast<double>(*speedMbps) * 1000000;
  // In doubles: bytes × 8 overflows 64 bits long before a double loses the digits that matter.
  nif.InPercent = 100 * (static_cast<double>(nif.InBytes) * 8) / k;
  nif.OutPercent = 100 * (static_cast<double>(nif.OutBytes) * 8) / k;
}

common::Result<std::vector<NetIf>> NetIfs(const std::string& root, const std::vector<std::string>& prefixes,
                                          common::Clock& clock) {
  auto text = common::ToString(root + "/proc/net/dev");
  if (!text.ok()) return text.status();
  std::vector<NetIf> out = ParseNetDev(text.value(), prefixes);
  for (NetIf& n : out) {
    auto speed = common::ToTrimString(root + "/sys/class/net/" + n.Iface + "/speed");
    // A missing or unreadable speed file leaves both percentages at 0.
    ApplySpeed(n, speed.ok() ? ParseSpeed(speed.value()) : std::nullopt);
    // Each record reads the clock itself, so the stamps of one call differ by the time spent
    // reading speed files.
    n.TS = clock.Now();
    n.Mono = clock.Monotonic();
  }
  return out;
}

}  // namespace agent::sys
