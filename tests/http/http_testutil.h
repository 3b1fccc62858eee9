// The local API started for a test: StartHttp on a task with `ip` 127.0.0.2 and a free port, so
// that the host listener (127.0.0.2) and the loopback listener (127.0.0.1) differ.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/task.h"
#include "config/config.h"
#include "http/server.h"
#include "testutil.h"

namespace agent::testing {

inline constexpr const char* kHostIp = "127.0.0.2";

inline void UnsetProxies() {
  for (const char* v : {"http_proxy", "https_proxy", "grpc_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY"})
    ::unsetenv(v);
}

// A port the kernel had free on both test addresses a moment ago.
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, kHostIp, &a.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

class LocalApi {
 public:
  // Serves router with cfg's other settings kept; retries on another port when one was taken.
  LocalApi(std::shared_ptr<const http::Router> router, config::ConfigHolder& cfg) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = FreePort();
      cfg.Update([this](config::GlobalConfig& c) {
        c.Ip = kHostIp;
        c.Http = config::HttpConfig{true, port_};
      });
      failed_ = false;
      http::HttpEnv env;
      env.cfg = &cfg;
      env.router = router;
      env.exit = [this](int) { failed_ = true; };
      task_ = common::Task("test-http", [env](std::stop_token stop) { http::StartHttp(env, stop); });
      bool up = Eventually([this] { return failed_.load() || (Reachable("127.0.0.1") && Reachable(kHostIp)); });
      if (up && !failed_.load()) return;
      task_.Stop();
    }
    ADD_FAILURE() << "the local API did not come up";
  }
  ~LocalApi() { task_.Stop(); }

  int port() const { return port_; }
  httplib::Client Loopback() const { return Client("127.0.0.1"); }
  httplib::Client Host() const { return Client(kHostIp); }
  httplib::Client Client(const std::string& host) const {
    httplib::Client c(host, port_);
    c.set_decompress(false);
    c.set_keep_alive(true);
    return c;
  }

 private:
  bool Reachable(const std::string& host) const {
    httplib::Client c(host, port_);
    return static_cast<bool>(c.Get("/"));
  }

  int port_ = 0;
  std::atomic<bool> failed_{false};
  common::Task task_;
};

}  // namespace agent::testing
