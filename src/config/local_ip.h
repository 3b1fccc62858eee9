// Finding the host's own address when the configuration names none, so that one file serves a
// whole fleet: a private IPv4 address the SSH server is told to listen on, else the local end of
// a TCP connection to a ZooKeeper server, which is the address the host reaches its monitoring
// infrastructure from. Start-up runs it once, and once more 600 s later.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/status.h"
#include "config/config.h"

namespace agent::config {

inline constexpr const char* kSshdConfig = "/etc/ssh/sshd_config";
inline constexpr int kLocalIpTries = 10;

// What the discovery works with; production takes the defaults, tests make the waits short.
struct LocalIpEnv {
  ConfigHolder* cfg = &Holder();
  std::string sshd_config = kSshdConfig;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds pause{std::chrono::seconds(6)};  // after every failed try
  std::chrono::milliseconds repeat_after{std::chrono::seconds(600)};
  // Ends the process when the discovery finds nothing, in either form; tests hand in one that
  // records it.
  std::function<void(int status)> exit;  // empty: common::Exit, after the stop's steps
};

// The defaults, with the test parameters of the agent binary taken from the environment:
// AGENT_TEST_SSHD_CONFIG (a path), AGENT_TEST_DISCOVERY_PAUSE_MS, AGENT_TEST_DISCOVERY_CONNECT_MS
// and AGENT_TEST_DISCOVERY_REPEAT_MS (milliseconds).
LocalIpEnv LocalIpEnvFromEnvironment();

// True when start-up must discover the address: `ip` is empty or holds no dotted quad.
bool NeedsLocalIp(std::string_view ip);

// An address in its 16-byte form; an IPv4 address is held IPv4-mapped (::ffff:a.b.c.d).
using IpAddr = in6_addr;
// A dotted IPv4 or an IPv6 text without port, brackets or zone; none when it is neither.
std::optional<IpAddr> ParseIP(std::string_view text);

// True for a private IPv4 address (10/8, 172.16/12, 192.168/16), IPv4-mapped ones included;
// never for loopback, link-local or an address that did not parse.
bool isPriviteIP(const std::optional<IpAddr>& ip);
// True when addr may serve as the host's address: not "0.0.0.0", "::" or empty, and private.
bool checkAddr(std::string_view addr);

// The address of the first "ListenAddress <addr>" line of the text (lines trimmed of blanks,
// split at every single blank into exactly two pieces) that checkAddr accepts.
std::optional<std::string> SSHListenAddr(std::string_view sshdConfig);
// The same from the file, read whole; an unreadable file is logged and gives none.
std::optional<std::string> getSSHAddr(const std::string& path = kSshdConfig);

// The local address of a TCP connection to entry ("host:port", "[v6]:port"), connected within
// timeout and closed again: the address itself, for IPv6 too.
common::Result<std::string> LocalAddrTowards(const std::string& entry, std::chrono::milliseconds timeout);

// The discovery. flag true is the start-up form, which writes its success on the console; false
// is the repeat form, which writes it to the log file. When nothing gives an address, either form
// ends the process with status 1 through env.exit (the repeat also logs the failure). Sets `ip`
// through the holder and returns true when an address was found; false when stopped or, with an
// env.exit that returns, when nothing gave one.
bool InitLocalIp(bool flag, const LocalIpEnv& env = {}, std::stop_token stop = {});

// The start-up step: when `ip` needs discovering, announces it on the console, runs the start-up
// form and starts the task that runs the repeat form once, env.repeat_after later.
void ResolveLocalIp(const LocalIpEnv& env);

}  // namespace agent::config
