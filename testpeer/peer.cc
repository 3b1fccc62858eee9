#include "testpeer/peer.h"

#include <arpa/inet.h>

#include <algorithm>
#include <ctime>
#include <type_traits>

namespace agent::testpeer {

using common::Status;

namespace {

constexpr int Index(Method m) { return static_cast<int>(m); }
constexpr int Index(Service s) { return static_cast<int>(s); }

// Requests other than the two transfer types carry no points, so they add 0 to the point counters.
// The two overloads below are chosen over this template for the transfer request types.
template <class Req>
int64_t PointsOf(const Req&) {
  return 0;
}
int64_t PointsOf(const tarvik3::TransferRequest& r) { return r.metricvalues_size(); }
int64_t PointsOf(const tarvik3::TransferStringRequest& r) { return r.metricvalues_size(); }

// Answers of methods nobody scripted: empty successes that a client takes as "nothing to do".
template <class Req, class Resp>
void DefaultAnswer(const Req& req, Resp* resp) {
  resp->set_sessionid(req.sessionid());
}
// HeartbeatAlive echoes the ip and count and stamps the current Unix time in seconds. It does not
// set a session id.
void DefaultAnswer(const tarvik3::HeartbeatAliveRequest& req, tarvik3::HeartbeatAliveResponse* resp) {
  resp->set_ip(req.ip());
  resp->set_count(req.count());
  resp->set_timestamp(static_cast<int64_t>(std::time(nullptr)));
}

template <class Req, class Resp>
void TransferFill(const TransferAnswer& a, const Req& req, Resp* resp) {
  // With 5 points and no total in the answer, total becomes 5. Setting invalid to kAllPoints
  // likewise makes invalid 5, so one answer fits any batch size.
  const int64_t points = req.metricvalues_size();
  resp->set_total(a.total ? *a.total : points);
  resp->set_invalid(a.invalid == TransferAnswer::kAllPoints ? points : a.invalid);
  resp->set_latency(a.latency);
  resp->set_message(a.message);
  resp->set_sessionid(req.sessionid());
}

}  // namespace

const char* MethodName(Method m) {
  switch (m) {
    case Method::kUpdate: return "Update";
    case Method::kStringUpdate: return "StringUpdate";
    case Method::kKernelLogConf: return "KernelLogConf";
    case Method::kHeartbeatAlive: return "HeartbeatAlive";
    case Method::kMinePlugins: return "MinePlugins";
    case Method::kMonitorItems: return "MonitorItems";
    case Method::kReportVersion: return "ReportVersion";
    case Method::kAgentUpdate: return "AgentUpdate";
    case Method::kSnmpAgentPlugins: return "SnmpAgentPlugins";
    case Method::kIPMITargets: return "IPMITargets";
  }
  return "?";
}

// Only Update and StringUpdate belong to Transfer, and every other method belongs to HeartBeater.
// A service-wide failure or delay reaches each method through this mapping.
Service ServiceOf(Method m) {
  return m == Method::kUpdate || m == Method::kStringUpdate ? Service::kTransfer : Service::kHeartBeater;
}

bool IsLoopbackV4(const std::string& host) {
  in_addr a{};
  if (::inet_pton(AF_INET, host.c_str(), &a) != 1) return false;
  return (ntohl(a.s_addr) >> 24) == 127;
}

class Peer::TransferService final : public tarvik3::Transfer::Service {
 public:
  explicit TransferService(Peer* p) : p_(p) {}
  grpc::Status Update(grpc::ServerContext* ctx, const tarvik3::TransferRequest* req,
                      tarvik3::TransferResponse* resp) override {
    return p_->Handle(Method::kUpdate, ctx, req, resp);
  }
  grpc::Status StringUpdate(grpc::ServerContext* ctx, const tarvik3::TransferStringRequest* req,
                            tarvik3::TransferStringResponse* resp) override {
    return p_->Handle(Method::kStringUpdate, ctx, req, resp);
  }

