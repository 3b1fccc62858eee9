// A plain TCP relay on 127.0.0.1 in front of a loopback port, which a test can cut like a network
// outage: Cut() drops every relayed connection and turns new ones away at once, Restore() lets
// them through again. The relay pieces are shared with the CONNECT proxy.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace agent::testing {

namespace relay {

inline bool SendAll(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}
inline bool SendAll(int fd, const std::string& s) { return SendAll(fd, s.data(), s.size()); }

// Copies bytes both ways until either side closes or `wake` turns readable.
inline void Pump(int a, int b, int wake) {
  char buf[65536];
  pollfd p[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {wake, POLLIN, 0}};
  for (;;) {
    int n = ::poll(p, 3, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (p[2].revents & POLLIN)) return;
    for (int i = 0; i < 2; ++i) {
      if (!p[i].revents) continue;
      ssize_t got = ::recv(p[i].fd, buf, sizeof buf, 0);
      if (got <= 0 || !SendAll(p[1 - i].fd, buf, static_cast<size_t>(got))) return;
    }
  }
}

// A listening socket on 127.0.0.1 at a free port; -1 on failure.
inline int ListenLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 128) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// Dials host:port (an IPv4 address); -1 on failure.
inline int Dial(const std::string& host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The loopback listener, stop pipe and connection threads that the relay and the CONNECT proxy
// share. A subclass calls Start() last in its constructor and Stop() first in its destructor, so
// no connection is served by a half-built or half-destroyed object.
class Server {
 public:
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  int port() const { return port_; }

 protected:
  Server() {
    if (::pipe2(wake_, O_CLOEXEC) == 0) listen_fd_ = ListenLoopback(&port_);
  }
  ~Server() {
    Stop();
    for (int fd : {listen_fd_, wake_[0], wake_[1]})
      if (fd >= 0) ::close(fd);
  }

  // Serves each accepted connection on a thread of its own; `serve` owns the descriptor.
  void Start(std::function<void(int)> serve) {
    if (listen_fd_ < 0) return;
    acceptor_ = std::thread([this, serve = std::move(serve)] {
      while (WaitReadable(listen_fd_)) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> l(threads_mu_);
        workers_.emplace_back([serve, fd] { serve(fd); });
      }
    });
  }

  // Stops accepting, wakes every thread that waits through WaitReadable or Pump, and joins them.
  void Stop() {
    if (wake_[1] < 0 || stopped_) return;
    stopped_ = true;
    char c = 0;
    // The pipe stays readable from here on: every thread polling it sees the stop.
    (void)!::write(wake_[1], &c, 1);
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard<std::mutex> l(threads_mu_);
      workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
  }

  // Waits until fd is readable; false when the server stops first.
  bool WaitReadable(int fd) const {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    for (;;) {
      int n = ::poll(p, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      return n > 0 && !(p[1].revents & POLLIN);
    }
  }
  void Pump(int a, int b) const { relay::Pump(a, b, wake_[0]); }

 private:
  int wake_[2] = {-1, -1};
  int listen_fd_ = -1;
  int port_ = 0;
  bool stopped_ = false;
  std::thread acceptor_;
  std::mutex threads_mu_;  // guards workers_
  std::vector<std::thread> workers_;
};

}  // namespace relay

class TcpRelay : public relay::Server {
 public:
  explicit TcpRelay(int target_port) : target_port_(target_port) {
    Start([this](int fd) { Serve(fd); });
  }
  ~TcpRelay() { Stop(); }

  std::string connStr() const { return "127.0.0.1:" + std::to_string(port()); }

  void Cut() {
    std::lock_guard<std::mutex> l(mu_);
    cut_ = true;
    // Shutting down, not closing: the relay thread still owns the descriptors and closes them.
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  void Restore() {
    std::lock_guard<std::mutex> l(mu_);
    cut_ = false;
  }

 private:
  void Serve(int client) {
    int upstream = -1;
    bool go;
    {
      std::lock_guard<std::mutex> l(mu_);
      go = !cut_;
      if (go) open_.insert(client);
    }
    if (go) upstream = relay::Dial("127.0.0.1", target_port_);
    if (upstream >= 0) {
      std::lock_guard<std::mutex> l(mu_);
      go = !cut_;
      open_.insert(upstream);
    }
    if (go && upstream >= 0) Pump(client, upstream);
    std::lock_guard<std::mutex> l(mu_);
    for (int fd : {client, upstream}) {
      if (fd < 0) continue;
      open_.erase(fd);
      ::close(fd);
    }
  }

  int target_port_;
  std::mutex mu_;  // guards cut_ and open_
  bool cut_ = false;
  std::set<int> open_;
};

}  // namespace agent::testing
