// The local HTTP API's server layer: one exact route table served on two listeners (the host
// address and loopback), with our own 404, trailing-slash redirects and 500 on a handler fault.
// The HTTP library only parses and answers: its compression, Range answers, HEAD-by-GET, body
// inflating and port sharing are switched off. The connections are ours: each runs on a task of
// its own, a listener holds a bounded number of them, and every wait on a client has a limit.
// So are the accepting, the framing of requests, the reading of bodies and the match of a route:
// every head is checked as the client sent it before the library parses it (what a strict reader
// would refuse is answered 400 and ends the connection), a method that no route serves never has
// its body read, and what the library cannot parse ends its connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/status.h"
#include "config/config.h"

namespace httplib {
struct Request;
}

namespace agent::http {

// Which listener a request came in on; routes marked loopback-only do not exist on the host one.
enum class ListenerKind { kLoopback, kHost };

inline constexpr std::string_view kJsonType = "application/json; charset=utf-8";
inline constexpr std::string_view kTextType = "text/plain; charset=utf-8";
inline constexpr std::string_view kNotFoundText = "404 page not found";

inline constexpr size_t kHostBodyLimit = 8 * 1024 * 1024;
inline constexpr size_t kLoopbackBodyLimit = 64 * 1024 * 1024;
inline constexpr std::string_view kBodyTooLargeText = "request body too large";
// The bodies a listener reads at once: four of the largest on a listener the network reaches,
// and no more than half of them for one peer address; two of the largest on loopback.
inline constexpr size_t kHostBodyBudget = 32 * 1024 * 1024;
inline constexpr size_t kHostBodyBudgetPerPeer = kHostBodyBudget / 2;
inline constexpr size_t kLoopbackBodyBudget = 128 * 1024 * 1024;
inline constexpr std::string_view kBodyBudgetText = "too many request bodies being read";

// A header value, or an element of one, without the blanks and tabs around it.
inline std::string_view TrimBlanks(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// What one client may cost a listener. Production takes the defaults; tests inject short ones.
struct HttpLimits {
  // Reading one request, its head and its body; for a new connection counted from the accept.
  std::chrono::milliseconds request_read{std::chrono::seconds(30)};
  // Waiting for the next request on a kept-alive connection.
  std::chrono::milliseconds idle{std::chrono::seconds(600)};
  // Writing one piece of an answer (its head, its body) to a client that does not read.
  std::chrono::milliseconds write{std::chrono::seconds(30)};
  // Open connections; one more is closed at once, with nothing read and no task started.
  size_t max_connections = 256;
  // The request line and the headers together: more is answered 431 and the connection closed.
  size_t max_head = 8 * 1024;
  // A request body: a longer one is answered 413 before any of it is read, and the connection
  // closed. A chunked body's framing (size lines, extensions, trailers) may add a small share
  // of this; more is answered 400.
  size_t max_body = kHostBodyLimit;
  // The bytes of the bodies that the listener's connections read at once, each body's bytes
  // held as they arrive until its request is answered: a body that passes it, or what one peer
  // address may hold of it, is answered 503 as it does, and the connection closed; one whose
  // client waits for 100 Continue is answered so unread when its announced length would pass
  // it now. An announced length alone holds nothing; requests without a body take none of it.
  size_t body_budget = kHostBodyBudget;
  size_t body_budget_per_peer = kHostBodyBudgetPerPeer;
};

// The production limits of a listener: the host one, reachable from the network, takes the
// smaller body.
HttpLimits DefaultLimits(ListenerKind kind);

// A request as a handler sees it; valid only during the handler call.
class Request {
 public:
  Request(const httplib::Request& raw, ListenerKind listener) : raw_(raw), listener_(listener) {}

  const std::string& method() const;
  // The path, URL-decoded, without the query.
  const std::string& path() const;
  // The request target as sent: path and query.
  const std::string& target() const;
  const std::string& body() const;
  // Moves the body out and leaves it empty, for a handler that has decoded it and wants its
  // memory back before it goes on. The server owns the request; the handler has it to itself.
  std::string TakeBody() const;
  const std::string& remote_addr() const;
  ListenerKind listener() const { return listener_; }
  // The first value of a query parameter, URL-decoded; empty when missing.
  std::string Query(std::string_view key) const;
  // The first value of a header (any letter case); empty when missing.
  std::string Header(std::string_view key) const;
  // The uid that owns the client's end of the connection this request came on, as the kernel
  // tells it; an error when it cannot tell, or there is no connection.
  common::Result<uint32_t> CallerUid() const;
  // Bytes of the request line, headers and body, as counted by the request metrics.
  size_t ApproximateSize() const;
  // Waits up to timeout for the client to hang up, or for the listener to stop; true when either
  // came. For a handler that waits long, on its own task; without a connection it only sleeps.
  bool AwaitHangUp(std::chrono::milliseconds timeout) const;
  // The library's request, for what the accessors above do not cover.
  const httplib::Request& raw() const { return raw_; }

 private:
  const httplib::Request& raw_;
  ListenerKind listener_;
};

struct Response {
  int status = 200;
  std::string content_type;  // none written when empty and the body is empty
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Type

  void Json(std::string json) { content_type = kJsonType; body = std::move(json); }
  void Text(std::string text) { content_type = kTextType; body = std::move(text); }
};

using Handler = std::function<void(const Request&, Response&)>;

// One route: an exact method and path. Loopback-only routes answer 404 on the host listener,
// so a network peer cannot reach what changes or speaks for the agent. Privileged routes answer
// only a caller whose socket belongs to root or to the agent's own user; any other local user
// gets the 404 the network gets, and a WARN line names its uid.
struct Route {
  std::string method;
  std::string path;
  Handler handler;
  bool loopback_only = false;
  bool privileged = false;
};

// The route table. Built before serving starts and read-only afterwards, so serving takes no lock.
class Router {
 public:
  // Appends a route; false, and nothing added, when its method and path are already routed.
  bool Add(Route route);
  // Peers that admit refuses (given the peer's address as Request::remote_addr reads it) are
  // answered 404 "404 page not found", as an unrouted path would be, from their address alone:
  // the listener answers and closes their connection as it accepts it, before reading any of it
  // or giving it a task. Set before serving starts.
  void SetAdmission(std::function<bool(const std::string& peer)> admit) { admit_ = std::move(admit); }
  // Whether requests from peer are served: always, without an admission.
  bool Admits(const std::string& peer) const { return !admit_ || admit_(peer); }
  bool HasAdmission() const { return static_cast<bool>(admit_); }
  // Whether some route has this method; the body of a request of any other is never read.
  bool Serves(const std::string& method) const;
  // Answers req: its exact route; else, when only a trailing slash differs from a route of the
  // same method, a redirect to that path (301 for GET, 307 otherwise); else 404 "404 page not
  // found". Either of the first two, for a privileged route and a caller not allowed it, is the
  // 404. A handler that throws answers 500 with an empty body; the fault, the request head and
  // the stack go to standard error.
  void Serve(const Request& req, Response& res) const;
  const std::vector<Route>& routes() const { return routes_; }

 private:
  const Route* Find(const std::string& method, const std::string& path, ListenerKind listener) const;

  std::vector<Route> routes_;
  std::map<std::pair<std::string, std::string>, size_t> index_;  // (method, path) -> routes_
  std::function<bool(const std::string&)> admit_;                 // empty: every peer
};

// One listening socket serving a router. Bind, then Serve on one task; Stop from any other.
class HttpListener {
 public:
  // Binds host:port (port 0: any free port) with SO_REUSEADDR only, so a taken port fails.
  // The error reads "listen tcp <host>:<port>: <reason>".
  static common::Result<std::unique_ptr<HttpListener>> Bind(const std::string& host, int port, ListenerKind kind,
                                                            std::shared_ptr<const Router> router);
  static common::Result<std::unique_ptr<HttpListener>> Bind(const std::string& host, int port, ListenerKind kind,
                                                            std::shared_ptr<const Router> router,
                                                            const HttpLimits& limits);
  ~HttpListener();  // stops and closes the socket; Serve must have returned or never started
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  int port() const { return port_; }
  const std::string& address() const { return address_; }  // "host:port"
  // Accepts and serves until Stop (ok) or until accepting fails (the error). While the process
  // or the system has no descriptor or memory to spare, it tries again after a pause that grows
  // to 100 ms, until an accept succeeds.
  common::Status Serve();
  // Ends Serve, at once or before it began, and closes the connections as soon as they wait for
  // their client; an answer being made is still written.
  void Stop();

 private:
  struct State;
  HttpListener(std::shared_ptr<State> state, int port, std::string address);

  std::shared_ptr<State> state_;  // shared with the connection tasks, which may outlive this
  int port_ = 0;
  std::string address_;
};

// What StartHttp works with; production takes the defaults.
struct HttpEnv {
  config::ConfigHolder* cfg = &config::Holder();
  std::shared_ptr<const Router> router;
  std::string loopback = "127.0.0.1";
  // Ends the process after a listener failed; tests hand in one that records the status.
  std::function<void(int status)> exit;  // empty: flush and _Exit
  // The bare-metal relay, run on a task of its own; it returns only with an error, which is
  // logged, and the agent goes on. Empty: no relay.
  std::function<common::Status(std::stop_token)> relay;
  HttpLimits host_limits = DefaultLimits(ListenerKind::kHost);
  HttpLimits loopback_limits = DefaultLimits(ListenerKind::kLoopback);
};

// The start-up step. Nothing when http.enabled is false. Otherwise logs "http listening" with
// both addresses on the console, serves the host address (`ip`:`http.listen_port`) on a task of
// its own and loopback on the calling task; an `ip` that is the loopback address itself is served
// by the loopback listener alone. A listener that cannot listen, or stops serving on
// its own, writes "[ERROR][http][StartHttp]  <error>" on the console and exits with status 1.
// Returns when stop is requested (both listeners stopped), or when exit returned after the
// loopback listener failed; only tests see either.
void StartHttp(const HttpEnv& env, std::stop_token stop = {});

}  // namespace agent::http
