// process_bench: the whole agent's own cost on a loopback setup. Starts a ZooKeeper server on a
// free loopback port and the gRPC test peer registered in it as the transfer and heartbeat
// server, then for each collect interval (10 s, then 1 s by default) starts the agent with every
// collector interval and transfer.interval set to it, and beside it process_floor on the same
// configuration file: one idle gRPC channel to the peer, one ZooKeeper session with a 3-s
// time-out, and on one thread exactly the command lines and /proc reads that the agent's passes
// need at that interval. Over the same window it measures both processes' own processor time
// and their children's (the commands), the agent's VmRSS and Pss_Anon at the end, and prints
// per run and per interval, with the spread over the repeats, two ratios: own (agent's threads
// against the floor's) and total (own and children against the floor's own and children).
// A run in which the peer receives no point from the agent measured an agent that did not do
// its work: it fails, shows no figures, counts in no mean, and the benchmark exits 1.
//
// Own time is the process's processor clock (clock_getcpuclockid), the sum that utime + stime of
// /proc/<pid>/stat show in clock ticks, to the nanosecond: it keeps the time of threads that
// have ended. /proc/<pid>/stat stands in when the clock cannot be read. Children's time is
// cutime + cstime there (clock ticks), which grows as the commands are reaped (a shell's
// pipeline members are reaped by the shell and counted with it).
// Per thread, /proc/<pid>/task/<tid>/schedstat (nanoseconds, and the times run, about one per
// wake-up) is polled every 100 ms for the --threads detail: a thread that lives less than a poll
// is missed there, and what the threads seen do not cover of the own time is printed apart.
// --perf DIR records both processes with perf through the first run of each interval (call
// graphs from the stack, as the builds keep no frame pointers; the threads that live when the
// window opens, not the commands nor threads started later); that run is printed but left out
// of the means.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

struct Options {
  std::string agent = BENCH_AGENT_BIN;
  std::string peer = BENCH_PEER_BIN;
  std::string floor = BENCH_FLOOR_BIN;
  std::string config = BENCH_EXAMPLE_CONFIG;
  std::vector<int> intervals = {10, 1};
  int window = 60;  // seconds measured
  int settle = 3;   // seconds between start-up and the window
  int repeat = 2;
  bool keep = false;     // keep the run directory
  bool threads = false;  // print the figures per thread name
  std::string perf;      // a directory: both processes profiled in the first run of each interval
};

// ---- child processes ----

std::vector<pid_t> g_children;  // killed on every way out

void KillChildren() {
  for (pid_t p : g_children) {
    if (p > 0) ::kill(p, SIGKILL);
  }
  for (pid_t p : g_children) {
    if (p > 0) ::waitpid(p, nullptr, 0);
  }
  g_children.clear();
}

void OnSignal(int) {
  for (pid_t p : g_children) {
    if (p > 0) ::kill(p, SIGKILL);
  }
  std::_Exit(130);
}

// Starts argv (a name without "/" looked up on PATH) in cwd with stdout and stderr appended to
// `out`; the proxy variables unset, the control groups under cwd.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& cwd, const std::string& out) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    bool proxy = false;
    for (const char* name : {"http_proxy=", "https_proxy=", "grpc_proxy=", "HTTP_PROXY=", "HTTPS_PROXY="})
      proxy = proxy || kv.starts_with(name);
    if (!proxy && !kv.starts_with("AGENT_TEST_CGROUP_ROOT=")) env.push_back(*e);
  }
  // The measured agent keeps its control groups under the bench's own folder, so that it neither
  // removes nor joins the groups of an agent running on the host.
  const std::string groups = "AGENT_TEST_CGROUP_ROOT=" + cwd + "/cgroup-root";
  env.push_back(const_cast<char*>(groups.c_str()));
  env.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), env.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  if (pid > 0) g_children.push_back(pid);
  return pid;
}

