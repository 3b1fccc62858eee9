/*
 * Checks the profiling routes: they serve on loopback only, refuse unavailable profiles with 501,
 * list an index, redirect the bare path, echo the command line, look up symbols, dump each
 * thread's stack, and take a CPU profile in the legacy format. The fixture builds one router and
 * LocalApi for the whole suite, so the profiler must be free again between tests. The profile
 * tests therefore wait with Eventually on ProfilingIsEnabledForAllThreads. ScopedTmpdir points
 * TMPDIR at a test directory, and ParseLegacyProfile and DescriptorsUnder check the profile's
 * bytes and the descriptors left on its file.
 */
#include "http/pprof.h"

#include <fcntl.h>
#include <gperftools/profiler.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "common/stop.h"
#include "http/http_testutil.h"
#include "testutil.h"

// Outside any anonymous namespace: the symbol routes name only what the dynamic table holds.
namespace agent::http::pprof_test {

// Kept out of line, and the volatile accumulator keeps the loop from being optimized away. It
// gives the symbol test a known address and the profile test a busy function.
[[gnu::noinline]] int KnownFunction(int x) {
  volatile unsigned acc = static_cast<unsigned>(x);
  for (int i = 0; i < 8; ++i) acc = acc * 31 + i;
  return static_cast<int>(acc & 0xffff);
}

// Sleeps in usleep until stop is set, so its frame shows up in the thread dump.
[[gnu::noinline]] void ParkedThreadBody(const std::atomic<bool>& stop) {
  while (!stop.load()) ::usleep(1000);
  asm volatile("");  // no tail call: the frame stays on the stack while parked
}

}  // namespace agent::http::pprof_test

namespace agent::http {
namespace {

using agent::testing::Eventually;
using agent::testing::LocalApi;

class Pprof : public ::testing::Test {
 protected:
  // The router, config and server are built once for the suite. api_ is deleted before cfg_, from
  // which it was built.
  static void SetUpTestSuite() {
    agent::testing::UnsetProxies();
    auto router = std::make_shared<Router>();
    AddProfilingRoutes(*router);
    router_ = router;
    cfg_ = new config::ConfigHolder();
    api_ = new LocalApi(router_, *cfg_);
  }
  static void TearDownTestSuite() {
    delete api_;
    delete cfg_;
    router_.reset();
  }

  static inline std::shared_ptr<Router> router_;
  static inline config::ConfigHolder* cfg_ = nullptr;
  static inline LocalApi* api_ = nullptr;
};

// The lines of body from the one that contains `start` up to the next blank line.
std::string Block(const std::string& body, const std::string& start) {
  size_t at = body.find(start);
  if (at == std::string::npos) return "";
  size_t end = body.find("\n\n", at);
  return body.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

TEST_F(Pprof, EveryRouteServesOnLoopbackOnly) {
  struct Case {
    const char* method;
    const char* target;
  };
  // The profile is asked with a bad duration so that serving it shows at once (400).
  const Case cases[] = {
      {"GET", "/debug/pprof/"},       {"GET", "/debug/pprof/cmdline"},      {"GET", "/debug/pprof/profile?seconds=x"},
      {"GET", "/debug/pprof/symbol"}, {"POST", "/debug/pprof/symbol"},      {"GET", "/debug/pprof/threads"},
      {"GET", "/debug/pprof/heap"},   {"GET", "/debug/pprof/block"},        {"GET", "/debug/pprof/threadcreate"},
      {"GET", "/debug/pprof/trace"},  {"GET", "/debug/pprof/mutex"},
  };
  // The table must cover every route, so adding a route without a case here fails.
  ASSERT_EQ(router_->routes().size(), std::size(cases));
  auto host = api_->Host();
  auto loopback = api_->Loopback();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    bool post = std::strcmp(c.method, "POST") == 0;
    // From the host address every route, POST included, answers 404 with the same body.
    auto onHost = post ? host.Post(c.target, "", "text/plain") : host.Get(c.target);
    ASSERT_TRUE(onHost);
    EXPECT_EQ(onHost->status, 404);
    EXPECT_EQ(onHost->body, "404 page not found");
    auto onLoopback = post ? loopback.Post(c.target, "", "text/plain") : loopback.Get(c.target);
    ASSERT_TRUE(onLoopback);
    // From loopback the route is served, whatever its status.
    EXPECT_NE(onLoopback->status, 404);
  }
}

TEST_F(Pprof, UnavailableProfilesAnswer501) {
  auto client = api_->Loopback();
  for (const char* name : {"heap", "block", "threadcreate", "trace", "mutex"}) {
    SCOPED_TRACE(name);
    auto res = client.Get(fmt::format("/debug/pprof/{}", name));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 501);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res->body, fmt::format("profile \"{}\" is not available in this agent", name));
  }
}