 private:
  Peer* p_;
};

class Peer::HeartBeaterService final : public tarvik3::HeartBeater::Service {
 public:
  explicit HeartBeaterService(Peer* p) : p_(p) {}
  grpc::Status KernelLogConf(grpc::ServerContext* ctx, const tarvik3::KernelLogConfRequest* req,
                             tarvik3::KernelLogConfResponse* resp) override {
    return p_->Handle(Method::kKernelLogConf, ctx, req, resp);
  }
  grpc::Status HeartbeatAlive(grpc::ServerContext* ctx, const tarvik3::HeartbeatAliveRequest* req,
                              tarvik3::HeartbeatAliveResponse* resp) override {
    return p_->Handle(Method::kHeartbeatAlive, ctx, req, resp);
  }
  grpc::Status MinePlugins(grpc::ServerContext* ctx, const tarvik3::AgentHeartbeatRequest* req,
                           tarvik3::AgentPluginsResponse* resp) override {
    return p_->Handle(Method::kMinePlugins, ctx, req, resp);
  }
  grpc::Status MonitorItems(grpc::ServerContext* ctx, const tarvik3::MonitorItemsRequest* req,
                            tarvik3::MonitorItemsResponse* resp) override {
    return p_->Handle(Method::kMonitorItems, ctx, req, resp);
  }
  grpc::Status ReportVersion(grpc::ServerContext* ctx, const tarvik3::ReportVersionRequest* req,
                             tarvik3::ReportVersionResponse* resp) override {
    return p_->Handle(Method::kReportVersion, ctx, req, resp);
  }
  grpc::Status AgentUpdate(grpc::ServerContext* ctx, const tarvik3::AgentUpdateRequest* req,
                           tarvik3::AgentUpdateResponse* resp) override {
    return p_->Handle(Method::kAgentUpdate, ctx, req, resp);
  }
  grpc::Status SnmpAgentPlugins(grpc::ServerContext* ctx, const tarvik3::SnmpAgentPluginsRequest* req,
                                tarvik3::SnmpAgentPluginsResponse* resp) override {
    return p_->Handle(Method::kSnmpAgentPlugins, ctx, req, resp);
  }
  grpc::Status IPMITargets(grpc::ServerContext* ctx, const tarvik3::IPMITargetsRequest* req,
                           tarvik3::IPMITargetsResponse* resp) override {
    return p_->Handle(Method::kIPMITargets, ctx, req, resp);
  }

