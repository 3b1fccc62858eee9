#include "http/server.h"

#include <execinfo.h>
#include <netdb.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "common/console.h"
#include "common/json.h"
#include "common/stop.h"
#include "common/task.h"
#include "log/logger.h"
#include "sys/sock_owner.h"

namespace agent::http {

namespace {

using Clock = std::chrono::steady_clock;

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
  common::ConsoleText(STDERR_FILENO, report);
}

// A socket's peer (getpeername) or own (getsockname) address, as the library reports it: numeric,
// IPv4 dotted.
template <class Get>
void SocketAddress(Get get, int fd, std::string& ip, int& port) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (get(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return;
  char host[NI_MAXHOST];
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&a), len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) == 0)
    ip = host;
  if (a.ss_family == AF_INET6) {
    port = ntohs(reinterpret_cast<const sockaddr_in6*>(&a)->sin6_port);
  } else if (a.ss_family == AF_INET) {
    port = ntohs(reinterpret_cast<const sockaddr_in*>(&a)->sin_port);
  }
}

// The bytes of request bodies that one listener's connections hold at once, in all and per peer
// address: what strangers can make the agent keep is bounded by it, not by the number of
// connections times the largest body.
class BodyBudget {
 public:
  BodyBudget(size_t total, size_t per_peer) : total_(total), per_peer_(per_peer) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // False, and nothing taken, when bytes more would pass the listener's or the peer's budget.
  bool Take(const std::string& peer, size_t bytes) {
    if (bytes == 0) return true;
    std::lock_guard lock(mu_);
    auto it = by_peer_.find(peer);
    const size_t mine = it == by_peer_.end() ? 0 : it->second;
    if (!FitsLocked(mine, bytes)) return false;
    held_ += bytes;
    if (it == by_peer_.end()) {
      by_peer_.emplace(peer, bytes);
    } else {
      it->second += bytes;
    }
    return true;
  }
  // Whether bytes more would pass neither budget now; nothing is taken.
  bool Fits(const std::string& peer, size_t bytes) {
    std::lock_guard lock(mu_);
    auto it = by_peer_.find(peer);
    return FitsLocked(it == by_peer_.end() ? 0 : it->second, bytes);
  }
  void Give(const std::string& peer, size_t bytes) {
    if (bytes == 0) return;
    std::lock_guard lock(mu_);
    held_ -= bytes;
    auto it = by_peer_.find(peer);
    if ((it->second -= bytes) == 0) by_peer_.erase(it);
  }

 private:
  bool FitsLocked(size_t mine, size_t bytes) const { return bytes <= total_ - held_ && bytes <= per_peer_ - mine; }

  const size_t total_, per_peer_;
  std::mutex mu_;
  size_t held_ = 0;                                  // guarded by mu_
  std::unordered_map<std::string, size_t> by_peer_;  // guarded by mu_; only peers that hold some
};

// What the body of the request being answered holds of its listener's budget: the bytes of it
// that have arrived. Given back when the request ends, however it ends, since its connection's
// task holds it on its stack.
class BodyHold {
 public:
  BodyHold() = default;
  ~BodyHold() { Release(); }
  BodyHold(const BodyHold&) = delete;
  BodyHold& operator=(const BodyHold&) = delete;

  // Begins a body from peer, holding nothing of budget yet, in place of what was held.
  void Start(BodyBudget& budget, const std::string& peer) {
    Release();
    budget_ = &budget;
    peer_ = peer;
  }
  // As a body grows: false, and no more held, when bytes more are not there.
  bool Grow(size_t bytes) {
    if (budget_ == nullptr || !budget_->Take(peer_, bytes)) return false;
    bytes_ += bytes;
    return true;
  }
  bool held() const { return budget_ != nullptr; }
  void Release() {
    if (budget_ != nullptr) budget_->Give(peer_, bytes_);
    budget_ = nullptr;
    bytes_ = 0;
  }

 private:
  BodyBudget* budget_ = nullptr;
  std::string peer_;
  size_t bytes_ = 0;
};

// What the connection tasks of one listener share with it; they hold it, so a connection that
// outlives Stop never sees it freed.
struct Core {
  explicit Core(const HttpLimits& l)
      : limits(l),
        bodies(l.body_budget, l.body_budget_per_peer),
        stop_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Core() {
    if (stop_fd >= 0) ::close(stop_fd);
  }
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Wakes every connection that waits for its client; they end.
  void StopConnections() const {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stop_fd, &one, sizeof one);
  }

  std::shared_ptr<const Router> router;
  ListenerKind kind = ListenerKind::kLoopback;
  const HttpLimits limits;
  BodyBudget bodies;
  std::atomic<size_t> open{0};  // connections with a task; raised only by the accepting task
  int stop_fd;                  // readable from Stop on, for good
};

// How a request is framed and whether its connection goes on, decided once from its head as the
// client sent it: the library's header map drops lines it cannot read and decodes values, so
// that its reading and a strict reader's (a proxy in front, a pipelining client) could differ
// on where this request ends and the next begins.
struct Framing {
  enum class Body { kNone, kLength, kChunked };
  Body body = Body::kNone;
  uint64_t length = 0;  // kLength; a length beyond every limit reads as the largest there is
  bool close = false;   // the connection ends with the answer
  bool http10 = false;  // an HTTP/1.0 request, kept only because it asked to be
};