TEST_F(Pprof, IndexListsEveryProfileAndMarksTheUnavailable) {
  auto res = api_->Loopback().Get("/debug/pprof/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
  // Finds the first line where the path is followed by "<", so one path is not matched inside a
  // longer one. Returns "" when none.
  auto lineOf = [&](const std::string& path) {
    std::istringstream in(res->body);
    for (std::string line; std::getline(in, line);) {
      if (line.find(path + "<") != std::string::npos) return line;
    }
    return std::string();
  };
  for (const char* name : {"cmdline", "profile", "symbol", "threads"}) {
    std::string line = lineOf(std::string("/debug/pprof/") + name);
    EXPECT_NE(line, "") << name;
    EXPECT_EQ(line.find("not available"), std::string::npos) << line;
  }
  for (const char* name : {"heap", "block", "threadcreate", "trace", "mutex"}) {
    std::string line = lineOf(std::string("/debug/pprof/") + name);
    EXPECT_NE(line.find("not available in this agent"), std::string::npos) << name << ": " << line;
  }
}

TEST_F(Pprof, BarePathRedirectsToTheIndexOnLoopbackOnly) {
  auto res = api_->Loopback().Get("/debug/pprof");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 301);
  EXPECT_EQ(res->get_header_value("Location"), "/debug/pprof/");
  auto host = api_->Host().Get("/debug/pprof");
  ASSERT_TRUE(host);
  EXPECT_EQ(host->status, 404);
}

TEST_F(Pprof, CmdlineIsTheCommandLineWithoutItsLastNul) {
  // /proc/self/cmdline ends in a NUL. The route drops only that last one, and the NULs between the
  // arguments stay.
  std::string want = agent::testing::ReadFile("/proc/self/cmdline");
  ASSERT_FALSE(want.empty());
  ASSERT_EQ(want.back(), '\0');
  want.pop_back();
  auto res = api_->Loopback().Get("/debug/pprof/cmdline");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(res->body, want);
}

TEST_F(Pprof, SymbolNamesAddressesAndSkipsWhatItCannot) {
  auto client = api_->Loopback();
  auto probe = client.Get("/debug/pprof/symbol");
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->status, 200);
  // A GET without addresses answers only the count line.
  EXPECT_EQ(probe->body, "num_symbols: 1\n");

  const auto fn = reinterpret_cast<uintptr_t>(&pprof_test::KnownFunction);
  const std::string name = "agent::http::pprof_test::KnownFunction(int)";
  // Its start, an address inside it without the "0x", an unparsable word and an address that
  // lies in no loaded object.
  const std::string asked = fmt::format("{:#x}+{:x}+zz9+0x1", fn, fn + 4);
  // Each resolved address is echoed in 0x form with the demangled name, and fn + 4 names the same
  // function.
  const std::string want = fmt::format("num_symbols: 1\n{:#x} {}\n{:#x} {}\n", fn, name, fn + 4, name);

  auto posted = client.Post("/debug/pprof/symbol", asked, "text/plain");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 200);
  EXPECT_EQ(posted->body, want);
  // In a query: as the pprof tool sends it, and with every "+" escaped by a careful client.
  auto raw = api_->Loopback();
  // This client sends the query as written, with raw "+", while the default client encodes it.
  raw.set_url_encode(false);
  auto queried = raw.Get("/debug/pprof/symbol?" + asked);
  ASSERT_TRUE(queried);
  EXPECT_EQ(queried->body, want);
  auto escaped = client.Get("/debug/pprof/symbol?" + asked);
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->body, want);
}

