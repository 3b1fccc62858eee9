/*
 * Checks how gathered metrics are turned into an answer: float formatting, the text format for
 * each metric kind, merging and consistency checks in Normalize, Accept and Accept-Encoding
 * negotiation, gzip output, the /api/metrics route in text, protobuf and gzip forms, the process
 * collector over a made-up /proc tree, the default registry and a bounded gauge. Fixed, Series,
 * Family and Sample build gathered families by hand. Wire and DecodeDelimited read the protobuf
 * answer without the generated code, and Inflate undoes gzip. MetricsRouteTest gives each test a
 * fresh registry holding Sample() behind a router with only the metrics route.
 */
#include "http/metrics.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <httplib.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "funcs/gauges.h"
#include "http/http_testutil.h"
#include "upstream/pool.h"

namespace agent::http {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Hands out fixed families, as a collector would gather them.
class Fixed : public prometheus::Collectable {
 public:
  // Keeps the families and returns a copy of them on every Collect, so each gather sees the same
  // input.
  explicit Fixed(std::vector<MetricFamily> f) : f_(std::move(f)) {}
  std::vector<MetricFamily> Collect() const override { return f_; }

 private:
  std::vector<MetricFamily> f_;
};

// Writes v into the gauge, counter and untyped value alike, so the family's type alone decides
// which one is read.
ClientMetric Series(std::vector<ClientMetric::Label> labels, double v, MetricType t = MetricType::Gauge) {
  ClientMetric m;
  m.label = std::move(labels);
  m.gauge.value = m.counter.value = m.untyped.value = v;
  (void)t;
  return m;
}

// Builds the family exactly as given, with no sorting, merging or checking.
MetricFamily Family(std::string name, std::string help, MetricType type, std::vector<ClientMetric> series) {
  MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  f.metric = std::move(series);
  return f;
}

// a_total (counter) and b_gauge (two series, given out of order, one with a timestamp).
std::vector<MetricFamily> Sample() {
  // Labels are given in z, a order, and the value of a holds a quote, a backslash and a newline,
  // so the output shows both the label sorting and the escaping.
  ClientMetric second = Series({{"z", "2"}, {"a", "x\"y\\z\nw"}}, 1e6);
  second.timestamp_ms = 1234;
  // b_gauge comes before a_total and its series are out of order, so the order of the output
  // proves the sorting.
  return {Family("b_gauge", "two\nlines \\ x", MetricType::Gauge, {second, Series({{"a", "x"}, {"z", "1"}}, 0.5)}),
          Family("a_total", "count", MetricType::Counter, {Series({}, 3)})};
}

// Integers print plainly up to 123456, and 1e6 already takes the exponent form with two exponent
// digits. Small values turn to the exponent form between 0.0001 and 0.00001. Digits are the
// shortest that round-trip, so 0.1 + 0.2 needs seventeen. Negative zero keeps its sign, and NaN
// and the infinities use their own spellings.
TEST(MetricsText, FloatsInTheShortestForm) {
  struct Case {
    double v;
    std::string want;
  };
  const std::vector<Case> cases = {
      {0, "0"}, {-0.0, "-0"}, {1, "1"}, {-1, "-1"}, {0.5, "0.5"}, {123456, "123456"}, {1e6, "1e+06"},
      {1234567, "1.234567e+06"}, {2.264512e6, "2.264512e+06"}, {1700000000.5, "1.7000000005e+09"},
      {0.0001, "0.0001"}, {0.00001, "1e-05"}, {0.1 + 0.2, "0.30000000000000004"}, {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"}, {NAN, "NaN"}, {INFINITY, "+Inf"}, {-INFINITY, "-Inf"},
  };
  // The wanted text goes into the failure message to name the failing case.
  for (const Case& c : cases) EXPECT_EQ(FormatFloat(c.v), c.want) << c.want;
}

// Normalizes Sample, then appends summary, histogram and untyped families that skip Normalize, and
// compares the whole text at once.
TEST(MetricsText, EveryKindInTheTextFormat) {
  auto n = Normalize(Sample());
  ASSERT_TRUE(n.ok()) << n.status().message();
  ClientMetric s;
  s.label = {{"k", "v"}};
  // A NaN quantile value must print as NaN, not as a number.
  s.summary.quantile = {{0.5, 1.5}, {0.99, NAN}};
  s.summary.sample_sum = 4.5;
  s.summary.sample_count = 3;
  ClientMetric h;
  // Each bucket is {cumulative count, upper bound}. This one already ends in an +Inf bound, so no
  // extra bucket is added: {2, 1} prints as le="1" with count 2.
  h.histogram.bucket = {{2, 1}, {5, INFINITY}};
  h.histogram.sample_sum = 7.25;
  h.histogram.sample_count = 5;
  ClientMetric h2;  // no +Inf bucket of its own
  h2.label = {{"k", "w"}};
  // The only bucket is le="0.25" with count 1, so the output adds le="+Inf" with the sample count
  // 4. The unset sum prints as 0.
  h2.histogram.bucket = {{1, 0.25}};
  h2.histogram.sample_count = 4;
  std::string out;
  for (const auto& f : n.value()) AppendText(out, f);
  AppendText(out, Family("c_summary", "", MetricType::Summary, {s}));
  AppendText(out, Family("d_hist", "h", MetricType::Histogram, {h, h2}));
  AppendText(out, Family("e_untyped", "u", MetricType::Untyped, {Series({}, -0.0001)}));
  // HELP text escapes backslash and newline. Label values also escape the quote. An empty help
  // still leaves the space after the name. The timestamp follows the value. quantile and le come
  // after the series' own labels, and a series without labels has no braces.
  EXPECT_EQ(out,
            "# HELP a_total count\n"
            "# TYPE a_total counter\n"
            "a_total 3\n"
            "# HELP b_gauge two\\nlines \\\\ x\n"
            "# TYPE b_gauge gauge\n"
            "b_gauge{a=\"x\",z=\"1\"} 0.5\n"
            "b_gauge{a=\"x\\\"y\\\\z\\nw\",z=\"2\"} 1e+06 1234\n"
            "# HELP c_summary \n"
            "# TYPE c_summary summary\n"
            "c_summary{k=\"v\",quantile=\"0.5\"} 1.5\n"
            "c_summary{k=\"v\",quantile=\"0.99\"} NaN\n"
            "c_summary_sum{k=\"v\"} 4.5\n"
            "c_summary_count{k=\"v\"} 3\n"
            "# HELP d_hist h\n"
            "# TYPE d_hist histogram\n"
            "d_hist_bucket{le=\"1\"} 2\n"
            "d_hist_bucket{le=\"+Inf\"} 5\n"
            "d_hist_sum 7.25\n"
            "d_hist_count 5\n"
            "d_hist_bucket{k=\"w\",le=\"0.25\"} 1\n"
            "d_hist_bucket{k=\"w\",le=\"+Inf\"} 4\n"
            "d_hist_sum{k=\"w\"} 0\n"
            "d_hist_count{k=\"w\"} 4\n"
            "# HELP e_untyped u\n"
            "# TYPE e_untyped untyped\n"
            "e_untyped -0.0001\n");
}

// Sample plus a second b_gauge of the same help and type, whose series must merge into the first,
// and a family with no series, which must vanish.
TEST(MetricsNormalize, MergesSortsAndDropsEmptyFamilies) {
  std::vector<MetricFamily> in = Sample();
  in.push_back(Family("empty_gauge", "", MetricType::Gauge, {}));
  in.push_back(Family("b_gauge", "two\nlines \\ x", MetricType::Gauge,
                      {Series({{"a", "w"}, {"z", "0"}}, 1), Series({{"a", "0"}}, 2)}));
  auto n = Normalize(in);
  ASSERT_TRUE(n.ok()) << n.status().message();
  const auto& fams = n.value();
  // Only a_total and b_gauge remain, sorted by name, with empty_gauge dropped.
  ASSERT_EQ(fams.size(), 2u);
  EXPECT_EQ(fams[0].name, "a_total");
  EXPECT_EQ(fams[1].name, "b_gauge");
  // Fewer labels first, then by label values in label-name order.
  std::vector<std::string> order;
  // Turns each series' labels into one key string so the order can be compared in one check.
  // "a=0;" has one label and goes first. Among the rest, "w" sorts before "x", and "x" sorts
  // before the longer value that begins with it.
  for (const auto& m : fams[1].metric) {
    std::string s;
    for (const auto& l : m.label) s += l.name + "=" + l.value + ";";
    order.push_back(s);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"a=0;", "a=w;z=0;", "a=x;z=1;", "a=x\"y\\z\nw;z=2;"}));
}

