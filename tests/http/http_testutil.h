// The local API started for a test: StartHttp on a task with `ip` 127.0.0.2 and a free port, so
// that the host listener (127.0.0.2) and the loopback listener (127.0.0.1) differ.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/task.h"
#include "config/config.h"
#include "http/server.h"
#include "as_user.h"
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
  // tune may change the environment StartHttp gets (its limits, say).
  LocalApi(std::shared_ptr<const http::Router> router, config::ConfigHolder& cfg,
           const std::function<void(http::HttpEnv&)>& tune = {}) {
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
      if (tune) tune(env);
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

// A client connection that sends exactly the bytes it is given, for what a library client
// would not send: heads without a body length, half requests, stalls.
class RawConn {
 public:
  // Connects to host:port, from the local address `source` when one is given.
  RawConn(const std::string& host, int port, const std::string& source = "") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (!source.empty()) {
      ::inet_pton(AF_INET, source.c_str(), &a.sin_addr);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool ok() const { return fd_ >= 0; }
  // Fixes the socket's send buffer at about bytes, so that little of what is sent waits in it.
  void LimitSendBuffer(int bytes) { ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes); }
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Sends what the peer takes of bytes, waiting at most limit for room; how much that was,
  // when the connection failed or the wait ran out.
  size_t SendSome(std::string_view bytes, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    size_t sent = 0;
    while (sent < bytes.size()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLOUT, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    return sent;
  }
  // Sends filler again and again while the peer takes it, up to `most` bytes; how many went
  // before the connection failed or the peer took nothing for `stall`.
  size_t Flood(std::string_view filler, size_t most, std::chrono::milliseconds stall = std::chrono::seconds(2)) {
    size_t sent = 0;
    while (sent < most) {
      std::string_view piece = filler.substr(0, std::min(filler.size(), most - sent));
      size_t n = SendSome(piece, stall);
      sent += n;
      if (n < piece.size()) break;
    }
    return sent;
  }
  // One answer: its head and its Content-Length body; empty when none is complete within limit.
  std::string ReadAnswer(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      size_t head = in_.find("\r\n\r\n");
      if (head != std::string::npos) {
        size_t body = 0;
        size_t cl = Lower(in_.substr(0, head)).find("\r\ncontent-length:");
        if (cl != std::string::npos) body = std::stoul(in_.substr(cl + 17));
        if (in_.size() >= head + 4 + body) {
          std::string answer = in_.substr(0, head + 4 + body);
          in_.erase(0, answer.size());
          return answer;
        }
      }
      if (!Fill(end)) return "";
    }
  }
  // True when the peer closed the connection (an end of file or a reset) within limit; what
  // came before it is kept for ReadAnswer.
  bool ClosedWithin(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (Fill(end)) {
    }
    return closed_;
  }
  bool closed() const { return closed_; }

 private:
  static std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  // Reads what is there, waiting until end; false at the end of the stream or of the wait.
  bool Fill(std::chrono::steady_clock::time_point end) {
    if (closed_) return false;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    in_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string in_;
  bool closed_ = false;
};

// One GET of target on 127.0.0.1:port, on a connection of its own, made by a process of the
// user uid: the whole answer, empty when none came.
inline std::string GetAsUser(uid_t uid, int port, const std::string& target) {
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "";
  AsUser child(uid, [&] {
    ::close(out[0]);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return 1;
    for (size_t sent = 0; sent < request.size();) {
      ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return 2;
      sent += static_cast<size_t>(n);
    }
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
      if (::write(out[1], buf, static_cast<size_t>(n)) != n) return 3;
    }
    return 0;
  });
  ::close(out[1]);
  std::string answer;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  EXPECT_EQ(child.Wait(), 0) << "the client of uid " << uid << " failed";
  return answer;
}

// The status code of an answer ReadAnswer gave; 0 for none.
inline int StatusOf(const std::string& answer) {
  if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12) return 0;
  return std::stoi(answer.substr(9, 3));
}

// The body of such an answer.
inline std::string BodyOf(const std::string& answer) {
  size_t head = answer.find("\r\n\r\n");
  return head == std::string::npos ? "" : answer.substr(head + 4);
}

}  // namespace agent::testing
