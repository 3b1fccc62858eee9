#include "upstream/heartbeat.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "common/duration.h"
#include "common/json.h"
#include "config/config.h"
#include "log/logger.h"
#include "proto/clients.h"
#include "proto/codec.h"
#include "upstream/pool.h"
#include "upstream/session.h"

namespace agent::upstream {

namespace {

// A call's log texts. Each takes the server's address as {0} and the body or error as {1}; the
// version report's failure line names only the error.
struct Lines {
  const char* connectFailed;  // ERROR, with an empty address
  const char* request;        // DEBUG
  const char* failed;         // ERROR
  const char* response;
  int responseLevel;  // cvlog::Linfo or cvlog::Ldebug
};

constexpr Lines kMinePlugins{
    "[grpc][MinePlugins] connect to hbs failed, add:{0}, error:{1}\n",
    "[grpc][MinePlugins] request to hbs {0},body: {1}",
    "[grpc][MinePlugins] sync my plugins from hbs {0} failed: {1}",
    "[grpc][MinePlugins] response from hbs {0},body: {1}",
    cvlog::Linfo,
};
constexpr Lines kMineHeartbeatAlive{
    "[grpc][MineHeartbeatAlive] connect to hbs failed, add:{0}, error:{1}\n",
    "[grpc][MineHeartbeatAlive] request to hbs {0},body: {1}",
    "[grpc][MineHeartbeatAlive]get response from hbs {0} failed: {1}",
    "[grpc][MineHeartbeatAlive] response from hbs {0},body: {1}",
    cvlog::Linfo,
};
constexpr Lines kMineKernelLogKeywords{
    "[grpc][MineKernelLogKeywords] connect to hbs failed, add:{0}, error:{1}\n",
    "[grpc][MineKernelLogKeywords] request to hbs {0},body: {1}",
    "[grpc][MineKernelLogKeywords] get response from hbs {0} failed: {1}",
    "[grpc][MineKernelLogKeywords] response from hbs {0},body: {1}",
    cvlog::Linfo,
};
constexpr Lines kReportVersion{
    "[grpc][ReportVersion] connect to hbs failed, add:{0}, error:{1}\n",
    "[grpc][ReportVersion] request to hbs {0},body: {1}",
    "[grpc][ReportVersion] failed: {1}",
    "[grpc][ReportVersion] response from hbs {0},body: {1}",
    cvlog::Ldebug,
};

std::string RequestJson(const google::protobuf::Message& req) {
  auto j = proto::ToJson(req);
  return j.ok() ? j.value() : j.status().message();
}

// One call on this host's heartbeat connection. req comes with its own fields filled; SessionId
// and Ip are set here. The bodies are built only when their line is written.
template <class Req, class Call, class ReqBody, class RespBody>
auto HbsCall(const Lines& l, const std::string& ip, Req& req, Call call, ReqBody reqBody, RespBody respBody)
    -> decltype(call(std::declval<proto::heartBeaterClient&>(), std::declval<grpc::ClientContext&>(), req)) {
  int64_t timeout = config::Or0(config::Config()->Heartbeat).Timeout;
  auto got = GetOneHbsConn();
  if (!got.conn) {
    cvlog::ERRORF(fmt::runtime(l.connectFailed), "", got.err.message());
    return got.err;
  }
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + common::Seconds(timeout));
  if (got.isNew) CountHbsCreate();

  req.set_sessionid(NewSessionId());
  req.set_ip(ip);
  const std::string& addr = got.conn->addr;
  if (cvlog::DebugEnabled()) cvlog::DEBUGF(fmt::runtime(l.request), addr, reqBody(req));

