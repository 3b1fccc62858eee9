#include "sys/cmd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "common/file.h"
#include "common/stop.h"
#include "common/task.h"
#include "log/logger.h"

extern char** environ;

namespace agent::sys {

using common::Result;
using common::Status;
using Clock = std::chrono::steady_clock;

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

Status OutcomeOf(int st) {
  return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? Status::Ok() : Status::Error(WaitStatusText(st));
}

int PidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  // Close-on-exec by the kernel's own rule.
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  return -1;
#endif
}

// Every process group the agent has started and not yet reaped, so that a stop reaches them.
struct Registry {
  std::mutex mu;  // guards everything below
  std::condition_variable emptied;
  std::set<pid_t> live;
  // Starts between the spawn and their entry in `live`: a child that ends in that window is one
  // of ours that the orphan sweep cannot tell from a stranger.
  int starting = 0;
  // Statuses of our own commands that the orphan sweep collected, until their waiter takes them.
  std::map<pid_t, int> swept;
};

Registry& Reg() {
  static auto* r = new Registry();  // used by tasks to the very end
  return *r;
}

// Covers one start from before its spawn until it is registered (or has failed).
class StartInFlight {
 public:
  StartInFlight() {
    std::lock_guard lock(Reg().mu);
    ++Reg().starting;
  }
  ~StartInFlight() {
    std::lock_guard lock(Reg().mu);
    --Reg().starting;
  }
  StartInFlight(const StartInFlight&) = delete;
  StartInFlight& operator=(const StartInFlight&) = delete;
};

// The first process of a PID namespace (a container's entry point) is handed every orphan of the
// namespace: the children of a shell killed at its time-out, a script's daemons. Asked each time,
// since a process can become one by forking after unshare.
bool InheritsOrphans() { return ::getpid() == 1; }

// A status that the orphan sweep collected for one of our own commands.
bool TakeSwept(pid_t pid, int* st) {
  std::lock_guard lock(Reg().mu);
  auto it = Reg().swept.find(pid);
  if (it == Reg().swept.end()) return false;
  *st = it->second;
  Reg().swept.erase(it);
  return true;
}

// Collects the status of an ended child without waiting; false while it runs.
bool ReapNoWait(pid_t pid, int* st) {
  pid_t r;
  do {
    r = ::waitpid(pid, st, WNOHANG);
  } while (r < 0 && errno == EINTR);
  // Already collected: by the orphan sweep, which kept its status for us, or by nobody we know
  // of, and then there is nothing left to wait for.
  if (r < 0 && !TakeSwept(pid, st)) *st = -1;
  return r != 0;
}

// Reaps every child that has ended, whoever started it. The status of one of our own commands
// is kept for its waiter, so that it still gets it; a child that may be a start not yet
// registered is left alone. False when held up by such a start: the caller sweeps again soon.
bool SweepChildren() {
  // A bound on one sweep's hold of the registry; what is left is taken by the next.
  for (int i = 0; i < 1024; ++i) {
    std::lock_guard lock(Reg().mu);
    siginfo_t si{};
    // Only a look: the child stays a zombie until it is known whose it is.
    if (::waitid(P_ALL, 0, &si, WEXITED | WNOHANG | WNOWAIT | __WALL) != 0) return errno != EINTR;
    if (si.si_pid <= 0) return true;  // none has ended
    const pid_t pid = si.si_pid;
    const bool ours = Reg().live.count(pid) > 0;
    if (!ours && Reg().starting > 0) return false;
    int st = 0;
    // Under the lock: its waiter, finding it gone, looks for the status only after this.
    if (::waitpid(pid, &st, WNOHANG | __WALL) != pid) continue;  // its waiter was first
    if (ours) Reg().swept[pid] = st;
  }
  return false;
}

