/*
 * Keeps per-address lists of idle gRPC connections under a shared mutex, lends them out and takes
 * them back through GrpcConn::Close. Dial registers each address it connects to, and RestoreConn
 * keeps only connections whose address is still registered, so after ClearConn or a sweep removes
 * an address, its held connections close when handed back. Two process-wide pools are built once
 * on first use. The file also resolves service addresses, picks the heartbeat server by hash ring
 * and publishes dial counts as gauges.
 */
#include "upstream/pool.h"

#include <fmt/format.h>
#include <time.h>

#include <mutex>

#include "config/config.h"
#include "log/logger.h"
#include "nameservice/container.h"
#include "upstream/dial.h"
#include "upstream/ring.h"
#include "upstream/stats.h"

namespace agent::upstream {

namespace {

// tm_year counts from 1900 and tm_mon from 0, hence the offsets.
std::string LocalTime(int64_t unix) {
  time_t t = static_cast<time_t>(unix);
  struct tm tm {};
  localtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Dropping the last reference shuts the channel down; it cannot fail.
void CloseChannel(ConnPtr conn) { conn.reset(); }

}  // namespace

void GrpcConn::Close(ConnPtr conn) {
  if (!conn) return;
  // A connection without a channel, or whose channel fails the health check, is shut down instead
  // of pooled.
  if (!conn->C || !Healthy(*conn->C)) {
    CloseChannel(std::move(conn));
    return;
  }
  GrpcCache* pool = conn->gCache;
  // The address is copied first because argument evaluation order is unspecified, so reading
  // conn->addr in the same call could happen after the move has emptied conn.
  std::string addr = conn->addr;
  pool->RestoreConn(std::move(conn), addr);
}

GrpcCache::GrpcCache() : GrpcCache(DialPooled, common::SystemClock()) {}

GrpcCache::GrpcCache(Dialer dial, common::Clock& clock) : dial_(std::move(dial)), clock_(clock) {}

// On failure only err is set. On success the connection is stamped, tied to this pool, and its
// address registered so that a later hand-back is kept.
GrpcCache::Got GrpcCache::Dial(const std::string& address) {
  Got g;
  auto ch = dial_(address);
  if (!ch.ok()) {
    cvlog::ERRORF("[grpc][GetOneConn] new grpc connection error:{}, addr:{}\n", ch.status().message(), address);
    g.err = ch.status();
    return g;
  }
  g.conn = std::make_unique<GrpcConn>();
  g.conn->C = std::move(ch).value();
  g.conn->addr = address;
  g.conn->timeStamp = clock_.UnixSeconds();
  g.conn->gCache = this;
  g.isNew = true;
  mallocGrpcCache(address);
  return g;
}

// Takes the front of the first non-empty list in address order, whatever address was asked for.
// The health check runs outside the lock; an unhealthy connection is closed and a new one dialled
// rather than trying the next idle one.
GrpcCache::Got GrpcCache::GetOneConn(const std::string& address) {
  ConnPtr taken;
  std::string from;
  {
    std::unique_lock lock(mu);
    for (auto& [addr, list] : grpcCache) {
      if (list.empty()) continue;
      taken = std::move(list.front());
      list.erase(list.begin());
      from = addr;
      break;
    }
  }
  if (taken && !Healthy(*taken->C)) {
    cvlog::ERRORF("[grpc][GetOneConn] grpcConn from pool is not available, addr:{}\n", from);
    CloseChannel(std::move(taken));
  }
  if (taken) {
    Got g;
    g.conn = std::move(taken);
    g.pooledAddr = from;
    return g;
  }
  return Dial(address);
}

// Like GetOneConn but limited to this address's list; pooledAddr stays empty even for a reused
// connection.
GrpcCache::Got GrpcCache::GetConnFor(const std::string& address) {
  ConnPtr taken;
  {
    std::unique_lock lock(mu);
    auto it = grpcCache.find(address);
    if (it != grpcCache.end() && !it->second.empty()) {
      taken = std::move(it->second.front());
      it->second.erase(it->second.begin());
    }
  }
  if (taken && !Healthy(*taken->C)) {
    cvlog::ERRORF("[grpc][GetOneConn] grpcConn from pool is not available, addr:{}\n", address);
    CloseChannel(std::move(taken));
  }
  if (taken) {
    Got g;
    g.conn = std::move(taken);
    return g;
  }
  return Dial(address);
}

// Appends with a fresh timestamp, so each list stays in hand-back order. An unregistered address
// (never dialled, or cleared) closes the connection after the lock is released.
void GrpcCache::RestoreConn(ConnPtr conn, const std::string& address) {
  {
    std::unique_lock lock(mu);
    auto it = grpcCache.find(address);
    if (it != grpcCache.end()) {
      conn->timeStamp = clock_.UnixSeconds();
      it->second.push_back(std::move(conn));
      return;
    }
  }
  CloseChannel(std::move(conn));
}

// try_emplace leaves an existing list untouched, so repeated dials to one address keep its idle
// connections.
void GrpcCache::mallocGrpcCache(const std::string& address) {
  std::unique_lock lock(mu);
  grpcCache.try_emplace(address);
}

// Closes each address's idle connections after releasing the lock; unknown addresses are skipped.
void GrpcCache::ClearConn(const std::vector<std::string>& addresses) {
  for (const auto& a : addresses) {
    std::vector<ConnPtr> idle;
    {
      std::unique_lock lock(mu);
      auto it = grpcCache.find(a);
      if (it == grpcCache.end()) continue;
      idle = std::move(it->second);
      grpcCache.erase(it);
    }
    for (auto& c : idle) CloseChannel(std::move(c));
  }
}

// A failed lookup leaves the pool unchanged; stale addresses are gathered under the read lock,
// then removed.
void GrpcCache::SweepOnce(const std::string& shortName) {
  auto want = GetAllServiceAddr(shortName);
  if (!want.ok()) {
    cvlog::ERRORF("[ClearExpireConns] get all transfer addrs failed: {}\n", want.status().message());
    return;
  }
  std::vector<std::string> gone;
  {
    std::shared_lock lock(mu);
    for (const auto& [addr, list] : grpcCache)
      if (!want.value().count(addr)) gone.push_back(addr);
  }
  if (gone.empty()) return;
  cvlog::INFOF("[grpc][ClearExpireConns] expire transfer nodes: [{}]\n", fmt::join(gone, " "));
  ClearConn(gone);
}

// Sleeps before each sweep; stops once SleepFor returns false.
void GrpcCache::ClearExpireConns(std::stop_token stop, const std::string& shortName) {
  while (clock_.SleepFor(stop, std::chrono::seconds(ClearExpireConnInternal))) SweepOnce(shortName);
}

// Every pooled address gets an entry, an empty vector when it has no idle connections.
GrpcCache::IdleTimes GrpcCache::CopyIdle() const {
  IdleTimes out;
  std::shared_lock lock(mu);
  for (const auto& [addr, list] : grpcCache) {
    auto& v = out[addr];
    v.reserve(list.size());
    for (const auto& c : list) v.push_back(c->timeStamp);
  }
  return out;
}

std::map<std::string, int> GrpcCache::ConnNums(const IdleTimes& idle) {
  std::map<std::string, int> out;
  for (const auto& [addr, times] : idle) out[addr] = static_cast<int>(times.size());
  return out;
}

// Addresses with no idle connections are left out rather than mapped to an empty list.
std::map<std::string, std::vector<std::string>> GrpcCache::ConnInfo(const IdleTimes& idle) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [addr, times] : idle) {
    if (times.empty()) continue;
    auto& v = out[addr];
    for (int64_t t : times) v.push_back(LocalTime(t));
  }
  return out;
}

