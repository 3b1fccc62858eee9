/*
 * Exercises the plugin runner: the MD5 and comma-splitting helpers, checkScript's fetch, verify
 * and install of one script, and PluginRun end to end. The fixture builds one RunEnv out of its
 * own members: config holder, fake clock, stats, path locks, a Recorder standing in for the
 * uploader, and a local ScriptServer serving the scripts. Tests place or serve scripts, call
 * checkScript or PluginRun, and then inspect the captured log, the recorded batches, the
 * per-script failure counts and the plugin directory's entries and modes. Some tests run items
 * from two threads. Others change PATH, the working directory or proxy variables and restore them
 * through small destructor guards. A few skip unless run as root or built with the heap meter.
 */
#include "plugins/runner.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "as_user.h"
#include "fake_clock.h"
#include "heap_meter.h"
#include "log/log_window.h"
#include "plugins/plugin_testutil.h"
#include "plugins/script_server.h"
#include "process.h"
#include "testutil.h"
#include "zk_server.h"

namespace agent::plugins {
namespace {

using namespace std::chrono_literals;
using testing::Script;

// Every point sent is expected to carry this timestamp, whatever the script printed. The first
// type 0 case prints Timestamp 5 and still expects kNow.
constexpr int64_t kNow = 1700000000;  // the fake clock's wall second

// The error_code overload does not throw, so a missing or unreadable directory yields an empty
// set. That lets a test assert that nothing was created in a directory that may never have been
// made.
std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

// Keeps only the permission, setuid, setgid and sticky bits (mask 07777). A failed stat gives 0,
// so a missing file never compares equal to 0755. stat follows symbolic links.
mode_t Mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Every test gets a fresh temp tree, server, stats and recorder. env holds pointers to the members
// declared before it, so those members must outlive each PluginRun call made through env.
class PluginRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Proxy variables are cleared first, so downloads go straight to the loopback server unless a
    // test sets them itself.
    testing::UnsetProxyVariables();
    // The trailing "/" matters: paths throughout are built as dir + name.
    dir = tmp / "plugins/";
    testing::UsePluginConfig(dir);
    env.cfg = &config::Holder();
    env.clock = &clock;
    env.stats = &stats;
    env.locks = &locks;
    env.upload = sent.Uploader();
    // Both time-outs are kept short so that timing cases finish quickly. CheckDownloads overrides
    // the download time-out per case, and a ScriptTimeout of 0 falls back to the 300 ms default.
    env.download.timeout = 500ms;
    env.defaultScriptTimeout = 300ms;
  }

  // An item of one script placed in the plugin directory with its right digest.
  tarvik3::MonitorItem Placed(const std::string& name, const std::string& body, int64_t reportType,
                              int64_t timeout = 10) {
    // The script's digest is taken over the exact text written, so PluginRun finds the file
    // already valid and makes no request. Metric name and frequency 30 are what ExpectRunState and
    // the point checks expect.
    std::filesystem::create_directories(dir);
    std::string text = Script(body);
    testing::PlaceScript(dir + name, text);
    tarvik3::MonitorItem it;
    it.set_scriptname(name);
    it.set_scriptmd5(testing::Md5Of(text));
    it.set_reporttype(reportType);
    it.set_metricname("app.plugin.metric");
    it.set_frequency(30);
    it.set_scripttimeout(timeout);
    it.set_downloaddomainname(server.Base());
    return it;
  }
  // Failures are keyed by the item's whole scriptname string, which for a list such as "a.sh,b.sh"
  // is the list itself. A script with no entry counts as 0.
  int64_t Failed(const tarvik3::MonitorItem& it) {
    auto m = stats.GetFailedNumMap();
    return m.count(it.scriptname()) ? m.at(it.scriptname()) : 0;
  }
  // The run-state point that PluginRun adds to a type 0 batch carries value 1 when the script
  // completed and value 0 after a time-out. It comes last in the batch and has an empty metric
  // type.
  static void ExpectRunState(const tarvik3::TransferRequest_MetricValue& p, double value) {
    EXPECT_EQ(p.metric(), "sys.host.plugin.timeout");
    EXPECT_EQ(p.endpoint(), "127.0.0.2");
    EXPECT_EQ(p.tags(), "plugin=app.plugin.metric");
    EXPECT_EQ(p.value(), value);
    EXPECT_EQ(p.timestamp(), kNow);
    EXPECT_EQ(p.frequency(), 30);
    EXPECT_EQ(p.metrictype(), "");
  }

  testing::TempDir tmp;
  std::string dir;
  testing::FakeClock clock;
  PluginStats stats;
  PathLocks locks;
  testing::Recorder sent;
  // The 1900 ms bound used for the "slow" route in CheckDownloads sits just below the 2000 ms
  // given here.
  testing::ScriptServer server{2000ms};
  RunEnv env;
};

// Each text is written to a file and hashed, and the expected values are lowercase hex digests,
// the empty input included. SplitComma keeps every empty field and every leading blank: "" gives
// one empty string, "a.sh," gives a trailing empty string, and ",," gives three.
TEST(PluginDigest, Md5AndSplitting) {
  testing::TempDir d;
  struct {
    std::string text, md5;
  } digests[] = {{"", "d41d8cd98f00b204e9800998ecf8427e"},
                 {"abc", "900150983cd24fb0d6963f7d28e17f72"},
                 {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"}};
  for (const auto& c : digests) {
    testing::WriteFile(d / "f", c.text);
    auto r = Md5File(d / "f");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), c.md5);
  }
  // A missing file gives a failed status rather than the digest of empty content.
  EXPECT_FALSE(Md5File(d / "missing").ok());

  struct {
    std::string in;
    std::vector<std::string> out;
  } splits[] = {{"", {""}},
                {"check_disk_usage.sh", {"check_disk_usage.sh"}},
                {"first_script.sh, second_script.sh", {"first_script.sh", " second_script.sh"}},
                {"a.sh,", {"a.sh", ""}},
                {",,", {"", "", ""}}};
  for (const auto& c : splits) EXPECT_EQ(SplitComma(c.in), c.out) << c.in;
}

