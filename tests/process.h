// Runs a program for the tests: output captured through pipes, exit status or signal reported.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace agent::testing {

class Process {
 public:
  // Starts argv[0] with the arguments in `cwd` (empty: the test's own). env: extra "K=V" entries,
  // in place of the test's own of the same names.
  Process(const std::vector<std::string>& argv, const std::string& cwd = "",
          const std::vector<std::string>& env = {}) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      // The agent's own proxies are tested on purpose only.
      if (kv.rfind("http_proxy=", 0) == 0 || kv.rfind("https_proxy=", 0) == 0) continue;
      bool replaced = false;
      for (const auto& extra : env) replaced = replaced || kv.rfind(extra.substr(0, extra.find('=') + 1), 0) == 0;
      if (!replaced) envs.push_back(kv);
    }
    for (const auto& e : env) envs.push_back(e);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
  }
  ~Process() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
  }

  pid_t pid() const { return pid_; }
  void Signal(int sig) { ::kill(pid_, sig); }

  // True once the process catches every one of the signals (it has installed handlers for them).
  bool Catches(std::initializer_list<int> sigs) const { return InMask("SigCgt:", sigs); }
  // True while its main thread blocks every one of them.
  bool Blocks(std::initializer_list<int> sigs) const { return InMask("SigBlk:", sigs); }

  // Reads output until `needle` shows on standard output or the time is up.
  bool WaitForOutput(const std::string& needle, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (out_.find(needle) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !Pump(static_cast<int>(left.count()))) return out_.find(needle) != std::string::npos;
    }
    return true;
  }

  // Waits for the end; the wait status (see WIFEXITED); -1 after the time is up (then killed).
  // Not `reading`: the output stays in the pipes until the end, as a reader that reads nothing
  // leaves it.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(30), bool reading = true) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        while (Pump(0)) {
        }
        return st;
      }
      if (std::chrono::steady_clock::now() > end) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
        reaped_ = true;
        return -1;
      }
      if (reading) {
        Pump(20);
      } else {
        ::usleep(20000);
      }
    }
  }

  // The exit status, or -1 when the process did not exit on its own.
  int ExitStatus(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    int st = Wait(limit);
    return st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  // Fills its standard output and error to the last byte, through write ends of the test's own,
  // as output that a reader which is alive reads no more would; false when that failed.
  bool FillOutput() {
    for (int fd : {out_fd_, err_fd_}) {
      const std::string self = "/proc/self/fd/" + std::to_string(fd);
      const int w = ::open(self.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (w < 0) return false;
      const std::string block(4096, '.');
      while (::write(w, block.data(), block.size()) > 0) {
      }
      while (::write(w, ".", 1) > 0) {
      }
      ::close(w);
    }
    return true;
  }
  // Closes the reading end of its standard error, as a reader that has gone would.
  void CloseErr() {
    if (err_fd_ >= 0) ::close(err_fd_);
    err_fd_ = -1;
  }

 private:
  // Reads what is there; false when both pipes are closed or nothing came within the time.
  bool Pump(int timeout_ms) {
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    int n = ::poll(fds, 2, timeout_ms);
    if (n <= 0) return false;
    bool got = false;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t k = ::read(fds[i].fd, buf, sizeof buf);
      if (k > 0) {
        (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(k));
        got = true;
      }
    }
    return got;
  }

  bool InMask(const std::string& field, std::initializer_list<int> sigs) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(field, 0) != 0) continue;
      unsigned long long mask = std::stoull(line.substr(field.size()), nullptr, 16);
      for (int sig : sigs)
        if (!(mask & (1ULL << (sig - 1)))) return false;
      return true;
    }
    return false;
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  int out_fd_ = -1, err_fd_ = -1;
  std::string out_, err_;
};

// A figure of /proc/<pid>/status, in bytes; -1 when missing.
inline int64_t StatusBytes(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0) return std::stoll(line.substr(key.size() + 1)) * 1024;
  return -1;
}

// Gone, or a zombie: the process has ended, whoever is left to reap it.
// The state letter of /proc/<pid>/stat ('R', 'S', 'T' when stopped, 'Z', ...); '?' when unreadable.
inline char ProcessState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
}

inline bool Ended(pid_t pid) { return ::kill(pid, 0) != 0 || ProcessState(pid) == 'Z'; }

}  // namespace agent::testing
