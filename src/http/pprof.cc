#include "http/pprof.h"

#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gperftools/profiler.h>
#include <link.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unwind.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/file.h"
#include "common/stop.h"

namespace agent::http {

namespace {

constexpr std::string_view kHtmlType = "text/html; charset=utf-8";
constexpr int kDefaultProfileSeconds = 30;
// How often a running profile looks at the stop, between its waits for the client to leave.
constexpr auto kProfileWatch = std::chrono::milliseconds(100);

// ---- Symbols ---------------------------------------------------------------------------------

// What the dynamic linker knows about an address.
struct Symbol {
  std::string name;     // demangled; empty when no symbol of a loaded object covers the address
  uintptr_t offset = 0;  // from the symbol's start
  std::string object;   // the loaded object's path; empty when the address is in none
  uintptr_t objectOffset = 0;
};

std::string Demangle(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || out == nullptr) return name;
  std::string s(out);
  std::free(out);
  return s;
}

// The program's own function symbols, from the symbol table of its file. The agent does not
// export its symbols to the dynamic table (that would grow the binary by a third), so dladdr
// cannot name them; the full table also names static and internal functions. Empty for a
// stripped binary. The file stays mapped, so the names are read in place.
class ProgramSymbols {
 public:
  static const ProgramSymbols& Get() {
    static const ProgramSymbols* s = new ProgramSymbols();  // kept to the end: threads may read it
    return *s;
  }

  // The name and start of the function holding addr, a run-time address.
  std::optional<std::pair<const char*, uintptr_t>> Find(uintptr_t addr) const {
    if (funcs_.empty() || addr < bias_) return std::nullopt;
    uintptr_t a = addr - bias_;
    auto it = std::upper_bound(funcs_.begin(), funcs_.end(), a, [](uintptr_t v, const Func& f) { return v < f.value; });
    if (it == funcs_.begin()) return std::nullopt;
    --it;
    if (a >= it->value + it->size) return std::nullopt;
    return std::make_pair(names_ + it->name, it->value + bias_);
  }

  // The program's load address as dladdr reports it, to tell its addresses from a library's.
  uintptr_t base() const { return base_; }

 private:
  struct Func {
    uintptr_t value, size;
    size_t name;  // offset in the string table
  };

  ProgramSymbols() {
    // This file is linked into the program, so its own code tells where the program lies.
    Dl_info self{};
    if (::dladdr(reinterpret_cast<void*>(&Demangle), &self) != 0) base_ = reinterpret_cast<uintptr_t>(self.dli_fbase);
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* self) {
          static_cast<ProgramSymbols*>(self)->bias_ = info->dlpi_addr;
          return 1;  // the program itself comes first
        },
        this);
    int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    void* map = MAP_FAILED;
    if (::fstat(fd, &st) == 0 && st.st_size > static_cast<off_t>(sizeof(ElfW(Ehdr))))
      map = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) return;
    Index(static_cast<const char*>(map), static_cast<size_t>(st.st_size));
  }

  // Reads the section headers with every offset checked against the file's size.
  void Index(const char* file, size_t size) {
    const auto* eh = reinterpret_cast<const ElfW(Ehdr)*>(file);
    if (std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_shentsize != sizeof(ElfW(Shdr))) return;
    if (eh->e_shoff == 0 || eh->e_shoff > size || eh->e_shnum > (size - eh->e_shoff) / sizeof(ElfW(Shdr))) return;
    const auto* sh = reinterpret_cast<const ElfW(Shdr)*>(file + eh->e_shoff);
    for (size_t i = 0; i < eh->e_shnum; ++i) {
      if (sh[i].sh_type != SHT_SYMTAB || sh[i].sh_link >= eh->e_shnum) continue;
      const ElfW(Shdr)& syms = sh[i];
      const ElfW(Shdr)& strs = sh[syms.sh_link];
      if (syms.sh_offset > size || syms.sh_size > size - syms.sh_offset || strs.sh_offset > size ||
          strs.sh_size > size - strs.sh_offset || strs.sh_size == 0 || file[strs.sh_offset + strs.sh_size - 1] != '\0')
        return;
      const auto* sym = reinterpret_cast<const ElfW(Sym)*>(file + syms.sh_offset);
      size_t n = syms.sh_size / sizeof(ElfW(Sym));
      for (size_t k = 0; k < n; ++k) {
        if (ELF64_ST_TYPE(sym[k].st_info) != STT_FUNC || sym[k].st_value == 0 || sym[k].st_size == 0 ||
            sym[k].st_name >= strs.sh_size)
          continue;
        funcs_.push_back({sym[k].st_value, sym[k].st_size, sym[k].st_name});
      }
      names_ = file + strs.sh_offset;
      std::sort(funcs_.begin(), funcs_.end(), [](const Func& a, const Func& b) { return a.value < b.value; });
      return;
    }
  }

  std::vector<Func> funcs_;
  const char* names_ = nullptr;
  uintptr_t bias_ = 0;  // what symbol values are shifted by at run time
  uintptr_t base_ = 0;
};