bool IsControl(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Reads a field line byte by byte, as it comes: a name of token characters, the colon right
// after it, then a value without control bytes (a tab aside). A line that begins with a blank,
// the folding of an old value, is no field.
class FieldScan {
 public:
  void Feed(char c) {
    if (!ok_) return;
    if (!in_value_) {
      if (c == ':') {
        ok_ = name_ > 0;
        in_value_ = true;
      } else if (IsTokenChar(c)) {
        ++name_;
      } else {
        ok_ = false;
      }
    } else if (IsControl(c) && c != '\t') {
      ok_ = false;
    }
  }
  bool Field() const { return ok_ && in_value_; }

 private:
  bool ok_ = true;
  bool in_value_ = false;
  size_t name_ = 0;
};

// The elements of a comma list, blanks around them dropped; empty ones are kept, for the
// callers that refuse them.
std::vector<std::string_view> ListElements(std::string_view list) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t comma = list.find(',');
    out.push_back(TrimBlanks(list.substr(0, comma)));
    if (comma == std::string_view::npos) return out;
    list.remove_prefix(comma + 1);
  }
}

// Checks the head of a request as it was sent, from its request line to the empty line that
// ends it, and works out its framing. What a strict reader would refuse is refused (nullopt):
// a line not ended by CRLF, one that begins with a blank, a request line that is not three
// parts or holds a control byte, a field line that is no field, a length that is not digits or
// two lengths that differ, a transfer coding other than one chunked, both a length and a
// coding, a coding on an HTTP/1.0 request. `forward` gets the head that the library is to
// parse: the same lines without Range, which no route answers and which the library would
// match against a pattern whose cost grows with the header.
std::optional<Framing> CheckHead(std::string_view head, std::string& forward) {
  forward.clear();
  forward.reserve(head.size());
  Framing f;
  std::string_view length;  // the first length named, leading zeros dropped
  bool has_length = false, has_coding = false, chunked = false, keep_alive = false;
  size_t codings = 0;
  for (bool first = true; !head.empty(); first = false) {
    size_t lf = head.find('\n');
    if (lf == std::string_view::npos || lf == 0 || head[lf - 1] != '\r') return std::nullopt;
    const std::string_view whole = head.substr(0, lf + 1);
    const std::string_view line = head.substr(0, lf - 1);
    head.remove_prefix(lf + 1);
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) return std::nullopt;
    if (first) {
      // Method, target and version, one blank between each, and no control byte: the library
      // would take a line of some other shape, read as a reader in front of it may not.
      if (std::any_of(line.begin(), line.end(), IsControl)) return std::nullopt;
      const size_t blank1 = line.find(' '), blank2 = line.rfind(' ');
      if (blank1 == std::string_view::npos || blank1 == 0 || blank2 == line.size() - 1 ||
          line.find(' ', blank1 + 1) != blank2)
        return std::nullopt;
      f.http10 = line.substr(blank2 + 1) == "HTTP/1.0";
      forward += whole;
      continue;
    }
    if (line.empty()) {  // the end of the head
      forward += whole;
      break;
    }
    FieldScan scan;
    for (char c : line) scan.Feed(c);
    if (!scan.Field()) return std::nullopt;
    const size_t colon = line.find(':');
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = TrimBlanks(line.substr(colon + 1));
    if (common::EqualFoldAscii(name, "Range")) continue;
    forward += whole;
    if (common::EqualFoldAscii(name, "Content-Length")) {
      has_length = true;
      for (std::string_view v : ListElements(value)) {
        // A length is digits: "abc" would be read as 0 and "-1" as the largest length there is.
        if (v.empty() || std::any_of(v.begin(), v.end(), [](char c) { return c < '0' || c > '9'; }))
          return std::nullopt;
        while (v.size() > 1 && v.front() == '0') v.remove_prefix(1);
        if (length.empty()) length = v;
        // Repeated values name one length; two lengths leave the rest of the body to be taken
        // for a request by whoever read the other.
        if (v != length) return std::nullopt;
      }
    } else if (common::EqualFoldAscii(name, "Transfer-Encoding")) {
      has_coding = true;
      for (std::string_view v : ListElements(value)) {
        ++codings;
        chunked = common::EqualFoldAscii(v, "chunked");
      }
    } else if (common::EqualFoldAscii(name, "Connection")) {
      for (std::string_view v : ListElements(value)) {
        if (common::EqualFoldAscii(v, "close")) f.close = true;
        if (common::EqualFoldAscii(v, "keep-alive")) keep_alive = true;
      }
    }
  }
  if (has_coding) {
    if (has_length || codings != 1 || !chunked || f.http10) return std::nullopt;
    f.body = Framing::Body::kChunked;
  } else if (has_length) {
    f.body = Framing::Body::kLength;
    // More digits than any length has: beyond every limit.
    f.length = length.size() > 19 ? UINT64_MAX : std::stoull(std::string(length));
  }
  if (f.http10 && !keep_alive) f.close = true;
  return f;
}

