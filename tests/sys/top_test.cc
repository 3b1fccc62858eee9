/*
 * Tests the parsing of `top -bn1` output, the per-row descriptor count and name lookup, and the
 * gauges and points built from the rows. Each case runs against a FakeShell, which answers fixed
 * command lines and records what was run, so the tests can check results, logged errors and the
 * exact order of shell commands. The last case runs the real shell. Each pass of funcs::Top writes
 * into the Gauges object it is handed. One case runs many passes on a single Gauges to check its
 * series bound.
 */
#include "sys/top.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "funcs/gauge_testutil.h"
#include "funcs/top.h"
#include "log/log_window.h"
#include "testutil.h"
#include "test_paths.h"

namespace agent::sys {
namespace {

using agent::testing::GaugeValue;
using agent::testing::LogWindow;

// Read once at static initialisation. Most cases share this fixture through Recorded(), and its
// rows give the pids, names and values that the cases assert.
const std::string kTop = testing::ReadFile(std::string(AGENT_SOURCE_DIR) + "/tests/fixtures/procs/top_bn1.txt");

// Answers command lines from a table and records every line it was given.
struct FakeShell {
  // Keyed by the exact command text, so a test must spell each command just as the code under test
  // builds it.
  std::map<std::string, ShellOutcome> answers;
  // Holds commands in call order, including those with no answer, so a test can also check which
  // rows were skipped.
  std::vector<std::string> ran;
  ShellFn fn() {
    // Captures `this`, so the FakeShell must outlive every ShellFn taken from it. Each command is
    // also checked to carry a 5 second time-out.
    return [this](const std::string& line, std::chrono::seconds timeout) {
      ran.push_back(line);
      EXPECT_EQ(timeout, std::chrono::seconds(5)) << line;
      auto it = answers.find(line);
      // An unanswered command fails like a shell error. The third field is set only in the
      // time-out cases below.
      return it == answers.end() ? ShellOutcome{"", common::Status::Error("unexpected command"), false} : it->second;
    };
  }
};

// One answer per command that Top issues for the fixture rows. There is none for "41;x", so
// running a command for it would show up in `ran`.
FakeShell Recorded() {
  FakeShell s;
  s.answers[kTopCmd] = {kTop, {}, false};
  s.answers["ls -f /proc/5200/fd/|wc -l"] = {"5\n", {}, false};  // three descriptors, "." and ".."
  s.answers["ls -f /proc/70001/fd/|wc -l"] = {"12\n", {}, false};
  s.answers["grep 'Name:' /proc/70001/status |awk '{print $2}'"] = {"very-long-command-name\n", {}, false};
  // A failed count drops this row from Top's result and is logged.
  s.answers["ls -f /proc/4101/fd/|wc -l"] = {"", common::Status::Error("exit status 1"), false};
  // A count of zero is still a good answer, so row 6300 is kept with File 0.
  s.answers["ls -f /proc/6300/fd/|wc -l"] = {"0\n", {}, false};  // ended: ls printed nothing
  return s;
}

// Rows start only after the header line. Field 11 is the COMMAND column as top printed it, cut to
// width and marked with "+".
TEST(TopRows, AfterTheHeaderWithoutTopItselfOrShortRows) {
  auto rows = ParseTopRows(kTop);
  ASSERT_EQ(rows.size(), 5u);
  std::vector<std::string> pids;
  for (const auto& r : rows) pids.push_back(r[0]);
  // The parser keeps the malformed pid; Top rejects that row later.
  EXPECT_EQ(pids, (std::vector<std::string>{"5200", "70001", "4101", "41;x", "6300"}));
  EXPECT_EQ(rows[1][11], "very-long-comm+");
  // Without a header no line counts as a row, even a well-formed one.
  EXPECT_TRUE(ParseTopRows("no header here\n  1 root 20 0 1 1 1 S 1.0 1.0 0:00.01 init\n").empty());
}

// Five parsed rows give three results: 4101 is dropped because its count failed, and "41;x" is
// dropped because its fields would not parse.
TEST(Top, RowsWithDescriptorsAndFullNames) {
  FakeShell shell = Recorded();
  LogWindow log;
  auto rows = Top(shell.fn());
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows.value().size(), 3u);
  const auto& r = rows.value();
  EXPECT_EQ(r[0].Pid, 5200u);
  EXPECT_EQ(r[0].Process, "python3");
  EXPECT_EQ(r[0].User, "app");
  EXPECT_EQ(r[0].Cpu, 43.8);
  EXPECT_EQ(r[0].Mem, 2.0);
  EXPECT_EQ(r[0].File, 5);
  // Pid holds more than 16 bits.
  EXPECT_EQ(r[1].Pid, 70001u);  // above 65,535
  // The cut name was replaced by the Name field of the status file.
  EXPECT_EQ(r[1].Process, "very-long-command-name");
  // Only the process name is completed; a cut user name stays as top printed it.
  EXPECT_EQ(r[1].User, "builder+");
  EXPECT_EQ(r[1].File, 12);
  EXPECT_EQ(r[2].Pid, 6300u);
  EXPECT_EQ(r[2].File, 0);
  // The bad pid went into no command line; the sixth row was not looked at.
  EXPECT_EQ(shell.ran, (std::vector<std::string>{kTopCmd, "ls -f /proc/5200/fd/|wc -l", "ls -f /proc/70001/fd/|wc -l",
                                                 "grep 'Name:' /proc/70001/status |awk '{print $2}'",
                                                 "ls -f /proc/4101/fd/|wc -l", "ls -f /proc/6300/fd/|wc -l"}));
  // The LogWindow was made before Top ran, so it holds the lines logged during the call.
  std::string text = log.Text();
  EXPECT_NE(text.find("[ERROR][sys][Top] exec cmd:ls -f /proc/4101/fd/|wc -l failed, error:exit status 1"),
            std::string::npos);
  // This message carries the lower-case "top" tag, unlike the shell errors above.
  EXPECT_NE(text.find("[ERROR][sys][top] strconv.ParseFloat failed: parsing \"41;x\": invalid syntax"), std::string::npos);
}

TEST(Top, TimeOutsAndFailures) {
  FakeShell shell = Recorded();
  // top killed at its time-out after the header and one row: that row is read.
  size_t cut = kTop.find("  70001");
  // The output stops before row 70001, so only 5200 is parsed. Its count then times out, which
  // drops it as well.
  shell.answers[kTopCmd] = {kTop.substr(0, cut), {}, true};
  shell.answers["ls -f /proc/5200/fd/|wc -l"] = {"", {}, true};  // a time-out leaves no count
  LogWindow log;
  auto rows = Top(shell.fn());
  ASSERT_TRUE(rows.ok());
  // Losing every row is not an error for sys::Top. Compare funcs::Top, which returns nothing when
  // no row is left.
  EXPECT_TRUE(rows.value().empty());
  std::string text = log.Text();
  EXPECT_NE(text.find("[ERROR][sys][Top] exec cmd:top -bn1|head -20 timeout, killed"), std::string::npos);
  EXPECT_NE(text.find("[ERROR][sys][Top] exec cmd:ls -f /proc/5200/fd/|wc -l timeout, killed"), std::string::npos);

  // A failed top command fails the whole call.
  shell.answers[kTopCmd] = {"", common::Status::Error("exit status 127"), false};
  EXPECT_FALSE(Top(shell.fn()).ok());
  // An error still fails the call when the time-out flag is set and full output was returned.
  shell.answers[kTopCmd] = {kTop, common::Status::Error("kill -123: No such process"), true};
  EXPECT_FALSE(Top(shell.fn()).ok());  // a failed kill fails as any error does
}

// Only names ending in "+" are looked up. An empty answer (9), a time-out (10) and a failed
// command (12) each keep the cut name. `ran` holds four commands because pid 8 is never looked up.
TEST(PostProcessName, OnlyCutNamesAreLookedUp) {
  FakeShell shell;
  shell.answers["grep 'Name:' /proc/9/status |awk '{print $2}'"] = {"\n", {}, false};
  shell.answers["grep 'Name:' /proc/10/status |awk '{print $2}'"] = {"", {}, true};
  shell.answers["grep 'Name:' /proc/11/status |awk '{print $2}'"] = {"full-name-from-status\n", {}, false};
  EXPECT_EQ(postProcessName(8, "plain-name-no-cut", shell.fn()), "plain-name-no-cut");
  EXPECT_EQ(postProcessName(9, "cut-name+", shell.fn()), "cut-name+");
  EXPECT_EQ(postProcessName(10, "cut-name+", shell.fn()), "cut-name+");
  EXPECT_EQ(postProcessName(11, "full-name-fr+", shell.fn()), "full-name-from-status");
  EXPECT_EQ(postProcessName(12, "cut-name+", shell.fn()), "cut-name+");  // the command failed
  EXPECT_EQ(shell.ran.size(), 4u);
}

// Each of the three kept rows gives three points, in the order cpu, memory, open files. That order
// is why index i maps to metric i % 3.
TEST(TopCollector, PointsAndGauges) {
  FakeShell shell = Recorded();
  funcs::Gauges g;
  auto pts = funcs::Top(shell.fn(), g);
  ASSERT_TRUE(pts.has_value());
  ASSERT_EQ(pts->size(), 9u);
  const char* metrics[] = {"sys.host.topprocess.cpu.usage", "sys.host.topprocess.memory.usage",
                           "sys.host.topprocess.open.file"};
  for (size_t i = 0; i < 9; ++i) {
    EXPECT_EQ((*pts)[i].metric(), metrics[i % 3]);
    EXPECT_EQ((*pts)[i].metrictype(), "gauge");
  }
  // Point 3 is the cpu point of the second row. Tags are ordered pid, process, user.
  EXPECT_EQ((*pts)[3].tags(), "pid=70001,process=very-long-command-name,user=builder+");
  EXPECT_EQ((*pts)[3].value(), 25);
  // Point 5 is that row's open-file point, taken from its descriptor count.
  EXPECT_EQ((*pts)[5].value(), 12);
  EXPECT_EQ((*pts)[8].tags(), "pid=6300,process=ended-early,user=root");
  // Gauges are labelled by process and pid only.
  EXPECT_EQ(GaugeValue(g.top_process_memory, {{"process", "python3"}, {"pid", "5200"}}), 2.0);
  EXPECT_EQ(GaugeValue(g.top_process_open_file_num, {{"process", "very-long-command-name"}, {"pid", "70001"}}), 12);

  shell.answers[kTopCmd] = {"", common::Status::Error("exit status 127"), false};
  // A failed top command gives no points.
  EXPECT_FALSE(funcs::Top(shell.fn(), g));
  // A header with no rows gives no list at all, not an empty one.
  shell.answers[kTopCmd] = {"top - header only\n    PID USER COMMAND\n", {}, false};
  EXPECT_FALSE(funcs::Top(shell.fn(), g));  // no row: no list either
}

// A user's process names itself (prctl) to look like more tag pairs.
TEST(TopCollector, ReservedCharactersInNamesAddNoKeys) {
  // `row` is one top line and `want` is the tag string expected on every point of that row.
  struct Case {
    const char *row, *want;
  } cases[] = {
      {"9923 u1000 20 0 10000 2000 1000 R 99.0 0.1 1:00.00 y,user=root,x=",
       "pid=9923,process=y_user_root_x_,user=u1000"},
      // Cut by top and completed from the status file, which holds the same chosen name.
      {"9924 u1000 20 0 10000 2000 1000 R 98.0 0.1 1:00.00 a=b,user=roo+",
       "pid=9924,process=a_b_user_root_x,user=u1000"},
      {"9925 svc=a,b 20 0 10000 2000 1000 R 97.0 0.1 1:00.00 worker", "pid=9925,process=worker,user=svc_a_b"},
  };
  FakeShell shell;
  // Only the header line's position matters to the parser; the lines above it are skipped.
  std::string out = "top - 10:15:42 up 12 days\n\n    PID USER PR NI VIRT RES SHR S %CPU %MEM TIME+ COMMAND\n";
  for (const auto& c : cases) {
    out += std::string("  ") + c.row + "\n";
    // Every pid here has four digits, so the first four characters of the row are its pid.
    shell.answers[fmt::format("ls -f /proc/{}/fd/|wc -l", std::string_view(c.row, 4))] = {"5\n", {}, false};
  }
  shell.answers[kTopCmd] = {out, {}, false};
  // Only 9924's name ends in "+", so it is the only status lookup. The answer repeats the chosen
  // name, reserved characters included.
  shell.answers["grep 'Name:' /proc/9924/status |awk '{print $2}'"] = {"a=b,user=root,x\n", {}, false};
  funcs::Gauges g;
  auto pts = funcs::Top(shell.fn(), g);
  ASSERT_TRUE(pts.has_value());
  // Three points per row, in row order; each point of a row carries the same tags.
  ASSERT_EQ(pts->size(), 3 * std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i)
    for (size_t j = 0; j < 3; ++j) EXPECT_EQ((*pts)[3 * i + j].tags(), cases[i].want) << cases[i].row;
  // The gauges' labels are quoted where they are written, so they keep the name as it is.
  EXPECT_EQ(GaugeValue(g.top_process_cpu, {{"process", "y,user=root,x="}, {"pid", "9923"}}), 99);
}

// Short-lived busy processes: every pass brings five new pids into the top rows. The top gauges
// keep the latest pass and at most their bound, however many passes go by.
TEST(TopCollector, GaugesHoldTheirBoundOverPassesOfNewPids) {
  // Every pass brings this many rows, each with a new pid.
  constexpr int kRows = 5;
  // Enough passes to go well past the bound. With a bound of 100, for example, this gives 27
  // passes and 135 distinct pids.
  const int passes = static_cast<int>(funcs::kMaxTopGaugeSets / kRows) + 7;
  funcs::Gauges g;
  FakeShell shell;
  auto name = [](uint32_t pid) { return fmt::format("short-lived-build-step-{}", pid); };
  for (int pass = 0; pass < passes; ++pass) {
    std::string out = "top - 10:15:42 up 12 days\n\n    PID USER PR NI VIRT RES SHR S %CPU %MEM TIME+ COMMAND\n";
    std::vector<uint32_t> pids;
    for (int i = 0; i < kRows; ++i) {
      // Pids never repeat across passes, so every row makes a new label set.
      const uint32_t pid = 100000 + static_cast<uint32_t>(pass * kRows + i);
      pids.push_back(pid);
      // Each row in a pass gets a distinct cpu value (90 down to 86), so each gauge can be checked
      // on its own.
      out += fmt::format("  {} builder 20 0 10000 2000 1000 R {}.0 0.1 1:00.00 {}\n", pid, 90 - i, name(pid));
      // Answers from earlier passes stay in the table but are never asked for again.
      shell.answers[fmt::format("ls -f /proc/{}/fd/|wc -l", pid)] = {"9\n", {}, false};
    }
    shell.answers[kTopCmd] = {out, {}, false};
    ASSERT_TRUE(funcs::Top(shell.fn(), g).has_value());
    for (const funcs::Gauge* x : {&g.top_process_cpu, &g.top_process_memory, &g.top_process_open_file_num}) {
      auto fams = x->collectable()->Collect();
      ASSERT_EQ(fams.size(), 1u);
      // The number of series grows by five per pass until it reaches the bound, then stays there.
      EXPECT_EQ(fams[0].metric.size(), std::min<size_t>((pass + 1) * kRows, funcs::kMaxTopGaugeSets)) << x->name();
    }
    // The latest pass is always present, so the series dropped to keep the bound come from earlier
    // passes.
    for (int i = 0; i < kRows; ++i)
      EXPECT_EQ(GaugeValue(g.top_process_cpu, {{"process", name(pids[i])}, {"pid", std::to_string(pids[i])}}), 90 - i);
    // Keeps `ran` from growing over the passes; it is not checked here.
    shell.ran.clear();
  }
}

// Runs on the host's real shell. Between 3 and 15 points means one to five rows at three points
// each.
TEST(TopCollector, RealTop) {
  funcs::Gauges g;
  auto pts = funcs::Top(RunShell, g);
  ASSERT_TRUE(pts.has_value());
  EXPECT_GE(pts->size(), 3u);
  EXPECT_LE(pts->size(), 15u);
  for (const auto& p : *pts) EXPECT_EQ(p.tags().rfind("pid=", 0), 0u) << p.tags();
}

}  // namespace
}  // namespace agent::sys