TEST_F(Pprof, ThreadsShowEachThreadsStackOrSayItIsUnavailable) {
  std::atomic<bool> stopParked{false}, stopDeaf{false};
  std::atomic<pid_t> parked{0}, deaf{0};
  std::thread a([&] {
    ::pthread_setname_np(::pthread_self(), "pprof-parked");
    // Kernel thread id, which the dump uses in its "thread <id>" lines.
    parked = static_cast<pid_t>(::syscall(SYS_gettid));
    pprof_test::ParkedThreadBody(stopParked);
  });
  // Blocks every signal, so it never answers the stack request.
  std::thread b([&] {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    ::pthread_setname_np(::pthread_self(), "pprof-deaf");
    deaf = static_cast<pid_t>(::syscall(SYS_gettid));
    while (!stopDeaf.load()) ::usleep(1000);
  });
  // Both threads must have started and recorded their ids before the dump.
  ASSERT_TRUE(Eventually([&] { return parked.load() != 0 && deaf.load() != 0; }));

  auto res = api_->Loopback().Get("/debug/pprof/threads");
  // The deaf thread is stopped only after the first dump, so it was alive when its stack was asked
  // for.
  stopDeaf = true;
  b.join();
  // A thread that did not answer leaves nothing behind that spoils the next request.
  auto again = api_->Loopback().Get("/debug/pprof/threads");
  stopParked = true;
  a.join();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");

  std::string parkedBlock = Block(res->body, fmt::format("thread {} \"pprof-parked\"\n", parked.load()));
  EXPECT_NE(parkedBlock.find("agent::http::pprof_test::ParkedThreadBody("), std::string::npos) << res->body;
  EXPECT_EQ(parkedBlock.find("stack unavailable"), std::string::npos);
  // Its stack starts where it was interrupted, in the C library's sleep, and not in the stack
  // signal's handler or the signal trampoline, which the dynamic table cannot name.
  EXPECT_TRUE(RE2::PartialMatch(parkedBlock, R"(\n    #0  0x[0-9a-f]+ [^?\s]+\+0x)")) << parkedBlock;
  EXPECT_EQ(Block(res->body, fmt::format("thread {} \"pprof-deaf\"\n", deaf.load())),
            fmt::format("thread {} \"pprof-deaf\"\n    stack unavailable", deaf.load()));
  // The main thread is listed too: its id is the process id.
  EXPECT_NE(res->body.find(fmt::format("thread {} \"", ::getpid())), std::string::npos);

  ASSERT_TRUE(again);
  EXPECT_NE(Block(again->body, fmt::format("thread {} \"pprof-parked\"\n", parked.load()))
                .find("agent::http::pprof_test::ParkedThreadBody("),
            std::string::npos)
      << again->body;
}

// TMPDIR set for one test, where the profile's temporary file goes.
class ScopedTmpdir {
 public:
  explicit ScopedTmpdir(const char* dir) {
    // Keeps the old value so the destructor can restore it. An old value that was empty is unset
    // rather than restored.
    if (const char* v = std::getenv("TMPDIR")) old_ = v;
    ::setenv("TMPDIR", dir, 1);
  }
  ~ScopedTmpdir() {
    if (old_.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", old_.c_str(), 1);
    }
  }

 private:
  std::string old_;
};

