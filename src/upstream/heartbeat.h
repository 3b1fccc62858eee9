// The four calls to this host's heartbeat server: plugin assignments, the numbered alive signal,
// the kernel-log keyword rules and the version report. The server is always the one the ring
// gives for the configured ip; the identity a caller passes only fills the request's Ip, so
// calls made on behalf of another host still reach this host's server. Each call is one unary
// call under the heartbeat.timeout deadline on a pooled connection, handed back however the
// call ends. Nothing is retried here: that is the caller's business.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/status.h"
#include "config/klog.h"
#include "tarvik3.pb.h"

namespace agent::upstream {

// The host's plugins, watched processes and ports (the MonitorItems method).
common::Result<tarvik3::MonitorItemsResponse> MinePlugins(const std::string& ip);
// The alive signal numbered count; its TimeStamp is clock's current Unix second.
common::Result<tarvik3::HeartbeatAliveResponse> MineHeartbeatAlive(int64_t count, const std::string& ip,
                                                                   common::Clock& clock = common::SystemClock());
// The kernel-log keyword rules; the request's TimeStamp is clock's current Unix second.
common::Result<tarvik3::KernelLogConfResponse> MineKernelLogKeywords(const std::string& ip,
                                                                     common::Clock& clock = common::SystemClock());
// Reports the version text; ok once the server has answered.
common::Status ReportVersion(const std::string& ip, const std::string& version);

// The log copy of a rule answer: the rules without their modification time.
struct klogResponse {
  std::vector<config::KlogConf> Items;
  std::string SessionId;
};
klogResponse formatKlogResponse(const tarvik3::KernelLogConfResponse& rsp);
// {"Items":[...],"SessionId":".."}; Items is null when the answer had no rule.
std::string ToJson(const klogResponse& r);
// The log copy of an alive answer: {"Ip":..,"Count":..,"TimeStamp":..}, every key present.
std::string AliveResponseJson(const tarvik3::HeartbeatAliveResponse& r);

}  // namespace agent::upstream
