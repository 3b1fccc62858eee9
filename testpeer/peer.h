// A stand-in for the transfer and heartbeat servers: one gRPC server on a loopback address that
// serves Transfer and HeartBeater, answers as scripted (failures, delays, answer fields) and
// records what it received. Tests drive the agent against it; the agent-test-peer program runs
// it for a local run. Every public member is safe to call from any thread while calls arrive.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/status.h"
#include "tarvik3.grpc.pb.h"

namespace agent::testpeer {

enum class Service { kTransfer, kHeartBeater };

enum class Method {
  kUpdate,
  kStringUpdate,
  kKernelLogConf,
  kHeartbeatAlive,
  kMinePlugins,
  kMonitorItems,
  kReportVersion,
  kAgentUpdate,
  kSnmpAgentPlugins,
  kIPMITargets,
};
inline constexpr int kMethodCount = 10;

// The method's name as in its path ("Update", "HeartbeatAlive", ...).
const char* MethodName(Method m);
Service ServiceOf(Method m);

// True for a dotted IPv4 literal inside 127.0.0.0/8, the only addresses the peer serves on.
bool IsLoopbackV4(const std::string& host);

// The fields of a Transfer answer (Update and StringUpdate alike); SessionId is always echoed.
struct TransferAnswer {
  static constexpr int64_t kAllPoints = -1;  // as many as the batch holds
  std::optional<int64_t> total;              // unset: the number of points in the batch
  int64_t invalid = 0;                       // or kAllPoints
  int64_t latency = 0;
  std::string message = "ok";
};

// One received call, as recorded.
struct Call {
  Method method;
  std::string peer;  // the client's address as the runtime reports it, e.g. "ipv4:127.0.0.1:54321"
  std::multimap<std::string, std::string> metadata;
  std::chrono::system_clock::time_point deadline;  // the client's deadline (far future when none)
  std::chrono::steady_clock::time_point received;
  grpc::StatusCode code = grpc::StatusCode::OK;  // what the script answered
  std::shared_ptr<const google::protobuf::Message> request;

  // The request as its concrete type; T must be the method's request type.
  template <class T>
  const T& As() const {
    return static_cast<const T&>(*request);
  }
};

class Peer {
 public:
  struct Options {
    std::string host = "127.0.0.1";  // must lie in 127.0.0.0/8
    int port = 0;                    // 0: a free port chosen by the system
    bool start = true;               // start from the constructor
    // false keeps only the counters (no copies of requests), for load runs.
    bool record = true;
    int max_receive_bytes = 64 * 1024 * 1024;
    // Called for every received call before it is answered, on the serving thread, outside any
    // lock of the peer and concurrently with other calls.
    std::function<void(const Call&, const google::protobuf::Message& request)> observer;
  };

  Peer();
  explicit Peer(Options options);
  ~Peer();  // stops
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Starts serving; after a Stop it listens on the same port again. Fails when the address is
  // outside 127.0.0.0/8 or the port is taken. A running peer stays as it is.
  common::Status Start();
  // Closes the listener and every connection; calls in progress are cut short.
  void Stop();
  bool running() const;
  // What the constructor's Start gave.
  const common::Status& start_status() const { return start_status_; }

  int port() const;             // 0 until the first successful start
  std::string address() const;  // "HOST:PORT"

