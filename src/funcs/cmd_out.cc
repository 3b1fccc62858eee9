/*
 * Runs a command line through a shell with a time-out and returns its captured standard output or
 * a status. ShellQuote makes any text safe to embed in such a line as a single word.
 */
#include "funcs/cmd_out.h"

#include "common/random.h"
#include "log/logger.h"
#include "sys/cmd.h"

namespace agent::funcs {

common::Result<std::string> getCmdOutBytes(const std::string& command) {
  int jobid = static_cast<int>(common::Intn(1000));
  auto cmd = sys::Command::Shell(command);
  cmd->Start();
  sys::RunResult r = sys::CmdRunWithTimeout(cmd, kCmdTimeout, jobid);
  if (r.timedOut) {
    cvlog::ERRORF("[sys][getCmdOutBytes] exec cmd:{} timeout, killed", command);
    return common::Status::Error("[sys][getCmdOutBytes] exec cmd timeout, killed.");
  }
  if (!r.err.ok()) {
    cvlog::FAILUREF(r.err, "[sys][getCmdOutBytes] exec cmd:{} failed, error:{}", command, r.err.message());
    // A stop status is passed back unchanged, so callers can tell a stop apart from a failed
    // command.
    if (r.err.IsStopping()) return r.err;
    return common::Status::Error("[sys][getCmdOutBytes] exec cmd failed, error.");
  }
  return cmd->TakeStdout();
}

std::string ShellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    // Each quote closes the quoted run, adds an escaped quote and reopens the run. For example,
    // it's becomes 'it'\''s'.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

}  // namespace agent::funcs
