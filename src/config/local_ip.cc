/*
 * Works out the host's own address when the configured `ip` holds none. ResolveLocalIp decides
 * whether discovery is needed and runs InitLocalIp, which first tries the SSH server's
 * ListenAddress lines and then, for each comma-separated `zk` entry, up to kLocalIpTries
 * connections through LocalAddrTowards. LocalAddrTowards resolves the entry, connects without
 * blocking under one deadline and reads the socket's local address. A found address goes to the
 * holder through SetDiscoveredIp; finding none ends the process through env.exit or common::Exit.
 * A background task repeats the discovery once, after env.repeat_after.
 */
#include "config/local_ip.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "common/console.h"
#include "common/file.h"
#include "common/stop.h"
#include "common/task.h"
#include "log/logger.h"

namespace agent::config {

namespace {

using Clock = std::chrono::steady_clock;

// Unset, empty, trailing non-digits or a negative number give none, so the default stays: "250"
// gives 250 ms, while "250ms" and "-5" are ignored.
std::optional<std::chrono::milliseconds> EnvMillis(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  char* end = nullptr;
  long long n = std::strtoll(v, &end, 10);
  if (*end != '\0' || n < 0) return std::nullopt;
  return std::chrono::milliseconds(n);
}

// Splits at every sep, keeping empty pieces: "" gives one empty piece.
std::vector<std::string> SplitAll(std::string_view s, char sep) {
  std::vector<std::string> out;
  for (;;) {
    size_t at = s.find(sep);
    out.emplace_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    // A trailing or doubled separator leaves an empty piece: "a,,b" gives "a", "", "b", and
    // LocalAddrTowards refuses the empty one as a missing address.
    s.remove_prefix(at + 1);
  }
}

// host and port of "host:port" or "[host]:port".
common::Status SplitHostPort(const std::string& entry, std::string& host, std::string& port) {
  if (entry.empty()) return common::Status::Error("dial tcp: missing address");
  // The last colon ends the host, so an IPv6 host needs brackets: "[::1]:2181" gives host "::1"
  // and port "2181".
  size_t colon = entry.rfind(':');
  if (colon == std::string::npos)
    return common::Status::Error(fmt::format("dial tcp: address {}: missing port in address", entry));
  if (entry.front() == '[') {
    size_t close = entry.find(']');
    // The ']' must sit right before the port's colon, so "[::1]x:2181" is refused.
    if (close == std::string::npos || close + 1 != colon)
      return common::Status::Error(fmt::format("dial tcp: address {}: missing ']' or port in address", entry));
    host = entry.substr(1, close - 1);
  } else {
    host = entry.substr(0, colon);
    if (host.find(':') != std::string::npos)
      return common::Status::Error(fmt::format("dial tcp: address {}: too many colons in address", entry));
  }
  port = entry.substr(colon + 1);
  // At most five digits before stoi, so stoi cannot overflow; "65536" passes this test but fails
  // the limit below.
  bool digits = !port.empty() && port.size() <= 5 && std::all_of(port.begin(), port.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
  if (!digits || std::stoi(port) > 65535)
    return common::Status::Error(fmt::format("dial tcp: address {}: invalid port", entry));
  return common::Status::Ok();
}

std::string AddrText(const sockaddr_storage& a) {
  // The buffer starts zeroed, so a family other than IPv4 or IPv6 gives an empty text, which the
  // caller's loop treats as no address found.
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, buf, sizeof buf);
  } else if (a.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, buf, sizeof buf);
  }
  return buf;
}

