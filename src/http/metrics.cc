/*
 * Serves the process's metrics in the Prometheus exposition, as text or as length-delimited
 * protobuf, and reads the process figures from /proc for it. The route's handler calls Expose,
 * which runs the registry's gathered families through Normalize, picks a format from the Accept
 * header with Negotiate, writes each family with AppendText or AppendDelimited, and gzips the body
 * when Accept-Encoding allows it. ProcessCollector builds single-series families from /proc files
 * under root_, and RegisterDefaultCollectors adds it to the default registry once. RouteMetrics
 * counts and times each metrics request into families kept in its own prometheus registry.
 */
#include "http/metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/registry.h>
#include <prometheus/summary.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "common/file.h"
#include "common/json.h"
#include "common/task.h"
#include "metrics.pb.h"
#include "upstream/pool.h"

namespace agent::http {

namespace {

namespace pb = io::prometheus::client;

// ASCII-only lower-casing: only 'A' to 'Z' change, and every other byte, non-ASCII included, is
// copied as it is, whatever the locale.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A q value as the header writes it; unparsable counts as 1, as if absent.
double ParseQ(std::string_view v) {
  // The whole text must parse: "0.5" gives 0.5, while "0.5x" stops before the end and "" fails
  // outright, so both give 1.
  double q = 1;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), q);
  if (ec != std::errc() || p != v.data() + v.size()) return 1;
  return q;
}

// One Accept entry after parsing: type and subtype lower-cased, q taken out of the parameters, and
// a repeated parameter key keeping its last value because params is a map.
struct MediaRange {
  std::string type, subtype;
  double q = 1;
  std::map<std::string, std::string> params;
};

// One comma-separated element of a header: its first token and its ";key=value" parameters,
// keys lower-cased and values trimmed (quotes left to the caller).
struct HeaderElement {
  // A view into the header string given to SplitHeader, as are the parameter values, so an element
  // must not outlive that string; only the keys are copied, because they are lower-cased.
  std::string_view token;
  std::vector<std::pair<std::string, std::string_view>> params;
};

// Commas split elements first, then semicolons split parameters; an empty element such as the
// middle of "a,,b" still yields an element with an empty token, which both callers pass over.
std::vector<HeaderElement> SplitHeader(std::string_view header) {
  std::vector<HeaderElement> out;
  while (!header.empty()) {
    size_t comma = header.find(',');
    std::string_view part = TrimBlanks(header.substr(0, comma));
    // With no comma left the rest becomes empty, so this part is the last turn of the loop.
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    size_t semi = part.find(';');
    HeaderElement e;
    e.token = TrimBlanks(part.substr(0, semi));
    std::string_view rest = semi == std::string_view::npos ? std::string_view() : part.substr(semi + 1);
    while (!rest.empty()) {
      size_t s2 = rest.find(';');
      std::string_view kv = TrimBlanks(rest.substr(0, s2));
      rest = s2 == std::string_view::npos ? std::string_view() : rest.substr(s2 + 1);
      size_t eq = kv.find('=');
      // A parameter without '=', such as ";level", is dropped rather than stored with an empty
      // value.
      if (eq == std::string_view::npos) continue;
      e.params.emplace_back(Lower(TrimBlanks(kv.substr(0, eq))), TrimBlanks(kv.substr(eq + 1)));
    }
    out.push_back(std::move(e));
  }
  return out;
}

