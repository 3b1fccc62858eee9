/*
 * Loads the agent's JSON configuration file into GlobalConfig and keeps it in a ConfigHolder.
 * ReadConfigText bounds and reads the file. ParseConfig parses it, decodes it member by member
 * through each struct's Visit, then checks ranges. The holder hands out immutable shared snapshots
 * and replaces them copy-on-write under mu_, while reload_mu_ keeps whole reloads from
 * interleaving. TryReload rereads the installed path and restarts the logger from the new log
 * section.
 */
#include "config/config.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <type_traits>

#include "common/console.h"
#include "common/file.h"
#include "common/json.h"
#include "common/stop.h"
#include "log/logger.h"

namespace agent::config {

using common::JsonValue;
using common::Result;
using common::Status;

namespace {

// Lets the generic Member and Value overloads exclude optionals, so std::optional reaches its own
// overload.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Maps a JSON document onto the configuration structs, stopping at the first mismatch.
class Decoder {
 public:
  // The first failure; Mismatch never overwrites it, so callers see the earliest bad field.
  Status err;

  template <class S>
  void Struct(const JsonValue& v, S& s, const std::string& at) {
    // A null object leaves the struct's defaults in place.
    if (v.type == JsonValue::Type::Null) return;
    if (v.type != JsonValue::Type::Object) return Mismatch(v, at, "object");
    std::vector<std::string_view> names;
    // The first visit collects member names in Visit order, so a matched key's index names the
    // member to fill.
    s.Visit([&](const char* key, auto&, int = 0) { names.emplace_back(key); });
    for (const auto& [key, value] : v.object) {
      int idx = common::MatchKey(key, names);
      // Keys that match no member are ignored rather than refused.
      if (idx < 0) continue;
      int i = 0;
      // The second visit counts members in the same order and decodes only the one at idx; nested
      // paths become "a.b".
      s.Visit([&, &value = value](const char* name, auto& member, int = 0) {
        if (i++ == idx) Member(value, member, at.empty() ? std::string(name) : at + "." + name);
      });
      // Decoding stops at the first mismatch.
      if (!err.ok()) return;
    }
  }

 private:
  // Names the key and the JSON kind only: the value may be the upload token, and the text goes to
  // standard error and from there into service logs.
  void Mismatch(const JsonValue& v, const std::string& at, std::string_view type) {
    if (!err.ok()) return;
    err = Status::Error(
        fmt::format("json: cannot unmarshal {} into field {} of type {}", v.KindName(), at.empty() ? "(root)" : at, type));
  }

  static bool IsNull(const JsonValue& v) { return v.type == JsonValue::Type::Null; }

