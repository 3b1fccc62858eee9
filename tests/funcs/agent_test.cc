/*
 * Tests for the agent's self-monitoring collector: finding the updater process by its command
 * line, the agent and updater CPU and memory figures read from a fixture /proc and a CPU table,
 * the HTTP probe behind the address check (redirects, proxies and the stop), the retry counters
 * and the size of the resend directory. The Updaters fixture starts real sleep processes under a
 * path of its own. ProbeServer runs a loopback HTTP server on its own thread for each test.
 * ResendVolume builds sparse files and reads the single volume point together with its gauge.
 */
#include "funcs/agent.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "common/stop.h"
#include "funcs/gauge_testutil.h"
#include "log/log_window.h"
#include "netns.h"
#include "process.h"
#include "sys/process.h"
#include "testutil.h"
#include "zk_server.h"

namespace agent::funcs {
namespace {

using agent::testing::GaugeValue;
using agent::testing::LogWindow;
using agent::testing::Process;
using agent::testing::TempDir;
using std::chrono::milliseconds;

// A reported point reduced to its name and value; type and tags are checked in Values instead, so
// that expectations stay short.
struct Got {
  std::string metric;
  double value;
  bool operator==(const Got&) const = default;
};
// Lets gtest print a Got as metric=value when vectors of them differ.
std::ostream& operator<<(std::ostream& os, const Got& g) { return os << g.metric << "=" << g.value; }

// Flattens the collector's Points into Got entries in their order. The type and tag checks use
// EXPECT, so a bad point is reported and collection still goes on.
std::vector<Got> Values(const Points& p) {
  std::vector<Got> out;
  // A Points with no value (nothing reported) becomes an empty vector, the same as an empty list.
  if (p)
    for (const auto& x : *p) {
      EXPECT_EQ(x.metrictype(), "gauge");
      EXPECT_EQ(x.tags(), "");
      out.push_back({x.metric(), x.value()});
    }
  return out;
}

// /proc/<pid>/stat with the given resident pages; the other fields are those of a sleeping process.
void WriteStat(const std::string& root, int32_t pid, int64_t rssPages) {
  // The resident pages land in the 24th field (rss). The command name holds a space, so the
  // expected figures only come out if the fields are counted from the closing parenthesis.
  std::filesystem::create_directories(fmt::format("{}/proc/{}", root, pid));
  agent::testing::WriteFile(fmt::format("{}/proc/{}/stat", root, pid),
                            fmt::format("{} (agent main) S 1 {} {} 0 -1 4194560 100 0 0 0 12 34 0 0 20 0 9 0 5000 "
                                        "123456789 {} 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0\n",
                                        pid, pid, pid, rssPages));
}

// Helper processes whose command lines carry the updater's path under a directory of this test,
// so that the look-up sees these and nothing else on the machine.
class Updaters : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "agent-update/bin");
    // The link runs /bin/sleep while its argv[0] is this test's updater path, so getPid matches
    // these processes and no real updater on the host.
    std::filesystem::create_symlink("/bin/sleep", dir_ / "agent-update/bin/agent-update");
    pattern_ = dir_ / "agent-update/bin/agent-update";
  }
  // Starts one fake updater that sleeps 30 s, then waits until the real /proc shows the path as
  // argv[0], so that a look-up made straight after cannot miss it.
  std::unique_ptr<Process> Start() {
    auto p = std::make_unique<Process>(std::vector<std::string>{pattern_, "30"});
    EXPECT_TRUE(agent::testing::Eventually([&] {
      auto args = sys::ReadCmdline("", p->pid());
      return args.ok() && !args.value().empty() && args.value()[0] == pattern_;
    }));
    return p;
  }
  // A collector over a fixture /proc in which the agent (pid 4242) has 52,428,799 resident bytes.
  AgentCollector Collector(ProcessCpuTable& cpu, Gauges& g) {
    AgentEnv env;
    env.root = root_.path();
    env.self = 4242;
    env.pageSize = 1;
    env.cpu = &cpu;
    env.gauges = &g;
    // The updater is looked up in the real /proc, while its memory and the agent's are read under
    // root_; a test that expects the updater's memory must write its stat into root_.
    env.updater = [this] { return getPid(pattern_); };
    WriteStat(root_.path(), 4242, 52428799);
    return AgentCollector(env);
  }

  // dir_ holds the updater link; root_ is the fixture file system root used in place of /.
  TempDir dir_, root_;
  std::string pattern_;
};