// Ends one child: sig, then SIGKILL after 10 s.
void Stop(pid_t pid, int sig = SIGTERM) {
  if (pid <= 0) return;
  ::kill(pid, sig);
  auto until = Clock::now() + seconds(10);
  while (Clock::now() < until) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      std::erase(g_children, pid);
      return;
    }
    std::this_thread::sleep_for(milliseconds(50));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  std::erase(g_children, pid);
}

bool Alive(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == 0; }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Waits until `path` holds `text` (true) or the process ended or time ran out (false).
bool WaitForText(const std::string& path, const std::string& text, pid_t pid, seconds limit) {
  auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (ReadFile(path).find(text) != std::string::npos) return true;
    if (!Alive(pid)) return false;
    std::this_thread::sleep_for(milliseconds(100));
  }
  return false;
}

// ---- loopback helpers ----

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

std::string FourLetters(int port, const std::string& cmd) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::write(fd, cmd.data(), cmd.size()) == static_cast<ssize_t>(cmd.size())) {
    char buf[64];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// ---- measuring ----

// A process's processor time: its own and its reaped children's from /proc/<pid>/stat, and per
// thread the first and the last schedstat value seen in the window.
class CpuMeter {
 public:
  explicit CpuMeter(pid_t pid) : pid_(pid) {
    hasClock_ = ::clock_getcpuclockid(pid, &clock_) == 0;
  }

  // The first poll: every thread that exists now starts from its current figure.
  void Start() {
    for (auto& [tid, v] : Threads()) seen_[tid] = {v, v};
    statStart_ = ReadStat();
  }
  // Threads that appeared since count from 0, as all their time lies inside the window.
  void Poll() {
    for (auto& [tid, v] : Threads()) {
      auto it = seen_.find(tid);
      if (it == seen_.end()) {
        seen_[tid] = {Sample{}, v};
      } else {
        it->second.second = v;
      }
    }
  }
  void Finish() {
    Poll();
    statEnd_ = ReadStat();
    threadsAtEnd_ = Threads().size();
  }

  // The process's own time, ended threads included.
  double OwnMs() const {
    if (statStart_.ownNs >= 0 && statEnd_.ownNs >= 0) return static_cast<double>(statEnd_.ownNs - statStart_.ownNs) / 1e6;
    return TicksMs((statEnd_.utime + statEnd_.stime) - (statStart_.utime + statStart_.stime));
  }
  // Its reaped children's time.
  double ChildMs() const {
    return TicksMs((statEnd_.cutime + statEnd_.cstime) - (statStart_.cutime + statStart_.cstime));
  }
  // The sum over the threads that a poll saw.
  double ThreadsMs() const {
    uint64_t ns = 0;
    for (const auto& [tid, v] : seen_) ns += v.second.ns - v.first.ns;
    return static_cast<double>(ns) / 1e6;
  }
  // Times a thread seen was put on a processor: about one per wake-up.
  uint64_t Runs() const {
    uint64_t n = 0;
    for (const auto& [tid, v] : seen_) n += v.second.runs - v.first.runs;
    return n;
  }
  size_t ThreadsAtEnd() const { return threadsAtEnd_; }
  size_t ThreadsSeen() const { return seen_.size(); }
  // One line per thread name, the costliest first: threads, CPU ms, wake-ups; then the own time
  // that no thread seen accounts for (threads that lived less than a poll, or their last part).
  std::string ByName() const {
    std::map<std::string, std::tuple<int, uint64_t, uint64_t>> by;
    for (const auto& [tid, v] : seen_) {
      auto& [n, ns, runs] = by[names_.at(tid)];
      ++n;
      ns += v.second.ns - v.first.ns;
      runs += v.second.runs - v.first.runs;
    }
    std::vector<std::pair<std::string, std::tuple<int, uint64_t, uint64_t>>> rows(by.begin(), by.end());
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return std::get<1>(a.second) > std::get<1>(b.second); });
    std::string out;
    for (const auto& [name, v] : rows)
      out += fmt::format("          {:<16} {:>4} threads {:>8.1f} ms {:>6} wakes\n", name, std::get<0>(v),
                         static_cast<double>(std::get<1>(v)) / 1e6, std::get<2>(v));
    out += fmt::format("          {:<16} {:>4}         {:>8.1f} ms (own time no poll saw)\n", "(unseen)", "",
                       OwnMs() - ThreadsMs());
    return out;
  }

 private:
  // schedstat: nanoseconds on a processor, nanoseconds waiting for one, times run.
  struct Sample {
    uint64_t ns = 0, runs = 0;
  };
  // /proc/<pid>/stat (clock ticks) and the processor clock (nanoseconds, -1 when unread).
  struct Stat {
    uint64_t utime = 0, stime = 0, cutime = 0, cstime = 0;
    int64_t ownNs = -1;
  };
  static double TicksMs(uint64_t ticks) {
    return static_cast<double>(ticks) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  std::map<pid_t, Sample> Threads() const {
    std::map<pid_t, Sample> out;
    std::string dir = fmt::format("/proc/{}/task", pid_);
    DIR* d = ::opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      char buf[128];
      std::string path = dir + "/" + e->d_name + "/schedstat";
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      ssize_t n = ::read(fd, buf, sizeof buf - 1);
      ::close(fd);
      if (n <= 0) continue;
      buf[n] = 0;
      char* end = nullptr;
      Sample s;
      s.ns = std::strtoull(buf, &end, 10);
      std::strtoull(end, &end, 10);
      s.runs = std::strtoull(end, nullptr, 10);
      const pid_t tid = static_cast<pid_t>(std::atoi(e->d_name));
      out[tid] = s;
      if (!names_.count(tid)) {
        std::string comm = ReadFile(dir + "/" + e->d_name + "/comm");
        while (!comm.empty() && comm.back() == '\n') comm.pop_back();
        names_[tid] = comm;
      }
    }
    ::closedir(d);
    return out;
  }
  Stat ReadStat() const {
    Stat st;
    timespec ts;
    if (hasClock_ && ::clock_gettime(clock_, &ts) == 0) st.ownNs = ts.tv_sec * 1000000000LL + ts.tv_nsec;
    std::string s = ReadFile(fmt::format("/proc/{}/stat", pid_));
    size_t close = s.rfind(')');
    if (close == std::string::npos) return st;
    std::istringstream in(s.substr(close + 2));
    std::string f;
    // Fields after the name start with the state (field 3); utime, stime, cutime and cstime are
    // 14 to 17.
    for (int i = 3; i <= 17 && in >> f; ++i) {
      const uint64_t v = std::strtoull(f.c_str(), nullptr, 10);
      if (i == 14) st.utime = v;
      if (i == 15) st.stime = v;
      if (i == 16) st.cutime = v;
      if (i == 17) st.cstime = v;
    }
    return st;
  }

  pid_t pid_;
  clockid_t clock_{};  // a processor-time clock id is negative: hasClock_ says whether it is set
  bool hasClock_ = false;
  std::map<pid_t, std::pair<Sample, Sample>> seen_;
  mutable std::map<pid_t, std::string> names_;  // thread name when first seen
  Stat statStart_, statEnd_;
  size_t threadsAtEnd_ = 0;
};

