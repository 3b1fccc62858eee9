// External commands: started in a process group of their own with a clean signal state,
// standard input from /dev/null and every other descriptor closed. The thread that waits for a
// command reads its output while it runs and collects its status when it ends; no thread is made
// per command. CmdRunWithTimeout waits for one or, past its time-out, kills its whole group and
// leaves it to one long-lived reaper. In the first process of a PID namespace (a container's
// entry point) that reaper also reaps every orphan handed to the agent, within about a second of
// its end, while each command's own status still goes to the one waiting for it: there a child
// that was not started by Command is reaped by it too, so nothing else may fork and wait.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/status.h"

namespace agent::sys {

struct RunResult;

class Command {
 public:
  // The line run as the program "sh" with the arguments "-c" and the line.
  static std::shared_ptr<Command> Shell(const std::string& line);
  // A program run directly, with the given arguments after its name.
  static std::shared_ptr<Command> Program(const std::string& path, std::vector<std::string> args = {});
  // The program open at `fd`, run from that descriptor and never looked up by a path again, so
  // that what was checked is what runs. The child has it as descriptor kProgramFd, open across
  // the exec: a "#!" script's interpreter reads it as /proc/self/fd/3. `path` is its argument
  // zero and its name in log lines. fd stays the caller's and must be open until Start returns.
  static std::shared_ptr<Command> Descriptor(int fd, const std::string& path, std::vector<std::string> args = {});
  static constexpr int kProgramFd = 3;
  ~Command();  // a command still unreaped goes to the reaper
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Keeps standard error in a second buffer instead of discarding it; call before Start.
  void CaptureStderr() { capture_stderr_ = true; }
  // Keeps at most `bytes` of each output stream; the rest is still read, so that the command
  // never blocks on a full pipe, and dropped. Call before Start.
  void LimitOutput(size_t bytes) { output_cap_ = bytes; }
  // Starts the command; a start that fails is reported by Wait (and so by the runner). Once
  // the stop has begun (common::Stopping), nothing starts.
  void Start();

  // The program's path as found on the search path (or as given).
  const std::string& path() const { return path_; }
  pid_t pid() const { return pid_; }
  // What the command wrote, read by the thread that waited for it. Look at them only after Wait
  // or the runner returned; after a time-out they hold what came before the kill.
  const std::string& Stdout() const { return out_; }
  const std::string& Stderr() const { return err_; }
  std::string TakeStdout() { return std::move(out_); }

  // Reads the output until the command has ended: none for exit status 0, "exit status N",
  // "signal: killed" and the like, or the start error. Output that the command's leftovers (a
  // child in a session of its own) keep writing after its end is read for `grace` at most.
  // Once the stop has begun, a failure (a refused start among them) is IsStopping().
  common::Status Wait();
  // The same, up to `deadline`; no value when the command is still running then.
  std::optional<common::Status> WaitUntil(std::chrono::steady_clock::time_point deadline);

  // How long output is read after the command's end while something still holds its pipes.
  static constexpr std::chrono::milliseconds kOutputGrace{100};

 private:
  friend RunResult CmdRunWithTimeout(const std::shared_ptr<Command>&, std::chrono::nanoseconds, int);
  Command() = default;
  void Finish(common::Status outcome);
  // Appends what the output cap leaves room for.
  void Keep(std::string& into, const char* data, size_t n) const;
  // Reads what the pipes hold now without waiting, then closes them.
  void DrainAndClose();
  // Hands an unreaped process to the reaper; its pipes are closed.
  void LeaveBehind();

  std::string path_;
  std::vector<std::string> argv_;
  std::string lookup_error_;
  int program_fd_ = -1;  // Descriptor's, not owned
  bool capture_stderr_ = false;
  size_t output_cap_ = SIZE_MAX;

  pid_t pid_ = -1;
  int pidfd_ = -1;        // readable once the process has ended; -1 where the kernel has none
  int fds_[2] = {-1, -1};  // standard output and error, our ends, non-blocking
  std::string out_, err_;
  bool started_ = false;
  bool done_ = false;  // reaped, or failed to start
  common::Status outcome_;
};

struct RunResult {
  common::Status err;     // the command's outcome, or after a time-out the kill's
  bool timedOut = false;  // the time-out passed first and the group was killed
};

// Waits for a started command on the calling thread, reading its output; past `timeout` sends
// SIGKILL to its process group and returns at once (the reaper collects the command later).
// jobid only labels the log lines.
RunResult CmdRunWithTimeout(const std::shared_ptr<Command>& cmd, std::chrono::nanoseconds timeout, int jobid);

// Ends every command still running: SIGTERM to each one's process group, SIGKILL after `grace`
// to those still there. Sets the process's stop mark (common::BeginStop) when it is not set
// yet, so that commands started from now on fail to start.
void StopCommands(std::chrono::milliseconds grace);

// Commands started and not yet reaped, the reaper's included.
size_t LiveCommands();

// The path at which a program name is found on PATH; a name with a "/" is taken as it is.
common::Result<std::string> LookPath(const std::string& name);

}  // namespace agent::sys
