/*
 * Wraps the ZooKeeper C client in a ZkSession, parses and checks connection strings, and pools one
 * connection per connection string. ZkPool::GetZkInstance returns a usable pooled connection or
 * opens a new one, with opens serialised per string; initZkConn then waits up to ten one-second
 * tries for a session. ZkConn's plain reads go through the pool again when their session reads
 * disconnected, while the watched read arms a ZkWatch that the client's callback fires once. The
 * client's own log lines are folded by a repeat folder and written to the file logger.
 */
#include "nameservice/zk.h"

#include <netdb.h>
#include <sys/socket.h>
#include <zookeeper/zookeeper.h>

#include <charconv>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "common/repeat_fold.h"
#include "common/task.h"
#include "log/logger.h"

namespace agent::nameservice {

using common::Result;
using common::Status;
using std::chrono::milliseconds;

// Turns this package's state constants into names for log lines; any other value gives "unknown
// state".
std::string ZkStateName(int state) {
  switch (state) {
    case StateUnknown: return "StateUnknown";
    case StateDisconnected: return "StateDisconnected";
    case StateConnecting: return "StateConnecting";
    case StateAuthFailed: return "StateAuthFailed";
    case StateConnectedReadOnly: return "StateConnectedReadOnly";
    case StateSaslAuthenticated: return "StateSaslAuthenticated";
    case StateExpired: return "StateExpired";
    case StateConnected: return "StateConnected";
    case StateHasSession: return "StateHasSession";
    default: return "unknown state";
  }
}

std::string ZkEvent::Text() const {
  // Doubled braces are literal in fmt, so the text reads like "{Type:4 State:StateHasSession
  // Path:/x Err: Server:}".
  return fmt::format("{{Type:{} State:{} Path:{} Err:{} Server:{}}}", type, ZkStateName(state), path, err, server);
}

void ZkWatch::Fire(ZkEvent e) {
  std::lock_guard lock(mu_);
  // Only the first event is kept and later calls are ignored, so Wait always returns that first
  // event.
  if (fired_) return;
  event_ = std::move(e);
  fired_ = true;
  cv_.notify_all();
}

ZkEvent ZkWatch::Wait() {
  std::unique_lock lock(mu_);
  // Returns at once if the watch has already fired, since the predicate is checked before
  // blocking.
  cv_.wait(lock, [&] { return fired_; });
  return event_;
}

bool ZkWatch::fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

// ---- the real client ----

// The client's line without its time, process and thread ("2024-05-06 07:08:09,123:4567(0x7f..):"),
// so that its repeats compare equal; its level, function and source line stay.
std::string_view ClientLogText(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  // Drops everything up to and including "):", so the kept text starts at "ZOO_"; a line without
  // that marker passes through whole, only trimmed at its end.
  if (size_t at = line.find("):ZOO_"); at != std::string_view::npos) line.remove_prefix(at + 2);
  return line;
}

namespace {

int FromClientState(int s) {
  // Maps the client's state codes onto this package's states; 0 counts as disconnected, like the
  // library's not-connected state.
  if (s == ZOO_CONNECTED_STATE) return StateHasSession;
  if (s == ZOO_CONNECTING_STATE || s == ZOO_ASSOCIATING_STATE) return StateConnecting;
  if (s == ZOO_EXPIRED_SESSION_STATE) return StateExpired;
  if (s == ZOO_AUTH_FAILED_STATE) return StateAuthFailed;
  if (s == ZOO_READONLY_STATE) return StateConnectedReadOnly;
  if (s == ZOO_NOTCONNECTED_STATE || s == 0) return StateDisconnected;
  return StateUnknown;
}

// The client writes a line every 50 ms for each session trying an unreachable ensemble: its lines
// go to the file logger, each text at most once a second with a count of its repeats.
common::RepeatFolder& ClientLog() {
  // Created once and never freed; its Run task is started by the first Open.
  static auto* folder = new common::RepeatFolder(common::SystemClock(), [](const std::string& line) {
    cvlog::WARN("[nameservice][zookeeper]", line);
  });
  return *folder;
}

void OnClientLog(const char* message) {
  if (message != nullptr) ClientLog().Add(ClientLogText(message));
}

class ClientSession final : public ZkSession {
 public:
  ~ClientSession() override {
    // After close returns the library calls none of our callbacks again.
    if (zh_) zookeeper_close(zh_);
  }