// Connects fd to addr by deadline; the error text, empty when connected.
std::string Connect(int fd, const addrinfo& ai, Clock::time_point deadline) {
  if (::connect(fd, ai.ai_addr, ai.ai_addrlen) == 0) return "";
  if (errno != EINPROGRESS && errno != EINTR) return fmt::format("connect: {}", std::strerror(errno));
  for (;;) {
    // Rounding up keeps a remainder under one millisecond from counting as expired: 0.4 ms left
    // waits 1 ms.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return "i/o timeout";
    pollfd p{fd, POLLOUT, 0};
    // poll takes an int timeout, so a longer remainder is cut to INT_MAX.
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, INT_MAX)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fmt::format("poll: {}", std::strerror(errno));
    // poll timed out; the next pass finds no time left and returns "i/o timeout".
    if (n == 0) continue;
    int err = 0;
    socklen_t len = sizeof err;
    // SO_ERROR holds the outcome of the pending connect once the socket is writable.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    return err == 0 ? "" : fmt::format("connect: {}", std::strerror(err));
  }
}

// After the stop's steps: the discovery's repeat fails long after the queue exists.
[[noreturn]] void DefaultExit(int status) { common::Exit(status); }

}  // namespace

LocalIpEnv LocalIpEnvFromEnvironment() {
  LocalIpEnv env;
  if (const char* p = std::getenv("AGENT_TEST_SSHD_CONFIG"); p != nullptr && *p != '\0') env.sshd_config = p;
  if (auto ms = EnvMillis("AGENT_TEST_DISCOVERY_PAUSE_MS")) env.pause = *ms;
  if (auto ms = EnvMillis("AGENT_TEST_DISCOVERY_CONNECT_MS")) env.connect_timeout = *ms;
  if (auto ms = EnvMillis("AGENT_TEST_DISCOVERY_REPEAT_MS")) env.repeat_after = *ms;
  return env;
}

bool NeedsLocalIp(std::string_view ip) { return !HasAddressPattern(ip); }

std::optional<IpAddr> ParseIP(std::string_view text) {
  std::string s(text);
  IpAddr a{};
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    a.s6_addr[10] = 0xff;
    a.s6_addr[11] = 0xff;
    std::memcpy(a.s6_addr + 12, &v4, sizeof v4);
    return a;
  }
  if (::inet_pton(AF_INET6, s.c_str(), &a) == 1) return a;
  return std::nullopt;
}

bool isPriviteIP(const std::optional<IpAddr>& ip) {
  // Only an address with an IPv4 form can be private; loopback (127/8) and link-local
  // (169.254/16, 224.0.0/24) IPv4 addresses lie outside the private ranges, and their IPv6
  // forms have no IPv4 form.
  if (!ip || !IN6_IS_ADDR_V4MAPPED(&*ip)) return false;
  const uint8_t* b = ip->s6_addr + 12;
  return b[0] == 10 || (b[0] == 172 && b[1] >= 16 && b[1] <= 31) || (b[0] == 192 && b[1] == 168);
}

bool checkAddr(std::string_view addr) {
  if (addr.empty() || addr == "0.0.0.0" || addr == "::") return false;
  return isPriviteIP(ParseIP(addr));
}

std::optional<std::string> SSHListenAddr(std::string_view sshdConfig) {
  common::LineViews lines(sshdConfig);
  for (std::string_view line; lines.Next(&line);) {
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
    // A prefix test at position 0, case-sensitive; commented "#ListenAddress" lines never match.
    if (line.rfind("ListenAddress", 0) != 0) continue;
    size_t blank = line.find(' ');
    if (blank == std::string_view::npos || line.find(' ', blank + 1) != std::string_view::npos) continue;
    std::string_view addr = line.substr(blank + 1);
    if (checkAddr(addr)) return std::string(addr);
  }
  return std::nullopt;
}

std::optional<std::string> getSSHAddr(const std::string& path) {
  auto text = common::ToString(path);
  if (!text.ok()) {
    cvlog::ERRORF("[config][getSSHAddr] read {} failed:{}\n", path, text.status().message());
    return std::nullopt;
  }
  return SSHListenAddr(text.value());
}

