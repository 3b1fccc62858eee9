#include "http/server.h"

#include <execinfo.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/console.h"
#include "common/json.h"
#include "common/task.h"
#include "log/logger.h"

namespace agent::http {

namespace {

// The library's time-outs cannot be switched off (zero means "poll without waiting"), and its
// poll takes milliseconds in an int: this is the longest wait it can express, about 23 days.
constexpr time_t kNoTimeout = 2'000'000;

// Headers the library adds to every request for its own use; no client sent them.
bool IsPseudoHeader(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

// A header the library would act on is moved to a name no client can send (a header name never
// holds a colon), where Request::Header still finds it.
void Stash(httplib::Request& req, const std::string& key) {
  auto range = req.headers.equal_range(key);
  if (range.first == range.second) return;
  std::vector<std::string> values;
  for (auto it = range.first; it != range.second; ++it) values.push_back(it->second);
  req.headers.erase(range.first, range.second);
  for (auto& v : values) req.headers.emplace(":" + key, std::move(v));
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query-component decoding: "+" is a blank; false on a broken escape.
bool QueryUnescape(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= in.size()) return false;
      int hi = HexValue(in[i + 1]), lo = HexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return true;
}

std::string RequestHead(const httplib::Request& req) {
  std::string head = fmt::format("{} {} {}\r\n", req.method, req.target, req.version);
  for (const auto& [name, value] : req.headers) {
    if (IsPseudoHeader(name)) continue;
    std::string_view shown = name;
    if (!shown.empty() && shown.front() == ':') shown.remove_prefix(1);
    // Credentials stay out of the report.
    bool secret = common::EqualFoldAscii(shown, "Authorization");
    head += fmt::format("{}: {}\r\n", shown, secret ? std::string_view("*") : std::string_view(value));
  }
  return head;
}

// The fault report on standard error, in one write so that concurrent reports do not interleave.
void ReportFault(const httplib::Request& req, std::string_view fault) {
  std::string report = fmt::format("[http][Recovery] handler fault recovered: {}\n{}\n", fault, RequestHead(req));
  void* frames[64];
  int n = ::backtrace(frames, 64);
  if (char** symbols = ::backtrace_symbols(frames, n)) {
    for (int i = 0; i < n; ++i) report += fmt::format("  {}\n", symbols[i]);
    std::free(symbols);
  }
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
}

// One task per connection: a fixed pool would be starved by idle keep-alive clients. Each task
// holds the listener's state, so a connection that outlives Stop never sees it freed.
class ConnectionQueue : public httplib::TaskQueue {
 public:
  explicit ConnectionQueue(std::weak_ptr<void> owner) : owner_(std::move(owner)) {}

  void enqueue(std::function<void()> fn) override {
    std::shared_ptr<void> keep = owner_.lock();
    try {
      common::Go("http-conn", [fn, keep](std::stop_token) { fn(); });
    } catch (const std::system_error&) {
      // No thread to be had: serve this connection on the accepting task rather than drop it.
      fn();
    }
  }
  void shutdown() override {}

 private:
  std::weak_ptr<void> owner_;
};

[[noreturn]] void DefaultExit(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace

// ---- Request ----

const std::string& Request::method() const { return raw_.method; }
const std::string& Request::path() const { return raw_.path; }
const std::string& Request::target() const { return raw_.target; }
const std::string& Request::body() const { return raw_.body; }
const std::string& Request::remote_addr() const { return raw_.remote_addr; }

std::string Request::Query(std::string_view key) const {
  size_t q = raw_.target.find('?');
  if (q == std::string::npos) return "";
  std::string_view query = std::string_view(raw_.target).substr(q + 1);
  std::string k, v;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // A pair with a semicolon or a broken escape is skipped, as URL query parsers do.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string_view rawk = pair.substr(0, eq);
    std::string_view rawv = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (!QueryUnescape(rawk, k) || k != key) continue;
    if (!QueryUnescape(rawv, v)) continue;
    return v;
  }
  return "";
}

std::string Request::Header(std::string_view key) const {
  std::string stashed = ":" + std::string(key);
  if (raw_.has_header(stashed.c_str())) return raw_.get_header_value(stashed);
  return raw_.get_header_value(std::string(key));
}

size_t Request::ApproximateSize() const {
  size_t n = raw_.target.size() + raw_.method.size() + raw_.version.size() + raw_.body.size();
  for (const auto& [name, value] : raw_.headers) {
    if (IsPseudoHeader(name)) continue;
    n += name.size() - (!name.empty() && name.front() == ':' ? 1 : 0) + value.size();
  }
  return n;
}

// ---- Router ----

bool Router::Add(Route route) {
  auto key = std::make_pair(route.method, route.path);
  if (index_.count(key)) return false;
  index_.emplace(std::move(key), routes_.size());
  routes_.push_back(std::move(route));
  return true;
}

const Route* Router::Find(const std::string& method, const std::string& path, ListenerKind listener) const {
  auto it = index_.find(std::make_pair(method, path));
  if (it == index_.end()) return nullptr;
  const Route& r = routes_[it->second];
  if (r.loopback_only && listener != ListenerKind::kLoopback) return nullptr;
  return &r;
}

void Router::Serve(const Request& req, Response& res) const {
  const Route* route = Find(req.method(), req.path(), req.listener());
  if (route == nullptr) {
    const std::string& p = req.path();
    std::string other = p.size() > 1 && p.back() == '/' ? p.substr(0, p.size() - 1) : p + "/";
    if (Find(req.method(), other, req.listener()) != nullptr) {
      size_t q = req.target().find('?');
      if (q != std::string::npos) other += req.target().substr(q);
      res = Response{};
      res.status = req.method() == "GET" ? 301 : 307;
      res.headers.emplace_back("Location", std::move(other));
      return;
    }
    res = Response{};
    res.status = 404;
    res.content_type = "text/plain";
    res.body = std::string(kNotFoundText);
    return;
  }
  std::string fault;
  try {
    route->handler(req, res);
    return;
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown exception";
  }
  ReportFault(req.raw(), fault);
  res = Response{};
  res.status = 500;
}

// ---- HttpListener ----

struct HttpListener::State {
  httplib::Server server;
  std::shared_ptr<const Router> router;
  ListenerKind kind = ListenerKind::kLoopback;
  int sock = -1;  // the listening socket, owned by server
};

HttpListener::HttpListener(std::shared_ptr<State> state, int port, std::string address)
    : state_(std::move(state)), port_(port), address_(std::move(address)) {}

common::Result<std::unique_ptr<HttpListener>> HttpListener::Bind(const std::string& host, int port,
                                                                 ListenerKind kind,
                                                                 std::shared_ptr<const Router> router) {
  auto state = std::make_shared<State>();
  state->router = std::move(router);
  state->kind = kind;
  httplib::Server& s = state->server;
  State* raw = state.get();

  // SO_REUSEADDR only: sharing the port with another process must fail, not split the traffic.
  s.set_socket_options([raw](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    raw->sock = sock;
  });
  s.set_tcp_nodelay(true);
  s.set_keep_alive_max_count(std::numeric_limits<size_t>::max());
  s.set_keep_alive_timeout(kNoTimeout);
  s.set_read_timeout(kNoTimeout, 0);
  s.set_write_timeout(kNoTimeout, 0);
  s.set_payload_max_length(std::numeric_limits<size_t>::max());
  std::weak_ptr<void> owner = state;
  s.new_task_queue = [owner] { return new ConnectionQueue(owner); };

  // Before the body is read: without these the library would inflate the body or split a form.
  s.set_pre_routing_handler([](const httplib::Request& creq, httplib::Response&) {
    auto& req = const_cast<httplib::Request&>(creq);  // the library's own, non-const request
    Stash(req, "Content-Encoding");
    Stash(req, "Content-Type");
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // Every method the library routes goes to the one table; HEAD arrives here too and finds
  // no GET route.
  auto all = [raw](const httplib::Request& creq, httplib::Response& out) {
    auto& req = const_cast<httplib::Request&>(creq);
    // Without these the library would compress or cut the answer on its own.
    Stash(req, "Accept-Encoding");
    Stash(req, "Range");
    req.ranges.clear();
    Request r(req, raw->kind);
    Response res;
    raw->router->Serve(r, res);
    out.status = res.status;
    for (auto& [k, v] : res.headers) out.set_header(k.c_str(), v);
    if (!res.content_type.empty()) out.set_header("Content-Type", res.content_type);
    out.body = std::move(res.body);
  };
  {
    // The listeners are made on two tasks at once, and compiling a regular expression fills a
    // locale cache that the standard library does not guard.
    static std::mutex regexMu;
    std::lock_guard lock(regexMu);
    const char* pattern = R"([\s\S]*)";
    s.Get(pattern, all);
    s.Post(pattern, all);
    s.Put(pattern, all);
    s.Delete(pattern, all);
    s.Options(pattern, all);
    s.Patch(pattern, all);
  }
  s.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr) {
    ReportFault(req, "exception outside a handler");
    res.status = 500;
    res.body.clear();
    res.headers.clear();
  });
  // The library's keep-alive terms are its own business; Range answers are off.
  s.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    res.headers.erase("Keep-Alive");
    res.headers.erase("Accept-Ranges");
  });

