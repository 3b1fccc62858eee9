#include "plugins/runner.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "common/file.h"
#include "common/random.h"
#include "log/logger.h"
#include "plugins/table.h"
#include "proto/codec.h"
#include "sys/cmd.h"

namespace agent::plugins {

using common::Result;
using common::Status;

// ---- path locks

PathLocks::Held PathLocks::Shared(std::vector<std::string> paths) { return Acquire(std::move(paths), false); }

PathLocks::Held PathLocks::Exclusive(std::vector<std::string> paths) { return Acquire(std::move(paths), true); }

PathLocks::Held PathLocks::Acquire(std::vector<std::string> paths, bool exclusive) {
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  std::unique_lock lock(mu_);
  for (const auto& p : paths) {
    Entry& e = entries_[p];
    ++e.users;
    if (exclusive) ++e.writersWaiting;
  }
  changed_.wait(lock, [&] {
    for (const auto& p : paths) {
      const Entry& e = entries_[p];
      if (e.writer || (exclusive ? e.readers > 0 : e.writersWaiting > 0)) return false;
    }
    return true;
  });
  for (const auto& p : paths) {
    Entry& e = entries_[p];
    if (exclusive) {
      --e.writersWaiting;
      e.writer = true;
    } else {
      ++e.readers;
    }
  }
  Held h;
  h.owner_ = this;
  h.paths_ = std::move(paths);
  h.exclusive_ = exclusive;
  return h;
}

PathLocks::Held& PathLocks::Held::operator=(Held&& o) noexcept {
  if (this != &o) {
    Release();
    owner_ = std::exchange(o.owner_, nullptr);
    paths_ = std::move(o.paths_);
    exclusive_ = o.exclusive_;
  }
  return *this;
}

void PathLocks::Held::Downgrade() {
  if (owner_ == nullptr || !exclusive_) return;
  {
    std::lock_guard lock(owner_->mu_);
    for (const auto& p : paths_) {
      Entry& e = owner_->entries_[p];
      e.writer = false;
      ++e.readers;
    }
    exclusive_ = false;
  }
  owner_->changed_.notify_all();
}

void PathLocks::Held::Release() {
  if (owner_ == nullptr) return;
  {
    std::lock_guard lock(owner_->mu_);
    for (const auto& p : paths_) {
      auto it = owner_->entries_.find(p);
      if (exclusive_)
        it->second.writer = false;
      else
        --it->second.readers;
      if (--it->second.users == 0) owner_->entries_.erase(it);
    }
  }
  owner_->changed_.notify_all();
  owner_ = nullptr;
  paths_.clear();
}

// ---- uploads and the production environment

Uploader ProductionUploader() {
  Uploader u;
  u.Update = [](upstream::Batch& b) { return upstream::Update(b, 0); };
  u.UpdateGary = [](upstream::Batch& b) { return upstream::UpdateGary(b); };
  u.StringUpdate = [](upstream::StringBatch& b) { return upstream::StringUpdate(b); };
  return u;
}

RunEnv& ProductionRunEnv() {
  static auto* env = [] {
    auto* e = new RunEnv();  // never destroyed: plugin tasks use it to the end
    e->cfg = &config::Holder();
    e->clock = &common::SystemClock();
    e->stats = &Stats();
    e->locks = new PathLocks();
    e->upload = ProductionUploader();
    return e;
  }();
  return *env;
}

bool DirNotice::Changed(const std::string& refusal) {
  std::lock_guard lock(mu_);
  if (refusal == last_) return false;
  last_ = refusal;
  return true;
}

// ---- digests and script checks

namespace {

// A script is opened once, for its check, without following a link in its last element and
// without waiting on a pipe planted under its name; -1 with errno.
int OpenScript(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }

// Only what nobody but root and the agent's user can have written is checked and run: a regular
// file that one of them owns and that not every user may write.
Status Trusted(int fd, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return common::ErrnoStatus("stat", path);
  if (!S_ISREG(st.st_mode)) return Status::Error(fmt::format("{}: not a regular file", path));
  if (Status own = common::CheckAgentOwned(st); !own.ok()) return Status::Error(path + ": " + own.message());
  return Status::Ok();
}

Result<std::string> Md5Fd(int fd, const std::string& path) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return Status::Error("md5: cannot start digest");
  char buf[65536];
  for (;;) {
    ssize_t k = ::read(fd, buf, sizeof buf);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return common::ErrnoStatus("read", path);
    if (k == 0) break;
    EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(k));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &n) != 1) return Status::Error("md5: cannot finish digest");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) {
    hex += kHex[md[i] >> 4];
    hex += kHex[md[i] & 15];
  }
  return hex;
}

