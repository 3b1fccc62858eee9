#include "cgroup/cgroup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/console.h"
#include "common/file.h"
#include "log/logger.h"
#include "sys/mounts.h"
#include "sys/diskstats.h"

namespace agent::cgroup {

namespace {

// The agent's group, made at the top of each controller's own mount.
constexpr const char* kGroup = "/tarvik3_agent";

// Truncates path and writes text without a line end. The file is never created: only the kernel
// makes a controller's files, and one made here would claim a limit that nothing applies.
common::Status WriteValue(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return common::ErrnoStatus("open", path);
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      common::Status err = common::ErrnoStatus("write", path);
      ::close(fd);
      return err;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return common::ErrnoStatus("close", path);
  return common::Status::Ok();
}

void PrintLine(const std::string& line) { common::ConsoleOut(line); }

std::vector<std::string_view> SplitBlanks(std::string_view s) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    size_t pos = s.find(' ', start);
    out.push_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) return out;
    start = pos + 1;
  }
}

// Whether the comma-separated mount options name the controller ("cpu" is in "rw,cpu,cpuacct",
// not in "rw,cpuacct").
bool Carries(std::string_view options, std::string_view controller) {
  for (size_t start = 0;;) {
    size_t comma = options.find(',', start);
    if (options.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start) == controller)
      return true;
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

// Whether a mount at `over` hides what is mounted at `point`: the same path or a parent of it.
// A mount at "/" hides nothing here: path lookup starts at the process's own root, beneath it.
bool Covers(std::string_view over, std::string_view point) {
  if (over.size() > 1 && over.ends_with('/')) over.remove_suffix(1);
  if (point.size() > 1 && point.ends_with('/')) point.remove_suffix(1);
  if (over.empty() || over == "/" || !point.starts_with(over)) return false;
  return point.size() == over.size() || point[over.size()] == '/';
}

// The thread ids listed under /proc/<pid>/task; empty when the list cannot be read.
std::vector<int> Threads(int pid) {
  std::vector<int> out;
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long tid = std::strtol(e->d_name, &end, 10);
    if (end != e->d_name && *end == '\0' && tid > 0) out.push_back(static_cast<int>(tid));
  }
  ::closedir(d);
  return out;
}

}  // namespace

std::string int8ToStr(const char* arr, size_t n) {
  const void* zero = std::memchr(arr, 0, n);
  return std::string(arr, zero ? static_cast<const char*>(zero) - arr : n);
}

common::Status SystemSetPriority(int pid, int nice) {
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), nice) != 0)
    return common::Status::Error(std::strerror(errno));
  // The nice value belongs to each thread, and tasks started earlier already run on their own;
  // a thread created during a pass inherits from its creator, so pass again until none is new.
  std::set<int> done{pid};
  common::Status first;
  for (int pass = 0; pass < 3; ++pass) {
    bool fresh = false;
    for (int tid : Threads(pid)) {
      if (!done.insert(tid).second) continue;
      fresh = true;
      if (::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) != 0 && errno != ESRCH && first.ok())
        first = common::Status::Error(std::strerror(errno));
    }
    if (!fresh) break;
  }
  return first;
}

Env SystemEnv() {
  Env env;
  env.clock = &common::SystemClock();
  env.pid = static_cast<int>(::getpid());
  env.set_priority = SystemSetPriority;
  env.release = sys::KernelRelease;
  env.make_dir = MakeGroupDir;
  if (const char* under = std::getenv("AGENT_TEST_CGROUP_ROOT"); under != nullptr) env.groups_root = under;
  return env;
}

std::optional<int64_t> CpuQuotaUs(double limitCpu) {
  if (!(limitCpu >= 1)) return std::nullopt;
  // Far beyond any host; capped only so the product stays an integer the kernel can refuse.
  constexpr int64_t kMaxWhole = std::numeric_limits<int64_t>::max() / CfsPeriodUs;
  double whole = std::trunc(limitCpu);
  int64_t w = whole >= static_cast<double>(kMaxWhole) ? kMaxWhole : static_cast<int64_t>(whole);
  return w * CfsPeriodUs / 100;
}

std::optional<int64_t> MemLimitBytes(int32_t limitMemoryMB) {
  if (limitMemoryMB < 1) return std::nullopt;
  return static_cast<int64_t>(limitMemoryMB) * 1048576;
}

