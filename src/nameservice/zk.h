// ZooKeeper sessions: one per connection string in a process-wide pool, opened with a
// 10-second budget, replaced when it has failed, and the two reads the name service needs.
// The client library's callbacks only signal; everything else runs on the caller's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/status.h"

namespace agent::nameservice {

// Session states in the numbering the rest of the agent logs.
enum ZkState : int {
  StateUnknown = -1,
  StateDisconnected = 0,
  StateConnecting = 1,
  StateAuthFailed = 4,
  StateConnectedReadOnly = 5,
  StateSaslAuthenticated = 6,
  StateExpired = -112,
  StateConnected = 100,
  StateHasSession = 101,
};
// "StateConnecting" and so on; "unknown state" for any other number.
std::string ZkStateName(int state);

// What a one-shot watch delivered.
struct ZkEvent {
  int type = 0;   // a node event (created, deleted, changed, child), or the end of the watch
  int state = 0;  // the session state when it came
  std::string path, err, server;
  std::string Text() const;
};

// A one-shot watch: fired once by the client, waited for by one task.
class ZkWatch {
 public:
  void Fire(ZkEvent e);  // called from the client's thread: only records and signals
  ZkEvent Wait();        // blocks until fired
  bool fired() const;

 private:
  mutable std::mutex mu_;  // guards event_ and fired_
  std::condition_variable cv_;
  ZkEvent event_;
  bool fired_ = false;
};

// One client session.
class ZkSession {
 public:
  virtual ~ZkSession() = default;
  virtual int State() = 0;
  // Waits up to d for the session state to change.
  virtual void WaitForChange(std::chrono::milliseconds d) = 0;
  virtual common::Result<std::vector<std::string>> Children(const std::string& path) = 0;
  // The children, with a one-shot watch armed on them that `watch` receives.
  virtual common::Result<std::vector<std::string>> ChildrenW(const std::string& path,
                                                             std::shared_ptr<ZkWatch> watch) = 0;
  virtual common::Result<std::string> Get(const std::string& path) = 0;
};

// Opens a session to the servers (each host:port, checked) with the session time-out.
using ZkConnector =
    std::function<common::Result<std::unique_ptr<ZkSession>>(const std::vector<std::string>& servers,
                                                              std::chrono::milliseconds timeout)>;
// The real client library.
common::Result<std::unique_ptr<ZkSession>> ConnectZooKeeper(const std::vector<std::string>& servers,
                                                            std::chrono::milliseconds timeout);

// A line of the client library as the agent logs it: without the client's time, process and
// thread, so that repeats compare equal.
std::string_view ClientLogText(std::string_view line);

// The servers of a connection string: split at every "," without trimming, ":2181" added where
// no port is given, an IPv6 host in brackets ("[fd00::1]:2181") given as the client library takes
// it ("fd00::1:2181"); fails, naming it, when an entry does not resolve or has a bad port.
common::Result<std::vector<std::string>> ParseServers(const std::string& connStr);

class ZkPool;

// One pooled session. Shared by the pool and the watch tasks that wait on it; the client is
// closed when the last of them lets go.
class ZkConn {
 public:
  ZkConn(ZkPool& pool, std::unique_ptr<ZkSession> session) : pool_(pool), session_(std::move(session)) {}
  int State() { return session_->State(); }
  // The data of a node; "Invalid Path" for an empty path. A disconnected session is replaced
  // once through the pool.
  common::Result<std::string> GetNode(const std::string& path);
  common::Result<std::vector<std::string>> ListChildren(const std::string& path);
  // The children with a one-shot watch on them; straight to the client.
  common::Result<std::vector<std::string>> GetChildrenWatcher(const std::string& path,
                                                              std::shared_ptr<ZkWatch>* watch);

 private:
  template <class R, class Op>
  R WithReconnect(const std::string& path, Op op);

  ZkPool& pool_;
  std::unique_ptr<ZkSession> session_;
};

class ZkPool {
 public:
  explicit ZkPool(ZkConnector connect = ConnectZooKeeper, common::Clock& clock = common::SystemClock());

  // The pooled session for the whole connection string, opened or replaced when it is not usable.
  common::Result<std::shared_ptr<ZkConn>> GetZkInstance(const std::string& connStr);
  // The key under which this very connection is pooled.
  common::Result<std::string> getConnstrByConn(const ZkConn* conn);

 private:
  common::Result<std::shared_ptr<ZkConn>> initZkConn(const std::string& connStr);

  ZkConnector connect_;
  common::Clock& clock_;
  std::mutex mu_;  // guards conns_ and opening_; never held across a connect or a request
  std::map<std::string, std::shared_ptr<ZkConn>> conns_;
  // One open at a time per connection string, so callers never race to open two sessions.
  std::map<std::string, std::shared_ptr<std::mutex>> opening_;
};

// The process-wide pool.
ZkPool& ZkConnPool();

}  // namespace agent::nameservice