bool Register(pid_t pid) {
  std::lock_guard lock(Reg().mu);
  // The process's stop mark, which the collect loop reads too: a command refused here is the
  // stop's, and seen as such. Asked under the lock that StopCommands lists the groups under.
  if (common::Stopping()) return false;
  Reg().live.insert(pid);
  return true;
}

void Unregister(pid_t pid) {
  std::lock_guard lock(Reg().mu);
  Reg().live.erase(pid);
  if (Reg().live.empty()) Reg().emptied.notify_all();
}

// Processes left behind after a kill at their time-out, reaped by one long-lived task once they
// end; in the first process of a PID namespace the same task also reaps every orphan handed to
// it, at least once a second. Without a task (none could be made) every start of a command
// reaps what has ended.
class Reaper {
 public:
  void Add(pid_t pid, int pidfd) {
    {
      std::lock_guard lock(mu_);
      items_.push_back({pid, pidfd});
      count_.store(items_.size(), std::memory_order_relaxed);
      EnsureTask();
    }
    Wake();
  }

  // Collects every left-behind process that has ended, and every orphan that has.
  void ReapEnded() {
    const bool orphans = InheritsOrphans();
    if (!orphans && count_.load(std::memory_order_relaxed) == 0) return;
    std::lock_guard lock(mu_);
    if (orphans) {
      EnsureTask();
      // First, so that a left-behind process the sweep collected is taken below at once.
      heldUp_ = !SweepChildren();
    }
    std::erase_if(items_, [](const Item& it) {
      int st = 0;
      if (!ReapNoWait(it.pid, &st)) return false;
      if (it.pidfd >= 0) ::close(it.pidfd);
      Unregister(it.pid);
      return true;
    });
    count_.store(items_.size(), std::memory_order_relaxed);
  }

 private:
  struct Item {
    pid_t pid;
    int pidfd;
  };

  // Under mu_.
  void EnsureTask() {
    if (task_.joinable()) return;
    if (wake_ < 0) wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ >= 0) task_ = common::Task("cmd-reaper", [this](std::stop_token stop) { Run(stop); });
  }

  void Wake() {
    if (wake_ >= 0) {
      uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
    }
  }

  void Run(std::stop_token stop) {
    std::stop_callback onStop(stop, [this] { Wake(); });
    std::vector<pollfd> fds;
    while (!stop.stop_requested()) {
      bool blind = false;  // a process without a pidfd is looked at every 100 ms
      int sweep = -1;
      fds.assign(1, {wake_, POLLIN, 0});
      {
        std::lock_guard lock(mu_);
        for (const Item& it : items_) {
          if (it.pidfd >= 0)
            fds.push_back({it.pidfd, POLLIN, 0});
          else
            blind = true;
        }
        // An orphan's end shows nowhere we can wait on: the sweep comes round instead, soon
        // again when a start held the last one up.
        if (InheritsOrphans()) sweep = heldUp_ ? 20 : 1000;
      }
      const int timeout = blind ? (sweep < 0 ? 100 : std::min(100, sweep)) : sweep;
      if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) blind = true;
      uint64_t n;
      while (::read(wake_, &n, sizeof n) > 0) {
      }
      ReapEnded();
    }
  }

  std::mutex mu_;  // guards items_, heldUp_ and task_
  std::vector<Item> items_;
  bool heldUp_ = false;  // the last sweep left a child to the next one
  std::atomic<size_t> count_{0};
  int wake_ = -1;
  common::Task task_;
};

Reaper& Leftovers() {
  static auto* r = new Reaper();
  return *r;
}

// /dev/null opened once for every child's standard input and discarded error.
int DevNull() {
  static const int fd = [] {
    int f = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    // A low number would be overwritten by the child's own dup2 of standard output.
    if (f >= 0 && f <= 2) {
      int moved = ::fcntl(f, F_DUPFD_CLOEXEC, 3);
      ::close(f);
      f = moved;
    }
    return f;
  }();
  return fd;
}