std::optional<uint64_t> ResidentKB(std::string_view status) {
  common::LineViews lines(status);
  for (std::string_view line; lines.Next(&line);) {
    if (!line.starts_with("VmRSS:")) continue;
    line.remove_prefix(6);
    size_t digits = line.find_first_not_of(" \t");
    if (digits == std::string_view::npos) return std::nullopt;
    uint64_t kb = 0;
    auto [end, ec] = std::from_chars(line.data() + digits, line.data() + line.size(), kb);
    if (ec != std::errc() || end == line.data() + digits) return std::nullopt;
    return kb;
  }
  return std::nullopt;
}

void removeFile(const std::string& wholePath) {
  if (!common::IsExist(wholePath)) return;
  if (::remove(wholePath.c_str()) != 0) {
    common::Status err = common::ErrnoStatus("remove", wholePath);
    cvlog::ERRORF("[cgroup][removeFile]  remove file err: {}\n", err.message());
    PrintLine(fmt::format("[cgroup] remove file err: {}\n", err.message()));
    return;
  }
  CONSOLE("[cgroup][removeFile] remove file: {}\n", wholePath);
}

common::Status MakeGroupDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0777) == 0) return common::Status::Ok();
  if (errno == EEXIST) {
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return common::Status::Ok();
    errno = ENOTDIR;
  }
  return common::ErrnoStatus("mkdir", dir);
}

void LimitCpu(const std::string& dir, int64_t cfsPeriodUs, int64_t cfsQuotaUs, const MakeDirFn& makeDir) {
  if (common::Status st = makeDir(dir); !st.ok()) {
    cvlog::ERRORF("[cgroup][LimitCpu] mkdir {} failed,{}", dir, st.message());
    return;
  }
  if (common::Status st = WriteValue(dir + "/cpu.cfs_period_us", std::to_string(cfsPeriodUs)); !st.ok()) {
    cvlog::ERROR("[cgroup][LimitCpu] failed to set cgroups cpu.cfs_period_us,", st);
    return;
  }
  if (common::Status st = WriteValue(dir + "/cpu.cfs_quota_us", std::to_string(cfsQuotaUs)); !st.ok())
    cvlog::ERROR("[cgroup][LimitCpu] failed to set cgroups cpu.cfs_quota_us,", st);
}

bool LimitMem(const std::string& dir, int64_t memBytes, const MakeDirFn& makeDir) {
  if (common::Status st = makeDir(dir); !st.ok()) {
    cvlog::ERRORF("[cgroup][LimitMem] mkdir {} failed,{}", dir, st.message());
    return false;
  }
  if (common::Status st = WriteValue(dir + "/memory.limit_in_bytes", std::to_string(memBytes)); !st.ok()) {
    cvlog::ERROR("[cgroup][LimitMem] failed to set cgroups memory.limit_in_bytes,", st);
    return false;
  }
  return true;
}

CGroups::CGroups(config::ConfigHolder& holder, Env env) : holder_(holder), env_(std::move(env)) {}

void CGroups::Pause() {
  common::Clock& clock = env_.clock ? *env_.clock : common::SystemClock();
  clock.SleepFor(std::stop_token{}, std::chrono::seconds(2));
}

void CGroups::SetCGroupSwitch() {
  auto cfg = holder_.Get();
  const auto& limit = config::Or0(cfg->Limit);
  cpu_switch_ = !limit.CpuDisable;
  mem_switch_ = !limit.MemoryDisable;
  auto release = env_.release ? env_.release() : common::Result<std::string>(common::Status::Error("no uname"));
  if (!release.ok()) {
    cvlog::ERRORF("[cgroup][SetCGroupSwitch] Get uname info error: {}\n", release.status().message());
    return;
  }
  release_ = release.value();
  if (release_.starts_with("2.6")) {
    cpu_switch_ = mem_switch_ = false;
    CONSOLE("[cgroup][SetCGroupSwitch] cgroup is off, release version: {}\n", release_);
  } else {
    CONSOLE("[cgroup][SetCGroupSwitch] cgroup is on, release version: {}\n", release_);
  }
}

