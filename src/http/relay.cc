#include "http/relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <google/protobuf/arena.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "common/json.h"
#include "http/intake.h"
#include "log/logger.h"
#include "proto/codec.h"
#include "upstream/heartbeat.h"
#include "upstream/transfer.h"

namespace agent::http {

namespace {

using upstream::ResultMap;

// An IPv4 network.
struct Subnet {
  uint32_t net = 0;
  uint32_t mask = 0;

  static std::optional<Subnet> Parse(std::string_view text) {
    size_t slash = text.find('/');
    if (slash == std::string_view::npos || slash + 1 >= text.size() || text.size() - slash - 1 > 2)
      return std::nullopt;
    int bits = 0;
    for (char c : text.substr(slash + 1)) {
      if (c < '0' || c > '9') return std::nullopt;
      bits = bits * 10 + (c - '0');
    }
    if (bits > 32) return std::nullopt;
    in_addr a{};
    if (::inet_pton(AF_INET, std::string(text.substr(0, slash)).c_str(), &a) != 1) return std::nullopt;
    Subnet s;
    s.mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
    s.net = ntohl(a.s_addr) & s.mask;
    return s;
  }

  // The peer's address as the server reports it: dotted, or an IPv4-mapped IPv6 text.
  bool Contains(const std::string& addr) const {
    in_addr a{};
    if (::inet_pton(AF_INET, addr.c_str(), &a) == 1) return (ntohl(a.s_addr) & mask) == net;
    in6_addr a6{};
    if (::inet_pton(AF_INET6, addr.c_str(), &a6) != 1 || !IN6_IS_ADDR_V4MAPPED(&a6)) return false;
    uint32_t v4;
    std::memcpy(&v4, a6.s6_addr + 12, sizeof v4);
    return (ntohl(v4) & mask) == net;
  }
};

void Reply(Response& res, int status, const ResultMap& table) {
  res.status = status;
  res.Json(upstream::ResultMapJson(table));
}

void Fail(Response& res, std::string_view message, int64_t code) {
  ResultMap table{{"Message", std::string(message)}, {"RetCode", code}};
  Reply(res, 400, table);
}

// Appends msg's record JSON; a message that cannot be written (a text that is not UTF-8) is a
// fault of the handler.
void WriteMessage(common::JsonWriter& w, const google::protobuf::Message& msg) {
  if (common::Status st = proto::WriteJson(w, msg); !st.ok()) throw std::runtime_error(st.message());
}

// The index of the first record of a decoded upload that was JSON null in "MetricValues", or -1.
// The decoder reads such a record as an empty one; the relay must tell the two apart, since an
// empty record is refused by the checks and a null one is a fault.
class NullRecords final : public common::JsonEvents {
 public:
  static int First(std::string_view body) {
    NullRecords finder;
    if (!common::ParseJsonEvents(body, /*whole=*/true, finder).ok()) return -1;
    return finder.first_;
  }

  void Value(common::JsonValue&& v) override {
    if (depth_ == 1 && key_is_records_) {
      first_ = -1;  // null, like a later list, replaces what came before
    } else if (in_records_ && depth_ == 2) {
      if (v.type == common::JsonValue::Type::Null && first_ < 0) first_ = index_;
      ++index_;
    }
    key_is_records_ = false;
  }
  void BeginObject() override { Open(false); }
  void BeginArray() override { Open(true); }
  void EndObject() override { Close(); }
  void EndArray() override { Close(); }
  void Key(std::string& key) override {
    if (depth_ != 1) return;
    static constexpr std::string_view kFields[] = {"SessionId", "Ip", "MetricValues", "Token"};
    key_is_records_ = common::MatchKey(key, kFields) == 2;
  }

 private:
  void Open(bool array) {
    if (depth_ == 1 && key_is_records_ && array) {
      in_records_ = true;
      index_ = 0;
      first_ = -1;
    } else if (in_records_ && depth_ == 2) {
      ++index_;
    }
    key_is_records_ = false;
    ++depth_;
  }
  void Close() {
    --depth_;
    if (depth_ == 1) in_records_ = false;
  }

