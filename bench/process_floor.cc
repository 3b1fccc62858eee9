// process_floor: the least a process can spend that does what the agent must do. It holds what
// every agent holds for its whole life, one gRPC channel connected to a transfer server and one
// ZooKeeper session with the agent's 3-s time-out, and, given the agent's configuration file,
// makes on its one thread exactly the command lines and /proc reads that the agent's collector
// groups and samplers need at the intervals that file sets: each command line through "sh" "-c"
// (posix_spawn with a process group of its own, the output read to its end, waitpid), each file
// with plain reads into one buffer. No points, no queue, no logging. The benchmark's test peer
// names no process, port or kernel-log rule to watch, so neither does the floor: no "ps aux", no
// port lines, no per-process reads. It prints "ready" once both connections stand. process_bench measures it beside the agent, its own time and its
// children's apart, as the floor of the agent's.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#define THREADED
#include <zookeeper/zookeeper.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace {

constexpr int kSessionTimeoutMs = 3000;  // what the agent's name service asks for

bool Loopback(const std::string& hostPort) { return hostPort.rfind("127.", 0) == 0; }

// ---- the work of one pass ----

char g_buf[1 << 16];  // every file read and every command's output goes through this buffer

// Reads the whole file; its size, or -1.
ssize_t ReadAll(const char* path, std::string* into = nullptr) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t total = 0, n;
  while ((n = ::read(fd, g_buf, sizeof g_buf)) > 0) {
    total += n;
    if (into) into->append(g_buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return total;
}

// Calls fn for every entry of dir whose name starts with a digit.
template <class Fn>
void EachNumbered(const char* dir, Fn fn) {
  DIR* d = ::opendir(dir);
  if (!d) return;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] >= '0' && e->d_name[0] <= '9') fn(e->d_name);
  ::closedir(d);
}

std::string FindOnPath(const char* name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = std::min(dirs.find(':', start), dirs.size());
    std::string candidate = (end > start ? dirs.substr(start, end - start) : ".") + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return name;
}

// The command in a process group of its own with a clean signal state, standard input from
// /dev/null, standard error discarded and every other descriptor closed; its standard output
// read until it closes, then the command reaped. Past `timeoutMs` the group is killed.
bool Run(const std::string& path, const std::vector<const char*>& argv, int timeoutMs, std::string* out) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> args;
  for (const char* a : argv) args.push_back(const_cast<char*>(a));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(p[1]);
  if (rc != 0) {
    ::close(p[0]);
    return false;
  }
  timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const int64_t deadline = now.tv_sec * 1000 + now.tv_nsec / 1000000 + timeoutMs;
  bool killed = false;
  for (;;) {
    pollfd f{p[0], POLLIN, 0};
    int wait = -1;
    if (!killed) {
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      wait = static_cast<int>(std::max<int64_t>(0, deadline - (now.tv_sec * 1000 + now.tv_nsec / 1000000)));
    }
    int n = ::poll(&f, 1, wait);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      ::kill(-pid, SIGKILL);
      killed = true;
      continue;
    }
    ssize_t k = ::read(p[0], g_buf, sizeof g_buf);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    if (out) out->append(g_buf, static_cast<size_t>(k));
  }
  ::close(p[0]);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return !killed && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> f;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) f.push_back(line.substr(start, i - start));
  }
  return f;
}

template <class Fn>
void EachLine(std::string_view text, Fn fn) {
  for (size_t start = 0; start < text.size();) {
    size_t end = std::min(text.find('\n', start), text.size());
    fn(text.substr(start, end - start));
    start = end + 1;
  }
}

// What the agent's configuration sets for its passes.
struct Plan {
  // interval.cpu and interval.diskio pace groups that only read the samplers' histories.
  int64_t transfer = 60, net = 60, mem = 60, load = 60, agent = 60;
  int64_t agentSampler = 10;  // interval.agent as the agent-process sampler falls back
  std::vector<std::string> ifacePrefixes;
  std::string resendDir;
  sockaddr_in check{};  // plugin.wget's address, when it is a loopback http address
  std::string checkRequest;
  // The file-system lists: device, mount point, file-system type.
  std::vector<std::unique_ptr<RE2>> white[3], black[3];
};

class Floor {
 public:
  explicit Floor(Plan plan) : plan_(std::move(plan)), sh_(FindOnPath("sh")), pgrep_(FindOnPath("pgrep")) {}

  void Shell(const std::string& line, int timeoutSeconds, std::string* out = nullptr) {
    Run(sh_, {"sh", "-c", line.c_str()}, timeoutSeconds * 1000, out);
  }
  // The updater's look-up: the program itself, no shell.
  void Pgrep() { Run(pgrep_, {"pgrep", "-f", "agent-update/bin/agent-update"}, 60000, nullptr); }