// Where a bare program name ("sh", "pgrep") was found on the search path: looked up again only
// when PATH changes, since every pass of the collectors starts several of them. A program that
// has gone since shows as a failed start.
Result<std::string> LookPathOnce(const std::string& name) {
  if (name.find('/') != std::string::npos) return LookPath(name);
  static std::mutex mu;  // guards the two below
  static std::string forPath;
  static std::map<std::string, std::string> found;
  const char* p = std::getenv("PATH");
  std::string path = p ? p : "";
  std::lock_guard lock(mu);
  if (forPath != path) {
    found.clear();
    forPath = std::move(path);
  }
  if (auto it = found.find(name); it != found.end()) return it->second;
  auto r = LookPath(name);
  if (r.ok()) found.emplace(name, r.value());
  return r;
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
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
  auto found = LookPathOnce("sh");
  c->path_ = found.ok() ? found.value() : "sh";
  if (!found.ok()) c->lookup_error_ = found.status().message();
  c->argv_ = {"sh", "-c", line};
  return c;
}

std::shared_ptr<Command> Command::Program(const std::string& path, std::vector<std::string> args) {
  std::shared_ptr<Command> c(new Command());
  auto found = LookPathOnce(path);
  c->path_ = found.ok() ? found.value() : path;
  if (!found.ok()) c->lookup_error_ = found.status().message();
  c->argv_ = {path};
  c->argv_.insert(c->argv_.end(), args.begin(), args.end());
  return c;
}

std::shared_ptr<Command> Command::Descriptor(int fd, const std::string& path, std::vector<std::string> args) {
  std::shared_ptr<Command> c(new Command());
  c->path_ = path;
  c->program_fd_ = fd;
  if (fd < 0) c->lookup_error_ = fmt::format("exec: \"{}\": no open descriptor", path);
  c->argv_ = {path};
  c->argv_.insert(c->argv_.end(), args.begin(), args.end());
  return c;
}

Command::~Command() {
  if (started_ && !done_) LeaveBehind();
  CloseFd(fds_[0]);
  CloseFd(fds_[1]);
  CloseFd(pidfd_);
}

void Command::Finish(Status outcome) {
  // Refused, or ended by the stop's signals: the stop's doing, not the command's.
  if (!outcome.ok() && !outcome.IsStopping() && common::Stopping()) outcome = Status::Stopping(outcome.message());
  outcome_ = std::move(outcome);
  done_ = true;
  CloseFd(fds_[0]);
  CloseFd(fds_[1]);
  CloseFd(pidfd_);
}