class ConnStream;

// The state of the connection served on this task, for handlers that must end it or read from it.
struct Connection {
  ConnStream* stream = nullptr;
  Framing framing;           // of the request now being answered, read from its raw head
  bool close_after = false;  // after the answer now being made
  bool taken = false;        // the request now being answered reached our handler
  BodyHold body;             // of the request now being answered, while its body is kept
};
thread_local Connection* t_connection = nullptr;

void CloseAfterAnswer() {
  if (t_connection != nullptr) t_connection->close_after = true;
}

// Set on the accepting task while it hands the library a connection that gets no service.
thread_local bool t_refuse = false;
// Set on the accepting task while it shows the library a new connection only for its peer to be
// judged; t_turned_away tells that the peer was answered and its connection closed.
thread_local bool t_screen = false;
thread_local bool t_turned_away = false;

// One connection's socket as the library reads and writes it. Every wait is a blocking poll for
// the socket (and the listener's stop) with a deadline, so an idle connection costs nothing
// while it waits: one deadline covers the whole head and body of a request, another each piece
// of an answer. Reads are buffered. A request's head is read here first, within its limit, and
// checked; the library then parses the head it is handed, from memory.
class ConnStream final : public httplib::Stream {
 public:
  ConnStream(int fd, int stop_fd, const HttpLimits& limits) : fd_(fd), stop_fd_(stop_fd), limits_(limits) {}

  bool is_readable() const override {
    return replay_pos_ < replay_.size() || pos_ < len_ || Wait(POLLIN, read_until_, true) == Waited::kReady;
  }
  bool is_writable() const override { return !broken_; }