  static Result<std::unique_ptr<ZkSession>> Open(const std::vector<std::string>& servers, milliseconds timeout) {
    static std::once_flag quiet;
    // call_once sets the client's debug level and starts the folder's task once per process,
    // before the first handle is made, whichever thread opens first.
    std::call_once(quiet, [] {
      zoo_set_debug_level(ZOO_LOG_LEVEL_WARN);
      common::Go("zk-client-log", [](std::stop_token stop) { ClientLog().Run(stop); });
    });
    std::string hosts;
    // Joins the checked host:port entries with commas, the form zookeeper_init2 takes.
    for (const auto& s : servers) hosts += (hosts.empty() ? "" : ",") + s;
    std::unique_ptr<ClientSession> s(new ClientSession());
    // errno is cleared first so that a failure reports the init's own cause, or EINVAL when it
    // sets none.
    errno = 0;
    // The session object itself is the callback context, so it lives on the heap and only its
    // pointer is moved from here on; the timeout is passed in milliseconds.
    s->zh_ = zookeeper_init2(hosts.c_str(), &ClientSession::OnSession, static_cast<int>(timeout.count()), nullptr,
                             s.get(), ZOO_NO_LOG_CLIENTENV, &OnClientLog);
    if (s->zh_ == nullptr) return Status::Error(fmt::format("zookeeper_init: {}", std::strerror(errno ? errno : EINVAL)));
    return std::unique_ptr<ZkSession>(std::move(s));
  }

  int State() override {
    int s = zoo_state(zh_);
    // Before the library's first try the handle reads "not connected": that is a try to come.
    bool tried;
    {
      std::lock_guard lock(mu_);
      // tried_ is read under mu_ because OnSession sets it on the client's thread.
      tried = tried_;
    }
    if (!tried && (s == ZOO_NOTCONNECTED_STATE || s == 0)) return StateConnecting;
    return FromClientState(s);
  }

  void WaitForChange(milliseconds d) override {
    std::unique_lock lock(mu_);
    // Snapshots the change counter and waits until OnSession bumps it or d passes. A change made
    // before this call is not seen, so callers read State again afterwards.
    uint64_t seen = changes_;
    cv_.wait_for(lock, d, [&] { return changes_ != seen; });
  }

  Result<std::vector<std::string>> Children(const std::string& path) override {
    String_vector v{};
    // A watch flag of 0 means this read sets no watch.
    int rc = zoo_get_children(zh_, path.c_str(), 0, &v);
    return Collect(rc, &v);
  }

  Result<std::vector<std::string>> ChildrenW(const std::string& path, std::shared_ptr<ZkWatch> watch) override {
    // The context outlives every callback: it is freed when the node event has fired (the
    // library then forgets the watcher), or with the session otherwise.
    auto* ctx = new WatchCtx{this, std::move(watch), path};
    {
      std::lock_guard lock(mu_);
      watches_.emplace_back(ctx);
    }
    String_vector v{};
    // The context is registered before the call so that a callback arriving at once finds it; on
    // failure no watcher exists and the context is dropped.
    int rc = zoo_wget_children(zh_, path.c_str(), &ClientSession::OnWatch, ctx, &v);
    if (rc != ZOK) Forget(ctx);
    return Collect(rc, &v);
  }

