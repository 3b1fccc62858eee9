// What the plugin tests share: a configuration with a plugin directory, scripts placed there
// with their digests, and uploads recorded instead of sent.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "config/config.h"
#include "plugins/runner.h"
#include "as_user.h"
#include "testutil.h"

namespace agent::testing {

// A plugin folder that another user steers, laid out below a fresh folder of root's: made by
// that user, or reached through their folder or link. `fill` puts root's files in the folder
// that the plugin folder's path reaches, where there is one.
struct SteeredPluginDir {
  const char* what;
  std::function<void(const std::string& root, const std::function<void(const std::string&)>& fill)> layout;
  const char* pluginDir;  // below the root, with its trailing "/"
  const char* err;        // a part of the refusal
};
inline std::vector<SteeredPluginDir> SteeredPluginDirs() {
  auto folder = [](const std::string& path, uid_t uid) {
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path;
    ASSERT_EQ(::chown(path.c_str(), uid, uid), 0);
  };
  auto link = [](const std::string& target, const std::string& path, uid_t uid) {
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
    ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0);
  };
  using Fill = std::function<void(const std::string&)>;
  return {
      {"made by another user first",
       [=](const std::string& r, const Fill& fill) {
         folder(r + "/plugins", kNobodyUid);
         fill(r + "/plugins");
       },
       "plugins/", "owned by uid 65534"},
      {"not made yet, in another user's folder",
       [=](const std::string& r, const Fill&) { folder(r + "/u", kNobodyUid); }, "u/plugins/",
       "reached through a folder"},
      {"another user's link to root's folder",
       [=](const std::string& r, const Fill& fill) {
         folder(r + "/victim", 0);
         fill(r + "/victim");
         link(r + "/victim", r + "/plugins", kNobodyUid);
       },
       "plugins/", "reached through a link"},
      {"root's link into another user's folder holding their link to root's folder",
       [=](const std::string& r, const Fill& fill) {
         folder(r + "/victim", 0);
         fill(r + "/victim");
         folder(r + "/u", kNobodyUid);
         link(r + "/victim", r + "/u/x", kNobodyUid);
         link(r + "/u/x", r + "/plugins", 0);
       },
       "plugins/", "reached through a folder"},
  };
}

// Every path below root, to see that nothing was made, written or removed there.
inline std::set<std::string> TreeBelow(const std::string& root) {
  std::set<std::string> all;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) all.insert(e.path().string());
  return all;
}

inline void UnsetProxyVariables() {
  for (const char* v : {"http_proxy", "https_proxy", "grpc_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY",
                        "ALL_PROXY", "all_proxy"})
    ::unsetenv(v);
}

// Installs a configuration: ip 127.0.0.2, the plugin directory, and the rest given as JSON keys.
inline void UsePluginConfig(const std::string& pluginDir, const std::string& more = "") {
  auto cfg = config::ParseConfig(R"({"ip": "127.0.0.2", "Plugin": {"dir": ")" + pluginDir + "\"}" + more + "}");
  ASSERT_TRUE(cfg.ok()) << cfg.status().message();
  config::Holder().Install(cfg.value(), "");
}

// The configuration file of an agent binary run in `dir`: its heartbeat servers named under `ns`
// in the ZooKeeper at `zk`, its plugins in dir/plugins/, transfers off.
inline std::string PluginAgentConfig(const std::string& dir, const std::string& zk, const std::string& ns,
                                     const std::string& transferAddr) {
  return R"({
    "ip": "127.0.0.2", "zk": ")" + zk + R"(",
    "Plugin": {"dir": ")" + dir + R"(/plugins/"},
    "heartbeat": {"ns": ")" + ns + R"(", "interval": 1, "timeout": 5},
    "transfer": {"addr": ")" + transferAddr + R"(", "enabled": false, "interval": 60, "timeout": 5, "token": "t"},
    "log": {"logdir": ")" + dir + R"(/log", "loglevel": "INFO"},
    "limit": {"cpu_disable": true, "memory_disable": true},
    "package": {"size": 20, "frequency": 1, "queuelen": 1000},
    "resend": {"datadir": ")" + dir + R"(/resend", "datadirgray": ")" + dir + R"(/resend_gray"}
  })";
}

inline std::string Script(const std::string& body) { return "#!/bin/sh\n" + body + "\n"; }

// Writes an executable script.
inline void PlaceScript(const std::string& path, const std::string& text) {
  WriteFile(path, text);
  ::chmod(path.c_str(), 0755);
}

// The digest of a text, through a file of its own.
inline std::string Md5Of(const std::string& text) {
  TempDir d;
  WriteFile(d / "f", text);
  auto r = plugins::Md5File(d / "f");
  EXPECT_TRUE(r.ok());
  return r.ok() ? r.value() : "";
}

// Uploads kept in order instead of sent.
class Recorder {
 public:
  plugins::Uploader Uploader() {
    plugins::Uploader u;
    u.Update = [this](upstream::Batch& b) {
      std::lock_guard lock(mu_);
      updates_.push_back(b);
      return common::Status::Ok();
    };
    u.UpdateGary = [this](upstream::Batch& b) {
      std::lock_guard lock(mu_);
      grays_.push_back(b);
      return common::Status::Ok();
    };
    u.StringUpdate = [this](upstream::StringBatch& b) {
      std::lock_guard lock(mu_);
      strings_.push_back(b);
      return common::Status::Ok();
    };
    return u;
  }
  std::vector<upstream::Batch> updates() {
    std::lock_guard lock(mu_);
    return updates_;
  }
  std::vector<upstream::Batch> grays() {
    std::lock_guard lock(mu_);
    return grays_;
  }
  std::vector<upstream::StringBatch> strings() {
    std::lock_guard lock(mu_);
    return strings_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    updates_.clear();
    grays_.clear();
    strings_.clear();
  }

 private:
  std::mutex mu_;  // guards the three lists
  std::vector<upstream::Batch> updates_, grays_;
  std::vector<upstream::StringBatch> strings_;
};

}  // namespace agent::testing
