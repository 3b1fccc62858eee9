/*
 * Finds running processes that match a watched list and reports per-process gauges: open files,
 * elapsed time, CPU, memory percent, RSS and alive. Matching is either by the exact command base
 * name (type 1) or by a substring of the remaining arguments (type 2). ProcessWatcher keeps, per
 * watched name, a shared history of recently seen pids and a sleep state; the sleep state pins the
 * tag's pid to -1 when too many new pids appear. Each ProcessMetricsSafe run lists pids, clears
 * the per-run caches, sweeps expired records and matches. Then, for each entry, it takes its
 * record and runs setProcRecord followed by CollectProcess on every pid, storing the record again
 * afterwards. ProcessStatus counts processes by state letter, and ProcessPercent wraps one system
 * read.
 */
#include "funcs/process.h"

#include <array>
#include <cmath>

#include <fmt/format.h>

#include "define/metrics.h"
#include "log/logger.h"
#include "sys/meminfo.h"
#include "sys/process.h"

namespace agent::funcs {

using common::Result;
using common::Status;
using std::chrono::hours;

namespace {

// A pid in a record's ThreadsMap counts as already seen for one hour after it was last matched.
constexpr auto kIdLife = hours(1);
// A record is dropped eight hours after it was last stored; runs where its entry matched nothing
// or failed do not renew it.
constexpr auto kRecordLife = hours(8);

// Splits on single spaces and keeps empty pieces: "a  b" gives "a", "", "b", and a string without
// a space gives one piece.
std::vector<std::string> SplitBlanks(const std::string& s) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t sp = s.find(' ', start);
    parts.push_back(s.substr(start, sp == std::string::npos ? std::string::npos : sp - start));
    if (sp == std::string::npos) break;
    start = sp + 1;
  }
  return parts;
}

// Only the pid and the base name of the command reach the log: arguments often carry
// passwords and tokens, and DEBUG logs get shared.
bool Match(const std::vector<std::string>& argsIn, const tarvik3::MonitorProcess& watched, int32_t pid) {
  if (argsIn.empty()) return false;
  std::vector<std::string> parts;
  const std::vector<std::string>* args = &argsIn;
  // A lone argument holding spaces is split into blank-separated parts; {"/usr/bin/app -c x"}
  // becomes "/usr/bin/app", "-c", "x", giving the base name "app".
  if (argsIn.size() == 1) {
    parts = SplitBlanks(argsIn[0]);
    if (parts.size() > 1) args = &parts;
  }
  const bool debug = cvlog::DebugEnabled();
  std::string base = BaseName((*args)[0]);
  if (debug) cvlog::DEBUGF("getInfoByProcName pid:{}, cmd:{}", pid, cvlog::PeerText(base));
  // Type 1 compares the base name exactly. Type 2 searches for the watched name in the arguments
  // after the first, joined by single spaces. Any other type never matches.
  switch (watched.processtype()) {
    case 1:
      if (debug) cvlog::DEBUG("getInfoByProcName cmd target", cvlog::PeerText(base));
      return base == watched.processname();
    case 2: {
      if (args->size() < 2) return false;
      // Sized once: growing it by doubling would hold twice the arguments for a moment.
      size_t size = args->size() - 2;
      // The size is the separators plus the argument lengths: {cmd, "-a", "bb"} gives 1 + 2 + 2 =
      // 5, the length of "-a bb".
      for (size_t i = 1; i < args->size(); ++i) size += (*args)[i].size();
      std::string joined;
      joined.reserve(size);
      joined += (*args)[1];
      for (size_t i = 2; i < args->size(); ++i) {
        joined += ' ';
        joined += (*args)[i];
      }
      if (debug) cvlog::DEBUGF("getInfoByProcName arg target pid:{}, cmd:{}", pid, cvlog::PeerText(base));
      return joined.find(watched.processname()) != std::string::npos;
    }
    default:
      return false;
  }
}

std::string EntryText(const tarvik3::MonitorProcess& p) { return p.ShortDebugString(); }

}  // namespace

// Types other than 1 and 2 get an empty name, so their tags read "type=".
std::string_view ProcessTypeName(int32_t type) {
  switch (type) {
    case 1:
      return "cmd";
    case 2:
      return "arg";
    default:
      return "";
  }
}

// "" gives ".", "/usr/bin/" gives "bin", "///" gives "/", and "app" stays "app".
std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A snapshot of the pid list; a process may be gone by the time its files are read.
Result<ProcTable> ProcTable::List(const std::string& root) {
  auto pids = sys::Pids(root);
  if (!pids.ok()) return pids.status();
  ProcTable t;
  t.root_ = root;
  t.pids_ = std::move(pids).value();
  return t;
}