// None running gives "process not exist", one gives its pid as a decimal string, and two give
// "multiple process" rather than either pid.
TEST_F(Updaters, GetPidFindsOneAndRefusesNoneOrTwo) {
  auto none = getPid(pattern_);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.status().message(), "process not exist");
  auto one = Start();
  auto found = getPid(pattern_);
  ASSERT_TRUE(found.ok()) << found.status().message();
  EXPECT_EQ(found.value(), std::to_string(one->pid()));
  auto two = Start();
  auto both = getPid(pattern_);
  ASSERT_FALSE(both.ok());
  EXPECT_EQ(both.status().message(), "multiple process");
}

TEST_F(Updaters, AgentMetricsWithoutAnUpdaterBeforeTheFirstSample) {
  ProcessCpuTable cpu;
  Gauges g;
  auto c = Collector(cpu, g);
  LogWindow log;
  // The table is empty and no updater runs: the agent's CPU is 0 with an error line, and no
  // updater points appear at all.
  auto got = Values(c.AgentMetrics());
  EXPECT_EQ(got, (std::vector<Got>{{"sys.host.agent.alive", 1}, {"sys.host.agent.cpu.usage", 0},
                                   {"sys.host.agent.memory.used", 49}}));
  std::string text = log.Text();
  EXPECT_NE(text.find("[ERROR][funcs][AgentMetrics] get agent cpu by pid failed: [getProcessStat] GProcessCPUMap no "
                      "this pid"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[ERROR][funcs][AgentMetrics] get agent update pid failed: process not exist"), std::string::npos)
      << text;
  EXPECT_EQ(GaugeValue(g.agent_status, {{"item", "memory"}}), 49);
  EXPECT_EQ(GaugeValue(g.agent_status, {{"item", "alive"}}), 1);
  EXPECT_EQ(GaugeValue(g.agent_status, {{"item", "cpu"}}), 0);
  // The updater gauge stays unset when no updater was found.
  EXPECT_FALSE(GaugeValue(g.agent_update_status, {{"item", "cpu"}}));
}

// Where the mounted /proc is another pid namespace's (a monitoring container with the host's
// /proc), the agent's own pid names some other process there: the figures are those of the
// process that the mount's self link names.
TEST_F(Updaters, AgentMetricsAreOfTheProcessTheSelfLinkNames) {
  ProcessCpuTable cpu;
  // This test's own pid also has a CPU entry (99) and a stat (14 MiB), and the expectations show
  // that neither figure is used.
  cpu.addProcessStat(4242, 7.5);
  cpu.addProcessStat(::getpid(), 99);
  WriteStat(root_.path(), 4242, 30 << 20);
  WriteStat(root_.path(), ::getpid(), 14 << 20);
  // env.self is left unset; the self link under the fixture /proc is what points the collector at
  // 4242.
  std::filesystem::create_directory_symlink("4242", root_ / "proc/self");
  Gauges g;
  AgentEnv env;
  env.root = root_.path();
  env.pageSize = 1;
  env.cpu = &cpu;
  env.gauges = &g;
  // The updater look-up always fails here, so only the three agent points appear.
  env.updater = [] { return common::Result<std::string>(common::Status::Error("process not exist")); };
  EXPECT_EQ(Values(AgentCollector(env).AgentMetrics()),
            (std::vector<Got>{{"sys.host.agent.alive", 1}, {"sys.host.agent.cpu.usage", 7.5},
                              {"sys.host.agent.memory.used", 30}}));

  // A mount that does not show the agent at all: nothing of another process either.
  std::filesystem::remove(root_ / "proc/self");
  LogWindow log;
  // Without the self link, neither 4242 nor this test's pid is used: CPU and memory are both 0.
  EXPECT_EQ(Values(AgentCollector(env).AgentMetrics()),
            (std::vector<Got>{{"sys.host.agent.alive", 1}, {"sys.host.agent.cpu.usage", 0},
                              {"sys.host.agent.memory.used", 0}}));
  EXPECT_NE(log.Text().find("[ERROR][funcs][AgentMetrics] get agent cpu by pid failed:"), std::string::npos)
      << log.Text();
}

TEST_F(Updaters, AgentMetricsWithOneUpdater) {
  auto up = Start();
  ProcessCpuTable cpu;
  cpu.addProcessStat(4242, 12.25);
  cpu.addProcessStat(up->pid(), 3.5);
  // The updater's real pid gets a stat in the fixture: 3 MiB plus 4095 bytes stays under 4 MiB, so
  // it truncates to 3.
  WriteStat(root_.path(), up->pid(), (3 << 20) + 4095);
  Gauges g;
  auto c = Collector(cpu, g);
  LogWindow log;
  auto got = Values(c.AgentMetrics());
  // Values go out rounded to one decimal; the gauges keep them whole.
  EXPECT_EQ(got, (std::vector<Got>{{"sys.host.agent.alive", 1},
                                   {"sys.host.agent.cpu.usage", 12.2},
                                   {"sys.host.agent.memory.used", 49},
                                   {"sys.host.agentupdate.cpu.usage", 3.5},
                                   {"sys.host.agentupdate.memory.used", 3}}));
  // With both processes sampled and a single updater, no error line at all is logged.
  EXPECT_EQ(log.Text().find("[ERROR]"), std::string::npos);
  EXPECT_EQ(GaugeValue(g.agent_status, {{"item", "cpu"}}), 12.25);
  EXPECT_EQ(GaugeValue(g.agent_update_status, {{"item", "cpu"}}), 3.5);
  // The updater's memory gauge item is "mem", while the agent's is "memory".
  EXPECT_EQ(GaugeValue(g.agent_update_status, {{"item", "mem"}}), 3);
}

TEST_F(Updaters, AgentMetricsWithAnUpdaterNotYetSampled) {
  auto up = Start();
  ProcessCpuTable cpu;
  cpu.addProcessStat(4242, 1);
  Gauges g;
  auto c = Collector(cpu, g);
  LogWindow log;
  auto got = Values(c.AgentMetrics());
  // Its memory is not in the fixture /proc either: 0, without a line.
  EXPECT_EQ(got, (std::vector<Got>{{"sys.host.agent.alive", 1},
                                   {"sys.host.agent.cpu.usage", 1},
                                   {"sys.host.agent.memory.used", 49},
                                   {"sys.host.agentupdate.cpu.usage", 0},
                                   {"sys.host.agentupdate.memory.used", 0}}));
  std::string text = log.Text();
  EXPECT_NE(text.find("[ERROR][funcs][AgentMetrics] get agent update cpu by pid failed: [getProcessStat] "
                      "GProcessCPUMap no this pid"),
            std::string::npos)
      << text;
  // The agent's own pid is sampled, so only the updater's CPU line is logged.
  EXPECT_EQ(text.find("get agent cpu by pid failed"), std::string::npos) << text;
}

// With two updaters, no updater figures are reported, not even the CPU entry given for a.
TEST_F(Updaters, AgentMetricsWithTwoUpdaters) {
  auto a = Start();
  auto b = Start();
  ProcessCpuTable cpu;
  cpu.addProcessStat(4242, 2);
  cpu.addProcessStat(a->pid(), 50);
  Gauges g;
  auto c = Collector(cpu, g);
  LogWindow log;
  // Only the agent's three points come out; the look-up failure is logged instead.
  auto got = Values(c.AgentMetrics());
  EXPECT_EQ(got, (std::vector<Got>{{"sys.host.agent.alive", 1}, {"sys.host.agent.cpu.usage", 2},
                                   {"sys.host.agent.memory.used", 49}}));
  EXPECT_NE(log.Text().find("[ERROR][funcs][AgentMetrics] get agent update pid failed: multiple process"),
            std::string::npos);
}

// Memory is resident pages times page size, shifted down to whole MiB.
TEST(GetMemUsage, WholeMiBTruncatedAndZeroWhenUnreadable) {
  TempDir root;
  const struct {
    int64_t pages, pageSize;
    int32_t mib;
  } cases[] = {{52428799, 1, 49}, {52428800, 1, 50}, {12799, 4096, 49}, {0, 4096, 0}, {-1, 4096, 0}};
  for (const auto& c : cases) {
    WriteStat(root.path(), 77, c.pages);
    auto m = GetMemUsage(77, root.path(), c.pageSize);
    ASSERT_TRUE(m.ok()) << m.status().message();
    EXPECT_EQ(m.value(), c.mib) << c.pages << " pages of " << c.pageSize;
  }
  // No stat file for pid 78 in the fixture: an error.
  EXPECT_FALSE(GetMemUsage(78, root.path()).ok());
  // This process, for real: somewhere between 1 MiB and 4 GiB.
  auto self = GetMemUsage(::getpid());
  ASSERT_TRUE(self.ok());
  EXPECT_GT(self.value(), 0);
  EXPECT_LT(self.value(), 4096);
}

// A loopback HTTP server with a few routes for the probe.
class ProbeServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Proxy variables from the environment would route the probe away from the loopback server, so
    // every test starts without them.
    for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy", "no_proxy", "NO_PROXY"})
      ::unsetenv(v);
    // A redirect to a file: URL must not count as an answer.
    server_.Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "file:///etc/hostname");
    });
    // A redirect to a 404 on the same server, which does count.
    server_.Get("/to-404", [this](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", Url("/missing"));
    });
    // A 307 to a port where nothing is expected to listen.
    server_.Get("/to-nowhere", [this](const httplib::Request&, httplib::Response& res) {
      res.status = 307;
      res.set_header("Location", fmt::format("http://127.0.0.1:{}/", dead_));
    });
    // A body that never ends: the probe has to return without reading it.
    server_.Get("/endless", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink& sink) {
        static const std::string block(64 * 1024, 'x');
        return sink.write(block.data(), block.size());
      });
    });
    // Binding first gives the port before the server thread starts; the loop below waits until it
    // accepts, so the first request is not refused.
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(milliseconds(1));
    // dead_ is used as an address with nothing behind it; the cases expect no answer there.
    dead_ = agent::testing::FreeLoopbackPort();
  }
  void TearDown() override {
    // stop() ends listen_after_bind, so the join cannot hang.
    server_.stop();
    thread_.join();
  }
  std::string Url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0, dead_ = 0;
};

