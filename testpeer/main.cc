// agent-test-peer: serves Transfer and HeartBeater on a loopback address, answers every call with
// a plain success and prints one line per call, so that a local run of the agent shows what it
// would deliver to its servers.
#include <fmt/format.h>
#include <signal.h>

#include <zookeeper/zookeeper.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qarn.55000.56000.pb.h"

#include "testpeer/peer.h"

namespace {

using agent::testpeer::Call;
using agent::testpeer::Method;

constexpr const char* kUsage =
    "usage: agent-test-peer [--listen 127.0.0.1:PORT] [--zk 127.0.0.1:PORT --register PATH...]\n"
    "Serves the Transfer and HeartBeater services on a loopback address (default 127.0.0.1:0, a\n"
    "free port), answers every call with success and prints one line per call. Stop with Ctrl-C.\n"
    "With --zk, registers itself under each --register path of that ZooKeeper server (an\n"
    "ephemeral child that holds its address), so an agent finds it through its name service.\n";

std::mutex out_mu;

void PrintLine(const std::string& line) {
  std::lock_guard<std::mutex> l(out_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string Who(const std::string& ip, const std::string& session) {
  return fmt::format("from {} session {}", ip.empty() ? "(no ip)" : ip, session.empty() ? "(none)" : session);
}

std::string Describe(const Call& c, const google::protobuf::Message& msg) {
  const char* name = agent::testpeer::MethodName(c.method);
  switch (c.method) {
    case Method::kUpdate: {
      const auto& r = static_cast<const tarvik3::TransferRequest&>(msg);
      std::string line = fmt::format("{} {}: {} points", name, Who(r.ip(), r.sessionid()), r.metricvalues_size());
      if (r.metricvalues_size() > 0) {
        const auto& p = r.metricvalues(0);
        line += fmt::format(", first: metric={} endpoint={}", p.metric(), p.endpoint());
        if (!p.tags().empty()) line += fmt::format(" tags=[{}]", p.tags());
        line += fmt::format(" value={} timestamp={} frequency={}", p.value(), p.timestamp(), p.frequency());
        if (!p.metrictype().empty()) line += fmt::format(" type={}", p.metrictype());
      }
      return line;
    }
    case Method::kStringUpdate: {
      const auto& r = static_cast<const tarvik3::TransferStringRequest&>(msg);
      std::string line = fmt::format("{} {}: {} points", name, Who(r.ip(), r.sessionid()), r.metricvalues_size());
      if (r.metricvalues_size() > 0) {
        const auto& p = r.metricvalues(0);
        line += fmt::format(", first: metric={} endpoint={}", p.metric(), p.endpoint());
        if (!p.tags().empty()) line += fmt::format(" tags=[{}]", p.tags());
        line += fmt::format(" value=\"{}\" timestamp={}", p.value(), p.timestamp());
      }
      return line;
    }
    case Method::kKernelLogConf: {
      const auto& r = static_cast<const tarvik3::KernelLogConfRequest&>(msg);
      return fmt::format("{} {}: timestamp={}, answered no rules", name, Who(r.ip(), r.sessionid()), r.timestamp());
    }
    case Method::kHeartbeatAlive: {
      const auto& r = static_cast<const tarvik3::HeartbeatAliveRequest&>(msg);
      return fmt::format("{} {}: count={} timestamp={}", name, Who(r.ip(), r.sessionid()), r.count(), r.timestamp());
    }
    case Method::kMinePlugins: {
      const auto& r = static_cast<const tarvik3::AgentHeartbeatRequest&>(msg);
      return fmt::format("{} {}: version={}, answered no plugins", name, Who(r.ip(), r.sessionid()), r.agentversion());
    }
    case Method::kMonitorItems: {
      const auto& r = static_cast<const tarvik3::MonitorItemsRequest&>(msg);
      return fmt::format("{} {}: answered no items", name, Who(r.ip(), r.sessionid()));
    }
    case Method::kReportVersion: {
      const auto& r = static_cast<const tarvik3::ReportVersionRequest&>(msg);
      return fmt::format("{} {}: version={}", name, Who(r.ip(), r.sessionid()), r.version());
    }
    case Method::kAgentUpdate: {
      const auto& r = static_cast<const tarvik3::AgentUpdateRequest&>(msg);
      return fmt::format("{} {}: answered no update", name, Who(r.ip(), r.sessionid()));
    }
    case Method::kSnmpAgentPlugins: {
      const auto& r = static_cast<const tarvik3::SnmpAgentPluginsRequest&>(msg);
      return fmt::format("{} {}: {} addresses, answered no plugins", name, Who(r.ip(), r.sessionid()), r.iplist_size());
    }
    case Method::kIPMITargets: {
      const auto& r = static_cast<const tarvik3::IPMITargetsRequest&>(msg);
      return fmt::format("{} {}: {} addresses, answered no targets", name, Who(r.ip(), r.sessionid()), r.iplist_size());
    }
  }
  return name;
}

// "HOST:PORT" with a numeric port; false when it is not of that form.
bool SplitHostPort(const std::string& addr, std::string* host, int* port) {
  const auto colon = addr.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == addr.size() || addr.size() - colon > 6) return false;
  int p = 0;
  for (size_t i = colon + 1; i < addr.size(); ++i) {
    if (addr[i] < '0' || addr[i] > '9') return false;
    p = p * 10 + (addr[i] - '0');
  }
  if (p > 65535) return false;
  *host = addr.substr(0, colon);
  *port = p;
  return true;
}

// Registers the peer as an instance under each path: parents are made as plain nodes, the
// instance as an ephemeral child that goes away with this process's session.
zhandle_t* Register(const std::string& zk, const std::vector<std::string>& paths, const std::string& host, int port) {
  zoo_set_debug_level(ZOO_LOG_LEVEL_ERROR);
  zhandle_t* zh = zookeeper_init(zk.c_str(), nullptr, 10000, nullptr, nullptr, ZOO_NO_LOG_CLIENTENV);
  if (!zh) return nullptr;
  for (int i = 0; i < 100 && zoo_state(zh) != ZOO_CONNECTED_STATE; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (zoo_state(zh) != ZOO_CONNECTED_STATE) {
    zookeeper_close(zh);
    return nullptr;
  }
  orvane::qarn::NameNodeContent c;
  c.set_ip(host);
  c.set_port(static_cast<uint32_t>(port));
  std::string data = c.SerializeAsString();
  for (const auto& path : paths) {
    for (size_t p = 1; p <= path.size(); ++p) {
      if (p < path.size() && path[p] != '/') continue;
      zoo_create(zh, path.substr(0, p).c_str(), nullptr, -1, &ZOO_OPEN_ACL_UNSAFE, 0, nullptr, 0);
    }
    std::string node = path + "/peer-" + std::to_string(port);
    int rc = zoo_create(zh, node.c_str(), data.data(), static_cast<int>(data.size()), &ZOO_OPEN_ACL_UNSAFE,
                        ZOO_EPHEMERAL, nullptr, 0);
    if (rc != ZOK && rc != ZNODEEXISTS) {
      std::fprintf(stderr, "agent-test-peer: register %s: %s\n", node.c_str(), zerror(rc));
      zookeeper_close(zh);
      return nullptr;
    }
    PrintLine("registered " + node);
  }
  return zh;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:0";
  std::string zk;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help" || arg == "-help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if ((arg == "--listen" || arg == "-listen") && i + 1 < argc) {
      listen = argv[++i];
    } else if (arg.rfind("--listen=", 0) == 0) {
      listen = arg.substr(9);
    } else if (arg.rfind("-listen=", 0) == 0) {
      listen = arg.substr(8);
    } else if (arg == "--zk" && i + 1 < argc) {
      zk = argv[++i];
    } else if (arg == "--register" && i + 1 < argc) {
      paths.push_back(argv[++i]);
    } else {
      std::fprintf(stderr, "agent-test-peer: unknown argument %s\n%s", arg.c_str(), kUsage);
      return 2;
    }
  }

  agent::testpeer::Peer::Options opts;
  if (!SplitHostPort(listen, &opts.host, &opts.port)) {
    std::fprintf(stderr, "agent-test-peer: listen address %s is not HOST:PORT\n%s", listen.c_str(), kUsage);
    return 2;
  }
  if (!agent::testpeer::IsLoopbackV4(opts.host)) {
    std::fprintf(stderr, "agent-test-peer: refusing to listen on %s: only 127.0.0.0/8 is allowed\n", listen.c_str());
    return 2;
  }

  // The stop signals are taken by sigwait below; every thread the server starts inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // A reader that goes away must not take the peer with it.
  signal(SIGPIPE, SIG_IGN);

  // Only counters are kept: a peer left running for hours must not grow.
  opts.record = false;
  opts.observer = [](const Call& c, const google::protobuf::Message& msg) { PrintLine(Describe(c, msg)); };
  agent::testpeer::Peer peer(opts);
  if (!peer.start_status().ok()) {
    std::fprintf(stderr, "agent-test-peer: %s\n", peer.start_status().message().c_str());
    return 1;
  }
  PrintLine("listening on " + peer.address());
  zhandle_t* zh = nullptr;
  if (!zk.empty() && !paths.empty()) {
    std::string zkHost;
    int zkPort = 0;
    if (!SplitHostPort(zk, &zkHost, &zkPort) || !agent::testpeer::IsLoopbackV4(zkHost)) {
      std::fprintf(stderr, "agent-test-peer: --zk must be a 127.0.0.0/8 HOST:PORT\n");
      return 2;
    }
    zh = Register(zk, paths, opts.host, peer.port());
    if (!zh) {
      std::fprintf(stderr, "agent-test-peer: cannot register in ZooKeeper at %s\n", zk.c_str());
      return 1;
    }
  }

  int sig = 0;
  sigwait(&stop_signals, &sig);
  if (zh) zookeeper_close(zh);
  peer.Stop();
  return 0;
}