void Command::Start() {
  if (started_) return;
  started_ = true;
  Leftovers().ReapEnded();
  if (!lookup_error_.empty()) return Finish(Status::Error(lookup_error_));
  if (common::Stopping()) return Finish(Status::Stopping(fmt::format("fork/exec {}: the agent is stopping", path_)));

  int out[2] = {-1, -1}, err[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0) return Finish(common::ErrnoStatus("pipe", path_));
  if (capture_stderr_ && ::pipe2(err, O_CLOEXEC) != 0) {
    Status st = common::ErrnoStatus("pipe", path_);
    ::close(out[0]);
    ::close(out[1]);
    return Finish(st);
  }

  // Held above every number the child's actions write to, so that no action overwrites it
  // before it is placed and its placing always makes a new descriptor, open across the exec.
  int program = -1;
  if (program_fd_ >= 0 && (program = ::fcntl(program_fd_, F_DUPFD_CLOEXEC, kProgramFd + 1)) < 0) {
    Status st = common::ErrnoStatus("dup", path_);
    for (int fd : {out[0], out[1], err[0], err[1]})
      if (fd >= 0) ::close(fd);
    return Finish(st);
  }

  const int null = DevNull();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (null >= 0)
    posix_spawn_file_actions_adddup2(&fa, null, 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  if (capture_stderr_)
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  else if (null >= 0)
    posix_spawn_file_actions_adddup2(&fa, null, 2);
  else
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (program >= 0) posix_spawn_file_actions_adddup2(&fa, program, kProgramFd);
  posix_spawn_file_actions_addclosefrom_np(&fa, program >= 0 ? kProgramFd + 1 : 3);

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
  argv.reserve(argv_.size() + 1);
  for (auto& a : argv_) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const std::string exe = program >= 0 ? fmt::format("/proc/self/fd/{}", kProgramFd) : path_;
  StartInFlight inFlight;  // until registered below
  int rc = ::posix_spawn(&pid, exe.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (program >= 0) ::close(program);
  ::close(out[1]);
  if (err[1] >= 0) ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    if (err[0] >= 0) ::close(err[0]);
    return Finish(Status::Error(fmt::format("fork/exec {}: {}", path_, std::strerror(rc))));
  }
  pid_ = pid;
  pidfd_ = PidFd(pid);
  fds_[0] = out[0];
  fds_[1] = err[0];
  for (int fd : fds_)
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  if (!Register(pid)) {
    // A stop began while this one started: it must not outlive the agent either.
    ::kill(-pid, SIGKILL);
    LeaveBehind();
    outcome_ = Status::Stopping(fmt::format("fork/exec {}: the agent is stopping", path_));
  }
}

void Command::Keep(std::string& into, const char* data, size_t n) const {
  n = std::min(n, output_cap_ - std::min(output_cap_, into.size()));
  if (into.size() + n > into.capacity()) {
    // Doubling, but never past the cap: the string's own growth doubles whatever is asked of it
    // and would leave up to twice the cap behind. An empty string reserves exactly.
    std::string bigger;
    bigger.reserve(std::min(std::max(into.capacity() * 2, into.size() + n), output_cap_));
    bigger.append(into);
    into.swap(bigger);
  }
  into.append(data, n);
}

void Command::DrainAndClose() {
  char buf[65536];
  for (int i = 0; i < 2; ++i) {
    std::string& into = i == 0 ? out_ : err_;
    // What the pipe holds now, and not what a leftover goes on writing: a few pipes' worth.
    for (int reads = 0; fds_[i] >= 0 && reads < 64; ++reads) {
      ssize_t k = ::read(fds_[i], buf, sizeof buf);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) break;
      Keep(into, buf, static_cast<size_t>(k));
    }
    CloseFd(fds_[i]);
  }
}

void Command::LeaveBehind() {
  CloseFd(fds_[0]);
  CloseFd(fds_[1]);
  Leftovers().Add(pid_, pidfd_);
  pidfd_ = -1;
  done_ = true;
}