// Example: "text/plain;q=0.5, application/json" parses into two ranges and sorts application/json
// (q 1) ahead of text/plain (q 0.5).
std::vector<MediaRange> ParseAccept(std::string_view accept) {
  std::vector<MediaRange> out;
  for (const HeaderElement& e : SplitHeader(accept)) {
    std::string_view range = e.token;
    MediaRange m;
    size_t slash = range.find('/');
    if (range == "*") {
      m.type = m.subtype = "*";
    } else if (slash != std::string_view::npos && slash > 0 && slash + 1 < range.size()) {
      m.type = Lower(range.substr(0, slash));
      m.subtype = Lower(range.substr(slash + 1));
    } else {
      continue;
    }
    for (auto [key, value] : e.params) {
      // Surrounding quotes come off only when the value is at least two characters long and starts
      // and ends with one.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      if (key == "q") {
        m.q = ParseQ(value);
      } else {
        m.params[key] = std::string(value);
      }
    }
    out.push_back(std::move(m));
  }
  // Highest q first; among equals the more specific range, then the one with more parameters.
  std::stable_sort(out.begin(), out.end(), [](const MediaRange& a, const MediaRange& b) {
    if (a.q != b.q) return a.q > b.q;
    if ((a.type == "*") != (b.type == "*")) return b.type == "*";
    if ((a.subtype == "*") != (b.subtype == "*")) return b.subtype == "*";
    return a.params.size() > b.params.size();
  });
  return out;
}

// The names written on "# TYPE" lines and in Normalize's mismatch errors.
const char* TypeName(prometheus::MetricType t) {
  switch (t) {
    case prometheus::MetricType::Counter: return "counter";
    case prometheus::MetricType::Gauge: return "gauge";
    case prometheus::MetricType::Summary: return "summary";
    case prometheus::MetricType::Histogram: return "histogram";
    default: return "untyped";
  }
}

// Backslash and newline are always escaped, double quotes only for label values: with quote set,
// a\b"c becomes a\\b\"c, while help text keeps its quotes.
void AppendEscaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

// Used only in Normalize's duplicate error, e.g. {a="1",b="x"}.
std::string LabelsText(const std::vector<prometheus::ClientMetric::Label>& labels) {
  std::string out = "{";
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i) out += ',';
    out += labels[i].name;
    out += "=\"";
    AppendEscaped(out, labels[i].value, true);
    out += '"';
  }
  return out + "}";
}

// One line: name+suffix, the series' labels plus an optional extra one, the value, a timestamp.
void AppendSample(std::string& out, const std::string& name, std::string_view suffix,
                  const prometheus::ClientMetric& m, std::string_view extraName, double extraValue,
                  std::string_view value) {
  out += name;
  out += suffix;
  // Braces appear only when there is a label or an extra one, so a bare series prints as "name
  // value".
  if (!m.label.empty() || !extraName.empty()) {
    out += '{';
    bool first = true;
    for (const auto& l : m.label) {
      if (!first) out += ',';
      first = false;
      out += l.name;
      out += "=\"";
      AppendEscaped(out, l.value, true);
      out += '"';
    }
    if (!extraName.empty()) {
      if (!first) out += ',';
      out += extraName;
      out += "=\"";
      // The extra label's value goes through FormatFloat, so a bound of 0.5 prints le="0.5" and
      // INFINITY prints le="+Inf".
      out += FormatFloat(extraValue);
      out += '"';
    }
    out += '}';
  }
  out += ' ';
  out += value;
  // A zero timestamp means none, and no timestamp field is written.
  if (m.timestamp_ms != 0) {
    out += ' ';
    out += std::to_string(m.timestamp_ms);
  }
  out += '\n';
}

// Orders series by label count, then label values position by position, then timestamp; names are
// not compared, so it depends on each series' labels having been sorted by name first.
bool LabelsLess(const prometheus::ClientMetric& a, const prometheus::ClientMetric& b) {
  if (a.label.size() != b.label.size()) return a.label.size() < b.label.size();
  for (size_t i = 0; i < a.label.size(); ++i) {
    if (a.label[i].value != b.label[i].value) return a.label[i].value < b.label[i].value;
  }
  return a.timestamp_ms < b.timestamp_ms;
}

// Base-128 with the low seven bits first and the high bit marking more bytes: 300 becomes 0xAC
// 0x02.
void AppendVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

pb::MetricType ProtoType(prometheus::MetricType t) {
  switch (t) {
    case prometheus::MetricType::Counter: return pb::COUNTER;
    case prometheus::MetricType::Gauge: return pb::GAUGE;
    case prometheus::MetricType::Summary: return pb::SUMMARY;
    case prometheus::MetricType::Histogram: return pb::HISTOGRAM;
    default: return pb::UNTYPED;
  }
}

}  // namespace