// Each case adds one conflicting family to Sample. The message names the family and shows both the
// gathered value and the value seen first.
TEST(MetricsNormalize, InconsistentFamiliesFail) {
  struct Case {
    std::string name;
    MetricFamily extra;
    std::string error;
  };
  // In the series case the labels are given as z, a and still collide with b_gauge{a="x",z="1"},
  // because labels are compared after sorting by name. The message prints them sorted.
  const std::vector<Case> cases = {
      {"help", Family("a_total", "other", MetricType::Counter, {Series({{"x", "1"}}, 1)}),
       "gathered metric family a_total has help \"other\" but should have \"count\""},
      {"type", Family("a_total", "count", MetricType::Gauge, {Series({{"x", "1"}}, 1)}),
       "gathered metric family a_total has type gauge but should have counter"},
      {"series", Family("b_gauge", "two\nlines \\ x", MetricType::Gauge, {Series({{"z", "1"}, {"a", "x"}}, 9)}),
       "collected metric b_gauge {a=\"x\",z=\"1\"} was collected before with the same name and label values"},
  };
  for (const Case& c : cases) {
    // A fresh Sample for each case, so only that case's conflict is present.
    std::vector<MetricFamily> in = Sample();
    in.push_back(c.extra);
    auto n = Normalize(in);
    ASSERT_FALSE(n.ok()) << c.name;
    EXPECT_EQ(n.status().message(), c.error) << c.name;
  }
}

