// Fills the name table from ZooKeeper: a first fetch of every short name that arms a one-shot
// watch on its node's children, one watch task per short name that fetches again on a change,
// and a refresh of everything every 300 s without watches.
#pragma once

#include <atomic>
#include <map>
#include <stop_token>
#include <string>

#include "common/clock.h"
#include "common/status.h"
#include "config/config.h"
#include "nameservice/container.h"
#include "nameservice/zk.h"

namespace agent::nameservice {

inline constexpr std::chrono::seconds kRefreshPeriod{300};

// Short name to node path: "heartbeatns" and "transferns" always, "transfergray" when set.
std::map<std::string, std::string> ZookeeperNames(const config::GlobalConfig& cfg);

// True for an IP address or a host name: what a node may name as its instance's address.
bool ValidInstanceHost(const std::string& host);

class NameService {
 public:
  NameService(NameContainer& table, ZkPool& pool) : table_(table), pool_(pool) {}

  // Fetches the instances of a short name into the table and arms a watch whose task fetches
  // again on the next change of the node's children.
  common::Status FetchZkName(const std::string& connStr, const std::string& shortName, const std::string& nodePath);
  // The same without a watch.
  common::Status FetchZkListName(const std::string& connStr, const std::string& shortName,
                                 const std::string& nodePath);
  // The first fetch of every short name, with watches.
  void updateNames(const std::string& connStr, const std::map<std::string, std::string>& names);
  // The refresh of every short name, without watches.
  void updateListNames(const std::string& connStr, const std::map<std::string, std::string>& names);

  // Fetches started so far, and watch tasks waiting now.
  int64_t fetches() const { return fetches_.load(); }
  int64_t waiting() const { return waiting_.load(); }

 private:
  // Fills the table from the children; the lines of the two fetch kinds differ.
  void Store(ZkConn& conn, const std::string& shortName, const std::string& nodePath,
             const std::vector<std::string>& children, bool watched);

  NameContainer& table_;
  ZkPool& pool_;
  std::atomic<int64_t> fetches_{0};
  std::atomic<int64_t> waiting_{0};
};

// The process-wide name service, over nameContainer() and ZkConnPool().
NameService& Names();

// Start-up step: the first fetch of every short name on the caller's task, then the refresh
// task, which reads zk afresh every 300 s.
void InitNameService(config::ConfigHolder& cfg = config::Holder(), common::Clock& clock = common::SystemClock());

}  // namespace agent::nameservice