 private:
  Peer* p_;
};

Peer::Peer() : Peer(Options()) {}

Peer::Peer(Options options) : options_(std::move(options)) {
  // The result of starting is kept in start_status_, since a constructor cannot return it. Callers
  // must check it before use.
  if (options_.start) start_status_ = Start();
}

Peer::~Peer() { Stop(); }

Status Peer::Start() {
  std::lock_guard<std::mutex> sl(server_mu_);
  // A second Start while the server runs returns ok and does not bind again.
  if (server_) return Status::Ok();
  if (!IsLoopbackV4(options_.host))
    return Status::Error("refusing to listen on " + options_.host + ": only 127.0.0.0/8 is served");
  int want;
  {
    std::lock_guard<std::mutex> l(mu_);
    // After a Stop, port_ still holds the port first bound, so a restart listens there again and
    // clients can reconnect. An options_.port of 0 asks for a free port, which only happens on the
    // first start.
    want = port_ != 0 ? port_ : options_.port;
  }
  if (want < 0 || want > 65535) return Status::Error("invalid port " + std::to_string(want));
  const std::string addr = options_.host + ":" + std::to_string(want);

  auto transfer = std::make_unique<TransferService>(this);
  auto heartbeater = std::make_unique<HeartBeaterService>(this);
  grpc::ServerBuilder b;
  int selected = 0;
  b.AddListeningPort(addr, grpc::InsecureServerCredentials(), &selected);
  // A taken port must fail rather than share the traffic with whoever holds it.
  b.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  b.SetMaxReceiveMessageSize(options_.max_receive_bytes);
  b.RegisterService(transfer.get());
  b.RegisterService(heartbeater.get());
  std::unique_ptr<grpc::Server> server = b.BuildAndStart();
  // selected receives the port that was actually bound and stays 0 when binding failed. In that
  // case a server returned by BuildAndStart is shut down rather than kept.
  if (!server || selected <= 0) {
    if (server) server->Shutdown();
    return Status::Error("cannot listen on " + addr);
  }
  // The services were registered by pointer, so they must live as long as server_. Stop resets
  // them only after the server is gone.
  transfer_ = std::move(transfer);
  heartbeater_ = std::move(heartbeater);
  server_ = std::move(server);
  {
    std::lock_guard<std::mutex> l(mu_);
    port_ = selected;
    running_ = true;
  }
  return Status::Ok();
}

void Peer::Stop() {
  std::lock_guard<std::mutex> sl(server_mu_);
  if (!server_) return;
  {
    std::lock_guard<std::mutex> l(mu_);
    // running_ and stops_ change before the shutdown starts, so Hold notices on its next check.
    // Held calls then return instead of using up the shutdown deadline.
    running_ = false;
    ++stops_;
  }
  changed_.notify_all();
  stopping_.notify_all();
  // Held calls let go at once (stops_); the deadline only bounds a handler stuck elsewhere.
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  server_->Wait();
  server_.reset();
  transfer_.reset();
  heartbeater_.reset();
}

bool Peer::running() const {
  std::lock_guard<std::mutex> l(mu_);
  return running_;
}

int Peer::port() const {
  std::lock_guard<std::mutex> l(mu_);
  return port_;
}

std::string Peer::address() const { return options_.host + ":" + std::to_string(port()); }

// A times of 0 clears the failure, and a positive count fails that many calls. A negative count
// never runs down, so it fails every call until cleared. A service failure covers every method of
// that service.
void Peer::SetFailure(Service s, grpc::StatusCode code, std::string message, int times) {
  std::lock_guard<std::mutex> l(mu_);
  if (times == 0)
    service_failure_[Index(s)].reset();
  else
    service_failure_[Index(s)] = Failure{code, std::move(message), times};
}

void Peer::SetFailure(Method m, grpc::StatusCode code, std::string message, int times) {
  std::lock_guard<std::mutex> l(mu_);
  if (times == 0)
    method_failure_[Index(m)].reset();
  else
    method_failure_[Index(m)] = Failure{code, std::move(message), times};
}

void Peer::ClearFailure(Service s) {
  std::lock_guard<std::mutex> l(mu_);
  service_failure_[Index(s)].reset();
}

void Peer::ClearFailure(Method m) {
  std::lock_guard<std::mutex> l(mu_);
  method_failure_[Index(m)].reset();
}

void Peer::SetDelay(Service s, std::chrono::milliseconds d) {
  std::lock_guard<std::mutex> l(mu_);
  delay_[Index(s)] = d;
}

void Peer::SetTransferAnswer(TransferAnswer answer) {
  std::lock_guard<std::mutex> l(mu_);
  transfer_answer_ = std::move(answer);
}

#define AGENT_PEER_SCRIPT(Type, M)                         \
  void Peer::SetResponse(const tarvik3::Type& r) {         \
    std::lock_guard<std::mutex> l(mu_);                    \
    responses_[Index(Method::M)] = std::make_unique<tarvik3::Type>(r); \
  }
AGENT_PEER_SCRIPT(KernelLogConfResponse, kKernelLogConf)
AGENT_PEER_SCRIPT(HeartbeatAliveResponse, kHeartbeatAlive)
AGENT_PEER_SCRIPT(AgentPluginsResponse, kMinePlugins)
AGENT_PEER_SCRIPT(MonitorItemsResponse, kMonitorItems)
AGENT_PEER_SCRIPT(ReportVersionResponse, kReportVersion)
AGENT_PEER_SCRIPT(AgentUpdateResponse, kAgentUpdate)
AGENT_PEER_SCRIPT(SnmpAgentPluginsResponse, kSnmpAgentPlugins)
AGENT_PEER_SCRIPT(IPMITargetsResponse, kIPMITargets)
#undef AGENT_PEER_SCRIPT

void Peer::ClearScript() {
  std::lock_guard<std::mutex> l(mu_);
  for (auto& f : service_failure_) f.reset();
  for (auto& f : method_failure_) f.reset();
  for (auto& d : delay_) d = std::chrono::milliseconds(0);
  for (auto& r : responses_) r.reset();
  transfer_answer_ = TransferAnswer();
}

// Returns a copy and counts the original down. With remaining 2, the first call leaves 1 and the
// second reaches 0 and clears it, so a third call finds none. A remaining at or below 0 is never
// decremented.
std::optional<Peer::Failure> Peer::TakeFailure(std::optional<Failure>& f) {
  if (!f) return std::nullopt;
  Failure taken = *f;
  if (f->remaining > 0 && --f->remaining == 0) f.reset();
  return taken;
}

// Waits in steps of at most 10 ms. Returns true once the delay has passed, and false as soon as a
// Stop happens (stops_ differs from its value at entry) or the client cancels.
bool Peer::Hold(grpc::ServerContext* ctx, std::chrono::milliseconds d) {
  const auto end = std::chrono::steady_clock::now() + d;
  std::unique_lock<std::mutex> l(mu_);
  const uint64_t stops = stops_;
  for (;;) {
    if (stops_ != stops || ctx->IsCancelled()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return true;
    // The runtime signals no cancellation to a sync handler, so it is polled.
    stopping_.wait_for(l, std::min<std::chrono::steady_clock::duration>(end - now, std::chrono::milliseconds(10)));
  }
}

template <class Req, class Resp>
grpc::Status Peer::Handle(Method m, grpc::ServerContext* ctx, const Req* req, Resp* resp) {
  const int mi = Index(m);
  const int si = Index(ServiceOf(m));
  const int64_t points = PointsOf(*req);
  // The peer, metadata and times are gathered only when something will see them: a record or the
  // observer.
  const bool describe = options_.record || options_.observer;

  Call call{};
  call.method = m;
  if (describe) {
    call.peer = ctx->peer();
    for (const auto& [k, v] : ctx->client_metadata())
      call.metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    call.deadline = ctx->deadline();
    call.received = std::chrono::steady_clock::now();
  }

  // Copied before taking the lock: a large batch must not hold up the other calls.
  if (options_.record) call.request = std::make_shared<const Req>(*req);

  std::optional<Failure> failure;
  std::chrono::milliseconds delay;
  TransferAnswer answer;
  bool scripted = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    // calls_ and received_points_ count every arriving call, including ones that later fail or are
    // cancelled. answered_ and accepted_points_ below count only successful replies.
    ++calls_[mi];
    received_points_[mi] += points;
    // A service-wide failure wins. The method's own failure is then not consumed, so its count is
    // kept for a later call.
    failure = TakeFailure(service_failure_[si]);
    if (!failure) failure = TakeFailure(method_failure_[mi]);
    delay = delay_[si];
    // Transfer methods copy transfer_answer_ and build the reply after the delay. Other methods
    // copy a scripted response now, under the lock, so a later SetResponse leaves a call already
    // in flight unchanged.
    if constexpr (std::is_same_v<Req, tarvik3::TransferRequest> || std::is_same_v<Req, tarvik3::TransferStringRequest>) {
      answer = transfer_answer_;
    } else if (responses_[mi]) {
      resp->CopyFrom(*responses_[mi]);
      scripted = true;
    }
    if (failure) call.code = failure->code;
    if (options_.record) records_.push_back(call);
    ++generation_;
  }
  changed_.notify_all();
  // The observer runs outside the lock and before any delay. It therefore reports the call even
  // when the call later fails or is cancelled.
  if (options_.observer) options_.observer(call, *req);

  // The delay comes before the failure check, so a scripted failure combined with a delay answers
  // late with its error code.
  if (delay.count() > 0 && !Hold(ctx, delay)) {
    if (ctx->IsCancelled()) return grpc::Status(grpc::StatusCode::CANCELLED, "call given up by the client");
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, "peer stopping");
  }
  if (failure) return grpc::Status(failure->code, failure->message);