  // Processor and disk samplers, every second.
  void CpuDisk() {
    ReadAll("/proc/stat");
    ReadAll("/proc/diskstats");
  }
  // Interface sampler: the counters and the speed of every interface the prefixes keep.
  void Net() {
    std::string text;
    ReadAll("/proc/net/dev", &text);
    EachLine(text, [&](std::string_view line) {
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) return;
      std::string_view name = line.substr(0, colon);
      while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
      bool keep = plan_.ifacePrefixes.empty();
      for (const auto& p : plan_.ifacePrefixes) keep = keep || name.starts_with(p);
      if (keep) ReadAll(("/sys/class/net/" + std::string(name) + "/speed").c_str());
    });
  }
  // Group 1 with nothing watched: the process list of the watcher, then every process's state.
  void ProcessGroup() {
    EachNumbered("/proc", [](const char*) {});
    char path[300];
    EachNumbered("/proc", [&](const char* pid) {
      std::snprintf(path, sizeof path, "/proc/%s/status", pid);
      ReadAll(path);
    });
  }
  // Group 3: the top rows with their descriptor counts and cut names, and the socket summary.
  void TopAndSockets() {
    std::string top;
    Shell("top -bn1|head -20", 5, &top);
    bool rows = false;
    int counted = 0;
    EachLine(top, [&](std::string_view line) {
      if (!rows) {
        rows = line.find("PID USER") != std::string_view::npos;
        return;
      }
      if (counted >= 5) return;
      auto f = Fields(line);
      if (f.size() < 12 || f[11] == "top") return;
      ++counted;
      std::string pid(f[0]);
      Shell("ls -f /proc/" + pid + "/fd/|wc -l", 5);
      if (f[11].ends_with("+")) Shell("grep 'Name:' /proc/" + pid + "/status |awk '{print $2}'", 5);
    });
    Shell("{ ss -tan;echo \"ss-status $?\"; }|"
          "awk '$1==\"ss-status\"{s=$2;next}NR>1{++S[$1]}END{if(s)exit s;for (a in S) print a,S[a]}'",
          3);
  }
  void Load() { ReadAll("/proc/loadavg"); }
  void Mem() { ReadAll("/proc/meminfo"); }
  // Group 8: the mount table and one statfs per selected mount.
  void Df() {
    std::string text;
    ReadAll("/proc/mounts", &text);
    std::vector<std::string> devices;
    struct statfs st;
    EachLine(text, [&](std::string_view line) {
      auto f = Fields(line);
      if (f.size() < 4) return;
      const std::string_view what[3] = {f[0], f[1], f[2]};
      bool in = false, out = false;
      for (int i = 0; i < 3; ++i) {
        for (const auto& re : plan_.white[i]) in = in || RE2::PartialMatch(what[i], *re);
        for (const auto& re : plan_.black[i]) out = out || RE2::PartialMatch(what[i], *re);
      }
      if (!in || out) return;
      if (f[0].starts_with("/dev")) {
        if (std::find(devices.begin(), devices.end(), f[0]) != devices.end()) return;
        devices.emplace_back(f[0]);
      }
      ::statfs(std::string(f[1]).c_str(), &st);
    });
  }
  // Group 9: the agent's own resident size and the updater's look-up.
  void AgentGroup() {
    ReadAll("/proc/self/stat");
    Pgrep();
  }
  // Group 10: the pid limit and every process's thread list.
  void Threads() {
    ReadAll("/proc/sys/kernel/pid_max");
    char path[300];
    EachNumbered("/proc", [&](const char* pid) {
      std::snprintf(path, sizeof path, "/proc/%s/task", pid);
      EachNumbered(path, [](const char*) {});
    });
  }
  // Group 11: whether plugin.wget answers; a loopback address only, asked for the head.
  void AddrCheck() {
    if (plan_.check.sin_port == 0) return;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&plan_.check), sizeof plan_.check) == 0 &&
        ::write(fd, plan_.checkRequest.data(), plan_.checkRequest.size()) > 0) {
      std::string head;
      ssize_t n;
      while (head.find("\r\n\r\n") == std::string::npos && (n = ::read(fd, g_buf, sizeof g_buf)) > 0)
        head.append(g_buf, static_cast<size_t>(n));
    }
    ::close(fd);
  }
  // Group 13: the resend directory's size, when it exists.
  void Resend() {
    struct stat st;
    if (plan_.resendDir.empty() || ::stat(plan_.resendDir.c_str(), &st) != 0) return;
    Shell("du -b " + plan_.resendDir + " | awk '{print int($1/1024/1024)}'", 3);
  }
  // Group 15: open file handles against the limits.
  void OpenFiles() {
    ReadAll("/proc/sys/fs/file-nr");
    ReadAll("/proc/sys/fs/file-max");
    ReadAll("/etc/security/limits.conf");
  }
  // The agent-process sampler: the updater's look-up, its own figures now and one second later,
  // then the check that the table's entries still live (its own, as nothing else is watched).
  void AgentSampleStart() {
    Pgrep();
    ReadAll("/proc/self/stat");
  }
  void AgentSampleEnd() {
    ReadAll("/proc/self/stat");
    ReadAll("/proc/self/stat");
  }
  // The process-table sampler with nothing watched: the table's check alone.
  void ProcessTable() { ReadAll("/proc/self/stat"); }

  const Plan& plan() const { return plan_; }

 private:
  Plan plan_;
  std::string sh_, pgrep_;
};