// Protobuf is chosen only for the exact type with proto=io.prometheus.client.MetricFamily and
// encoding=delimited, and only when it is preferred. In every other case the answer is text.
TEST(MetricsNegotiate, AcceptAndAcceptEncoding) {
  const std::string proto = "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited";
  struct Case {
    std::string accept;
    ExpoFormat want;
  };
  // Text with q=1 beats protobuf at 0.5, and q=0 refuses protobuf. In the last case text asks for
  // an unknown version, so it does not compete, and protobuf wins even at q=0.5.
  const std::vector<Case> cases = {
      {"", ExpoFormat::kText},
      {"*/*", ExpoFormat::kText},
      {"text/plain;version=0.0.4", ExpoFormat::kText},
      {proto, ExpoFormat::kProtoDelimited},
      {proto + ";q=0.7,text/plain;version=0.0.4;q=0.3,*/*;q=0.1", ExpoFormat::kProtoDelimited},
      {"text/plain;q=0.3, " + proto + ";q=0.9", ExpoFormat::kProtoDelimited},
      {"text/plain, " + proto + ";q=0.5", ExpoFormat::kText},
      {proto + ";q=0", ExpoFormat::kText},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=text", ExpoFormat::kText},
      {"application/vnd.google.protobuf;proto=other.Family;encoding=delimited", ExpoFormat::kText},
      {"text/plain;version=9.9, " + proto + ";q=0.5", ExpoFormat::kProtoDelimited},
  };
  for (const Case& c : cases) EXPECT_EQ(Negotiate(c.accept), c.want) << c.accept;

  struct Enc {
    std::string header;
    bool gzip;
  };
  // The name is matched without case, and only "gzip" itself counts, not x-gzip. Any q above zero
  // accepts, even 0.2, while q=0 or 0.0 refuses. Spaces around ";" are allowed.
  const std::vector<Enc> encs = {
      {"", false},           {"gzip", true},     {"deflate, gzip;q=1.0, *;q=0.5", true},
      {"GZip", true},        {"gzip;q=0", false}, {"gzip; q=0.0, identity", false},
      {"x-gzip", false},     {"identity", false}, {"br,gzip ; q=0.2", true},
  };
  for (const Enc& e : encs) EXPECT_EQ(GzipAccepted(e.header), e.gzip) << e.header;
}

