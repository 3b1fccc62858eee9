/*
 * Checks at start that each of the agent's four schema files is in the generated descriptor pool.
 */
#include "proto/registry.h"

#include <google/protobuf/descriptor.h>

namespace agent::proto {

common::Status CheckSchemas() {
  for (const char* file : {"tarvik3.proto", "remote/remote.proto", "orvane.proto", "qarn.55000.56000.proto"}) {
    // Returns at the first missing file, naming it.
    if (google::protobuf::DescriptorPool::generated_pool()->FindFileByName(file) == nullptr)
      return common::Status::Error(std::string("schema ") + file + " is not registered");
  }
  return common::Status::Ok();
}

}  // namespace agent::proto