// Walks a legacy CPU profile: header, records, trailer; returns the text after the trailer.
::testing::AssertionResult ParseLegacyProfile(const std::string& bytes, std::string& maps) {
  // Reads the body as 64-bit words in host order. Header words: 0, 3, 0, the sampling period in
  // microseconds, and 0. Each record is a count, a pc count and that many pcs. The trailer is 0,
  // 1, 0. For example, a record with count 3 and 2 pcs fills slots 5 to 8, and the next starts at
  // 9.
  std::vector<uint64_t> w(bytes.size() / 8);
  std::memcpy(w.data(), bytes.data(), w.size() * 8);
  // Five header words plus the three trailer words need at least 8.
  if (w.size() < 8) return ::testing::AssertionFailure() << "only " << bytes.size() << " bytes";
  if (w[0] != 0 || w[1] != 3 || w[2] != 0 || w[4] != 0)
    return ::testing::AssertionFailure() << "header " << w[0] << " " << w[1] << " " << w[2] << " " << w[4];
  if (w[3] == 0 || w[3] > 1000000) return ::testing::AssertionFailure() << "sampling period " << w[3] << " us";
  // i + 2 < size keeps all three words of a possible trailer readable.
  for (size_t i = 5; i + 2 < w.size();) {
    uint64_t count = w[i], pcs = w[i + 1];
    // A record never has count 0, so 0, 1, 0 can only be the trailer. The text after it is the
    // process maps.
    if (count == 0 && pcs == 1 && w[i + 2] == 0) {
      maps = bytes.substr((i + 3) * 8);
      return ::testing::AssertionSuccess();
    }
    if (count == 0 || pcs == 0 || i + 2 + pcs > w.size())
      return ::testing::AssertionFailure() << "bad record at slot " << i;
    i += 2 + pcs;
  }
  return ::testing::AssertionFailure() << "no trailer";
}

TEST_F(Pprof, ProfileIsALegacyCpuProfileWithTheProcessMaps) {
  std::atomic<bool> stop{false};
  // Keeps a CPU busy in KnownFunction so the profile has samples.
  std::thread burner([&] {
    while (!stop.load()) pprof_test::KnownFunction(1);
  });
  agent::testing::TempDir tmp;
  // An empty directory, so any file the profile leaves behind shows.
  ScopedTmpdir scoped(tmp.path().c_str());
  auto start = std::chrono::steady_clock::now();
  auto res = api_->Loopback().Get("/debug/pprof/profile?seconds=1");
  auto took = std::chrono::steady_clock::now() - start;
  stop = true;
  burner.join();
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path())) << "the profile's file was left behind";
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/octet-stream");
  EXPECT_EQ(res->get_header_value("Content-Disposition"), "attachment; filename=\"profile\"");
  // A one-second profile must take at least a second but far less than five.
  EXPECT_GE(took, std::chrono::seconds(1));
  EXPECT_LT(took, std::chrono::seconds(5));

  std::string maps;
  ASSERT_TRUE(ParseLegacyProfile(res->body, maps));
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  // The maps must hold a mapping line ending in this executable's path.
  EXPECT_TRUE(RE2::PartialMatch(maps, "(?m)^[0-9a-f]+-[0-9a-f]+ [r-][w-][x-][ps] [0-9a-f]+ .*" + RE2::QuoteMeta(exe) + "$"))
      << maps.substr(0, 2000);
  EXPECT_FALSE(ProfilingIsEnabledForAllThreads());
}

// Descriptors open on files under dir: how many, and how many of them lack close-on-exec.
std::pair<int, int> DescriptorsUnder(const std::string& dir) {
  int open = 0, inherited = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (ec || target.rfind(dir + "/", 0) != 0) continue;
    ++open;
    int flags = ::fcntl(std::stoi(e.path().filename().string()), F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ++inherited;
  }
  return {open, inherited};
}

TEST_F(Pprof, SecondConcurrentProfileIsRefused) {
  agent::testing::TempDir tmp;
  ScopedTmpdir scoped(tmp.path().c_str());
  std::shared_ptr<httplib::Response> first;
  std::thread t([&] {
    // The first profile runs in the background and holds the profiler for a second.
    auto r = api_->Loopback().Get("/debug/pprof/profile?seconds=1");
    if (r) first = std::make_shared<httplib::Response>(*r);
  });
  EXPECT_TRUE(Eventually([] { return ProfilingIsEnabledForAllThreads() != 0; }));
  // The profiler's own descriptor on its file is made close-on-exec too.
  EXPECT_TRUE(Eventually([&] {
    auto [open, inherited] = DescriptorsUnder(tmp.path());
    // At least two descriptors are open on the profile's file, and none can be inherited by a
    // child.
    return open >= 2 && inherited == 0;
  }));
  // Asked while the first profile is still running.
  auto second = api_->Loopback().Get("/debug/pprof/profile?seconds=1");
  t.join();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 500);
  EXPECT_EQ(second->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(second->body, "Could not enable CPU profiling: profiler already in use");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
}