  int depth_ = 0;
  bool key_is_records_ = false;  // the key just read at the top names the records
  bool in_records_ = false;      // inside the records' array
  int index_ = 0;
  int first_ = -1;
};

int FirstNullRecord(std::string_view body, const tarvik3::TransferRequest& request) {
  for (const auto& m : request.metricvalues())
    if (m.ByteSizeLong() == 0) return NullRecords::First(body);
  return -1;
}

// POST "/upload": the mini host's whole request, checked record by record and forwarded under
// this host's identity. Only what the transfer servers cannot take is checked here: unlike
// "/api/upload", neither the metric name nor the tags.
void Upload4MiniHost(const RelayEnv& env, const Request& req, Response& res) {
  // The server has read the whole body before the handler runs; one it could not read is
  // answered by the server.
  ResultMap table;
  google::protobuf::Arena arena;
  auto& request = *google::protobuf::Arena::CreateMessage<tarvik3::TransferRequest>(&arena);
  proto::DecodeResult decoded = proto::FromJson(req.body(), &request);
  if (!decoded.ok()) {
    cvlog::ERRORF("[http][Upload4MiniHost] Invalid data Format: {}", decoded.LogText());
    return Fail(res, "Invalid data Format", upstream::InvalidDataFormat);
  }
  const int nullAt = FirstNullRecord(req.body(), request);
  req.TakeBody();  // the request's records hold what it said
  table["Total"] = int64_t{request.metricvalues_size()};
  table["SessionId"] = request.sessionid();
  request.set_ip(env.cfg->Get()->Ip + "-minihost");

  for (int i = 0; i < request.metricvalues_size(); ++i) {
    if (i == nullAt) throw std::runtime_error(fmt::format("record {} of MetricValues is null", i));
    const auto& m = request.metricvalues(i);
    std::string_view message;
    int64_t code = 0;
    if (m.metric().empty() || m.endpoint().empty()) {
      message = "metric or endpoint is null";
      code = upstream::EmptyParames;
    } else if (m.endpoint().find_first_of("\n|") != std::string::npos) {
      message = "Endpoint contains invalid character, /n or |";
      code = upstream::InvalidEndpoint;
    } else if (m.timestamp() <= 0) {
      message = "timestamp invalid, less than or equal zero";
      code = upstream::InvalidTimeStamp;
    } else {
      continue;
    }
    cvlog::ERRORF("[http][Upload4MiniHost]{}, check data failed, {}, data: {}", cvlog::PeerText(request.sessionid()),
                  "<nil>", proto::Text(m));
    table["Message"] = std::string(message);
    table["RetCode"] = code;
    return Reply(res, 400, table);
  }

  // No grey forward on this road, whatever transfer.gray holds.
  ResultMap forwarded;
  if (common::Status st = upstream::ThirdPartUpload(request, 0, forwarded); !st.ok()) {
    Intake().ThirdPartFailedNum++;
    cvlog::ERRORF("[Upload4MiniHost]{}, {} ThirdPartUpload failed, err: {}", cvlog::PeerText(request.sessionid()),
                  request.ip(), cvlog::PeerText(st.message()));
    return Reply(res, 400, forwarded);
  }
  table["Message"] = std::string("ok");
  table["RetCode"] = int64_t{upstream::OK};
  Reply(res, 200, table);
}

// POST "/heartbeat": the mini host's alive signal with its own count; the call makes its own
// session id and time.
void Heartbeat4MiniHost(const RelayEnv& env, const Request& req, Response& res) {
  tarvik3::HeartbeatAliveRequest alive;
  proto::DecodeResult decoded = proto::FromJson(req.body(), &alive);
  if (!decoded.ok()) {
    cvlog::ERRORF("[http][Heartbeat4MiniHost] Invalid data Format: {}", decoded.LogText());
    return Fail(res, "Invalid data Format", upstream::InvalidDataFormat);
  }
  auto sent = upstream::MineHeartbeatAlive(alive.count(), env.cfg->Get()->Ip + "-mini");
  if (!sent.ok()) {
    cvlog::ERRORF("[http][Heartbeat4MiniHost] Send heartbeat info failed, err: {}",
                  cvlog::PeerText(sent.status().message()));
    return Fail(res, "Invalid data Format", upstream::InvalidHeartbeat);
  }
  Reply(res, 200, ResultMap{{"Message", std::string("ok")}, {"RetCode", int64_t{upstream::OK}}});
}

// POST "/process": the watched processes and ports the heartbeat server names for the mini
// host. The plugin items stay out, and nothing of the answer reaches the agent's own lists.
void ProcessCollectTask4MiniHost(const RelayEnv& env, const Request& req, Response& res) {
  tarvik3::AgentHeartbeatRequest unused;
  proto::DecodeResult decoded = proto::FromJson(req.body(), &unused);
  if (!decoded.ok()) {
    cvlog::ERRORF("[http][ProcessCollectTask4MiniHost] Invalid data Format: {}", decoded.LogText());
    return Fail(res, "Invalid data Format", upstream::InvalidDataFormat);
  }
  auto items = upstream::MinePlugins(env.cfg->Get()->Ip + "-mini");
  if (!items.ok()) {
    cvlog::ERRORF("[http][ProcessCollectTask4MiniHost] Send heartbeat info failed, err: {}",
                  cvlog::PeerText(items.status().message()));
    return Fail(res, "Invalid data Format", upstream::InvalidHeartbeat);
  }
  const tarvik3::MonitorItemsResponse& got = items.value();
  common::JsonWriter w;
  w.BeginObject();
  w.Key("Message");
  w.String("ok");
  // An empty list is written as null, as the mini host has always read it.
  w.Key("Port");
  if (got.monitorports().empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (uint32_t port : got.monitorports()) w.Uint(port);
    w.EndArray();
  }
  w.Key("Process");
  if (got.monitorprocesses().empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& p : got.monitorprocesses()) WriteMessage(w, p);
    w.EndArray();
  }
  w.Key("RetCode");
  w.Int(upstream::OK);
  w.EndObject();
  res.Json(w.Take());
}

// POST "/klog": the kernel-log rules, asked for under the one identity every mini host shares.
// The rules are not put into the agent's own cache.
void KLogConfMiniHost(const Request&, Response& res) {
  auto rules = upstream::MineKernelLogKeywords("minihost");
  if (!rules.ok()) {
    cvlog::ERRORF("[http][KLogConfMiniHost] get raw data error: {}", cvlog::PeerText(rules.status().message()));
    return Fail(res, "Error data", upstream::ErrorData);
  }
  common::JsonWriter w;
  w.BeginObject();
  w.Key("DataSet");
  WriteMessage(w, rules.value());
  w.Key("Message");
  w.String("ok");
  w.Key("RetCode");
  w.Int(upstream::OK);
  w.EndObject();
  res.Json(w.Take());
}

}  // namespace