ExpoFormat Negotiate(std::string_view accept) {
  for (const MediaRange& m : ParseAccept(accept)) {
    if (m.q <= 0) continue;
    // A missing parameter reads as an empty string, which is how a text/plain range without a
    // version is accepted.
    auto param = [&m](const char* k) {
      auto it = m.params.find(k);
      return it == m.params.end() ? std::string() : it->second;
    };
    if (m.type == "application" && m.subtype == "vnd.google.protobuf" &&
        param("proto") == "io.prometheus.client.MetricFamily" && param("encoding") == "delimited")
      return ExpoFormat::kProtoDelimited;
    if (m.type == "text" && m.subtype == "plain" && (param("version") == "0.0.4" || param("version").empty()))
      return ExpoFormat::kText;
  }
  return ExpoFormat::kText;
}

// True only for an explicit "gzip" token, compared case-insensitively, whose q is above 0:
// "gzip;q=0" and "*" both leave the body uncompressed.
bool GzipAccepted(std::string_view acceptEncoding) {
  for (const HeaderElement& e : SplitHeader(acceptEncoding)) {
    if (Lower(e.token) != "gzip") continue;
    double q = 1;
    for (const auto& [key, value] : e.params)
      if (key == "q") q = ParseQ(value);
    if (q > 0) return true;
  }
  return false;
}

// Families sharing a name merge into the first one seen; each later one must match its help and
// type. The map yields the output sorted by name, families without series are left out, and each
// series' labels are sorted by name before the series are ordered.
common::Result<std::vector<prometheus::MetricFamily>> Normalize(std::vector<prometheus::MetricFamily> families) {
  std::map<std::string, prometheus::MetricFamily> byName;
  for (auto& f : families) {
    // fresh is true only for the first family of a name; that family is moved in whole.
    auto [it, fresh] = byName.try_emplace(f.name);
    prometheus::MetricFamily& into = it->second;
    if (fresh) {
      into = std::move(f);
      continue;
    }
    // The first mismatch ends the whole exposition with an error, which Expose answers with 500.
    if (into.help != f.help)
      return common::Status::Error(
          fmt::format("gathered metric family {} has help \"{}\" but should have \"{}\"", f.name, f.help, into.help));
    if (into.type != f.type)
      return common::Status::Error(fmt::format("gathered metric family {} has type {} but should have {}", f.name,
                                               TypeName(f.type), TypeName(into.type)));
    for (auto& m : f.metric) into.metric.push_back(std::move(m));
  }
  std::vector<prometheus::MetricFamily> out;
  out.reserve(byName.size());
  for (auto& [name, f] : byName) {
    // An empty family would print HELP and TYPE lines with no samples, so it is skipped.
    if (f.metric.empty()) continue;
    for (auto& m : f.metric)
      std::sort(m.label.begin(), m.label.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    std::stable_sort(f.metric.begin(), f.metric.end(), LabelsLess);
    // Each series is compared with its neighbour after the sort, and the first equal label pair
    // ends Normalize with an error.
    for (size_t i = 1; i < f.metric.size(); ++i) {
      if (f.metric[i - 1].label == f.metric[i].label)
        return common::Status::Error(
            fmt::format("collected metric {} {} was collected before with the same name and label values", name,
                        LabelsText(f.metric[i].label)));
    }
    out.push_back(std::move(f));
  }
  return out;
}

// Takes the shortest round-trip digits and rewrites them: an exponent below -4 or from 6 up stays
// scientific, others become plain decimals. 1234.5 arrives as "1.2345e+03": digits "12345",
// exponent 3, four digits before the point, giving "1234.5". 1e6 stays "1e+06", 100 becomes "100",
// and 0 becomes "0".
std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));  // shortest, "d.ddde±XX"
  std::string out;
  if (!s.empty() && s.front() == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  // Scientific output always holds an 'e', so e is a valid position here.
  size_t e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e))
    if (c != '.') digits += c;
  std::string_view es = s.substr(e + 1);
  bool negExp = !es.empty() && es.front() == '-';
  if (!es.empty() && (es.front() == '-' || es.front() == '+')) es.remove_prefix(1);
  int exp = 0;
  std::from_chars(es.data(), es.data() + es.size(), exp);
  if (negExp) exp = -exp;
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1, std::string::npos);
    }
    out += exp < 0 ? "e-" : "e+";
    int a = exp < 0 ? -exp : exp;
    // The exponent gets at least two digits: 6 gives "e+06", 123 gives "e+123".
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  int point = exp + 1;  // digits before the decimal point
  int nd = static_cast<int>(digits.size());
  // Example 0.00123: "1.23e-03", exponent -3, point -2, so "0." then two zeros then "123".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= nd) {
    out += digits;
    out.append(static_cast<size_t>(point - nd), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point), std::string::npos);
  }
  return out;
}

