// The agent binary itself: options, exit statuses, the start and the stop by a signal.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <thread>

#include "as_user.h"
#include "cgroup/cgroup.h"
#include "log/rotate.h"
#include "process.h"
#include "testutil.h"
#include "test_paths.h"
#include "zk_server.h"

namespace agent::app {
namespace {

using agent::testing::Process;
using agent::testing::TempDir;

const std::string kAgent = AGENT_BINARY;

struct OptionCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  const char* out;  // expected standard output, exactly
  const char* err;  // text that standard error must hold
};

class BinaryOptions : public ::testing::TestWithParam<OptionCase> {};

TEST_P(BinaryOptions, StatusAndOutput) {
  TempDir dir;
  const OptionCase& c = GetParam();
  std::vector<std::string> argv{kAgent};
  for (const auto& a : c.args) argv.push_back(a == "MISSING" ? dir / "missing.json" : a);
  Process p(argv, dir.path());
  EXPECT_EQ(p.ExitStatus(), c.status) << p.err();
  EXPECT_EQ(p.out(), c.out);
  EXPECT_NE(p.err().find(c.err), std::string::npos) << p.err();
  // None of these runs may get as far as the logger.
  EXPECT_FALSE(std::filesystem::exists(dir / "log"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BinaryOptions,
    ::testing::Values(
        OptionCase{"Version", {"-v"}, 0, "2.4.2\n", ""},
        OptionCase{"VersionTwoDashesExplicitTrue", {"--v=true"}, 0, "2.4.2\n", ""},
        OptionCase{"VersionBeatsMissingConfig", {"-c=MISSING", "-v"}, 0, "2.4.2\n", ""},
        OptionCase{"VersionFalseRunsOn", {"-v=false", "-c", "MISSING"}, 1, "", "is not existent"},
        OptionCase{"UnknownOption", {"-x"}, 2, "", "Usage of"},
        OptionCase{"BadSwitchValue", {"-v=maybe"}, 2, "", "-v"},
        OptionCase{"TextWithoutValue", {"-c"}, 2, "", "-c"},
        OptionCase{"Help", {"-h"}, 0, "", "configuration file, json format"},
        OptionCase{"HelpLong", {"--help"}, 0, "", "upload data"},
        OptionCase{"MissingConfig", {"-c", "MISSING"}, 1, "",
                   "is not existent. maybe you need `mv cfg.example.json cfg.json`"},
        OptionCase{"UploadWithoutDocument", {"-u", "-c=" AGENT_SOURCE_DIR "/etc/cfg.example.json"}, 1,
                   "invalid input \n", ""},
        OptionCase{"UploadMissingConfig", {"-u", "-d", "{}", "-c", "MISSING"}, 1, "", "is not existent"},
        OptionCase{"StopsAtFirstNonOption", {"-v", "x", "-nonsense"}, 0, "2.4.2\n", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BinaryOptions, DefaultConfigComesFromArgumentZero) {
  // A program at <root>/bin/agent reads <root>/etc/cfg.json.
  TempDir dir;
  std::filesystem::create_directories(dir / "bin");
  std::filesystem::copy_file(kAgent, dir / "bin/agent");
  Process p({dir / "bin/agent"}, "/");
  EXPECT_EQ(p.ExitStatus(), 1);
  EXPECT_NE(p.err().find("config file: " + (dir / "etc/cfg.json") + " is not existent"), std::string::npos) << p.err();
}

TEST(BinaryConfig, WrongTypeEndsWithParseLine) {
  TempDir dir;
  testing::WriteFile(dir / "cfg.json", R"({"transfer": {"interval": "60"}})");
  Process p({kAgent, "-c", dir / "cfg.json"}, dir.path());
  EXPECT_EQ(p.ExitStatus(), 1);
  EXPECT_NE(p.err().find("[ERROR][config][LoadConfig] parse config file: " + (dir / "cfg.json") + " fail:"),
            std::string::npos)
      << p.err();
}

TEST(BinaryConfig, LoggerThatCannotStartEndsWith255) {
  TempDir dir;
  testing::WriteFile(dir / "file", "");
  testing::WriteFile(dir / "cfg.json", R"({"log": {"logdir": ")" + (dir / "file/sub") + R"("}})");
  Process p({kAgent, "-c", dir / "cfg.json"}, dir.path());
  EXPECT_EQ(p.ExitStatus(), 255);
  EXPECT_EQ(p.out().rfind("Init Logger fail: ", 0), 0u) << p.out();
}

// A log folder that another user made, holding a file of theirs under today's first name and a
// FIFO under the next: the start ends at once with 255, and nothing of the agent's goes in there.
TEST(BinaryConfig, ALogFolderOfAnotherUserFailsTheStartAndTakesNoLine) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  constexpr uid_t kUser = testing::kNobodyUid;
  TempDir dir;
  const std::string theirs = dir / "theirs";
  ASSERT_EQ(::mkdir(theirs.c_str(), 0755), 0);
  ASSERT_EQ(::chown(theirs.c_str(), kUser, kUser), 0);
  const std::string today = cvlog::TodayLogPrefix(theirs, "corvel_");
  const std::string forged = "[2024-03-05 12:00:00.1] [ERROR][main] forged by another user\n";
  testing::WriteFile(today + "0.log", forged);
  ASSERT_EQ(::mkfifo((today + "1.log").c_str(), 0666), 0);
  for (const std::string& f : {today + "0.log", today + "1.log"}) {
    ASSERT_EQ(::chmod(f.c_str(), 0666), 0);
    ASSERT_EQ(::chown(f.c_str(), kUser, kUser), 0);
  }
  testing::WriteFile(dir / "cfg.json", R"({"ip": "127.0.0.2", "limit": {"cpu_disable": true, "memory_disable": true},)"
                                           R"("log": {"logdir": ")" + theirs + R"("}})");
  Process p({kAgent, "-c", dir / "cfg.json"}, dir.path());
  EXPECT_EQ(p.ExitStatus(std::chrono::seconds(20)), 255) << p.err();
  EXPECT_EQ(p.out(), "Init Logger fail: log dir " + theirs + ": owned by uid 65534, not by root or the agent's uid 0\n");
  EXPECT_EQ(testing::ReadFile(today + "0.log"), forged);
  std::set<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(theirs)) left.insert(e.path());
  EXPECT_EQ(left, (std::set<std::string>{today + "0.log", today + "1.log"}));
}

// The whole start and a stop by each signal: status 0, the stop lines, one start line more in
// "fatal.log" per start, and the logger's file in the configured directory.
TEST(BinarySignals, EachStopSignalEndsWithZero) {
  TempDir dir;
  testing::WriteFile(dir / "cfg.json", R"({"ip": "127.0.0.2", "limit": {"cpu_disable": true, "memory_disable": true},)"
                                           R"("package": {"size": 100, "frequency": 5, "queuelen": 1000},)"
                                           R"("log": {"logdir": ")" + (dir / "logs") + R"(", "loglevel": "INFO"}})");
  struct Case {
    int sig;
    const char* name;
  } cases[] = {{SIGTERM, "terminated"}, {SIGINT, "interrupt"}, {SIGQUIT, "quit"}};
  int starts = 0;
  for (const Case& c : cases) {
    Process p({kAgent, "-c", dir / "cfg.json"}, dir.path(),
              {"http_proxy=http://user:secret@127.0.0.1:3128", "https_proxy="});
    ASSERT_TRUE(p.WaitForOutput("[main] start agent success\n", std::chrono::seconds(30))) << p.out() << p.err();
    ++starts;
    // The queue's consumer announces itself 0 to 9 s after its start, before or after these.
    std::string out = p.out();
    const std::string consumer = "[cache][PackageDataTimer] start consumer data.\n";
    if (size_t at = out.find(consumer); at != std::string::npos) out.erase(at, consumer.size());
    EXPECT_EQ(out, "http://xxxxx@127.0.0.1:3128\n\n[main] start agent success\n");
    // The start line of "fatal.log" is written after the success line; wait for it.
    ASSERT_TRUE(testing::Eventually([&] {
      std::string f = testing::ReadFile(dir / "logs/fatal.log");
      return std::count(f.begin(), f.end(), '\n') == starts;
    }));
    std::string fatal_now = testing::ReadFile(dir / "logs/fatal.log");
    EXPECT_EQ(std::count(fatal_now.begin(), fatal_now.end(), '\n'), starts);
    p.Signal(c.sig);
    EXPECT_EQ(p.ExitStatus(), 0) << p.err();
    EXPECT_NE(p.err().find(std::string("[main] stop begin.Signal: ") + c.name + "\n"), std::string::npos) << p.err();
    EXPECT_NE(p.err().find("[main] stopping agent ok\n"), std::string::npos);
    EXPECT_NE(p.err().find("[INFO][config][LoadConfig] read config file: " + (dir / "cfg.json") + " success"),
              std::string::npos);
  }
  std::string fatal = testing::ReadFile(dir / "logs/fatal.log");
  EXPECT_EQ(std::count(fatal.begin(), fatal.end(), '\n'), 3) << fatal;
  EXPECT_EQ(fatal.rfind("agent start time: ", 0), 0u);
  struct stat st;
  ASSERT_EQ(::stat((dir / "logs/fatal.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0660, 0u);

  bool found = false;
  for (const auto& e : std::filesystem::directory_iterator(dir / "logs")) {
    std::string name = e.path().filename().string();
    if (name.rfind("corvel_", 0) == 0 && testing::ReadFile(e.path()).find("[INFO][main] start agent success\n") != std::string::npos)
      found = true;
  }
  EXPECT_TRUE(found);
}

// A configuration whose first name fetch waits for the ZooKeeper at port, which never answers.
void WriteConfigWithZooKeeperAt(const TempDir& dir, int port) {
  testing::WriteFile(dir / "cfg.json", R"({"ip": "127.0.0.2", "zk": "127.0.0.1:)" + std::to_string(port) + R"(",)"
                                           R"("limit": {"cpu_disable": true, "memory_disable": true},)"
                                           R"("package": {"size": 100, "frequency": 5, "queuelen": 1000},)"
                                           R"("log": {"logdir": ")" + (dir / "logs") + R"(", "loglevel": "INFO"}})");
}

// A service manager may stop an agent that is still starting: here one whose first name fetch
// waits for a ZooKeeper that never answers.
TEST(BinarySignals, AStopDuringStartUpEndsWithZeroAtOnce) {
  TempDir dir;
  testing::RefusingPort zk;
  WriteConfigWithZooKeeperAt(dir, zk.port());
  Process p({kAgent, "-c", dir / "cfg.json"}, dir.path());
  const auto launched = std::chrono::steady_clock::now();
  ASSERT_TRUE(testing::Eventually([&] { return p.Catches({SIGINT, SIGTERM, SIGQUIT}); }));
  std::this_thread::sleep_until(launched + std::chrono::seconds(2));
  const auto t0 = std::chrono::steady_clock::now();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.ExitStatus(std::chrono::seconds(6)), 0) << p.err();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(6));
  EXPECT_NE(p.err().find("[main] stop begin.Signal: terminated\n"), std::string::npos) << p.err();
  EXPECT_NE(p.err().find("[main] stopping agent ok\n"), std::string::npos) << p.err();
  EXPECT_EQ(p.out().find("[main] start agent success"), std::string::npos) << p.out();
}

// A signal sent as soon as the agent runs, before it has taken the signals (while it still
// initialises and parses its options), waits for the handler and is a stop like any other. The
// agent is frozen in that window, signalled, and let go.
TEST(BinarySignals, ASignalBeforeTheyAreTakenIsAStop) {
  TempDir dir;
  testing::RefusingPort zk;
  WriteConfigWithZooKeeperAt(dir, zk.port());
  bool caught = false;
  for (int tries = 0; tries < 20 && !caught; ++tries) {
    Process p({kAgent, "-c", dir / "cfg.json"}, dir.path());
    // The agent's own mask holds back the three alone; one that holds back every signal is a
    // passing one (the spawn before its exec, the runtime's start), which lets them through again.
    auto held = [&] { return p.Blocks({SIGINT, SIGTERM, SIGQUIT}) && !p.Blocks({SIGHUP}); };
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!held() && !p.Catches({SIGTERM}) && std::chrono::steady_clock::now() < end) {
    }
    p.Signal(SIGSTOP);
    testing::Eventually([&] { return testing::ProcessState(p.pid()) == 'T'; });
    // Missed: the handler is in already, and this start shows nothing.
    if (p.Catches({SIGTERM}) || !held()) continue;
    caught = true;
    p.Signal(SIGTERM);
    p.Signal(SIGCONT);
    EXPECT_EQ(p.ExitStatus(std::chrono::seconds(6)), 0) << p.err();
    EXPECT_NE(p.err().find("[main] stop begin.Signal: terminated\n"), std::string::npos) << p.err();
    EXPECT_NE(p.err().find("[main] stopping agent ok\n"), std::string::npos) << p.err();
  }
  EXPECT_TRUE(caught) << "no start was seen with the signals blocked and not yet caught";
}

// Earlier still: a signal that comes while the shared libraries initialise, before any
// initialiser of the agent's own has run (a library preloaded here sends it), waits as well.
TEST(BinarySignals, ASignalWhileTheLibrariesInitialiseIsAStop) {
  TempDir dir;
  testing::RefusingPort zk;
  WriteConfigWithZooKeeperAt(dir, zk.port());
  // The sanitizers' runtime wants to be the first library loaded; this one comes before it.
  Process p({kAgent, "-c", dir / "cfg.json"}, dir.path(),
            {"LD_PRELOAD=" AGENT_SIGNAL_AT_LOAD_LIBRARY, "ASAN_OPTIONS=verify_asan_link_order=0"});
  EXPECT_EQ(p.Wait(std::chrono::seconds(10)), 0) << p.err();  // exited with 0, not ended by the signal
  EXPECT_NE(p.err().find("[main] stop begin.Signal: terminated\n"), std::string::npos) << p.err();
  EXPECT_NE(p.err().find("[main] stopping agent ok\n"), std::string::npos) << p.err();
}

TEST(BinarySignals, EmptyLogDirPutsFatalLogInWorkingDirectory) {
  TempDir dir;
  testing::WriteFile(dir / "cfg.json", R"({"ip": "127.0.0.2", "limit": {"cpu_disable": true, "memory_disable": true},)"
                                           R"("package": {"size": 100, "frequency": 5, "queuelen": 1000}})");
  Process p({kAgent, "-c", dir / "cfg.json"}, dir.path());
  ASSERT_TRUE(p.WaitForOutput("[main] start agent success\n", std::chrono::seconds(30))) << p.err();
  // Its start line follows the success line.
  EXPECT_TRUE(testing::Eventually([&] { return std::filesystem::exists(dir / "fatal.log"); }));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.ExitStatus(), 0);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "log"));  // the logger's default directory
  EXPECT_FALSE(std::filesystem::exists(dir / "log/fatal.log"));
}


