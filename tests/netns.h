// A network namespace of the test's own, for addresses the host must not be given: a thread
// leaves the process's namespace for a new one, brings its loopback device up with the
// addresses wanted, and runs the test's body. Sockets that the body opens, and processes that it
// starts, live in that namespace; nothing of it reaches any network outside.
#pragma once

#include <sched.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "process.h"

namespace agent::testing {

// Runs body inside a new network namespace whose lo is up and carries `addresses` (each an
// "a.b.c.d/32"). Gives why no namespace could be had (the body did not run), or "" after the
// body ran.
inline std::string InNetNamespace(const std::vector<std::string>& addresses, const std::function<void()>& body) {
  std::string refused;
  std::thread t([&] {
    // Only this thread moves; the rest of the test process stays where it is.
    if (::unshare(CLONE_NEWNET) != 0) {
      refused = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
      return;
    }
    std::vector<std::vector<std::string>> setup = {{"/bin/ip", "link", "set", "lo", "up"}};
    for (const auto& a : addresses) setup.push_back({"/bin/ip", "addr", "add", a, "dev", "lo"});
    for (const auto& cmd : setup) {
      Process p(cmd);
      if (int st = p.ExitStatus(); st != 0) {
        refused = "ip " + cmd[1] + " " + cmd[2] + " " + cmd[3] + ": status " + std::to_string(st) + ": " + p.err();
        return;
      }
    }
    body();
  });
  t.join();
  return refused;
}

}  // namespace agent::testing