// Looks up `lookup` (for a return address, one byte before it, so that a call at the very end of
// a function is still named after that function) and reports offsets from `pc`.
Symbol Lookup(uintptr_t pc, uintptr_t lookup) {
  Symbol sym;
  Dl_info info{};
  void* extra = nullptr;
  if (::dladdr1(reinterpret_cast<void*>(lookup), &info, &extra, RTLD_DL_SYMENT) == 0) return sym;
  const auto* entry = static_cast<const ElfW(Sym)*>(extra);
  if (info.dli_fname != nullptr) {
    sym.object = info.dli_fname;
    sym.objectOffset = pc - reinterpret_cast<uintptr_t>(info.dli_fbase);
  }
  if (reinterpret_cast<uintptr_t>(info.dli_fbase) == ProgramSymbols::Get().base()) {
    if (auto found = ProgramSymbols::Get().Find(lookup)) {
      sym.name = Demangle(found->first);
      sym.offset = pc - found->second;
    }
    return sym;
  }
  // dladdr answers the nearest symbol below the address; past that symbol's end the address
  // belongs to something it cannot name (a static function, say), so it stays unnamed.
  if (info.dli_sname == nullptr || info.dli_saddr == nullptr) return sym;
  uintptr_t start = reinterpret_cast<uintptr_t>(info.dli_saddr);
  if (entry != nullptr && entry->st_size != 0 && lookup >= start + entry->st_size) return sym;
  sym.name = Demangle(info.dli_sname);
  sym.offset = pc - start;
  return sym;
}

// A hexadecimal address with or without "0x"; nothing for anything else.
std::optional<uintptr_t> ParseAddress(std::string_view word) {
  while (!word.empty() && std::strchr(" \t\r\n", word.front()) != nullptr) word.remove_prefix(1);
  while (!word.empty() && std::strchr(" \t\r\n", word.back()) != nullptr) word.remove_suffix(1);
  if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) word.remove_prefix(2);
  if (word.empty()) return std::nullopt;
  uintptr_t v = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v, 16);
  if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return v;
}

// A raw query with its %XX escapes decoded but "+" kept: there it joins addresses and is no
// encoded blank, while a client that escapes everything sends it as "%2B".
std::string PercentDecoded(std::string_view raw) {
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size() && hex(raw[i + 1]) >= 0 && hex(raw[i + 2]) >= 0) {
      out += static_cast<char>(hex(raw[i + 1]) * 16 + hex(raw[i + 2]));
      i += 2;
    } else {
      out += raw[i];
    }
  }
  return out;
}

// "num_symbols: 1" tells the pprof tool that lookups are served; then one line per address named.
void ServeSymbols(std::string_view addresses, Response& res) {
  std::string out = "num_symbols: 1\n";
  while (!addresses.empty()) {
    size_t plus = addresses.find('+');
    std::string_view word = addresses.substr(0, plus);
    addresses = plus == std::string_view::npos ? std::string_view() : addresses.substr(plus + 1);
    std::optional<uintptr_t> addr = ParseAddress(word);
    if (!addr) continue;
    Symbol sym = Lookup(*addr, *addr);
    if (sym.name.empty()) continue;
    out += fmt::format("{:#x} {}\n", *addr, sym.name);
  }
  res.Text(std::move(out));
}