  if constexpr (std::is_same_v<Req, tarvik3::TransferRequest> || std::is_same_v<Req, tarvik3::TransferStringRequest>) {
    TransferFill(answer, *req, resp);
  } else if (!scripted) {
    DefaultAnswer(*req, resp);
  }
  // A client that cancelled still gets OK returned here, but the call is not counted as answered
  // and its points are not counted as accepted.
  if (!ctx->IsCancelled()) {
    {
      std::lock_guard<std::mutex> l(mu_);
      ++answered_[mi];
      accepted_points_[mi] += points;
      ++generation_;
    }
    changed_.notify_all();
  }
  return grpc::Status::OK;
}

int64_t Peer::CallCount(Method m) const {
  std::lock_guard<std::mutex> l(mu_);
  return calls_[Index(m)];
}

int64_t Peer::AnsweredCount(Method m) const {
  std::lock_guard<std::mutex> l(mu_);
  return answered_[Index(m)];
}

int64_t Peer::ReceivedPoints(Method m) const {
  std::lock_guard<std::mutex> l(mu_);
  return received_points_[Index(m)];
}

int64_t Peer::AcceptedPoints(Method m) const {
  std::lock_guard<std::mutex> l(mu_);
  return accepted_points_[Index(m)];
}

std::vector<Call> Peer::Calls() const {
  std::lock_guard<std::mutex> l(mu_);
  return records_;
}