  void Member(const JsonValue& v, std::string& m, const std::string& at) {
    // A null scalar keeps the member's current value.
    if (IsNull(v)) return;
    if (v.type != JsonValue::Type::String) return Mismatch(v, at, "string");
    m = v.s;
  }
  void Member(const JsonValue& v, bool& m, const std::string& at) {
    if (IsNull(v)) return;
    if (v.type != JsonValue::Type::Bool) return Mismatch(v, at, "bool");
    m = v.b;
  }
  void Member(const JsonValue& v, int64_t& m, const std::string& at) {
    if (IsNull(v)) return;
    if (v.type != JsonValue::Type::Int) return Mismatch(v, at, "int64");
    m = v.i;
  }
  void Member(const JsonValue& v, int32_t& m, const std::string& at) {
    if (IsNull(v)) return;
    // Values outside int32 are refused rather than truncated.
    if (v.type != JsonValue::Type::Int || v.i < std::numeric_limits<int32_t>::min() ||
        v.i > std::numeric_limits<int32_t>::max())
      return Mismatch(v, at, "int32");
    m = static_cast<int32_t>(v.i);
  }
  void Member(const JsonValue& v, double& m, const std::string& at) {
    if (IsNull(v)) return;
    switch (v.type) {
      case JsonValue::Type::Int: m = static_cast<double>(v.i); return;
      // Both integer kinds widen to double.
      case JsonValue::Type::Uint: m = static_cast<double>(v.u); return;
      case JsonValue::Type::Float:
        // NaN and infinities fall through to the mismatch.
        if (std::isfinite(v.d)) {
          m = v.d;
          return;
        }
        [[fallthrough]];
      default: return Mismatch(v, at, "float64");
    }
  }
  void Member(const JsonValue& v, List& m, const std::string& at) {
    // Null makes the list absent, which differs from an empty list.
    if (IsNull(v)) {
      m.reset();
      return;
    }
    if (v.type != JsonValue::Type::Array) return Mismatch(v, at, "[]string");
    std::vector<std::string> out;
    for (size_t i = 0; i < v.array.size(); ++i) {
      const JsonValue& e = v.array[i];
      // A null element becomes an empty string, so indices are kept.
      if (IsNull(e)) {
        out.emplace_back();
        continue;
      }
      // The path names the element, e.g. "tags[2]".
      if (e.type != JsonValue::Type::String) return Mismatch(e, fmt::format("{}[{}]", at, i), "string");
      out.push_back(e.s);
    }
    m = std::move(out);
  }
  template <class S>
  void Member(const JsonValue& v, std::optional<S>& m, const std::string& at) {
    if (IsNull(v)) {
      m.reset();
      return;
    }
    if (v.type != JsonValue::Type::Object) return Mismatch(v, at, "object");
    // An existing section is decoded into in place, so keys the JSON omits keep their values.
    if (!m) m.emplace();
    Struct(v, *m, at);
  }
  template <class S>
    requires(!IsOptional<S>::value)
  void Member(const JsonValue& v, S& m, const std::string& at) {
    Struct(v, m, at);
  }
};

class Encoder {
 public:
  explicit Encoder(common::JsonWriter& w) : w_(w) {}

  template <class S>
  void Struct(const S& s) {
    w_.BeginObject();
    // The cast only lets the non-const Visit run; the lambda only reads members.
    const_cast<S&>(s).Visit([this](const char* key, const auto& member, int flags = 0) {
      // Members marked kSecret are left out of the output.
      if (flags & kSecret) return;
      w_.Key(key);
      Value(member);
    });
    w_.EndObject();
  }

 private:
  void Value(const std::string& v) { w_.String(v); }
  void Value(bool v) { w_.Bool(v); }
  void Value(int64_t v) { w_.Int(v); }
  void Value(int32_t v) { w_.Int(v); }
  void Value(double v) {
    // Decoding admits finite numbers only; a non-finite value can only come from a run-time write.
    if (!w_.Double(v)) w_.Int(0);
  }
  void Value(const List& v) {
    // An absent list is written as null, mirroring the decoder.
    if (!v) return w_.Null();
    w_.BeginArray();
    for (const auto& s : *v) w_.String(s);
    w_.EndArray();
  }
  template <class S>
  void Value(const std::optional<S>& v) {
    if (!v) return w_.Null();
    Struct(*v);
  }
  template <class S>
    requires(!IsOptional<S>::value)
  void Value(const S& v) {
    Struct(v);
  }