// Any HTTP status counts as an answer, 404 included. No connection, a scheme other than http, an
// empty string or plain text count as none.
TEST_F(ProbeServer, AnyAnswerOverHttpCountsAndNothingElseDoes) {
  const struct {
    std::string addr;
    bool answered;
  } cases[] = {
      {Url("/missing"), true},  // 404
      {Url("/to-404"), true},   // redirected to a 404
      {Url("/to-nowhere"), false},
      {Url("/to-file"), false},  // a redirect leaves http only for https
      {"file:///etc/hostname", false},
      {fmt::format("http://127.0.0.1:{}/", dead_), false},
      {"", false},
      {"not a url at all, just configuration text", false},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckAddr(c.addr, milliseconds(3000)), c.answered) << c.addr;
}

TEST_F(ProbeServer, TheBodyIsNeverRead) {
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(CheckAddr(Url("/endless"), milliseconds(5000)));
  // Well under the 5 s timeout shows that the probe stops after the headers.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, milliseconds(2000));
}

TEST_F(ProbeServer, ALoopbackAddressGoesStraightPastADeadProxy) {
  agent::testing::RefusingPort dead;
  // Every proxy variable names a port that refuses connections, so any request sent through the
  // proxy would fail.
  const std::string proxy = fmt::format("http://127.0.0.1:{}", dead.port());
  for (const char* v : {"http_proxy", "https_proxy", "all_proxy"}) ::setenv(v, proxy.c_str(), 1);
  // Loopback by IP, by the name localhost and without a scheme: all must reach the server
  // directly.
  for (const std::string& addr : {Url("/missing"), fmt::format("http://localhost:{}/missing", port_),
                                  fmt::format("127.0.0.1:{}/missing", port_)})
    EXPECT_TRUE(CheckAddr(addr, milliseconds(3000))) << addr;
  // Later tests in this process would otherwise inherit the dead proxy.
  for (const char* v : {"http_proxy", "https_proxy", "all_proxy"}) ::unsetenv(v);
}

