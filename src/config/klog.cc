#include "config/klog.h"

#include <mutex>

#include "log/logger.h"

namespace agent::config {

std::atomic<bool> KlogConfInited{false};

void WriteJson(common::JsonWriter& w, const KlogConf& c) {
  w.BeginObject();
  w.Key("Id"); w.Int(c.Id);
  w.Key("Name"); w.String(c.Name);
  w.Key("Content"); w.String(c.Content);
  w.Key("ShortName"); w.String(c.ShortName);
  w.EndObject();
}

int KlogConfCache::UpdateKlogConfCache(const tarvik3::KernelLogConfResponse& rsp) {
  if (rsp.klogconfs().empty()) {
    // An empty answer is taken for a server-side hiccup: the rules in use stay. Its session id is
    // the server's text, escaped so that it can neither end the line nor pass for the next one.
    cvlog::ERRORF("[config][UpdateKlogConfCache]KernelLogConfResponse is none,SessionId: {}",
                  cvlog::PeerText(rsp.sessionid()));
    return 0;
  }
  auto items = std::make_shared<std::vector<KlogConf>>();
  items->reserve(rsp.klogconfs_size());
  for (const auto& k : rsp.klogconfs()) items->push_back({k.id(), k.name(), k.content(), k.shortname()});
  int n = static_cast<int>(items->size());
  KlogConfList list = std::move(items);
  {
    std::unique_lock lock(mu_);
    items_.swap(list);
  }
  // The old list goes when its last reader lets go of it, outside the lock.
  return n;
}

KlogConfList KlogConfCache::GetItems() const {
  std::shared_lock lock(mu_);
  return items_;
}

KlogConfCache& KlogConfPointer() {
  static KlogConfCache* cache = new KlogConfCache();  // never destroyed: tasks read it until exit
  return *cache;
}

}  // namespace agent::config