  // --- Script: takes effect for calls that arrive after the change.
  // Fails calls of the service (or of one method) with code and message, for the next `times`
  // calls or, with times < 0, until cleared. A method's own failure is checked after its service's.
  void SetFailure(Service s, grpc::StatusCode code, std::string message, int times = -1);
  void SetFailure(Method m, grpc::StatusCode code, std::string message, int times = -1);
  void ClearFailure(Service s);
  void ClearFailure(Method m);
  // Holds every answer of the service for d (cut short when the client gives up or on Stop).
  void SetDelay(Service s, std::chrono::milliseconds d);
  void SetTransferAnswer(TransferAnswer answer);
  // Scripted HeartBeater answers, sent as given. Unscripted methods answer an empty success that
  // echoes SessionId (HeartbeatAlive echoes Ip and Count and gives the current time).
  void SetResponse(const tarvik3::KernelLogConfResponse& r);
  void SetResponse(const tarvik3::HeartbeatAliveResponse& r);
  void SetResponse(const tarvik3::AgentPluginsResponse& r);  // MinePlugins
  void SetResponse(const tarvik3::MonitorItemsResponse& r);
  void SetResponse(const tarvik3::ReportVersionResponse& r);
  void SetResponse(const tarvik3::AgentUpdateResponse& r);
  void SetResponse(const tarvik3::SnmpAgentPluginsResponse& r);
  void SetResponse(const tarvik3::IPMITargetsResponse& r);
  // Back to plain successful answers: no failures, delays or scripted answers.
  void ClearScript();

  // --- Recording.
  int64_t CallCount(Method m) const;       // calls received, failed ones included
  int64_t AnsweredCount(Method m) const;   // calls answered with success to a client still waiting
  int64_t ReceivedPoints(Method m) const;  // points in received Update/StringUpdate batches
  int64_t AcceptedPoints(Method m) const;  // points in batches answered with success
  std::vector<Call> Calls() const;          // every recorded call in arrival order
  std::vector<Call> Calls(Method m) const;  // the method's recorded calls in arrival order
  std::vector<tarvik3::TransferRequest> Updates() const;
  // Forgets recorded calls and zeroes the counters; the script stays.
  void Clear();

  // Waits until pred holds, re-checking whenever a call arrives or is answered (and at least every
  // 50 ms, for predicates over other state); false on timeout. pred runs without the peer's lock.
  bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const;
  bool WaitForCalls(Method m, int64_t n, std::chrono::milliseconds timeout) const;
  bool WaitForAcceptedPoints(int64_t n, std::chrono::milliseconds timeout) const;

 private:
  class TransferService;
  class HeartBeaterService;
  struct Failure {
    grpc::StatusCode code;
    std::string message;
    int remaining;  // < 0: until cleared
  };

  template <class Req, class Resp>
  grpc::Status Handle(Method m, grpc::ServerContext* ctx, const Req* req, Resp* resp);
  static std::optional<Failure> TakeFailure(std::optional<Failure>& f);
  void Answer(Method m, const google::protobuf::Message& req, google::protobuf::Message* resp);
  // Waits up to d; false when the client gave up or the peer stops meanwhile.
  bool Hold(grpc::ServerContext* ctx, std::chrono::milliseconds d);

  Options options_;
  common::Status start_status_;

  // server_mu_ serialises Start and Stop and guards the server and its services.
  mutable std::mutex server_mu_;
  std::unique_ptr<TransferService> transfer_;
  std::unique_ptr<HeartBeaterService> heartbeater_;
  std::unique_ptr<grpc::Server> server_;

  // mu_ guards everything below; changed_ is signalled on every arrival and answer and on Stop,
  // stopping_ (which held calls wait on) on Stop only.
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::condition_variable stopping_;
  int port_ = 0;
  bool running_ = false;
  uint64_t stops_ = 0;  // raised by every Stop, so that held calls of an old server let go
  uint64_t generation_ = 0;
  std::optional<Failure> service_failure_[2];
  std::optional<Failure> method_failure_[kMethodCount];
  std::chrono::milliseconds delay_[2]{};
  TransferAnswer transfer_answer_;
  std::unique_ptr<google::protobuf::Message> responses_[kMethodCount];
  int64_t calls_[kMethodCount]{};
  int64_t answered_[kMethodCount]{};
  int64_t received_points_[kMethodCount]{};
  int64_t accepted_points_[kMethodCount]{};
  std::vector<Call> records_;
};

}  // namespace agent::testpeer