// Two names but one digest: PluginRun refuses the item before making the plugin directory or
// sending any request. It still counts one failure and records one latency entry, both under the
// full list string.
TEST_F(PluginRunTest, ListsOfDifferentLengthTouchNothing) {
  tarvik3::MonitorItem it;
  it.set_scriptname("check_disk_usage.sh,check_memory_usage.sh");
  it.set_scriptmd5("0123456789abcdef0123456789abcdef");
  it.set_downloaddomainname(server.Base());
  testing::LogWindow log;
  PluginRun(it, env);
  EXPECT_NE(log.Text().find("[WARN][plugins][PluginRun] number of scripts is not equal number of md5sum"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir));  // not even the directory
  EXPECT_EQ(server.TotalHits(), 0);
  EXPECT_EQ(Failed(it), 1);
  EXPECT_EQ(stats.GetCurrentLatencyMap().count(it.scriptname()), 1u);
  EXPECT_TRUE(sent.updates().empty());
}

TEST_F(PluginRunTest, NamesThatAreNoPlainFileNameAreRefusedBeforeAnyFileIsTouched) {
  std::filesystem::create_directories(dir);
  testing::WriteFile(tmp / "outside_plugin_dir.sh", "kept as it is, longer than sixteen bytes");
  // std::string(ptr, 6) keeps the embedded NUL, so the last name really contains one. The other
  // names are empty, ".", "..", one with a subdirectory, and one that climbs out of the plugin
  // directory.
  for (std::string name : {std::string(), std::string("."), std::string(".."), std::string("sub/x.sh"),
                           std::string("../outside_plugin_dir.sh"), std::string("a\0b.sh", 6)}) {
    SCOPED_TRACE(name);
    common::Status st = checkScript(server.Base(), dir, name, testing::Md5Of("x"), env.download);
    EXPECT_FALSE(st.ok());
  }
  EXPECT_EQ(server.TotalHits(), 0);
  EXPECT_TRUE(Entries(dir).empty());
  // tmp must hold exactly the sibling file and the plugin folder, so no refused name created
  // anything beside them.
  EXPECT_EQ(Entries(tmp.path()), (std::set<std::string>{"outside_plugin_dir.sh", "plugins"}));
  EXPECT_EQ(testing::ReadFile(tmp / "outside_plugin_dir.sh"), "kept as it is, longer than sixteen bytes");
}