// A "Key:   1234 kB" line of a /proc file, in kB; -1 when missing.
int64_t KbField(const std::string& path, const std::string& key) {
  std::istringstream in(ReadFile(path));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::strtoll(line.c_str() + key.size() + 1, nullptr, 10);
  }
  return -1;
}

// Points the peer reports received in the lines of its output after `from`.
int64_t PointsDelivered(const std::string& peerOut, size_t from) {
  std::string text = ReadFile(peerOut);
  if (from > text.size()) return 0;
  std::istringstream in(text.substr(from));
  int64_t n = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Update ", 0) != 0) continue;
    // "Update from <ip> session <id>: <n> points, first: ..."
    size_t start = line.find(": ", line.find(" session "));
    if (start == std::string::npos) continue;
    start += 2;
    size_t at = line.find(' ', start);
    if (at == std::string::npos || line.compare(at, 7, " points") != 0) continue;
    n += std::strtoll(line.c_str() + start, nullptr, 10);
  }
  return n;
}

// ---- one run ----

struct Run {
  int interval = 0;
  double agentOwn = 0, agentChild = 0, agentThreadsMs = 0;
  double floorOwn = 0, floorChild = 0;
  int64_t rssKb = 0, pssAnonKb = 0, floorRssKb = 0, floorPssAnonKb = 0;
  size_t agentThreads = 0, agentThreadsSeen = 0, floorThreads = 0;
  uint64_t agentRuns = 0, floorRuns = 0;
  int64_t points = 0;
  bool profiled = false;            // perf ran beside both: not comparable with other runs
  std::string byName, floorByName;  // CPU and wake-ups per thread name
  double own() const { return floorOwn > 0 ? agentOwn / floorOwn : 0; }
  double total() const {
    return floorOwn + floorChild > 0 ? (agentOwn + agentChild) / (floorOwn + floorChild) : 0;
  }
};

