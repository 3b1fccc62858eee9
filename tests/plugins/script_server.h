// A loopback HTTP server for plugin downloads: bodies by path, plus a slow answer, a redirect to
// a file:// address, a redirect to another path of its own, and a count of requests per path.
#pragma once

#include <httplib.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace agent::testing {

class ScriptServer {
 public:
  // Routes: /files/NAME serves what Put stored (404 when nothing), /slow/NAME answers it after
  // `slow`, /file-redirect/NAME redirects to file:///etc/passwd, /moved/NAME to /files/NAME.
  explicit ScriptServer(std::chrono::milliseconds slow = std::chrono::milliseconds(2000)) : slow_(slow) {
    auto serve = [this](const httplib::Request& req, httplib::Response& res, bool delayed) {
      std::string name = req.matches[1];
      Count(req.path);
      if (delayed) std::this_thread::sleep_for(slow_);
      std::lock_guard lock(mu_);
      auto it = bodies_.find(name);
      if (it == bodies_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    };
    svr_.Get(R"(/files/([^/]+))", [serve](const httplib::Request& q, httplib::Response& r) { serve(q, r, false); });
    svr_.Get(R"(/slow/([^/]+))", [serve](const httplib::Request& q, httplib::Response& r) { serve(q, r, true); });
    svr_.Get(R"(/file-redirect/([^/]+))", [this](const httplib::Request& q, httplib::Response& r) {
      Count(q.path);
      r.set_redirect("file:///etc/passwd");
    });
    svr_.Get(R"(/moved/([^/]+))", [this](const httplib::Request& q, httplib::Response& r) {
      Count(q.path);
      r.set_redirect("/files/" + std::string(q.matches[1]));
    });
    port_ = svr_.bind_to_any_port("127.0.0.1");
    // Bound and listening already: connections wait until the loop accepts them.
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
  }
  ~ScriptServer() {
    // A stop before the loop runs would be lost.
    while (!svr_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    svr_.stop();
    thread_.join();
  }

  void Put(const std::string& name, std::string body) {
    std::lock_guard lock(mu_);
    bodies_[name] = std::move(body);
  }
  // "http://127.0.0.1:PORT/<route>/": a download base.
  std::string Base(const std::string& route = "files") const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + route + "/";
  }
  int Hits(const std::string& path) {
    std::lock_guard lock(mu_);
    return hits_[path];
  }
  int TotalHits() {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& [p, k] : hits_) n += k;
    return n;
  }
  int port() const { return port_; }

 private:
  void Count(const std::string& path) {
    std::lock_guard lock(mu_);
    ++hits_[path];
  }
  std::chrono::milliseconds slow_;
  httplib::Server svr_;
  int port_ = -1;
  std::thread thread_;
  std::mutex mu_;  // guards bodies_ and hits_
  std::map<std::string, std::string> bodies_;
  std::map<std::string, int> hits_;
};

}  // namespace agent::testing