// Puts a verified download in place of the script and gives its descriptor, the one that was
// verified. A rename replaces the name at once: a run that has the old file open keeps its
// bytes, and nothing half written is ever the script.
Status Install(const std::string& tmp, const std::string& path, const std::string& name, const std::string& checksum,
               common::UniqueFd* installed) {
  common::UniqueFd fd(OpenScript(tmp));
  Status st = fd ? Trusted(fd.get(), tmp) : common::ErrnoStatus("open", tmp);
  Result<std::string> digest = st.ok() ? Md5Fd(fd.get(), tmp) : Result<std::string>(st);
  if (!digest.ok() || digest.value() != checksum) {
    ::unlink(tmp.c_str());
    if (!digest.ok()) return digest.status();
    return Status::Error(fmt::format("script {} md5sum is {} after download, not {}", name, digest.value(), checksum));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Status err = common::ErrnoStatus("rename", path);
    ::unlink(tmp.c_str());
    return err;
  }
  *installed = std::move(fd);
  return Status::Ok();
}

}  // namespace

Result<std::string> Md5File(const std::string& path) {
  int fd = common::OpenRead(path);
  if (fd < 0) return common::ErrnoStatus("open", path);
  auto r = Md5Fd(fd, path);
  ::close(fd);
  return r;
}

std::vector<std::string> SplitComma(std::string_view s) {
  std::vector<std::string> out;
  for (;;) {
    size_t c = s.find(',');
    out.emplace_back(s.substr(0, c));
    if (c == std::string_view::npos) return out;
    s.remove_prefix(c + 1);
  }
}

namespace {

// A script's output can be megabytes of anything: a log line shows its length and its head only,
// escaped, so that neither its size nor its bytes reach the log whole.
std::string Shown(std::string_view output) { return cvlog::SizedExcerpt(output, 200); }

// Names, paths, checksums and download bases come from the heartbeat server, and errors name them.
std::string Esc(std::string_view text) { return cvlog::PeerText(text); }
std::string Esc(const Status& st) { return cvlog::PeerText(st.message()); }

// checkScript; without `download`, a script that is missing or differs is not fetched: the check
// fails with *needed set and nothing logged about it. With `checked`, a script that passed is
// left open there: the descriptor whose bytes were verified.
Status CheckOne(const std::string& base, const std::string& dir, const std::string& name, const std::string& checksum,
                const DownloadOptions& opts, bool download, bool* needed, common::UniqueFd* checked) {
  // Script names are plain file names inside the plugin directory.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    return Status::Error(fmt::format("invalid script name \"{}\"", name.substr(0, 256)));
  const std::string path = dir + name;

  std::string tmp;
  common::UniqueFd fd(OpenScript(path));
  if (!fd && errno == ENOENT) {
    if (!download) {
      *needed = true;
      return Status::Error("download needed");
    }
    cvlog::INFOF("[plugins][checkScript] script {} not exists,download it, downloadDomainName: {}", Esc(path), Esc(base));
    auto got = downloadScript(base, dir, name, opts);
    if (!got.ok()) {
      cvlog::WARNF("[plugins][checkScript] script {} not exists,download it failed:{}", Esc(path), Esc(got.status()));
      return got.status();
    }
    cvlog::INFOF("[plugins][checkScript] script {} not exists,download it success, downloadDomainName: {}", Esc(path),
                 Esc(base));
    tmp = got.value();
  } else if (!fd) {
    Status err = common::ErrnoStatus("open", path);
    cvlog::WARN("[plugins][checkScript] open script", Esc(name), "failed:", Esc(err));
    return err;
  } else {
    if (Status st = Trusted(fd.get(), path); !st.ok()) {
      cvlog::WARN("[plugins][checkScript] open script", Esc(name), "failed:", Esc(st));
      return st;
    }
    auto digest = Md5Fd(fd.get(), path);
    if (!digest.ok()) {
      cvlog::WARN("[plugins][checkScript] open script", Esc(name), "failed:", Esc(digest.status()));
      return digest.status();
    }
    cvlog::INFOF("[plugins][checkScript] script {} md5sum: {}, checksum: {}\n", Esc(name), digest.value(), Esc(checksum));
    if (digest.value() != checksum) {
      if (!download) {
        *needed = true;
        return Status::Error("download needed");
      }
      cvlog::INFOF("[plugins][checkScript] script {} md5sum is not {},download it, downloadDomainName: {}", Esc(path),
                   Esc(checksum), Esc(base));
      auto got = downloadScript(base, dir, name, opts);
      if (!got.ok()) {
        cvlog::WARN("[plugins][checkScript] download script", Esc(name), "failed:", Esc(got.status()));
        return got.status();
      }
      cvlog::INFOF("[plugins][checkScript] script {} md5sum error,download it success, downloadDomainName: {}",
                   Esc(path), Esc(base));
      tmp = got.value();
    }
  }
  if (!tmp.empty()) {
    if (Status st = Install(tmp, path, name, checksum, &fd); !st.ok()) return st;
  }
  ::fchmod(fd.get(), 0755);  // a failure here shows at the start of the run
  if (checked != nullptr) *checked = std::move(fd);
  return Status::Ok();
}

}  // namespace