struct Setup {
  fs::path dir;
  int zkPort = 0;
  std::string peerAddr;
  std::string peerOut;
  std::string wget;  // the address check's target: a loopback port that refuses
  nlohmann::json config;
};

std::optional<Run> MeasureOnce(const Options& o, const Setup& s, int interval, int n) {
  fs::path run = s.dir / fmt::format("agent-{}s-{}", interval, n);
  fs::create_directories(run / "log");
  nlohmann::json cfg = s.config;
  cfg["ip"] = "127.0.0.2";
  cfg["zk"] = fmt::format("127.0.0.1:{}", s.zkPort);
  cfg["heartbeat"]["ns"] = "/ns/heartbeat";
  cfg["transfer"]["ns"] = "/ns/transfer";
  cfg["transfer"]["addr"] = "";
  cfg["transfer"]["interval"] = interval;
  for (const char* k : {"cpu", "net", "mem", "load", "diskio", "agent"}) cfg["interval"][k] = interval;
  cfg["limit"]["cpu_disable"] = true;
  cfg["limit"]["memory_disable"] = true;
  cfg["log"]["logdir"] = (run / "log").string();
  cfg["http"]["listen_port"] = FreePort();
  cfg["plugin"]["dir"] = (run / "plugin").string() + "/";
  cfg["plugin"]["wget"] = s.wget;
  cfg["resend"]["datadir"] = (run / "resend").string();
  cfg["resend"]["datadirgray"] = (run / "resend_gray").string();
  std::ofstream(run / "cfg.json") << cfg.dump(2) << "\n";

  const std::string agentOut = (run / "agent.out").string();
  pid_t agent = Spawn({o.agent, "-c", (run / "cfg.json").string()}, run.string(), agentOut);
  if (agent <= 0 || !WaitForText(agentOut, "[main] start agent success", agent, seconds(90))) {
    std::fprintf(stderr, "process_bench: the agent did not start, see %s\n", agentOut.c_str());
    Stop(agent, SIGKILL);
    return std::nullopt;
  }
  const std::string floorOut = (run / "floor.out").string();
  pid_t floor = Spawn({o.floor, s.peerAddr, fmt::format("127.0.0.1:{}", s.zkPort), "--config", (run / "cfg.json").string()},
                      run.string(), floorOut);
  if (floor <= 0 || !WaitForText(floorOut, "ready", floor, seconds(30))) {
    std::fprintf(stderr, "process_bench: the floor process did not connect, see %s\n", floorOut.c_str());
    Stop(agent);
    Stop(floor, SIGKILL);
    return std::nullopt;
  }
  // A group's first pass comes up to two intervals after start: the window opens after it.
  std::this_thread::sleep_for(seconds(std::max(o.settle, 2 * interval + 2)));

  CpuMeter a(agent), f(floor);
  const size_t peerFrom = ReadFile(s.peerOut).size();
  // The profiles take their own share of the processor time measured: figures of such a run
  // are not comparable with the others.
  std::vector<pid_t> perf;
  if (!o.perf.empty() && n == 0) {
    for (auto [pid, name] : {std::pair{agent, "agent"}, std::pair{floor, "floor"}})
      perf.push_back(Spawn({"perf", "record", "--call-graph", "dwarf,32768", "-F", "499", "--no-inherit", "-p",
                            std::to_string(pid), "-o", fmt::format("{}/{}-{}s.perf.data", o.perf, name, interval)},
                           run.string(), (run / "perf.out").string()));
  }
  a.Start();
  f.Start();
  const auto end = Clock::now() + seconds(o.window);
  while (Clock::now() < end) {
    std::this_thread::sleep_for(milliseconds(100));
    a.Poll();
    f.Poll();
  }
  a.Finish();
  f.Finish();
  for (pid_t p : perf) Stop(p, SIGINT);

  Run r;
  r.interval = interval;
  r.profiled = !perf.empty();
  r.agentOwn = a.OwnMs();
  r.agentChild = a.ChildMs();
  r.agentThreadsMs = a.ThreadsMs();
  r.floorOwn = f.OwnMs();
  r.floorChild = f.ChildMs();
  r.agentThreads = a.ThreadsAtEnd();
  r.agentThreadsSeen = a.ThreadsSeen();
  r.agentRuns = a.Runs();
  r.byName = a.ByName();
  r.floorByName = f.ByName();
  r.floorRuns = f.Runs();
  r.floorThreads = f.ThreadsAtEnd();
  r.rssKb = KbField(fmt::format("/proc/{}/status", agent), "VmRSS");
  r.pssAnonKb = KbField(fmt::format("/proc/{}/smaps_rollup", agent), "Pss_Anon");
  r.floorRssKb = KbField(fmt::format("/proc/{}/status", floor), "VmRSS");
  r.floorPssAnonKb = KbField(fmt::format("/proc/{}/smaps_rollup", floor), "Pss_Anon");
  r.points = PointsDelivered(s.peerOut, peerFrom);
  const bool agentAlive = Alive(agent);
  Stop(agent);
  Stop(floor);
  if (!agentAlive) {
    std::fprintf(stderr, "process_bench: the agent ended inside the window, see %s\n", agentOut.c_str());
    return std::nullopt;
  }
  // An agent that delivered nothing skipped the uploads the floor has no share of: its figures
  // would flatter it.
  if (r.points == 0) {
    std::fprintf(stderr, "process_bench: the test peer received no point from the agent in the window, see %s\n",
                 agentOut.c_str());
    return std::nullopt;
  }
  if (!o.keep) fs::remove_all(run);
  return r;
}

