// The bare-metal relay: a second listener on the internal link to the attached mini host, which
// has no way of its own to the monitoring servers. It forwards the mini host's uploads to the
// transfer servers and its alive signal, watched-list and kernel-log rule requests to this host's
// heartbeat server, each under an identity made from the agent's own ip. Its router is its own:
// none of the local API's routes (the profiling ones included) are served on it, and it answers
// only peers on the mini host's link, since anyone else who reaches the address must not speak
// under this host's identity. What it relays never changes the agent's own state.
#pragma once

#include <stop_token>
#include <string>

#include "common/status.h"
#include "config/config.h"
#include "http/server.h"

namespace agent::http {

// The agent's side of the internal link, and the link itself.
inline constexpr const char* kRelayHost = "192.168.101.1";
inline constexpr const char* kRelayPeers = "192.168.101.0/24";

// What the relay works with; production takes the defaults, tests a loopback address and subnet.
struct RelayEnv {
  config::ConfigHolder* cfg = &config::Holder();
  std::string host = kRelayHost;
  // The peers answered, as an IPv4 network "a.b.c.d/bits"; every other peer gets 404 as its
  // connection comes in, with nothing of it read, and the connection closed.
  std::string peers = kRelayPeers;
  // Those of the local API's host listener: a peer of the link must not hold memory or threads
  // any longer than a peer of the host address can.
  HttpLimits limits = DefaultLimits(ListenerKind::kHost);
};

// The relay's router: GET "/host" (the agent's ip as a JSON string), POST "/upload", "/heartbeat",
// "/process" and "/klog", for the peers of env.peers only. Fails on a peers text that is no
// IPv4 network.
common::Result<std::shared_ptr<Router>> BuildRelayRouter(const RelayEnv& env);

// Serves the relay on env.host and `http.listen_port` on the calling task until stop (ok) or
// until listening or serving fails. A failure is logged as "[http][startHttp4BareMetal] http
// server listen <address> failed, err: <error>" and returned; the relay is not started again.
common::Status startHttp4BareMetal(const RelayEnv& env, std::stop_token stop = {});

}  // namespace agent::http
