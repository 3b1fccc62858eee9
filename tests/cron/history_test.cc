/*
 * Tests the pacing of the samplers and collector groups that the configuration drives. The pause
 * functions read a ConfigHolder, replace zero or negative intervals with fallbacks and store those
 * fallbacks back in the held configuration. RunSampler is driven by a fake clock to show that it
 * samples before each wait and reads the pace again each time. BuildMappers is checked for the
 * per-group intervals it derives from the same settings.
 */
#include "cron/history.h"

#include <gtest/gtest.h>

#include "fake_clock.h"
#include "funcs/mappers.h"

namespace agent::cron {
namespace {

using std::chrono::seconds;

// Installs the parsed JSON in a fresh holder so that the pause functions have a configuration to
// read and to write fallbacks into.
std::unique_ptr<config::ConfigHolder> Holding(const std::string& json) {
  auto h = std::make_unique<config::ConfigHolder>();
  auto cfg = config::ParseConfig(json);
  EXPECT_TRUE(cfg.ok()) << cfg.status().message();
  h->Install(cfg.value(), "cfg.json");
  return h;
}

TEST(SamplerPace, FallbacksAreWrittenBack) {
  // Zero and negative values take fallbacks: net 60 s, agent 10 s, and transfer 0 becomes 60,
  // whose half gives the process table 30 s.
  auto h = Holding(R"({"interval": {"net": 0, "agent": -3}, "transfer": {"interval": 0}})");
  EXPECT_EQ(NetSamplerPause(*h), seconds(60));
  EXPECT_EQ(AgentSamplerPause(*h), seconds(10));
  EXPECT_EQ(ProcessTableSamplerPause(*h), seconds(30));
  // The serialized configuration shows the stored fallbacks; the interval key followed by timeout
  // matches only the transfer object.
  std::string written = config::ToJson(*h->Get());
  EXPECT_NE(written.find(R"("net":60)"), std::string::npos);
  EXPECT_NE(written.find(R"("agent":10)"), std::string::npos);
  EXPECT_NE(written.find(R"("interval":60,"timeout")"), std::string::npos) << written;
}

TEST(SamplerPace, ConfiguredValuesAndTheOneSecondFloor) {
  auto h = Holding(R"({"interval": {"net": 15, "agent": 5}, "transfer": {"interval": 1}})");
  EXPECT_EQ(NetSamplerPause(*h), seconds(15));
  EXPECT_EQ(AgentSamplerPause(*h), seconds(5));
  EXPECT_EQ(ProcessTableSamplerPause(*h), seconds(1));  // half of 1 s would spin
  auto h7 = Holding(R"({"transfer": {"interval": 7}})");
  // A transfer interval of 7 halves to 3 s by integer division.
  EXPECT_EQ(ProcessTableSamplerPause(*h7), seconds(3));
}

TEST(SamplerPace, SamplesFirstThenWaitsReadingThePaceEachTime) {
  agent::testing::FakeClock clock;
  std::stop_source stop;
  std::vector<int64_t> at;
  int64_t pace = 5;
  // Passes run at 0 and 5; the pace then becomes 20, giving 25 and 45; the stop in the fourth pass
  // ends the run with no further wait.
  RunSampler(
      stop.get_token(), clock,
      [&] {
        at.push_back(std::chrono::duration_cast<seconds>(clock.Monotonic().time_since_epoch()).count());
        if (at.size() == 2) pace = 20;  // a reload between passes
        if (at.size() == 4) stop.request_stop();
      },
      [&] { return seconds(pace); });
  EXPECT_EQ(at, (std::vector<int64_t>{0, 5, 25, 45}));
}

TEST(CollectorGroups, IntervalsFromTheConfiguration) {
  auto cfg = config::ParseConfig(R"({"interval": {"cpu": 0, "net": -5, "diskio": 15}})");
  ASSERT_TRUE(cfg.ok());
  auto groups = funcs::BuildMappers(cfg.value());
  // Groups are checked by position: the values 0 and -5 both fall back to 60, while the diskio
  // value of 15 is kept.
  ASSERT_EQ(groups.size(), 15u);
  EXPECT_EQ(groups[5].Interval, 60);   // processor
  EXPECT_EQ(groups[6].Interval, 60);   // network
  EXPECT_EQ(groups[1].Interval, 15);   // disk input/output
  for (int g : {0, 2, 7, 9, 10, 11, 12, 13, 14}) EXPECT_EQ(groups[g].Interval, 60) << g + 1;
  ASSERT_EQ(groups[5].Fs.size(), 1u);
  EXPECT_EQ(groups[5].Fs[0].name, "funcs.CpuMetrics");
  EXPECT_EQ(groups[7].Fs[0].name, "funcs.DfMetrics");
  // The transfer interval sets group 7, the df group, to 30, while the diskio value still wins for
  // group 1.
  auto tx = config::ParseConfig(R"({"transfer": {"interval": 30}, "interval": {"diskio": 15}})");
  EXPECT_EQ(funcs::BuildMappers(tx.value())[7].Interval, 30);
  EXPECT_EQ(funcs::BuildMappers(tx.value())[1].Interval, 15);
}

}  // namespace
}  // namespace agent::cron