// The host-wide groups of the agent, "tarvik3_agent" on the cpu and the memory controller's
// mounts, held as an agent running on this host holds them: each one missing is made and given a
// sleeping process; one that is there already may be a real agent's and is left as it is. All is
// put back as found at the end.
class HostGroups {
 public:
  HostGroups() {
    auto dirs = cgroup::ParseGroupMounts(testing::ReadFile("/proc/self/mounts"));
    for (const std::string& dir : {dirs ? dirs->cpu : "", dirs ? dirs->mem : ""}) {
      if (dir.empty()) continue;
      if (::mkdir(dir.c_str(), 0755) == 0) {
        made_.push_back(dir);
      } else if (errno != EEXIST) {
        refused_ += "mkdir " + dir + ": " + std::strerror(errno) + "; ";
        continue;
      }
      dirs_.push_back(dir);
    }
    if (dirs_.empty()) refused_ += "no cpu or memory controller mounted";
    if (made_.empty()) return;
    sleeper_ = std::make_unique<Process>(std::vector<std::string>{"/bin/sleep", "600"});
    for (const std::string& dir : made_) {
      std::ofstream procs(dir + "/cgroup.procs");
      procs << sleeper_->pid();
      procs.close();
      if (!procs) refused_ += "moving a process into " + dir + " failed; ";
    }
  }
  ~HostGroups() {
    sleeper_.reset();  // killed and reaped: its groups are empty again
    for (const std::string& dir : made_)
      if (!testing::Eventually([&] { return ::rmdir(dir.c_str()) == 0 || errno == ENOENT; }))
        ADD_FAILURE() << "the group " << dir << " made for the test could not be removed: " << std::strerror(errno);
  }