// In a namespace of the test's own, where 10.1.2.3 sits on lo with nothing listening on it: an
// address off loopback takes the proxy that the environment names, unless no_proxy names it.
TEST(ProbeProxy, AnAddressOffLoopbackTakesTheProxyUnlessNoProxyNamesIt) {
  for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "NO_PROXY"}) ::unsetenv(v);
  // InNetNamespace returns a non-empty reason when no namespace can be made; the test is then
  // skipped below.
  std::string skip = agent::testing::InNetNamespace({"10.1.2.3/32"}, [&] {
    // The "proxy" answers 404 to everything, to the absolute addresses sent to a proxy too.
    httplib::Server proxy;
    std::atomic<int> asked{0};
    // The pattern matches every path, so the absolute URLs a proxy receives are counted too.
    proxy.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
      ++asked;
      res.status = 404;
    });
    int port = proxy.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread loop([&] { proxy.listen_after_bind(); });
    while (!proxy.is_running()) std::this_thread::sleep_for(milliseconds(1));
    const std::string offLoopback = fmt::format("http://10.1.2.3:{}/probe", port);

    EXPECT_FALSE(CheckAddr(offLoopback, milliseconds(3000)));  // straight: refused
    ::setenv("http_proxy", fmt::format("http://127.0.0.1:{}", port).c_str(), 1);
    // Sent through http_proxy, the proxy answers 404, which counts, and asked goes to 1.
    EXPECT_TRUE(CheckAddr(offLoopback, milliseconds(3000)));
    EXPECT_EQ(asked, 1);
    // The proxy's own address, straight: a loopback server is never asked through the proxy.
    EXPECT_TRUE(CheckAddr(fmt::format("http://127.0.0.1:{}/probe", port), milliseconds(3000)));
    EXPECT_EQ(asked, 2);
    // A free loopback port fails and asked stays 2: the proxy is bypassed for loopback even when
    // the connection fails.
    EXPECT_FALSE(CheckAddr(fmt::format("http://127.0.0.1:{}/probe", agent::testing::FreeLoopbackPort()),
                           milliseconds(3000)));
    EXPECT_EQ(asked, 2);
    ::setenv("no_proxy", "10.1.2.3", 1);
    EXPECT_FALSE(CheckAddr(offLoopback, milliseconds(3000)));
    EXPECT_EQ(asked, 2);
    for (const char* v : {"http_proxy", "no_proxy"}) ::unsetenv(v);
    proxy.stop();
    loop.join();
  });
  if (!skip.empty()) GTEST_SKIP() << "no network namespace: " << skip;
}

