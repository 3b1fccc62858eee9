// The kernel-log follower with its parse and 20 rules, fed 100,000 kernel lines appended to a
// followed file (and, the restart case, reading them from the file's start), against the floor of
// a bare "wc -l" reading of the same file, measured in the same run. Prints lines per second and
// the ratios. Run it pinned to one core (taskset -c 0) for the one-core figure: the appending
// writer then shares that core with the follower.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/task.h"
#include "config/klog.h"
#include "log/logger.h"
#include "sys/klog.h"

namespace {

using namespace agent;

// Each benchmark run covers the whole corpus: 100,000 lines, written in the appended case as 100
// writes of 1,000 lines each.
constexpr int kLines = 100000;
constexpr int kLinesPerWrite = 1000;
constexpr int64_t kNow = 1718445600;  // the bench's wall time; the lines lie in the hours before

// Bench's constructor turns each pattern into one rule: its name is the pattern, its id runs from
// 1 to 20 and its short name is "rule-" plus the id.
const std::vector<std::string>& RulePatterns() {
  static const std::vector<std::string> p = {
      "Out of memory: Kill(ed)? process",
      "EXT4-fs error",
      "I/O error, dev \\w+, sector \\d+",
      "mce: \\[Hardware Error\\]",
      "NETDEV WATCHDOG: .* transmit queue \\d+ timed out",
      "Call Trace:",
      "BUG: soft lockup - CPU#\\d+ stuck",
      "task \\S+ blocked for more than \\d+ seconds",
      "XFS \\(\\w+\\): Corruption",
      "nf_conntrack: table full, dropping packet",
      "segfault at [0-9a-f]+ ip",
      "Buffer I/O error on dev",
      "EDAC MC\\d+: \\d+ CE",
      "ata\\d+(\\.\\d+)?: failed command",
      "Memory cgroup out of memory",
      "kernel BUG at",
      "rcu_sched self-detected stall",
      "Uhhuh. NMI received for unknown reason",
      "page allocation failure: order:\\d+",
      "hung_task_timeout_secs",
  };
  return p;
}

// What a busy host's kernel says; one line in 50 is for a rule.
const std::vector<std::string>& Ordinary() {
  static const std::vector<std::string> m = {
      "IPv6: ADDRCONF(NETDEV_CHANGE): eth0: link becomes ready",
      "device veth3a1b2c3 entered promiscuous mode",
      "docker0: port 3(veth3a1b2c3) entered forwarding state",
      "TCP: request_sock_TCP: Possible SYN flooding on port 8080. Sending cookies.",
      "audit: type=1400 audit(1718445600.123:456): apparmor=\"STATUS\" operation=\"profile_load\"",
      "usb 1-1: new high-speed USB device number 2 using xhci_hcd",
      "EXT4-fs (sda1): mounted filesystem with ordered data mode. Opts: (null)",
      "bond0: link status definitely up for interface eth1, 10000 Mbps full duplex",
  };
  return m;
}

// FollowOnce waits until the alarm record holds as many items as Lines counted matching lines, so
// each of these lines has to raise an alarm, or the follower runs never end.
const std::vector<std::string>& Matching() {
  static const std::vector<std::string> m = {
      "Out of memory: Killed process 4242 (java) total-vm:8123456kB, anon-rss:4012345kB",
      "EXT4-fs error (device sdb1): ext4_find_entry:1455: inode #2: comm ls: reading directory lblock 0",
      "blk_update_request: I/O error, dev sdc, sector 123456789 op 0x0:(READ) flags 0x0",
      "mce: [Hardware Error]: Machine check events logged",
      "hung_task_timeout_secs\" disables this message.",
  };
  return m;
}

struct Corpus {
  std::string text;
  int matches = 0;
};

const Corpus& Lines() {
  static const Corpus c = [] {
    Corpus out;
    // About 130 bytes a line is reserved up front, roughly 13 MB, so the string is not regrown
    // while the corpus is built.
    out.text.reserve(kLines * 130);
    for (int i = 0; i < kLines; ++i) {
      int64_t t = kNow - kLines / 10 + i / 10;
      time_t tt = static_cast<time_t>(t);
      struct tm tm {};
      ::localtime_r(&tt, &tm);
      char when[32];
      // This is the syslog-style stamp, which has no year, written in the local zone; the parser
      // is given kNow as the present to place it.
      std::strftime(when, sizeof when, "%b %e %H:%M:%S", &tm);
      // Every 50th line (i = 49, 99, ...) is a matching one, cycling through the five in turn,
      // which gives 2,000 matches. The i == kLines - 1 case makes the last line a match for any
      // kLines, so the timed wait always runs to the end of the file; with 100,000 lines it is
      // already covered.
      const std::string& msg = (i % 50 == 49 || i == kLines - 1) ? Matching()[(i / 50) % Matching().size()]
                                                                   : Ordinary()[i % Ordinary().size()];
      if (i % 50 == 49 || i == kLines - 1) ++out.matches;
      // The bracketed kernel time is 100000 + i seconds, plus i * 37 mod 1,000,000 microseconds.
      out.text += fmt::format("{} host-0042.example kernel: [{}.{:06d}] {}\n", when, 100000 + i, i * 37 % 1000000, msg);
    }
    return out;
  }();
  return c;
}

// The wall clock stays fixed at kNow, so every run sees the lines at the same ages. Monotonic time
// and sleeping stay real, so the follower's waits still pass.
class StillWall final : public common::Clock {
 public:
  Wall Now() override { return Wall(std::chrono::seconds(kNow)); }
  Mono Monotonic() override { return std::chrono::steady_clock::now(); }
  bool SleepUntil(std::stop_token stop, Mono t) override { return common::SystemClock().SleepUntil(stop, t); }
};

struct Bench {
  std::string root;
  StillWall clock;
  config::KlogConfCache rules;
  std::atomic<bool> inited{true};

