/*
 * Reads socket-state counts and open-file limits out of text. SocketStatSummary passes the summary
 * line to the given runner and its output to ParseSocketSummary, so tests can feed recorded
 * output; the rest only build a line or pick a field.
 */
#include "sys/sockets.h"

#include <fmt/format.h>

#include "common/file.h"
#include "log/logger.h"
#include "sys/proc_stat.h"

namespace agent::sys {

using common::Result;
using common::Status;

SocketCounts ParseSocketSummary(std::string_view out) {
  SocketCounts c;
  common::LineViews lines(out);
  std::vector<std::string_view> f;
  for (std::string_view line; lines.Next(&line);) {
    // A later line for the same state overwrites the earlier count.
    double* slot = line.starts_with("ESTAB")        ? &c.Estab
                   : line.starts_with("TIME-WAIT")  ? &c.TimeWait
                   : line.starts_with("CLOSE-WAIT") ? &c.CloseWait
                                                    : nullptr;
    if (slot == nullptr) continue;
    Fields(line, f);
    // For "ESTAB 42" f[1] is "42", so Estab becomes 42; "ESTAB" alone or "ESTAB x" leaves 0.
    auto v = f.size() > 1 ? ParseFloat(f[1]) : Result<double>(Status::Error("missing count"));
    *slot = v.ok() ? v.value() : 0;
  }
  return c;
}

Result<SocketCounts> SocketStatSummary(const ShellFn& run) {
  ShellOutcome r = run(kSocketSummaryCmd, kSocketSummaryTimeout);
  // A time-out is only logged: whether the call fails rests on the error alone.
  if (r.timedOut) cvlog::ERRORF("[sys][SocketStatSummary] exec cmd:{} timeout, killed", kSocketSummaryCmd);
  if (!r.err.ok()) {
    cvlog::FAILUREF(r.err, "[sys][SocketStatSummary] exec cmd:{} failed, error:{}", kSocketSummaryCmd, r.err.message());
    return r.err;
  }
  return ParseSocketSummary(r.out);
}

// The pattern is anchored at the end, so for port 80 an address ending ":8080" is not counted.
std::string PortCmd(uint32_t port) { return fmt::format("ss -tlnua 2>/dev/null|awk '$(NF-1)~/:{}$/'|wc -l", port); }

Result<std::string> FirstField(std::string_view text) {
  common::LineViews lines(text);
  std::string_view line;
  if (lines.Next(&line)) {
    auto f = Fields(line);
    if (!f.empty()) return std::string(f[0]);
  }
  return Status::Error("no field in the first line");
}

Result<std::string> SearchNofileLimit(std::string_view text) {
  common::LineViews lines(text);
  std::vector<std::string_view> f;
  for (std::string_view line; lines.Next(&line);) {
    Fields(line, f);
    if (f.size() == 4 && f[0] == "*" && f[1] == "hard" && f[2] == "nofile") return std::string(f[3]);
  }
  return Status::Error(LimitUnable);
}

}  // namespace agent::sys