// A reader of the protocol-buffer wire form, independent of the generated code, so that the
// field numbers and wire types are checked against the public schema.
struct Wire {
  // The bytes being read, and the offset of the next byte in them.
  std::string_view s;
  size_t pos = 0;
  bool done() const { return pos >= s.size(); }
  // Base-128 little-endian: each byte adds its low seven bits, and a set high bit means more bytes
  // follow. For example, 0x96 0x01 gives 22 + (1 << 7) = 150. Reading stops quietly at the end of
  // the input.
  uint64_t Varint() {
    uint64_t v = 0;
    for (int shift = 0; pos < s.size(); shift += 7) {
      uint8_t b = static_cast<uint8_t>(s[pos++]);
      v |= static_cast<uint64_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) break;
    }
    return v;
  }
  // A length-delimited field: a varint length, then that many bytes, clamped by substr at the end
  // of the input.
  std::string_view Bytes() {
    size_t n = Varint();
    std::string_view out = s.substr(pos, n);
    pos += n;
    return out;
  }
  // Copies eight raw bytes into a double, which matches the wire's little-endian order on a
  // little-endian host.
  double Double() {
    double d;
    std::memcpy(&d, s.data() + pos, 8);
    pos += 8;
    return d;
  }
};

struct DecodedSeries {
  std::vector<std::pair<std::string, std::string>> labels;
  int kind = 0;  // field number of the value message
  // Field 1 of the value message, the 64-bit value. It stays 0 when that field does not come
  // first.
  double value = 0;
  int64_t timestamp = 0;
};
struct DecodedFamily {
  std::string name, help;
  // Starts at a value no schema type uses, so a family with no type field fails the type checks
  // below.
  uint64_t type = 99;
  std::vector<DecodedSeries> series;
};

// The body is a series of MetricFamily messages, each preceded by its varint length. Every tag is
// field << 3 | wire type, so metric, field 4 as a message, arrives as 34. Label pairs and
// timestamp_ms, field 6, are read by number. Any other length-delimited field of a metric is taken
// as its value message, whose field number becomes kind. Any other field ends decoding with a
// failure and returns what was read so far.
std::vector<DecodedFamily> DecodeDelimited(std::string_view body) {
  std::vector<DecodedFamily> out;
  Wire w{body};
  while (!w.done()) {
    Wire f{w.Bytes()};
    DecodedFamily fam;
    while (!f.done()) {
      uint64_t tag = f.Varint();
      switch (tag) {
        case (1 << 3) | 2: fam.name = f.Bytes(); break;
        case (2 << 3) | 2: fam.help = f.Bytes(); break;
        case (3 << 3) | 0: fam.type = f.Varint(); break;
        case (4 << 3) | 2: {
          Wire m{f.Bytes()};
          DecodedSeries ser;
          while (!m.done()) {
            uint64_t mt = m.Varint();
            if (mt == ((1 << 3) | 2)) {
              Wire lp{m.Bytes()};
              std::pair<std::string, std::string> l;
              while (!lp.done()) {
                // Field 1 of a label pair is the name, and anything else is taken as the value.
                uint64_t lt = lp.Varint();
                (lt >> 3 == 1 ? l.first : l.second) = lp.Bytes();
              }
              ser.labels.push_back(l);
            } else if (mt == ((6 << 3) | 0)) {
              ser.timestamp = static_cast<int64_t>(m.Varint());
            } else if ((mt & 7) == 2) {
              ser.kind = static_cast<int>(mt >> 3);
              Wire v{m.Bytes()};
              // Tag 9 is field 1 with the 64-bit wire type. Only the first field of the value
              // message is looked at.
              if (!v.done() && v.Varint() == ((1 << 3) | 1)) ser.value = v.Double();
            } else {
              ADD_FAILURE() << "unexpected metric field " << mt;
              return out;
            }
          }
          fam.series.push_back(ser);
          break;
        }
        default: ADD_FAILURE() << "unexpected family field " << tag; return out;
      }
    }
    out.push_back(fam);
  }
  return out;
}