// Holds calls only when options_.record was set; otherwise the result is always empty.
std::vector<Call> Peer::Calls(Method m) const {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<Call> out;
  for (const Call& c : records_)
    if (c.method == m) out.push_back(c);
  return out;
}

std::vector<tarvik3::TransferRequest> Peer::Updates() const {
  std::vector<tarvik3::TransferRequest> out;
  // Like Calls, this is empty unless options_.record was set.
  for (const Call& c : Calls(Method::kUpdate)) out.push_back(c.As<tarvik3::TransferRequest>());
  return out;
}

// Resets records and counters but keeps the script (failures, delays, responses and the transfer
// answer); ClearScript resets that. Bumping generation_ wakes waiters so they evaluate their
// predicate against the zeroed counters.
void Peer::Clear() {
  std::lock_guard<std::mutex> l(mu_);
  records_.clear();
  std::fill(std::begin(calls_), std::end(calls_), 0);
  std::fill(std::begin(answered_), std::end(answered_), 0);
  std::fill(std::begin(received_points_), std::end(received_points_), 0);
  std::fill(std::begin(accepted_points_), std::end(accepted_points_), 0);
  ++generation_;
}

// Reads generation_ before evaluating pred, so a change that lands between the check and the wait
// ends the wait at once. pred runs without mu_ held because the counters it usually reads lock mu_
// themselves. Each wait lasts at most 50 ms, and pred is checked once more at the timeout.
bool Peer::WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard<std::mutex> l(mu_);
      seen = generation_;
    }
    if (pred()) return true;
    std::unique_lock<std::mutex> l(mu_);
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) break;
    changed_.wait_until(l, std::min(end, now + std::chrono::milliseconds(50)), [&] { return generation_ != seen; });
  }
  return pred();
}

bool Peer::WaitForCalls(Method m, int64_t n, std::chrono::milliseconds timeout) const {
  return WaitFor([&] { return CallCount(m) >= n; }, timeout);
}

// Sums points over Update and StringUpdate, counting only calls that were answered successfully
// and not cancelled.
bool Peer::WaitForAcceptedPoints(int64_t n, std::chrono::milliseconds timeout) const {
  return WaitFor([&] { return AcceptedPoints(Method::kUpdate) + AcceptedPoints(Method::kStringUpdate) >= n; }, timeout);
}

}  // namespace agent::testpeer