// Summaries write one line per quantile, then _sum and _count; histograms write their buckets and
// add a +Inf bucket holding the sample count when none was given. Counts print as integers through
// to_string, values through FormatFloat.
void AppendText(std::string& out, const prometheus::MetricFamily& f) {
  out += "# HELP ";
  out += f.name;
  out += ' ';
  AppendEscaped(out, f.help, false);
  out += "\n# TYPE ";
  out += f.name;
  out += ' ';
  out += TypeName(f.type);
  out += '\n';
  for (const auto& m : f.metric) {
    switch (f.type) {
      case prometheus::MetricType::Counter:
        AppendSample(out, f.name, "", m, "", 0, FormatFloat(m.counter.value));
        break;
      case prometheus::MetricType::Gauge:
        AppendSample(out, f.name, "", m, "", 0, FormatFloat(m.gauge.value));
        break;
      case prometheus::MetricType::Summary:
        for (const auto& q : m.summary.quantile) AppendSample(out, f.name, "", m, "quantile", q.quantile, FormatFloat(q.value));
        AppendSample(out, f.name, "_sum", m, "", 0, FormatFloat(m.summary.sample_sum));
        AppendSample(out, f.name, "_count", m, "", 0, std::to_string(m.summary.sample_count));
        break;
      case prometheus::MetricType::Histogram: {
        bool inf = false;
        for (const auto& b : m.histogram.bucket) {
          AppendSample(out, f.name, "_bucket", m, "le", b.upper_bound, std::to_string(b.cumulative_count));
          inf = inf || std::isinf(b.upper_bound);
        }
        if (!inf)
          AppendSample(out, f.name, "_bucket", m, "le", INFINITY, std::to_string(m.histogram.sample_count));
        AppendSample(out, f.name, "_sum", m, "", 0, FormatFloat(m.histogram.sample_sum));
        AppendSample(out, f.name, "_count", m, "", 0, std::to_string(m.histogram.sample_count));
        break;
      }
      default:
        AppendSample(out, f.name, "", m, "", 0, FormatFloat(m.untyped.value));
        break;
    }
  }
}

// Builds one MetricFamily message and prefixes its serialized bytes with their length as a varint,
// so a reader can split consecutive families in the body.
void AppendDelimited(std::string& out, const prometheus::MetricFamily& f) {
  pb::MetricFamily mf;
  mf.set_name(f.name);
  mf.set_help(f.help);
  mf.set_type(ProtoType(f.type));
  for (const auto& m : f.metric) {
    pb::Metric* pm = mf.add_metric();
    for (const auto& l : m.label) {
      pb::LabelPair* lp = pm->add_label();
      lp->set_name(l.name);
      lp->set_value(l.value);
    }
    switch (f.type) {
      case prometheus::MetricType::Counter: pm->mutable_counter()->set_value(m.counter.value); break;
      case prometheus::MetricType::Gauge: pm->mutable_gauge()->set_value(m.gauge.value); break;
      case prometheus::MetricType::Summary: {
        pb::Summary* s = pm->mutable_summary();
        s->set_sample_count(m.summary.sample_count);
        s->set_sample_sum(m.summary.sample_sum);
        for (const auto& q : m.summary.quantile) {
          pb::Quantile* pq = s->add_quantile();
          pq->set_quantile(q.quantile);
          pq->set_value(q.value);
        }
        break;
      }
      case prometheus::MetricType::Histogram: {
        pb::Histogram* h = pm->mutable_histogram();
        h->set_sample_count(m.histogram.sample_count);
        h->set_sample_sum(m.histogram.sample_sum);
        // The +Inf bucket is implicit in this form: it is the sample count.
        for (const auto& b : m.histogram.bucket) {
          if (std::isinf(b.upper_bound)) continue;
          pb::Bucket* pbk = h->add_bucket();
          pbk->set_cumulative_count(b.cumulative_count);
          pbk->set_upper_bound(b.upper_bound);
        }
        break;
      }
      default: pm->mutable_untyped()->set_value(m.untyped.value); break;
    }
    if (m.timestamp_ms != 0) pm->set_timestamp_ms(m.timestamp_ms);
  }
  std::string bytes = mf.SerializeAsString();
  AppendVarint(out, bytes.size());
  out += bytes;
}

