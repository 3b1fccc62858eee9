/*
 * Checks which collectors BuildMappers puts in the process, socket, agent, retry and filled-data
 * groups, and in what call order. Only the agent group at index 8 takes interval.agent, 7 here;
 * the others checked take the transfer interval of 30.
 */
#include "funcs/mappers.h"

#include <gtest/gtest.h>

namespace agent::funcs {
namespace {

std::vector<std::string> Names(const FuncsAndInterval& g) {
  std::vector<std::string> out;
  for (const auto& c : g.Fs) out.push_back(c.name);
  return out;
}

TEST(CollectorGroups, ProcessSocketAndAgentGroupsInCallOrder) {
  auto cfg = config::ParseConfig(R"({"transfer": {"interval": 30}, "interval": {"agent": 7}})");
  ASSERT_TRUE(cfg.ok());
  auto groups = BuildMappers(cfg.value());
  ASSERT_EQ(groups.size(), 15u);
  using V = std::vector<std::string>;
  EXPECT_EQ(Names(groups[0]), (V{"funcs.PortMetrics", "funcs.ProcessMetricsSafe", "funcs.ProcessStatus"}));
  EXPECT_EQ(Names(groups[2]), (V{"funcs.Top", "funcs.SocketStatSummaryMetrics"}));
  EXPECT_EQ(Names(groups[9]), (V{"funcs.ProcessPercent"}));
  EXPECT_EQ(Names(groups[14]), (V{"funcs.OpenFileNum"}));
  EXPECT_EQ(Names(groups[8]), (V{"funcs.AgentMetrics"}));
  EXPECT_EQ(Names(groups[10]), (V{"funcs.AgentAddrResolution"}));
  EXPECT_EQ(Names(groups[11]), (V{"funcs.AgentRetry"}));
  EXPECT_EQ(Names(groups[12]), (V{"funcs.FilledDataMetrics"}));
  EXPECT_EQ(groups[8].Interval, 7);
  // i + 1 prints the group number counted from one when a check fails.
  for (int i : {0, 2, 9, 10, 11, 12, 14}) EXPECT_EQ(groups[i].Interval, 30) << i + 1;
}

}  // namespace
}  // namespace agent::funcs
