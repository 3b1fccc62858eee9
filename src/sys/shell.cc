/*
 * Runs a shell line under a time-out and reports what it left, and checks or converts numeric text
 * read from such output.
 */
#include "sys/shell.h"

#include <charconv>

#include <fmt/format.h>

#include "common/random.h"
#include "sys/cmd.h"

namespace agent::sys {

ShellOutcome RunShell(const std::string& line, std::chrono::seconds timeout) {
  int jobid = static_cast<int>(common::Intn(1000));
  auto cmd = Command::Shell(line);
  cmd->Start();
  RunResult r = CmdRunWithTimeout(cmd, timeout, jobid);
  return {cmd->TakeStdout(), std::move(r.err), r.timedOut};
}

bool IsDecimal(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

common::Result<double> ParseFloat(std::string_view s) {
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Checked first, so "1e999" reports out of range.
  if (ec == std::errc::result_out_of_range)
    return common::Status::Error(fmt::format("parsing \"{}\": value out of range", s));
  // from_chars stops at the first unusable character, so "12abc" leaves p at 'a' and fails here as
  // invalid syntax.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty())
    return common::Status::Error(fmt::format("parsing \"{}\": invalid syntax", s));
  return v;
}

}  // namespace agent::sys