  Result<std::string> Get(const std::string& path) override {
    // Starts with 1024 bytes. If a node holds 3000, the first read reports dataLength 3000, the
    // buffer grows to 3000, and the second read returns everything.
    std::string buf(1024, '\0');
    for (int tries = 0; tries < 4; ++tries) {
      int len = static_cast<int>(buf.size());
      Stat st{};
      int rc = zoo_get(zh_, path.c_str(), 0, buf.data(), &len, &st);
      if (rc != ZOK) return Status::Error(zerror(rc));
      // The library cuts the data to the buffer: ask again with the size the node has.
      if (st.dataLength > static_cast<int32_t>(buf.size())) {
        buf.assign(static_cast<size_t>(st.dataLength), '\0');
        continue;
      }
      // len is the number of bytes copied; a negative len, meaning no data, gives an empty string.
      buf.resize(len < 0 ? 0 : static_cast<size_t>(len));
      return buf;
    }
    // Reached only after four reads in which the node's data outgrew the buffer each time.
    return Status::Error("node data keeps growing");
  }

 private:
  struct WatchCtx {
    ClientSession* session;
    std::shared_ptr<ZkWatch> watch;
    std::string path;
  };

  ClientSession() = default;

  static Result<std::vector<std::string>> Collect(int rc, String_vector* v) {
    // On error the vector is returned without being freed; on success its strings are copied and
    // the client's vector is freed.
    if (rc != ZOK) return Status::Error(zerror(rc));
    std::vector<std::string> out;
    for (int i = 0; i < v->count; ++i) out.emplace_back(v->data[i]);
    deallocate_String_vector(v);
    return out;
  }

  // Erasing the owning unique_ptr frees the context; the search is linear over the live watches.
  void Forget(WatchCtx* ctx) {
    std::lock_guard lock(mu_);
    for (auto it = watches_.begin(); it != watches_.end(); ++it) {
      if (it->get() == ctx) {
        watches_.erase(it);
        return;
      }
    }
  }

  // Runs on the client's thread. Only session events count: any state other than not connected
  // marks that the library has tried, and every session event bumps the counter that WaitForChange
  // waits on.
  static void OnSession(zhandle_t*, int type, int state, const char*, void* ctx) {
    auto* s = static_cast<ClientSession*>(ctx);
    if (type != ZOO_SESSION_EVENT) return;
    std::lock_guard lock(s->mu_);
    if (state != ZOO_NOTCONNECTED_STATE) s->tried_ = true;
    ++s->changes_;
    s->cv_.notify_all();
  }

  static void OnWatch(zhandle_t*, int type, int state, const char* path, void* raw) {
    auto* ctx = static_cast<WatchCtx*>(raw);
    if (type == ZOO_SESSION_EVENT) {
      // The session comes and goes under a live watch; only its end ends the watch.
      if (state != ZOO_EXPIRED_SESSION_STATE && state != ZOO_AUTH_FAILED_STATE) return;
      // Both expiry and failed authentication fire a not-watching event with the same expiry
      // message; the context is kept and freed with the session.
      ctx->watch->Fire({ZOO_NOTWATCHING_EVENT, FromClientState(state), path ? path : ctx->path, "zk: session has been expired by the server", ""});
      return;
    }
    // Any other event type is a change on the watched node.
    ctx->watch->Fire({type, FromClientState(state), path ? path : ctx->path, "", ""});
    // A node event is the watcher's last call.
    ctx->session->Forget(ctx);
  }

