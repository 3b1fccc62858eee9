// External commands: started in a process group of their own with a clean signal state,
// standard input from /dev/null and every other descriptor closed, output drained while they
// run. CmdRunWithTimeout waits for one or, past its time-out, kills its whole group.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/status.h"

namespace agent::sys {

class Command {
 public:
  // The line run as the program "sh" with the arguments "-c" and the line.
  static std::shared_ptr<Command> Shell(const std::string& line);
  // A program run directly, with the given arguments after its name.
  static std::shared_ptr<Command> Program(const std::string& path, std::vector<std::string> args = {});

  // Keeps standard error in a second buffer instead of discarding it; call before Start.
  void CaptureStderr() { capture_stderr_ = true; }
  // Keeps at most `bytes` of each output stream; the rest is still read, so that the command
  // never blocks on a full pipe, and dropped. Call before Start.
  void LimitOutput(size_t bytes) { output_cap_ = bytes; }
  // Starts the command; a start that fails is reported by Wait (and so by the runner).
  void Start();

  // The program's path as found on the search path (or as given).
  const std::string& path() const { return path_; }
  pid_t pid() const;
  // What the command wrote so far (copies, safe while it still runs).
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until the command has ended and its output is drained: none for exit status 0,
  // "exit status N", "signal: killed" and the like, or the start error.
  common::Status Wait();
  // Waits up to d; true, with the outcome, when the command ended in time.
  bool WaitFor(std::chrono::nanoseconds d, common::Status* outcome);

  struct State;  // shared with the task that reaps the command

 private:
  Command() = default;
  std::string path_;
  std::vector<std::string> argv_;
  std::string lookup_error_;
  bool capture_stderr_ = false;
  size_t output_cap_ = SIZE_MAX;
  std::shared_ptr<State> state_;
};

struct RunResult {
  common::Status err;     // the command's outcome, or after a time-out the kill's
  bool timedOut = false;  // the time-out passed first and the group was killed
};

// Waits for a started command; past `timeout` sends SIGKILL to its process group and returns at
// once (the command is reaped later). jobid only labels the log lines.
RunResult CmdRunWithTimeout(const std::shared_ptr<Command>& cmd, std::chrono::nanoseconds timeout, int jobid);

// The path at which a program name is found on PATH; a name with a "/" is taken as it is.
common::Result<std::string> LookPath(const std::string& name);

}  // namespace agent::sys
