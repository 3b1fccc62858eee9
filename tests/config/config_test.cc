/*
 * Tests the agent's configuration layer: ParseConfig turns JSON text into a GlobalConfig of
 * optional sections, ToJson writes it back, ConfigHolder publishes whole objects that run-time
 * setters replace with changed copies, and TryLoadConfig and TryReload read a file, install it and
 * restart the logger. The parse tests pin key matching, type and range checks, and error messages
 * that name the dotted key path and the JSON kind but never the value. The holder tests check that
 * an object taken by Get never changes after later writes, that a reload drops run-time writes
 * except a discovered address, and that concurrent readers see whole objects. The load tests pin
 * the console line of each failure and the limits on file size and file kind.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "log/logger.h"

#include "testutil.h"
#include "test_paths.h"

namespace agent::config {
namespace {

using common::Status;

// Key lookup ignores case, so "IP" and "LogLevel" reach Ip and Loglevel. An absent section stays
// an empty optional, and an absent member of a present section is zero. Or0 yields a zero-valued
// section for an empty optional, so Http.Enabled reads false without a has_value check.
TEST(ConfigParse, CaseVariantsAndMissingSections) {
  auto r = ParseConfig(R"({"IP": "10.0.0.5", "Log": {"LogLevel": "warn"}})");
  ASSERT_TRUE(r.ok()) << r.status().message();
  const GlobalConfig& c = r.value();
  EXPECT_EQ(c.Ip, "10.0.0.5");
  ASSERT_TRUE(c.Log.has_value());
  EXPECT_EQ(c.Log->Loglevel, "warn");
  EXPECT_EQ(c.Log->Logsize, 0);
  EXPECT_FALSE(c.Transfer.has_value());
  EXPECT_FALSE(c.Http.has_value());
  EXPECT_FALSE(Or0(c.Http).Enabled);
  EXPECT_EQ(c.Zk, "");
}

TEST(ConfigParse, ExactKeyBeatsFoldedAndLaterKeyWins) {
  // Both spellings name one member; in document order the later one decides.
  auto r = ParseConfig(R"({"ip": "1.1.1.1", "Ip": "2.2.2.2", "zk": "a", "ZK": "b", "zk": "c"})");
  ASSERT_TRUE(r.ok()) << r.status().message();
  // "Ip" is both the exact spelling and the later key, so this line cannot tell the two rules
  // apart; the zk line below can.
  EXPECT_EQ(r.value().Ip, "2.2.2.2");
  // "zk" appears twice with "ZK" between them, and the result comes from the last of the three, so
  // a repeated key is taken rather than refused.
  EXPECT_EQ(r.value().Zk, "c");
}

// Touches one member of every section, with "PLUGIN" in upper case and "resend" reaching the
// member Resender. Or0 returns zeros for a missing section, so each nonzero expectation also
// proves that its section was parsed.
TEST(ConfigParse, EveryKeyReachesItsMember) {
  auto r = ParseConfig(R"({
    "ip": "127.0.0.2", "zk": "127.0.0.1:2181",
    "PLUGIN": {"dir": "/p/", "wget": "http://x"},
    "heartbeat": {"addr": "a", "ns": "/hb", "enabled": true, "interval": 61, "timeout": 5, "alive_interval": 30},
    "transfer": {"addr": "t:1", "ns": "/tr", "gray": "/g", "enabled": true, "interval": 62, "timeout": 6, "token": "sekrit"},
    "interval": {"cpu": 1, "net": 2, "mem": 3, "load": 4, "diskio": 5, "agent": 6},
    "log": {"logdir": "d", "logprefix": "p_", "logsuffix": ".s", "logsize": 7, "logtotalsize": 70, "loglevel": "INFO", "logretention": 7200},
    "limit": {"cpu_disable": true, "memory_disable": true, "cpu": 50.9, "memory": 2147483647},
    "collector": {"ifaceprefix": ["eth", "em"], "diskstats": {"deviceName": {"whitelist": ["sd.*"]}},
                  "filesys": {"fileSystem": {"blacklist": ["tmpfs"]}, "mountDevice": {}, "mountPoint": {"whitelist": []}}},
    "http": {"enabled": true, "listen_port": 1988},
    "package": {"size": 100, "frequency": 5, "queuelen": 1000},
    "resend": {"enabled": true, "splittime": 60, "retentiontime": 86400, "datadir": "/r", "datadirgray": "/rg"}})");
  ASSERT_TRUE(r.ok()) << r.status().message();
  const GlobalConfig& c = r.value();
  EXPECT_EQ(Or0(c.Plugin).Dir, "/p/");
  EXPECT_EQ(Or0(c.Heartbeat).AliveInterval, 30);
  EXPECT_TRUE(Or0(c.Heartbeat).Enabled);
  EXPECT_EQ(Or0(c.Transfer).Token, "sekrit");
  EXPECT_EQ(Or0(c.Transfer).Interval, 62);
  EXPECT_EQ(Or0(c.Interval).Agent, 6);
  EXPECT_EQ(Or0(c.Log).Logretention, 7200);
  EXPECT_DOUBLE_EQ(Or0(c.Limit).Cpu, 50.9);
  // 2147483647 is the largest 32-bit signed value; the refusal cases show that 2147483648 is
  // rejected for limit.memory, so this is the accepted upper edge.
  EXPECT_EQ(Or0(c.Limit).Memory, 2147483647);
  const auto& coll = Or0(c.Collector);
  ASSERT_TRUE(coll.Ifaceprefix.has_value());
  EXPECT_EQ(*coll.Ifaceprefix, (std::vector<std::string>{"eth", "em"}));
  ASSERT_TRUE(coll.Diskstats && coll.Diskstats->DeviceName.WhiteList);
  EXPECT_EQ(coll.Diskstats->DeviceName.WhiteList->at(0), "sd.*");
  // A list filter that gives only a whitelist leaves Blacklist as an empty optional, so "not
  // given" stays apart from "given and empty".
  EXPECT_FALSE(coll.Diskstats->DeviceName.Blacklist.has_value());
  ASSERT_TRUE(coll.Filesys.has_value());
  EXPECT_TRUE(coll.Filesys->MountPoint.WhiteList.has_value());
  // An explicit [] gives a present but empty list, while an absent key such as mountDevice {}
  // leaves both lists unset.
  EXPECT_TRUE(coll.Filesys->MountPoint.WhiteList->empty());
  EXPECT_EQ(Or0(c.Http).ListenPort, 1988);
  EXPECT_EQ(Or0(c.Package).Queuelen, 1000);
  EXPECT_EQ(Or0(c.Resender).Datadirgray, "/rg");
}

// One input that must be refused. The name becomes the test's suffix through the lambda at the end
// of the instantiation, and mentions is searched as a substring, so "" only requires that parsing
// fails.
struct BadCase {
  const char* name;
  const char* text;
  const char* mentions;  // part of the error text
};

class ConfigRefused : public ::testing::TestWithParam<BadCase> {};

// The message must contain the dotted path of the offending key, with [index] for a list element
// and "(root)" for the top level.
TEST_P(ConfigRefused, WithAnError) {
  auto r = ParseConfig(GetParam().text);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.status().message().find(GetParam().mentions), std::string::npos) << r.status().message();
}

// Integers written with a fraction are refused even as 1.0. 9223372036854775808 is one past the
// int64 maximum, and 2147483648 and -2147483649 are one past each end of the 32-bit range of
// limit.memory.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigRefused,
    ::testing::Values(
        BadCase{"StringForInteger", R"({"transfer": {"interval": "60"}})", "transfer.interval"},
        BadCase{"Fraction", R"({"package": {"size": 1.5}})", "package.size"},
        BadCase{"FractionZero", R"({"package": {"size": 1.0}})", "package.size"},
        BadCase{"AboveInt64", R"({"package": {"size": 9223372036854775808}})", "package.size"},
        BadCase{"Above32Bit", R"({"limit": {"memory": 2147483648}})", "limit.memory"},
        BadCase{"Below32Bit", R"({"limit": {"memory": -2147483649}})", "limit.memory"},
        BadCase{"NumberForBool", R"({"http": {"enabled": 1}})", "http.enabled"},
        BadCase{"StringForDouble", R"({"limit": {"cpu": "50"}})", "limit.cpu"},
        BadCase{"NumberInList", R"({"collector": {"ifaceprefix": ["eth", 1]}})", "collector.ifaceprefix[1]"},
        BadCase{"StringForSection", R"({"log": "x"})", "log"},
        BadCase{"ArrayForRoot", R"([1])", "(root)"},
        BadCase{"Malformed", R"({"ip": )", ""},
        BadCase{"TrailingGarbage", R"({"ip": "x"} x)", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Configuration errors reach standard error and service logs: they name the key and the JSON
// kind, never the value, which may be the upload token.
TEST(ConfigParse, ErrorsNeverQuoteTheInput) {
  // Check 141 searches for the first eight digits of this number, so the message may not echo even
  // part of the literal, whether plain, with a fraction or negated.
  const std::string number = "8734652987346598";
  struct Case {
    std::string text;
    std::vector<std::string> mentions;
  } cases[] = {
      {R"({"transfer": {"token": )" + number + "}}", {"transfer.token", "number", "string"}},
      {R"({"transfer": {"token": )" + number + ".25}}", {"transfer.token", "number"}},
      {R"({"transfer": {"token": -)" + number + "}}", {"transfer.token", "number"}},
      {R"({"transfer": {"token": ["s3cr3t-upload-token-0123456789"]}})", {"transfer.token", "array"}},
      {R"({"transfer": {"interval": "s3cr3t-upload-token-0123456789"}})", {"transfer.interval", "string"}},
      {R"({"transfer": {"token": "s3cr3t-upload-token-0123456789"x}})", {"syntax error"}},
      {R"({"transfer": {"token": "s3cr3t-upload-token-0123456789)", {"syntax error"}},
      {"{\"transfer\": {\"token\": \"s3cr3t-upload-token-0123456789\t\"}}", {"syntax error"}},
      {R"({"transfer": {"token": "s3cr3t-upload-token-0123456789\q"}})", {"syntax error"}},
      {R"({"transfer": {"token": s3cr3t-upload-token-0123456789}})", {"syntax error"}},
      {R"({"transfer": {"token": "s3cr3t-upload-token-0123456789" "addr": 1}})", {"syntax error"}},
      {"{\"transfer\": {\"token\": \"s3cr3t-upload-token-0123456789\xff\"", {"syntax error"}},
  };
  // The syntax-error inputs include a trailing letter, an unterminated string, a raw tab inside a
  // string, a bad escape, a bare word, a missing comma and an invalid byte at the end of the
  // input. Each must say "syntax error" without quoting the text around the error.
  for (const Case& c : cases) {
    auto r = ParseConfig(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    const std::string msg = r.status().message();
    // Searching for a piece of the string rather than the whole string also catches an echo that
    // is cut short.
    EXPECT_EQ(msg.find("upload-token"), std::string::npos) << msg;
    EXPECT_EQ(msg.find(number.substr(0, 8)), std::string::npos) << msg;
    for (const auto& m : c.mentions) EXPECT_NE(msg.find(m), std::string::npos) << m << " in " << msg;
  }
}

// listen_port must lie in 0..65535, with 0 accepted. The int64 maximum is refused as a port rather
// than as an integer overflow, so its message still names http.listen_port.
TEST(ConfigParse, ListenPortMustBeATcpPort) {
  struct Case {
    int64_t port;
    bool ok;
  } cases[] = {{0, true}, {1988, true}, {65535, true}, {65536, false}, {70000, false}, {-1, false},
               {9223372036854775807, false}};
  for (const Case& c : cases) {
    auto r = ParseConfig(R"({"http": {"enabled": true, "listen_port": )" + std::to_string(c.port) + "}}");
    EXPECT_EQ(r.ok(), c.ok) << c.port;
    if (!r.ok()) {
      EXPECT_NE(r.status().message().find("http.listen_port"), std::string::npos) << r.status().message();
    }
  }
}

// Unknown keys at any depth are skipped whatever their kind. null for a section or a string (http,
// zk) counts as absent rather than as a type error, and the integer 2 is accepted for a double
// field.
TEST(ConfigParse, UnknownKeysAndNullsAreHarmless) {
  auto r = ParseConfig(R"({"nope": [1, {"x": 2}], "log": {"extra": {"deep": 1}, "logsize": 9},
                           "collector": {"diskstats": {"deviceName": {"whitelist": ["a"], "greylist": 3}}},
                           "http": null, "zk": null, "limit": {"cpu": 2}})");
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(Or0(r.value().Log).Logsize, 9);
  EXPECT_FALSE(r.value().Http.has_value());
  EXPECT_DOUBLE_EQ(Or0(r.value().Limit).Cpu, 2.0);
}

TEST(ConfigWrite, OrderNullsPluginKeyAndNoToken) {
  auto r = ParseConfig(R"({"zk": "z", "ip": "i", "plugin": {"dir": "/p/"},
                           "transfer": {"token": "sekrit", "addr": "<a&b>"},
                           "limit": {"cpu": 0.5}, "collector": {"filesys": {}}})");
  ASSERT_TRUE(r.ok()) << r.status().message();
  // The empty "filesys": {} comes back with all three filters, each holding two null lists, so
  // sub-objects are always written while unset lists stay null.
  EXPECT_EQ(ToJson(r.value()),
            R"({"ip":"i","zk":"z","Plugin":{"dir":"/p/","wget":""},"heartbeat":null,)"
            R"("transfer":{"addr":"\u003ca\u0026b\u003e","ns":"","gray":"","enabled":false,"interval":0,"timeout":0},)"
            R"("interval":null,"log":null,)"
            R"("limit":{"cpu_disable":false,"memory_disable":false,"cpu":0.5,"memory":0},)"
            R"("collector":{"ifaceprefix":null,"diskstats":null,"filesys":{)"
            R"("fileSystem":{"whitelist":null,"blacklist":null},"mountDevice":{"whitelist":null,"blacklist":null},)"
            R"("mountPoint":{"whitelist":null,"blacklist":null}}},)"
            R"("http":null,"package":null,"resend":null})");
}

// Writing, parsing the result and writing again must give identical text, so every written key
// reads back to the same value. The token is the one loss and reads back as "". A negative memory
// and an empty list both survive the round trip.
TEST(ConfigWrite, RoundTripKeepsEveryValueButToken) {
  auto first = ParseConfig(R"({"ip": "1.2.3.4", "limit": {"cpu": 12.25, "memory": -5},
                               "collector": {"ifaceprefix": []}, "transfer": {"token": "t", "enabled": true}})");
  ASSERT_TRUE(first.ok());
  std::string written = ToJson(first.value());
  EXPECT_EQ(written.find("token"), std::string::npos);
  auto second = ParseConfig(written);
  ASSERT_TRUE(second.ok()) << second.status().message();
  EXPECT_EQ(ToJson(second.value()), written);
  EXPECT_TRUE(Or0(second.value().Collector).Ifaceprefix.has_value());
  EXPECT_EQ(Or0(second.value().Transfer).Token, "");
}

// As the cases show, four dot-separated digit groups may follow other text or be followed by a
// port. Three groups, a non-digit group or empty text fail.
TEST(ConfigAddress, Pattern) {
  EXPECT_TRUE(HasAddressPattern("10.1.2.3"));
  EXPECT_TRUE(HasAddressPattern("10.1.2.3:22"));
  EXPECT_TRUE(HasAddressPattern("host-1234.5.6.7"));
  EXPECT_FALSE(HasAddressPattern(""));
  EXPECT_FALSE(HasAddressPattern("hosta"));
  EXPECT_FALSE(HasAddressPattern("10.1.2"));
  EXPECT_FALSE(HasAddressPattern("10.1.2.x"));
}

// Setters never touch an object a reader already holds: before still shows "old" after the writes.
// Install replaces the whole object and records the path that ConfigFile returns.
TEST(ConfigHolder, RunTimeWritesReplaceACopy) {
  ConfigHolder h;
  auto loaded = ParseConfig(R"({"zk": "old", "log": {"logretention": 600}})");
  ASSERT_TRUE(loaded.ok());
  h.Install(loaded.value(), "/etc/x.json");
  auto before = h.Get();
  h.SetZk("new");
  h.SetLogRetention(3600);
  h.SetTransferInterval(60);
  EXPECT_EQ(before->Zk, "old");  // a snapshot keeps its values
  EXPECT_EQ(h.Get()->Zk, "new");
  EXPECT_EQ(Or0(h.Get()->Log).Logretention, 3600);
  ASSERT_TRUE(h.Get()->Transfer.has_value());  // a write into a missing section creates it
  EXPECT_EQ(h.Get()->Transfer->Interval, 60);
  EXPECT_NE(ToJson(*h.Get()).find(R"("zk":"new")"), std::string::npos);
  EXPECT_EQ(h.ConfigFile(), "/etc/x.json");

  h.Install(loaded.value(), "/etc/x.json");  // a reload drops run-time writes
  EXPECT_EQ(h.Get()->Zk, "old");
  // loaded has no transfer section, so the section that SetTransferInterval created is gone again.
  EXPECT_FALSE(h.Get()->Transfer.has_value());
}

// Every text well past the short-string buffer, so that a copy from a destroyed section reads
// freed memory where the address sanitizer sees it.
std::string FullConfigText() {
  return R"({
    "ip": "10.20.30.40-a-host-address-text", "zk": "zookeeper-one.example:2181,zookeeper-two.example:2181",
    "plugin": {"dir": "/opt/agent/plugins/scripts/", "wget": "http://plugins.example/download/base"},
    "heartbeat": {"addr": "heartbeat-server.example:9000", "ns": "/name/service/heartbeat/nodes", "enabled": true,
                  "interval": 61, "timeout": 5, "alive_interval": 30},
    "transfer": {"addr": "transfer-server.example:8433", "ns": "/name/service/transfer/nodes",
                 "gray": "/name/service/transfer/gray/nodes", "enabled": true, "interval": 62, "timeout": 6,
                 "token": "an-upload-token-of-the-deployment-0123456789"},
    "interval": {"cpu": 11, "net": 12, "mem": 13, "load": 14, "diskio": 15, "agent": 16},
    "log": {"logdir": "/var/log/agent/a-long-log-directory", "logprefix": "agent-log-file-prefix_",
            "logsuffix": ".a-long-log-file-suffix", "logsize": 7, "logtotalsize": 70,
            "loglevel": "INFO-level-word-that-is-long", "logretention": 600},
    "limit": {"cpu_disable": true, "memory_disable": true, "cpu": 50.5, "memory": 512},
    "collector": {"ifaceprefix": ["interface-prefix-one", "interface-prefix-two"],
                  "diskstats": {"deviceName": {"whitelist": ["device-name-pattern-.*"], "blacklist": ["loop-devices-[0-9]+"]}},
                  "filesys": {"fileSystem": {"blacklist": ["tmpfs-and-its-friends"]},
                              "mountDevice": {"whitelist": ["/dev/mapper/volume-group-.*"]},
                              "mountPoint": {"whitelist": ["/srv/data/mount-point-.*"]}}},
    "http": {"enabled": true, "listen_port": 1988},
    "package": {"size": 100, "frequency": 5, "queuelen": 1000},
    "resend": {"enabled": true, "splittime": 60, "retentiontime": 86400,
               "datadir": "/var/lib/agent/resend-data-directory", "datadirgray": "/var/lib/agent/resend-gray-directory"}})";
}

// The whole configuration, the token included.
std::string Everything(const GlobalConfig& c) { return ToJson(c) + "\ntoken=" + Or0(c.Transfer).Token; }

// For every setter, and from both a full start and one without sections, compares the whole
// written configuration plus the token against the start with only the expected field changed. A
// setter that also altered or dropped another field fails, including the token, which ToJson alone
// would not show.
TEST(ConfigHolder, EachRunTimeWriteChangesItsFieldOnly) {
  const std::string ns = "/name/service/transfer/from-the-debug-route";
  const std::string ip = "192.168.100.200-discovered-address";
  const std::string zk = "zookeeper-three.example:2181,zookeeper-four.example:2181";
  // expect applies to a plain GlobalConfig the change that write asks of the holder. Section there
  // creates a missing section before its field is set, matching the zero-filled section the holder
  // must create.
  struct Case {
    const char* name;
    std::function<void(ConfigHolder&)> write;
    std::function<void(GlobalConfig&)> expect;
  } cases[] = {
      {"SetTransferNs", [&](ConfigHolder& h) { h.SetTransferNs(ns); }, [&](GlobalConfig& c) { Section(c.Transfer).Ns = ns; }},
      {"SetTransferInterval", [](ConfigHolder& h) { h.SetTransferInterval(60); },
       [](GlobalConfig& c) { Section(c.Transfer).Interval = 60; }},
      {"SetIntervalNet", [](ConfigHolder& h) { h.SetIntervalNet(60); }, [](GlobalConfig& c) { Section(c.Interval).Net = 60; }},
      {"SetIntervalAgent", [](ConfigHolder& h) { h.SetIntervalAgent(10); },
       [](GlobalConfig& c) { Section(c.Interval).Agent = 10; }},
      {"SetLogRetention", [](ConfigHolder& h) { h.SetLogRetention(3600); },
       [](GlobalConfig& c) { Section(c.Log).Logretention = 3600; }},
      {"SetZk", [&](ConfigHolder& h) { h.SetZk(zk); }, [&](GlobalConfig& c) { c.Zk = zk; }},
      {"SetDiscoveredIp", [&](ConfigHolder& h) { h.SetDiscoveredIp(ip); }, [&](GlobalConfig& c) { c.Ip = ip; }},
  };
  auto full = ParseConfig(FullConfigText());
  ASSERT_TRUE(full.ok()) << full.status().message();
  // The same writes into a configuration without any section: each makes its own, of zeros.
  GlobalConfig bare;
  bare.Ip = "10.20.30.40-a-host-address-text";
  bare.Zk = "zookeeper-one.example:2181,zookeeper-two.example:2181";
  // Each case gets a fresh holder installed from its own copy of the start, so one case's writes
  // cannot leak into the next.
  for (const GlobalConfig& start : {full.value(), bare}) {
    for (const Case& c : cases) {
      ConfigHolder h;
      h.Install(start, "/etc/agent/cfg.json");
      auto before = h.Get();
      c.write(h);
      GlobalConfig want = start;
      c.expect(want);
      EXPECT_EQ(Everything(*h.Get()), Everything(want)) << c.name;
      EXPECT_EQ(Everything(*before), Everything(start)) << c.name << ": a snapshot changed";
      // A second write, from the changed object, keeps the first.
      c.write(h);
      EXPECT_EQ(Everything(*h.Get()), Everything(want)) << c.name;
    }
  }
}

TEST(ConfigHolder, ReloadKeepsDiscoveredAddressWhenFileHasNone) {
  struct Case {
    const char* file_ip;
    const char* want;
  } cases[] = {{"", "10.9.8.7"}, {"hosta", "10.9.8.7"}, {"10.0.0.1", "10.0.0.1"}};
  for (const Case& c : cases) {
    ConfigHolder h;
    GlobalConfig cfg;
    cfg.Ip = c.file_ip;
    h.Install(cfg, "f");
    EXPECT_EQ(h.Get()->Ip, c.file_ip);  // nothing discovered yet: the file's value stands
    h.SetDiscoveredIp("10.9.8.7");
    h.Install(cfg, "f");
    EXPECT_EQ(h.Get()->Ip, c.want) << "file ip " << c.file_ip;
  }
}

// The writer sets Zk to i and then Net to i, so every published object has Zk equal to Net or one
// ahead of it, for example Zk "7" with Net 6 between the two calls. A reader seeing Zk below Net
// would have seen a half-applied pair of writes.
TEST(ConfigHolder, ConcurrentReadersSeeWholeObjects) {
  ConfigHolder h;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      h.SetZk(std::to_string(i));
      h.SetIntervalNet(i);
    }
    done = true;
  });
  while (!done) {
    auto s = h.Get();
    ASSERT_TRUE(s->Zk.empty() || std::stoi(s->Zk) >= Or0(s->Interval).Net);
  }
  writer.join();
}

// Each failure's message is the whole console line with the "[ERROR][config][LoadConfig]" prefix,
// and a failed load installs nothing, so ConfigFile stays "" until the good file loads.
TEST(ConfigLoad, FailuresCarryTheirConsoleLine) {
  testing::TempDir dir;
  ConfigHolder h;
  EXPECT_EQ(TryLoadConfig(h, "").message(), "[ERROR][config][LoadConfig] use -c to specify configuration file");
  std::string missing = dir / "none.json";
  EXPECT_EQ(TryLoadConfig(h, missing).message(),
            "[ERROR][config][LoadConfig] config file: " + missing +
                " is not existent. maybe you need `mv cfg.example.json cfg.json`");
  // rfind(prefix, 0) == 0 tests that the message starts with the prefix, leaving the system's
  // reason after "fail: " unpinned.
  EXPECT_EQ(TryLoadConfig(h, dir.path()).message().rfind("[ERROR][config][LoadConfig] read config file: " + dir.path() + " fail: ", 0), 0u);
  std::string bad = dir / "bad.json";
  testing::WriteFile(bad, R"({"transfer": {"interval": "60"}})");
  EXPECT_EQ(TryLoadConfig(h, bad).message().rfind("[ERROR][config][LoadConfig] parse config file: " + bad + " fail: ", 0), 0u);
  EXPECT_EQ(h.ConfigFile(), "");  // nothing was installed

  std::string good = dir / "good.json";
  testing::WriteFile(good, R"({"ip": "1.2.3.4"})");
  ASSERT_TRUE(TryLoadConfig(h, good).ok());
  EXPECT_EQ(h.Get()->Ip, "1.2.3.4");
  EXPECT_EQ(h.ConfigFile(), good);
}

TEST(ConfigLoad, OnlyRegularFilesUpToTheCap) {
  testing::TempDir dir;
  const std::string readFail = "[ERROR][config][LoadConfig] read config file: ";
  // Valid JSON of exactly the cap loads; one byte more is refused before it is parsed.
  std::string atCap = R"({"zk": "zookeeper-host-name.example:2181"})";
  // Pads with spaces, which JSON allows after the value, to exactly kMaxConfigBytes bytes; the
  // next file is one byte longer.
  atCap += std::string(kMaxConfigBytes - atCap.size(), ' ');
  testing::WriteFile(dir / "at-cap.json", atCap);
  testing::WriteFile(dir / "past-cap.json", atCap + " ");
  ConfigHolder h;
  ASSERT_TRUE(TryLoadConfig(h, dir / "at-cap.json").ok());
  EXPECT_EQ(h.Get()->Zk, "zookeeper-host-name.example:2181");
  std::string past = TryLoadConfig(h, dir / "past-cap.json").message();
  EXPECT_EQ(past.rfind(readFail + (dir / "past-cap.json") + " fail: ", 0), 0u) << past;
  // The refusal names the limit in its own words, so a change of kMaxConfigBytes must change this
  // text as well.
  EXPECT_NE(past.find("larger than 16 MiB"), std::string::npos) << past;

  // Neither an endless device nor a pipe without a writer holds the load up.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // /dev/zero never ends, a FIFO without a writer would block on open, and a directory cannot be
  // read as text. Each must be refused as not a regular file within 2 seconds, so the kind of file
  // has to be checked before anything can block.
  for (const std::string& path : {std::string("/dev/zero"), dir / "fifo", dir.path()}) {
    auto start = std::chrono::steady_clock::now();
    std::string msg = TryLoadConfig(h, path).message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << path;
    EXPECT_EQ(msg.rfind(readFail + path + " fail: ", 0), 0u) << msg;
    EXPECT_NE(msg.find("not a regular file"), std::string::npos) << msg;
  }
  EXPECT_EQ(h.ConfigFile(), dir / "at-cap.json");  // what failed installed nothing
}

// TryReload reads the file named at the last load again, installs it, which drops the zk written
// by the route, and restarts the logger on the new log section. An INFO line then reaches dir/b,
// while DEBUG is filtered out at level INFO.
TEST(ConfigReload, ReadsTheFileAgainAndRestartsTheLogger) {
  testing::TempDir dir;
  std::string file = dir / "cfg.json";
  testing::WriteFile(file, R"({"zk": "from-file", "log": {"logdir": ")" + (dir / "a") + R"("}})");
  ConfigHolder h;
  ASSERT_TRUE(TryLoadConfig(h, file).ok());
  h.SetZk("from-route");
  testing::WriteFile(file, R"({"zk": "from-file", "log": {"logdir": ")" + (dir / "b") + R"(", "loglevel": "INFO"}})");
  ASSERT_TRUE(TryReload(h).ok());
  EXPECT_EQ(h.Get()->Zk, "from-file");
  EXPECT_EQ(Or0(h.Get()->Log).Logdir, dir / "b");
  cvlog::INFO("after reload");
  cvlog::DEBUG("not at INFO");
  // Moving the logger back to the test's own directory closes b's file, so its text is complete
  // before it is read.
  ASSERT_TRUE(cvlog::StartLogger(testing::TestLogDir(), "", "", 0, "DEBUG").ok());  // flushes b's file
  std::string written;
  // Every file in b is read because the logger chooses the file name.
  for (const auto& e : std::filesystem::directory_iterator(dir / "b")) written += testing::ReadFile(e.path());
  EXPECT_NE(written.find("[INFO]after reload\n"), std::string::npos) << written;
  EXPECT_EQ(written.find("not at INFO"), std::string::npos);

  // A number for zk fails parsing, and the object installed before stays in place.
  testing::WriteFile(file, R"({"zk": 1})");
  Status failed = TryReload(h);
  EXPECT_EQ(failed.message().rfind("[ERROR][config][LoadConfig] parse config file: " + file, 0), 0u);
  EXPECT_EQ(h.Get()->Zk, "from-file");
}

// A reload waits for the one under way, from its load to its logger's restart, so that the
// logger ends on the log section of the file that was installed last.
TEST(ConfigReload, WaitsForTheReloadUnderWay) {
  testing::TempDir dir;
  std::string file = dir / "cfg.json";
  auto write = [&](const std::string& zk) {
    testing::WriteFile(file, R"({"zk": ")" + zk + R"(", "log": {"logdir": ")" + (dir / zk) + R"(", "loglevel": "INFO"}})");
  };
  write("older-file-section");
  ConfigHolder h;
  ASSERT_TRUE(TryLoadConfig(h, file).ok());
  write("newer-file-section");
  // Starts as an error so that a thread that never assigned it still fails the check at 433.
  Status reloaded = Status::Error("not run");
  {
    // While the reload lock is held, the second thread's TryReload must wait, so after 300 ms the
    // old zk is still installed. Only after unlock does it load the newer file and restart the
    // logger on that file's directory.
    auto underWay = h.LockReload();
    std::thread second([&] { reloaded = TryReload(h); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(h.Get()->Zk, "older-file-section");
    underWay.unlock();
    second.join();
  }
  EXPECT_TRUE(reloaded.ok()) << reloaded.message();
  EXPECT_EQ(h.Get()->Zk, "newer-file-section");
  cvlog::WARN("marker-after-the-wait");
  ASSERT_TRUE(cvlog::StartLogger(testing::TestLogDir(), "", "", 0, "DEBUG").ok());  // flushes the newer file
  std::string written;
  for (const auto& e : std::filesystem::directory_iterator(dir / "newer-file-section"))
    written += testing::ReadFile(e.path());
  EXPECT_NE(written.find("marker-after-the-wait"), std::string::npos) << written;
}

TEST(ConfigExample, ShippedSampleLoadsAndIsLoopbackSafe) {
  ConfigHolder h;
  ASSERT_TRUE(TryLoadConfig(h, std::string(AGENT_SOURCE_DIR) + "/etc/cfg.example.json").ok());
  auto c = h.Get();
  EXPECT_EQ(c->Ip, "127.0.0.2");
  EXPECT_TRUE(Or0(c->Limit).CpuDisable);
  EXPECT_TRUE(Or0(c->Limit).MemoryDisable);
  // Every section is present, so the sample shows every key.
  EXPECT_EQ(ToJson(*c).find("null"), std::string::npos) << ToJson(*c);
}

}  // namespace
}  // namespace agent::config