  zhandle_t* zh_ = nullptr;
  std::mutex mu_;  // guards tried_, changes_ and watches_
  std::condition_variable cv_;
  bool tried_ = false;
  uint64_t changes_ = 0;
  // Owns the contexts of armed watches until their node event arrives or the session ends.
  std::vector<std::unique_ptr<WatchCtx>> watches_;
};

}  // namespace

Result<std::unique_ptr<ZkSession>> ConnectZooKeeper(const std::vector<std::string>& servers, milliseconds timeout) {
  return ClientSession::Open(servers, timeout);
}

// Splits the string on commas, checks each entry and returns host:port strings, with 2181 for an
// entry that has no port. For example "zk1,zk2:2182" gives "zk1:2181" and "zk2:2182" when both
// resolve. The first bad entry fails the whole string.
Result<std::vector<std::string>> ParseServers(const std::string& connStr) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = connStr.find(',', start);
    std::string entry = connStr.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    std::string host, port;
    if (!entry.empty() && entry.front() == '[') {
      // "[fd00::1]:2181", as the host-address discovery takes it: the client library splits at
      // the last colon and resolves the rest as it stands, so it is given "fd00::1:2181".
      size_t close = entry.find(']');
      std::string_view rest = close == std::string::npos ? "" : std::string_view(entry).substr(close + 1);
      if (close == std::string::npos || (!rest.empty() && rest.front() != ':'))
        return Status::Error(fmt::format("address {}: missing ']' or port", cvlog::PeerText(entry)));
      host = entry.substr(1, close - 1);
      port = rest.empty() ? "2181" : std::string(rest.substr(1));
    } else {
      // Splits at the last colon; with no colon the whole entry is the host and the default port
      // applies.
      size_t colon = entry.rfind(':');
      host = colon == std::string::npos ? entry : entry.substr(0, colon);
      port = colon == std::string::npos ? "2181" : entry.substr(colon + 1);
    }
    int p = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    // from_chars must consume the whole port and yield 1 to 65535, so "21x" and "0" both fail.
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || p < 1 || p > 65535)
      return Status::Error(fmt::format("address {}: invalid port", cvlog::PeerText(entry)));
    // Every entry must resolve: the client library would skip a bad one without a word.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    // An empty host fails as not found without a lookup; the lookup's result list is only freed,
    // since only its success matters.
    int rc = host.empty() ? EAI_NONAME : ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (res) ::freeaddrinfo(res);
    if (rc != 0) return Status::Error(fmt::format("lookup {}: {}", cvlog::PeerText(host), ::gai_strerror(rc)));
    out.push_back(host + ":" + port);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// ---- the pool ----

ZkPool::ZkPool(ZkConnector connect, common::Clock& clock) : connect_(std::move(connect)), clock_(clock) {}

