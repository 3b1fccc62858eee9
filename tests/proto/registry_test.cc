/*
 * Checks that CheckSchemas reports success and that the generated descriptor pool resolves a
 * nested tarvik3 message and a message from the orvane.qarn package.
 */
#include "proto/registry.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

namespace agent::proto {
namespace {

TEST(Registry, EverySchemaIsInThePool) {
  EXPECT_TRUE(CheckSchemas().ok()) << CheckSchemas().message();
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  EXPECT_NE(pool->FindMessageTypeByName("tarvik3.TransferRequest.MetricValue"), nullptr);
  EXPECT_NE(pool->FindMessageTypeByName("orvane.qarn.NameNodeContent"), nullptr);
}

}  // namespace
}  // namespace agent::proto