// ---- Thread stacks ---------------------------------------------------------------------------

constexpr int kMaxFrames = 64;
constexpr auto kStackWait = std::chrono::milliseconds(100);

// One thread's answer to the stack signal. Slots are static and reused only when no handler can
// still write into them, so a handler that answers after its requester gave up writes into
// memory that stays valid and belongs to nobody else.
struct StackSlot {
  // 0: free; else generation << 2 | phase. Requester: free -> asked; handler: asked -> claimed
  // -> done; requester: asked -> free when it gives up, done -> free when it has read the frames.
  std::atomic<uint64_t> state{0};
  std::atomic<pid_t> tid{0};
  uintptr_t pc = 0;  // the interrupted instruction, where the thread's own frames begin
  int depth = 0;
  void* frames[kMaxFrames] = {};
};
enum : uint64_t { kPhaseMask = 3, kAsked = 1, kClaimed = 2, kDone = 3 };

StackSlot g_slots[4];
std::atomic<StackSlot*> g_current{nullptr};
std::mutex g_threads_mu;  // one thread-stack request at a time; guards g_generation, g_installed
uint64_t g_generation = 0;
bool g_installed = false;

// The real-time signal that asks a thread for its stack. Nothing else in the process uses it
// (the CPU profiler takes SIGPROF; the C library reserves the ones below SIGRTMIN).
int StackSignal() { return SIGRTMIN + 5; }

uintptr_t InterruptedPc(void* context) {
  auto* uc = static_cast<ucontext_t*>(context);
#if defined(__x86_64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.pc);
#else
  (void)uc;
  return 0;
#endif
}

// The call stack through the compiler's unwinder, as backtrace() does, but without the wrapper
// that a sanitizer puts around backtrace(): that wrapper allocates, which a signal handler must
// not do.
struct Unwound {
  void** frames;
  int max;
  int depth;
};

_Unwind_Reason_Code CollectFrame(_Unwind_Context* ctx, void* arg) {
  auto* u = static_cast<Unwound*>(arg);
  if (u->depth >= u->max) return _URC_END_OF_STACK;
  u->frames[u->depth++] = reinterpret_cast<void*>(_Unwind_GetIP(ctx));
  return _URC_NO_REASON;
}

int Backtrace(void** frames, int max) {
  Unwound u{frames, max, 0};
  _Unwind_Backtrace(CollectFrame, &u);
  return u.depth;
}

void OnStackSignal(int, siginfo_t*, void* context) {
  int saved = errno;
  StackSlot* s = g_current.load();
  if (s != nullptr) {
    // State before tid: a slot handed to another thread meanwhile has a new generation, so the
    // claim below fails rather than filing this thread's stack under another id.
    uint64_t st = s->state.load();
    if ((st & kPhaseMask) == kAsked && s->tid.load() == static_cast<pid_t>(::syscall(SYS_gettid)) &&
        s->state.compare_exchange_strong(st, (st & ~kPhaseMask) | kClaimed)) {
      s->pc = InterruptedPc(context);
      s->depth = Backtrace(s->frames, kMaxFrames);
      s->state.store((st & ~kPhaseMask) | kDone);
    }
  }
  errno = saved;
}

void InstallStackSignal() {
  if (g_installed) return;
  // The first unwind fills the unwinder's caches; that must not happen inside a signal handler.
  void* warm[4];
  Backtrace(warm, 4);
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = OnStackSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART | SA_SIGINFO;
  ::sigaction(StackSignal(), &sa, nullptr);
  g_installed = true;
}

struct Stack {
  std::vector<uintptr_t> frames;
  bool firstIsExact = false;  // the first frame is an interrupted instruction, not a return address
};