bool ParseArgs(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--agent") {
      o.agent = value();
    } else if (a == "--peer") {
      o.peer = value();
    } else if (a == "--floor") {
      o.floor = value();
    } else if (a == "--config") {
      o.config = value();
    } else if (a == "--window") {
      o.window = std::atoi(value().c_str());
    } else if (a == "--settle") {
      o.settle = std::atoi(value().c_str());
    } else if (a == "--repeat") {
      o.repeat = std::atoi(value().c_str());
    } else if (a == "--intervals") {
      o.intervals.clear();
      std::istringstream in(value());
      for (std::string v; std::getline(in, v, ',');) o.intervals.push_back(std::atoi(v.c_str()));
    } else if (a == "--threads") {
      o.threads = true;
    } else if (a == "--keep") {
      o.keep = true;
    } else if (a == "--perf") {
      o.perf = value();
      if (!o.perf.empty()) {
        o.perf = fs::absolute(o.perf).string();
        std::error_code ec;
        fs::create_directories(o.perf, ec);
      }
    } else {
      return false;
    }
  }
  return o.window > 0 && o.repeat > 0 && o.settle >= 0 && !o.intervals.empty() &&
         std::all_of(o.intervals.begin(), o.intervals.end(), [](int v) { return v >= 1; });
}