  Bench() {
    char tmpl[] = "/tmp/agent-klog-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
    cvlog::InitLogger(root + "/log", "", "", 0, "ERROR");
    tarvik3::KernelLogConfResponse r;
    int64_t id = 0;
    for (const auto& p : RulePatterns()) {
      auto* k = r.add_klogconfs();
      k->set_id(++id);
      k->set_name(p);
      k->set_shortname("rule-" + std::to_string(id));
    }
    rules.UpdateKlogConfCache(r);
  }
  void Remove() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

Bench& B() {
  // This object is never destroyed; main calls Remove to delete its directory.
  static Bench* b = new Bench();
  return *b;
}

// It writes until the whole string is out, resuming after short writes; on an error or a zero-byte
// write it gives up quietly.
void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// One follower run over a fresh directory; `appended`: the lines arrive while it follows,
// otherwise they are in the file before it starts. Returns the seconds until the last match.
double FollowOnce(bool appended) {
  const Corpus& corpus = Lines();
  std::string dir = B().root + "/run";
  // Each run starts from an empty directory, so no messages file or log state from an earlier run
  // carries over.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  sys::kernelLogAlarm record;
  sys::KernelLogEnv env;
  env.messages = dir + "/messages";
  env.logdir = dir;
  env.clock = &B().clock;
  env.rules = &B().rules;
  env.inited = &B().inited;
  env.record = &record;
  int fd = ::open(env.messages.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  // In the from-start case all lines are in the file before the follower opens it.
  if (!appended) WriteAll(fd, corpus.text);

  auto done = [&] {
    std::lock_guard lock(record.mu);
    return static_cast<int>(record.Items.size()) >= corpus.matches;
  };
  common::Task follower;
  auto t0 = std::chrono::steady_clock::now();
  if (appended) {
    follower = common::Task("CollectKernelLog", [&](std::stop_token s) { sys::CollectKernelLog(s, env); });
    // The clock restarts after this pause, so the follower's start-up is left out of the appended
    // figure.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // it has the empty file open
    t0 = std::chrono::steady_clock::now();
    std::string_view rest = corpus.text;
    for (int i = 0; i < kLines; i += kLinesPerWrite) {
      size_t end = 0;
      // end moves past the next kLinesPerWrite newlines, which makes each write a whole number of
      // lines.
      for (int k = 0; k < kLinesPerWrite && end < rest.size(); ++k) end = rest.find('\n', end) + 1;
      WriteAll(fd, rest.substr(0, end));
      rest.remove_prefix(end);
    }
  } else {
    // In this case t0 was taken before the follower was created, so its start-up counts toward the
    // figure.
    follower = common::Task("CollectKernelLog", [&](std::stop_token s) { sys::CollectKernelLog(s, env); });
  }
  while (!done()) std::this_thread::sleep_for(std::chrono::microseconds(200));
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The follower is stopped before the file is closed, and the Task leaves scope only after that.
  follower.Stop();
  ::close(fd);
  return secs;
}

void BM_FollowAppended(benchmark::State& state) {
  // These figures count because of UseManualTime: the reported time is the follower's time to the
  // last match, not the loop's.
  for (auto _ : state) state.SetIterationTime(FollowOnce(true));
}

void BM_FollowFromStart(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(FollowOnce(false));
}

// The floor: the same file read and its lines counted, as "wc -l" does.
void BM_BareRead(benchmark::State& state) {
  std::string path = B().root + "/bare";
  {
    // The file is written once, outside the timed loop; only the open, read and newline count are
    // timed.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    WriteAll(fd, Lines().text);
    ::close(fd);
  }
  std::vector<char> buf(64 * 1024);
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int64_t lines = 0;
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) lines += std::count(buf.data(), buf.data() + n, '\n');
    ::close(fd);
    benchmark::DoNotOptimize(lines);
  }
}

// The parse and the matcher alone, over the lines in memory: where the follower's time goes.
void BM_ParseAndMatch(benchmark::State& state) {
  std::vector<std::string_view> lines;
  std::string_view text = Lines().text;
  // The lines are split once, outside the loop, as views into the static corpus text.
  for (size_t nl; (nl = text.find('\n')) != std::string_view::npos; text.remove_prefix(nl + 1))
    lines.push_back(text.substr(0, nl));
  auto rules = B().rules.GetItems();
  for (auto _ : state) {
    // A fresh parser and matcher each iteration keep state from carrying from one pass to the
    // next.
    sys::KlogParser parser;
    sys::KlogMatcher matcher;
    int matched = 0;
    for (auto l : lines) {
      auto info = parser.Parse(l, kNow);
      if (info && matcher.Match(rules, info->message)) ++matched;
    }
    benchmark::DoNotOptimize(matched);
  }
}

BENCHMARK(BM_BareRead)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_ParseAndMatch)->Unit(benchmark::kMillisecond)->MinTime(0.5);
// The follower runs are fixed at 5 iterations, since each one writes 100,000 lines to a new file.
BENCHMARK(BM_FollowAppended)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_FollowFromStart)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

