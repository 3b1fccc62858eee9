/*
 * Tests the socket, port and open-file collectors: SocketStatSummaryMetrics, PortMetrics and
 * OpenFileNum. Shell-based collectors run either through the real sys::RunShell, with a scripted
 * "ss" put on PATH by FakeSs or OnlySs, or through lambdas passed in its place that return chosen
 * ShellOutcome values. Flat turns the returned points into ordered name/value pairs for
 * comparison, GaugeValue reads the gauges, and LogWindow captures log lines so error texts can be
 * matched. Port tests bind real loopback sockets with Bound, and OpenFileNum reads fake proc and
 * etc files built under a TempDir root.
 */
#include "funcs/sockets.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "funcs/gauge_testutil.h"
#include "log/log_window.h"
#include "netns.h"
#include "sys/cmd.h"
#include "sys/sockets.h"
#include "testutil.h"
#include "test_paths.h"

namespace agent::funcs {
namespace {

using agent::testing::GaugeValue;
using agent::testing::LogWindow;
using agent::testing::TempDir;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Directory of recorded command outputs; it ends in a slash so a file name can be appended
// directly.
const std::string kFixtures = std::string(AGENT_SOURCE_DIR) + "/tests/fixtures/procs/";

std::vector<std::pair<std::string, double>> Flat(const Points& pts) {
  std::vector<std::pair<std::string, double>> out;
  // A tagged point becomes "metric{tags}", e.g. "sys.host.port.alive{port=8001}"; the vector keeps
  // point order, so comparisons also check order.
  for (const auto& p : *pts) out.emplace_back(p.tags().empty() ? p.metric() : p.metric() + "{" + p.tags() + "}", p.value());
  return out;
}

// Puts a program named "ss" first on PATH for the test's life.
class FakeSs {
 public:
  // An unset PATH is saved as "", so the destructor then sets PATH to empty rather than unsetting
  // it.
  explicit FakeSs(const std::string& body) : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    testing::WriteFile(dir_ / "ss", "#!/bin/sh\n" + body + "\n");
    // The permissions call replaces the mode with owner read, write and execute, so the script can
    // run.
    std::filesystem::permissions(dir_ / "ss", std::filesystem::perms::owner_all);
    ::setenv("PATH", (dir_.path() + ":" + old_).c_str(), 1);
  }
  // Runs before the members are destroyed, so PATH no longer names the folder when dir_ removes
  // it.
  ~FakeSs() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  TempDir dir_;
  std::string old_;
};

TEST(SocketSummary, ParsesTheAwkCounts) {
  // Each line is "STATE count"; only the fields checked below are asserted.
  auto c = sys::ParseSocketSummary("LISTEN 3\nESTAB 12\nCLOSE-WAIT 2\nTIME-WAIT x\nSYN-SENT 1\n");
  EXPECT_EQ(c.Estab, 12);
  EXPECT_EQ(c.CloseWait, 2);
  EXPECT_EQ(c.TimeWait, 0);  // not a number
  // A state with no count leaves its field at 0.
  c = sys::ParseSocketSummary("ESTAB\n");
  EXPECT_EQ(c.Estab, 0);
}

// The three counts of the recorded ss_tan.txt.
std::vector<std::pair<std::string, double>> RecordedCounts() {
  // The order is establish, timewait, closewait, the order the collector emits and Flat compares.
  return {
      {"sys.host.tcp.establish.count", 12}, {"sys.host.tcp.timewait.count", 0}, {"sys.host.tcp.closewait.count", 0}};
}

TEST(SocketStatSummaryMetrics, RecordedSsThroughTheRealPipeline) {
  // Single quotes keep the fixture path one shell word.
  FakeSs ss("cat '" + kFixtures + "ss_tan.txt'");
  Gauges g;
  auto pts = SocketStatSummaryMetrics(sys::RunShell, g);
  ASSERT_TRUE(pts.has_value());
  EXPECT_EQ(Flat(pts), RecordedCounts());
  // The gauge, labelled by ss state, holds the same count as the point.
  EXPECT_EQ(GaugeValue(g.tcp_connection_count, {{"status", "ESTAB"}}), 12);
  EXPECT_EQ(GaugeValue(g.tcp_connection_count, {{"status", "TIME-WAIT"}}), 0);
}

TEST(SocketStatSummaryMetrics, HangingSsGivesZerosAfterThreeSeconds) {
  // exec turns the shell into sleep, so the process killed at the timeout is the one holding the
  // output pipe.
  FakeSs ss("echo 'ESTAB 0 0 127.0.0.1:1 127.0.0.1:2'; exec sleep 30");
  Gauges g;
  LogWindow log;
  auto t0 = std::chrono::steady_clock::now();
  auto pts = SocketStatSummaryMetrics(sys::RunShell, g);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(pts.has_value());
  // A timed-out run still yields three points, all 0; the ESTAB line printed before the hang is
  // not counted.
  EXPECT_EQ(Flat(pts), (std::vector<std::pair<std::string, double>>{{"sys.host.tcp.establish.count", 0},
                                                                    {"sys.host.tcp.timewait.count", 0},
                                                                    {"sys.host.tcp.closewait.count", 0}}));
  // Bounds the timeout near three seconds: no earlier than 2.9 s and well short of the 30 s sleep.
  EXPECT_GE(took, milliseconds(2900));
  EXPECT_LT(took, milliseconds(5000));
  EXPECT_NE(log.Text().find(std::string("[ERROR][sys][SocketStatSummary] exec cmd:") + sys::kSocketSummaryCmd +
                            " timeout, killed"),
            std::string::npos);
  // Third ShellOutcome field false: an error without a timeout, which, unlike the timeout above,
  // yields no value.
  auto failing = [](const std::string&, std::chrono::seconds) {
    return sys::ShellOutcome{"", common::Status::Error("exit status 2"), false};
  };
  EXPECT_FALSE(SocketStatSummaryMetrics(failing, g));
}

// PATH of one folder that holds sh, awk, cat and, when a body is given, a program named "ss",
// for the test's life: no other ss is found.
class OnlySs {
 public:
  // PATH becomes just this folder, so without a body the shell cannot find ss and exits with 127.
  explicit OnlySs(const std::optional<std::string>& body) : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    for (const char* tool : {"sh", "awk", "cat"}) {
      // Looked up on the current PATH, before it is replaced below.
      auto path = sys::LookPath(tool);
      EXPECT_TRUE(path.ok()) << tool;
      if (path.ok()) std::filesystem::create_symlink(path.value(), dir_ / tool);
    }
    if (body) {
      testing::WriteFile(dir_ / "ss", "#!/bin/sh\n" + *body + "\n");
      std::filesystem::permissions(dir_ / "ss", std::filesystem::perms::owner_all);
    }
    ::setenv("PATH", dir_.path().c_str(), 1);
  }
  // Restores the PATH saved before the constructor changed it.
  ~OnlySs() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  TempDir dir_;
  std::string old_;
};