common::Result<std::string> Gzip(std::string_view data) {
  // The compressor's tables are sized to the answer: the largest ones (a 32 KiB window and 256 KiB
  // of state in all, set up and cleared for every answer) cost an answer of a few kilobytes more
  // than compressing it. A window that holds the whole answer and the lookahead the compressor
  // keeps loses no match, and a hash table of the window's order finds them as well. The fastest
  // level costs the exposition's repetitive text a tenth more bytes and half the time.
  constexpr size_t kLookahead = 262;  // the compressor's MIN_LOOKAHEAD
  // Example: a 1000-byte answer needs at least 1262 bytes of window, so the loop stops at 11
  // (2048) and memLevel is 5; an answer of 100 KB reaches 15 and memLevel 8; an empty one keeps 9.
  int windowBits = 9;                 // the smallest window a gzip stream allows
  while (windowBits < 15 && (size_t{1} << windowBits) < data.size() + kLookahead) ++windowBits;
  // The hash table's order follows the window's, kept within the 1 to 8 range deflateInit2
  // accepts.
  const int memLevel = std::clamp(windowBits - 6, 1, 8);
  z_stream zs{};
  // 16 added to the window bits asks for a gzip header and trailer instead of zlib's.
  if (deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, windowBits + 16, memLevel, Z_DEFAULT_STRATEGY) != Z_OK)
    return common::Status::Error("gzip: cannot start the compressor");
  // deflateBound gives the largest output possible for these settings, so a single deflate with
  // Z_FINISH can finish the stream; the string is cut to total_out afterwards.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  // Releases the stream's state before the result is checked, so a failed compression frees it
  // too.
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return common::Status::Error(fmt::format("gzip: compression failed ({})", rc));
  return out;
}

// A normalization or compression failure becomes a 500 text answer starting with kExpoErrorPrefix;
// Content-Encoding is added only to a body that was gzipped.
Response Expose(const common::MetricsRegistry& reg, std::string_view accept, std::string_view acceptEncoding) {
  auto fail = [](const std::string& err) {
    Response r;
    r.status = 500;
    r.Text(std::string(kExpoErrorPrefix) + err);
    return r;
  };
  auto families = Normalize(reg.Gather());
  if (!families.ok()) return fail(families.status().message());
  ExpoFormat format = Negotiate(accept);
  std::string body;
  for (const auto& f : families.value()) {
    if (format == ExpoFormat::kText) {
      AppendText(body, f);
    } else {
      AppendDelimited(body, f);
    }
  }
  Response r;
  r.content_type = format == ExpoFormat::kText ? kExpoTextType : kExpoProtoType;
  if (GzipAccepted(acceptEncoding)) {
    auto z = Gzip(body);
    if (!z.ok()) return fail(z.status().message());
    body = std::move(z).value();
    r.headers.emplace_back("Content-Encoding", "gzip");
  }
  r.body = std::move(body);
  return r;
}

// ---- process and runtime figures ----

