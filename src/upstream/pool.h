// Pools of idle gRPC connections, one for the transfer servers and one for the heartbeat
// servers. A connection is either idle in its pool or held by exactly one caller, who hands it
// back with Close. Any idle connection serves a transfer call, whatever address the caller
// chose; the caller's address only matters when a connection has to be dialled.
#pragma once

#include <grpcpp/grpcpp.h>

#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/status.h"

namespace agent::upstream {

class GrpcCache;

class GrpcConn {
 public:
  std::shared_ptr<grpc::Channel> C;
  std::string addr;       // the address it was dialled for
  int64_t timeStamp = 0;  // Unix s of the dial or the last hand-back
  GrpcCache* gCache = nullptr;

  // Hands the connection back: dropped when unhealthy, else returned under its own address.
  static void Close(std::unique_ptr<GrpcConn> conn);
};
using ConnPtr = std::unique_ptr<GrpcConn>;

using Dialer = std::function<common::Result<std::shared_ptr<grpc::Channel>>(const std::string&)>;

class GrpcCache {
 public:
  // Production dials with DialPooled and takes Unix time from the system clock.
  GrpcCache();
  GrpcCache(Dialer dial, common::Clock& clock);

  struct Got {
    ConnPtr conn;            // none on error
    bool isNew = false;
    common::Status err;
    std::string pooledAddr;  // the address of a reused connection; empty for a new one
  };
  // Any idle connection, else a new one dialled to address.
  Got GetOneConn(const std::string& address);
  // An idle connection to address only, else a new one to it (the heartbeat server's).
  Got GetConnFor(const std::string& address);

  void RestoreConn(ConnPtr conn, const std::string& address);
  void mallocGrpcCache(const std::string& address);
  // Drops the addresses and closes their idle connections; held ones close when handed back.
  void ClearConn(const std::vector<std::string>& addresses);
  // One sweep: drops pooled addresses the short name no longer lists.
  void SweepOnce(const std::string& shortName);
  // Sweeps every ClearExpireConnInternal seconds until stopped.
  void ClearExpireConns(std::stop_token stop, const std::string& shortName);

  // Pooled address to the Unix times (dial or last hand-back) of its idle connections, oldest
  // returned first; an address without idle connections has an empty list. Copied under the read
  // lock, so that nothing is formatted or written while the pool waits.
  using IdleTimes = std::map<std::string, std::vector<int64_t>>;
  IdleTimes CopyIdle() const;
  // Pooled address to its number of idle connections, 0 included.
  static std::map<std::string, int> ConnNums(const IdleTimes& idle);
  // Pooled address to the local times of its idle connections ("2006-01-02 15:04:05"); addresses
  // without idle connections are absent.
  static std::map<std::string, std::vector<std::string>> ConnInfo(const IdleTimes& idle);
  std::map<std::string, int> GetConnNums() const { return ConnNums(CopyIdle()); }
  std::map<std::string, std::vector<std::string>> GetConnInfo() const { return ConnInfo(CopyIdle()); }

 private:
  Got Dial(const std::string& address);

  Dialer dial_;
  common::Clock& clock_;
  mutable std::shared_mutex mu;  // guards grpcCache
  std::map<std::string, std::vector<ConnPtr>> grpcCache;  // oldest returned first
};

inline constexpr int64_t ClearExpireConnInternal = 1800;

// The process-wide pools, made at start-up.
GrpcCache& GGrpcCache();
GrpcCache& HbsGrpcCache();
void NewGrpcCache();

// Every instance of the short name as "ip:port" ("[ip]:port" for IPv6), the form it is dialled by.
common::Result<std::set<std::string>> GetAllServiceAddr(const std::string& shortName);

// This host's heartbeat server (the ring over "heartbeatns", keyed by the configured ip) and a
// connection to it from the heartbeat pool.
GrpcCache::Got GetOneHbsConn();

// The dial counters' gauges: "transfer_connections_create" and "heartbeat_connections_create",
// label "connections".
struct ConnGauges {
  ConnGauges();
  std::shared_ptr<prometheus::Registry> registry;
  prometheus::Family<prometheus::Gauge>& TransferConnCreateNums;
  prometheus::Family<prometheus::Gauge>& HbsConnCreateNums;
};
ConnGauges& Gauges();

// After a call that got a new pooled connection.
void CountTransferCreate();
void CountHbsCreate();

}  // namespace agent::upstream