// The point is 0 when the configured address answers and 1 when it does not, whether it timed out
// or none is set.
TEST_F(ProbeServer, AddrResolutionFromTheConfiguredAddress) {
  agent::testing::SilentPort silent;
  ASSERT_GT(silent.port(), 0);

  const struct {
    std::string wget;
    double value;
    milliseconds atLeast;
  } cases[] = {
      {Url("/plugin/download/base/path"), 0, milliseconds(0)},
      {fmt::format("http://127.0.0.1:{}/", silent.port()), 1, milliseconds(400)},
      {"", 1, milliseconds(0)},
  };
  for (const auto& c : cases) {
    config::ConfigHolder cfg;
    // The address is pasted into the JSON text unquoted, so these addresses contain no quote
    // characters.
    auto parsed = config::ParseConfig(R"({"Plugin": {"wget": ")" + c.wget + R"("}})");
    ASSERT_TRUE(parsed.ok());
    cfg.Install(parsed.value(), "");
    Gauges g;
    AgentEnv env;
    env.cfg = &cfg;
    env.gauges = &g;
    env.addrTimeout = milliseconds(400);
    AgentCollector col(env);
    auto t0 = std::chrono::steady_clock::now();
    // The gauge is set to the same value as the point in every case.
    EXPECT_EQ(Values(col.AgentAddrResolution()), (std::vector<Got>{{"sys.host.agent.addr.resolution", c.value}}))
        << c.wget;
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, c.atLeast) << c.wget;
    EXPECT_LT(took, milliseconds(3000)) << c.wget;
    EXPECT_EQ(GaugeValue(g.agent_address_resolution, {}), c.value);
  }
}