enum class Asked { kAnswered, kNoAnswer, kGone };

// Another thread's stack, from its own signal handler; at most about two waits long.
Asked AskStack(pid_t tid, Stack& out) {
  StackSlot* s = nullptr;
  for (StackSlot& candidate : g_slots) {
    uint64_t st = candidate.state.load();
    if (st == 0 || (st & kPhaseMask) == kDone) {
      s = &candidate;
      break;
    }
  }
  if (s == nullptr) return Asked::kNoAnswer;  // every slot still held by a handler that hangs
  const uint64_t gen = ++g_generation;
  const uint64_t asked = gen << 2 | kAsked, done = gen << 2 | kDone;
  s->state.store(0);
  s->tid.store(tid);
  s->state.store(asked);
  g_current.store(s);
  if (::syscall(SYS_tgkill, ::getpid(), tid, StackSignal()) != 0) {
    int err = errno;
    uint64_t expected = asked;
    s->state.compare_exchange_strong(expected, 0);
    return err == ESRCH ? Asked::kGone : Asked::kNoAnswer;
  }
  auto deadline = std::chrono::steady_clock::now() + kStackWait;
  bool claimed = false;
  for (;;) {
    uint64_t st = s->state.load();
    if (st == done) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      if (claimed) return Asked::kNoAnswer;  // the slot stays with the late handler
      uint64_t expected = asked;
      if (s->state.compare_exchange_strong(expected, 0)) return Asked::kNoAnswer;
      // Its handler is writing right now: one more wait for it to finish.
      claimed = true;
      deadline += kStackWait;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  int depth = std::clamp(s->depth, 0, kMaxFrames);
  std::vector<uintptr_t> frames;
  for (int i = 0; i < depth; ++i) frames.push_back(reinterpret_cast<uintptr_t>(s->frames[i]));
  uintptr_t pc = s->pc;
  s->state.store(0);
  // Drop the handler's own frames and the signal trampoline: the thread's stack starts at the
  // instruction it was interrupted at.
  auto at = std::find(frames.begin(), frames.end(), pc);
  if (pc != 0 && at != frames.end()) {
    frames.erase(frames.begin(), at);
    out.firstIsExact = true;
  }
  out.frames = std::move(frames);
  return Asked::kAnswered;
}

Stack OwnStack() {
  void* raw[kMaxFrames];
  int depth = Backtrace(raw, kMaxFrames);
  Stack s;
  for (int i = 0; i < depth; ++i) s.frames.push_back(reinterpret_cast<uintptr_t>(raw[i]));
  return s;
}

void AppendFrames(std::string& out, const Stack& stack) {
  for (size_t i = 0; i < stack.frames.size(); ++i) {
    uintptr_t pc = stack.frames[i];
    bool exact = i == 0 && stack.firstIsExact;
    Symbol sym = Lookup(pc, exact || pc == 0 ? pc : pc - 1);
    out += fmt::format("    #{:<2} {:#018x} ", i, pc);
    if (!sym.name.empty()) {
      out += fmt::format("{}+{:#x}", sym.name, sym.offset);
      if (!sym.object.empty()) out += fmt::format(" ({})", sym.object);
    } else if (!sym.object.empty()) {
      out += fmt::format("?? ({}+{:#x})", sym.object, sym.objectOffset);
    } else {
      out += "??";
    }
    out += '\n';
  }
}

std::vector<pid_t> ThreadIds() {
  std::vector<pid_t> ids;
  DIR* dir = ::opendir("/proc/self/task");  // opened close-on-exec by the C library
  if (dir == nullptr) return ids;
  while (dirent* e = ::readdir(dir)) {
    int id = 0;
    std::string_view name(e->d_name);
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), id);
    if (ec == std::errc() && end == name.data() + name.size() && id > 0) ids.push_back(id);
  }
  ::closedir(dir);
  std::sort(ids.begin(), ids.end());
  return ids;
}

