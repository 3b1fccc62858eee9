#include "upstream/transfer.h"

#include <chrono>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "common/duration.h"
#include "common/json.h"
#include "config/config.h"
#include "log/logger.h"
#include "nameservice/container.h"
#include "proto/clients.h"
#include "proto/codec.h"
#include "upstream/dial.h"
#include "upstream/pool.h"
#include "upstream/session.h"
#include "upstream/stats.h"

namespace agent::upstream {

namespace {

// The main servers' address: the fixed one, else an instance of "transferns"; empty when none.
std::string MainAddr(const config::TransferConfig& t) {
  if (!t.Addr.empty()) return t.Addr;
  auto in = nameservice::GetInstance("transferns");
  if (in.ip.empty()) return "";
  return JoinHostPort(in.ip, in.port);
}

std::string GreyAddr() {
  auto in = nameservice::GetInstance("transfergray");
  if (in.ip.empty()) return "";
  return JoinHostPort(in.ip, in.port);
}

std::mutex g_callsMu;                       // guards g_calls and g_cancelled
std::set<grpc::ClientContext*> g_calls;      // the uploads in flight
bool g_cancelled = false;

// An upload's context, where CancelUploads reaches it for the time of the call. A context
// cancelled before its call starts fails the call at its start.
class InFlight {
 public:
  explicit InFlight(grpc::ClientContext& ctx) : ctx_(ctx) {
    std::lock_guard lock(g_callsMu);
    if (g_cancelled) ctx_.TryCancel();
    g_calls.insert(&ctx_);
  }
  ~InFlight() {
    std::lock_guard lock(g_callsMu);
    g_calls.erase(&ctx_);
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  grpc::ClientContext& ctx_;
};

void SetDeadline(grpc::ClientContext& ctx, int64_t timeoutSec) {
  ctx.set_deadline(std::chrono::system_clock::now() + common::Seconds(timeoutSec));
}

// The answer as its log copy: every field present, in field order.
template <class R>
std::string ResponseJson(const R& r) {
  common::JsonWriter w;
  w.BeginObject();
  w.Key("Total"); w.Int(r.total());
  w.Key("Invalid"); w.Int(r.invalid());
  w.Key("Latency"); w.Int(r.latency());
  w.Key("Message"); w.String(r.message());
  w.Key("SessionId"); w.String(r.sessionid());
  w.EndObject();
  return w.Take();
}

// The string request's log copy, without the token.
std::string StringRequestJson(const tarvik3::TransferStringRequest& req) {
  common::JsonWriter w;
  w.BeginObject();
  w.Key("sessionid"); w.String(req.sessionid());
  w.Key("ip"); w.String(req.ip());
  w.Key("metricvalues");
  w.BeginArray();
  for (const auto& m : req.metricvalues()) {
    w.BeginObject();
    w.Key("metric"); w.String(m.metric());
    w.Key("endpoint"); w.String(m.endpoint());
    w.Key("tags"); w.String(m.tags());
    w.Key("value"); w.String(m.value());
    w.Key("timestamp"); w.Int(m.timestamp());
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return w.Take();
}

void RaiseMax(std::atomic<int64_t>& max, int64_t v) {
  int64_t cur = max.load();
  while (v > cur && !max.compare_exchange_weak(cur, v)) {
  }
}

// Swaps the caller's points into the request for the call and back out after it, however the
// call ends.
template <class Req, class B>
class Lent {
 public:
  Lent(Req& req, B& points) : req_(req), points_(points) { req_.mutable_metricvalues()->Swap(&points_); }
  ~Lent() { req_.mutable_metricvalues()->Swap(&points_); }

 private:
  Req& req_;
  B& points_;
};

// The server's refusal of a request past its receive limit, for a request that is past the limit
// the refusal names. Other ResourceExhausted failures (a quota, an answer past the agent's own
// limit) say nothing of the request's size, nor does a refusal that names a limit below
// kMinSizeLimit: only the server's word says so, and believing it would leave out every point.
bool RefusedForSize(const common::Status& st, const google::protobuf::Message& req) {
  static const RE2 re(R"(^rpc error: code = ResourceExhausted desc = .*larger than max \(\d+ vs\. (\d+)\))");
  uint64_t limit = 0;
  return RE2::PartialMatch(st.message(), re, &limit) && limit >= kMinSizeLimit && req.ByteSizeLong() > limit;
}

// One Update call. With tooLarge given, a refusal for the request's size is told there and left
// for the caller to log.
common::Status UpdateOnce(Batch& points, int tryNum, bool* tooLarge) {
  if (points.empty()) return {};
  auto cfg = config::Config();
  const auto& t = config::Or0(cfg->Transfer);
  std::string addr = MainAddr(t);
  if (addr.empty()) {
    cvlog::ERROR("[grpc][Update] get transfer addr from zk failed:");
    return common::Status::Error("get transfer addr from zk failed");
  }
  auto got = GGrpcCache().GetOneConn(addr);
  std::string server = got.pooledAddr.empty() ? addr : got.pooledAddr;
  if (!got.conn) {
    cvlog::ERRORF("[grpc][Update] connect to transfer failed, add:{}, error:{}\n", server, got.err.message());
    return got.err;
  }
  if (got.isNew) CountTransferCreate();

  grpc::ClientContext ctx;
  SetDeadline(ctx, t.Timeout);
  InFlight inFlight(ctx);
  tarvik3::TransferRequest req;
  req.set_sessionid(NewSessionId());
  req.set_ip(cfg->Ip);
  req.set_token(t.Token);
  common::Status result;
  {
    Lent lent(req, points);
    if (tryNum == 0 && cvlog::DebugEnabled())
      cvlog::DEBUGF("[grpc][Update] request to transfer: {},body: {}", server, proto::TextWithoutToken(req));
    auto client = proto::NewTransferClient(got.conn->C);
    auto ans = client.Update(&ctx, req);
    if (!ans.ok()) {
      if (tooLarge) *tooLarge = RefusedForSize(ans.status(), req);
      if (!tooLarge || !*tooLarge)
        cvlog::ERRORF("[grpc][Update] sender to transfer: {} failed: {}", server, cvlog::PeerText(ans.status().message()));
      result = ans.status();
    } else {
      auto& st = Stats();
      st.TransferSuccessNum += req.metricvalues_size();
      st.TransferCurrentLatency = ans.value().latency();
      RaiseMax(st.TransferMaxLatency, ans.value().latency());
      if (cvlog::DebugEnabled())
        cvlog::DEBUGF("[grpc][Update] response from transfer: {},body: {}", server, ResponseJson(ans.value()));
    }
  }
  GrpcConn::Close(std::move(got.conn));
  return result;
}

}  // namespace

common::Status Update(Batch& points, int tryNum) { return UpdateOnce(points, tryNum, nullptr); }

namespace {

// An upload on a connection dialled for this one call, through the HTTPS proxy of the
// environment; fn names the call in its log lines. The points are lent to the request.
// With tooLarge given, as in UpdateOnce.
template <class Req, class B, class ReqText, class Call>
common::Status OneCallUpload(const char* fn, const std::string& addr, B& points, ReqText reqText, Call call,
                             bool* tooLarge = nullptr) {
  auto cfg = config::Config();
  const auto& t = config::Or0(cfg->Transfer);
  auto ch = DialOneCall(addr);
  if (!ch.ok()) {
    cvlog::ERRORF("[grpc][{}] connection to transfer {} failed: {}", fn, addr, ch.status().message());
    return ch.status();
  }
  grpc::ClientContext ctx;
  SetDeadline(ctx, t.Timeout);
  InFlight inFlight(ctx);
  Req req;
  req.set_sessionid(NewSessionId());
  req.set_ip(cfg->Ip);
  req.set_token(t.Token);
  Lent lent(req, points);
  cvlog::INFOF("[grpc][{}] request to transfer: {},body: {}", fn, addr, reqText(req));
  auto client = proto::NewTransferClient(ch.value());
  auto ans = call(client, ctx, req);
  if (!ans.ok()) {
    if (tooLarge) *tooLarge = RefusedForSize(ans.status(), req);
    if (!tooLarge || !*tooLarge)
      cvlog::ERRORF("[grpc][{}] sender to transfer: {} failed: {}", fn, addr, cvlog::PeerText(ans.status().message()));
    return ans.status();
  }
  cvlog::INFOF("[grpc][{}] response from transfer: {},body: {}", fn, addr, ResponseJson(ans.value()));
  return {};
}

common::Status UpdateGaryOnce(Batch& points, bool* tooLarge) {
  std::string addr = GreyAddr();
  if (addr.empty()) {
    cvlog::ERROR("[grpc][UpdateGary] get transfer addr from zk failed:");
    return common::Status::Error("get UpdateGary addr from zk failed");
  }
  return OneCallUpload<tarvik3::TransferRequest>(
      "UpdateGary", addr, points, [](const tarvik3::TransferRequest& r) { return proto::TextWithoutToken(r); },
      [](proto::transferClient& c, grpc::ClientContext& ctx, const tarvik3::TransferRequest& r) {
        return c.Update(&ctx, r);
      },
      tooLarge);
}

// Bytes of a dropped point's text that its log line shows.
constexpr size_t kLoggedBytes = 200;

// The points left out because the server refused each alone for its size.
struct Dropped {
  int64_t n = 0;
  std::string first;  // the first one, as its log line describes it
  std::string err;    // the refusal of the first one
};

// Sends the batch with once(batch, &tooLarge). A batch refused for its size is sent as two
// halves, each the same way, so that only the points the server cannot take alone are left out
// (counted in dropped). The first other failure ends the send; the batch is handed back whole and
// in order, whatever was sent of it.
template <class Once>
common::Status SendInParts(Batch& points, Once& once, Dropped& dropped) {
  bool tooLarge = false;
  common::Status st = once(points, &tooLarge);
  if (st.ok() || !tooLarge) return st;
  if (points.size() == 1) {
    if (dropped.n++ == 0) {
      const auto& p = points[0];
      dropped.first = fmt::format("metric: {}, endpoint: {}, {} bytes", cvlog::Excerpt(p.metric(), kLoggedBytes),
                                  cvlog::Excerpt(p.endpoint(), kLoggedBytes), p.ByteSizeLong());
      dropped.err = cvlog::Excerpt(st.message(), kLoggedBytes);
    }
    return {};
  }
  const int half = points.size() / 2;
  for (auto [from, to] : {std::pair{0, half}, std::pair{half, points.size()}}) {
    Batch part;
    part.Reserve(to - from);
    for (int i = from; i < to; ++i) *part.Add() = std::move(points[i]);
    st = SendInParts(part, once, dropped);
    for (int i = from; i < to; ++i) points[i] = std::move(part[i - from]);
    if (!st.ok()) return st;
  }
  return {};
}

// SendInParts, with one WARN line for what it left out once the rest was delivered; the send is
// then partial, so that a server that refuses points is not taken for one that delivers them.
template <class Once>
common::Status UploadInParts(const char* fn, Batch& points, Once once) {
  Dropped dropped;
  common::Status st = SendInParts(points, once, dropped);
  if (!st.ok() || dropped.n == 0) return st;
  cvlog::WARNF("[grpc][{}] {} points dropped, each too large for the transfer server alone; first: {}, err: {}", fn,
               dropped.n, dropped.first, dropped.err);
  return common::Status::Partial(
      fmt::format("{} points dropped, each too large for the transfer server alone", dropped.n));
}

}  // namespace

common::Status UpdateGary(Batch& points) { return UpdateGaryOnce(points, nullptr); }

common::Status UpdateInParts(Batch& points, int tryNum) {
  return UploadInParts("Update", points,
                       [tryNum](Batch& b, bool* tooLarge) { return UpdateOnce(b, tryNum, tooLarge); });
}

common::Status UpdateGaryInParts(Batch& points) { return UploadInParts("UpdateGary", points, UpdateGaryOnce); }

common::Status StringUpdate(StringBatch& points) {
  std::string addr = MainAddr(config::Or0(config::Config()->Transfer));
  if (addr.empty()) {
    cvlog::ERROR("[grpc][StringUpdate] get transfer addr from zk failed:");
    return common::Status::Error("get transfer addr from zk failed");
  }
  return OneCallUpload<tarvik3::TransferStringRequest>(
      "StringUpdate", addr, points, StringRequestJson,
      [](proto::transferClient& c, grpc::ClientContext& ctx, const tarvik3::TransferStringRequest& r) {
        return c.StringUpdate(&ctx, r);
      });
}

void CancelUploads() {
  std::lock_guard lock(g_callsMu);
  g_cancelled = true;
  for (grpc::ClientContext* ctx : g_calls) ctx->TryCancel();
}

void ResumeUploads() {
  std::lock_guard lock(g_callsMu);
  g_cancelled = false;
}

std::string ResultMapJson(const ResultMap& m) {
  common::JsonWriter w;
  w.BeginObject();
  for (const auto& [k, v] : m) {
    w.Key(k);
    if (const auto* i = std::get_if<int64_t>(&v)) {
      w.Int(*i);
    } else {
      w.String(std::get<std::string>(v));
    }
  }
  w.EndObject();
  return w.Take();
}

namespace {

// What differs between the main and the grey forward.
struct ForwardKind {
  const char* fn;  // names the forward in its log lines
  bool grey;
  std::atomic<int64_t>& success;
  std::atomic<int64_t>& currentLatency;
  std::atomic<int64_t>& maxLatency;
  std::atomic<int64_t>& invalidPoints;
};

common::Status Fail(ResultMap& result, bool grey, std::string message, int64_t code) {
  result["Message"] = message;
  if (!grey) result["RetCode"] = code;
  return common::Status::Error(std::move(message));
}

common::Status Forward(const ForwardKind& kind, tarvik3::TransferRequest& req, int tryNum, ResultMap& result) {
  const int64_t n = req.metricvalues_size();
  result.clear();
  result["Total"] = n;
  if (kind.grey) {
    result["Invalid"] = int64_t{0};
    result["SessionID"] = req.sessionid();
  } else {
    result["Valid"] = int64_t{0};
    result["SessionId"] = req.sessionid();
  }
  if (n == 0) {
    if (!kind.grey) {
      result["Message"] = std::string("empty point");
      result["RetCode"] = int64_t{EmptyPoint};
    }
    return {};
  }

  auto cfg = config::Config();
  const auto& t = config::Or0(cfg->Transfer);
  std::string addr = kind.grey ? GreyAddr() : MainAddr(t);
  if (addr.empty()) {
    if (kind.grey) {
      cvlog::ERROR("[grpc][ThirdPartGaryUpload] get transfer addr from zk failed");
      result["Message"] = std::string("get transfer addr from zk failed");
      return common::Status::Error("get UpdateGary addr from zk failed");
    }
    cvlog::ERROR("[grpc][ThirdPartUpdate] get transfer addr from zk failed:");
    return Fail(result, false, "get transfer addr from zk failed", GetZKFailed);
  }
  auto ch = DialOneCall(addr);
  if (!ch.ok()) {
    cvlog::ERRORF("[grpc][{}] connection to transfer {} failed: {}", kind.fn, addr, ch.status().message());
    Fail(result, kind.grey, ch.status().message(), FailToConnectTransfer);
    return ch.status();
  }
  grpc::ClientContext ctx;
  SetDeadline(ctx, t.Timeout);
  if (req.ip().empty()) req.set_ip(cfg->Ip);
  if (req.sessionid().empty()) req.set_sessionid(NewSessionId());
  if (req.token().empty()) {
    cvlog::ERRORF("[grpc][{}] Third part request token is empty", kind.fn);
    return Fail(result, kind.grey, "Third part request token is empty", TokenEmpty);
  }
  // A forwarded request can be megabytes: its text is built only when the line is written.
  if (tryNum == 0 && cvlog::InfoEnabled())
    cvlog::INFOF("[grpc][{}] request to transfer: {},body: {}", kind.fn, addr, proto::TextWithoutToken(req));
  auto client = proto::NewTransferClient(ch.value());
  auto ans = client.Update(&ctx, req);
  if (!ans.ok()) {
    cvlog::ERRORF("[grpc][{}] sender to transfer: {} failed: {}", kind.fn, addr,
                  cvlog::PeerText(ans.status().message()));
    Fail(result, kind.grey, ans.status().message(), FailToTransfer);
    return ans.status();
  }
  const auto& a = ans.value();
  kind.success += n;
  kind.currentLatency = a.latency();
  RaiseMax(kind.maxLatency, a.latency());
  cvlog::INFOF("[grpc][{}] response from transfer: {},body: {}", kind.fn, addr, ResponseJson(a));

  const int64_t invalid = a.invalid();
  if (invalid < 1) {
    result["Valid"] = n;
    return {};
  }
  kind.invalidPoints = invalid;
  result["Invalid"] = invalid;
  if (invalid == n) {
    // The main forward names its own count here, the grey one the server's.
    std::string message = fmt::format("points total:{},invalid num:{}", kind.grey ? a.total() : n, invalid);
    result["Message"] = message;
    if (!kind.grey) result["RetCode"] = int64_t{AllInvalidPoint};
    return common::Status::Error(std::move(message));
  }
  result["Valid"] = n - invalid;
  result["Message"] = fmt::format("points total:{},invalid num:{}", a.total(), invalid);
  return {};
}

}  // namespace

common::Status ThirdPartUpload(tarvik3::TransferRequest& req, int tryNum, ResultMap& result) {
  auto& st = Stats();
  return Forward({"ThirdPartUpdate", false, st.ThirdPartSuccessNum, st.ThirdPartCurrentLatency, st.ThirdPartMaxLatency,
                  st.ThirdPartInvalidPoints},
                 req, tryNum, result);
}

common::Status ThirdPartGaryUpload(tarvik3::TransferRequest& req, int tryNum, ResultMap& result) {
  auto& st = Stats();
  return Forward({"ThirdPartGaryUpload", true, st.ThirdPartGraySuccessNum, st.ThirdPartGrayCurrentLatency,
                  st.ThirdPartGrayMaxLatency, st.ThirdPartGrayInvalidPoints},
                 req, tryNum, result);
}

}  // namespace agent::upstream
