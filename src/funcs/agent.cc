#include "funcs/agent.h"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "common/file.h"
#include "common/http_client.h"
#include "common/stop.h"
#include "log/logger.h"
#include "sys/cmd.h"
#include "sys/process.h"
#include "sys/proc_stat.h"
#include "sys/shell.h"

namespace agent::funcs {

using common::Result;
using common::Status;

Result<std::string> getPid(const std::string& pattern) {
  auto cmd = sys::Command::Program("pgrep", {"-f", pattern});
  cmd->Start();
  // pgrep's status only repeats what its output shows, unless the stop refused or ended it.
  if (Status st = cmd->Wait(); st.IsStopping()) return st;
  std::string out = common::TrimSpace(cmd->Stdout());
  if (out.empty()) return Status::Error("process not exist");
  if (out.find('\n') != std::string::npos) return Status::Error("multiple process");
  return out;
}

namespace {

// A process id in decimal digits only, as it may go into a /proc path.
std::optional<int32_t> ParsePid(const std::string& text) {
  if (!sys::IsDecimal(text)) return std::nullopt;
  auto v = sys::ParseUint(text);
  if (!v.ok() || v.value() > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(v.value());
}

}  // namespace

Result<int32_t> UpdaterPid() {
  auto text = getPid();
  if (!text.ok()) return text.status();
  auto pid = ParsePid(text.value());
  if (!pid || *pid == 0) return Status::Error(fmt::format("not a process id: {}", text.value()));
  return *pid;
}

int32_t ToMiB(uint64_t bytes) { return static_cast<int32_t>(bytes >> 20); }

Result<int32_t> GetMemUsage(int32_t pid, const std::string& root, int64_t pageSize) {
  auto st = sys::ReadPidStat(root, pid);
  if (!st.ok()) return st.status();
  const int64_t pages = st.value().RssPages;
  return ToMiB(pages > 0 && pageSize > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize) : 0);
}

namespace {

// The probe of one address: which answer is the final one. A redirect that will be followed
// (a redirect status with a Location) is not; the first other answer of status 200 or more is.
struct Probe {
  CURL* curl = nullptr;
  bool location = false;  // in the answer whose head is being read
  bool answered = false;
};

bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && ::strncasecmp(s.data(), prefix.data(), prefix.size()) == 0;
}

bool Followed(long code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* p = static_cast<Probe*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (HasPrefixFold(line, "HTTP/")) {
    p->location = false;
  } else if (HasPrefixFold(line, "location:")) {
    p->location = true;
  } else if (line.empty()) {
    long code = 0;
    curl_easy_getinfo(p->curl, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200 && !(Followed(code) && p->location)) {
      p->answered = true;
      return 0;  // all that was asked: the exchange ends here, before any of the body
    }
  }
  return len;
}

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

}  // namespace

bool CheckAddr(const std::string& addr, std::chrono::milliseconds timeout) {
  if (addr.empty()) return false;
  // plugin.wget is configuration text: the handle takes http and https only.
  CURL* curl = common::NewCurl(addr);
  if (curl == nullptr) return false;
  Probe probe;
  probe.curl = curl;
  common::FollowingGet(curl, timeout);
  // A proxy's own answer to CONNECT is not the server's.
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &probe);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
  (void)curl_easy_perform(curl);  // ends in a write error once the answer's head is in
  curl_easy_cleanup(curl);
  return probe.answered;
}

namespace {

// Adds the regular files under the open directory fd (taken over) to total.
Status SumDir(int fd, const std::string& path, uint64_t& total, std::set<std::pair<dev_t, ino_t>>& linked) {
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    Status err = common::ErrnoStatus("open", path);
    ::close(fd);
    return err;
  }
  Status result;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") {
      errno = 0;
      continue;
    }
    const std::string child = path + "/" + e->d_name;
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Removed meanwhile, as the replay removes the files it has delivered.
      if (errno != ENOENT) {
        result = common::ErrnoStatus("lstat", child);
        break;
      }
    } else if (S_ISREG(st.st_mode)) {
      if (st.st_nlink < 2 || linked.emplace(st.st_dev, st.st_ino).second) total += static_cast<uint64_t>(st.st_size);
    } else if (S_ISDIR(st.st_mode)) {
      int sub = ::openat(fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        if (errno != ENOENT) {
          result = common::ErrnoStatus("open", child);
          break;
        }
      } else if (result = SumDir(sub, child, total, linked); !result.ok()) {
        break;
      }
    }
    errno = 0;
  }
  if (result.ok() && errno != 0) result = common::ErrnoStatus("readdirent", path);
  ::closedir(d);
  return result;
}

}  // namespace