  errno = 0;
  int bound = port == 0 ? s.bind_to_any_port(host) : (s.bind_to_port(host, port) ? port : -1);
  if (bound < 0) {
    int err = errno;
    std::string reason = err != 0 ? std::system_category().message(err) : std::string("cannot listen");
    return common::Status::Error(fmt::format("listen tcp {}:{}: {}", host, port, reason));
  }
  // The library listens with a backlog of 5, which drops the connections of a burst of clients
  // for a second; listening again only changes the backlog.
  ::listen(raw->sock, SOMAXCONN);
  return std::unique_ptr<HttpListener>(new HttpListener(std::move(state), bound, fmt::format("{}:{}", host, bound)));
}

HttpListener::~HttpListener() {
  // The library closes its socket only from a running accept loop: run one that stops at once.
  if (!served_.load()) {
    stopped_ = true;
    Serve();
  } else {
    Stop();
  }
}

void HttpListener::StopWhenRunning() {
  std::call_once(stop_once_, [this] {
    while (serving_.load() && !state_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    state_->server.stop();
  });
}

common::Status HttpListener::Serve() {
  serving_ = true;
  served_ = true;
  std::thread stopper;
  if (stopped_.load()) stopper = std::thread([this] { StopWhenRunning(); });
  bool ok = state_->server.listen_after_bind();
  int err = errno;
  if (stopper.joinable()) stopper.join();
  serving_ = false;
  if (ok || stopped_.load()) return common::Status::Ok();
  return common::Status::Error(fmt::format("accept tcp {}: {}", address_, std::system_category().message(err)));
}

void HttpListener::Stop() {
  stopped_ = true;
  if (serving_.load()) StopWhenRunning();
}

// ---- StartHttp ----

namespace {

// Binds and serves until stop; ok only when stopped.
common::Status ListenAndServe(const std::string& host, int port, ListenerKind kind,
                              const std::shared_ptr<const Router>& router, std::stop_token stop) {
  auto l = HttpListener::Bind(host, port, kind, router);
  if (!l.ok()) return l.status();
  HttpListener& listener = *l.value();
  std::stop_callback on_stop(stop, [&listener] { listener.Stop(); });
  common::Status st = listener.Serve();
  if (!st.ok()) return st;
  if (!stop.stop_requested()) return common::Status::Error("serving ended");
  return st;
}

}  // namespace

void StartHttp(const HttpEnv& env, std::stop_token stop) {
  auto cfg = env.cfg->Get();
  const config::HttpConfig& http = config::Or0(cfg->Http);
  if (!http.Enabled) return;
  const std::string ip = cfg->Ip;
  const int port = static_cast<int>(http.ListenPort);
  const std::string hostAddr = fmt::format("{}:{}", ip, port);
  const std::string loopAddr = fmt::format("{}:{}", env.loopback, port);
  auto exitWith = [&env](int status) {
    if (env.exit) {
      env.exit(status);
    } else {
      DefaultExit(status);
    }
  };
  auto fail = [exitWith](const common::Status& st) {
    CONSOLE("[ERROR][http][StartHttp]  {}", st.message());
    exitWith(1);
  };

  CONSOLE("[INFO][http][StartHttp] http listening {} {}", hostAddr, loopAddr);

  std::shared_ptr<const Router> router = env.router ? env.router : std::make_shared<Router>();
  common::Task host("StartHttp-host", [&](std::stop_token hs) {
    common::Status st = ListenAndServe(ip, port, ListenerKind::kHost, router, hs);
    if (!st.ok()) fail(st);
  });
  common::Task relay;
  if (env.relay) {
    relay = common::Task("StartHttp-relay", [&](std::stop_token rs) {
      common::Status st = env.relay(rs);
      if (!st.ok() && !rs.stop_requested())
        cvlog::ERRORF("[http][StartHttp] listen address: {} for BareMetal failed, err: {}", hostAddr, st.message());
    });
  }

  common::Status st = ListenAndServe(env.loopback, port, ListenerKind::kLoopback, router, stop);
  if (!st.ok()) fail(st);
  // Only tests get here: stop was requested, or a failure's exit returned.
}

}  // namespace agent::http
