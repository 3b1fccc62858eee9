#include "sys/cmd.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/file.h"
#include "log/logger.h"

extern char** environ;

namespace agent::sys {

using common::Result;
using common::Status;

struct Command::State {
  mutable std::mutex mu;  // guards everything below
  std::condition_variable cv;
  pid_t pid = -1;
  std::string out, err;
  size_t cap = SIZE_MAX;  // of each of out and err
  bool done = false;
  Status outcome;
};

namespace {

std::string WaitStatusText(int st) {
  if (WIFEXITED(st)) return fmt::format("exit status {}", WEXITSTATUS(st));
  if (WIFSIGNALED(st)) {
    int sig = WTERMSIG(st);
    const char* name = sig == SIGKILL ? "killed" : ::strsignal(sig);
    std::string text = fmt::format("signal: {}", name ? name : std::to_string(sig));
    if (sig != SIGKILL && !text.empty()) {
      // Signal descriptions start with a capital letter; the short form reads lower case.
      size_t p = std::string("signal: ").size();
      if (p < text.size()) text[p] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[p])));
    }
    return text;
  }
  return fmt::format("wait status {}", st);
}

// Reads both pipes until they close, then reaps the child and records the outcome.
void Reap(std::shared_ptr<Command::State> s, int out_fd, int err_fd) {
  ::pthread_setname_np(::pthread_self(), "cmd-reap");
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open = (out_fd >= 0) + (err_fd >= 0);
  char buf[65536];
  while (open > 0) {
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t k = ::read(fds[i].fd, buf, sizeof buf);
      if (k > 0) {
        std::lock_guard lock(s->mu);
        std::string& into = i == 0 ? s->out : s->err;
        into.append(buf, std::min(static_cast<size_t>(k), s->cap - into.size()));
        continue;
      }
      if (k < 0 && errno == EINTR) continue;
      ::close(fds[i].fd);
      fds[i].fd = -1;
      --open;
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(s->pid, &st, 0);
  } while (r < 0 && errno == EINTR);
  std::lock_guard lock(s->mu);
  s->outcome = r < 0 ? common::ErrnoStatus("wait", std::to_string(s->pid))
                     : (WIFEXITED(st) && WEXITSTATUS(st) == 0 ? Status::Ok() : Status::Error(WaitStatusText(st)));
  s->done = true;
  s->cv.notify_all();
}

void Finish(const std::shared_ptr<Command::State>& s, Status outcome) {
  std::lock_guard lock(s->mu);
  s->outcome = std::move(outcome);
  s->done = true;
  s->cv.notify_all();
}

}  // namespace

Result<std::string> LookPath(const std::string& name) {
  auto executable = [](const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111);
  };
  if (name.find('/') != std::string::npos) {
    if (executable(name)) return name;
    return Status::Error(fmt::format("exec: \"{}\": {}", name, std::strerror(errno ? errno : ENOENT)));
  }
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (executable(candidate)) return candidate;
    start = end + 1;
  }
  return Status::Error(fmt::format("exec: \"{}\": executable file not found in $PATH", name));
}

std::shared_ptr<Command> Command::Shell(const std::string& line) {
  std::shared_ptr<Command> c(new Command());
  auto found = LookPath("sh");
  c->path_ = found.ok() ? found.value() : "sh";
  if (!found.ok()) c->lookup_error_ = found.status().message();
  c->argv_ = {"sh", "-c", line};
  return c;
}

std::shared_ptr<Command> Command::Program(const std::string& path, std::vector<std::string> args) {
  std::shared_ptr<Command> c(new Command());
  auto found = LookPath(path);
  c->path_ = found.ok() ? found.value() : path;
  if (!found.ok()) c->lookup_error_ = found.status().message();
  c->argv_ = {path};
  c->argv_.insert(c->argv_.end(), args.begin(), args.end());
  return c;
}

void Command::Start() {
  state_ = std::make_shared<State>();
  state_->cap = output_cap_;
  if (!lookup_error_.empty()) return Finish(state_, Status::Error(lookup_error_));

  int out[2], err[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0) return Finish(state_, common::ErrnoStatus("pipe", path_));
  if (capture_stderr_ && ::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return Finish(state_, common::ErrnoStatus("pipe", path_));
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  if (capture_stderr_)
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  else
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);  // a group of its own, so one kill reaches every member
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  for (auto& a : argv_) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path_.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  if (err[1] >= 0) ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    if (err[0] >= 0) ::close(err[0]);
    return Finish(state_, Status::Error(fmt::format("fork/exec {}: {}", path_, std::strerror(rc))));
  }
  {
    std::lock_guard lock(state_->mu);
    state_->pid = pid;
  }
  std::thread(Reap, state_, out[0], err[0]).detach();
}

pid_t Command::pid() const {
  if (!state_) return -1;
  std::lock_guard lock(state_->mu);
  return state_->pid;
}

std::string Command::Stdout() const {
  if (!state_) return "";
  std::lock_guard lock(state_->mu);
  return state_->out;
}

std::string Command::Stderr() const {
  if (!state_) return "";
  std::lock_guard lock(state_->mu);
  return state_->err;
}

Status Command::Wait() {
  if (!state_) return Status::Error("exec: not started");
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->done; });
  return state_->outcome;
}

bool Command::WaitFor(std::chrono::nanoseconds d, Status* outcome) {
  if (!state_) {
    *outcome = Status::Error("exec: not started");
    return true;
  }
  std::unique_lock lock(state_->mu);
  if (!state_->cv.wait_for(lock, d, [&] { return state_->done; })) return false;
  *outcome = state_->outcome;
  return true;
}

RunResult CmdRunWithTimeout(const std::shared_ptr<Command>& cmd, std::chrono::nanoseconds timeout, int jobid) {
  Status outcome;
  if (cmd->WaitFor(timeout, &outcome)) return {outcome, false};
  cvlog::WARNF("[plugins][CmdRunWithTimeout] timeout, process:{} will be killed,jobid:{}", cmd->path(), jobid);
  pid_t pid = cmd->pid();
  Status killed;
  // A group id of 0 or 1 would reach the agent's own group or every process: never send it.
  if (pid <= 1) {
    killed = Status::Error(fmt::format("refusing to signal process group {}", pid));
  } else if (::kill(-pid, SIGKILL) != 0) {
    killed = common::ErrnoStatus("kill", std::to_string(-pid));
  }
  if (!killed.ok())
    cvlog::ERRORF("[plugins][CmdRunWithTimeout] kill process:{} failed, error:{},jobid:{}", cmd->path(),
                  killed.message(), jobid);
  return {killed, true};
}

}  // namespace agent::sys
