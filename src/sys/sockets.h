// TCP socket states from ss, and the open-file figures of /proc/sys/fs and
// /etc/security/limits.conf. Parsers take the text; readers take the runner or a root prefix.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/status.h"
#include "sys/shell.h"

namespace agent::sys {

// A pipeline's status is its last command's, and sh has no pipefail: ss's own status goes down the
// pipe as a last line, for awk to end with, so that an ss that is missing or fails fails the
// line instead of counting nothing.
inline constexpr const char* kSocketSummaryCmd =
    "{ ss -tan;echo \"ss-status $?\"; }|"
    "awk '$1==\"ss-status\"{s=$2;next}NR>1{++S[$1]}END{if(s)exit s;for (a in S) print a,S[a]}'";
inline constexpr std::chrono::seconds kSocketSummaryTimeout{3};
inline constexpr std::chrono::seconds kPortTimeout{5};

struct SocketCounts {
  double Estab = 0, TimeWait = 0, CloseWait = 0;
};

// Lines "STATE count" as the awk program prints them: ESTAB, TIME-WAIT and CLOSE-WAIT are read
// (a count that is missing or not a number reads 0), other states ignored.
SocketCounts ParseSocketSummary(std::string_view out);
// Runs the summary line. A time-out leaves what was written (the awk program prints only at its
// end, so nothing: all counts 0); any other error of the runner, a failed kill or an ss that
// could not run or failed among them, fails.
common::Result<SocketCounts> SocketStatSummary(const ShellFn& run = RunShell);

// The line that counts the TCP and UDP sockets whose local address ends in ":<port>".
std::string PortCmd(uint32_t port);

// The first blank-separated field of the first line; an error when there is none.
common::Result<std::string> FirstField(std::string_view text);

// What /etc/security/limits.conf says when no line applies.
inline constexpr const char* LimitUnable = "/etc/security/limits.conf is commented, limit unable";
// The fourth field of the first line of exactly four fields "*", "hard", "nofile", N; the error
// LimitUnable when no line is such.
common::Result<std::string> SearchNofileLimit(std::string_view text);

}  // namespace agent::sys