  auto client = proto::NewHeartBeaterClient(got.conn->C);
  auto ans = call(client, ctx, req);
  if (!ans.ok()) {
    // The server chooses the error's text: escaped, so that it can neither end the line nor pass
    // for the next one.
    cvlog::ERRORF(fmt::runtime(l.failed), addr, cvlog::PeerText(ans.status().message()));
  } else if (l.responseLevel == cvlog::Linfo) {
    // An answer may be megabytes up to the receive limit, and the plugin and rule answers are
    // logged at every pass: the line keeps the head and says how long the whole was.
    cvlog::INFOF(fmt::runtime(l.response), addr, cvlog::PeerBody(respBody(ans.value())));
  } else if (cvlog::DebugEnabled()) {
    cvlog::DEBUGF(fmt::runtime(l.response), addr, cvlog::PeerBody(respBody(ans.value())));
  }
  GrpcConn::Close(std::move(got.conn));
  return ans;
}

std::string TextOf(const google::protobuf::Message& m) { return proto::Text(m); }

}  // namespace

common::Result<tarvik3::MonitorItemsResponse> MinePlugins(const std::string& ip) {
  tarvik3::MonitorItemsRequest req;
  return HbsCall(
      kMinePlugins, ip, req,
      [](proto::heartBeaterClient& c, grpc::ClientContext& ctx, const tarvik3::MonitorItemsRequest& r) {
        return c.MonitorItems(&ctx, r);
      },
      TextOf, TextOf);
}

common::Result<tarvik3::HeartbeatAliveResponse> MineHeartbeatAlive(int64_t count, const std::string& ip,
                                                                   common::Clock& clock) {
  tarvik3::HeartbeatAliveRequest req;
  req.set_timestamp(clock.UnixSeconds());
  req.set_count(count);
  return HbsCall(
      kMineHeartbeatAlive, ip, req,
      [](proto::heartBeaterClient& c, grpc::ClientContext& ctx, const tarvik3::HeartbeatAliveRequest& r) {
        return c.HeartbeatAlive(&ctx, r);
      },
      RequestJson, AliveResponseJson);
}

common::Result<tarvik3::KernelLogConfResponse> MineKernelLogKeywords(const std::string& ip, common::Clock& clock) {
  tarvik3::KernelLogConfRequest req;
  req.set_timestamp(clock.UnixSeconds());
  return HbsCall(
      kMineKernelLogKeywords, ip, req,
      [](proto::heartBeaterClient& c, grpc::ClientContext& ctx, const tarvik3::KernelLogConfRequest& r) {
        return c.KernelLogConf(&ctx, r);
      },
      RequestJson, [](const tarvik3::KernelLogConfResponse& r) { return ToJson(formatKlogResponse(r)); });
}

common::Status ReportVersion(const std::string& ip, const std::string& version) {
  tarvik3::ReportVersionRequest req;
  req.set_version(version);
  auto ans = HbsCall(
      kReportVersion, ip, req,
      [](proto::heartBeaterClient& c, grpc::ClientContext& ctx, const tarvik3::ReportVersionRequest& r) {
        return c.ReportVersion(&ctx, r);
      },
      TextOf, TextOf);
  return ans.status();
}

klogResponse formatKlogResponse(const tarvik3::KernelLogConfResponse& rsp) {
  klogResponse out;
  out.Items.reserve(rsp.klogconfs_size());
  for (const auto& k : rsp.klogconfs()) out.Items.push_back({k.id(), k.name(), k.content(), k.shortname()});
  out.SessionId = rsp.sessionid();
  return out;
}

std::string ToJson(const klogResponse& r) {
  common::JsonWriter w;
  w.BeginObject();
  w.Key("Items");
  if (r.Items.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& k : r.Items) config::WriteJson(w, k);
    w.EndArray();
  }
  w.Key("SessionId"); w.String(r.SessionId);
  w.EndObject();
  return w.Take();
}

std::string AliveResponseJson(const tarvik3::HeartbeatAliveResponse& r) {
  common::JsonWriter w;
  w.BeginObject();
  w.Key("Ip"); w.String(r.ip());
  w.Key("Count"); w.Int(r.count());
  w.Key("TimeStamp"); w.Int(r.timestamp());
  w.EndObject();
  return w.Take();
}

}  // namespace agent::upstream