Result<uint64_t> ApparentSize(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return common::ErrnoStatus("stat", dir);
  // A file named in place of the directory is measured as itself.
  if (S_ISREG(st.st_mode)) return static_cast<uint64_t>(st.st_size);
  if (!S_ISDIR(st.st_mode)) return uint64_t{0};
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return common::ErrnoStatus("open", dir);
  uint64_t total = 0;
  std::set<std::pair<dev_t, ino_t>> linked;
  if (Status err = SumDir(fd, dir, total, linked); !err.ok()) return err;
  return total;
}

Points AgentCollector::AgentMetrics() {
  Gauges& g = *env_.gauges;
  // Not getpid(): under a /proc of another pid namespace that names some other process.
  const Result<int32_t> self = env_.self ? Result<int32_t>(*env_.self) : sys::OwnPid(env_.root);
  double cpu = 0;
  if (auto c = self.ok() ? env_.cpu->getProcessStat(self.value()) : Result<double>(self.status()); c.ok()) {
    cpu = c.value();
  } else {
    cvlog::ERROR("[funcs][AgentMetrics] get agent cpu by pid failed:", c.status());
  }
  auto mem = self.ok() ? GetMemUsage(self.value(), env_.root, env_.pageSize) : Result<int32_t>(self.status());
  const double memMiB = mem.ok() ? mem.value() : 0;
  g.agent_status.Set({"cpu"}, cpu);
  g.agent_status.Set({"memory"}, memMiB);
  g.agent_status.Set({"alive"}, 1);

  std::vector<Point> out;
  out.push_back(NewMetricValue("sys.host.agent.alive", 1, kGauge));
  out.push_back(NewMetricValue("sys.host.agent.cpu.usage", cpu, kGauge));
  out.push_back(NewMetricValue("sys.host.agent.memory.used", memMiB, kGauge));

  auto text = env_.updater ? env_.updater() : Result<std::string>(Status::Error("process not exist"));
  if (!text.ok()) {
    cvlog::FAILURE(text.status(), "[funcs][AgentMetrics] get agent update pid failed:", text.status());
    return out;
  }
  const int32_t pid = ParsePid(text.value()).value_or(0);
  double ucpu = 0;
  if (auto c = env_.cpu->getProcessStat(pid); c.ok()) {
    ucpu = c.value();
  } else {
    cvlog::ERROR("[funcs][AgentMetrics] get agent update cpu by pid failed:", c.status());
  }
  auto umem = GetMemUsage(pid, env_.root, env_.pageSize);
  const double umemMiB = umem.ok() ? umem.value() : 0;
  g.agent_update_status.Set({"cpu"}, ucpu);
  g.agent_update_status.Set({"mem"}, umemMiB);
  out.push_back(NewMetricValue("sys.host.agentupdate.cpu.usage", ucpu, kGauge));
  out.push_back(NewMetricValue("sys.host.agentupdate.memory.used", umemMiB, kGauge));
  return out;
}

Points AgentCollector::AgentAddrResolution() {
  const std::string addr = config::Or0(env_.cfg->Get()->Plugin).Wget;
  const double v = CheckAddr(addr, env_.addrTimeout) ? 0 : 1;
  // Cut short by the stop: not a failure of the address, and nothing to report.
  if (common::Stopping()) return std::nullopt;
  env_.gauges->agent_address_resolution.Set(v);
  return std::vector<Point>{NewMetricValue("sys.host.agent.addr.resolution", v, kGauge)};
}

Points AgentCollector::AgentRetry() {
  const auto retry = static_cast<double>(env_.upstream->TransferRetryNum.load());
  const auto gray = static_cast<double>(env_.upstream->TransferGrayRetryNum.load());
  env_.gauges->agent_retry.Set(retry);
  env_.gauges->agent_retry_gray.Set(gray);
  return std::vector<Point>{NewMetricValue("sys.host.agent.retry", retry, kGauge),
                            NewMetricValue("sys.host.agent.gray.retry", gray, kGauge)};
}

Points AgentCollector::FilledDataMetrics() {
  const std::string dir = config::Or0(env_.cfg->Get()->Resender).Datadir;
  double v = 0;
  if (!dir.empty() && common::IsExist(dir)) {
    auto size = ApparentSize(dir);
    if (size.ok()) {
      v = static_cast<double>(size.value() >> 20);
    } else {
      cvlog::ERROR("[funcs][ProcessMetrics] strconv.ParseFloat failed:", size.status());
    }
  }
  env_.gauges->fill_data_volume.Set(v);
  return std::vector<Point>{NewMetricValue("sys.host.filled.data.volume", v, kGauge)};
}

namespace {
AgentCollector& Agent() {
  static auto* c = new AgentCollector();  // never destroyed: collect tasks run to the end
  return *c;
}
}  // namespace

Points AgentMetrics() { return Agent().AgentMetrics(); }
Points AgentAddrResolution() { return Agent().AgentAddrResolution(); }
Points AgentRetry() { return Agent().AgentRetry(); }
Points FilledDataMetrics() { return Agent().FilledDataMetrics(); }

}  // namespace agent::funcs