// Reads each pid's command line once and tests it against every entry. The result has one slot per
// entry, in the same order, and each slot starts as an empty pid list.
std::vector<Result<std::vector<int32_t>>> getInfoByProcNames(const ProcTable& procs,
                                                             const std::vector<tarvik3::MonitorProcess>& watched) {
  std::vector<Result<std::vector<int32_t>>> out(watched.size(), std::vector<int32_t>{});
  if (watched.empty()) return out;
  for (int32_t pid : procs.pids()) {
    const auto args = sys::ReadCmdline(procs.root(), pid);
    for (size_t i = 0; i < watched.size(); ++i) {
      // Once an entry's slot holds an error, that entry stops matching for the rest of the run.
      if (!out[i].ok()) continue;
      if (!args.ok()) {
        // A process that vanished after listing is logged and skipped. Any other read error is
        // stored in every slot that is still ok, so one unreadable pid fails all remaining
        // entries.
        if (!sys::Vanished(args.status())) {
          out[i] = args.status();
          continue;
        }
        cvlog::ERRORF("[funcs][getInfoByProcName] failed: {}\n", args.status().message());
        continue;
      }
      if (Match(args.value(), watched[i], pid)) out[i].value().push_back(pid);
    }
  }
  return out;
}

Result<std::vector<int32_t>> getInfoByProcName(const ProcTable& procs, const tarvik3::MonitorProcess& watched) {
  return std::move(getInfoByProcNames(procs, {watched}).front());
}

// Clock ticks and page size that are not positive fall back to 100 and 4096.
ProcessWatcher::ProcessWatcher(std::string root, common::Clock& clock, MonitorProcessList& watched,
                               ProcessCpuTable& cpu, Gauges& g, int64_t clkTck, int64_t pageSize)
    : root_(std::move(root)),
      clock_(clock),
      watched_(watched),
      cpu_(cpu),
      g_(g),
      clkTck_(clkTck > 0 ? static_cast<double>(clkTck) : 100),
      pageSize_(pageSize > 0 ? pageSize : 4096) {}

// Runs before matching, so an expired record is rebuilt fresh instead of reused.
void ProcessWatcher::Sweep() {
  const auto now = clock_.Now();
  std::erase_if(ProcessDataMap, [&](const auto& kv) { return now > kv.second.expires; });
}

// Returns the stored record, shared so that changes land in ProcessDataMap, or else a new record
// that is not yet stored. On reuse it drops pids past their hour and clears newCreate. When
// newThreadNum exceeds MaxNewThreadNum, it puts the record to sleep: status false, pid -1 in the
// tag and sleepTime set to now.
std::shared_ptr<ProcHistoryWithName> ProcessWatcher::getProcRecordByName(const tarvik3::MonitorProcess& watched) {
  const std::string& name = watched.processname();
  auto it = ProcessDataMap.find(name);
  if (it != ProcessDataMap.end()) {
    auto rec = it->second.rec;
    const auto now = clock_.Now();
    std::erase_if(rec->ThreadsMap, [&](const auto& kv) { return now > kv.second; });
    rec->newCreate = false;
    if (rec->newThreadNum > MaxNewThreadNum) {
      rec->Tag = fmt::format("pid={},process={},type={}", -1, rec->Name, ProcessTypeName(rec->Type));
      rec->status = false;
      rec->sleepTime = clock_.UnixSeconds();
      cvlog::INFOF(
          "[funcs][getProcRecordByName] thread num more than threshold: {}, process tag be set as -1, name: {}\n",
          MaxNewThreadNum, cvlog::PeerText(rec->Name));
    }
    return rec;
  }
  auto rec = std::make_shared<ProcHistoryWithName>();
  rec->Name = name;
  rec->Type = watched.processtype();
  rec->Tag = fmt::format("process={},type={}", name, ProcessTypeName(rec->Type));
  return rec;
}

// On a reused record, an awake record counts a pid not seen within the hour toward newThreadNum,
// and a sleeping record counts a recently seen pid as known. Either way the pid's hour is renewed.
// Within SleepDuration seconds of sleepTime, the tag keeps pid -1.
void ProcessWatcher::setProcRecord(ProcHistoryWithName& rec, int& known, int32_t pid) {
  const std::string_view type = ProcessTypeName(rec.Type);
  if (rec.status) rec.Tag = fmt::format("process={},pid={},type={}", rec.Name, pid, type);
  const auto now = clock_.Now();
  if (!rec.newCreate) {
    auto it = rec.ThreadsMap.find(pid);
    bool found = it != rec.ThreadsMap.end() && now <= it->second;
    if (rec.status && !found) ++rec.newThreadNum;
    if (!rec.status && found) ++known;
  }
  rec.ThreadsMap[pid] = now + kIdLife;
  if (clock_.UnixSeconds() - rec.sleepTime < SleepDuration)
    rec.Tag = fmt::format("process={},pid={},type={}", rec.Name, -1, type);
}