// The stop ends the check's wait for an address that never answers, and the collector, cut short,
// reports nothing: not a failure of the address that it did not see.
TEST(AddrResolutionAtTheStop, TheWaitEndsAndNothingIsReported) {
  agent::testing::SilentPort silent;
  ASSERT_GT(silent.port(), 0);
  config::ConfigHolder cfg;
  // The doubled braces are fmt escapes for the literal braces of the JSON.
  auto parsed = config::ParseConfig(fmt::format(R"({{"Plugin": {{"wget": "http://127.0.0.1:{}/never/answered"}}}})",
                                                silent.port()));
  ASSERT_TRUE(parsed.ok());
  cfg.Install(parsed.value(), "");
  Gauges g;
  // Preset so that the test can see the gauge left untouched when nothing is reported.
  g.agent_address_resolution.Set(7);
  AgentEnv env;
  env.cfg = &cfg;
  env.gauges = &g;
  env.addrTimeout = milliseconds(60000);
  AgentCollector col(env);
  // Calls the stop 500 ms into a wait that would otherwise last 60 s.
  std::thread stop([] {
    std::this_thread::sleep_for(milliseconds(500));
    common::BeginStop();
  });
  const auto t0 = std::chrono::steady_clock::now();
  const Points got = col.AgentAddrResolution();
  const auto took = std::chrono::steady_clock::now() - t0;
  stop.join();
  // Clears the stop after the thread has ended, so it does not leak into later tests.
  common::ResetStopForTest();
  EXPECT_FALSE(got.has_value());
  EXPECT_GE(took, milliseconds(500));
  EXPECT_LT(took, milliseconds(10000));  // about a second after the stop, not the minute asked
  EXPECT_EQ(GaugeValue(g.agent_address_resolution, {}), 7);
}

// Both counters are reported and gauged exactly as they stand, not as differences between runs.
TEST(AgentRetry, BothCountersAsTheyStand) {
  upstream::TransferStats stats;
  stats.TransferRetryNum = 1234567;
  stats.TransferGrayRetryNum = 89;
  Gauges g;
  AgentEnv env;
  env.upstream = &stats;
  env.gauges = &g;
  AgentCollector c(env);
  EXPECT_EQ(Values(c.AgentRetry()),
            (std::vector<Got>{{"sys.host.agent.retry", 1234567}, {"sys.host.agent.gray.retry", 89}}));
  EXPECT_EQ(GaugeValue(g.agent_retry, {}), 1234567);
  EXPECT_EQ(GaugeValue(g.agent_retry_gray, {}), 89);
}

// A file of the given apparent size; no data is written.
void Sparse(const std::string& path, off_t size) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  agent::testing::WriteFile(path, "");
  ASSERT_EQ(::truncate(path.c_str(), size), 0) << path;
}

constexpr off_t kMiB = 1 << 20;

class ResendVolume : public ::testing::Test {
 protected:
  // Builds a collector whose only setting is resend.datadir and returns its filled-data points.
  Points Measure(const std::string& dir) {
    config::ConfigHolder cfg;
    auto parsed = config::ParseConfig(R"({"resend": {"datadir": ")" + dir + R"("}})");
    EXPECT_TRUE(parsed.ok());
    cfg.Install(parsed.value(), "");
    AgentEnv env;
    env.cfg = &cfg;
    env.gauges = &g_;
    return AgentCollector(env).FilledDataMetrics();
  }
  // Expects exactly one point named sys.host.filled.data.volume with a matching gauge; -1 stands
  // for a missing point.
  double Volume(const std::string& dir) {
    auto got = Values(Measure(dir));
    EXPECT_EQ(got.size(), 1u);
    EXPECT_EQ(got.empty() ? "" : got[0].metric, "sys.host.filled.data.volume");
    EXPECT_EQ(GaugeValue(g_.fill_data_volume, {}), got.empty() ? -1 : got[0].value);
    return got.empty() ? -1 : got[0].value;
  }
  TempDir tmp_;
  Gauges g_;
};