std::map<std::string, double> g_ms;

class Ratios : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // Results are keyed by the bare function name, without the "/iterations:5" suffix. All four
    // benchmarks use milliseconds, so every value is in ms.
    for (const Run& r : runs) g_ms[r.run_name.function_name] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Ratios reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double floor = g_ms["BM_BareRead"];
  // For example, 50 ms gives 100000 / 0.05 = 2,000,000 lines/s. A missing or zero time gives 0.
  auto rate = [](double ms) { return ms > 0 ? kLines / (ms / 1000) : 0; };
  std::printf("%d kernel lines, %zu rules, %d matching lines, %zu bytes\n", kLines, RulePatterns().size(),
              Lines().matches, Lines().text.size());
  for (const char* name : {"BM_BareRead", "BM_ParseAndMatch", "BM_FollowAppended", "BM_FollowFromStart"}) {
    // A benchmark left out by --benchmark_filter has no entry and is skipped.
    if (!g_ms.count(name)) continue;
    std::printf("%-20s %10.0f lines/s", name, rate(g_ms[name]));
    // For example, a 400-ms follow against a 50-ms bare read prints "8.0x".
    if (floor > 0 && std::string(name) != "BM_BareRead") std::printf("  %.1fx the bare read's time", g_ms[name] / floor);
    std::printf("\n");
  }
  B().Remove();
  benchmark::Shutdown();
  return 0;
}