common::Result<std::shared_ptr<Router>> BuildRelayRouter(const RelayEnv& env) {
  std::optional<Subnet> peers = Subnet::Parse(env.peers);
  if (!peers) return common::Status::Error(fmt::format("invalid peer network {}", env.peers));
  auto router = std::make_shared<Router>();
  router->SetAdmission([peers = *peers](const std::string& peer) { return peers.Contains(peer); });
  router->Add(Route{"GET", "/host", [env](const Request&, Response& res) {
                      std::string ip;
                      common::AppendJsonString(ip, env.cfg->Get()->Ip);
                      res.Json(std::move(ip));
                    }});
  router->Add(Route{"POST", "/upload", [env](const Request& req, Response& res) { Upload4MiniHost(env, req, res); }});
  router->Add(
      Route{"POST", "/heartbeat", [env](const Request& req, Response& res) { Heartbeat4MiniHost(env, req, res); }});
  router->Add(Route{"POST", "/process",
                    [env](const Request& req, Response& res) { ProcessCollectTask4MiniHost(env, req, res); }});
  router->Add(Route{"POST", "/klog", KLogConfMiniHost});
  return router;
}

common::Status startHttp4BareMetal(const RelayEnv& env, std::stop_token stop) {
  const int port = static_cast<int>(config::Or0(env.cfg->Get()->Http).ListenPort);
  const std::string addr = fmt::format("{}:{}", env.host, port);
  auto failed = [&addr](common::Status st) {
    cvlog::ERRORF("[http][startHttp4BareMetal] http server listen {} failed, err: {}", addr, st.message());
    return st;
  };
  auto router = BuildRelayRouter(env);
  if (!router.ok()) return failed(router.status());
  auto listener = HttpListener::Bind(env.host, port, ListenerKind::kHost, router.value(), env.limits);
  if (!listener.ok()) return failed(listener.status());
  HttpListener& l = *listener.value();
  std::stop_callback onStop(stop, [&l] { l.Stop(); });
  common::Status st = l.Serve();
  if (stop.stop_requested()) return common::Status::Ok();
  return failed(st.ok() ? common::Status::Error("serving ended") : st);
}

}  // namespace agent::http