// The most each interval's ratios may reach.
double OwnTarget(int interval) { return interval >= 10 ? 1.2 : 1.3; }
constexpr double kTotalTarget = 1.1;

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseArgs(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: process_bench [--window S] [--repeat N] [--intervals 10,1] [--settle S] [--keep] [--threads]\n"
                 "                     [--perf DIR] [--agent PATH] [--peer PATH] [--floor PATH]\n"
                 "                     [--config cfg.example.json]\n");
    return 2;
  }
  for (const char* v : {"http_proxy", "https_proxy", "grpc_proxy", "HTTP_PROXY", "HTTPS_PROXY"}) ::unsetenv(v);
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  if (BENCH_SANITIZED) std::printf("warning: this is a sanitizer build; its figures say nothing about the agent\n");

  Setup s;
  char tmpl[] = "/tmp/process_bench.XXXXXX";
  if (!::mkdtemp(tmpl)) {
    std::perror("mkdtemp");
    return 1;
  }
  s.dir = tmpl;
  std::ifstream example(o.config);
  s.config = nlohmann::json::parse(example, nullptr, false);
  if (s.config.is_discarded() || !s.config.is_object()) {
    std::fprintf(stderr, "process_bench: cannot read %s\n", o.config.c_str());
    return 1;
  }

  // ZooKeeper; a tick short enough that the 3-s session time-out is granted as asked.
  s.zkPort = FreePort();
  fs::create_directories(s.dir / "zk" / "data");
  std::ofstream(s.dir / "zk" / "zoo.cfg") << "tickTime=500\ndataDir=" << (s.dir / "zk" / "data").string()
                                          << "\nclientPort=" << s.zkPort
                                          << "\nclientPortAddress=127.0.0.1\nadmin.enableServer=false\n"
                                             "4lw.commands.whitelist=ruok\n";
  pid_t zk = Spawn({"/usr/bin/java", "-Xmx256m", "-cp", "/etc/zookeeper/conf:/usr/share/java/zookeeper.jar",
                    "org.apache.zookeeper.server.ZooKeeperServerMain", (s.dir / "zk" / "zoo.cfg").string()},
                   (s.dir / "zk").string(), (s.dir / "zk" / "zookeeper.out").string());
  bool zkReady = false;
  for (int i = 0; i < 120 && !zkReady && Alive(zk); ++i) {
    zkReady = FourLetters(s.zkPort, "ruok") == "imok";
    if (!zkReady) std::this_thread::sleep_for(milliseconds(250));
  }
  if (!zkReady) {
    std::fprintf(stderr, "process_bench: ZooKeeper did not start, see %s\n", (s.dir / "zk" / "zookeeper.out").c_str());
    KillChildren();
    return 1;
  }

  s.peerOut = (s.dir / "peer.out").string();
  pid_t peer = Spawn({o.peer, "--listen", "127.0.0.1:0", "--zk", fmt::format("127.0.0.1:{}", s.zkPort), "--register",
                      "/ns/transfer", "--register", "/ns/heartbeat"},
                     s.dir.string(), s.peerOut);
  if (peer <= 0 || !WaitForText(s.peerOut, "registered /ns/heartbeat/", peer, seconds(30))) {
    std::fprintf(stderr, "process_bench: the test peer did not register, see %s\n", s.peerOut.c_str());
    KillChildren();
    return 1;
  }
  {
    std::string out = ReadFile(s.peerOut);
    size_t at = out.find("listening on ");
    s.peerAddr = out.substr(at + 13, out.find('\n', at) - at - 13);
  }

  // The address check asks a loopback port that is bound and never listens: refused at once,
  // whatever else runs on the machine.
  int refusing = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (refusing < 0 || ::bind(refusing, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::getsockname(refusing, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::perror("process_bench: bind");
      KillChildren();
      return 1;
    }
    s.wget = fmt::format("http://127.0.0.1:{}/api/version", ntohs(a.sin_port));
  }

  std::printf("agent %s; window %d s, %d run(s) per interval; ms of processor time in the window\n", o.agent.c_str(),
              o.window, o.repeat);
  std::printf("%-9s %9s %9s %9s %7s %7s %9s %9s %9s %9s %6s %7s %7s %7s\n", "interval", "agent own", "children",
              "(threads)", "threads", "wakes", "VmRSS kB", "PssAnon", "floor own", "children", "wakes", "own", "total",
              "points");
  std::fflush(stdout);
  int failed = 0;
  // Per interval: the runs that count and the number of failed runs.
  std::vector<std::tuple<int, std::vector<Run>, int>> all;
  for (int interval : o.intervals) {
    std::vector<Run> runs;
    int intervalFailed = 0;
    for (int n = 0; n < o.repeat; ++n) {
      auto r = MeasureOnce(o, s, interval, n);
      if (!r) {
        ++failed;
        ++intervalFailed;
        std::printf("%7d s failed: no figures\n", interval);
        std::fflush(stdout);
        continue;
      }
      std::printf("%7d s %9.0f %9.0f %9.0f %3zu/%-3zu %7llu %9lld %9lld %9.0f %9.0f %6llu %6.2fx %6.2fx %7lld\n",
                  interval, r->agentOwn, r->agentChild, r->agentThreadsMs, r->agentThreads, r->agentThreadsSeen,
                  static_cast<unsigned long long>(r->agentRuns), static_cast<long long>(r->rssKb),
                  static_cast<long long>(r->pssAnonKb), r->floorOwn, r->floorChild,
                  static_cast<unsigned long long>(r->floorRuns), r->own(), r->total(), static_cast<long long>(r->points));
      if (r->profiled) std::printf("        (profiled: perf ran beside both; left out of the means below)\n");
      if (o.threads) std::printf("        agent:\n%s        floor:\n%s", r->byName.c_str(), r->floorByName.c_str());
      std::fflush(stdout);
      if (!r->profiled) runs.push_back(*r);
    }
    all.emplace_back(interval, std::move(runs), intervalFailed);
  }
  Stop(peer);
  Stop(zk);
  KillChildren();
  if (!o.keep && failed == 0) fs::remove_all(s.dir);

  std::printf("\n(threads: own time the polls saw in threads; threads: alive at the end / seen in the window;\n"
              " wakes: of the threads seen; own: agent own / floor own; total: agent own+children / floor own+children)\n\n");
  for (const auto& [interval, runs, runsFailed] : all) {
    if (runsFailed > 0) std::printf("interval %d s: %d run(s) failed, left out\n", interval, runsFailed);
    if (runs.empty()) continue;
    double agentOwn = 0, agentChild = 0, floorOwn = 0, floorChild = 0;
    for (const auto& r : runs) {
      agentOwn += r.agentOwn;
      agentChild += r.agentChild;
      floorOwn += r.floorOwn;
      floorChild += r.floorChild;
    }
    const double k = static_cast<double>(runs.size());
    agentOwn /= k;
    agentChild /= k;
    floorOwn /= k;
    floorChild /= k;
    auto [ownLo, ownHi] = std::minmax_element(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.own() < b.own(); });
    auto [totLo, totHi] =
        std::minmax_element(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.total() < b.total(); });
    const double own = floorOwn > 0 ? agentOwn / floorOwn : 0;
    const double total = floorOwn + floorChild > 0 ? (agentOwn + agentChild) / (floorOwn + floorChild) : 0;
    std::printf("interval %d s, means over %zu run(s) of %d s:\n"
                "  own:   agent %.0f ms, floor %.0f ms; ratio %.2fx (runs %.2fx to %.2fx); target at most %.1fx: %s\n"
                "  total: agent %.0f ms (children %.0f), floor %.0f ms (children %.0f); ratio %.2fx (runs %.2fx to "
                "%.2fx); target at most %.1fx: %s\n",
                interval, runs.size(), o.window, agentOwn, floorOwn, own, ownLo->own(), ownHi->own(), OwnTarget(interval),
                own <= OwnTarget(interval) ? "met" : "missed", agentOwn + agentChild, agentChild, floorOwn + floorChild,
                floorChild, total, totLo->total(), totHi->total(), kTotalTarget, total <= kTotalTarget ? "met" : "missed");
  }
  ::close(refusing);
  if (failed > 0) {
    std::fprintf(stderr, "process_bench: %d run(s) failed; their files are kept in %s\n", failed, s.dir.c_str());
    return 1;
  }
  return 0;
}
