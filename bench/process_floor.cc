// process_floor: the least a process can spend that holds what every agent holds for its whole
// life: one gRPC channel connected to a transfer server and one ZooKeeper session with the
// agent's 3-s time-out. It connects both, prints "ready", then does nothing until a signal ends
// it. process_bench measures it beside the agent as the floor of the two libraries' own cost.
#include <grpcpp/grpcpp.h>
#include <signal.h>

#define THREADED
#include <zookeeper/zookeeper.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

constexpr int kSessionTimeoutMs = 3000;  // what the agent's name service asks for

bool Loopback(const std::string& hostPort) { return hostPort.rfind("127.", 0) == 0; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || !Loopback(argv[1]) || !Loopback(argv[2])) {
    std::fprintf(stderr, "usage: process_floor 127.x.x.x:GRPC_PORT 127.x.x.x:ZK_PORT\n");
    return 2;
  }
  for (const char* v : {"http_proxy", "https_proxy", "grpc_proxy", "no_grpc_proxy"}) ::unsetenv(v);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  // The channel arguments of the agent's pooled transfer channels.
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(4 * 1024 * 1024);
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto channel = grpc::CreateCustomChannel(argv[1], grpc::InsecureChannelCredentials(), args);
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10))) {
    std::fprintf(stderr, "process_floor: no connection to %s\n", argv[1]);
    return 1;
  }

  zoo_set_debug_level(ZOO_LOG_LEVEL_WARN);
  zhandle_t* zh = zookeeper_init(argv[2], nullptr, kSessionTimeoutMs, nullptr, nullptr, ZOO_NO_LOG_CLIENTENV);
  for (int i = 0; zh && i < 100 && zoo_state(zh) != ZOO_CONNECTED_STATE; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (!zh || zoo_state(zh) != ZOO_CONNECTED_STATE) {
    std::fprintf(stderr, "process_floor: no ZooKeeper session at %s\n", argv[2]);
    return 1;
  }

  std::printf("ready\n");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  zookeeper_close(zh);
  return 0;
}