  ssize_t read(char* ptr, size_t size) override {
    if (broken_) return -1;
    if (replay_pos_ < replay_.size()) {
      size_t n = std::min(size, replay_.size() - replay_pos_);
      std::memcpy(ptr, replay_.data() + replay_pos_, n);
      replay_pos_ += n;
      return static_cast<ssize_t>(n);
    }
    if (pos_ == len_) {
      ssize_t n = Fill();
      if (n <= 0) return n;
    }
    size_t n = std::min(size, len_ - pos_);
    std::memcpy(ptr, buf_.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  // All of it or nothing: the library takes a short write for a complete one.
  ssize_t write(const char* ptr, size_t size) override {
    if (broken_) return -1;
    const auto until = Clock::now() + limits_.write;
    size_t done = 0;
    while (done < size) {
      ssize_t n = ::send(fd_, ptr + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && Wait(POLLOUT, until, false) == Waited::kReady)
        continue;
      broken_ = true;
      return -1;
    }
    return static_cast<ssize_t>(size);
  }
  using httplib::Stream::write;

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    SocketAddress(::getpeername, fd_, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    SocketAddress(::getsockname, fd_, ip, port);
  }
  socket_t socket() const override { return fd_; }

  // Waits until the next request begins to arrive, the client leaves, or `until`; false when
  // the wait ran out or the listener stopped.
  bool AwaitRequest(Clock::time_point until) const {
    return pos_ < len_ || Wait(POLLIN, until, true) == Waited::kReady;
  }
  // Waits until the client hangs up (or the socket fails), the listener stops, or `until`;
  // false when the wait ran out. What the client sends meanwhile is left unread.
  bool AwaitHangUp(Clock::time_point until) const { return Wait(POLLRDHUP, until, true) != Waited::kTimeout; }
  // A request begins: its head and body must have arrived by read_until.
  void BeginRequest(Clock::time_point read_until) {
    read_until_ = read_until;
    replay_.clear();
    replay_pos_ = 0;
  }
  // Reads the request's head as sent, up to and with the first empty line (a bare LF ends a
  // line here too, for the check to refuse), within the head limit: false when the connection
  // ended first, or the head was too long and answered 431.
  bool ReadHead(std::string& head) {
    head.clear();
    size_t line = 0;  // where the line being read begins
    for (;;) {
      if (broken_) return false;
      if (pos_ == len_ && Fill() <= 0) return false;
      const char* from = buf_.data() + pos_;
      const char* lf = static_cast<const char*>(std::memchr(from, '\n', len_ - pos_));
      const size_t take = lf != nullptr ? static_cast<size_t>(lf - from) + 1 : len_ - pos_;
      if (take > limits_.max_head - head.size()) {
        RefuseHead();
        return false;
      }
      head.append(from, take);
      pos_ += take;
      if (lf == nullptr) continue;
      const size_t end = head.size() - 1 - (head.size() - line >= 2 && head[head.size() - 2] == '\r');
      if (end == line) return true;
      line = head.size();
    }
  }
  // What the library reads next, before anything more of the socket: the head it is to parse.
  void Replay(std::string head) {
    replay_ = std::move(head);
    replay_pos_ = 0;
  }
  // The answer to a head that cannot be taken; the connection can carry nothing more.
  void RefuseMalformed() {
    static const std::string answer = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    write(answer.data(), answer.size());
    broken_ = true;
  }
  // A wait ran out, the listener stopped, the socket failed or the head was too long: the
  // connection can carry nothing more.
  bool broken() const { return broken_; }

 private:
  enum class Waited { kReady, kTimeout, kStopped };

  Waited Wait(short events, Clock::time_point until, bool watch_stop) const {
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return Waited::kTimeout;
      pollfd fds[2] = {{fd_, events, 0}, {stop_fd_, POLLIN, 0}};
      int n = ::poll(fds, watch_stop ? 2 : 1, static_cast<int>(std::min<int64_t>(left, INT_MAX)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Waited::kReady;  // the call that follows meets the fault
      if (n == 0) continue;
      if (watch_stop && fds[1].revents != 0) return Waited::kStopped;
      if (fds[0].revents != 0) return Waited::kReady;  // data, or a hang-up the call reports
    }
  }

  // Refills the empty buffer from the socket: what Receive returned.
  ssize_t Fill() {
    ssize_t n = Receive(buf_.data(), buf_.size());
    if (n > 0) {
      pos_ = 0;
      len_ = static_cast<size_t>(n);
    }
    return n;
  }

  ssize_t Receive(char* into, size_t size) {
    for (;;) {
      ssize_t n = ::recv(fd_, into, size, MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if ((errno != EAGAIN && errno != EWOULDBLOCK) || Wait(POLLIN, read_until_, true) != Waited::kReady) {
        broken_ = true;
        return -1;
      }
    }
  }

  void RefuseHead() {
    static const std::string answer = [] {
      const std::string_view text = "431 Request Header Fields Too Large";
      return fmt::format("HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\nContent-Type: {}\r\n"
                         "Content-Length: {}\r\n\r\n{}",
                         kTextType, text.size(), text);
    }();
    write(answer.data(), answer.size());
    broken_ = true;
  }

  const int fd_;
  const int stop_fd_;
  const HttpLimits& limits_;
  Clock::time_point read_until_;
  bool broken_ = false;
  std::string replay_;
  size_t replay_pos_ = 0;
  std::array<char, 16 * 1024> buf_;
  size_t pos_ = 0, len_ = 0;
};

// Answers without reading the body, and ends the connection: what the client sends next is
// the body nobody read.
void RefuseBody(httplib::Response& out, int status, std::string_view text) {
  out.status = status;
  if (!text.empty()) {
    out.set_header("Content-Type", std::string(kTextType));
    out.body = std::string(text);
  }
  CloseAfterAnswer();
}

// What the framing of a chunked body may add to its data: its size lines, their extensions and
// its trailers. Clients cut a body into chunks of kilobytes, each framed by some ten bytes.
size_t FramingAllowance(size_t limit) { return 64 * 1024 + limit / 64; }

enum class BodyRead { kOk, kTooLarge, kOverBudget, kBroken };

bool ReadFull(httplib::Stream& strm, char* into, size_t n) {
  while (n > 0) {
    ssize_t got = strm.read(into, n);
    if (got <= 0) return false;
    into += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// Appends the next n bytes of the connection to body as they arrive, each piece taken from hold
// before it is kept: kOverBudget, and nothing more read, when a piece would pass what hold can
// take; kBroken when the connection fails first. So a client holds what it sent, whatever
// length it announced. `whole`, when not 0, is the length body will end with: its room grows
// as bytes come, doubling, and straight to the whole once past half of it, so that the room
// stays within a few times what came and no copy holds more than half the body beside it.
BodyRead AppendArriving(httplib::Stream& strm, size_t n, BodyHold& hold, std::string& body, size_t whole) {
  char buf[16 * 1024];
  while (n > 0) {
    const ssize_t got = strm.read(buf, std::min(n, sizeof buf));
    if (got <= 0) return BodyRead::kBroken;
    const auto k = static_cast<size_t>(got);
    if (!hold.Grow(k)) return BodyRead::kOverBudget;
    if (whole != 0 && body.capacity() - body.size() < k) {
      const size_t next = std::max(body.size() + k, 2 * body.capacity());
      body.reserve(next > whole / 2 ? whole : next);
    }
    body.append(buf, k);
    n -= k;
  }
  return BodyRead::kOk;
}

// Reads a chunked body into body: its data within limit (kTooLarge past it, before the chunk
// that would pass it is read) and within what hold can take (kOverBudget, likewise), its
// framing within the allowance and exact, with CRLF after every line and every chunk (kBroken
// otherwise), since whatever follows the body is taken for the next request. Extensions are
// read and dropped, and so are trailers, each of which must be a field: a line that is none may
// be the next request, which a reader that took it for a trailer would swallow.
BodyRead ReadChunkedBody(httplib::Stream& strm, size_t limit, BodyHold& hold, std::string& body) {
  size_t allowance = FramingAllowance(limit);
  // A line of framing without its CRLF. Only its first bytes are kept, all that a size line
  // needs; `cut` tells that there were more.
  constexpr size_t kKept = 64;
  std::string line;
  bool cut = false;
  FieldScan field;  // of the whole line, however long
  auto nextLine = [&] {
    line.clear();
    cut = false;
    field = FieldScan();
    for (char prev = '\0';;) {
      char c;
      if (allowance == 0 || strm.read(&c, 1) != 1) return false;
      --allowance;
      if (c == '\n') {
        if (prev != '\r') return false;
        if (!cut) line.pop_back();
        return true;
      }
      // A CR is part of the line only when no LF follows it.
      if (prev == '\r') field.Feed('\r');
      if (c != '\r') field.Feed(c);
      if (line.size() < kKept) {
        line += c;
      } else {
        cut = true;
      }
      prev = c;
    }
  };
  // Hexadecimal digits, then nothing or an extension after optional blanks.
  auto chunkSize = [&](uint64_t& size) {
    size = 0;
    size_t i = 0;
    for (; i < line.size() && HexValue(line[i]) >= 0; ++i) {
      if (i == 16) return false;
      size = size * 16 + static_cast<uint64_t>(HexValue(line[i]));
    }
    if (i == 0) return false;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    return i < line.size() ? line[i] == ';' : !cut;
  };
  for (;;) {
    uint64_t size = 0;
    if (!nextLine() || !chunkSize(size)) return BodyRead::kBroken;
    if (size == 0) break;
    if (size > limit - body.size()) return BodyRead::kTooLarge;
    if (BodyRead r = AppendArriving(strm, static_cast<size_t>(size), hold, body, 0); r != BodyRead::kOk) return r;
    char crlf[2];
    if (allowance < 2 || !ReadFull(strm, crlf, 2) || crlf[0] != '\r' || crlf[1] != '\n') return BodyRead::kBroken;
    allowance -= 2;
  }
  for (;;) {  // trailer fields, up to the empty line
    if (!nextLine()) return BodyRead::kBroken;
    if (line.empty() && !cut) return BodyRead::kOk;
    if (!field.Field()) return BodyRead::kBroken;
  }
}

// A body announced longer than the limit is refused before any of it is read.
bool Refused(const Framing& f, size_t limit) { return f.body == Framing::Body::kLength && f.length > limit; }

// Bodies are read only for the methods that carry one and that some route serves.
bool ReadsBody(const Core& core, const std::string& method) {
  return (method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE") &&
         core.router->Serves(method);
}

// The server of one listener: the library's parsing and answers on our connection loop.
class ConnServer final : public httplib::Server {
 public:
  explicit ConnServer(Core& core) : core_(core) {}

  // Serves (or screens, or refuses) a connection that the listener accepted, and closes it.
  void Handle(int sock) { process_and_close_socket(sock); }

 private:
  bool process_and_close_socket(socket_t sock) override {
    if (t_screen) {
      std::string peer;
      int port = 0;
      SocketAddress(::getpeername, sock, peer, port);
      if (core_.router->Admits(peer)) return true;  // kept, for a task of its own
      TurnAway(sock);
      t_turned_away = true;
      return false;
    }
    bool ok = !t_refuse && Serve(sock);
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
  }

  // A peer that is not served gets the 404 of an unrouted path and nothing else: not a byte of
  // what it sends is read, and its connection ends here, so that it holds neither memory nor a
  // place among the listener's connections. The answer fits the new socket's empty buffer.
  static void TurnAway(int sock) {
    static const std::string answer =
        fmt::format("HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: {}\r\n"
                    "Content-Type: text/plain\r\n\r\n{}",
                    kNotFoundText.size(), kNotFoundText);
    [[maybe_unused]] ssize_t n = ::send(sock, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
  }

  bool Serve(int sock) {
    const HttpLimits& limits = core_.limits;
    ConnStream strm(sock, core_.stop_fd, limits);
    Connection conn;
    conn.stream = &strm;
    t_connection = &conn;
    auto read_until = Clock::now() + limits.request_read;
    bool ok = true;
    std::string head, forward;
    for (bool first = true;; first = false) {
      if (!first) {
        if (!strm.AwaitRequest(Clock::now() + limits.idle)) break;
        read_until = Clock::now() + limits.request_read;
      }
      strm.BeginRequest(read_until);
      conn.taken = false;
      conn.close_after = false;
      if (!strm.ReadHead(head)) break;
      std::optional<Framing> framing = CheckHead(head, forward);
      if (!framing) {
        strm.RefuseMalformed();
        break;
      }
      conn.framing = *framing;
      strm.Replay(std::move(forward));
      // Whether the connection goes on is ours to decide, from the head as it was sent.
      bool library_closed = false;
      ok = process_request(strm, /*close_connection=*/false, library_closed, [&](httplib::Request& req) {
        // The body's budget is taken as its bytes arrive, not at its announced length, which
        // costs a client nothing to send. A client that waits to be invited is invited only when
        // that length fits what is left now, and is otherwise refused unsent.
        const bool reads = ReadsBody(core_, req.method) && !Refused(conn.framing, limits.max_body);
        const size_t announced =
            conn.framing.body == Framing::Body::kLength ? static_cast<size_t>(conn.framing.length) : 0;
        const bool asks = !conn.framing.http10 && req.get_header_value("Expect") == "100-continue";
        const bool held = reads && (!asks || core_.bodies.Fits(req.remote_addr, announced));
        if (held) conn.body.Start(core_.bodies, req.remote_addr);
        // A body that will not be read, or will be refused, must not be invited; an HTTP/1.0
        // client is sent no interim answer at all.
        if (!held || conn.framing.http10) req.headers.erase("Expect");
      });
      // The library's request, and the body with it, is gone.
      conn.body.Release();
      // A request that never reached our handler was answered by the library on its own, as one
      // it could not parse: where it ends, and so where the next one begins, is unknown.
      if (!ok || !conn.taken || conn.close_after || strm.broken()) break;
    }
    t_connection = nullptr;
    return ok;
  }

  Core& core_;
};

// A task per connection, since a fixed pool would be starved by idle keep-alive clients, but at
// most the listener's cap of them: a connection beyond it is closed on the accepting task at
// once, as is one for which no thread can be had.
class ConnectionQueue : public httplib::TaskQueue {
 public:
  explicit ConnectionQueue(std::weak_ptr<Core> core) : core_(std::move(core)) {}

  void enqueue(std::function<void()> fn) override {
    std::shared_ptr<Core> core = core_.lock();
    if (!core) return Refuse(fn);
    // Peers the router does not serve are turned away here, before the cap counts them.
    if (core->router->HasAdmission() && TurnedAway(fn)) return;
    if (core->open.load() >= core->limits.max_connections) return Refuse(fn);
    core->open.fetch_add(1);
    const bool started = common::Go("http-conn", [fn, core](std::stop_token) {
      fn();
      core->open.fetch_sub(1);
    });
    if (!started) {
      core->open.fetch_sub(1);
      Refuse(fn);
    }
  }
  void shutdown() override {}

 private:
  static void Refuse(const std::function<void()>& fn) {
    t_refuse = true;
    fn();
    t_refuse = false;
  }
  // Shows fn's connection to the server for its peer to be judged; true when it was answered
  // and closed.
  static bool TurnedAway(const std::function<void()>& fn) {
    t_screen = true;
    t_turned_away = false;
    fn();
    t_screen = false;
    return t_turned_away;
  }

  std::weak_ptr<Core> core_;
};

// After the stop's steps: a listener fails once the queue holds points.
[[noreturn]] void DefaultExit(int status) { common::Exit(status); }

}  // namespace

// ---- Request ----

const std::string& Request::method() const { return raw_.method; }
const std::string& Request::path() const { return raw_.path; }
const std::string& Request::target() const { return raw_.target; }
const std::string& Request::body() const { return raw_.body; }
std::string Request::TakeBody() const { return std::exchange(const_cast<httplib::Request&>(raw_).body, {}); }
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

common::Result<uint32_t> Request::CallerUid() const {
  if (t_connection == nullptr || t_connection->stream == nullptr)
    return common::Status::Error("no connection to ask about");
  const int fd = t_connection->stream->socket();
  sockaddr_storage ours{}, theirs{};
  socklen_t len = sizeof ours;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &len) != 0)
    return common::Status::Error(std::system_category().message(errno));
  len = sizeof theirs;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &len) != 0)
    return common::Status::Error(std::system_category().message(errno));
  // The client's socket: its own end is our peer.
  return sys::TcpSocketOwner(theirs, ours);
}

bool Request::AwaitHangUp(std::chrono::milliseconds timeout) const {
  if (t_connection == nullptr || t_connection->stream == nullptr) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  return t_connection->stream->AwaitHangUp(Clock::now() + timeout);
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

bool Router::Serves(const std::string& method) const {
  auto it = index_.lower_bound(std::make_pair(method, std::string()));
  return it != index_.end() && it->first.first == method;
}

const Route* Router::Find(const std::string& method, const std::string& path, ListenerKind listener) const {
  auto it = index_.find(std::make_pair(method, path));
  if (it == index_.end()) return nullptr;
  const Route& r = routes_[it->second];
  if (r.loopback_only && listener != ListenerKind::kLoopback) return nullptr;
  return &r;
}

namespace {

// Root and the agent's own user may call the privileged routes; a caller whose uid the kernel
// cannot tell may not.
bool CallerMayUse(const Request& req, const Route& route) {
  common::Result<uint32_t> uid = req.CallerUid();
  if (uid.ok() && (uid.value() == 0 || uid.value() == ::geteuid())) return true;
  if (uid.ok()) {
    cvlog::WARNF("[http][router] {} refused to uid {}: neither root nor the agent's user", route.path, uid.value());
  } else {
    cvlog::WARNF("[http][router] {} refused: the caller's uid is unknown: {}", route.path, uid.status().message());
  }
  return false;
}

}  // namespace

void Router::Serve(const Request& req, Response& res) const {
  const bool admitted = Admits(req.remote_addr());
  const Route* route = admitted ? Find(req.method(), req.path(), req.listener()) : nullptr;
  const Route* redirect = nullptr;
  std::string other;
  if (admitted && route == nullptr) {
    const std::string& p = req.path();
    other = p.size() > 1 && p.back() == '/' ? p.substr(0, p.size() - 1) : p + "/";
    redirect = Find(req.method(), other, req.listener());
  }
  if (const Route* wanted = route != nullptr ? route : redirect;
      wanted != nullptr && wanted->privileged && !CallerMayUse(req, *wanted)) {
    route = redirect = nullptr;
  }
  if (route == nullptr) {
    if (redirect != nullptr) {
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

HttpLimits DefaultLimits(ListenerKind kind) {
  HttpLimits l;
  if (kind == ListenerKind::kLoopback) {
    l.max_body = kLoopbackBodyLimit;
    l.body_budget = l.body_budget_per_peer = kLoopbackBodyBudget;
  }
  return l;
}

struct HttpListener::State : Core {
  explicit State(const HttpLimits& l) : Core(l) {}
  ConnServer server{*this};
  int sock = -1;  // the listening socket, which the listener closes
};

namespace {

// Answers req from the route table; the library's request is its own, not const.
void ServeRoute(const Core& core, httplib::Request& req, httplib::Response& out) {
  // Without it the library would compress the answer on its own.
  Stash(req, "Accept-Encoding");
  Request r(req, core.kind);
  Response res;
  core.router->Serve(r, res);
  out.status = res.status;
  for (auto& [k, v] : res.headers) out.set_header(k.c_str(), v);
  if (!res.content_type.empty()) out.set_header("Content-Type", res.content_type);
  out.body = std::move(res.body);
}

// Reads the body as its head allows, within the listener's limit, then answers from the table.
void ServeWithBody(const Core& core, const Framing& framing, httplib::Request& req, httplib::Response& out) {
  const size_t limit = core.limits.max_body;
  if (Refused(framing, limit)) return RefuseBody(out, 413, kBodyTooLargeText);
  // Begun as the head was read, unless the body was not to be invited; held until the request
  // is answered and its body freed.
  BodyHold& hold = t_connection->body;
  if (!hold.held()) return RefuseBody(out, 503, kBodyBudgetText);
  if (framing.body != Framing::Body::kNone) {
    httplib::Stream& strm = *t_connection->stream;
    BodyRead read = BodyRead::kOk;
    if (framing.body == Framing::Body::kLength) {
      const auto length = static_cast<size_t>(framing.length);
      read = AppendArriving(strm, length, hold, req.body, length);
    } else {
      read = ReadChunkedBody(strm, limit, hold, req.body);
    }
    if (read == BodyRead::kTooLarge) return RefuseBody(out, 413, kBodyTooLargeText);
    if (read == BodyRead::kOverBudget) return RefuseBody(out, 503, kBodyBudgetText);
    if (read == BodyRead::kBroken) return RefuseBody(out, 400, "");
  }
  ServeRoute(core, req, out);
}

// Every request whose head the library parsed. The library reads no body and matches no route
// (its catch-all would be a regular expression that recurses once per byte of the path): the
// body is read here, only for the methods that carry one and that some route serves, and the
// route is a lookup in the table.
void Answer(const Core& core, httplib::Request& req, httplib::Response& out) {
  if (t_connection == nullptr || t_connection->stream == nullptr) return RefuseBody(out, 400, "");
  const Framing& framing = t_connection->framing;
  if (framing.close) CloseAfterAnswer();
  if (ReadsBody(core, req.method)) return ServeWithBody(core, framing, req, out);
  // No body of the other methods is read: one that came all the same must not be taken for the
  // next request, so the connection ends with this answer.
  if (framing.body != Framing::Body::kNone && !(framing.body == Framing::Body::kLength && framing.length == 0))
    CloseAfterAnswer();
  ServeRoute(core, req, out);
}

}  // namespace

HttpListener::HttpListener(std::shared_ptr<State> state, int port, std::string address)
    : state_(std::move(state)), port_(port), address_(std::move(address)) {}

common::Result<std::unique_ptr<HttpListener>> HttpListener::Bind(const std::string& host, int port,
                                                                 ListenerKind kind,
                                                                 std::shared_ptr<const Router> router) {
  return Bind(host, port, kind, std::move(router), DefaultLimits(kind));
}

common::Result<std::unique_ptr<HttpListener>> HttpListener::Bind(const std::string& host, int port,
                                                                 ListenerKind kind,
                                                                 std::shared_ptr<const Router> router,
                                                                 const HttpLimits& limits) {
  auto state = std::make_shared<State>(limits);
  if (state->stop_fd < 0) {
    return common::Status::Error(
        fmt::format("listen tcp {}:{}: {}", host, port, std::system_category().message(errno)));
  }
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
  // The connection loop and its time limits are ours (ConnServer); the library's keep-alive
  // count and time-outs only show in a header that is dropped below.
  s.set_keep_alive_max_count(std::numeric_limits<size_t>::max());

  // The library parses the head and writes the answer; all else is ours (Answer).
  s.set_pre_routing_handler([raw](const httplib::Request& creq, httplib::Response& out) {
    if (t_connection != nullptr) t_connection->taken = true;
    Answer(*raw, const_cast<httplib::Request&>(creq), out);  // the library's own, non-const request
    return httplib::Server::HandlerResponse::Handled;
  });
  // A fault outside the handlers leaves the request half read, perhaps: the connection ends.
  s.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr) {
    ReportFault(req, "exception outside a handler");
    res.status = 500;
    res.body.clear();
    res.headers.clear();
    res.set_header("Connection", "close");
    CloseAfterAnswer();
  });
  // The library's keep-alive terms are its own business; Range answers are off. Whether the
  // connection goes on was decided for this request (Answer), and the answer says so once.
  s.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    res.headers.erase("Keep-Alive");
    res.headers.erase("Accept-Ranges");
    if (t_connection == nullptr) return;
    // The library's own answer to a request it could not parse: the connection ends with it.
    if (!t_connection->taken) CloseAfterAnswer();
    res.headers.erase("Connection");
    if (t_connection->close_after) {
      res.set_header("Connection", "close");
    } else if (t_connection->framing.http10) {
      res.set_header("Connection", "keep-alive");
    }
  });

  errno = 0;
  int bound = port == 0 ? s.bind_to_any_port(host) : (s.bind_to_port(host, port) ? port : -1);
  if (bound < 0) {
    int err = errno;
    std::string reason = err != 0 ? std::system_category().message(err) : std::string("cannot listen");
    return common::Status::Error(fmt::format("listen tcp {}:{}: {}", host, port, reason));
  }
  // The library listens with a backlog of 5, which drops the connections of a burst of clients
  // for a second; listening again only changes the backlog. Non-blocking, so that a connection
  // gone between the wait and the accept cannot hold the accepting task from its stop.
  ::listen(raw->sock, SOMAXCONN);
  ::fcntl(raw->sock, F_SETFL, ::fcntl(raw->sock, F_GETFL) | O_NONBLOCK);
  return std::unique_ptr<HttpListener>(new HttpListener(std::move(state), bound, fmt::format("{}:{}", host, bound)));
}

HttpListener::~HttpListener() {
  Stop();
  // The socket is ours: the library closes it only from an accept loop of its own, never run.
  if (state_->sock >= 0) ::close(state_->sock);
  state_->sock = -1;
}

namespace {

// Errors of one connection that accept reports in place of it (a network error on it, a peer
// gone before it was taken); the next one may be fine.
bool AcceptRetriesAtOnce(int err) {
  switch (err) {
    case EINTR:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// The process or the system is short of descriptors or memory: accepting works again once some
// are given back, which no retry at once brings about.
bool AcceptWaitsForResources(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

constexpr auto kFirstAcceptPause = std::chrono::milliseconds(1);
constexpr auto kLongestAcceptPause = std::chrono::milliseconds(100);

}  // namespace

// The accepting is ours, not the library's, whose loop tries again every millisecond for as long
// as descriptors are short. Connections are accepted close-on-exec: nothing the agent starts may
// inherit a client.
common::Status HttpListener::Serve() {
  ConnectionQueue queue(std::static_pointer_cast<Core>(state_));
  const int sock = state_->sock, stop = state_->stop_fd;
  std::chrono::milliseconds pause{0};
  for (;;) {
    pollfd fds[2] = {{sock, POLLIN, 0}, {stop, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (fds[1].revents != 0) return common::Status::Ok();
    int fd = n < 0 ? -1 : ::accept4(sock, nullptr, nullptr, SOCK_CLOEXEC);
    int err = errno;
    if (fd >= 0) {
      pause = std::chrono::milliseconds(0);
      queue.enqueue([state = state_, fd] { state->server.Handle(fd); });
      continue;
    }
    if (n >= 0 && AcceptRetriesAtOnce(err)) continue;
    if (n >= 0 && AcceptWaitsForResources(err)) {
      pause = pause.count() == 0 ? kFirstAcceptPause : std::min(pause * 2, kLongestAcceptPause);
      pollfd stopped{stop, POLLIN, 0};
      if (::poll(&stopped, 1, static_cast<int>(pause.count())) > 0) return common::Status::Ok();
      continue;
    }
    return common::Status::Error(fmt::format("accept tcp {}: {}", address_, std::system_category().message(err)));
  }
}

void HttpListener::Stop() { state_->StopConnections(); }

// ---- StartHttp ----

namespace {

// Binds and serves until stop; ok only when stopped.
common::Status ListenAndServe(const std::string& host, int port, ListenerKind kind,
                              const std::shared_ptr<const Router>& router, const HttpLimits& limits,
                              std::stop_token stop) {
  auto l = HttpListener::Bind(host, port, kind, router, limits);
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
  // An agent whose ip is the loopback address would bind that address twice and end: the one
  // loopback listener serves it.
  common::Task host;
  if (ip != env.loopback) {
    host = common::Task("StartHttp-host", [&](std::stop_token hs) {
      common::Status st = ListenAndServe(ip, port, ListenerKind::kHost, router, env.host_limits, hs);
      if (!st.ok()) fail(st);
    });
  }
  common::Task relay;
  if (env.relay) {
    relay = common::Task("StartHttp-relay", [&](std::stop_token rs) {
      common::Status st = env.relay(rs);
      if (!st.ok() && !rs.stop_requested())
        cvlog::ERRORF("[http][StartHttp] listen address: {} for BareMetal failed, err: {}", hostAddr, st.message());
    });
  }

  common::Status st = ListenAndServe(env.loopback, port, ListenerKind::kLoopback, router, env.loopback_limits, stop);
  if (!st.ok()) fail(st);
  // Only tests get here: stop was requested, or a failure's exit returned.
}

}  // namespace agent::http