void ServeThreads(Response& res) {
  std::lock_guard lock(g_threads_mu);
  InstallStackSignal();
  const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
  std::string body;
  int count = 0;
  for (pid_t tid : ThreadIds()) {
    Stack stack;
    Asked got = Asked::kAnswered;
    if (tid == self) {
      stack = OwnStack();
    } else {
      got = AskStack(tid, stack);
    }
    if (got == Asked::kGone) continue;  // ended since the listing
    auto comm = common::ToString(fmt::format("/proc/self/task/{}/comm", tid));
    std::string name = comm.ok() ? common::TrimSpace(comm.value()) : "?";
    body += fmt::format("thread {} \"{}\"\n", tid, name);
    if (got == Asked::kAnswered) {
      AppendFrames(body, stack);
    } else {
      body += "    stack unavailable\n";
    }
    body += '\n';
    ++count;
  }
  res.Text(fmt::format("threads: {}\n\n{}", count, body));
}

// ---- CPU profile -----------------------------------------------------------------------------

std::mutex g_profile_mu;  // held for the whole of a CPU profile

// 1 to INT_MAX; nothing for anything else.
std::optional<int> ParseSeconds(std::string_view text) {
  if (text.empty()) return kDefaultProfileSeconds;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v <= 0) return std::nullopt;
  return v;
}

// The profiler opens its file by name, without close-on-exec; find its descriptor and mark it
// so that a command started during the profile does not inherit it.
void MarkProfilerFileCloseOnExec(const std::string& path, int own) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  const int dirFd = ::dirfd(dir);
  while (dirent* e = ::readdir(dir)) {
    int fd = -1;
    std::string_view name(e->d_name);
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), fd);
    if (ec != std::errc() || end != name.data() + name.size() || fd == own || fd == dirFd) continue;
    char target[PATH_MAX];
    ssize_t n = ::readlinkat(dirFd, e->d_name, target, sizeof target);
    if (n <= 0 || std::string_view(target, static_cast<size_t>(n)) != path) continue;
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(dir);
}

common::Result<std::string> ReadAll(int fd) {
  std::string out;
  char buf[65536];
  off_t at = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return common::Status::Error(fmt::format("read profile: {}", std::strerror(errno)));
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
}

void ProfileFailed(Response& res, std::string_view why) {
  res.status = 500;
  res.Text(fmt::format("Could not enable CPU profiling: {}", why));
}

