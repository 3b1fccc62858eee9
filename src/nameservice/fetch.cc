/*
 * Reads each configured short name's children from ZooKeeper and decodes every child's content.
 * Children that fail to read, fail to decode or name an invalid host are dropped, and the short
 * name's list in the table is replaced by the rest. The watched fetch re-arms itself: its task
 * waits on the one-shot watch, then calls FetchZkName again, which arms a new watch. The
 * 300-second refresh uses the unwatched fetch, so it adds no watch tasks. Both kinds of fetch go
 * through the shared pool, which reopens a session that is not usable.
 */
#include "nameservice/fetch.h"

#include <arpa/inet.h>

#include <cctype>

#include "common/task.h"
#include "log/logger.h"
#include "nameservice/node_content.h"

namespace agent::nameservice {

using common::Status;

// The map's key order fixes the fetch order: heartbeatns, then transfergray, then transferns.
std::map<std::string, std::string> ZookeeperNames(const config::GlobalConfig& cfg) {
  std::map<std::string, std::string> names{{"heartbeatns", config::Or0(cfg.Heartbeat).Ns},
                                           {"transferns", config::Or0(cfg.Transfer).Ns}};
  if (!config::Or0(cfg.Transfer).Gray.empty()) names["transfergray"] = config::Or0(cfg.Transfer).Gray;
  return names;
}

bool ValidInstanceHost(const std::string& host) {
  unsigned char buf[16];
  // A literal IPv4 or IPv6 address is accepted first; the 16-byte buffer fits either binary form.
  if (::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1) return true;
  if (host.empty() || host.size() > 253) return false;
  size_t label = 0;
  // Checks each dot-separated label: letters, digits and hyphens only, no leading or trailing
  // hyphen, 1 to 63 characters. For example "a-b.c" passes, while "a..b", "-a" and "unix:/x" fail.
  for (size_t i = 0; i < host.size(); ++i) {
    char c = host[i];
    if (c == '.') {
      if (label == 0 || host[i - 1] == '-') return false;
      label = 0;
      continue;
    }
    bool alnum = std::isalnum(static_cast<unsigned char>(c)) != 0;
    if (!alnum && c != '-') return false;
    if (c == '-' && label == 0) return false;
    if (++label > 63) return false;
  }
  // A trailing dot leaves label at 0, so "host." fails, and so does a name ending in a hyphen.
  return label > 0 && host.back() != '-';
}

void NameService::Store(ZkConn& conn, const std::string& shortName, const std::string& nodePath,
                        const std::vector<std::string>& children, bool watched) {
  std::vector<std::string> paths;
  std::vector<NameNodeContent> contents;
  // A failing child is skipped rather than failing the fetch; the table receives whatever subset
  // survives, and an empty subset empties the short name's list.
  for (const auto& child : children) {
    std::string path = nodePath + "/" + child;
    auto data = conn.GetNode(path);
    if (!data.ok()) {
      if (watched)
        cvlog::ERROR("get child data err", data.status());
      else
        cvlog::ERRORF("[name_container][FetchZkName] get child data error, fullNode={}, err={}", path,
                      data.status().message());
      continue;
    }
    NameNodeContent content;
    Status decoded = DecodeNameNodeContent(data.value(), content);
    if (!decoded.ok()) {
      if (watched)
        cvlog::ERROR("parse name node content error", path, decoded);
      else
        cvlog::ERRORF("[name_container][FetchZkName] parse name node content error, fullNode={}, err={}", path,
                      decoded.message());
      continue;
    }
    // A node names the address a gRPC dial will use: a scheme such as "unix:" must not steer it.
    if (!ValidInstanceHost(content.ip())) {
      cvlog::ERRORF("[name_container][FetchZkName] invalid instance address, fullNode={}, ip={}", path,
                    cvlog::PeerText(content.ip()));
      continue;
    }
    paths.push_back(std::move(path));
    contents.push_back(std::move(content));
  }
  table_.SetNameBatch(shortName, paths, contents);
}

Status NameService::FetchZkName(const std::string& connStr, const std::string& shortName, const std::string& nodePath) {
  // Counted before any step, so a fetch that fails still counts.
  fetches_.fetch_add(1);
  auto conn = pool_.GetZkInstance(connStr);
  if (!conn.ok()) {
    cvlog::ERROR("get zk instance error");
    return conn.status();
  }
  std::shared_ptr<ZkWatch> watch;
  // The watch is created and armed by this same read, so any change to the children after this
  // listing fires it.
  auto children = conn.value()->GetChildrenWatcher(nodePath, &watch);
  if (!children.ok()) {
    cvlog::ERRORF("get children {} instance error", nodePath);
    return children.status();
  }
  Store(*conn.value(), shortName, nodePath, children.value(), true);
  // Incremented before the task starts, so waiting() already includes this watch when FetchZkName
  // returns.
  waiting_.fetch_add(1);
  // The task holds the session, so a session the pool has replaced stays open while it waits.
  common::Go("zk-watch", [this, session = conn.value(), watch, connStr, shortName, nodePath](std::stop_token) {
    // Blocks until the watch fires once; Wait takes no stop token, so the task returns only after
    // an event.
    ZkEvent e = watch->Wait();
    waiting_.fetch_sub(1);
    cvlog::INFO("cat watcher", e.Text());
    // Fetches again and arms a fresh watch in a new task. If this fetch fails, no new watch is
    // armed for the name, and only the periodic refresh keeps its list current.
    FetchZkName(connStr, shortName, nodePath);
  });
  return Status::Ok();
}

Status NameService::FetchZkListName(const std::string& connStr, const std::string& shortName,
                                    const std::string& nodePath) {
  fetches_.fetch_add(1);
  auto conn = pool_.GetZkInstance(connStr);
  if (!conn.ok()) {
    cvlog::ERROR("[name_container][FetchZkName] get zk instance error, connStr=", cvlog::PeerText(connStr));
    return conn.status();
  }
  auto children = conn.value()->ListChildren(nodePath);
  if (!children.ok()) {
    cvlog::ERRORF("[name_container][FetchZkName] get children {} instance error={}", nodePath,
                  children.status().message());
    return children.status();
  }
  Store(*conn.value(), shortName, nodePath, children.value(), false);
  return Status::Ok();
}

void NameService::updateNames(const std::string& connStr, const std::map<std::string, std::string>& names) {
  for (const auto& [shortName, nodePath] : names) {
    // An error is logged for its own name only; the remaining names are still fetched.
    Status st = FetchZkName(connStr, shortName, nodePath);
    if (!st.ok()) cvlog::ERROR("[update_names]fetch node name error: ", st);
  }
  cvlog::DEBUG("[update_names]name container info:", table_.Dump());
}

void NameService::updateListNames(const std::string& connStr, const std::map<std::string, std::string>& names) {
  for (const auto& [shortName, nodePath] : names) {
    Status st = FetchZkListName(connStr, shortName, nodePath);
    if (!st.ok())
      cvlog::ERRORF("[nameservice][updateNames]fetch node name error: {}, zk server: {}, short name: {}", st.message(),
                    cvlog::PeerText(connStr), shortName);
  }
  cvlog::DEBUG("[nameservice][updateNames] name container info:", table_.Dump());
}

NameService& Names() {
  // Never deleted, so watch tasks that capture this service stay valid until the process ends.
  static auto* n = new NameService(nameContainer(), ZkConnPool());
  return *n;
}

void InitNameService(config::ConfigHolder& cfg, common::Clock& clock) {
  auto snapshot = cfg.Get();
  auto names = ZookeeperNames(*snapshot);
  Names().updateNames(snapshot->Zk, names);
  // The task captures cfg and clock by reference and names by copy. Each pass rereads the Zk
  // connection string from the config, but the set of short names stays the one read at start.
  common::Go("ns-refresh", [&cfg, &clock, names](std::stop_token stop) {
    while (clock.SleepFor(stop, kRefreshPeriod)) Names().updateListNames(cfg.Get()->Zk, names);
  });
}

}  // namespace agent::nameservice