std::optional<Status> Command::WaitUntil(Clock::time_point deadline) {
  if (done_) return outcome_;
  if (!started_) return Status::Error("exec: not started");
  char buf[65536];
  bool reaped = false;
  int status = 0;
  Clock::time_point graceEnd{};
  for (;;) {
    pollfd fds[3];
    int n = 0;
    int pidAt = -1, pipeAt[2] = {-1, -1};
    if (!reaped && pidfd_ >= 0) {
      pidAt = n;
      fds[n++] = {pidfd_, POLLIN, 0};
    }
    for (int i = 0; i < 2; ++i) {
      if (fds_[i] < 0) continue;
      pipeAt[i] = n;
      fds[n++] = {fds_[i], POLLIN, 0};
    }
    if (reaped && n == 0) break;  // ended, and its output is all read

    const Clock::time_point now = Clock::now();
    const Clock::time_point until = reaped ? graceEnd : deadline;
    if (now >= until) {
      if (reaped) break;  // leftovers hold the pipes: what they write later is not ours
      return std::nullopt;
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    // Without a pidfd the end shows only by asking for it.
    if (!reaped && pidfd_ < 0) left = std::min<decltype(left)>(left, 20);
    int timeout = static_cast<int>(std::min<decltype(left)>(left, 1 << 30));
    int ready = n > 0 ? ::poll(fds, n, timeout) : ::poll(nullptr, 0, timeout);
    if (ready < 0 && errno != EINTR) {
      // Nothing to wait on any more: collect the status the blocking way.
      int st = 0;
      pid_t r;
      do {
        r = ::waitpid(pid_, &st, 0);
      } while (r < 0 && errno == EINTR);
      if (r < 0 && TakeSwept(pid_, &st)) r = pid_;
      Unregister(pid_);
      Finish(r < 0 ? common::ErrnoStatus("wait", std::to_string(pid_)) : OutcomeOf(st));
      return outcome_;
    }
    for (int i = 0; i < 2; ++i) {
      if (pipeAt[i] < 0 || !(fds[pipeAt[i]].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t k = ::read(fds_[i], buf, sizeof buf);
      if (k > 0) {
        Keep(i == 0 ? out_ : err_, buf, static_cast<size_t>(k));
      } else if (k == 0 || (errno != EINTR && errno != EAGAIN)) {
        CloseFd(fds_[i]);
      }
    }
    if (!reaped && (pidAt < 0 || (fds[pidAt].revents & (POLLIN | POLLHUP | POLLERR)))) {
      if (ReapNoWait(pid_, &status)) {
        reaped = true;
        graceEnd = Clock::now() + kOutputGrace;
        Unregister(pid_);
        CloseFd(pidfd_);
      }
    }
  }
  Finish(status == -1 ? Status::Error(fmt::format("wait {}: no such child", pid_)) : OutcomeOf(status));
  return outcome_;
}

Status Command::Wait() { return *WaitUntil(Clock::time_point::max()); }

RunResult CmdRunWithTimeout(const std::shared_ptr<Command>& cmd, std::chrono::nanoseconds timeout, int jobid) {
  const auto now = Clock::now();
  const auto deadline = timeout >= Clock::time_point::max() - now ? Clock::time_point::max() : now + timeout;
  if (auto outcome = cmd->WaitUntil(deadline)) return {*outcome, false};
  cvlog::WARNF("[plugins][CmdRunWithTimeout] timeout, process:{} will be killed,jobid:{}", cvlog::PeerText(cmd->path()),
               jobid);
  pid_t pid = cmd->pid();
  Status killed;
  // A group id of 0 or 1 would reach the agent's own group or every process: never send it.
  if (pid <= 1) {
    killed = Status::Error(fmt::format("refusing to signal process group {}", pid));
  } else if (::kill(-pid, SIGKILL) != 0) {
    killed = common::ErrnoStatus("kill", std::to_string(-pid));
  }
  if (!killed.ok())
    cvlog::ERRORF("[plugins][CmdRunWithTimeout] kill process:{} failed, error:{},jobid:{}", cvlog::PeerText(cmd->path()),
                  killed.message(), jobid);
  // What it wrote before the kill is the caller's; the process itself goes to the reaper.
  cmd->DrainAndClose();
  cmd->LeaveBehind();
  return {killed, true};
}

void StopCommands(std::chrono::milliseconds grace) {
  std::vector<pid_t> groups;
  {
    std::lock_guard lock(Reg().mu);
    common::BeginStop();  // set already when the process stops; a step on its own sets it here
    groups.assign(Reg().live.begin(), Reg().live.end());
  }
  for (pid_t g : groups)
    if (g > 1) ::kill(-g, SIGTERM);
  {
    std::unique_lock lock(Reg().mu);
    Reg().emptied.wait_for(lock, grace, [] { return Reg().live.empty(); });
  }
  // Members that outlived their leader or ignored the request go the hard way.
  for (pid_t g : groups)
    if (g > 1) ::kill(-g, SIGKILL);
}

size_t LiveCommands() {
  std::lock_guard lock(Reg().mu);
  return Reg().live.size();
}

}  // namespace agent::sys