TEST_F(PluginRunTest, CheckDownloadsVerifiesAndInstalls) {
  const std::string good = Script("echo '[{\"Value\": 1}]' # a script longer than the short buffer");
  const std::string other = Script("echo 'bytes that the checksum does not describe'");
  // big is 10 << 20 = 10485760 bytes, exactly the size limit quoted in the last case's message,
  // and tooBig is one byte more.
  std::string big(size_t{10} << 20, 'x');
  std::string tooBig = big + "y";
  server.Put("check_disk_usage.sh", good);
  server.Put("big_script.sh", big);
  server.Put("too_big_script.sh", tooBig);

  struct Case {
    const char* what;
    std::string route, name, present, checksum;
    bool ok;
    std::string after;        // the script's content afterwards; empty: absent
    std::string errorPart;    // of the failure
    std::chrono::milliseconds timeout = 500ms;
  };
  const std::string goodMd5 = testing::Md5Of(good);
  // route selects the server path. present is written first when not empty. errorPart is matched
  // as a substring, so "imed out" and "rotocol" match regardless of the first letter's case. The
  // two big cases carry a 5 s time-out.
  std::vector<Case> cases = {
      {"missing, downloaded", "files", "check_disk_usage.sh", "", goodMd5, true, good, ""},
      {"stale, downloaded again", "files", "check_disk_usage.sh", other, goodMd5, true, good, ""},
      {"present and right: no request", "files", "absent_on_server.sh", good, goodMd5, true, good, ""},
      {"wrong bytes served", "files", "check_disk_usage.sh", "", testing::Md5Of(other), false, "", "md5sum is"},
      {"wrong bytes leave the old file", "files", "check_disk_usage.sh", other, testing::Md5Of("third"), false, other,
       "md5sum is"},
      {"upper-case checksum never matches", "files", "check_disk_usage.sh", good,
       [&] {
         // Digests are compared case-sensitively, so an upper-cased copy of the right digest fails
         // even though the file on disk is the right one. The file stays as it was.
         std::string u = goodMd5;
         for (auto& ch : u) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         return u;
       }(),
       false, good, "md5sum is"},
      {"404", "files", "absent_on_server.sh", "", goodMd5, false, "", "download script failed, StatusCode:404"},
      {"slow answer past the time-out", "slow", "check_disk_usage.sh", "", goodMd5, false, "", "imed out"},
      {"redirect to file://", "file-redirect", "check_disk_usage.sh", "", goodMd5, false, "", "rotocol"},
      {"redirect within http", "moved", "check_disk_usage.sh", "", goodMd5, true, good, ""},
      // The large bodies get the production time limit, so that a slow build still fetches them.
      {"10 MiB exactly", "files", "big_script.sh", "", testing::Md5Of(big), true, big, "", 5000ms},
      {"one byte over 10 MiB", "files", "too_big_script.sh", "", testing::Md5Of(tooBig), false, "",
       "larger than 10485760", 5000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty folder, so entries left by the previous case cannot affect
    // it.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    if (!c.present.empty()) testing::WriteFile(dir + c.name, c.present);
    // Recorded so that, for the case whose file is already right, the server count can be shown
    // not to have moved.
    int hits = server.TotalHits();
    env.download.timeout = c.timeout;
    auto began = std::chrono::steady_clock::now();
    common::Status st = checkScript(server.Base(c.route), dir, c.name, c.checksum, env.download);
    // Only the cases with a sub-second time-out are timed. 1900 ms is below the slow route's 2000
    // ms delay, so passing shows the download was abandoned at its time-out.
    if (c.timeout < 1s) {
      EXPECT_LT(std::chrono::steady_clock::now() - began, 1900ms);  // the slow answer is not awaited
    }
    EXPECT_EQ(st.ok(), c.ok) << st.message();
    if (!c.ok) {
      EXPECT_NE(st.message().find(c.errorPart), std::string::npos) << st.message();
    }
    // When no content is expected, the folder must be empty: no temporary or partial download
    // stays behind.
    if (c.after.empty()) {
      EXPECT_TRUE(Entries(dir).empty());  // nothing half written stays behind
    } else {
      EXPECT_EQ(Entries(dir), std::set<std::string>{c.name});
      EXPECT_TRUE(testing::ReadFile(dir + c.name) == c.after);
    }
    if (c.ok) {
      // Each success, including the case that made no request, ends with mode 0755 exactly.
      EXPECT_EQ(Mode(dir + c.name), 0755u);
    }
    // Only the "present and right" case meets both conditions. The upper-case case also has good
    // content present, but it fails.
    if (c.ok && c.present == good) {
      EXPECT_EQ(server.TotalHits(), hits);
    }
    // A failed check over an existing file must not leave all three execute bits set.
    if (!c.ok && !c.present.empty()) {
      EXPECT_NE(Mode(dir + c.name) & 0111, 0111u);  // never made executable
    }
  }
}

TEST_F(PluginRunTest, DownloadsTakeTheProxyTheEnvironmentNamesButNotForLoopback) {
  // A dead proxy: a loopback server is reached straight past it.
  testing::RefusingPort dead;
  const std::string deadProxy = "http://127.0.0.1:" + std::to_string(dead.port());
  // All three variables point at a port that refuses connections, so any download that used them
  // would fail. Both bases are loopback, the second by the name localhost, and each must succeed.
  // The server then counts two hits on the one path.
  for (const char* v : {"http_proxy", "https_proxy", "all_proxy"}) ::setenv(v, deadProxy.c_str(), 1);
  const std::string local = Script("echo '[]' # served by the loopback server itself");
  server.Put("local_script.sh", local);
  std::filesystem::create_directories(dir);
  for (const std::string& base : {server.Base(), "http://localhost:" + std::to_string(server.port()) + "/files/"}) {
    SCOPED_TRACE(base);
    std::filesystem::remove(dir + "local_script.sh");
    common::Status st = checkScript(base, dir, "local_script.sh", testing::Md5Of(local), env.download);
    EXPECT_TRUE(st.ok()) << st.message();
  }
  EXPECT_EQ(server.Hits("/files/local_script.sh"), 2);
  // Cleared so that the second half starts with only http_proxy set.
  testing::UnsetProxyVariables();

  // A forward proxy on loopback that answers every request itself and notes its target. The
  // download host is a name that only the proxy is asked about.
  const std::string viaProxy = Script("echo '[]' # the proxy's own answer, longer than sixteen");
  httplib::Server proxy;
  std::mutex mu;
  std::vector<std::string> targets;
  // The proxy answers every path with viaProxy and records req.path. For a forward-proxy request
  // that path is the absolute URL, which is why targets is compared with remote + name.
  proxy.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mu);
      targets.push_back(req.path);
    }
    res.set_content(viaProxy, "application/octet-stream");
  });
  // Binding before listening fixes the port before http_proxy is set. The listen loop then runs on
  // its own thread.
  int port = proxy.bind_to_any_port("127.0.0.1");
  std::thread loop([&] { proxy.listen_after_bind(); });
  // The guard waits until the server reports running, so that stop() acts on a listening server.
  // It then joins the thread and clears the proxy variables, even if an assertion leaves the test
  // early.
  struct Stop {
    httplib::Server& s;
    std::thread& t;
    ~Stop() {
      while (!s.is_running()) std::this_thread::sleep_for(1ms);
      s.stop();
      t.join();
      testing::UnsetProxyVariables();
    }
  } stopper{proxy, loop};
  ::setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);
  const std::string remote = "http://plugins.test:" + std::to_string(server.port()) + "/files/";
  // The expected digest is that of the proxy's own answer, so success shows the body came through
  // the proxy and not from the ScriptServer.
  common::Status st = checkScript(remote, dir, "proxied_script.sh", testing::Md5Of(viaProxy), env.download);
  EXPECT_TRUE(st.ok()) << st.message();
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(targets, std::vector<std::string>{remote + "proxied_script.sh"});
  }
  // And the same proxy is passed by for a loopback base.
  std::filesystem::remove(dir + "local_script.sh");
  // http_proxy is still set here. A third hit on the ScriptServer and a single recorded target
  // together show that the loopback base bypassed the proxy.
  st = checkScript(server.Base(), dir, "local_script.sh", testing::Md5Of(local), env.download);
  EXPECT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(server.Hits("/files/local_script.sh"), 3);
  // Held to the end of the scope, so that targets is read under the proxy thread's lock.
  std::lock_guard lock(mu);
  EXPECT_EQ(targets.size(), 1u);
}

TEST_F(PluginRunTest, AScriptNamedWithBlanksAndReservedBytesIsFetchedCheckedAndRun) {
  // The name holds blanks, '#', '%' and '?', each of which changes a URL's meaning unless encoded.
  // One hit under the decoded path shows the runner encoded it, and the 0755 file of that exact
  // name shows it was installed under the raw name.
  const std::string name = "p3 x #2 100%?.sh";
  const std::string text = Script("echo '[{\"Tags\": \"disk=sda\", \"Value\": 3.5}]'");
  server.Put(name, text);
  tarvik3::MonitorItem it;
  it.set_scriptname(name);
  it.set_scriptmd5(testing::Md5Of(text));
  it.set_metricname("app.plugin.metric");
  it.set_frequency(30);
  it.set_downloaddomainname(server.Base());
  PluginRun(it, env);
  EXPECT_EQ(server.Hits("/files/" + name), 1);  // the server decodes the path it was sent
  EXPECT_EQ(Mode(dir + name), 0755u);
  EXPECT_EQ(Failed(it), 0);
  ASSERT_EQ(sent.updates().size(), 1u);
  // Two points: the script's own point plus the run-state point.
  ASSERT_EQ(sent.updates()[0].size(), 2);
  EXPECT_EQ(sent.updates()[0][0].tags(), "disk=sda");
  EXPECT_EQ(sent.updates()[0][0].value(), 3.5);
}

