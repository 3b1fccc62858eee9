/*
 * Parses /proc/stat into per-processor tick counters and system-wide counts, and offers the
 * splitting and number helpers that the other /proc parsers share. CurrentProcStat reads the file,
 * and ParseProcStat walks it line by line. It sends processor lines to ParseCpuFields and the four
 * count lines to CounterOr0. ToText renders the result as text. The only things logged are
 * processor fields that fail to parse and a failed read.
 */
#include "sys/proc_stat.h"

#include <charconv>

#include <fmt/format.h>

#include "common/file.h"
#include "log/logger.h"

namespace agent::sys {

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  Fields(line, out);
  return out;
}

void Fields(std::string_view line, std::vector<std::string_view>& out) {
  // White space is the blank and the ASCII controls from tab through carriage return (9 to 13), as
  // isspace treats them in the C locale.
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  // The vector is cleared but keeps its capacity, so callers that reuse it across lines avoid
  // reallocating.
  out.clear();
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && space(line[i])) ++i;
    size_t b = i;
    while (i < line.size() && !space(line[i])) ++i;
    // Runs of white space never produce empty fields: "  a \t b\n" gives ["a", "b"], and a blank
    // line gives none.
    if (i > b) out.push_back(line.substr(b, i - b));
  }
}

common::Result<uint64_t> ParseUint(std::string_view s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Range is checked first, so a long run of digits reports out of range rather than invalid
  // syntax.
  if (ec == std::errc::result_out_of_range)
    return common::Status::Error(fmt::format("parsing \"{}\": value out of range", s));
  // A sign, empty text or trailing text such as "12 " fails; from_chars for an unsigned type takes
  // no sign.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty())
    return common::Status::Error(fmt::format("parsing \"{}\": invalid syntax", s));
  return v;
}

std::string ToText(const CpuUsage& c) {
  return fmt::format("{{User:{}, Nice:{}, System:{}, Idle:{}, Iowait:{}, Irq:{}, SoftIrq:{}, Steal:{}, Guest:{}, Total:{}}}",
                     c.User, c.Nice, c.System, c.Idle, c.Iowait, c.Irq, c.SoftIrq, c.Steal, c.Guest, c.Total);
}

std::string ToText(const ProcStat& s) {
  std::string cpus = "map[";
  bool first = true;
  // std::map iterates in string order of its keys, so cpu10 comes before cpu2.
  for (const auto& [name, c] : s.Cpus) {
    if (!first) cpus += ' ';
    first = false;
    cpus += name + ":" + ToText(c);
  }
  cpus += "]";
  return fmt::format("{{Cpus:{}, Ctxt:{}, Processes:{}, ProcsRunning:{}, ProcsBlocking:{}}}", cpus, s.Ctxt,
                     s.Processes, s.ProcsRunning, s.ProcsBlocked);
}

namespace {

CpuUsage ParseCpuFields(const std::vector<std::string_view>& f) {
  CpuUsage c;
  uint64_t* members[] = {&c.User, &c.Nice, &c.System, &c.Idle, &c.Iowait, &c.Irq, &c.SoftIrq, &c.Steal, &c.Guest};
  // Field 0 is the line's name; the numbers start at index 1 and map to the members in order.
  for (size_t i = 1; i < f.size(); ++i) {
    auto v = ParseUint(f[i]);
    // A bad field is logged and left out of both its member and Total.
    if (!v.ok()) {
      cvlog::WARN("[funcs][parseCpuFields] strconv.ParseUint failed:", v.status());
      continue;
    }
    // Every parsed field adds to Total, including any beyond the nine members, which are summed
    // but stored nowhere; "cpu 10 2 3 100 0 0 0 0 0" gives Total 115.
    c.Total += v.value();
    if (i - 1 < std::size(members)) *members[i - 1] = v.value();
  }
  return c;
}

// Counter lines: a value that does not parse reads 0, one too large the largest value.
uint64_t CounterOr0(std::string_view s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // An oversized value made only of digits is a counter past 64 bits and reads UINT64_MAX; any
    // other out-of-range text reads 0.
    bool digits = s.find_first_not_of("0123456789") == std::string_view::npos;
    return digits ? UINT64_MAX : 0;
  }
  return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}

}  // namespace

common::Result<ProcStat> ParseProcStat(std::string_view text) {
  ProcStat s;
  // The long "intr" and "softirq" lines are passed over on their first field, never split.
  common::LineViews lines(text);
  std::vector<std::string_view> f;
  for (std::string_view line; lines.Next(&line);) {
    // The first token is found by hand so that unwanted long lines are rejected without being
    // split.
    size_t b = line.find_first_not_of(" \t\n\v\f\r");
    if (b == std::string_view::npos) continue;
    size_t e = line.find_first_of(" \t\n\v\f\r", b);
    std::string_view name = line.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b);
    // Matches "cpu" and every "cpuN" line.
    bool cpu = name.size() >= 3 && name.starts_with("cpu");
    if (!cpu && name != "ctxt" && name != "processes" && name != "procs_running" && name != "procs_blocked") continue;
    Fields(line, f);
    // A line with a name but no value is skipped.
    if (f.size() < 2) continue;
    if (cpu) {
      // A processor name that appears twice keeps the later line.
      s.Cpus[std::string(f[0])] = ParseCpuFields(f);
    } else if (f[0] == "ctxt") {
      s.Ctxt = CounterOr0(f[1]);
    } else if (f[0] == "processes") {
      s.Processes = CounterOr0(f[1]);
    } else if (f[0] == "procs_running") {
      s.ProcsRunning = CounterOr0(f[1]);
    } else {
      s.ProcsBlocked = CounterOr0(f[1]);
    }
  }
  return s;
}

common::Result<ProcStat> CurrentProcStat(const std::string& root) {
  auto text = common::ToString(root + "/proc/stat");
  if (!text.ok()) {
    cvlog::ERROR("[funcs][CurrentProcStat] read /proc/stat failed:", text.status());
    return text.status();
  }
  return ParseProcStat(text.value());
}

}  // namespace agent::sys