int64_t Or(int64_t v, int64_t fallback) { return v < 1 ? fallback : v; }

// The value under key of object j, matched without regard to case as the agent reads it.
const nlohmann::json* Key(const nlohmann::json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  for (auto it = j.begin(); it != j.end(); ++it)
    if (it.key().size() == key.size() &&
        std::equal(key.begin(), key.end(), it.key().begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
      return &it.value();
  return nullptr;
}

int64_t Int(const nlohmann::json& j, std::string_view section, std::string_view key) {
  const auto* s = Key(j, section);
  const auto* v = s ? Key(*s, key) : nullptr;
  return v && v->is_number() ? v->get<int64_t>() : 0;
}

std::string Text(const nlohmann::json& j, std::string_view section, std::string_view key) {
  const auto* s = Key(j, section);
  const auto* v = s ? Key(*s, key) : nullptr;
  return v && v->is_string() ? v->get<std::string>() : "";
}

std::vector<std::string> Texts(const nlohmann::json* v) {
  std::vector<std::string> out;
  if (v && v->is_array())
    for (const auto& e : *v)
      if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

bool LoadPlan(const std::string& path, Plan& p) {
  std::ifstream in(path);
  nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  p.transfer = Or(Int(j, "transfer", "interval"), 60);
  p.net = Or(Int(j, "interval", "net"), 60);
  p.mem = Or(Int(j, "interval", "mem"), 60);
  p.load = Or(Int(j, "interval", "load"), 60);
  p.agent = Or(Int(j, "interval", "agent"), 60);
  p.agentSampler = Or(Int(j, "interval", "agent"), 10);
  const auto* collector = Key(j, "collector");
  p.ifacePrefixes = Texts(collector ? Key(*collector, "ifaceprefix") : nullptr);
  p.resendDir = Text(j, "resend", "datadir");
  const auto* fs = collector ? Key(*collector, "filesys") : nullptr;
  const char* lists[3] = {"mountDevice", "mountPoint", "fileSystem"};
  RE2::Options opts;
  opts.set_log_errors(false);
  for (int i = 0; i < 3; ++i) {
    const auto* l = fs ? Key(*fs, lists[i]) : nullptr;
    for (const auto& s : Texts(l ? Key(*l, "whitelist") : nullptr))
      if (auto re = std::make_unique<RE2>(s, opts); re->ok()) p.white[i].push_back(std::move(re));
    for (const auto& s : Texts(l ? Key(*l, "blacklist") : nullptr))
      if (auto re = std::make_unique<RE2>(s, opts); re->ok()) p.black[i].push_back(std::move(re));
  }
  // "http://127.x.x.x:PORT/path": anything else is not asked (loopback only).
  const std::string wget = Text(j, "plugin", "wget");
  if (wget.rfind("http://127.", 0) == 0) {
    std::string rest = wget.substr(7);
    size_t slash = std::min(rest.find('/'), rest.size());
    std::string hostPort = rest.substr(0, slash), target = slash < rest.size() ? rest.substr(slash) : "/";
    size_t colon = hostPort.find(':');
    std::string host = hostPort.substr(0, colon);
    int port = colon == std::string::npos ? 80 : std::atoi(hostPort.c_str() + colon + 1);
    if (port > 0 && port < 65536 && ::inet_pton(AF_INET, host.c_str(), &p.check.sin_addr) == 1) {
      p.check.sin_family = AF_INET;
      p.check.sin_port = htons(static_cast<uint16_t>(port));
      p.checkRequest = "GET " + target + " HTTP/1.1\r\nHost: " + hostPort + "\r\nAccept: */*\r\n\r\n";
    }
  }
  return true;
}

using Clock = std::chrono::steady_clock;

// One job of the schedule: due next at `next`, then `period` after that (a ticker) or `period`
// after its work ended (a sampler that waits after each pass). A job may change its own period.
struct Job {
  std::function<void(Job&)> work;
  Clock::duration period;
  bool waitsAfter = false;
  Clock::time_point next = Clock::now();
};

// Runs the jobs until a stop signal arrives.
void Schedule(std::vector<Job>& jobs, const sigset_t& stop) {
  for (;;) {
    auto it = std::min_element(jobs.begin(), jobs.end(), [](const Job& a, const Job& b) { return a.next < b.next; });
    auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(it->next - Clock::now());
    if (wait.count() > 0) {
      timespec ts{static_cast<time_t>(wait.count() / 1000000000), static_cast<long>(wait.count() % 1000000000)};
      if (::sigtimedwait(&stop, nullptr, &ts) > 0) return;
      continue;
    }
    const Clock::time_point due = it->next;
    it->work(*it);
    const auto now = Clock::now();
    it->next = (it->waitsAfter ? now : due) + it->period;
    // As the agent's tickers: after a pass longer than the period one tick waits, the rest drop.
    while (it->next + it->period <= now) it->next += it->period;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string configPath;
  if (argc == 5 && std::string(argv[3]) == "--config") configPath = argv[4];
  if ((argc != 3 && configPath.empty()) || !Loopback(argv[1]) || !Loopback(argv[2])) {
    std::fprintf(stderr, "usage: process_floor 127.x.x.x:GRPC_PORT 127.x.x.x:ZK_PORT [--config cfg.json]\n");
    return 2;
  }
  Plan plan;
  if (!configPath.empty() && !LoadPlan(configPath, plan)) {
    std::fprintf(stderr, "process_floor: cannot read %s\n", configPath.c_str());
    return 2;
  }
  for (const char* v : {"http_proxy", "https_proxy", "grpc_proxy", "no_grpc_proxy"}) ::unsetenv(v);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  // The channel arguments of the agent's pooled transfer channels.
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(4 * 1024 * 1024);
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto channel = grpc::CreateCustomChannel(argv[1], grpc::InsecureChannelCredentials(), args);
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10))) {
    std::fprintf(stderr, "process_floor: no connection to %s\n", argv[1]);
    return 1;
  }

  zoo_set_debug_level(ZOO_LOG_LEVEL_WARN);
  zhandle_t* zh = zookeeper_init(argv[2], nullptr, kSessionTimeoutMs, nullptr, nullptr, ZOO_NO_LOG_CLIENTENV);
  for (int i = 0; zh && i < 100 && zoo_state(zh) != ZOO_CONNECTED_STATE; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (!zh || zoo_state(zh) != ZOO_CONNECTED_STATE) {
    std::fprintf(stderr, "process_floor: no ZooKeeper session at %s\n", argv[2]);
    return 1;
  }

  std::printf("ready\n");
  std::fflush(stdout);
  if (configPath.empty()) {
    int sig = 0;
    sigwait(&stop, &sig);
    zookeeper_close(zh);
    return 0;
  }

  Floor f(std::move(plan));
  const Plan& p = f.plan();
  using std::chrono::seconds;
  auto ticker = [](int64_t s, std::function<void()> work) {
    return Job{[work = std::move(work)](Job&) { work(); }, seconds(s), false};
  };
  auto sampler = [](int64_t s, std::function<void()> work) {
    return Job{[work = std::move(work)](Job&) { work(); }, seconds(s), true};
  };
  std::vector<Job> jobs = {
      sampler(1, [&] { f.CpuDisk(); }),
      sampler(p.net, [&] { f.Net(); }),
      sampler(std::max<int64_t>(1, p.transfer / 2), [&] { f.ProcessTable(); }),
      // The agent-process sampler in two halves one second apart, then its wait.
      Job{[&, second = false](Job& self) mutable {
            if (!second) {
              f.AgentSampleStart();
              self.period = seconds(1);
              self.waitsAfter = false;
            } else {
              f.AgentSampleEnd();
              self.period = seconds(p.agentSampler);
              self.waitsAfter = true;
            }
            second = !second;
          },
          seconds(0)},
      // The collector groups that read or run anything; the others only read what the samplers
      // keep (processor, disk, interfaces) or count in memory (retries, kernel-log matches).
      ticker(p.transfer, [&] { f.ProcessGroup(); }),
      ticker(p.transfer, [&] { f.TopAndSockets(); }),
      ticker(p.load, [&] { f.Load(); }),
      ticker(p.mem, [&] { f.Mem(); }),
      ticker(p.transfer, [&] { f.Df(); }),
      ticker(p.agent, [&] { f.AgentGroup(); }),
      ticker(p.transfer, [&] { f.Threads(); }),
      ticker(p.transfer, [&] { f.AddrCheck(); }),
      ticker(p.transfer, [&] { f.Resend(); }),
      ticker(p.transfer, [&] { f.OpenFiles(); }),
  };
  Schedule(jobs, stop);
  zookeeper_close(zh);
  return 0;
}