// The file does not exist before the call, yet one PluginRun both fetches it and runs it: one hit,
// mode 0755 and a batch of two points.
TEST_F(PluginRunTest, AMissingScriptIsFetchedAndRunInTheSameRun) {
  const std::string text = Script("echo '[{\"Tags\": \"disk=sda\", \"Value\": 3.5}]'");
  server.Put("check_disk_usage.sh", text);
  tarvik3::MonitorItem it;
  it.set_scriptname("check_disk_usage.sh");
  it.set_scriptmd5(testing::Md5Of(text));
  it.set_metricname("app.plugin.metric");
  it.set_frequency(30);
  it.set_downloaddomainname(server.Base());
  PluginRun(it, env);
  ASSERT_EQ(sent.updates().size(), 1u);
  EXPECT_EQ(sent.updates()[0].size(), 2);
  EXPECT_EQ(server.Hits("/files/check_disk_usage.sh"), 1);
  EXPECT_EQ(Mode(dir + "check_disk_usage.sh"), 0755u);
  EXPECT_EQ(Failed(it), 0);
}

TEST_F(PluginRunTest, OutputIsReadByReportType) {
  struct Case {
    const char* what;
    int64_t type;
    std::string out;  // what the script prints, as a shell word
    bool gray;
    bool failed;
    // Counted per decoded element, even when decoding then fails as a whole: the "wrong types"
    // case adds 3 and still counts a failure and sends nothing.
    int64_t decoded;   // added to PluginProcesNum
    int updates;       // Update calls
    int points;        // in the Update call, the run-state point included
    int strings;       // StringUpdate calls
    std::string logPart;
  };
  // For type 0, the item's metric, the endpoint, kNow and 30 replace the Metric, Endpoint,
  // Timestamp and Frequency the script printed, while MetricType is kept. "null" and "[]" still
  // send the run-state point alone. Type 1 sends one StringUpdate and no run-state point. Type 2
  // sends nothing and only logs a success. Type 1 output that fails to decode, and an illegal
  // type, are logged but not counted as failures.
  const Case cases[] = {
      {"type 0", 0,
       R"('[{"Metric":"ignored","Endpoint":"10.9.9.9","Tags":"disk=sda","Value":3.5,"Timestamp":5,"MetricType":"counter","Frequency":7}]')",
       false, false, 1, 1, 2, 0, ""},
      {"type 0 with grey", 0, R"('[{"Tags":"disk=sda","Value":3.5,"MetricType":"counter"}]')", true, false, 1, 1, 2,
       0, ""},
      {"type 0 null", 0, "null", true, false, 0, 1, 1, 0, ""},
      {"type 0 empty array", 0, "'[]'", false, false, 0, 1, 1, 0, ""},
      {"type 0 empty output", 0, "''", false, true, 0, 0, 0, 0, "json.Unmarshal stdout of "},
      {"type 0 wrong types", 0, R"('[{"Value":"high"},{"Value":2},{"Tags":7}]')", false, true, 3, 0, 0, 0,
       "json.Unmarshal stdout of "},
      {"type 0 one object, not an array", 0, R"('{"Tags":"disk=sda","Value":3.5}')", false, true, 0, 0, 0, 0,
       "json.Unmarshal stdout of "},
      {"type 0 not JSON", 0, "'not json at all, longer than sixteen'", false, true, 0, 0, 0, 0,
       "json.Unmarshal stdout of "},
      {"type 1", 1, R"('[{"Tags":"k=v","Value":"a text value longer than sixteen bytes","Timestamp":3}]')", true, false,
       0, 0, 0, 1, ""},
      {"type 1 undecodable", 1, "'{broken'", false, false, 0, 0, 0, 0, "json.Unmarshal stdout of "},
      {"type 2", 2, "'anything at all'", true, false, 0, 0, 0, 0, "success,jobid:"},
      {"illegal type", 7, "'[]'", true, false, 0, 0, 0, 0, "[WARN][plugins][PluginRun] plugin.ReportType illegal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The recorder and stats are shared across cases, so each case clears the recorder and then
    // works with deltas.
    sent.Clear();
    // The gray setting decides whether each Update batch is also sent, unchanged, to the gray
    // sink.
    testing::UsePluginConfig(dir, c.gray ? R"(, "transfer": {"gray": "/transfer/gray"})" : "");
    // printf '%s' prints the word without a trailing newline, so "''" gives truly empty standard
    // output.
    auto it = Placed("report_plugin.sh", "printf '%s' " + c.out, c.type);
    int64_t before = stats.PluginProcesNum(), failedBefore = Failed(it);
    testing::LogWindow log;
    PluginRun(it, env);
    std::string text = log.Text();
    EXPECT_EQ(Failed(it) - failedBefore, c.failed ? 1 : 0);
    EXPECT_EQ(stats.PluginProcesNum() - before, c.decoded);
    auto updates = sent.updates();
    ASSERT_EQ(int(updates.size()), c.updates);
    ASSERT_EQ(int(sent.strings().size()), c.strings);
    if (!c.logPart.empty()) {
      EXPECT_NE(text.find(c.logPart), std::string::npos) << text;
    }
    if (c.updates == 1) {
      const auto& b = updates[0];
      ASSERT_EQ(b.size(), c.points);
      if (c.points == 2) {
        const auto& p = b[0];
        EXPECT_EQ(p.metric(), "app.plugin.metric");
        EXPECT_EQ(p.endpoint(), "127.0.0.2");
        EXPECT_EQ(p.tags(), "disk=sda");
        EXPECT_EQ(p.value(), 3.5);
        EXPECT_EQ(p.timestamp(), kNow);
        EXPECT_EQ(p.frequency(), 30);
        EXPECT_EQ(p.metrictype(), "counter");  // as the script gave it
      }
      // The run-state point is the last in the batch, after any decoded points.
      ExpectRunState(b[b.size() - 1], 1);
      auto grays = sent.grays();
      ASSERT_EQ(grays.size(), c.gray ? 1u : 0u);
      if (c.gray) {
        ASSERT_EQ(grays[0].size(), b.size());
        // Comparing the serialized messages checks every field, not only the ones inspected above.
        for (int i = 0; i < b.size(); ++i) EXPECT_EQ(grays[0][i].SerializeAsString(), b[i].SerializeAsString());
      }
    } else {
      // With no Update call there must be no gray copy either, whatever the config says.
      EXPECT_TRUE(sent.grays().empty());
    }
    if (c.strings == 1) {
      auto s = sent.strings()[0];
      ASSERT_EQ(s.size(), 1);
      EXPECT_EQ(s[0].metric(), "app.plugin.metric");
      EXPECT_EQ(s[0].endpoint(), "127.0.0.2");
      EXPECT_EQ(s[0].tags(), "k=v");
      EXPECT_EQ(s[0].value(), "a text value longer than sixteen bytes");
      EXPECT_EQ(s[0].timestamp(), kNow);
    }
    // Each case records a latency under the script name, including failures and the illegal type.
    EXPECT_EQ(stats.GetCurrentLatencyMap().count("report_plugin.sh"), 1u);
  }
}

TEST_F(PluginRunTest, StandardErrorIsLoggedAndAFailedExitCounted) {
  // Standard error alone does not fail a run. It is logged with its newline escaped as \x0a, and
  // the standard output is still used.
  auto noisy = Placed("noisy_plugin.sh", "echo 'warning on stderr, longer than sixteen' >&2; echo '[]'", 0);
  testing::LogWindow log;
  PluginRun(noisy, env);
  std::string text = log.Text();
  EXPECT_NE(text.find("[ERROR][plugins][PluginRun] exec plugin:" + dir +
                      "noisy_plugin.sh stderr, error:warning on stderr, longer than sixteen\\x0a,jobid:"),
            std::string::npos)
      << text;
  ASSERT_EQ(sent.updates().size(), 1u);  // the output is used as usual
  EXPECT_EQ(Failed(noisy), 0);

  sent.Clear();
  // Valid JSON followed by exit status 3: the output is dropped and one failure is counted.
  auto failing = Placed("failing_plugin.sh", "echo '[]'; exit 3", 0);
  testing::LogWindow log2;
  PluginRun(failing, env);
  EXPECT_NE(log2.Text().find("[ERROR][plugins][PluginRun] exec plugin:" + dir +
                             "failing_plugin.sh failed, error:exit status 3,jobid:"),
            std::string::npos);
  EXPECT_TRUE(sent.updates().empty());
  EXPECT_EQ(Failed(failing), 1);
}

TEST_F(PluginRunTest, ATimeOutKillsTheWholeGroupAndSendsTheRunStateAlone) {
  testing::UsePluginConfig(dir, R"(, "transfer": {"gray": "/transfer/gray"})");
  struct Case {
    const char* what;
    std::string body;
    int64_t timeout;
  } cases[] = {
      {"outlives its time-out", "sleep 100 & echo $! > " + (tmp / "child.pid") + "; sleep 100", 1},
      {"ScriptTimeout 0 takes the default", "sleep 100 & echo $! > " + (tmp / "child.pid") + "; sleep 100", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sent.Clear();
    std::filesystem::remove(tmp / "child.pid");
    auto it = Placed("hanging_plugin.sh", c.body, 0, c.timeout);
    int64_t failedBefore = Failed(it);
    testing::LogWindow log;
    auto began = std::chrono::steady_clock::now();
    PluginRun(it, env);
    auto took = std::chrono::steady_clock::now() - began;
    // 10 s is far below the 100 s sleeps, so passing shows the run was cut short.
    EXPECT_LT(took, 10s);
    if (c.timeout == 0) {
      // A ScriptTimeout of 0 falls back to env.defaultScriptTimeout, 300 ms here.
      EXPECT_LT(took, 1s);  // the injected default, 0.3 s
    }
    std::string text = log.Text();
    EXPECT_NE(text.find("[ERROR][plugins][PluginRun] exec plugin:" + dir + "hanging_plugin.sh timeout, killed,jobid:"),
              std::string::npos)
        << text;
    // A time-out sends only the run-state point, with value 0. No gray copy is sent, even though
    // gray is configured.
    ASSERT_EQ(sent.updates().size(), 1u);
    ASSERT_EQ(sent.updates()[0].size(), 1);
    ExpectRunState(sent.updates()[0][0], 0);
    EXPECT_TRUE(sent.grays().empty());
    EXPECT_EQ(Failed(it) - failedBefore, 1);
    // atoi gives 0 for a missing or empty pid file, which the next assertion rejects.
    pid_t child = std::atoi(testing::ReadFile(tmp / "child.pid").c_str());
    ASSERT_GT(child, 1);
    // Polled, because the kill and the reaping of the child may complete a little after PluginRun
    // returns.
    EXPECT_TRUE(testing::Eventually([&] { return testing::Ended(child); })) << child;
  }
}

// The script ends at once, but a child of its own session keeps its standard output open for
// far longer than the time-out: the run ends with the script, as a run, not as a time-out.
TEST_F(PluginRunTest, AScriptWhoseChildHoldsItsOutputEndsWithTheScript) {
  // setsid puts the sleep in a new session, outside the script's process group, while it keeps the
  // script's standard output. The 2 s bound is far below both the 5 s time-out and the sleep, so
  // the runner must stop reading once the script itself exits.
  auto it = Placed("detaching_plugin.sh",
                   "setsid sleep 7002 & echo $! > " + (tmp / "child.pid") + "; echo '[{\"Value\":7}]'", 0, 5);
  testing::LogWindow log;
  auto began = std::chrono::steady_clock::now();
  PluginRun(it, env);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
  // The child is killed by the test itself after the check, so it does not outlive the test.
  pid_t child = std::atoi(testing::ReadFile(tmp / "child.pid").c_str());
  ASSERT_GT(child, 1);
  EXPECT_FALSE(testing::Ended(child));  // not the runner's to end: no time-out passed
  ::kill(child, SIGKILL);
  EXPECT_EQ(log.Text().find("timeout, "), std::string::npos) << log.Text();
  EXPECT_EQ(Failed(it), 0);
  ASSERT_EQ(sent.updates().size(), 1u);
  ASSERT_EQ(sent.updates()[0].size(), 2);
  EXPECT_EQ(sent.updates()[0][0].value(), 7);
  ExpectRunState(sent.updates()[0][1], 1);
}

// Names and download bases are the heartbeat server's text: a NUL or a CR LF in them must not
// reach the log raw, where it would end a line and let the server write the next one.
TEST_F(PluginRunTest, ServerTextReachesTheLogEscaped) {
  // The escaped forms \x00 and \x0d\x0a must appear in the log, and no raw line may begin with the
  // text of forged. Both items also count one failure each.
  const std::string forged = "[2026-01-01 00:00:00.1] [ERROR]forged by the server";
  tarvik3::MonitorItem nul;
  nul.set_scriptname(std::string("script_with_a") + char(0) + "nul_inside.sh");
  nul.set_scriptmd5("0123456789abcdef0123456789abcdef");
  nul.set_downloaddomainname(server.Base());
  tarvik3::MonitorItem crlf = nul;
  crlf.set_scriptname("script_fetched_from_a_forging_base.sh");
  crlf.set_downloaddomainname("http://127.0.0.1:9/\r\n" + forged + "\r\n/");
  testing::LogWindow log;
  PluginRun(nul, env);
  PluginRun(crlf, env);
  const std::string text = log.Text();
  EXPECT_EQ(text.find('\0'), std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(text.find("\n" + forged), std::string::npos) << text;
  EXPECT_NE(text.find("script_with_a\\x00nul_inside.sh"), std::string::npos) << text;
  EXPECT_NE(text.find("\\x0d\\x0a" + forged), std::string::npos) << text;
  EXPECT_EQ(Failed(nul), 1);
  EXPECT_EQ(Failed(crlf), 1);
}

TEST_F(PluginRunTest, FloodedOutputIsCapped) {
  // The script writes 5,000,000 bytes against a 100,000 byte cap. The decode then fails and logs
  // the head of the kept output along with its length.
  env.outputCap = 100000;
  auto it = Placed("flooding_plugin.sh", "head -c 5000000 /dev/zero | tr '\\0' x", 0);
  testing::LogWindow log;
  PluginRun(it, env);
  std::string text = log.Text();
  std::string head = "json.Unmarshal stdout of " + dir + "flooding_plugin.sh fail.";
  size_t at = text.find(head);
  ASSERT_NE(at, std::string::npos);
  size_t body = text.find("stdout: \n", at);
  ASSERT_NE(body, std::string::npos);
  // 9 is the length of "stdout: \n", so body points at the first kept byte.
  body += 9;
  // The runner kept exactly the cap; the line shows the head of it and its length only.
  size_t end = text.find_first_not_of('x', body);
  // 200 bytes of head are shown. The trailing "(of 100000 bytes)" proves that exactly the cap was
  // kept, not the full 5 MB.
  EXPECT_EQ(end - body, 200u);
  EXPECT_EQ(text.compare(end, 19, " (of 100000 bytes)\n"), 0) << text.substr(end, 40);
  EXPECT_EQ(Failed(it), 1);
}

#ifdef AGENT_HEAP_METER
// OnMalloc adds each allocation's size and OnFree subtracts the freed block. Peak reports the
// high-water mark since the last Reset.
testing::HeapMeter g_heap;
void OnMalloc(const volatile void*, size_t n) { g_heap.Add(n); }
void OnFree(const volatile void* p) { g_heap.Sub(p); }
#endif

// A run's output is read once, into buffers the run owns: a run that floods both streams holds
// less than three caps (both buffers, and the one being outgrown), not the copies of them that a
// hand-over from another thread added (four caps, and more with the string's own growth).
TEST_F(PluginRunTest, AFloodIsHeldOnceInBuffersTheRunOwns) {
#ifdef AGENT_HEAP_METER
  // static, so the hooks are installed only once per process even if the test body repeats. The
  // sanitizer call returns non-zero when the install succeeded.
  static const bool hooked = __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree) != 0;
  ASSERT_TRUE(hooked);
  // 4 MiB per stream, against 20 MB written to each stream, so both buffers fill to the cap. The
  // peak must stay between 2 caps (8 MiB) and 13/4 caps (13,631,488 bytes).
  constexpr size_t kCap = size_t{4} << 20;
  env.outputCap = kCap;
  auto it = Placed("flooding_both_streams_plugin.sh",
                   "head -c 20000000 /dev/zero | tr '\\0' o; head -c 20000000 /dev/zero | tr '\\0' e >&2", 0);
  // The warm-up run's one-time allocations are excluded, because Reset comes after it.
  PluginRun(it, env);  // what a first run sets up once
  for (int run = 0; run < 3; ++run) {
    g_heap.Reset();
    PluginRun(it, env);
    const int64_t peak = g_heap.Peak();
    EXPECT_LT(peak, static_cast<int64_t>(13 * kCap / 4)) << "peak " << peak / 1e6 << " MB";
    EXPECT_GT(peak, static_cast<int64_t>(2 * kCap)) << "the floods were not read";
  }
  // One failure from each of the four runs, the warm-up included.
  EXPECT_EQ(Failed(it), 4);
#else
  GTEST_SKIP() << "needs the sanitizers' allocator hooks";
#endif
}

// With plugin.dir "plugins" and no trailing slash, the script path becomes the bare name
// "pluginsecho_plugin.sh". A decoy of that name placed first on PATH prints from=path. Only
// from=dir passes, which shows the runner started the file in the working directory.
TEST_F(PluginRunTest, AScriptIsStartedByItsPathNeverFromTheSearchPath) {
  // A relative plugin.dir without a "/": the script's path is a bare name.
  testing::TempDir work, bin;
  testing::PlaceScript(bin / "pluginsecho_plugin.sh", Script("echo '[{\"Tags\":\"from=path\",\"Value\":2}]'"));
  std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.path() + ":" + oldPath).c_str(), 1);
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(work.path());
  // Restores the working directory and PATH even if an assertion leaves early, since both are
  // process-wide and would affect later tests.
  struct Restore {
    std::filesystem::path cwd;
    std::string path;
    ~Restore() {
      std::filesystem::current_path(cwd);
      ::setenv("PATH", path.c_str(), 1);
    }
  } restore{cwd, oldPath};

  testing::UsePluginConfig("plugins");
  std::string text = Script("echo '[{\"Tags\":\"from=dir\",\"Value\":1}]'");
  testing::PlaceScript(work / "pluginsecho_plugin.sh", text);
  tarvik3::MonitorItem it;
  it.set_scriptname("echo_plugin.sh");
  it.set_scriptmd5(testing::Md5Of(text));
  it.set_metricname("app.plugin.metric");
  it.set_frequency(30);
  PluginRun(it, env);
  ASSERT_EQ(sent.updates().size(), 1u);
  EXPECT_EQ(sent.updates()[0][0].tags(), "from=dir");
}