void ServeCpuProfile(const Request& req, Response& res) {
  std::string asked = req.Query("seconds");
  std::optional<int> seconds = ParseSeconds(asked);
  if (!seconds) {
    res.status = 400;
    res.Text(fmt::format("Bad Request: seconds must be a positive integer, not \"{}\"", asked));
    return;
  }
  std::unique_lock lock(g_profile_mu, std::try_to_lock);
  ProfilerState state{};
  if (lock.owns_lock()) ::ProfilerGetCurrentState(&state);
  // Also busy when the profiler was started outside these routes (its environment variable).
  if (!lock.owns_lock() || state.enabled) return ProfileFailed(res, "profiler already in use");

  const char* tmp = std::getenv("TMPDIR");
  std::string path = fmt::format("{}/agent-cpu-profile-XXXXXX", tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
  int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return ProfileFailed(res, fmt::format("create {}: {}", path, std::strerror(errno)));
  ProfilerOptions options;
  std::memset(&options, 0, sizeof options);
  if (::ProfilerStartWithOptions(path.c_str(), &options) == 0) {
    ::unlink(path.c_str());
    ::close(fd);
    return ProfileFailed(res, "the profiler did not start");
  }
  MarkProfilerFileCloseOnExec(path, fd);
  // Our descriptor keeps the file; its name is not needed any more.
  ::unlink(path.c_str());
  // The profile ends early when its client hangs up, since nobody is left to take it, or when
  // the agent stops; what was sampled until then is the answer.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(*seconds);
  for (auto now = std::chrono::steady_clock::now(); now < until && !common::Stopping();
       now = std::chrono::steady_clock::now()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
    if (req.AwaitHangUp(std::min(left, kProfileWatch))) break;
  }
  ::ProfilerFlush();
  ::ProfilerStop();
  auto bytes = ReadAll(fd);
  ::close(fd);
  if (!bytes.ok()) {
    res.status = 500;
    res.Text(bytes.status().message());
    return;
  }
  res.content_type = "application/octet-stream";
  res.headers.emplace_back("Content-Disposition", "attachment; filename=\"profile\"");
  res.body = std::move(bytes).value();
}

// ---- Index and the rest ----------------------------------------------------------------------

struct Entry {
  std::string_view name;
  std::string_view link;  // relative to the index; empty for a profile this agent cannot take
  std::string_view about;
};

constexpr Entry kEntries[] = {
    {"cmdline", "cmdline", "The command line of the running program, arguments separated by NUL bytes."},
    {"profile", "profile?seconds=30",
     "CPU profile over ?seconds=N (default 30), in the legacy binary format that the pprof tool reads."},
    {"symbol", "symbol", "Symbol lookup for the pprof tool: POST hexadecimal addresses joined by '+'."},
    {"threads", "threads", "Call stacks of all threads of the process, symbolised."},
    {"heap", "", "Memory allocation samples: needs tcmalloc, which this agent does not link."},
    {"block", "", "Stacks that blocked on synchronisation primitives."},
    {"threadcreate", "", "Stacks that created new threads."},
    {"trace", "", "Execution trace."},
    {"mutex", "", "Stacks of holders of contended mutexes."},
};

std::string IndexPage() {
  std::string page =
      "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>/debug/pprof/</title>\n</head>\n<body>\n"
      "<h1>Profiles of this agent</h1>\n<table>\n<tr><th>Path</th><th>Profile</th></tr>\n";
  for (const Entry& e : kEntries) {
    if (!e.link.empty()) {
      page += fmt::format("<tr><td><a href=\"{}\">/debug/pprof/{}</a></td><td>{}</td></tr>\n", e.link, e.name, e.about);
    } else {
      page += fmt::format("<tr><td>/debug/pprof/{}</td><td>{} <em>(not available in this agent)</em></td></tr>\n",
                          e.name, e.about);
    }
  }
  page += "</table>\n</body>\n</html>\n";
  return page;
}

void ServeCmdline(Response& res) {
  auto raw = common::ToString("/proc/self/cmdline");
  if (!raw.ok()) {
    res.status = 500;
    res.Text(raw.status().message());
    return;
  }
  std::string line = std::move(raw).value();
  if (!line.empty() && line.back() == '\0') line.pop_back();
  res.Text(std::move(line));
}

}  // namespace

void AddProfilingRoutes(Router& router) {
  auto add = [&router](std::string method, std::string_view name, Handler h) {
    router.Add(Route{std::move(method), fmt::format("/debug/pprof/{}", name), std::move(h), /*loopback_only=*/true,
                     /*privileged=*/true});
  };
  add("GET", "", [](const Request&, Response& res) {
    res.content_type = kHtmlType;
    res.body = IndexPage();
  });
  add("GET", "cmdline", [](const Request&, Response& res) { ServeCmdline(res); });
  add("GET", "profile", ServeCpuProfile);
  add("GET", "symbol", [](const Request& req, Response& res) {
    const std::string& target = req.target();
    size_t q = target.find('?');
    ServeSymbols(q == std::string::npos ? std::string() : PercentDecoded(std::string_view(target).substr(q + 1)), res);
  });
  add("POST", "symbol", [](const Request& req, Response& res) { ServeSymbols(req.body(), res); });
  add("GET", "threads", [](const Request&, Response& res) { ServeThreads(res); });
  for (const Entry& e : kEntries) {
    if (!e.link.empty()) continue;
    std::string text = fmt::format("profile \"{}\" is not available in this agent", e.name);
    add("GET", e.name, [text](const Request&, Response& res) {
      res.status = 501;
      res.Text(text);
    });
  }
}

}  // namespace agent::http