// A profile whose client has gone holds the profiler no longer than it takes to notice.
TEST_F(Pprof, ProfileEndsWhenItsClientLeaves) {
  agent::testing::TempDir tmp;
  ScopedTmpdir scoped(tmp.path().c_str());
  {
    // The client asks for an hour-long profile. Its connection lives only within these braces, so
    // it is gone when the waits below begin.
    agent::testing::RawConn c("127.0.0.1", api_->port());
    ASSERT_TRUE(c.Send("GET /debug/pprof/profile?seconds=3600 HTTP/1.1\r\nHost: agent-under-test\r\n\r\n"));
    ASSERT_TRUE(Eventually([] { return ProfilingIsEnabledForAllThreads() != 0; }));
  }
  EXPECT_TRUE(Eventually([] { return ProfilingIsEnabledForAllThreads() == 0; }));
  auto client = api_->Loopback();
  std::string last = "no answer";
  // Once the profiler is free, a new one-second profile must succeed again.
  EXPECT_TRUE(Eventually([&] {
    auto next = client.Get("/debug/pprof/profile?seconds=1");
    last = next ? next->body : "no answer";
    return next && next->status == 200;
  })) << last;
  // Every descriptor on the abandoned profile's file must close.
  EXPECT_TRUE(Eventually([&] { return DescriptorsUnder(tmp.path()).first == 0; }));
}

// The stop ends a running profile: what was sampled so far is the answer.
TEST_F(Pprof, StopEndsARunningProfile) {
  agent::testing::TempDir tmp;
  ScopedTmpdir scoped(tmp.path().c_str());
  std::shared_ptr<httplib::Response> res;
  std::thread t([&] {
    auto client = api_->Loopback();
    // Longer than the waits below, so the client is still waiting when the stop ends the profile.
    client.set_read_timeout(std::chrono::seconds(20));
    auto r = client.Get("/debug/pprof/profile?seconds=3600");
    if (r) res = std::make_shared<httplib::Response>(*r);
  });
  EXPECT_TRUE(Eventually([] { return ProfilingIsEnabledForAllThreads() != 0; }));
  common::BeginStop();
  const bool ended = Eventually([] { return ProfilingIsEnabledForAllThreads() == 0; });
  t.join();
  // Only after the join, so later tests in the suite run with no stop begun.
  common::ResetStopForTest();
  EXPECT_TRUE(ended);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  std::string maps;
  EXPECT_TRUE(ParseLegacyProfile(res->body, maps));
}

TEST_F(Pprof, ProfileFailsWhenItsTemporaryFileCannotBeMade) {
  agent::testing::TempDir tmp;
  // TMPDIR names a directory that does not exist, so the profile's file cannot be created.
  ScopedTmpdir scoped((tmp / "missing").c_str());
  auto res = api_->Loopback().Get("/debug/pprof/profile?seconds=1");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  // The message starts with "create " and the path inside the missing directory. The profiler
  // stays off.
  EXPECT_EQ(res->body.rfind("Could not enable CPU profiling: create " + tmp.path() + "/missing/", 0), 0u) << res->body;
  EXPECT_FALSE(ProfilingIsEnabledForAllThreads());
}

TEST_F(Pprof, ProfileRejectsSecondsThatAreNotPositiveIntegers) {
  auto client = api_->Loopback();
  // Not digits, zero, negative, fractional, signed, in exponent form, or too large. Each must be
  // refused with 400.
  for (const char* seconds : {"abc", "0", "-1", "1.5", "+2", "1e3", "99999999999"}) {
    SCOPED_TRACE(seconds);
    auto start = std::chrono::steady_clock::now();
    auto res = client.Get(std::string("/debug/pprof/profile?seconds=") + seconds);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_NE(res->body.find("seconds must be a positive integer"), std::string::npos) << res->body;
    // The refusal comes before any sampling starts, well under half a second.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  }
  EXPECT_FALSE(ProfilingIsEnabledForAllThreads());
}

}  // namespace
}  // namespace agent::http