namespace {
GrpcCache* g_transfer = nullptr;
GrpcCache* g_hbs = nullptr;
std::once_flag g_once;
void MakePools() {
  // Never destroyed: calls may still be under way when the process ends.
  g_transfer = new GrpcCache;
  g_hbs = new GrpcCache;
}
}  // namespace

// call_once builds both pools at most once, even with concurrent first callers.
void NewGrpcCache() { std::call_once(g_once, MakePools); }
GrpcCache& GGrpcCache() {
  NewGrpcCache();
  return *g_transfer;
}
GrpcCache& HbsGrpcCache() {
  NewGrpcCache();
  return *g_hbs;
}

common::Result<std::set<std::string>> GetAllServiceAddr(const std::string& shortName) {
  auto all = nameservice::GetAllInstance(shortName);
  if (!all.ok()) return all.status();
  std::set<std::string> out;
  for (const auto& c : all.value()) out.insert(JoinHostPort(c.ip(), c.port()));
  return out;
}

// The ring is rebuilt from the current instances on each call, keyed by this host's configured ip.
GrpcCache::Got GetOneHbsConn() {
  GrpcCache::Got g;
  auto addrs = GetAllServiceAddr("heartbeatns");
  if (!addrs.ok()) {
    cvlog::ERRORF("[grpc][GetOneHbsConn] get service addr failed, error:{}\n", addrs.status().message());
    g.err = addrs.status();
    return g;
  }
  HashRing ring;
  for (const auto& a : addrs.value()) ring.Add(a);
  auto chosen = ring.Get(config::Config()->Ip);
  if (!chosen.ok()) {
    cvlog::ERRORF("[grpc][GetOneHbsConn] get hbs addr from hash ring failed: {}\n", chosen.status().message());
    g.err = chosen.status();
    return g;
  }
  return HbsGrpcCache().GetConnFor(chosen.value());
}

ConnGauges::ConnGauges()
    : registry(std::make_shared<prometheus::Registry>()),
      TransferConnCreateNums(prometheus::BuildGauge()
                                 .Name("transfer_connections_create")
                                 .Help("connections create nums")
                                 .Register(*registry)),
      HbsConnCreateNums(prometheus::BuildGauge()
                            .Name("heartbeat_connections_create")
                            .Help("connections create nums")
                            .Register(*registry)) {}

ConnGauges& Gauges() {
  static ConnGauges* g = new ConnGauges;
  return *g;
}

void CountTransferCreate() {
  // The gauge is set to the incremented total, mirroring the atomic counter.
  int64_t n = ++Stats().TransferCreateGrpcConnections;
  Gauges().TransferConnCreateNums.Add({{"connections", "TransferCreate"}}).Set(static_cast<double>(n));
}

void CountHbsCreate() {
  int64_t n = ++Stats().HbsCreateGrpcConnections;
  Gauges().HbsConnCreateNums.Add({{"connections", "HbsCreate"}}).Set(static_cast<double>(n));
}

}  // namespace agent::upstream
