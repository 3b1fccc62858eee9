// Shared fixtures of the resend-file and replay tests: a scripted uploader, virtual time, a
// configuration with small split and retention times, and readers of files and log lines.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "cache/deps.h"
#include "cache/resend.h"
#include "config/config.h"
#include "fake_clock.h"
#include "proto/codec.h"
#include "testutil.h"

namespace agent::cache::testing {

using agent::testing::FakeClock;
using agent::testing::TempDir;

inline constexpr int64_t kT0 = 1700000000;  // FakeClock's start, Unix seconds
inline constexpr int64_t kSplit = 60;
inline constexpr int64_t kRetention = 3600;

// Records every upload; `script` decides each answer (ok when unset).
class FakeUploader final : public Uploader {
 public:
  struct Call {
    bool gray;
    int tryNum;
    int size;
    std::string first;  // Metric of the first point
    std::vector<std::string> metrics;
  };
  std::function<common::Status(size_t index, const Call&)> script;

  common::Status Update(Batch& b, int tryNum) override { return Record({false, tryNum, b.size(), First(b), All(b)}); }
  common::Status UpdateGary(Batch& b) override { return Record({true, 0, b.size(), First(b), All(b)}); }

  std::vector<Call> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<int> sizes() {
    std::vector<int> out;
    for (const Call& c : calls()) out.push_back(c.size);
    return out;
  }

 private:
  static std::string First(const Batch& b) { return b.empty() ? "" : b[0].metric(); }
  static std::vector<std::string> All(const Batch& b) {
    std::vector<std::string> out;
    for (const Point& p : b) out.push_back(p.metric());
    return out;
  }
  common::Status Record(const Call& c) {
    size_t index;
    std::function<common::Status(size_t, const Call&)> s;
    {
      std::lock_guard lock(mu_);
      index = calls_.size();
      calls_.push_back(c);
      s = script;
    }
    return s ? s(index, c) : common::Status::Ok();
  }
  std::mutex mu_;
  std::vector<Call> calls_;
};

// What a store or a replay needs, in a temporary directory.
struct Env {
  TempDir tmp;
  FakeClock clock;
  config::ConfigHolder cfg;
  FakeUploader uploader;
  std::mutex mu;
  std::vector<int64_t> bounds;           // every RandInt bound asked for
  std::function<int64_t(int64_t)> draw;  // the answer; 0 when unset
  std::string main = tmp / "data";
  std::string gray = tmp / "datagray";

  Env() {
    config::GlobalConfig g;
    g.Resender = config::ResenderConfig{};
    g.Resender->Splittime = kSplit;
    g.Resender->Retentiontime = kRetention;
    g.Resender->Datadir = main;
    g.Resender->Datadirgray = gray;
    cfg.Install(std::move(g), "");
  }
  Deps deps() {
    return Deps{&clock, &cfg, &uploader, [this](int64_t n) {
                  std::lock_guard lock(mu);
                  bounds.push_back(n);
                  return draw ? draw(n) : 0;
                }};
  }
  int64_t Now() { return clock.UnixSeconds(); }
};

inline Batch MakePoints(int n, const std::string& prefix = "m", int from = 0) {
  Batch b;
  for (int i = from; i < from + n; ++i) {
    Point* p = b.Add();
    p->set_metric(prefix + std::to_string(i));
    p->set_value(i + 0.5);
    p->set_timestamp(kT0 + i);
  }
  return b;
}

// The file's lines without their line feeds (a last line without one included).
inline std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> out;
  std::string text = agent::testing::ReadFile(path), line;
  for (char c : text) {
    if (c == '\n') {
      out.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty()) out.push_back(line);
  return out;
}

// The Metric of each line's record; "<bad>" for a line that does not decode.
inline std::vector<std::string> Metrics(const std::string& path) {
  std::vector<std::string> out;
  for (const std::string& l : Lines(path)) {
    Point p;
    out.push_back(proto::FromJson(l, &p).ok() ? p.metric() : "<bad>");
  }
  return out;
}

inline std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Writes n points in the record form as the resend file dir/name.
inline void WriteResend(const std::string& dir, const std::string& name, const Batch& points) {
  std::filesystem::create_directories(dir);
  std::string text;
  for (const Point& p : points) text += proto::ToJson(p).value() + "\n";
  agent::testing::WriteFile(dir + "/" + name, text);
}

// Everything the test run has logged so far.
inline std::string LogText() {
  std::string out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(agent::testing::TestLogDir(), ec))
    if (e.is_regular_file()) out += agent::testing::ReadFile(e.path().string());
  return out;
}

// True once the test run's log holds the text (the logger writes from its own task).
inline bool LogHas(const std::string& text) {
  return agent::testing::Eventually([&] { return LogText().find(text) != std::string::npos; });
}

}  // namespace agent::cache::testing