// Each point carries the record's current Tag and sets its gauge labelled by name and pid. A
// failed read logs and skips only that point, and the alive point of 1 is always added.
void ProcessWatcher::CollectProcess(ProcHistoryWithName& rec, int32_t pid, std::vector<Point>& out) {
  const std::vector<std::string> tags = {rec.Tag};
  const std::vector<std::string> labels = {rec.Name, std::to_string(pid)};
  auto fail = [](std::string_view what, const Status& err) {
    cvlog::ERRORF("[funcs][ProcessMetricsSafe] collect {} failed, err: {}\n", what, err.message());
  };
  auto add = [&](Gauge& g, const define::Metric& m, double v) {
    out.push_back(NewMetricValue(m.Name, v, kGauge, tags));
    g.Set(labels, v);
  };

  if (auto fds = sys::CountEntries(fmt::format("{}/proc/{}/fd", root_, pid)); fds.ok())
    add(g_.process_open_file, define::ProcOpenFile, static_cast<double>(fds.value()));
  else
    fail("process open file", fds.status());

  auto st = sys::ReadPidStat(root_, pid);
  // Boot time and MemTotal are read at most once per run, because ProcessMetricsSafe resets both
  // caches. A failure is cached too, so later pids report it without reading again.
  if (!bootTime_) bootTime_ = sys::BootTime(root_);
  if (!st.ok()) {
    fail("process execute time", st.status());
  } else if (!bootTime_->ok()) {
    fail("process execute time", bootTime_->status());
  } else {
    // Ticks over ticks per second plus boot time give the start in Unix seconds: 360000 / 100 +
    // 1000 = 4600, so at now = 10000 the elapsed time is 5400.
    const auto createMs = static_cast<int64_t>(
        (static_cast<double>(st.value().StartTime) / clkTck_ + static_cast<double>(bootTime_->value())) * 1000);
    add(g_.process_etime, define::ProcETime, static_cast<double>(clock_.UnixSeconds() - createMs / 1000));
  }

  auto cpu = cpu_.getProcessStat(pid, st.ok() ? std::optional(st.value().StartTime) : std::nullopt);
  if (cpu.ok())
    add(g_.process_cpu_usage, define::ProcCpuUsage, cpu.value());
  else
    fail("process cpu usage", cpu.status());

  if (!memTotal_) {
    auto mem = sys::MemInfo(root_);
    if (!mem.ok())
      memTotal_ = mem.status();
    else if (mem.value().MemTotal == 0)
      memTotal_ = Status::Error("MemTotal is 0");
    else
      memTotal_ = mem.value().MemTotal * 1024;
  }
  // RSS in bytes is pages times page size, for example 2500 × 4096 = 10240000.
  const double rss = st.ok() ? static_cast<double>(st.value().RssPages) * static_cast<double>(pageSize_) : 0;
  if (!st.ok())
    fail(define::ProcMemUsage.Name, st.status());
  else if (!memTotal_->ok())
    fail(define::ProcMemUsage.Name, memTotal_->status());
  else
    add(g_.process_memory_usage, define::ProcMemUsage, 100 * rss / static_cast<double>(memTotal_->value()));
  if (st.ok())
    add(g_.process_rss, define::ProcMemRss, rss);
  else
    fail(define::ProcMemRss.Name, st.status());

  add(g_.process_alive, define::ProcAlive, 1);
}