// Window bits 15 + 16 make zlib expect a gzip header and trailer. It inflates into 4096-byte
// chunks until inflate returns anything but Z_OK. Only Z_STREAM_END, a whole member with a trailer
// that checks, passes the expectation, and on any other code the partial output is returned.
std::string Inflate(const std::string& gz) {
  z_stream zs{};
  inflateInit2(&zs, 15 + 16);
  std::string out;
  char buf[4096];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = gz.size();
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    rc = inflate(&zs, Z_NO_FLUSH);
    // This round produced the buffer size minus the space still free.
    out.append(buf, sizeof(buf) - zs.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&zs);
  EXPECT_EQ(rc, Z_STREAM_END);
  return out;
}

// The compressor's tables follow the answer's size: every size, around the steps of the window
// and beyond the largest one, must still give one gzip member of the same bytes.
TEST(MetricsGzip, DecodesToTheSameBytesAtEverySize) {
  // The text is built from repeated metric-like lines until it reaches at least 400000 bytes, so
  // it compresses well. The noise does not.
  std::string text;
  for (int i = 0; text.size() < 400000; ++i)
    text += "sys_host_disk_df_used{device=\"/dev/sd" + std::string(1, static_cast<char>('a' + i % 26)) +
            "1\",mount=\"/data" + std::to_string(i % 97) + "\"} " + FormatFloat(i * 1234.5678) + "\n";
  std::string noise(70000, '\0');
  uint32_t x = 2463534242u;
  for (char& c : noise) {
    // One 32-bit xorshift step. It is fixed and deterministic, so every run compresses the same
    // noise.
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  std::vector<std::pair<std::string, bool>> inputs;  // and whether it is text
  for (size_t n : {0, 1, 249, 250, 251, 762, 763, 3000, 32506, 32507, 40000, 400000})
    inputs.emplace_back(text.substr(0, n), true);
  for (size_t n : {200, 5000, 70000}) inputs.emplace_back(noise.substr(0, n), false);
  for (const auto& [in, isText] : inputs) {
    SCOPED_TRACE(std::to_string(in.size()) + (isText ? " bytes of text" : " bytes of noise"));
    auto z = Gzip(in);
    ASSERT_TRUE(z.ok()) << z.status().message();
    const std::string& gz = z.value();
    // Even empty input yields at least the 10-byte gzip header and the 8-byte trailer.
    ASSERT_GE(gz.size(), 18u);
    // The gzip magic bytes followed by the deflate method.
    EXPECT_EQ(gz.substr(0, 3), std::string("\x1f\x8b\x08", 3));
    EXPECT_EQ(Inflate(gz), in);
    // Only text of at least 3000 bytes must shrink below a quarter. Shorter text and noise are
    // only checked for a round trip.
    if (isText && in.size() >= 3000) {
      EXPECT_LT(gz.size(), in.size() / 4);
    }
  }
}

// Collects the name from each "# TYPE name " line in order. FindAndConsume moves the input past
// every match.
std::vector<std::string> TypeLines(const std::string& text) {
  std::vector<std::string> out;
  re2::StringPiece in(text);
  std::string name;
  while (RE2::FindAndConsume(&in, "# TYPE (\\S+) ", &name)) out.push_back(name);
  return out;
}

// Reads the value of the route's own GET, code 200 request counter, or returns 0 when that series
// is missing. The leading \n ties the match to the start of a line.
double RequestCount(const std::string& text) {
  std::string v;
  if (!RE2::PartialMatch(text, R"(\nhttp_requests_total\{code="200",handler="prometheus",method="get"\} (\S+)\n)", &v))
    return 0;
  return std::stod(v);
}

class MetricsRouteTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { agent::testing::UnsetProxies(); }
  // Each test gets a registry holding Sample, a router with only the metrics route, and a LocalApi
  // serving it with cfg_.
  void SetUp() override {
    reg_.Register(std::make_shared<Fixed>(Sample()));
    auto router = std::make_shared<Router>();
    router->Add(MetricsRoute(reg_));
    api_ = std::make_unique<agent::testing::LocalApi>(router, cfg_);
  }
  void TearDown() override { api_.reset(); }

  common::MetricsRegistry reg_;
  config::ConfigHolder cfg_;
  std::unique_ptr<agent::testing::LocalApi> api_;
};

