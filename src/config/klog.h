// The kernel-log keyword rules that the heartbeat server hands out, kept in one process-wide
// cache. The rule refresh is its one writer; the kernel-log follower and collector read it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/json.h"
#include "tarvik3.pb.h"

namespace agent::config {

// One rule; never changed once stored.
struct KlogConf {
  int64_t Id = 0;
  std::string Name;       // the pattern kernel-log lines are matched against
  std::string Content;    // carried along, not interpreted
  std::string ShortName;  // the tag value of the rule's matches
};

// A rule list as readers hold it: never changed in place, never null.
using KlogConfList = std::shared_ptr<const std::vector<KlogConf>>;

// Appends the rule as {"Id":..,"Name":..,"Content":..,"ShortName":..}, every key present.
void WriteJson(common::JsonWriter& w, const KlogConf& c);

class KlogConfCache {
 public:
  // Replaces the rules whole by those of rsp, in the server's order, and returns how many were
  // stored. An answer without rules changes nothing, logs it and returns 0.
  int UpdateKlogConfCache(const tarvik3::KernelLogConfResponse& rsp);
  // The current rules; the list stays valid and unchanged for as long as the caller keeps it.
  KlogConfList GetItems() const;

 private:
  mutable std::shared_mutex mu_;  // guards items_ (the pointer, not the list it points to)
  KlogConfList items_ = std::make_shared<const std::vector<KlogConf>>();
};

// The process's cache, empty until the first refresh that brings rules.
KlogConfCache& KlogConfPointer();

// Set by the first refresh that stored rules; the kernel-log follower waits for it.
extern std::atomic<bool> KlogConfInited;

}  // namespace agent::config