// An empty plugin.dir is refused with an error before anything happens: nothing is created in the
// working directory, no request is sent, and one failure is counted.
TEST_F(PluginRunTest, AnEmptyPluginDirIsRefused) {
  testing::TempDir work;
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(work.path());
  struct Restore {
    std::filesystem::path cwd;
    ~Restore() { std::filesystem::current_path(cwd); }
  } restore{cwd};
  server.Put("check_disk_usage.sh", Script("echo '[]'"));
  testing::UsePluginConfig("");
  tarvik3::MonitorItem it;
  it.set_scriptname("check_disk_usage.sh");
  it.set_scriptmd5(testing::Md5Of(Script("echo '[]'")));
  it.set_downloaddomainname(server.Base());
  testing::LogWindow log;
  PluginRun(it, env);
  EXPECT_NE(log.Text().find("[ERROR][plugins][PluginRun] plugin.dir is not set"), std::string::npos);
  EXPECT_TRUE(Entries(work.path()).empty());
  EXPECT_EQ(server.TotalHits(), 0);
  EXPECT_EQ(Failed(it), 1);
}

// The user swaps the checked file for their own in the moment before the run starts: what runs
// is still the file whose digest was checked, read from the descriptor that was checked.
TEST_F(PluginRunTest, TheScriptThatRunsIsTheOneThatWasChecked) {
  const std::string swapped = Script("echo '[{\"Tags\":\"from=swapped\",\"Value\":2}]' # not the checked bytes");
  testing::PlaceScript(tmp / "swapped_in.sh", swapped);
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> swap;
  } cases[] = {
      {"a file renamed over it",
       [&](const std::string& path) {
         testing::PlaceScript(path + ".new", swapped);
         ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
       }},
      {"a link put in its place",
       [&](const std::string& path) {
         ASSERT_EQ(::symlink((tmp / "swapped_in.sh").c_str(), (path + ".new").c_str()), 0);
         ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
       }},
      {"removed", [&](const std::string& path) { ASSERT_EQ(::unlink(path.c_str()), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sent.Clear();
    auto it = Placed("swapped_plugin.sh", "echo '[{\"Tags\":\"from=checked\",\"Value\":1}]' # the checked bytes", 0);
    int swaps = 0;
    env.beforeStart = [&](const std::string& path) {
      ++swaps;
      c.swap(path);
    };
    PluginRun(it, env);
    // Cleared right away, because the hook captures c by reference and must not be called once the
    // loop moves on.
    env.beforeStart = nullptr;
    EXPECT_EQ(swaps, 1);
    EXPECT_EQ(Failed(it), 0);
    ASSERT_EQ(sent.updates().size(), 1u);
    ASSERT_EQ(sent.updates()[0].size(), 2);
    EXPECT_EQ(sent.updates()[0][0].tags(), "from=checked");
    // Removes whatever entry the swap left, so the next case's Placed starts from no entry at all.
    std::filesystem::remove(dir + "swapped_plugin.sh");
  }
}

// Only what nobody but root and the agent's user can have written is checked and run.
TEST_F(PluginRunTest, AScriptAnotherUserCouldHaveWrittenIsNotRun) {
  // Four cases: a file owned by uid 65534, one with mode 0777, a symbolic link to a file with the
  // right digest, and a FIFO. Each is rejected when checkScript opens it. The marker is never
  // created, one failure is counted, and no request is made to replace the rejected file.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a script to another user needs root";
  const std::string marker = tmp / "ran";
  const std::string text = Script("touch " + marker + "; echo '[]' # a script of the right digest");
  testing::PlaceScript(tmp / "real_script.sh", text);
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> place;
    const char* err;
  } cases[] = {
      {"another user's",
       [&](const std::string& path) {
         testing::PlaceScript(path, text);
         ASSERT_EQ(::chown(path.c_str(), testing::kNobodyUid, testing::kNobodyUid), 0);
       },
       "owned by uid 65534, not by root"},
      {"writable by every user",
       [&](const std::string& path) {
         testing::PlaceScript(path, text);
         ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
       },
       "writable by others (mode 0777)"},
      {"a link to a script of the right digest",
       [&](const std::string& path) { ASSERT_EQ(::symlink((tmp / "real_script.sh").c_str(), path.c_str()), 0); },
       "symbolic links"},
      {"a pipe, which nobody writes", [&](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); },
       "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    c.place(dir + "untrusted_plugin.sh");
    tarvik3::MonitorItem it;
    it.set_scriptname("untrusted_plugin.sh");
    it.set_scriptmd5(testing::Md5Of(text));
    it.set_downloaddomainname(server.Base());
    int64_t failedBefore = Failed(it);
    testing::LogWindow log;
    PluginRun(it, env);
    EXPECT_NE(log.Text().find("[WARN][plugins][checkScript] open script untrusted_plugin.sh failed:"),
              std::string::npos)
        << log.Text();
    EXPECT_NE(log.Text().find(c.err), std::string::npos) << log.Text();
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_EQ(Failed(it) - failedBefore, 1);
    EXPECT_EQ(server.TotalHits(), 0);
    EXPECT_TRUE(sent.updates().empty());
  }
}

// A plugin folder that another user made, or that another user's link leads to: nothing is
// downloaded into it and nothing in it runs, run after run, and the refusal is logged once.
TEST_F(PluginRunTest, AFolderAnotherUserSteersGetsNothingDownloadedOrRun) {
  // For each layout from SteeredPluginDirs, three rounds of a present item and a missing item give
  // six failures. They produce a single "check or create plugin dir" error line, no request, and
  // an unchanged tree below the temp root.
  if (::geteuid() != 0) GTEST_SKIP() << "giving folders and links to another user needs root";
  const std::string marker = tmp / "ran";
  const std::string text = Script("touch " + marker + "; echo '[]' # root's script, placed by the agent");
  server.Put("steered_plugin.sh", text);
  server.Put("fetched_plugin.sh", text);
  // Root's script, of the right digest, and a file of root's, in the folder that the run reaches.
  auto files = [&](const std::string& folderPath) {
    testing::PlaceScript(folderPath + "/steered_plugin.sh", text);
    testing::WriteFile(folderPath + "/victim1.conf", "root's own file, longer than sixteen bytes");
  };
  for (const auto& c : testing::SteeredPluginDirs()) {
    SCOPED_TRACE(c.what);
    testing::TempDir root;
    c.layout(root.path(), files);
    const std::string pluginDir = root / c.pluginDir;
    testing::UsePluginConfig(pluginDir);
    const std::set<std::string> before = testing::TreeBelow(root.path());
    tarvik3::MonitorItem present, missing;
    present.set_scriptname("steered_plugin.sh");
    present.set_scriptmd5(testing::Md5Of(text));
    present.set_downloaddomainname(server.Base());
    missing = present;
    missing.set_scriptname("fetched_plugin.sh");
    // The two items are summed, because the limit of 6 covers both of them over the three rounds.
    const int64_t failedBefore = Failed(present) + Failed(missing);
    testing::LogWindow log;
    for (int run = 0; run < 3; ++run) {
      PluginRun(present, env);
      PluginRun(missing, env);
    }
    const std::string logged = log.Text();
    EXPECT_EQ(testing::LinesWith(logged, {"[ERROR][plugins][PluginRun] check or create plugin dir failed:"}), 1u)
        << logged;
    EXPECT_NE(logged.find(c.err), std::string::npos) << logged;
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_EQ(server.TotalHits(), 0);
    EXPECT_EQ(testing::TreeBelow(root.path()), before);  // nothing made, written or removed
    EXPECT_EQ(Failed(present) + Failed(missing) - failedBefore, 6);
    EXPECT_TRUE(sent.updates().empty());
  }
}

TEST_F(PluginRunTest, AHugeTimeOutIsADay) {
  // An INT64_MAX ScriptTimeout, given in seconds, is capped at 86400, and that cap is what the log
  // shows. The quick script runs and reports as usual.
  auto it = Placed("quick_plugin.sh", "echo '[]'", 0, INT64_MAX);
  testing::LogWindow log;
  PluginRun(it, env);
  EXPECT_NE(log.Text().find("quick_plugin.sh,jobid:"), std::string::npos);
  EXPECT_NE(log.Text().find(",timeout:86400\n"), std::string::npos);
  ASSERT_EQ(sent.updates().size(), 1u);
  EXPECT_EQ(Failed(it), 0);
}

TEST_F(PluginRunTest, TwoItemsSharingAFileNeverRunEachOthersBytes) {
  // Each item's server holds its own version of the one file name; every run replaces the other
  // item's version before it starts.
  testing::ScriptServer other;
  const std::string a = Script("echo '[{\"Tags\":\"version=a\",\"Value\":1}]' # version a of the shared file");
  const std::string b = Script("echo '[{\"Tags\":\"version=b\",\"Value\":2}]' # version b, other bytes");
  server.Put("shared_plugin.sh", a);
  other.Put("shared_plugin.sh", b);
  auto item = [&](const std::string& text, const std::string& base, const std::string& metric) {
    tarvik3::MonitorItem it;
    it.set_scriptname("shared_plugin.sh");
    it.set_scriptmd5(testing::Md5Of(text));
    it.set_downloaddomainname(base);
    it.set_metricname(metric);
    // Frequency 1, so that each run of either item produces its own batch.
    it.set_frequency(1);
    return it;
  };
  auto ia = item(a, server.Base(), "app.version.a"), ib = item(b, other.Base(), "app.version.b");
  constexpr int kRuns = 25;
  std::thread ta([&] {
    for (int i = 0; i < kRuns; ++i) PluginRun(ia, env);
  });
  std::thread tb([&] {
    for (int i = 0; i < kRuns; ++i) PluginRun(ib, env);
  });
  ta.join();
  tb.join();
  int na = 0, nb = 0;
  for (const auto& batch : sent.updates()) {
    ASSERT_EQ(batch.size(), 2);
    const auto& p = batch[0];
    if (p.metric() == "app.version.a") {
      ++na;
      EXPECT_EQ(p.tags(), "version=a");
    } else {
      ++nb;
      EXPECT_EQ(p.metric(), "app.version.b");
      EXPECT_EQ(p.tags(), "version=b");
    }
  }
  // Exactly 25 batches per metric, each with the right tag. So every run reported its own version,
  // and no run either failed or ran the other item's bytes.
  EXPECT_EQ(na, kRuns);
  EXPECT_EQ(nb, kRuns);
  EXPECT_EQ(stats.GetFailedNumMap().count("shared_plugin.sh"), 0u);
  // Only the one shared name remains, so no temporary download files were left behind.
  EXPECT_EQ(Entries(dir), std::set<std::string>{"shared_plugin.sh"});  // no download left behind
}

TEST_F(PluginRunTest, RunsOfTheSameBytesOverlap) {
  // Two items share a helper and start the same first script: neither waits for the other.
  auto first = Placed("shared_first_script.sh", "sleep 1; echo '[]'", 0);
  testing::PlaceScript(dir + "helper_library.sh", Script("# shared helper, longer than sixteen bytes"));
  const std::string helperMd5 = testing::Md5Of(Script("# shared helper, longer than sixteen bytes"));
  tarvik3::MonitorItem a = first, b = first;
  a.set_scriptname("shared_first_script.sh,helper_library.sh");
  a.set_scriptmd5(first.scriptmd5() + "," + helperMd5);
  b.set_scriptname("shared_first_script.sh,helper_library.sh,shared_first_script.sh");
  b.set_scriptmd5(first.scriptmd5() + "," + helperMd5 + "," + first.scriptmd5());
  auto began = std::chrono::steady_clock::now();
  std::thread ta([&] { PluginRun(a, env); });
  std::thread tb([&] { PluginRun(b, env); });
  ta.join();
  tb.join();
  // Under 1900 ms means the two runs of the same bytes overlapped instead of one waiting for the
  // other.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1900ms);
  EXPECT_EQ(sent.updates().size(), 2u);
  // All the files are present with the right digests, so nothing is fetched.
  EXPECT_EQ(server.TotalHits(), 0);
}

}  // namespace
}  // namespace agent::plugins
