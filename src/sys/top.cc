/*
 * Turns one batch run of top into up to five usage records. Top runs kTopCmd through the given
 * runner and takes the rows ParseTopRows keeps. For each row it runs a descriptor count and,
 * through postProcessName, possibly a name look-up, all on that runner and kTopTimeout. A row that
 * fails is logged and skipped without stopping the rest.
 */
#include "sys/top.h"

#include <fmt/format.h>

#include "common/file.h"
#include "log/logger.h"
#include "sys/proc_stat.h"

namespace agent::sys {

using common::Result;
using common::Status;

std::vector<std::vector<std::string>> ParseTopRows(std::string_view out) {
  std::vector<std::vector<std::string>> rows;
  bool header = false;
  common::LineViews lines(out);
  std::vector<std::string_view> f;
  for (std::string_view line; rows.size() < 5 && lines.Next(&line);) {
    if (!header) {
      // Lines up to and including the one holding "PID USER" are skipped; without such a line the
      // result is empty.
      header = line.find("PID USER") != std::string_view::npos;
      continue;
    }
    Fields(line, f);
    // Skipped lines do not count toward the five.
    if (f.size() < 12 || f[11] == "top") continue;
    rows.emplace_back(f.begin(), f.end());
  }
  return rows;
}

std::string postProcessName(uint32_t pid, const std::string& name, const ShellFn& run) {
  if (!name.ends_with('+')) return name;
  // Doubled braces are fmt's escape: awk receives {print $2}.
  std::string line = fmt::format("grep 'Name:' /proc/{}/status |awk '{{print $2}}'", pid);
  ShellOutcome r = run(line, kTopTimeout);
  if (r.timedOut) {
    cvlog::ERRORF("[sys][postProcessName] exec cmd:{} timeout, killed", line);
    return name;
  }
  if (!r.err.ok()) {
    cvlog::FAILUREF(r.err, "[sys][postProcessName] exec cmd:{} failed, error:{}", line, r.err.message());
    return name;
  }
  // Drops every newline, so "bash\n" reads "bash".
  std::erase(r.out, '\n');
  return r.out.empty() ? name : r.out;
}

Result<std::vector<TopUsage>> Top(const ShellFn& run) {
  ShellOutcome top = run(kTopCmd, kTopTimeout);
  if (top.timedOut) cvlog::ERRORF("[sys][Top] exec cmd:{} timeout, killed", kTopCmd);
  // After a time-out the error is the kill's: a group that could not be killed fails too.
  if (!top.err.ok()) {
    cvlog::FAILUREF(top.err, "[sys][Top] exec cmd:{} failed, error:{}", kTopCmd, top.err.message());
    return top.err;
  }
  std::vector<TopUsage> out;
  for (const auto& f : ParseTopRows(top.out)) {
    // The pid goes into command lines: digits only.
    if (!IsDecimal(f[0])) {
      cvlog::ERROR("[sys][top] strconv.ParseFloat failed:",
                   fmt::format("parsing \"{}\": invalid syntax", f[0]));
      continue;
    }
    auto pid = ParseUint(f[0]);
    // The cast below keeps 32 bits: a larger value is refused, not wrapped.
    if (!pid.ok() || pid.value() > UINT32_MAX) {
      cvlog::ERROR("[sys][top] strconv.ParseFloat failed:",
                   fmt::format("parsing \"{}\": value out of range", f[0]));
      continue;
    }
    std::string line = "ls -f /proc/" + f[0] + "/fd/|wc -l";
    ShellOutcome fd = run(line, kTopTimeout);
    if (fd.timedOut) cvlog::ERRORF("[sys][Top] exec cmd:{} timeout, killed", line);
    if (!fd.err.ok()) {
      cvlog::FAILUREF(fd.err, "[sys][Top] exec cmd:{} failed, error:{}", line, fd.err.message());
      continue;
    }
    // TrimSpace drops wc's newline, so "37\n" parses as 37.
    auto file = ParseFloat(common::TrimSpace(fd.out));
    auto cpu = ParseFloat(f[8]), mem = ParseFloat(f[9]);
    // The first failure of file, cpu and mem, in that order, is logged; with all three good, mem's
    // ok status passes.
    Status bad = !file.ok() ? file.status() : !cpu.ok() ? cpu.status() : mem.status();
    if (!bad.ok()) {
      cvlog::ERROR("[sys][top] strconv.ParseFloat failed:", bad);
      continue;
    }
    TopUsage u;
    u.Pid = static_cast<uint32_t>(pid.value());
    u.User = f[1];
    u.Cpu = cpu.value();
    u.Mem = mem.value();
    u.File = file.value();
    // Runs only for rows whose figures all parsed.
    u.Process = postProcessName(u.Pid, f[11], run);
    out.push_back(std::move(u));
  }
  return out;
}

}  // namespace agent::sys