Status checkScript(const std::string& base, const std::string& dir, const std::string& name,
                   const std::string& checksum, const DownloadOptions& opts) {
  return CheckOne(base, dir, name, checksum, opts, true, nullptr, nullptr);
}

// ---- the run

namespace {

tarvik3::TransferRequest_MetricValue RunState(const tarvik3::MonitorItem& item, const std::string& ip, double value,
                                              int64_t timestamp) {
  tarvik3::TransferRequest_MetricValue p;
  p.set_metric(kRunStateMetric);
  p.set_endpoint(ip);
  p.set_tags("plugin=" + item.metricname());
  p.set_value(value);
  p.set_timestamp(timestamp);
  p.set_frequency(item.frequency());
  return p;
}

}  // namespace

void PluginRun(const tarvik3::MonitorItem& item, RunEnv& env) {
  const common::Clock::Mono start = env.clock->Monotonic();
  struct RecordLength {
    RunEnv& env;
    const tarvik3::MonitorItem& item;
    common::Clock::Mono start;
    ~RecordLength() { env.stats->updateLatency(start, item, *env.clock); }
  } record{env, item, start};
  auto failed = [&] { env.stats->updateFailedNum(item); };

  const int jobid = static_cast<int>(common::Intn(1000));
  const std::vector<std::string> names = SplitComma(item.scriptname());
  const std::vector<std::string> sums = SplitComma(item.scriptmd5());
  if (names.size() != sums.size()) {
    cvlog::WARN("[plugins][PluginRun] number of scripts is not equal number of md5sum");
    return failed();
  }

  const auto cfg = env.cfg->Get();
  const std::string dir = config::Or0(cfg->Plugin).Dir;
  if (dir.empty()) {
    // Every script would be a bare name in the working directory.
    cvlog::ERROR("[plugins][PluginRun] plugin.dir is not set, plugin not run:", Esc(item.scriptname()));
    return failed();
  }
  // A folder, or a link on the way to it, that another user steers would let them put their own
  // script in place of the checked one, or choose the folder that downloads go to.
  // Not writable by every user, whatever the umask: such a folder would be refused once made.
  bool refused = false;
  const Status made = common::EnsureAgentDir(dir, 0755, &refused);
  if (refused) {
    // Every run of every plugin meets the same refusal: it is logged when it changes, and the
    // synchronisation repeats it once a pass.
    const std::string why = "plugin dir " + dir + ": " + made.message();
    if (env.dirNotice.Changed(why)) cvlog::ERROR("[plugins][PluginRun] check or create plugin dir failed:", Esc(why));
    return failed();
  }
  env.dirNotice.Changed("");
  if (!made.ok()) {
    cvlog::ERROR("[plugins][PluginRun] check or create plugin dir failed:", Esc(made));
    return failed();
  }

  std::vector<std::string> paths;
  for (const auto& n : names) paths.push_back(dir + n);
  // Files that already match are checked and run under a shared hold; one that must be fetched
  // makes the run check everything again under the exclusive hold. Either way the hold lasts to
  // the end of the run.
  PathLocks::Held held = env.locks->Shared(paths);
  bool needed = false;
  common::UniqueFd program;  // the first script, as it was checked: what runs
  for (size_t i = 0; i < names.size() && !needed; ++i) {
    Status st = CheckOne(item.downloaddomainname(), dir, names[i], sums[i], env.download, false, &needed,
                         i == 0 ? &program : nullptr);
    if (!st.ok() && !needed) {
      cvlog::WARN("[plugins][PluginRun] check script", Esc(names[i]), "failed:", Esc(st));
      return failed();
    }
  }
  if (needed) {
    held.Release();
    held = env.locks->Exclusive(paths);
    for (size_t i = 0; i < names.size(); ++i) {
      if (Status st = CheckOne(item.downloaddomainname(), dir, names[i], sums[i], env.download, true, nullptr,
                               i == 0 ? &program : nullptr);
          !st.ok()) {
        cvlog::WARN("[plugins][PluginRun] check script", Esc(names[i]), "failed:", Esc(st));
        return failed();
      }
    }
    held.Downgrade();
  }

  // Named by its path, but run from the descriptor that was checked, never looked up again: a
  // file renamed over the name since, or a bare name on the search path, is not what runs.
  std::string path = paths[0];
  if (path.find('/') == std::string::npos) path = "./" + path;
  const std::chrono::nanoseconds timeout = item.scripttimeout() < 1
                                               ? env.defaultScriptTimeout
                                               : std::chrono::seconds(std::min(item.scripttimeout(), kMaxPeriod));
  auto cmd = sys::Command::Descriptor(program.get(), path);
  cmd->CaptureStderr();
  cmd->LimitOutput(env.outputCap);
  cvlog::INFOF("[plugins][PluginRun] start exec plugin:{},jobid:{},timeout:{}", Esc(path), jobid,
               std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
  if (env.beforeStart) env.beforeStart(paths[0]);
  cmd->Start();
  program.reset();
  sys::RunResult r = sys::CmdRunWithTimeout(cmd, timeout, jobid);
  held.Release();

  const std::string& ip = cfg->Ip;
  if (!r.err.ok()) {
    cvlog::FAILUREF(r.err, "[plugins][PluginRun] exec plugin:{} failed, error:{},jobid:{}", Esc(path), Esc(r.err), jobid);
    return failed();
  }
  if (r.timedOut) {
    cvlog::ERRORF("[plugins][PluginRun] exec plugin:{} timeout, killed,jobid:{}", Esc(path), jobid);
    failed();
    upstream::Batch alone;
    *alone.Add() = RunState(item, ip, 0, env.clock->UnixSeconds());
    env.upload.Update(alone);  // never to the grey servers
    return;
  }
  // Read by this thread into buffers the command owns: nothing of the output is copied.
  const std::string& out = cmd->Stdout();
  if (const std::string& err = cmd->Stderr(); !err.empty())
    cvlog::ERRORF("[plugins][PluginRun] exec plugin:{} stderr, error:{},jobid:{}", Esc(path), Shown(err), jobid);

  switch (item.reporttype()) {
    case 0: {
      upstream::Batch points;
      proto::DecodeResult res = proto::FromJsonArray(out, &points);
      // Counted before the result is looked at: elements of the wrong type count too.
      env.stats->AddProcessed(points.size());
      if (!res.ok()) {
        cvlog::ERRORF("[plugins][PluginRun] json.Unmarshal stdout of {} fail. error:{} stdout: \n{}", Esc(path),
                      res.LogText(), Shown(out));
        return failed();
      }
      const int64_t now = env.clock->UnixSeconds();
      for (auto& p : points) {
        p.set_metric(item.metricname());
        p.set_endpoint(ip);
        p.set_timestamp(now);
        p.set_frequency(item.frequency());
      }
      *points.Add() = RunState(item, ip, 1, now);
      env.upload.Update(points);
      if (!config::Or0(cfg->Transfer).Gray.empty()) env.upload.UpdateGary(points);
      return;
    }
    case 1: {
      upstream::StringBatch points;
      proto::DecodeResult res = proto::FromJsonArray(out, &points);
      if (!res.ok()) {
        // Not counted as a failure.
        cvlog::ERRORF("[plugins][PluginRun] json.Unmarshal stdout of {} fail. error:{} stdout: \n{}", Esc(path),
                      res.LogText(), Shown(out));
        return;
      }
      const int64_t now = env.clock->UnixSeconds();
      for (auto& p : points) {
        p.set_metric(item.metricname());
        p.set_endpoint(ip);
        p.set_timestamp(now);
      }
      env.upload.StringUpdate(points);
      return;
    }
    case 2:
      cvlog::INFOF("[plugins][PluginRun] exec plugin:{} success,jobid:{}", Esc(path), jobid);
      return;
    default:
      cvlog::WARN("[plugins][PluginRun] plugin.ReportType illegal");
      return;
  }
}

}  // namespace agent::plugins
