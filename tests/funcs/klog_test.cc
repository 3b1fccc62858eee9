/*
 * Tests KernelLog, which turns the kernel log matches recorded by the follower into points tagged
 * with each rule's short name, then empties the record. Points follow the order of the rules, with
 * one 1 per match of a rule's pattern. A rule with no match gives a single 0, and a match whose
 * pattern has no rule gives nothing. The gauge is set per short name from each run. A last test
 * checks where this collector sits among the groups BuildMappers returns.
 */
#include "funcs/klog.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "funcs/gauge_testutil.h"
#include "funcs/mappers.h"

namespace agent::funcs {
namespace {

config::KlogConfList Rules(const std::vector<std::pair<std::string, std::string>>& nameAndShort) {
  auto list = std::make_shared<std::vector<config::KlogConf>>();
  int64_t id = 0;
  // Ids count up from 1. The pattern is the rule's name, and the short name becomes the type tag.
  for (const auto& [name, shortName] : nameAndShort) list->push_back({++id, name, "content", shortName});
  return list;
}

// Matches as the follower records them; each its own text, as after a refresh of the rules.
std::vector<sys::RecordedPattern> Recorded(const std::vector<std::string>& patterns) {
  std::vector<sys::RecordedPattern> out;
  // Each entry gets a separate string, so the expected counts show that matches are found by
  // comparing text.
  for (const auto& p : patterns) out.push_back(std::make_shared<const std::string>(p));
  return out;
}

// "value tag" per point, in order.
std::vector<std::string> Summary(const Points& points) {
  std::vector<std::string> out;
  for (const auto& p : *points) {
    EXPECT_EQ(p.metric(), "sys.host.kernel.log");
    EXPECT_EQ(p.metrictype(), "gauge");
    out.push_back(fmt::format("{} {}", p.value(), p.tags()));
  }
  return out;
}

TEST(KlogCollector, OnePointPerRecordedMatchOrOneZeroPerRuleAndTheRecordIsEmptied) {
  Gauge gauge("kernel_log_test_points", "", {"type"});
  sys::kernelLogAlarm record;
  // Two rules share a short name; the record holds three matches of the first, one of a rule
  // that is gone, and one of the third.
  auto rules = Rules({{"EXT4-fs error \\(device sd[a-z]+\\)", "disk-errors-of-this-host"},
                      {"blk_update_request: I/O error", "disk-errors-of-this-host"},
                      {"Out of memory: Killed process", "oom-killer-of-this-host"},
                      {"NETDEV WATCHDOG: transmit queue timed out", "nic-watchdog-of-this-host"}});
  // Three matches of the first rule, one of a pattern no rule has, and one of the out-of-memory
  // rule.
  record.Items = Recorded({"EXT4-fs error \\(device sd[a-z]+\\)", "a pattern of a rule the server took back",
                           "EXT4-fs error \\(device sd[a-z]+\\)", "Out of memory: Killed process",
                           "EXT4-fs error \\(device sd[a-z]+\\)"});
  Points got = KernelLog(rules, record, gauge);
  ASSERT_TRUE(got.has_value());
  // Three 1s for the first rule, then a 0 for the second rule that shares its short name, a 1 for
  // out of memory and a 0 for the watchdog. The match of the removed rule gives no point.
  EXPECT_EQ(Summary(got), (std::vector<std::string>{
                              "1 type=disk-errors-of-this-host", "1 type=disk-errors-of-this-host",
                              "1 type=disk-errors-of-this-host", "0 type=disk-errors-of-this-host",
                              "1 type=oom-killer-of-this-host", "0 type=nic-watchdog-of-this-host"}));
  EXPECT_TRUE(record.Items.empty());
  EXPECT_EQ(testing::GaugeValue(gauge, {{"type", "oom-killer-of-this-host"}}), 1.0);
  EXPECT_EQ(testing::GaugeValue(gauge, {{"type", "nic-watchdog-of-this-host"}}), 0.0);

  // The next run starts from the emptied record.
  got = KernelLog(rules, record, gauge);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(Summary(got), (std::vector<std::string>{
                              "0 type=disk-errors-of-this-host", "0 type=disk-errors-of-this-host",
                              "0 type=oom-killer-of-this-host", "0 type=nic-watchdog-of-this-host"}));
  EXPECT_EQ(testing::GaugeValue(gauge, {{"type", "oom-killer-of-this-host"}}), 0.0);
}

TEST(KlogCollector, ManyMatchesOfOneRuleGiveAsManyPoints) {
  Gauge gauge("kernel_log_test_many", "", {"type"});
  sys::kernelLogAlarm record;
  auto rules = Rules({{"mce: \\[Hardware Error\\]", "machine-check-exceptions"}});
  // All 5000 entries share one string; none is dropped or merged.
  record.Items.assign(5000, std::make_shared<const std::string>("mce: \\[Hardware Error\\]"));
  Points got = KernelLog(rules, record, gauge);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 5000u);
  for (const auto& p : *got) ASSERT_EQ(p.value(), 1.0);
  EXPECT_EQ(got->back().tags(), "type=machine-check-exceptions");
}

TEST(KlogCollector, WithoutRulesThereIsNoList) {
  Gauge gauge("kernel_log_test_none", "", {"type"});
  sys::kernelLogAlarm record;
  record.Items = Recorded({"a pattern recorded before the rules went away"});
  // Without rules there is no list, but the record is still emptied.
  EXPECT_FALSE(KernelLog(Rules({}), record, gauge).has_value());
  EXPECT_TRUE(record.Items.empty());
}

TEST(CollectorGroups, TheKernelLogIsGroup14OnTheTransferInterval) {
  auto cfg = config::ParseConfig(R"({"transfer": {"interval": 45}, "interval": {"agent": 7}})");
  ASSERT_TRUE(cfg.ok());
  auto groups = BuildMappers(cfg.value());
  // Index 13 is group 14 counted from one.
  ASSERT_EQ(groups.size(), 15u);
  ASSERT_EQ(groups[13].Fs.size(), 1u);
  EXPECT_EQ(groups[13].Fs[0].name, "funcs.KernelLog");
  // The kernel log group takes the transfer interval of 45, not the agent interval of 7.
  EXPECT_EQ(groups[13].Interval, 45);
}

}  // namespace
}  // namespace agent::funcs