// An ss that is missing, or that fails (after it printed sockets, or killed), gives no points
// and the runner's failure on ERROR lines: not three counts of 0.
TEST(SocketStatSummaryMetrics, MissingOrFailingSsGivesNoPoints) {
  // Prints the recorded output; cases append a failure after it, so output exists yet the run
  // fails.
  const std::string recorded = "cat '" + kFixtures + "ss_tan.txt'";
  struct Case {
    const char* name;
    std::optional<std::string> ss;
    const char* error;
  } cases[] = {
      {"missing", std::nullopt, "exit status 127"},
      {"fails after its sockets", recorded + "; exit 3", "exit status 3"},
      {"fails at once", "echo 'ss: bad option' >&2; exit 1", "exit status 1"},
      {"killed", recorded + "; kill -9 $$", "exit status 137"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    OnlySs path(k.ss);
    Gauges g;
    LogWindow log;
    // Every failure yields no value, even when ss printed its sockets first.
    EXPECT_FALSE(SocketStatSummaryMetrics(sys::RunShell, g).has_value());
    const std::string text = log.Text();
    // The sys layer logs the command's failure, and the funcs layer below logs it again with the
    // same error.
    EXPECT_NE(text.find(std::string("[ERROR][sys][SocketStatSummary] exec cmd:") + sys::kSocketSummaryCmd +
                        " failed, error:" + k.error),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(std::string("[ERROR][funcs][SocketStatSummaryMetrics] get ss info failed: ") + k.error),
              std::string::npos)
        << text;
    // The gauge stays unset: no sample for ESTAB is found.
    EXPECT_FALSE(GaugeValue(g.tcp_connection_count, {{"status", "ESTAB"}}));
  }
  // The same folder with an ss that succeeds: its counts, so the failures above are ss's own.
  OnlySs path(recorded);
  Gauges g;
  auto pts = SocketStatSummaryMetrics(sys::RunShell, g);
  ASSERT_TRUE(pts.has_value());
  EXPECT_EQ(Flat(pts), RecordedCounts());
}

// A socket of the given type bound to 127.0.0.1:port (0: any free port), listening for TCP when
// asked; closed with the object.
class Bound {
 public:
  Bound(int type, uint16_t port, bool listen) : fd_(::socket(AF_INET, type | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    // Short-circuit order: bind is skipped when socket failed, and listen, with a backlog of 4,
    // runs only when asked.
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && (!listen || ::listen(fd_, 4) == 0);
    socklen_t len = sizeof a;
    // With port 0 the kernel picks a port; getsockname reads back the one chosen.
    if (ok_ && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) port_ = ntohs(a.sin_port);
  }
  ~Bound() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Also false when getsockname failed, since port_ then stays 0.
  bool ok() const { return ok_ && port_ != 0; }
  uint16_t port() const { return port_; }

 private:
  int fd_;
  bool ok_ = false;
  uint16_t port_ = 0;
};

// Counted in a network namespace of the test's own: on the host, any other program's socket
// with the same port number, on another address of 127.0.0.0/8 say, would count too.
TEST(PortMetrics, LoopbackListenerOnTheRealSs) {
  // InNetNamespace returns a non-empty reason when no namespace could be made; an ASSERT failing
  // inside the lambda leaves only the lambda.
  std::string skip = agent::testing::InNetNamespace({}, [&] {
    Bound tcp(SOCK_STREAM, 0, true);
    ASSERT_TRUE(tcp.ok());
    // TCP and UDP ports are separate, so the same number binds again; ss -tlnua lists both.
    Bound udp(SOCK_DGRAM, tcp.port(), false);  // a second socket on the same port
    ASSERT_TRUE(udp.ok());
    Bound idle(SOCK_STREAM, 0, false);  // keeps a port of nobody's: bound, never listening
    ASSERT_TRUE(idle.ok());
    PortList ports;
    ports.Set({tcp.port(), idle.port()});
    Gauges g;
    auto pts = PortMetrics(ports, sys::RunShell, g);
    ASSERT_TRUE(pts.has_value());
    // "on" is the listening port, "off" the bound-but-idle one.
    const std::string on = "port=" + std::to_string(tcp.port()), off = "port=" + std::to_string(idle.port());
    EXPECT_EQ(Flat(pts), (std::vector<std::pair<std::string, double>>{{"sys.host.port.alive{" + on + "}", 1},
                                                                      {"sys.host.port.alive{" + off + "}", 0}}));
    // The point is 1 (alive) while the gauge holds the raw line count, 2: the TCP listener and the
    // UDP socket.
    EXPECT_EQ(GaugeValue(g.port_alive, {{"port", std::to_string(tcp.port())}}), 2);
    EXPECT_EQ(GaugeValue(g.port_alive, {{"port", std::to_string(idle.port())}}), 0);

    // An empty list still yields a value, with no points.
    ports.Set({});
    pts = PortMetrics(ports, sys::RunShell, g);
    ASSERT_TRUE(pts.has_value());
    EXPECT_TRUE(pts->empty());
  });
  if (!skip.empty()) GTEST_SKIP() << "no network namespace: " << skip;
}

TEST(PortMetrics, AFailedCommandEndsTheCollectionATimeOutReadsUnused) {
  PortList ports;
  ports.Set({8001, 8002, 8003, 8004, 8005});
  std::vector<std::string> ran;
  // Each port runs its own command with a 5-second timeout; ran records the order they ran in.
  auto run = [&](const std::string& line, std::chrono::seconds timeout) {
    EXPECT_EQ(timeout, seconds(5));
    ran.push_back(line);
    // 8002 times out: its output is ignored, it gets a point of 0, and collection goes on.
    if (line == sys::PortCmd(8002)) return sys::ShellOutcome{"", {}, true};
    // 8003 fails: collection stops with no point for it, so 8004 and 8005 never run, leaving 3
    // commands.
    if (line == sys::PortCmd(8003)) return sys::ShellOutcome{"", common::Status::Error("exit status 1"), false};
    return sys::ShellOutcome{"3\n", {}, false};
  };
  Gauges g;
  LogWindow log;
  auto pts = PortMetrics(ports, run, g);
  EXPECT_EQ(Flat(pts), (std::vector<std::pair<std::string, double>>{{"sys.host.port.alive{port=8001}", 1},
                                                                    {"sys.host.port.alive{port=8002}", 0}}));
  EXPECT_EQ(ran.size(), 3u);
  // awk keeps lines whose next-to-last field ends in ":8001", and wc -l counts them.
  EXPECT_EQ(ran[0], "ss -tlnua 2>/dev/null|awk '$(NF-1)~/:8001$/'|wc -l");
  // The gauge keeps the count 3, while the point is 1 for alive.
  EXPECT_EQ(GaugeValue(g.port_alive, {{"port", "8001"}}), 3);
  std::string text = log.Text();
  EXPECT_NE(text.find("[ERROR][sys][PortMetrics] exec cmd:" + sys::PortCmd(8002) + " timeout, killed"), std::string::npos);
  EXPECT_NE(text.find("[ERROR][sys][PortMetrics] exec cmd:" + sys::PortCmd(8003) + " failed, error:exit status 1"),
            std::string::npos);
}

TEST(PortMetrics, AReplacementDuringACollectionLeavesItsSnapshotWhole) {
  PortList ports;
  std::vector<uint32_t> first, second;
  for (uint32_t p = 20000; p < 20050; ++p) {
    first.push_back(p);
    second.push_back(p + 1000);
  }
  ports.Set(first);
  // Replaces the list during every command, as a concurrent update would.
  auto run = [&](const std::string&, std::chrono::seconds) {
    ports.Set(second);  // the synchronisation replaces the list meanwhile
    return sys::ShellOutcome{"1\n", {}, false};
  };
  Gauges g;
  auto pts = PortMetrics(ports, run, g);
  ASSERT_EQ(pts->size(), first.size());
  // Every point, in order, belongs to the first list: the collection walks the list it took at the
  // start.
  for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ((*pts)[i].tags(), "port=" + std::to_string(first[i]));
  // The replacement itself took effect for later readers.
  EXPECT_EQ(*ports.Get(), second);
}

TEST(SocketStatSummaryMetrics, RealSsSeesALoopbackConnection) {
  // Runs in the host's own network namespace, unlike the port test above.
  Bound server(SOCK_STREAM, 0, true);
  ASSERT_TRUE(server.ok());
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(server.port());
  // Loopback connect completes against the backlog without any accept, so both ends are already
  // established.
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  Gauges g;
  auto pts = SocketStatSummaryMetrics(sys::RunShell, g);
  ::close(client);
  ASSERT_TRUE(pts.has_value());
  ASSERT_EQ(pts->size(), 3u);
  EXPECT_GE((*pts)[0].value(), 2);  // both ends of the connection, not yet accepted
}

// One OpenFileNum case: the limits.conf text, whether points are expected, and the maximum
// expected to be chosen.
struct LimitCase {
  const char* name;
  const char* limits;  // nullptr: no file
  bool points;
  double max;
};

class OpenFileNumCase : public ::testing::TestWithParam<LimitCase> {};

TEST_P(OpenFileNumCase, LimitFromTheFiles) {
  const LimitCase& c = GetParam();
  TempDir root;
  std::filesystem::create_directories(root / "proc/sys/fs");
  std::filesystem::create_directories(root / "etc/security");
  // The first field of file-nr, 3000, is the used count.
  testing::WriteFile(root / "proc/sys/fs/file-nr", "3000\t0\t9223372036854775807\n");
  testing::WriteFile(root / "proc/sys/fs/file-max", "2465478\n");
  if (c.limits) testing::WriteFile(root / "etc/security/limits.conf", c.limits);
  Gauges g;
  auto pts = OpenFileNum(root.path(), g);
  if (!c.points) {
    EXPECT_FALSE(pts.has_value());
    return;
  }
  ASSERT_TRUE(pts.has_value());
  std::vector<std::pair<std::string, double>> want = {{"sys.host.open.file.used", 3000}};
  // The ratio 3000/max rounded to one decimal, not multiplied by 100; with max 0 no percent point
  // is emitted.
  if (c.max != 0) want.emplace_back("sys.host.open.file.used.percent", std::round(3000 / c.max * 10) / 10);
  want.emplace_back("sys.host.open.file.max", c.max);
  EXPECT_EQ(Flat(pts), want);
  EXPECT_EQ(GaugeValue(g.open_file_num_max, {}), c.max);
  EXPECT_EQ(GaugeValue(g.open_file_num_used, {}), 3000);
  // Unrounded in the gauge; never set to a value that is not finite.
  EXPECT_EQ(GaugeValue(g.open_file_used_percent, {}), c.max != 0 ? 3000 / c.max : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, OpenFileNumCase,
    ::testing::Values(
        LimitCase{"Hard", "# /etc/security/limits.conf\n*               hard    nofile          65535\n", true, 65535},
        LimitCase{"Tabs", "*\thard\tnofile\t10000\n*\thard\tnofile\t20\n", true, 10000},  // the first line wins
        LimitCase{"LargerThanFileMax", "* hard nofile 99999999\n", true, 2465478},
        LimitCase{"SoftOnly", "*               soft    nofile          1024\n", true, 2465478},
        LimitCase{"Commented", "#*              hard    nofile          100\n# * hard nofile 100\n", true, 2465478},
        LimitCase{"OtherDomainOrFields", "root hard nofile 100\n* hard nofile 100 extra\n@staff hard nofile 5\n", true,
                  2465478},
        LimitCase{"Zero", "* hard nofile 0\n", true, 0},
        LimitCase{"NotANumber", "* hard nofile unlimited\n", false, 0},
        LimitCase{"Missing", nullptr, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OpenFileNum, ThreeThousandOfSixtyFiveThousandRoundsToZero) {
  TempDir root;
  std::filesystem::create_directories(root / "proc/sys/fs");
  std::filesystem::create_directories(root / "etc/security");
  testing::WriteFile(root / "proc/sys/fs/file-nr", "3000 0 100\n");
  // file-max is the largest int64, so the smaller limits.conf value 65535 becomes the max.
  testing::WriteFile(root / "proc/sys/fs/file-max", "9223372036854775807\n");
  testing::WriteFile(root / "etc/security/limits.conf", "* hard nofile 65535\n");
  Gauges g;
  auto pts = OpenFileNum(root.path(), g);
  ASSERT_TRUE(pts.has_value());
  // 3000/65535 is about 0.0458; times 10 is 0.458, which rounds to 0, and 0/10 is 0.
  EXPECT_EQ((*pts)[1].value(), 0);
  EXPECT_NEAR(*GaugeValue(g.open_file_used_percent, {}), 0.0458, 0.0001);
  // An empty file-nr cannot be parsed, so the second call yields no value and logs the parse
  // error.
  testing::WriteFile(root / "proc/sys/fs/file-nr", "\n");
  LogWindow log;
  EXPECT_FALSE(OpenFileNum(root.path(), g));
  EXPECT_NE(log.Text().find("[ERROR][funcs][OpenFileNum] open file used ParseFloat error:"), std::string::npos);
}

TEST(OpenFileNum, RealFiles) {
  Gauges g;
  // An empty root reads the machine's own /proc and /etc files.
  auto pts = OpenFileNum("", g);
  if (!std::filesystem::exists("/etc/security/limits.conf")) {
    EXPECT_FALSE(pts.has_value());
    return;
  }
  ASSERT_TRUE(pts.has_value());
  ASSERT_EQ(pts->size(), 3u);
  EXPECT_GT((*pts)[0].value(), 0);
  // Index 2 is the max, since three points mean a non-zero max; used never exceeds it.
  EXPECT_GE((*pts)[2].value(), (*pts)[0].value());
}

}  // namespace
}  // namespace agent::funcs