TEST_F(MetricsRouteTest, TextByDefaultSortedAndCounted) {
  // Unlike the pprof routes, this route answers a Host client as well.
  auto client = api_->Host();
  auto first = client.Get("/api/metrics");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_FALSE(first->has_header("Content-Encoding"));
  // An rfind at position 0 that returns 0 is a starts-with check.
  EXPECT_EQ(first->body.rfind("# HELP a_total count\n# TYPE a_total counter\na_total 3\n", 0), 0u) << first->body;
  client.Get("/api/metrics");
  auto third = client.Get("/api/metrics");
  ASSERT_TRUE(third);
  // The route's own http_* families appear among the registered ones, all in name order.
  EXPECT_EQ(TypeLines(third->body),
            (std::vector<std::string>{"a_total", "b_gauge", "http_request_duration_microseconds",
                                      "http_request_size_bytes", "http_requests_total", "http_response_size_bytes"}))
      << third->body;
  // The route counts itself once its answer is out: the first request shows none.
  EXPECT_EQ(RequestCount(first->body), 0);
  // The third answer counts the two requests before it.
  EXPECT_EQ(RequestCount(third->body), 2) << third->body;
  EXPECT_NE(third->body.find("http_request_duration_microseconds{handler=\"prometheus\",quantile=\"0.99\"} "),
            std::string::npos);
  // The response-size summary likewise counts two earlier answers.
  EXPECT_NE(third->body.find("http_response_size_bytes_count{handler=\"prometheus\"} 2\n"), std::string::npos);
}

