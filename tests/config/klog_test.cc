/*
 * Tests KlogConfCache, which holds the kernel-log rules from a server answer as a list shared by
 * pointer. UpdateKlogConfCache replaces the whole list with the answer's rules in the server's
 * order and returns their count, while GetItems hands out the current list, which a reader keeps
 * unchanged across later updates. An answer without rules leaves the list in place and logs its
 * session id with line feeds escaped. The last test pins the JSON form of one rule.
 */
#include "config/klog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "log/log_window.h"

namespace agent::config {
namespace {

// Ids run from 101 in the order of names, and content and short name are derived from each name,
// so each test can predict every field.
tarvik3::KernelLogConfResponse Answer(const std::vector<std::string>& names, const std::string& session = "s") {
  tarvik3::KernelLogConfResponse r;
  int64_t id = 100;
  for (const auto& n : names) {
    auto* k = r.add_klogconfs();
    k->set_id(++id);
    k->set_name(n);
    k->set_content("content of " + n);
    k->set_shortname("short-" + n);
    k->set_modifytime(1699999999);
  }
  r.set_sessionid(session);
  return r;
}

// A KlogConfList is dereferenced like a pointer to a sequence of rules.
std::vector<std::string> Names(const KlogConfList& l) {
  std::vector<std::string> out;
  for (const auto& k : *l) out.push_back(k.Name);
  return out;
}

TEST(KlogCache, StartsEmptyAndAnAnswerReplacesTheRulesWholeInTheServersOrder) {
  KlogConfCache cache;
  ASSERT_NE(cache.GetItems(), nullptr);
  EXPECT_TRUE(cache.GetItems()->empty());

  // The second answer replaces the five rules outright rather than merging, and each call returns
  // the number of rules it installed.
  EXPECT_EQ(cache.UpdateKlogConfCache(Answer({"a", "b", "c", "d", "e"})), 5);
  EXPECT_EQ(cache.UpdateKlogConfCache(Answer({"oom", "Call Trace"})), 2);
  auto items = cache.GetItems();
  EXPECT_EQ(Names(items), (std::vector<std::string>{"oom", "Call Trace"}));
  EXPECT_EQ((*items)[0].Id, 101);
  EXPECT_EQ((*items)[0].Content, "content of oom");
  EXPECT_EQ((*items)[1].ShortName, "short-Call Trace");
}

TEST(KlogCache, AnAnswerWithoutRulesKeepsTheRulesAndLogsItsSession) {
  KlogConfCache cache;
  cache.UpdateKlogConfCache(Answer({"a", "b", "c", "d", "e"}));
  auto before = cache.GetItems();
  testing::LogWindow log;
  EXPECT_EQ(cache.UpdateKlogConfCache(Answer({}, "hbs-empty-7")), 0);
  // Pointer equality shows that no new list was made, not merely that an equal one was.
  EXPECT_EQ(cache.GetItems(), before);
  EXPECT_NE(log.Text().find("[ERROR][config][UpdateKlogConfCache]KernelLogConfResponse is none,SessionId: hbs-empty-7"),
            std::string::npos);
}

// The session id is the server's text: a line feed in it must not start a line of its own.
TEST(KlogCache, ASessionIdWithALineFeedIsLoggedEscapedOnItsOwnLine) {
  const std::string forged = "[2026-01-01 00:00:00.1] [ERROR][main] FORGED by the heartbeat server";
  KlogConfCache cache;
  testing::LogWindow log;
  EXPECT_EQ(cache.UpdateKlogConfCache(Answer({}, "hbs-session\n" + forged)), 0);
  std::string text = log.Text();
  // The forged text must not begin a line of its own; the line feed before it appears as the four
  // characters \x0a.
  EXPECT_EQ(text.find("\n" + forged), std::string::npos) << text;
  EXPECT_NE(text.find("[ERROR][config][UpdateKlogConfCache]KernelLogConfResponse is none,SessionId: hbs-session\\x0a" +
                      forged + "\n"),
            std::string::npos)
      << text;
}

TEST(KlogCache, AReaderKeepsTheListItTookWhileNewRulesAreInstalled) {
  KlogConfCache cache;
  cache.UpdateKlogConfCache(Answer({"a", "b", "c", "d", "e"}));
  auto taken = cache.GetItems();
  cache.UpdateKlogConfCache(Answer({"x", "y"}));
  EXPECT_EQ(Names(taken), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(Names(cache.GetItems()), (std::vector<std::string>{"x", "y"}));
}

// Every answer has three rules with one name, so a reader that sees differing names or a size
// other than 3 has seen parts of two answers.
TEST(KlogCache, ReadersNeverSeeAListMixedFromTwoAnswers) {
  KlogConfCache cache;
  cache.UpdateKlogConfCache(Answer({"g0", "g0", "g0"}));
  std::atomic<bool> done{false};
  std::atomic<int> mixed{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r)
    readers.emplace_back([&] {
      while (!done) {
        auto l = cache.GetItems();
        for (const auto& k : *l)
          if (k.Name != l->front().Name || l->size() != 3) ++mixed;
      }
    });
  for (int g = 1; g <= 2000; ++g) {
    std::string n = "g" + std::to_string(g);
    cache.UpdateKlogConfCache(Answer({n, n, n}));
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(mixed, 0);
  EXPECT_EQ(Names(cache.GetItems()), (std::vector<std::string>{"g2000", "g2000", "g2000"}));
}

TEST(KlogJson, RuleIsWrittenWithItsFourKeys) {
  common::JsonWriter w;
  // Aggregate order is Id, Name, Content, ShortName, and the empty content is still written.
  WriteJson(w, KlogConf{3, "segfault at", "", "segv"});
  EXPECT_EQ(w.Take(), R"({"Id":3,"Name":"segfault at","Content":"","ShortName":"segv"})");
}

}  // namespace
}  // namespace agent::config