common::Result<std::string> LocalAddrTowards(const std::string& entry, std::chrono::milliseconds timeout) {
  // One deadline covers every resolved address, so timeout bounds the whole call, not each
  // connection.
  const auto deadline = Clock::now() + timeout;
  std::string host, port;
  if (common::Status st = SplitHostPort(entry, host, port); !st.ok()) return st;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  // An empty host, as in ":2181", is passed as null.
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found); rc != 0)
    return common::Status::Error(fmt::format("dial tcp: lookup {}: {}", host, ::gai_strerror(rc)));
  // Stays as the error when resolution succeeds but returns no addresses.
  std::string err = "no address";
  std::string local;
  for (addrinfo* ai = found; ai != nullptr && local.empty(); ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      err = fmt::format("socket: {}", std::strerror(errno));
      continue;
    }
    err = Connect(fd, *ai, deadline);
    if (err.empty()) {
      sockaddr_storage a{};
      socklen_t len = sizeof a;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        local = AddrText(a);
      } else {
        err = fmt::format("getsockname: {}", std::strerror(errno));
      }
    }
    ::close(fd);
    // After a timeout the shared deadline has passed, so later addresses could not connect either.
    if (err == "i/o timeout") break;
  }
  ::freeaddrinfo(found);
  if (!local.empty()) return local;
  return common::Status::Error(fmt::format("dial tcp {}: {}", entry, err));
}

bool InitLocalIp(bool flag, const LocalIpEnv& env, std::stop_token stop) {
  // A usable SSH listen address wins and no ZooKeeper server is contacted.
  if (auto ssh = getSSHAddr(env.sshd_config)) {
    env.cfg->SetDiscoveredIp(*ssh);
    cvlog::INFOF("[INFO][config][InitLocalIp] Get ssh Addr:{}\n", *ssh);
    return true;
  }
  // The snapshot taken here makes the repeat form use `zk` as it stands then, including run-time
  // changes.
  for (const std::string& entry : SplitAll(env.cfg->Get()->Zk, ',')) {
    // By default each entry takes up to 10 tries, each of at most 10 s connecting plus a 6 s
    // pause.
    for (int i = 0; i < kLocalIpTries; ++i) {
      auto local = LocalAddrTowards(entry, env.connect_timeout);
      if (local.ok()) {
        if (flag) {
          CONSOLE("[INFO][config][InitLocalIp] get local ip success: {}", local.value());
        } else {
          cvlog::INFO("[INFO][config][InitLocalIp] get local ip success:", local.value());
        }
        env.cfg->SetDiscoveredIp(local.value());
        return true;
      }
      CONSOLE("[ERROR][config][InitLocalIp] get local addr failed {} dial count: {}", local.status().message(), i);
      // Stopping interrupts the pause and ends the discovery without exiting.
      if (!common::SleepFor(stop, env.pause)) return false;
    }
    CONSOLE("[ERROR][config][InitLocalIp] get local addr failed after 60s,zk= {}", entry);
  }
  CONSOLE("[ERROR][config][InitLocalIp] get local addr failed from all zk in ZkList");
  // No entry confirms the host's address any more: the repeat ends the process as the start-up
  // form does, though the agent has run with an address until now. The log file is in use by
  // then, so the reason goes there too.
  if (!flag) cvlog::ERROR("[ERROR][config][InitLocalIp] get local addr failed from all zk in ZkList");
  if (env.exit) {
    env.exit(1);
  } else {
    DefaultExit(1);
  }
  // Reached only when env.exit returns.
  return false;
}

void ResolveLocalIp(const LocalIpEnv& env) {
  if (!NeedsLocalIp(env.cfg->Get()->Ip)) return;
  CONSOLE("[INFO][main][main] ip is not configured,resolve it");
  // When the start-up form is stopped or its exit returns, no repeat task starts.
  if (!InitLocalIp(true, env)) return;
  // env is copied into the task so that it outlives the caller's object.
  common::Go("InitLocalIp", [env](std::stop_token stop) {
    // The task's stop token reaches the repeat's pauses, so a shutdown interrupts them.
    if (common::SleepFor(stop, env.repeat_after)) InitLocalIp(false, env, stop);
  });
}

}  // namespace agent::config
