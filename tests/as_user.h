// A child process that runs as another user, for what a local caller without privileges can do.
#pragma once

#include <grp.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

namespace agent::testing {

// The unprivileged user the tests act as.
inline constexpr uid_t kNobodyUid = 65534;

// Forks; the child drops to uid (its group the same number, no supplementary groups), runs fn and
// ends with fn's result as its exit status, or with 125 when it could not drop. fn runs in the
// fork of a threaded process: system calls on memory made before the fork, nothing else.
class AsUser {
 public:
  AsUser(uid_t uid, const std::function<int()>& fn) {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0 ||
          ::geteuid() != uid)
        ::_exit(125);
      ::_exit(fn());
    }
  }
  ~AsUser() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  AsUser(const AsUser&) = delete;
  AsUser& operator=(const AsUser&) = delete;

  bool started() const { return pid_ > 0; }
  // The child's exit status, waiting at most limit; -1 when it was killed, or had not ended in
  // time and is killed now.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    if (pid_ <= 0 || reaped_) return -1;
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) break;
      if (r < 0 || std::chrono::steady_clock::now() > end) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        reaped_ = true;
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

}  // namespace agent::testing
