/*
 * Implements the name table over its two maps: a short name maps to a list of node paths, and each
 * path maps to a shared, immutable decoded content. Writers take the lock exclusively and readers
 * share it, so a pick in GetName sees one consistent list together with its content. The
 * process-wide table is created on first use and is never destroyed; GetInstance and
 * GetAllInstance both read it.
 */
#include "nameservice/container.h"

#include <mutex>

#include "common/random.h"
#include "log/logger.h"
#include "proto/codec.h"

namespace agent::nameservice {

using common::Result;
using common::Status;

void NameContainer::SetNameBatch(const std::string& shortName, const std::vector<std::string>& paths,
                                 const std::vector<NameNodeContent>& contents) {
  std::unique_lock lock(mu_);
  // Indexing creates an unseen short name with an empty list, so a fetch that yields nothing still
  // leaves the name known; GetName then reports an empty list rather than an unknown name.
  auto& list = MapNameValues[shortName];
  list.clear();
  if (paths.empty() || contents.empty()) return;
  // Pairs paths with contents by position and stops at the shorter vector: three paths and two
  // contents store two entries.
  for (size_t k = 0; k < paths.size() && k < contents.size(); ++k) {
    MapNNC[paths[k]] = std::make_shared<const NameNodeContent>(contents[k]);
    list.push_back(paths[k]);
  }
}

void NameContainer::SetName(const std::string& shortName, const std::string& path, const NameNodeContent& content) {
  std::unique_lock lock(mu_);
  MapNNC[path] = std::make_shared<const NameNodeContent>(content);
  // Appends without a duplicate check: setting the same path twice lists it twice, which doubles
  // its chance in GetName's random pick.
  MapNameValues[shortName].push_back(path);
}

void NameContainer::ClearNameValues(const std::string& shortName) {
  std::unique_lock lock(mu_);
  // Uses operator[], so clearing an unknown name creates it with an empty list.
  MapNameValues[shortName].clear();
}

Result<NameContainer::Instance> NameContainer::GetName(const std::string& shortName) const {
  std::shared_lock lock(mu_);
  auto it = MapNameValues.find(shortName);
  if (it == MapNameValues.end()) return Status::Error("shortname to zk node empty");
  const auto& list = it->second;
  if (list.empty()) return Status::Error("shortname length to zk node empty");
  // The list is non-empty here, so the bound passed to common::Intn is at least one.
  const std::string& path = list[static_cast<size_t>(common::Intn(static_cast<int64_t>(list.size())))];
  if (path.empty()) {
    cvlog::ERRORF("[name_container]no full name for short name {}", shortName);
    return Status::Error("no full name");
  }
  auto content = MapNNC.find(path);
  if (content == MapNNC.end()) {
    cvlog::ERRORF("[name_container]no name node content for full name {}", path);
    return Status::Error("no name node");
  }
  return Instance{content->second->ip(), static_cast<int64_t>(content->second->port())};
}

Result<std::vector<NameNodeContent>> NameContainer::GetNameBatch(const std::string& shortName) const {
  std::shared_lock lock(mu_);
  auto it = MapNameValues.find(shortName);
  if (it == MapNameValues.end()) return Status::Error("shortname to zk node empty");
  if (it->second.empty()) return Status::Error("shortname length to zk node empty");
  std::vector<NameNodeContent> out;
  out.reserve(it->second.size());
  for (const auto& path : it->second) {
    NameNodeContent copy;
    if (auto c = MapNNC.find(path); c != MapNNC.end()) {
      // The address only: the reserved bytes are not read, and raw fields are not carried.
      if (c->second->has_ip()) copy.set_ip(c->second->ip());
      if (c->second->has_port()) copy.set_port(c->second->port());
      if (c->second->has_reserved()) copy.set_reserved(c->second->reserved());
    }
    // A listed path without stored content still yields an entry, an empty message, so the output
    // always has the list's length.
    out.push_back(std::move(copy));
  }
  return out;
}

std::string NameContainer::Dump() const {
  std::shared_lock lock(mu_);
  std::string out = "map[";
  bool first = true;
  // std::map iterates in key order, so the dump is sorted by path and then by short name, e.g.
  // "map[/n/a:... /n/b:...] map[transferns:[/n/a /n/b]]".
  for (const auto& [path, content] : MapNNC) {
    if (!first) out += ' ';
    first = false;
    out += path + ":" + proto::Text(*content);
  }
  out += "] map[";
  first = true;
  for (const auto& [name, paths] : MapNameValues) {
    if (!first) out += ' ';
    first = false;
    out += name + ":[";
    for (size_t i = 0; i < paths.size(); ++i) out += (i ? " " : "") + paths[i];
    out += "]";
  }
  return out + "]";
}

NameContainer& nameContainer() {
  // Allocated once and never deleted, so tasks still reading the table at exit never see a
  // destroyed object.
  static auto* c = new NameContainer();
  return *c;
}

NameContainer::Instance GetInstance(const std::string& shortName) {
  auto r = nameContainer().GetName(shortName);
  if (!r.ok()) {
    cvlog::ERROR(r.status().message());
    // On failure the caller gets a default Instance: an empty ip and port 0.
    return {};
  }
  return r.value();
}

Result<std::vector<NameNodeContent>> GetAllInstance(const std::string& shortName) {
  return nameContainer().GetNameBatch(shortName);
}

}  // namespace agent::nameservice
