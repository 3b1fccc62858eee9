// The name table: for each short name ("transferns", "transfergray", "heartbeatns") the node
// paths of its current instances, and for each node path its decoded content. One lock guards
// both maps; every operation holds it from start to end, the random pick included.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/status.h"
#include "qarn.55000.56000.pb.h"

namespace agent::nameservice {

using NameNodeContent = orvane::qarn::NameNodeContent;

class NameContainer {
 public:
  // Replaces the short name's list by the paths (stored with their contents) of one fetch.
  void SetNameBatch(const std::string& shortName, const std::vector<std::string>& paths,
                    const std::vector<NameNodeContent>& contents);
  // Stores one content and appends its path to the short name's list.
  void SetName(const std::string& shortName, const std::string& path, const NameNodeContent& content);
  // Empties the short name's list; the name stays known.
  void ClearNameValues(const std::string& shortName);

  struct Instance {
    std::string ip;
    int64_t port = 0;
  };
  // One instance picked at random with the process-wide source.
  common::Result<Instance> GetName(const std::string& shortName) const;
  // Copies of all the short name's contents, in list order.
  common::Result<std::vector<NameNodeContent>> GetNameBatch(const std::string& shortName) const;

  // Both maps in one line, for the log.
  std::string Dump() const;

 private:
  mutable std::shared_mutex mu_;  // guards both maps
  std::map<std::string, std::shared_ptr<const NameNodeContent>> MapNNC;
  std::map<std::string, std::vector<std::string>> MapNameValues;
};

// The process-wide table.
NameContainer& nameContainer();

// One instance of the short name from the process-wide table; two empty values (and an ERROR
// line) when there is none.
NameContainer::Instance GetInstance(const std::string& shortName);
// All instances of the short name from the process-wide table.
common::Result<std::vector<NameNodeContent>> GetAllInstance(const std::string& shortName);

}  // namespace agent::nameservice
