// agent-test-peer: serves Transfer and HeartBeater on a loopback address, answers every call with
// a plain success and prints one line per call, so that a local run of the agent shows what it
// would deliver to its servers.
#include <fmt/format.h>
#include <signal.h>

#include <zookeeper/zookeeper.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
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
    "ephemeral child that holds its address, made again when the session expires), so an agent\n"
    "finds it through its name service.\n";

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

// Keeps the peer registered as an instance under each path: parents are made as plain nodes, the
// instance as an ephemeral child that holds the peer's address and lives as long as the session.
// When the server expires the session (the peer stopped or stalled past its time-out), the
// children go with it and a new session makes them again.
class Registration {
 public:
  Registration(std::string zk, std::vector<std::string> paths, const std::string& host, int port)
      : zk_(std::move(zk)), paths_(std::move(paths)), suffix_("/peer-" + std::to_string(port)) {
    orvane::qarn::NameNodeContent c;
    c.set_ip(host);
    c.set_port(static_cast<uint32_t>(port));
    data_ = c.SerializeAsString();
  }
  // Closing the session removes the nodes at once.
  ~Registration() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (keeper_.joinable()) keeper_.join();
    if (zh_) zookeeper_close(zh_);
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

  // Registers once, then keeps the registration on a thread of its own; false when the first
  // registration fails.
  bool Start() {
    if (!Register()) return false;
    keeper_ = std::thread([this] { Keep(); });
    return true;
  }

 private:
  static constexpr int kSessionTimeoutMs = 10000;  // asked for; the server bounds what it grants

  // Runs on the client's thread: a synchronous call here would deadlock, so it only signals.
  static void OnEvent(zhandle_t*, int, int, const char*, void* ctx) {
    auto* self = static_cast<Registration*>(ctx);
    {
      std::lock_guard<std::mutex> l(self->mu_);
      ++self->events_;
    }
    self->cv_.notify_all();
  }

  // Waits for the next session event or at most `d`; false once stopping.
  bool Pause(uint64_t& seen, std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait_for(l, d, [&] { return stop_ || events_ != seen; });
    seen = events_;
    return !stop_;
  }

  // A new session with every node made; zh_ holds it on success, nothing is left open otherwise.
  bool Register() {
    zhandle_t* zh = zookeeper_init(zk_.c_str(), &Registration::OnEvent, kSessionTimeoutMs, nullptr, this,
                                   ZOO_NO_LOG_CLIENTENV);
    if (!zh) {
      std::fprintf(stderr, "agent-test-peer: cannot open a ZooKeeper session to %s\n", zk_.c_str());
      return false;
    }
    uint64_t seen = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (zoo_state(zh) != ZOO_CONNECTED_STATE && std::chrono::steady_clock::now() < until &&
           Pause(seen, std::chrono::milliseconds(100))) {
    }
    if (zoo_state(zh) != ZOO_CONNECTED_STATE) {
      std::fprintf(stderr, "agent-test-peer: no ZooKeeper session with %s\n", zk_.c_str());
      zookeeper_close(zh);
      return false;
    }
    for (const auto& path : paths_) {
      for (size_t p = 1; p <= path.size(); ++p) {
        if (p < path.size() && path[p] != '/') continue;
        zoo_create(zh, path.substr(0, p).c_str(), nullptr, -1, &ZOO_OPEN_ACL_UNSAFE, 0, nullptr, 0);
      }
      const std::string node = path + suffix_;
      int rc = zoo_create(zh, node.c_str(), data_.data(), static_cast<int>(data_.size()), &ZOO_OPEN_ACL_UNSAFE,
                          ZOO_EPHEMERAL, nullptr, 0);
      if (rc != ZOK && rc != ZNODEEXISTS) {
        std::fprintf(stderr, "agent-test-peer: register %s: %s\n", node.c_str(), zerror(rc));
        zookeeper_close(zh);
        return false;
      }
      PrintLine("registered " + node);
    }
    zh_ = zh;
    return true;
  }

  // The client reconnects a live session by itself; only an ended one needs a new session. A
  // failed attempt is tried again a second later.
  void Keep() {
    uint64_t seen = 0;
    while (Pause(seen, std::chrono::seconds(1))) {
      if (zh_) {
        const int state = zoo_state(zh_);
        if (state != ZOO_EXPIRED_SESSION_STATE && state != ZOO_AUTH_FAILED_STATE) continue;
        zookeeper_close(zh_);
        zh_ = nullptr;
        PrintLine("ZooKeeper session ended: registering again");
      }
      Register();
    }
  }

  const std::string zk_;
  const std::vector<std::string> paths_;
  const std::string suffix_;
  std::string data_;
  zhandle_t* zh_ = nullptr;  // touched by Start, then by the keeper alone, then by the destructor
  std::thread keeper_;
  std::mutex mu_;  // guards stop_ and events_
  std::condition_variable cv_;
  bool stop_ = false;
  uint64_t events_ = 0;
};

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
  std::unique_ptr<Registration> registration;
  if (!zk.empty() && !paths.empty()) {
    std::string zkHost;
    int zkPort = 0;
    if (!SplitHostPort(zk, &zkHost, &zkPort) || !agent::testpeer::IsLoopbackV4(zkHost)) {
      std::fprintf(stderr, "agent-test-peer: --zk must be a 127.0.0.0/8 HOST:PORT\n");
      return 2;
    }
    zoo_set_debug_level(ZOO_LOG_LEVEL_ERROR);
    registration = std::make_unique<Registration>(zk, paths, opts.host, peer.port());
    if (!registration->Start()) {
      std::fprintf(stderr, "agent-test-peer: cannot register in ZooKeeper at %s\n", zk.c_str());
      return 1;
    }
  }

  int sig = 0;
  sigwait(&stop_signals, &sig);
  registration.reset();
  peer.Stop();
  return 0;
}