// Returns an empty list, not no list, when the pid listing fails.
Points ProcessWatcher::ProcessMetricsSafe() {
  cvlog::INFO("[ProcessMetricsSafe] start");
  std::vector<Point> out;
  auto procs = ProcTable::List(root_);
  if (!procs.ok()) {
    cvlog::ERRORF("[ProcessMetricsSafe] get all process info failed, err: {}", procs.status().message());
    return out;
  }
  bootTime_.reset();
  memTotal_.reset();
  auto watched = watched_.Get();
  std::vector<std::string> texts;
  for (const auto& p : *watched) texts.push_back(EntryText(p));
  cvlog::INFO("MonitorProcesses", cvlog::PeerText(cvlog::Text(texts)));
  Sweep();

  auto matches = getInfoByProcNames(procs.value(), *watched);
  for (size_t i = 0; i < watched->size(); ++i) {
    const auto& entry = (*watched)[i];
    const auto& matched = matches[i];
    cvlog::INFO("monitorProcess", cvlog::PeerText(EntryText(entry)));
    auto rec = getProcRecordByName(entry);
    // A failed entry is skipped before its record is stored, so its expiry is not renewed.
    if (!matched.ok()) {
      cvlog::ERRORF("[funcs][getInfoByProcName] failed: {}\n", matched.status().message());
      continue;
    }
    // With no matching pid, the entry gets one alive point of 0 with the record's tag, and a gauge
    // with an empty pid label.
    if (matched.value().empty()) {
      out.push_back(NewMetricValue(define::ProcAlive.Name, 0, kGauge, {rec->Tag}));
      g_.process_alive.Set({entry.processname(), ""}, 0);
      cvlog::INFOF("[funcs][ProcessMetricsSafe] get process bytes empty: {}\n", cvlog::PeerText(entry.processname()));
      continue;
    }
    out.push_back(NewMetricValue(define::ProcAlive.Name, 1, kGauge, {rec->Tag}));
    // known can equal handled only for a sleeping, reused record whose pids were all seen within
    // the hour. The record then wakes, and its new-pid count is reset.
    int known = 0, handled = 0;
    for (int32_t pid : matched.value()) {
      setProcRecord(*rec, known, pid);
      CollectProcess(*rec, pid, out);
      ++handled;
    }
    if (known == handled) {
      rec->status = true;
      rec->newThreadNum = 0;
      cvlog::INFOF("[funcs][ProcessMetricsSafe] process recovery from sleep state, Name: {}, stable proc num {}, sleep {}\n",
                   cvlog::PeerText(rec->Name), known, rec->sleepTime);
    }
    ProcessDataMap[entry.processname()] = {rec, clock_.Now() + kRecordLife};
  }
  cvlog::INFO("[ProcessMetricsSafe] end");
  return out;
}

// A copy of the stored record, or none when it is absent or expired, even if Sweep has not yet
// removed it.
std::optional<ProcHistoryWithName> ProcessWatcher::Record(const std::string& name) {
  auto it = ProcessDataMap.find(name);
  if (it == ProcessDataMap.end() || clock_.Now() > it->second.expires) return std::nullopt;
  return *it->second.rec;
}

Points ProcessStatus(const std::string& root) {
  auto pids = sys::Pids(root);
  if (!pids.ok()) {
    cvlog::ERRORF("[ProcessStatus] get all process info failed, err: {}", pids.status().message());
    return std::nullopt;
  }
  // Indexed by the byte value of the state letter; every state is counted, but only R, D, S and Z
  // are reported.
  std::array<int64_t, 256> counts{};
  const bool debug = cvlog::DebugEnabled();
  for (int32_t pid : pids.value()) {
    auto st = sys::ReadPidStatus(root, pid);
    if (!st.ok()) {
      cvlog::ERRORF("[processStatus] get process status failed, err: {}", st.status().message());
      continue;
    }
    // Children of pid 2 are left out of the counts.
    if (st.value().PPid == 2) {
      if (debug) cvlog::DEBUGF("[processStatus] kernel process {{\"pid\":{}}}", pid);
      continue;
    }
    ++counts[static_cast<unsigned char>(st.value().State)];
  }
  const std::pair<char, const define::Metric*> rows[] = {{'R', &define::ProcCountStatusR},
                                                          {'D', &define::ProcCountStatusD},
                                                          {'S', &define::ProcCountStatusS},
                                                          {'Z', &define::ProcCountStatusZ}};
  std::vector<Point> out;
  for (const auto& [letter, row] : rows)
    out.push_back(NewMetricValue(row->Name, static_cast<double>(counts[static_cast<unsigned char>(letter)]), kGauge));
  return out;
}

Points ProcessPercent(const std::string& root) {
  auto c = sys::ProcessPercentThread(root);
  if (!c.ok()) {
    cvlog::ERROR("[funcs][ProcessPercent] get process percent failed:", c.status());
    return std::nullopt;
  }
  return std::vector<Point>{NewMetricValue(define::ProcCountUsedPercent.Name, c.value().UsedPercent, kGauge),
                            NewMetricValue(define::ProcTotalCount.Name, c.value().Count, kGauge)};
}

Points ProcessMetricsSafe() {
  // A never-deleted instance over the real root, the system clock, the process-wide watch list and
  // the CPU table.
  static auto* w = new ProcessWatcher("", common::SystemClock(), MonitorProcesses(), GProcessCPUMap());
  return w->ProcessMetricsSafe();
}
Points ProcessStatus() { return ProcessStatus(""); }
Points ProcessPercent() { return ProcessPercent(""); }

}  // namespace agent::funcs