std::optional<GroupDirs> ParseGroupMounts(std::string_view mounts) {
  struct Mount {
    std::string point;
    bool cgroup;
    std::string_view options;
  };
  std::vector<Mount> table;
  common::LineViews lines(mounts);
  for (std::string_view line; lines.Next(&line);) {
    auto fields = SplitBlanks(line);
    if (fields.size() < 3) continue;
    table.push_back({sys::DecodeMountPath(fields[1]), fields[2] == "cgroup", fields.size() > 3 ? fields[3] : ""});
  }
  // The table lists mounts in the order they were made, so one is out of sight when a later line
  // sits at its point or above it (a tmpfs laid over the hierarchy, say): a folder made there
  // would land on the mount on top, where no controller reads it.
  auto hidden = [&](size_t i) {
    for (size_t j = i + 1; j < table.size(); ++j)
      if (Covers(table[j].point, table[i].point)) return true;
    return false;
  };
  std::optional<GroupDirs> out;
  for (size_t i = 0; i < table.size(); ++i) {
    if (!table[i].cgroup || hidden(i)) continue;
    std::string_view mount = table[i].point;
    if (!out) {
      size_t slash = mount.rfind('/');
      out.emplace();
      out->dir = std::string(mount.substr(0, slash == std::string_view::npos ? 0 : slash));
    }
    // A group is the controller's only where that controller is mounted: elsewhere, such as
    // beside another controller's mount, a directory is a plain folder whose files nothing reads.
    if (mount.ends_with('/')) mount.remove_suffix(1);
    if (out->cpu.empty() && Carries(table[i].options, "cpu")) out->cpu = std::string(mount) + kGroup;
    if (out->mem.empty() && Carries(table[i].options, "memory")) out->mem = std::string(mount) + kGroup;
  }
  return out;
}

common::Status CGroups::findCGroupsMountPoint() {
  auto text = common::ToString(env_.root + "/proc/self/mounts");
  if (!text.ok()) {
    cvlog::ERROR("[cgroup][findCGroupsMountPoint] read /proc/self/mounts failed:", text.status());
    return text.status();
  }
  dir_.clear();
  dir_cpu_.clear();
  dir_mem_.clear();
  std::optional<GroupDirs> dirs = ParseGroupMounts(text.value());
  if (!dirs) return common::Status::Error("cgroup is not mount");
  const std::string under = env_.root + env_.groups_root;
  dir_ = under + dirs->dir;
  if (!dirs->cpu.empty()) dir_cpu_ = under + dirs->cpu;
  if (!dirs->mem.empty()) dir_mem_ = under + dirs->mem;
  return common::Status::Ok();
}

void CGroups::DeleteCGroupsMountPoint() {
  Pause();
  if (common::Status st = findCGroupsMountPoint(); !st.ok()) {
    cvlog::ERROR("[cgroup][deleteCGroupsMountPoint] start cgroup failed,", st);
    return;
  }
  // A controller that is not mounted has no group of the agent's to remove.
  if (!dir_cpu_.empty()) removeFile(dir_cpu_);
  if (!dir_mem_.empty()) removeFile(dir_mem_);
}

void CGroups::SetPriority(int pid, int nice) {
  common::Status st = env_.set_priority ? env_.set_priority(pid, nice) : common::Status::Error("no priority call");
  if (!st.ok()) {
    cvlog::ERRORF("[cgroup][SetPriority] set nice error:{}\n", st.message());
    return;
  }
  cvlog::INFOF("[cgroup][SetPriority] succeed to set nice: {}\n", nice);
}

common::Result<uint64_t> CGroups::ResidentMB() {
  std::string path = env_.root + "/proc/self/status";
  auto text = common::ToString(path);
  if (!text.ok()) return text.status();
  std::optional<uint64_t> kb = ResidentKB(text.value());
  if (!kb) return common::Status::Error("no VmRSS in " + path);
  return (*kb + 1023) / 1024;
}

