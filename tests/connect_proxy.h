// A small HTTP CONNECT proxy on 127.0.0.1 for the tests of the proxy paths. One thread per
// connection reads "CONNECT host:port HTTP/1.1" and its headers, refuses any target outside
// 127.0.0.0/8 with 403, dials the target, answers 200 and relays bytes both ways until either side
// closes. It records every CONNECT it was asked for. Host names that it is told to resolve stand
// for a loopback address: a server that the client may only reach through the proxy.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tcp_relay.h"

namespace agent::testing {

class ConnectProxy : public relay::Server {
 public:
  struct Request {
    std::string target;               // as written after CONNECT, e.g. "127.0.0.1:4242"
    std::string proxy_authorization;  // the header's value; empty when absent
    bool allowed = false;             // inside 127.0.0.0/8 and dialled
  };

  ConnectProxy() {
    Start([this](int fd) {
      Serve(fd);
      ::close(fd);
    });
  }
  // Stops accepting, cuts every relay and joins all threads.
  ~ConnectProxy() { Stop(); }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }

  // A CONNECT to name:port dials ip:port; ip must be in 127.0.0.0/8.
  void Resolve(const std::string& name, const std::string& ip) {
    std::lock_guard<std::mutex> l(mu_);
    names_[name] = ip;
  }

  std::vector<Request> requests() const {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : requests()) out.push_back(r.target);
    return out;
  }

 private:
  static bool SendAll(int fd, const std::string& s) { return relay::SendAll(fd, s); }

  static bool IsLoopbackHost(const std::string& host) {
    in_addr a{};
    return ::inet_pton(AF_INET, host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
  }

  void Serve(int client) {
    // The request head, up to the blank line; bytes past it already belong to the tunnel.
    std::string head;
    size_t end = std::string::npos;
    char buf[16384];
    while ((end = head.find("\r\n\r\n")) == std::string::npos) {
      if (head.size() > 65536 || !WaitReadable(client)) return;
      ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    std::string rest = head.substr(end + 4);
    head.resize(end);

    Request req;
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    for (size_t pos = line_end; pos != std::string::npos && pos < head.size();) {
      size_t next = head.find("\r\n", pos + 2);
      std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      pos = next;
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      if (::strncasecmp(line.c_str(), "Proxy-Authorization", colon) == 0 && colon == 19) {
        size_t v = line.find_first_not_of(' ', colon + 1);
        req.proxy_authorization = v == std::string::npos ? "" : line.substr(v);
      }
    }
    if (first.rfind("CONNECT ", 0) != 0) {
      SendAll(client, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    size_t sp = first.find(' ', 8);
    req.target = first.substr(8, sp == std::string::npos ? std::string::npos : sp - 8);
    size_t colon = req.target.rfind(':');
    std::string host = colon == std::string::npos ? "" : req.target.substr(0, colon);
    int port = colon == std::string::npos ? 0 : std::atoi(req.target.c_str() + colon + 1);

    {
      std::lock_guard<std::mutex> l(mu_);
      if (auto it = names_.find(host); it != names_.end()) host = it->second;
    }
    int upstream = -1;
    if (IsLoopbackHost(host) && port > 0 && port < 65536) {
      upstream = relay::Dial(host, port);
      req.allowed = upstream >= 0;
      Record(req);
      if (upstream < 0) {
        SendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
        return;
      }
    } else {
      Record(req);
      SendAll(client, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
      return;
    }

    if (SendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n") && SendAll(upstream, rest))
      Pump(client, upstream);
    ::close(upstream);
  }

  void Record(const Request& r) {
    std::lock_guard<std::mutex> l(mu_);
    requests_.push_back(r);
  }

  mutable std::mutex mu_;  // guards requests_ and names_
  std::vector<Request> requests_;
  std::map<std::string, std::string> names_;
};

}  // namespace agent::testing