  // Why the groups could not be held as wanted; empty when they are.
  const std::string& refused() const { return refused_; }
  const std::vector<std::string>& dirs() const { return dirs_; }
  // Whether dir is a group made here that still holds the sleeping process.
  bool HoldsSleeper(const std::string& dir) const {
    if (!sleeper_) return false;
    std::string procs = testing::ReadFile(dir + "/cgroup.procs");
    return ("\n" + procs).find("\n" + std::to_string(sleeper_->pid()) + "\n") != std::string::npos;
  }
  bool Made(const std::string& dir) const { return std::find(made_.begin(), made_.end(), dir) != made_.end(); }

 private:
  std::vector<std::string> dirs_, made_;
  std::unique_ptr<Process> sleeper_;
  std::string refused_;
};

// An agent started by a test, beside one that runs on the host, takes its groups under the folder
// it is given: it removes an earlier run's groups there, and neither removes nor tries to remove
// the host's own, busy or not.
TEST(BinaryCGroups, GroupsAreTakenUnderTheGivenRootAndTheHostsAreLeftAlone) {
  HostGroups host;
  if (!host.refused().empty()) GTEST_SKIP() << "the host's groups cannot be held: " << host.refused();
  TempDir dir, root;
  // What an earlier run would have left, on the controllers' mount points under the root.
  for (const std::string& g : host.dirs()) std::filesystem::create_directories(root.path() + g);
  testing::WriteFile(dir / "cfg.json", R"({"ip": "127.0.0.2", "limit": {"cpu_disable": true, "memory_disable": true},)"
                                           R"("package": {"size": 100, "frequency": 5, "queuelen": 1000},)"
                                           R"("log": {"logdir": ")" + (dir / "logs") + R"(", "loglevel": "INFO"}})");
  Process p({kAgent, "-c", dir / "cfg.json"}, dir.path(), {"AGENT_TEST_CGROUP_ROOT=" + root.path()});
  ASSERT_TRUE(p.WaitForOutput("[main] start agent success\n", std::chrono::seconds(30))) << p.out() << p.err();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.ExitStatus(), 0) << p.err();
  EXPECT_EQ(p.out().find("remove file"), std::string::npos) << p.out();
  for (const std::string& g : host.dirs()) {
    EXPECT_TRUE(std::filesystem::is_directory(g)) << g;
    if (host.Made(g)) {
      EXPECT_TRUE(host.HoldsSleeper(g)) << g;
    }
    EXPECT_EQ(p.err().find("remove file: " + g + "\n"), std::string::npos) << p.err();
    EXPECT_FALSE(std::filesystem::exists(root.path() + g)) << root.path() + g;
    EXPECT_NE(p.err().find("[cgroup][removeFile] remove file: " + root.path() + g + "\n"), std::string::npos)
        << p.err();
  }
}

// A batch timer without a period, or a queue of negative capacity, cannot run.
TEST(BinaryConfig, UnusablePackageSettingsAreRefusedAtStart) {
  for (const char* pkg : {R"({"size": 100, "frequency": 0, "queuelen": 10})", R"({"size": 100, "frequency": 1, "queuelen": -1})"}) {
    TempDir dir;
    testing::WriteFile(dir / "cfg.json", std::string(R"({"ip": "127.0.0.2", "limit": {"cpu_disable": true, "memory_disable": true}, "package": )") +
                                             pkg + "}");
    Process p({kAgent, "-c", dir / "cfg.json"}, dir.path());
    EXPECT_EQ(p.ExitStatus(), 1) << pkg;
    EXPECT_NE(p.err().find("package."), std::string::npos) << p.err();
    EXPECT_EQ(p.out().find("start agent success"), std::string::npos);
  }
}

}  // namespace
}  // namespace agent::app