TEST_F(MetricsRouteTest, ProtobufWhenAsked) {
  auto client = api_->Loopback();
  // Protobuf at q=0.7 beats text at 0.3.
  auto res = client.Get(
      "/api/metrics",
      {{"Accept", "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited;q=0.7,"
                  "text/plain;version=0.0.4;q=0.3"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The protobuf content type separates its parameters with "; ".
  EXPECT_EQ(res->get_header_value("Content-Type"),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited");
  auto fams = DecodeDelimited(res->body);
  ASSERT_GE(fams.size(), 2u);
  EXPECT_EQ(fams[0].name, "a_total");
  EXPECT_EQ(fams[0].help, "count");
  EXPECT_EQ(fams[0].type, 0u);  // COUNTER
  ASSERT_EQ(fams[0].series.size(), 1u);
  EXPECT_EQ(fams[0].series[0].kind, 3);  // Metric.counter
  EXPECT_EQ(fams[0].series[0].value, 3);
  EXPECT_EQ(fams[1].name, "b_gauge");
  EXPECT_EQ(fams[1].type, 1u);  // GAUGE
  ASSERT_EQ(fams[1].series.size(), 2u);
  EXPECT_EQ(fams[1].series[0].kind, 2);  // Metric.gauge
  EXPECT_EQ(fams[1].series[0].labels, (std::vector<std::pair<std::string, std::string>>{{"a", "x"}, {"z", "1"}}));
  EXPECT_EQ(fams[1].series[0].value, 0.5);
  // The series without a timestamp sorts first and decodes with a timestamp of 0.
  EXPECT_EQ(fams[1].series[0].timestamp, 0);
  EXPECT_EQ(fams[1].series[1].labels[0].second, "x\"y\\z\nw");
  EXPECT_EQ(fams[1].series[1].value, 1e6);
  EXPECT_EQ(fams[1].series[1].timestamp, 1234);
  // Families are in strictly rising name order, including the route's own.
  for (size_t i = 1; i < fams.size(); ++i) EXPECT_LT(fams[i - 1].name, fams[i].name);
}

TEST_F(MetricsRouteTest, GzipOnlyWhenAccepted) {
  auto client = api_->Loopback();
  // gzip is accepted among other codings, and the content type stays the text type.
  auto res = client.Get("/api/metrics", {{"Accept-Encoding", "deflate, gzip"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Encoding"), "gzip");
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  std::string text = Inflate(res->body);
  EXPECT_EQ(text.rfind("# HELP a_total count\n# TYPE a_total counter\na_total 3\n# HELP b_gauge", 0), 0u) << text;

  // q=0 refuses gzip, so the same route answers plainly.
  res = client.Get("/api/metrics", {{"Accept-Encoding", "gzip;q=0, identity"}});
  ASSERT_TRUE(res);
  EXPECT_FALSE(res->has_header("Content-Encoding"));
  EXPECT_EQ(res->body.rfind("# HELP a_total count\n", 0), 0u);
}

TEST_F(MetricsRouteTest, GatherFailureAnswers500Uncompressed) {
  // A second collector gives a_total{} again. That duplicates Sample's series, so the gather fails
  // with the same message Normalize gives.
  reg_.Register(std::make_shared<Fixed>(
      std::vector<MetricFamily>{Family("a_total", "count", MetricType::Counter, {Series({}, 1)})}));
  // gzip is accepted, yet the error answer is sent uncompressed.
  auto res = api_->Loopback().Get("/api/metrics", {{"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_FALSE(res->has_header("Content-Encoding"));
  EXPECT_EQ(res->body,
            "An error has occurred while serving metrics:\n\n"
            "collected metric a_total {} was collected before with the same name and label values");
}

TEST(MetricsProcess, FiguresFromAProcTree) {
  agent::testing::TempDir root;
  std::filesystem::create_directories(root / "proc/self/fd");
  // Four entries in fd give process_open_fds 4.
  for (const char* fd : {"0", "1", "2", "7"}) agent::testing::WriteFile(root / (std::string("proc/self/fd/") + fd), "");
  // The command name holds spaces and a ")", so the expected figures come out only when fields are
  // counted after the last ")". Field 14 (utime) is 250, 15 (stime) is 150, 22 (starttime) is
  // 5000, 23 (vsize) is 104857600 and 24 (rss) is 2560 pages.
  agent::testing::WriteFile(root / "proc/self/stat",
                            "1234 (a b) c) S 1 1234 1234 0 -1 4194560 100 0 0 0 250 150 0 0 20 0 7 0 5000 "
                            "104857600 2560 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n");
  // btime is the boot time that process_start_time_seconds is counted from.
  agent::testing::WriteFile(root / "proc/stat", "cpu  1 2 3 4\nintr 5\nbtime 1700000000\nprocesses 9\n");
  // process_max_fds takes the soft limit, 1024, not the hard limit, 4096.
  agent::testing::WriteFile(root / "proc/self/limits",
                            "Limit                     Soft Limit           Hard Limit           Units     \n"
                            "Max cpu time              unlimited            unlimited            seconds   \n"
                            "Max open files            1024                 4096                 files     \n");
  agent::testing::WriteFile(root / "proc/self/status", "Name:\ta b\nState:\tS\nThreads:\t7\n");

  std::map<std::string, std::pair<MetricType, double>> got;
  for (const auto& f : ProcessCollector(root.path()).Collect()) {
    ASSERT_EQ(f.metric.size(), 1u) << f.name;
    got[f.name] = {f.type, f.type == MetricType::Counter ? f.metric[0].counter.value : f.metric[0].gauge.value};
  }
  // At 100 ticks a second, for example, the CPU time is (250 + 150) / 100 = 4 s and the start is
  // 1700000000 + 50.
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  EXPECT_EQ(got["process_cpu_seconds_total"], std::make_pair(MetricType::Counter, 400 / ticks));
  EXPECT_EQ(got["process_virtual_memory_bytes"], std::make_pair(MetricType::Gauge, 104857600.0));
  EXPECT_EQ(got["process_resident_memory_bytes"], std::make_pair(MetricType::Gauge, 2560 * page));
  EXPECT_EQ(got["process_start_time_seconds"], std::make_pair(MetricType::Gauge, 1700000000 + 5000 / ticks));
  EXPECT_EQ(got["process_open_fds"], std::make_pair(MetricType::Gauge, 4.0));
  EXPECT_EQ(got["process_max_fds"], std::make_pair(MetricType::Gauge, 1024.0));
  EXPECT_EQ(got["runtime_threads"], std::make_pair(MetricType::Gauge, 7.0));
  // runtime_tasks must be present, but its value is not checked. Eight families in all.
  EXPECT_EQ(got.count("runtime_tasks"), 1u);
  EXPECT_EQ(got.size(), 8u);
}

TEST(MetricsProcess, DefaultRegistryShowsTheRegisteredSelection) {
  // A second call adds nothing more.
  RegisterDefaultCollectors();
  RegisterDefaultCollectors();
  // Already there: registered once, by the first call.
  EXPECT_FALSE(common::DefaultRegistry().Register(upstream::Gauges().registry));
  // softirq_higher50 is set but left out of the selection, so it must not show. cpu_usage, with a
  // label no other test uses, must show.
  funcs::G().cpu_softirq_higher50.Set({"cpu0"}, 60);
  funcs::G().cpu_usage.Set({"cpu-metrics-test"}, 12.5);
  // Empty Accept and Accept-Encoding give plain text.
  Response r = Expose(common::DefaultRegistry(), "", "");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("\n# TYPE sys_host_loadavg1min gauge\nsys_host_loadavg1min "), std::string::npos);
  EXPECT_NE(r.body.find("sys_host_cpu_usage{cpu=\"cpu-metrics-test\"} 12.5\n"), std::string::npos);
  EXPECT_EQ(r.body.find("sys_host_cpu_softirq_higher50"), std::string::npos);
  for (const char* name : {"process_cpu_seconds_total", "process_open_fds", "process_max_fds",
                           "process_virtual_memory_bytes", "process_resident_memory_bytes",
                           "process_start_time_seconds"})
    EXPECT_NE(r.body.find(std::string("\n# TYPE ") + name + " "), std::string::npos) << name;
  // process_max_fds must equal this process's real soft RLIMIT_NOFILE, formatted by FormatFloat.
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  EXPECT_NE(r.body.find("\nprocess_max_fds " + FormatFloat(static_cast<double>(lim.rlim_cur)) + "\n"), std::string::npos);
  auto types = TypeLines(r.body);
  // Every TYPE line, across all the default collectors, is in name order.
  EXPECT_TRUE(std::is_sorted(types.begin(), types.end()));
}

// Interfaces of containers that come and go, more of them over the passes than the bound: the
// answer holds the bound, and every interface of the latest pass with its latest value.
TEST(MetricsExposition, BoundedGaugeShowsTheLatestPass) {
  constexpr size_t kBound = 50;
  constexpr int kPerPass = 30;
  // The output name gains the sys_host_ prefix, as the searches below show.
  funcs::Gauge gauge{"net_in_bytes_bounded_test", "bounded", {"iface"}, kBound};
  common::MetricsRegistry reg;
  reg.Register(gauge.collectable());
  for (int pass = 0; pass < 5; ++pass) {
    std::vector<std::string> latest;
    for (int i = 0; i < kPerPass; ++i) {
      latest.push_back("veth-of-a-short-lived-container-" + std::to_string(pass * kPerPass + i));
      // Each pass adds 30 new interfaces with values pass + i / 4, so pass 2 with i = 6 gives 3.5.
      gauge.Set({latest.back()}, pass + i / 4.0);
    }
    Response r = Expose(reg, "", "");
    ASSERT_EQ(r.status, 200) << r.body;
    size_t series = 0;
    // Each search starts one past the last match, so every series line is counted once.
    for (size_t at = r.body.find("\nsys_host_net_in_bytes_bounded_test{"); at != std::string::npos;
         at = r.body.find("\nsys_host_net_in_bytes_bounded_test{", at + 1))
      ++series;
    // Pass 0 shows 30 series, and every later pass is held at the bound of 50.
    EXPECT_EQ(series, std::min<size_t>(kBound, (pass + 1) * kPerPass)) << pass;
    for (int i = 0; i < kPerPass; ++i) {
      const std::string line = "\nsys_host_net_in_bytes_bounded_test{iface=\"" + latest[i] + "\"} " +
                               FormatFloat(pass + i / 4.0) + "\n";
      EXPECT_NE(r.body.find(line), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace agent::http