namespace {

// Any read error becomes nullopt, so a missing or unreadable file only leaves out the figures
// built from it.
std::optional<std::string> ReadText(const std::string& path) {
  auto t = common::ToString(path);
  if (!t.ok()) return std::nullopt;
  return std::move(t).value();
}

// The value after "<key>" at the start of a line, as the first word.
std::optional<std::string> FieldAfter(const std::string& text, std::string_view key) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    if (line.substr(0, key.size()) == key) {
      std::string_view rest = TrimBlanks(line.substr(key.size()));
      size_t sp = rest.find_first_of(" \t");
      return std::string(rest.substr(0, sp));
    }
    pos = end + 1;
  }
  return std::nullopt;
}

// The whole text must be a number: "12kB" gives nullopt.
std::optional<double> ToDouble(std::string_view s) {
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// A family of one series without labels; a Counter sets the counter value, and any other type sets
// the gauge value.
prometheus::MetricFamily One(std::string name, std::string help, prometheus::MetricType type, double v) {
  prometheus::MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  prometheus::ClientMetric m;
  if (type == prometheus::MetricType::Counter) {
    m.counter.value = v;
  } else {
    m.gauge.value = v;
  }
  f.metric.push_back(std::move(m));
  return f;
}

}  // namespace

// Each figure is added only when its file reads and its field parses; only runtime_tasks is always
// present. Paths are prefixed with root_.
std::vector<prometheus::MetricFamily> ProcessCollector::Collect() const {
  using prometheus::MetricType;
  std::vector<prometheus::MetricFamily> out;
  // Clock ticks per second, for turning the tick counts in stat into seconds.
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));

  if (auto stat = ReadText(root_ + "/proc/self/stat")) {
    // The command name may hold blanks and parentheses: the fields start after the last ')'.
    size_t close = stat->rfind(')');
    if (close != std::string::npos) {
      std::vector<std::string_view> f;
      std::string_view rest = std::string_view(*stat).substr(close + 1);
      while (!rest.empty()) {
        // Fields are separated by spaces or newlines; runs of them count as one separator.
        size_t b = rest.find_first_not_of(" \n");
        if (b == std::string_view::npos) break;
        rest.remove_prefix(b);
        size_t e = rest.find_first_of(" \n");
        f.push_back(rest.substr(0, e));
        rest = e == std::string_view::npos ? std::string_view() : rest.substr(e);
      }
      // f[0] is field 3 (state): utime 14, stime 15, starttime 22, vsize 23, rss 24.
      if (f.size() >= 22) {
        auto utime = ToDouble(f[11]), stime = ToDouble(f[12]), start = ToDouble(f[19]), vsize = ToDouble(f[20]),
             rss = ToDouble(f[21]);
        if (utime && stime)
          out.push_back(One("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                            MetricType::Counter, (*utime + *stime) / ticks));
        if (vsize) out.push_back(One("process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge, *vsize));
        if (rss)
          out.push_back(One("process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge, *rss * page));
        if (start) {
          if (auto procStat = ReadText(root_ + "/proc/stat")) {
            // btime is the boot time in seconds since the epoch; starttime counts ticks since
            // boot, so 500 ticks at 100 a second add 5 seconds.
            if (auto btime = FieldAfter(*procStat, "btime ")) {
              if (auto bt = ToDouble(*btime))
                out.push_back(One("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                                  MetricType::Gauge, *bt + *start / ticks));
            }
          }
        }
      }
    }
  }

  if (DIR* d = ::opendir((root_ + "/proc/self/fd").c_str())) {
    double n = 0;
    while (dirent* e = ::readdir(d)) {
      // Skips "." and ".." (and any other dot-named entry); every other entry is one descriptor.
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
    out.push_back(One("process_open_fds", "Number of open file descriptors.", MetricType::Gauge, n));
  }

  if (auto limits = ReadText(root_ + "/proc/self/limits")) {
    // The first value after the key is the soft limit; "unlimited" does not parse, and then no
    // process_max_fds is reported.
    if (auto soft = FieldAfter(*limits, "Max open files")) {
      if (auto v = ToDouble(*soft))
        out.push_back(One("process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge, *v));
    }
  }

  out.push_back(One("runtime_tasks", "Number of tasks that currently exist.", MetricType::Gauge,
                    static_cast<double>(common::Task::Live())));
  if (auto status = ReadText(root_ + "/proc/self/status")) {
    if (auto threads = FieldAfter(*status, "Threads:")) {
      if (auto v = ToDouble(*threads))
        out.push_back(One("runtime_threads", "Number of OS threads created.", MetricType::Gauge, *v));
    }
  }
  return out;
}

void RegisterDefaultCollectors() {
  // A function-local static is initialised once, even across threads, so repeated calls register
  // nothing again.
  static const bool once = [] {
    auto& reg = common::DefaultRegistry();
    reg.Register(std::make_shared<ProcessCollector>());
    reg.Register(upstream::Gauges().registry);
    return true;
  }();
  (void)once;
}

// ---- the route ----

namespace {

// Owns a prometheus registry with the request counter and three summaries, all labelled
// handler="prometheus", and hands it to the given MetricsRegistry; the family references stay
// valid while registry_ keeps the registry alive.
class RouteMetrics {
 public:
  explicit RouteMetrics(common::MetricsRegistry& reg)
      : registry_(std::make_shared<prometheus::Registry>()),
        requests_(prometheus::BuildCounter()
                      .Name("http_requests_total")
                      .Help("Total number of HTTP requests made.")
                      .Labels({{"handler", "prometheus"}})
                      .Register(*registry_)),
        duration_(Summary("http_request_duration_microseconds", "The HTTP request latencies in microseconds.")),
        requestSize_(Summary("http_request_size_bytes", "The HTTP request sizes in bytes.")),
        responseSize_(Summary("http_response_size_bytes", "The HTTP response sizes in bytes.")) {
    reg.Register(registry_);
  }

  void Observe(int code, const std::string& method, double micros, size_t requestSize, size_t responseSize) {
    // Finds or creates the series for this status and method; the method is lower-cased, so "GET"
    // counts under "get".
    requests_.Add({{"code", std::to_string(code)}, {"method", Lower(method)}}).Increment();
    duration_.Observe(micros);
    requestSize_.Observe(static_cast<double>(requestSize));
    responseSize_.Observe(static_cast<double>(responseSize));
  }

 private:
  // Quantiles 0.5, 0.9 and 0.99 with errors 0.05, 0.01 and 0.001, over a ten-minute window kept in
  // five age buckets.
  prometheus::Summary& Summary(const std::string& name, const std::string& help) {
    return prometheus::BuildSummary()
        .Name(name)
        .Help(help)
        .Labels({{"handler", "prometheus"}})
        .Register(*registry_)
        .Add({}, prometheus::Summary::Quantiles{{0.5, 0.05}, {0.9, 0.01}, {0.99, 0.001}}, std::chrono::minutes(10), 5);
  }

  // Declared before the families so the initializer list builds the registry before registering
  // anything into it.
  std::shared_ptr<prometheus::Registry> registry_;
  prometheus::Family<prometheus::Counter>& requests_;
  prometheus::Summary& duration_;
  prometheus::Summary& requestSize_;
  prometheus::Summary& responseSize_;
};

}  // namespace

Route MetricsRoute(common::MetricsRegistry& reg) {
  std::shared_ptr<RouteMetrics> metrics;
  if (&reg == &common::DefaultRegistry()) {
    // One set of request families for the process, however often a router is built.
    static auto* shared = new std::shared_ptr<RouteMetrics>(std::make_shared<RouteMetrics>(reg));
    metrics = *shared;
  } else {
    // Any other registry gets a new set of request families on each call.
    metrics = std::make_shared<RouteMetrics>(reg);
  }
  Route r;
  r.method = "GET";
  r.path = "/api/metrics";
  // reg is captured by reference, so the registry must outlive the route; only Expose is timed,
  // and the answer's status and body size go to Observe.
  r.handler = [metrics, &reg](const Request& req, Response& res) {
    auto start = std::chrono::steady_clock::now();
    res = Expose(reg, req.Header("Accept"), req.Header("Accept-Encoding"));
    double micros = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    metrics->Observe(res.status, req.method(), micros, req.ApproximateSize(), res.body.size());
  };
  return r;
}

}  // namespace agent::http