  common::JsonWriter& w_;
};

// A syntax error without the reader's excerpt of the input ("last read: '...'"), which can hold
// the upload token; what was wrong, where, and what was expected stay.
std::string WithoutExcerpt(const std::string& text) {
  constexpr std::string_view kLastRead = "; last read: '";
  size_t from = text.find(kLastRead);
  // Without an excerpt the text passes through unchanged.
  if (from == std::string::npos) return text;
  // Example: "x; last read: 'abc'; expected y" keeps "x" here, then appends "; expected y" below.
  std::string out = text.substr(0, from);
  // The excerpt ends at the last "'; expected": nothing after it comes from the input.
  if (size_t to = text.rfind("'; expected "); to != std::string::npos && to >= from + kLastRead.size())
    out += text.substr(to + 1);
  return out;
}

// Fields whose range their readers cannot work around.
Status CheckRanges(const GlobalConfig& cfg) {
  int64_t port = Or0(cfg.Http).ListenPort;
  // Refused outright, since no reader of the port can work around an out-of-range value.
  if (port < 0 || port > 65535) return Status::Error("field http.listen_port is not a TCP port (0 to 65535)");
  return Status::Ok();
}

// Closes a descriptor when it goes.
struct Fd {
  int fd;
  ~Fd() {
    // A failed open leaves -1, which is not closed.
    if (fd >= 0) ::close(fd);
  }
};

// The whole file, refused when it is not a regular file or holds more than kMaxConfigBytes. The
// open does not wait for a writer, so a named pipe is refused instead of blocking the start.
Result<std::string> ReadConfigText(const std::string& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (f.fd < 0) return common::ErrnoStatus("open", path);
  struct stat st;
  if (::fstat(f.fd, &st) != 0) return common::ErrnoStatus("stat", path);
  // Directories, devices and pipes are refused before any read.
  if (!S_ISREG(st.st_mode)) return Status::Error(fmt::format("{} is not a regular file", path));
  const Status tooLarge = Status::Error(fmt::format("{} is larger than {} MiB", path, kMaxConfigBytes >> 20));
  // A file already over the cap is refused without reading.
  if (st.st_size > static_cast<off_t>(kMaxConfigBytes)) return tooLarge;
  std::string text;
  // One byte past the cap tells a file that grew while it was read.
  text.resize(static_cast<size_t>(st.st_size) + 1);
  size_t got = 0;
  for (;;) {
    if (got == text.size()) {
      // The buffer filled past the cap, so the file is too large.
      if (text.size() > kMaxConfigBytes) return tooLarge;
      // Grows by doubling, but never past cap plus one, so overflow is still detectable.
      text.resize(std::min(text.size() * 2, kMaxConfigBytes + 1));
    }
    ssize_t n = ::read(f.fd, text.data() + got, text.size() - got);
    // A read interrupted by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return common::ErrnoStatus("read", path);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // Catches growth that reached exactly cap plus one bytes.
  if (got > kMaxConfigBytes) return tooLarge;
  text.resize(got);
  return text;
}

const RE2& AddressPattern() {
  // Matches four dot-separated groups of one to three digits anywhere in the text; octet values
  // are not checked.
  static const RE2 re("[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}");
  return re;
}

}  // namespace

Result<GlobalConfig> ParseConfig(std::string_view text) {
  auto doc = common::ParseJson(text);
  // The excerpt is dropped so input text never reaches the message.
  if (!doc.ok()) return Status::Error(WithoutExcerpt(doc.status().message()));
  GlobalConfig cfg;
  Decoder d;
  // An empty path marks the root in error messages.
  d.Struct(doc.value(), cfg, "");
  if (!d.err.ok()) return d.err;
  // Ranges are checked only after decoding fully succeeded.
  if (Status st = CheckRanges(cfg); !st.ok()) return st;
  return cfg;
}

std::string ToJson(const GlobalConfig& cfg) {
  common::JsonWriter w;
  Encoder(w).Struct(cfg);
  return w.Take();
}

bool HasAddressPattern(std::string_view text) { return RE2::PartialMatch(text, AddressPattern()); }

// Starts with a default configuration, so Get never returns null.
ConfigHolder::ConfigHolder() : cur_(std::make_shared<const GlobalConfig>()) {}

std::shared_ptr<const GlobalConfig> ConfigHolder::Get() const {
  std::lock_guard lock(mu_);
  // Callers keep their snapshot even after a later Install replaces cur_.
  return cur_;
}

void ConfigHolder::Install(GlobalConfig cfg, std::string path) {
  std::lock_guard lock(mu_);
  // A file whose Ip holds no address gets the address discovered earlier, so reloads do not lose
  // it.
  if (!HasAddressPattern(cfg.Ip) && !discovered_ip_.empty()) cfg.Ip = discovered_ip_;
  cur_ = std::make_shared<const GlobalConfig>(std::move(cfg));
  file_ = std::move(path);
}

void ConfigHolder::Update(const std::function<void(GlobalConfig&)>& change) {
  std::lock_guard lock(mu_);
  UpdateLocked(change);
}

void ConfigHolder::UpdateLocked(const std::function<void(GlobalConfig&)>& change) {
  // Copy-on-write: snapshots already handed out never change.
  auto next = std::make_shared<GlobalConfig>(*cur_);
  change(*next);
  cur_ = std::move(next);
}

// A separate mutex from mu_, so Get is not held up while a reload reads its file.
std::unique_lock<std::mutex> ConfigHolder::LockReload() { return std::unique_lock(reload_mu_); }

std::string ConfigHolder::ConfigFile() const {
  std::lock_guard lock(mu_);
  return file_;
}

void ConfigHolder::SetDiscoveredIp(const std::string& ip) {
  // One lock for both, so a reload in between cannot miss the address.
  std::lock_guard lock(mu_);
  UpdateLocked([&](GlobalConfig& c) { c.Ip = ip; });
  // Stored so a later Install can put the address back.
  discovered_ip_ = ip;
}

void ConfigHolder::SetZk(const std::string& zk) {
  Update([&](GlobalConfig& c) { c.Zk = zk; });
}

void ConfigHolder::SetTransferNs(const std::string& ns) {
  SetInSection(&GlobalConfig::Transfer, &TransferConfig::Ns, ns);
}

void ConfigHolder::SetIntervalNet(int64_t v) { SetInSection(&GlobalConfig::Interval, &IntervalConfig::Net, v); }

void ConfigHolder::SetIntervalAgent(int64_t v) { SetInSection(&GlobalConfig::Interval, &IntervalConfig::Agent, v); }

void ConfigHolder::SetTransferInterval(int64_t v) {
  SetInSection(&GlobalConfig::Transfer, &TransferConfig::Interval, v);
}

void ConfigHolder::SetLogRetention(int64_t v) { SetInSection(&GlobalConfig::Log, &LogConfig::Logretention, v); }

ConfigHolder& Holder() {
  static ConfigHolder* holder = new ConfigHolder();  // never destroyed: tasks read it until _exit
  return *holder;
}

Status TryLoadConfig(ConfigHolder& holder, const std::string& path) {
  // An empty path means no -c option was given.
  if (path.empty()) return Status::Error("[ERROR][config][LoadConfig] use -c to specify configuration file");
  struct stat st;
  // Checks existence first so a missing file gets its own hint.
  if (::stat(path.c_str(), &st) != 0)
    return Status::Error(fmt::format(
        "[ERROR][config][LoadConfig] config file: {} is not existent. maybe you need `mv cfg.example.json cfg.json`",
        path));
  auto text = ReadConfigText(path);
  if (!text.ok())
    return Status::Error(
        fmt::format("[ERROR][config][LoadConfig] read config file: {} fail: {}", path, text.status().message()));
  auto cfg = ParseConfig(text.value());
  if (!cfg.ok())
    return Status::Error(
        fmt::format("[ERROR][config][LoadConfig] parse config file: {} fail: {}", path, cfg.status().message()));
  // Installed only after reading, decoding and range checks all succeed.
  holder.Install(std::move(cfg).value(), path);
  return Status::Ok();
}

void LoadConfig(const std::string& cfg, bool flag) {
  Status st = TryLoadConfig(Holder(), cfg);
  if (!st.ok()) {
    CONSOLE("{}", st.message());
    // Exit does not return, so a failed first load ends the process with status 1.
    common::Exit(1);
  }
  // flag only controls the success line.
  if (flag) CONSOLE("[INFO][config][LoadConfig] read config file: {} success", cfg);
}

Status TryReload(ConfigHolder& holder) {
  // Held for the whole reload, so two reloads never interleave their loads.
  auto one = holder.LockReload();
  // Rereads the path last installed.
  std::string path = holder.ConfigFile();
  Status st = TryLoadConfig(holder, path);
  if (!st.ok()) return st;
  CONSOLE("[INFO][config][LoadConfig] read config file: {} success", path);
  auto cfg = holder.Get();
  const LogConfig& log = Or0(cfg->Log);
  // The logger restarts with the new log section, and its status becomes the reload's.
  return cvlog::StartLogger(log.Logdir, log.Logprefix, log.Logsuffix, log.Logsize, log.Loglevel);
}

}  // namespace agent::config