namespace {

// Builds the log form "[a b c]" from "a,b,c".
std::string ServerList(const std::string& connStr) {
  // Escaped before it is split, which leaves the commas: the cut bounds the whole list.
  const std::string text = cvlog::PeerText(connStr);
  std::string out = "[";
  size_t start = 0;
  for (bool first = true;; first = false) {
    size_t comma = text.find(',', start);
    if (!first) out += ' ';
    out += text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out + "]";
}

}  // namespace

Result<std::shared_ptr<ZkConn>> ZkPool::initZkConn(const std::string& connStr) {
  if (connStr.empty()) {
    cvlog::ERROR("connect zk server failed:connection string is empty");
    return Status::Error("connection string is empty");
  }
  std::string list = ServerList(connStr);
  auto servers = ParseServers(connStr);
  Result<std::unique_ptr<ZkSession>> session =
      servers.ok() ? connect_(servers.value(), milliseconds(3000)) : Result<std::unique_ptr<ZkSession>>(servers.status());
  if (!session.ok()) {
    cvlog::ERRORF("connect zk server[\"{}\"] failed:{}", list, session.status().message());
    return session.status();
  }
  std::unique_ptr<ZkSession> s = std::move(session).value();
  // The library reports no event per try, so each second spent connecting counts as one.
  for (int connecting = 0;;) {
    int state = s->State();
    if (state == StateConnected || state == StateHasSession) {
      auto conn = std::make_shared<ZkConn>(*this, std::move(s));
      std::lock_guard lock(mu_);
      // Replaces any earlier connection for the string under mu_; holders of the old one keep it
      // alive through their shared_ptr.
      conns_[connStr] = conn;
      return conn;
    }
    if (state == StateConnecting) {
      if (connecting == 9) {
        s.reset();
        cvlog::ERRORF("connect zk server:[\"{}\"] timeout 10s", list);
        return Status::Error(fmt::format("connect zk server[\"{}\"] timeout 10s", list));
      }
      auto before = clock_.Monotonic();
      s->WaitForChange(milliseconds(1000));
      // Honour a whole second per try even when the state moved between two tries.
      if (s->State() == StateConnecting) {
        auto spent = clock_.Monotonic() - before;
        if (spent < std::chrono::seconds(1)) clock_.SleepFor(std::stop_token(), std::chrono::seconds(1) - spent);
      }
      ++connecting;
      continue;
    }
    // Any other state drops the session, which closes the client handle.
    s.reset();
    if (state == StateDisconnected) {
      cvlog::ERRORF("connect zk server:[\"{}\"] failed, disconnected while connecting", list);
      return Status::Error(fmt::format("connect zk server[\"{}\"] failed", list));
    }
    std::string text = fmt::format("connect zk server:[\"{}\"] failed, state [\"{}\"]", list, ZkStateName(state));
    cvlog::ERROR(text);
    return Status::Error(text);
  }
}

Result<std::shared_ptr<ZkConn>> ZkPool::GetZkInstance(const std::string& connStr) {
  // A pooled connection counts as usable unless it reads disconnected, expired or unknown; a
  // connecting one is returned as it is.
  auto usable = [&]() -> std::shared_ptr<ZkConn> {
    std::lock_guard lock(mu_);
    auto it = conns_.find(connStr);
    if (it == conns_.end()) return nullptr;
    int state = it->second->State();
    if (state == StateDisconnected || state == StateExpired || state == StateUnknown) return nullptr;
    return it->second;
  };
  if (auto conn = usable()) return conn;
  // One mutex per connection string, created under mu_ and never removed, so two callers for the
  // same string open only one session while different strings open in parallel.
  std::shared_ptr<std::mutex> opening;
  {
    std::lock_guard lock(mu_);
    auto& m = opening_[connStr];
    if (!m) m = std::make_shared<std::mutex>();
    opening = m;
  }
  std::lock_guard one_at_a_time(*opening);
  // Another caller may have opened it while this one waited.
  if (auto conn = usable()) return conn;
  return initZkConn(connStr);
}

// Looks a connection up by identity; one that has been replaced in the pool no longer matches and
// fails.
Result<std::string> ZkPool::getConnstrByConn(const ZkConn* conn) {
  std::lock_guard lock(mu_);
  for (const auto& [key, c] : conns_)
    if (c.get() == conn) return key;
  return Status::Error("get connstr fail, conn is Invalid");
}

template <class R, class Op>
R ZkConn::WithReconnect(const std::string& path, Op op) {
  if (path.empty()) return Status::Error("Invalid Path");
  // Only a disconnected session goes through the pool again; any other state, expired included,
  // runs op on the current session.
  if (session_->State() != StateDisconnected) return op(*session_);
  auto key = pool_.getConnstrByConn(this);
  if (!key.ok()) return key.status();
  auto fresh = pool_.GetZkInstance(key.value());
  if (!fresh.ok()) return fresh.status();
  // The op runs on the new connection's session; this ZkConn keeps its own session unchanged.
  return op(*fresh.value()->session_);
}

Result<std::string> ZkConn::GetNode(const std::string& path) {
  return WithReconnect<Result<std::string>>(path, [&](ZkSession& s) { return s.Get(path); });
}

Result<std::vector<std::string>> ZkConn::ListChildren(const std::string& path) {
  return WithReconnect<Result<std::vector<std::string>>>(path, [&](ZkSession& s) { return s.Children(path); });
}

Result<std::vector<std::string>> ZkConn::GetChildrenWatcher(const std::string& path, std::shared_ptr<ZkWatch>* watch) {
  *watch = std::make_shared<ZkWatch>();
  return session_->ChildrenW(path, *watch);
}

ZkPool& ZkConnPool() {
  // Default-constructed once and never freed.
  static auto* p = new ZkPool();
  return *p;
}

}  // namespace agent::nameservice