void CGroups::StartCGroup(uint64_t memTotal, int64_t bytesPerQueuedPoint) {
  Pause();
  SetPriority(env_.pid, NICE);

  // An unset limit would otherwise be floored to 1 % of a processor or 1 MB, and the kernel
  // ends the agent under such a memory group: leave that controller alone instead.
  auto cfg = holder_.Get();
  const auto& limit = config::Or0(cfg->Limit);
  std::optional<int64_t> quota, memBytes;
  if (cpu_switch_ && !(quota = CpuQuotaUs(limit.Cpu))) {
    cvlog::WARNF("[cgroup][StartCGroup] limit.cpu is {}, below 1: cpu limit not applied\n", limit.Cpu);
    cpu_switch_ = false;
  }
  if (mem_switch_ && !(memBytes = MemLimitBytes(limit.Memory))) {
    cvlog::WARNF("[cgroup][StartCGroup] limit.memory is {}, below 1: memory limit not applied\n", limit.Memory);
    mem_switch_ = false;
  }
  // The kernel ends the whole process, as kill -9 would, once the group reaches its limit; what
  // the agent holds comes to count against the group as it allocates anew, so a limit that this
  // would fill is refused rather than written.
  std::optional<int64_t> residentMB;
  if (mem_switch_) {
    if (memTotal > kBigHostMemKB) memBytes = kBigHostLimitBytes;
    int64_t limitMB = *memBytes / 1048576;
    auto rss = ResidentMB();
    if (rss.ok()) {
      residentMB = static_cast<int64_t>(rss.value());
    } else {
      cvlog::WARNF("[cgroup][StartCGroup] resident size unknown, {}: memory limit not checked\n",
                   rss.status().message());
    }
    if (residentMB && limitMB < *residentMB + kMemMarginMB) {
      cvlog::ERRORF("[cgroup][StartCGroup] memory limit {} MB is below the agent's resident size {} MB plus {} MB: "
                    "memory limit not applied\n",
                    limitMB, *residentMB, kMemMarginMB);
      mem_switch_ = false;
    }
  }
  if (!cpu_switch_ && !mem_switch_) return;

  if (common::Status st = findCGroupsMountPoint(); !st.ok()) {
    cvlog::ERROR("[cgroup][StartCGroup] start cgroup failed,", st);
    return;
  }
  if (cpu_switch_ && dir_cpu_.empty()) {
    cvlog::ERRORF("[cgroup][StartCGroup] no cgroup mount carries the cpu controller: cpu limit not applied\n");
    cpu_switch_ = false;
  }
  if (mem_switch_ && dir_mem_.empty()) {
    cvlog::ERRORF("[cgroup][StartCGroup] no cgroup mount carries the memory controller: memory limit not applied\n");
    mem_switch_ = false;
  }
  if (!cpu_switch_ && !mem_switch_) return;
  MakeDirFn makeDir = env_.make_dir ? env_.make_dir : MakeDirFn(MakeGroupDir);
  if (cpu_switch_) LimitCpu(dir_cpu_, CfsPeriodUs, *quota, makeDir);
  if (mem_switch_) {
    int64_t bytes = *memBytes;
    // The queue grows to its capacity while the transfer servers cannot be reached.
    int64_t points = std::max<int64_t>(config::Or0(cfg->Package).Queuelen, 0);
    int64_t perPoint = std::max<int64_t>(bytesPerQueuedPoint, 0);
    int64_t queueMB = points / 1048576 * perPoint + ((points % 1048576) * perPoint + 1048575) / 1048576;
    if (residentMB && *residentMB + queueMB > bytes / 1048576)
      cvlog::WARNF("[cgroup][StartCGroup] memory limit {} MB is below the agent's resident size {} MB plus a full "
                   "queue of {} points (about {} MB): reaching it ends the agent and loses the queue\n",
                   bytes / 1048576, *residentMB, points, queueMB);
    // The line claims a limit in force, so it waits for the write that puts it there.
    if (LimitMem(dir_mem_, bytes, makeDir) && memTotal != 0) {
      if (memTotal <= kBigHostMemKB) {
        cvlog::INFOF("[cgroup][StartCGroup] Memory <= 1TB, {}, set cgroup limit memory as {}\n", memTotal, bytes);
      } else {
        cvlog::INFOF("[cgroup][StartCGroup] Memory > 1TB, {}, set cgroup limit memory as 1GB\n", memTotal);
      }
    }
  }
  AddTask(std::to_string(env_.pid));
}

void CGroups::AddTask(const std::string& pid) {
  PrintLine(fmt::format("add pid {}\n", pid));
  if (cpu_switch_) {
    if (common::Status st = WriteValue(dir_cpu_ + "/cgroup.procs", pid); !st.ok()) {
      cvlog::ERROR("[cgroup][AddTask] failed to add cpu tasks,", st);
      return;
    }
  }
  if (mem_switch_) {
    if (common::Status st = WriteValue(dir_mem_ + "/cgroup.procs", pid); !st.ok())
      cvlog::ERROR("[cgroup][AddTask] failed to add memory tasks,", st);
  }
}

CGroups& Default() {
  static auto* c = new CGroups(config::Holder(), SystemEnv());
  return *c;
}

}  // namespace agent::cgroup