TEST_F(ResendVolume, WholeMiBOfTheFilesUnderTheDirectory) {
  // Seven resend files of half a MiB: 3.5 MiB.
  for (int i = 0; i < 7; ++i) Sparse(tmp_ / fmt::format("flat/17000000{:02}", i), kMiB / 2);
  // Most of the bytes below the top, a link that leads out and a file with two names.
  Sparse(tmp_ / "tree/1700000000", kMiB / 2);
  // Under tree: 0.5 + 1.5 MiB + (2 MiB - 1 byte) = 4 MiB - 1 byte, which truncates to 3. The 64
  // MiB behind the links is not counted, and the hard link adds nothing; counting it again would
  // give more than 5 MiB.
  Sparse(tmp_ / "tree/older/1600000000", kMiB + kMiB / 2);
  Sparse(tmp_ / "tree/older/deeper/1500000000", 2 * kMiB - 1);
  Sparse(tmp_ / "outside/big", 64 * kMiB);
  std::filesystem::create_symlink(tmp_ / "outside/big", tmp_ / "tree/link");
  std::filesystem::create_symlink(tmp_ / "outside", tmp_ / "tree/linkdir");
  std::filesystem::create_hard_link(tmp_ / "tree/older/1600000000", tmp_ / "tree/again");
  // A name the agent was given in place of a directory is measured as itself.
  Sparse(tmp_ / "single", 5 * kMiB + 1);

  LogWindow log;
  EXPECT_EQ(Volume(tmp_ / "flat"), 3);
  EXPECT_EQ(Volume(tmp_ / "tree"), 3);  // 4 MiB less one byte
  EXPECT_EQ(Volume(tmp_ / "single"), 5);
  // A missing directory or an empty setting gives 0, and the check at the end shows no error is
  // logged.
  EXPECT_EQ(Volume(tmp_ / "missing"), 0);
  EXPECT_EQ(Volume(""), 0);
  EXPECT_EQ(log.Text().find("[ERROR]"), std::string::npos);
  auto tree = ApparentSize(tmp_ / "tree");
  ASSERT_TRUE(tree.ok());
  EXPECT_EQ(tree.value(), static_cast<uint64_t>(4 * kMiB - 1));
}

TEST_F(ResendVolume, ManyFilesAndDirectories) {
  uint64_t want = 0;
  for (int d = 0; d < 40; ++d)
    for (int f = 0; f < 25; ++f) {
      // Sizes run 0, 1031, 2062, … over 1000 files, a sum of 1031 × 499,500 = 514,984,500 bytes,
      // which is 491 MiB after the shift.
      off_t size = (d * 25 + f) * 1031;
      Sparse(tmp_ / fmt::format("many/directory-number-{:04}/resend-file-{:06}", d, f), size);
      want += static_cast<uint64_t>(size);
    }
  auto got = ApparentSize(tmp_ / "many");
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(got.value(), want);
  EXPECT_EQ(Volume(tmp_ / "many"), static_cast<double>(want >> 20));
}

TEST_F(ResendVolume, AnUnreadableDirectoryIsAnErrorAndZero) {
  Sparse(tmp_ / "locked/1700000000", 3 * kMiB);
  Sparse(tmp_ / "locked/inner/1700000001", 3 * kMiB);
  // locked is readable by others while inner is not, so only the inner directory fails for the
  // unprivileged user.
  ASSERT_EQ(::chmod((tmp_ / "locked").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((tmp_ / "locked/inner").c_str(), 0700), 0);
  // Other users must be able to traverse the temporary directory to reach locked at all.
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
  // Tests run as root, whom no mode stops: the measure runs in a child that takes another
  // effective user for it, and root back to read the log and clean up.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit codes tell the failures apart: 5 the logger did not start, 3 or 4 switching users failed,
  // 1 the volume was not a single 0, 2 the expected error line was missing, and 0 for all good.
  // Even the readable 3 MiB file under locked is not counted once inner fails.
  EXPECT_EXIT(
      {
        // The child shares the run's log directory with its parent: it logs to its own.
        const std::string logs = tmp_ / "child-log";
        if (!cvlog::StartLogger(logs, "", "", 0, "DEBUG").ok()) std::_Exit(5);
        if (::geteuid() == 0 && ::seteuid(65534) != 0) std::_Exit(3);
        auto got = Values(Measure(tmp_ / "locked"));
        if (::getuid() == 0 && ::seteuid(0) != 0) std::_Exit(4);
        // Another start stops this logger once its lines are written.
        if (!cvlog::StartLogger(tmp_ / "child-log-after", "", "", 0, "DEBUG").ok()) std::_Exit(5);
        std::string text;
        for (const auto& e : std::filesystem::directory_iterator(logs)) text += agent::testing::ReadFile(e.path());
        const std::string want = fmt::format(
            "[ERROR][funcs][ProcessMetrics] strconv.ParseFloat failed: open {}: Permission denied", tmp_ / "locked/inner");
        const bool logged = text.find(want) != std::string::npos;
        if (!logged) std::fprintf(stderr, "%s", text.c_str());
        std::error_code ec;
        std::filesystem::remove_all(tmp_.path(), ec);
        std::_Exit(got == std::vector<Got>{{"sys.host.filled.data.volume", 0}} ? (logged ? 0 : 2) : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace agent::funcs
