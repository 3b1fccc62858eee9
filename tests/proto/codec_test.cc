/*
 * Tests the JSON codec for the tarvik3 messages: ToJson, the readers FromJson, FromJsonValue and
 * FromJsonArray, Text and TextWithoutToken, the UTF-8 checks and Base64. Writing uses the schema's
 * capitalized names in field order and omits zero scalars. It escapes '<', '>' and '&' and refuses
 * NaN, infinity and invalid UTF-8. Reading matches keys exactly or case-folded, skips unknown keys
 * and lets a later key win. On a type mismatch the reader keeps filling the other fields but
 * reports the first mismatch in document order through DecodeResult's kind, type, field path, json
 * description and text. LogText must leave all input text out.
 */
#include "proto/codec.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <functional>

#include <cmath>
#include <memory>
#include <vector>
#include <limits>

#include "tarvik3.pb.h"

namespace agent::proto {
namespace {

using tarvik3::MonitorItemsResponse;
using tarvik3::TransferRequest;
using tarvik3::TransferRequest_MetricValue;
using tarvik3::TransferStringRequest_MetricValue;
using Kind = DecodeResult::Kind;
using common::Status;

// A record with every scalar set. Other tests use it as a known value and compare against its own
// JSON.
TransferRequest_MetricValue Point() {
  TransferRequest_MetricValue p;
  p.set_metric("sys.host.cpu.idle");
  p.set_endpoint("10.0.0.1");
  p.set_value(12.5);
  p.set_timestamp(1700000000);
  p.set_metrictype("gauge");
  p.set_frequency(60);
  return p;
}

// Keys follow proto field order, and a field left at zero gets no key.
TEST(CodecWrite, RecordInFieldOrderWithoutZeros) {
  auto json = ToJson(Point());
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(json.value(),
            R"({"Metric":"sys.host.cpu.idle","Endpoint":"10.0.0.1","Value":12.5,"Timestamp":1700000000,)"
            R"("MetricType":"gauge","Frequency":60})");
}

TEST(CodecWrite, ValuesTable) {
  struct Case {
    double value;
    int64_t timestamp;
    std::string tags;
    std::string want;
  } cases[] = {
      {0, 0, "", "{}"},
      {-0.0, 0, "", "{}"},
      {1e-7, 0, "", R"({"Value":1e-7})"},
      {1e21, 0, "", R"({"Value":1e+21})"},
      {1.5e21, 0, "", R"({"Value":1.5e+21})"},
      {0.1, 0, "", R"({"Value":0.1})"},
      {3, 0, "", R"({"Value":3})"},
      {-2.25, std::numeric_limits<int64_t>::min(), "", R"({"Value":-2.25,"Timestamp":-9223372036854775808})"},
      {0, std::numeric_limits<int64_t>::max(), "", R"({"Timestamp":9223372036854775807})"},
      {0, 0, "a=<b>&c", R"({"Tags":"a=\u003cb\u003e\u0026c"})"},
      {0, 0, "q=\"\\\n\xe2\x80\xa8", R"({"Tags":"q=\"\\\n\u2028"})"},
      {0, 0, "x=\xe6\xb5\x8b", "{\"Tags\":\"x=\xe6\xb5\x8b\"}"},
  };
  // Each case sets only value, timestamp and tags. All other fields stay zero and produce no key,
  // so want holds only what the case tests.
  for (const Case& c : cases) {
    TransferRequest_MetricValue p;
    p.set_value(c.value);
    p.set_timestamp(c.timestamp);
    p.set_tags(c.tags);
    auto json = ToJson(p);
    ASSERT_TRUE(json.ok()) << c.want;
    EXPECT_EQ(json.value(), c.want);
  }
}

TEST(CodecWrite, RefusesWhatJsonCannotCarry) {
  // JSON has no number form for NaN or infinity, so ToJson must fail rather than write something
  // unreadable.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    TransferRequest_MetricValue p = Point();
    p.set_value(bad);
    EXPECT_FALSE(ToJson(p).ok());
  }
  // Invalid UTF-8 in a nested record fails the whole request, and the message names the Tags
  // field.
  TransferRequest req;
  req.add_metricvalues()->set_tags("bad=\xff");
  auto json = ToJson(req);
  ASSERT_FALSE(json.ok());
  EXPECT_NE(json.status().message().find("Tags"), std::string::npos);
}

// An empty list element is still written, as {}. A zero inside a repeated field (port 0) is kept,
// unlike a zero scalar. MonitorProcesses precedes MonitorPorts because of field order, not the
// order the fields were set.
TEST(CodecWrite, NestedListsAndNumbers) {
  TransferRequest req;
  req.set_sessionid("s");
  *req.add_metricvalues() = Point();
  req.add_metricvalues();  // an empty element is still an element
  MonitorItemsResponse resp;
  resp.add_monitorports(22);
  resp.add_monitorports(0);
  resp.add_monitorprocesses()->set_processtype(2);
  EXPECT_EQ(ToJson(req).value(), R"({"SessionId":"s","MetricValues":[)" + ToJson(Point()).value() + ",{}]}");
  EXPECT_EQ(ToJson(resp).value(), R"({"MonitorProcesses":[{"ProcessType":2}],"MonitorPorts":[22,0]})");
}

// Integer map keys are written as strings and sorted as text, so the order is "-1", "10", "9".
// Zero map values and empty strings are kept. Reading back gives an equal message. In the bad
// input, key "x" is a mismatch on Values, yet key 7 is still stored and the later Metric is still
// read.
TEST(CodecMaps, SortedTextKeysBothWays) {
  tarvik3::ResultRow row;
  (*row.mutable_values())[10] = 1.5;
  (*row.mutable_values())[9] = 2;
  (*row.mutable_values())[-1] = 0;  // map values are written even when zero
  (*row.mutable_tags())["b"] = "2";
  (*row.mutable_tags())["a"] = "";
  row.add_columns("");
  EXPECT_EQ(ToJson(row).value(), R"({"Tags":{"a":"","b":"2"},"Columns":[""],"Values":{"-1":0,"10":1.5,"9":2}})");
  tarvik3::ResultRow back;
  ASSERT_TRUE(FromJson(ToJson(row).value(), &back).ok());
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(row, back));
  DecodeResult bad = FromJson(R"({"Values":{"7":1,"x":2},"Metric":"m"})", &back);
  EXPECT_EQ(bad.kind, Kind::kMismatch);
  EXPECT_EQ(bad.field, "Values");
  EXPECT_EQ(back.values().at(7), 1);
  EXPECT_EQ(back.metric(), "m");
}

// Bytes are written as Base64 and enums as numbers. Reading accepts case-folded keys. An enum
// given as its name string is a mismatch, while text that is not Base64 is reported as kInvalid, a
// separate kind.
TEST(CodecEnumsAndBytes, NumbersAndBase64) {
  tarvik3::ResenderRequest req;
  req.set_metricvalue(std::string("\0\xff", 2));
  req.set_module(tarvik3::JUDGE);
  EXPECT_EQ(ToJson(req).value(), R"({"MetricValue":"AP8=","Module":2})");
  tarvik3::ResenderRequest back;
  ASSERT_TRUE(FromJson(R"({"metricvalue":"AP8=","MODULE":1})", &back).ok());
  EXPECT_EQ(back.metricvalue(), std::string("\0\xff", 2));
  EXPECT_EQ(back.module(), tarvik3::INFLUXPROXY);
  EXPECT_EQ(FromJson(R"({"Module":"JUDGE"})", &back).kind, Kind::kMismatch);
  EXPECT_EQ(FromJson(R"({"MetricValue":"not base64!"})", &back).kind, Kind::kInvalid);
}

// "metric" matches by folding, but the later "Metric" wins, so the result is "b". The unknown
// "Nope" is skipped with all its nested content, and "VALUE" and "tImEsTaMp" match
// case-insensitively.
TEST(CodecRead, KeysExactOrFoldedUnknownSkippedLastWins) {
  TransferRequest_MetricValue p;
  DecodeResult r = FromJson(R"({"metric":"a","VALUE":2,"Nope":{"x":[1]},"Metric":"b","tImEsTaMp":7})", &p);
  ASSERT_TRUE(r.ok()) << r.text;
  EXPECT_EQ(p.metric(), "b");
  EXPECT_EQ(p.value(), 2);
  EXPECT_EQ(p.timestamp(), 7);
}

TEST(CodecRead, RoundTrip) {
  TransferRequest req;
  req.set_sessionid("id");
  req.set_token("t");
  *req.add_metricvalues() = Point();
  // A value as small as -1e-300 must survive, so the writer has to keep enough digits to read back
  // the same double.
  req.mutable_metricvalues(0)->set_value(-1e-300);
  TransferRequest back;
  ASSERT_TRUE(FromJson(ToJson(req).value(), &back).ok());
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(req, back)) << back.DebugString();
}

// One input with the expected mismatched field name and the expected description of the JSON value
// met there.
struct MismatchCase {
  const char* json;
  const char* field;
  const char* met;
};

class CodecMismatch : public ::testing::TestWithParam<MismatchCase> {};

// Metric is always "kept", whether it comes before or after the bad key, which shows the reader
// goes on after the first mismatch.
TEST_P(CodecMismatch, FirstInDocumentOrderIsReported) {
  TransferRequest_MetricValue p;
  DecodeResult r = FromJson(GetParam().json, &p);
  ASSERT_EQ(r.kind, Kind::kMismatch) << r.text;
  EXPECT_EQ(r.type, "TransferRequest_MetricValue");
  EXPECT_EQ(r.field, GetParam().field);
  EXPECT_EQ(r.json, GetParam().met);
  EXPECT_NE(r.text.find(GetParam().field), std::string::npos);
  EXPECT_EQ(p.metric(), "kept");  // the reader fills what it can
}

// An integral-looking float such as 60.0 or 6e1 is still refused for an int64, and the description
// quotes the number as written. 9223372036854775808 is one above int64's maximum. In the fourth
// case, Timestamp comes before the bad Value, so only Timestamp is reported.
INSTANTIATE_TEST_SUITE_P(Cases, CodecMismatch,
                         ::testing::Values(MismatchCase{R"({"Value":"1","Metric":"kept"})", "Value", "string"},
                                           MismatchCase{R"({"Metric":"kept","Timestamp":60.0})", "Timestamp", "number 60.0"},
                                           MismatchCase{R"({"Metric":"kept","Timestamp":6e1})", "Timestamp", "number 6e1"},
                                           MismatchCase{R"({"Timestamp":"100","Metric":"kept","Value":"x"})", "Timestamp", "string"},
                                           MismatchCase{R"({"Metric":"kept","Timestamp":9223372036854775808})", "Timestamp",
                                                        "number 9223372036854775808"},
                                           MismatchCase{R"({"Metric":"kept","Tags":{}})", "Tags", "object"},
                                           MismatchCase{R"({"Metric":"kept","MetricType":true})", "MetricType", "bool"},
                                           MismatchCase{R"({"Endpoint":["a"],"Metric":"kept"})", "Endpoint", "array"}));

// The reader does not descend into values it skips or refuses. The "e2" inside the Endpoint object
// never fills endpoint, and the Tags array never fills tags. The first mismatch in document order
// is Endpoint, because "Nope" is unknown and not a mismatch.
TEST(CodecRead, ValuesReadPastFillNothingOfWhatTheyHold) {
  TransferRequest_MetricValue p;
  DecodeResult r = FromJson(R"({"Nope":{"Metric":"inner","Tags":[{"Metric":"x"}]},)"
                            R"("Endpoint":{"Metric":"deep","Endpoint":"e2"},"Metric":"outer","Tags":["t",{"Tags":"u"}]})",
                            &p);
  EXPECT_EQ(r.kind, Kind::kMismatch);
  EXPECT_EQ(r.field, "Endpoint");
  EXPECT_EQ(r.json, "object");
  EXPECT_EQ(p.metric(), "outer");
  EXPECT_EQ(p.endpoint(), "");
  EXPECT_EQ(p.tags(), "");

  // A list element that is an array or a string gives an empty record instead of being dropped, so
  // the list keeps length 3 and later records keep their index. The Ip object is refused, but the
  // Token after it is still read.
  TransferRequest req;
  r = FromJson(R"({"MetricValues":[[{"Metric":"in-a-list"}],"text",{"Metric":"kept-record"}],"Ip":{"Ip":"x"},"Token":"t"})",
               &req);
  EXPECT_EQ(r.field, "MetricValues");
  EXPECT_EQ(r.json, "array");
  ASSERT_EQ(req.metricvalues_size(), 3);  // a list keeps its length
  EXPECT_EQ(req.metricvalues(0).metric(), "");
  EXPECT_EQ(req.metricvalues(2).metric(), "kept-record");
  EXPECT_EQ(req.ip(), "");
  EXPECT_EQ(req.token(), "t");
}

// The reader of a text and the reader of a parsed document are one: they agree on every result.
TEST(CodecRead, TextAndParsedDocumentReadAlike) {
  // The inputs cover nulls in lists, a list given as an object, bad and nested map entries, a
  // non-integer map key, a top-level array, a string and null. Each is read into both
  // TransferRequest and ResultRow, so mismatches are compared as well as successes.
  const char* texts[] = {
      R"({"SessionId":"s","MetricValues":[{"Metric":"a","Value":1.5},null,{"metric":"b","Tags":7}],"Token":"t"})",
      R"({"MetricValues":{"Metric":"m"},"Ip":"i","Extra":[[[{"a":1}]]]})",
      R"({"Tags":{"b":"2","a":"1"},"Values":{"7":1,"x":2,"8":{"deep":[1]}},"Columns":["c",null,3],"Metric":"m"})",
      R"({"Values":{"1.5":1},"Tags":{"k":null}})",
      R"([{"Metric":"a"}])",
      R"("text")",
      R"(null)",
      R"({"MetricValues":null,"SessionId":null})",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    auto doc = common::ParseJson(text);
    ASSERT_TRUE(doc.ok());
    for (const google::protobuf::Message* type :
         {static_cast<const google::protobuf::Message*>(&TransferRequest::default_instance()),
          static_cast<const google::protobuf::Message*>(&tarvik3::ResultRow::default_instance())}) {
      // New() gives each reader a fresh empty message of the same type, so any difference comes
      // from the readers alone.
      std::unique_ptr<google::protobuf::Message> a(type->New()), b(type->New());
      DecodeResult ra = FromJson(text, a.get());
      DecodeResult rb = FromJsonValue(doc.value(), b.get());
      EXPECT_EQ(ra.kind, rb.kind);
      EXPECT_EQ(ra.text, rb.text);
      EXPECT_EQ(ra.field, rb.field);
      EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*a, *b)) << a->DebugString() << b->DebugString();
    }
  }
}

// 1e400 overflows a double in either sign and must fail. The largest finite double is still
// accepted.
TEST(CodecRead, NumberBeyondADoubleFails) {
  TransferRequest_MetricValue p;
  EXPECT_FALSE(FromJson(R"({"Value":1e400})", &p).ok());
  EXPECT_FALSE(FromJson(R"({"Value":-1e400})", &p).ok());
  EXPECT_TRUE(FromJson(R"({"Value":1.7976931348623157e308})", &p).ok());
}

// This record's Value is a string, so a JSON number there is a mismatch described as "number 1".
TEST(CodecRead, TextValuedRecordTakesAString) {
  TransferStringRequest_MetricValue p;
  ASSERT_TRUE(FromJson(R"({"Value":"up","Metric":"m"})", &p).ok());
  EXPECT_EQ(p.value(), "up");
  DecodeResult r = FromJson(R"({"Value":1})", &p);
  EXPECT_EQ(r.kind, Kind::kMismatch);
  EXPECT_EQ(r.json, "number 1");
}

// A top-level null succeeds and fills nothing, and null fields are skipped. The syntax error
// leaves ip empty even though "i" was set just before, so the target ends up cleared. A top-level
// array is a mismatch naming the full type, and empty text is a syntax error.
TEST(CodecRead, NullsSyntaxAndTopLevelKinds) {
  TransferRequest req;
  EXPECT_TRUE(FromJson("null", &req).ok());
  ASSERT_TRUE(FromJson(R"({"SessionId":null,"MetricValues":null,"Ip":"i"})", &req).ok());
  EXPECT_EQ(req.ip(), "i");
  EXPECT_EQ(FromJson(R"({"Ip":"i",)", &req).kind, Kind::kSyntax);
  EXPECT_EQ(req.ip(), "");  // a syntax error fills nothing
  DecodeResult arr = FromJson("[1]", &req);
  EXPECT_EQ(arr.kind, Kind::kMismatch);
  EXPECT_NE(arr.text.find("tarvik3.TransferRequest"), std::string::npos) << arr.text;
  EXPECT_EQ(FromJson("", &req).kind, Kind::kSyntax);
}

// The field path joins names with dots, while type names the element's record type. The list still
// has both records, and the Ip after the mismatch is still read.
TEST(CodecRead, NestedMismatchNamesThePath) {
  TransferRequest req;
  DecodeResult r = FromJson(R"({"MetricValues":[{"Metric":"a"},{"Value":"x"}],"Ip":"kept"})", &req);
  ASSERT_EQ(r.kind, Kind::kMismatch);
  EXPECT_EQ(r.type, "TransferRequest_MetricValue");
  EXPECT_EQ(r.field, "MetricValues.Value");
  EXPECT_EQ(r.json, "string");
  EXPECT_EQ(req.metricvalues_size(), 2);
  EXPECT_EQ(req.ip(), "kept");
}

// 4294967295 is the largest value a uint32 list accepts. -1 and 4294967296 are out of range, and a
// bare number where a list belongs is a mismatch.
TEST(CodecRead, UnsignedListRanges) {
  MonitorItemsResponse resp;
  ASSERT_TRUE(FromJson(R"({"MonitorPorts":[22,4294967295]})", &resp).ok());
  EXPECT_EQ(resp.monitorports(1), 4294967295u);
  for (const char* bad : {R"({"MonitorPorts":[22,-1]})", R"({"MonitorPorts":[4294967296]})", R"({"MonitorPorts":22})"})
    EXPECT_EQ(FromJson(bad, &resp).kind, Kind::kMismatch) << bad;
}

// An invalid input byte is replaced by the replacement character's UTF-8 bytes, so the stored text
// passes CheckUtf8 and can be written again.
TEST(CodecRead, InvalidUtf8InInputBecomesReplacement) {
  TransferRequest_MetricValue p;
  ASSERT_TRUE(FromJson("{\"Tags\":\"a\xff\"}", &p).ok());
  EXPECT_EQ(p.tags(), "a\xef\xbf\xbd");
  EXPECT_TRUE(CheckUtf8(p).ok());
}

// A null element becomes an empty record that holds its place. The text "null" leaves zero
// records.
TEST(CodecArray, RecordsInOrder) {
  google::protobuf::RepeatedPtrField<TransferRequest_MetricValue> out;
  ASSERT_TRUE(FromJsonArray(R"([{"Metric":"a"},null,{"metric":"c","Value":1}])", &out).ok());
  ASSERT_EQ(out.size(), 3);
  EXPECT_EQ(out[0].metric(), "a");
  EXPECT_EQ(out[1].metric(), "");
  EXPECT_EQ(out[2].value(), 1);
  EXPECT_TRUE(FromJsonArray("null", &out).ok());
  EXPECT_EQ(out.size(), 0);

  // An object where an array belongs is a mismatch. For an element, field is given without a list
  // prefix, and only the first of two bad elements is reported.
  DecodeResult obj = FromJsonArray(R"({"Metric":"a"})", &out);
  EXPECT_EQ(obj.kind, Kind::kMismatch);
  EXPECT_EQ(obj.json, "object");
  DecodeResult elem = FromJsonArray(R"([{"Value":"s"},{"Value":"t"}])", &out);
  EXPECT_EQ(elem.kind, Kind::kMismatch);
  EXPECT_EQ(elem.field, "Value");
  EXPECT_EQ(elem.json, "string");
  // The non-object first element is a mismatch, yet the second element is still read into out[1].
  EXPECT_EQ(FromJsonArray(R"([1,{"Metric":"x"}])", &out).kind, Kind::kMismatch);
  EXPECT_EQ(out[1].metric(), "x");
  // A syntax error leaves no records, even when whole records came before the error.
  EXPECT_EQ(FromJsonArray("[", &out).kind, Kind::kSyntax);
  // A syntax error after records leaves none.
  EXPECT_EQ(FromJsonArray(R"([{"Metric":"a-record-before-the-error"},{"Metric":)", &out).kind, Kind::kSyntax);
  EXPECT_EQ(out.size(), 0);
}

// With first_only set, only the first JSON value is read and the text after it is ignored. nulls
// gets one flag per element, and its earlier contents are replaced, not appended to.
TEST(CodecArray, FirstValueOnlyAndNullElements) {
  google::protobuf::RepeatedPtrField<TransferRequest_MetricValue> out;
  std::vector<bool> nulls = {true, true, true, true, true};
  std::string text = "[";
  // Forty elements in which every i with i % 3 == 1 (1, 4, 7, ...) is null, plus the closing null,
  // give 41 elements in all.
  for (int i = 0; i < 40; ++i) text += i % 3 == 1 ? "null," : R"({"Metric":"metric-number-)" + std::to_string(i) + R"("},)";
  text += "null] and text after it [";
  ASSERT_TRUE(FromJsonArray(text, &out, /*first_only=*/true, &nulls).ok());
  ASSERT_EQ(out.size(), 41);
  ASSERT_EQ(nulls.size(), 41u);
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(nulls[i], i % 3 == 1) << i;
    EXPECT_EQ(out[i].metric(), i % 3 == 1 ? "" : "metric-number-" + std::to_string(i)) << i;
  }
  EXPECT_TRUE(nulls[40]);
  // Without first_only, the text after the array is a syntax error, and out is left empty.
  EXPECT_EQ(FromJsonArray(text, &out).kind, Kind::kSyntax);  // the whole text must be one value
  EXPECT_EQ(out.size(), 0);
  // On a syntax error, nulls is emptied along with the records.
  EXPECT_EQ(FromJsonArray(R"([{"Metric":)", &out, true, &nulls).kind, Kind::kSyntax);
  EXPECT_TRUE(nulls.empty());
}

// Each input fails in a different way: an unterminated string, a bad escape, a non-integral number
// in a list element, a wrong value type and an object used as a key holder. None of the resulting
// LogText may contain the token text or the number as written.
TEST(CodecLogText, QuotesNothingOfTheInput) {
  const char* kSecret = "tok3n-7f1e";
  TransferRequest req;
  google::protobuf::RepeatedPtrField<TransferRequest_MetricValue> out;
  const DecodeResult results[] = {
      FromJson(R"({"Token":"tok3n-7f1e)", &req),
      FromJson(R"({"Token":"tok3n-7f1e\x"})", &req),
      FromJson(R"({"MetricValues":[{"Timestamp":7.0e-1}],"Token":"tok3n-7f1e"})", &req),
      FromJsonArray(R"([{"Value":"tok3n-7f1e"}])", &out),
      FromJson(R"({"Token":{"tok3n-7f1e":1}})", &req),
  };
  for (const DecodeResult& r : results) {
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(r.LogText().empty());
    EXPECT_EQ(r.LogText().find(kSecret), std::string::npos) << r.LogText();
    EXPECT_EQ(r.LogText().find("7.0e-1"), std::string::npos) << r.LogText();
  }
  // What is not input stays: the position and the field.
  EXPECT_NE(results[0].LogText().find("syntax error at byte"), std::string::npos);
  EXPECT_NE(results[2].LogText().find("MetricValues.Timestamp"), std::string::npos) << results[2].LogText();
}

// The token is removed entirely, not masked, and the request itself is not changed. Non-ASCII
// UTF-8 text is written raw, and an empty message gives empty text.
TEST(CodecText, TokenLeftOutNotMasked) {
  TransferRequest req;
  req.set_sessionid("sid");
  req.set_ip("10.0.0.1");
  req.set_token("s3cr3t-token");
  req.add_metricvalues()->set_metric("\xe6\xb5\x8b");
  std::string text = TextWithoutToken(req);
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(text.find("Token"), std::string::npos);
  EXPECT_EQ(text, "SessionId: \"sid\" Ip: \"10.0.0.1\" MetricValues { Metric: \"\xe6\xb5\x8b\" }");
  EXPECT_EQ(req.token(), "s3cr3t-token");  // the request itself keeps it
  EXPECT_NE(Text(req).find("Token: \"s3cr3t-token\""), std::string::npos);
  EXPECT_EQ(Text(TransferRequest()), "");
}

// The input mixes quotes, backslashes, a newline, empty records, small negative and large values,
// and 40 records, so the text with the token removed is compared where formatting matters most.
TEST(CodecText, WithoutTokenIsTheTextOfTheRequestWithoutIt) {
  TransferRequest req;
  req.set_sessionid("session \"quoted\" \\ back-slashed");
  req.set_token("s3cr3t-token-of-the-caller");
  req.set_ip("10.0.0.1\nsecond line");
  for (int i = 0; i < 40; ++i) {
    auto* p = req.add_metricvalues();
    if (i % 7 == 3) continue;  // an empty record
    p->set_metric("app.service.\xe6\xb5\x8b." + std::to_string(i));
    p->set_endpoint("web-frontend-" + std::to_string(i) + ".example");
    p->set_tags(i % 2 ? "dc=east,rack=r" + std::to_string(i) : "");
    p->set_value(i % 3 ? -1e-7 * i : 1024.5 * i);
    p->set_timestamp(1700000000 + i);
    p->set_metrictype("gauge");
    p->set_frequency(i);
  }
  // The expected text comes from Text on a copy with the token cleared, so the test depends only
  // on the two functions agreeing, not on an exact format.
  TransferRequest copy = req;
  copy.clear_token();
  EXPECT_EQ(TextWithoutToken(req), Text(copy));
  req.clear_sessionid();
  req.clear_metricvalues();
  copy = req;
  copy.clear_token();
  EXPECT_EQ(TextWithoutToken(req), Text(copy));
  // With only Ip left, the newline inside it is written escaped as \n.
  EXPECT_EQ(TextWithoutToken(req), "Ip: \"10.0.0.1\\nsecond line\"");
}

TEST(CodecUtf8, NestedTextIsChecked) {
  TransferRequest req;
  req.add_metricvalues()->set_metric("ok");
  // The bad text sits on the second record, and the message gives the path MetricValues.Tags
  // without an index.
  req.add_metricvalues()->set_tags("k=\xed\xa0\x80");
  Status st = CheckUtf8(req);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find("MetricValues.Tags"), std::string::npos) << st.message();
  struct Case {
    const char* s;
    bool valid;
  } cases[] = {{"", true},          {"abc", true},          {"\xe6\xb5\x8b", true}, {"\xf4\x8f\xbf\xbf", true},
               {"\xff", false},     {"\xc0\xaf", false},    {"\xe2\x82", false},    {"\xf4\x90\x80\x80", false},
               {"\xed\xbf\xbf", false}, {"\xe0\x9f\xbf", false}};
  // Each entry pairs a byte string with whether standard UTF-8 accepts it, and ValidUtf8 must
  // agree on every entry.
  for (const Case& c : cases) EXPECT_EQ(ValidUtf8(c.s), c.valid) << ::testing::PrintToString(std::string(c.s));
}

// Every text field of the two point uploads, the ones checked most often, is checked.
TEST(CodecUtf8, EveryTextFieldOfTheUploadsIsChecked) {
  // The invalid byte comes last, after a long valid prefix, so a check that stops early would miss
  // it.
  const std::string bad = "a value long enough to be on the heap \xff";
  using Set = std::function<void(TransferRequest&, tarvik3::TransferStringRequest&)>;
  // Each case puts the same bad text into one field of both uploads. The expected message contains
  // "field <name> " with a trailing space, so "MetricValues.Metric" does not also match
  // "MetricValues.MetricType".
  const std::pair<const char*, Set> cases[] = {
      {"SessionId", [&](auto& r, auto& s) { r.set_sessionid(bad), s.set_sessionid(bad); }},
      {"Ip", [&](auto& r, auto& s) { r.set_ip(bad), s.set_ip(bad); }},
      {"Token", [&](auto& r, auto& s) { r.set_token(bad), s.set_token(bad); }},
      {"MetricValues.Metric", [&](auto& r, auto& s) { r.mutable_metricvalues(1)->set_metric(bad), s.mutable_metricvalues(1)->set_metric(bad); }},
      {"MetricValues.Endpoint", [&](auto& r, auto& s) { r.mutable_metricvalues(1)->set_endpoint(bad), s.mutable_metricvalues(1)->set_endpoint(bad); }},
      {"MetricValues.Tags", [&](auto& r, auto& s) { r.mutable_metricvalues(1)->set_tags(bad), s.mutable_metricvalues(1)->set_tags(bad); }},
  };
  for (const auto& [field, set] : cases) {
    TransferRequest r;
    tarvik3::TransferStringRequest s;
    // Three valid records make index 1 the middle one. The baseline checks that follow show that
    // only set brings in invalid text.
    for (int i = 0; i < 3; ++i) {
      r.add_metricvalues()->set_metric("sys.host.cpu.usage.with.a.long.name");
      s.add_metricvalues()->set_value("a text value long enough for the heap");
    }
    ASSERT_TRUE(CheckUtf8(r).ok());
    ASSERT_TRUE(CheckUtf8(s).ok());
    set(r, s);
    for (Status st : {CheckUtf8(r), CheckUtf8(s)}) {
      ASSERT_FALSE(st.ok()) << field;
      EXPECT_NE(st.message().find(std::string("field ") + field + " "), std::string::npos) << st.message();
    }
  }
  // MetricType exists only in the numeric record and the string Value only in the text record, so
  // each is checked on its own message.
  TransferRequest r;
  r.add_metricvalues()->set_metrictype(bad);
  EXPECT_NE(CheckUtf8(r).message().find("MetricValues.MetricType"), std::string::npos);
  tarvik3::TransferStringRequest s;
  s.add_metricvalues()->set_value(bad);
  EXPECT_NE(CheckUtf8(s).message().find("MetricValues.Value"), std::string::npos);
}

// Lengths 0 to 3 cover each padding case in a round trip. Decoding refuses missing padding, '=' in
// the middle or at the start, too much padding, and a character outside the alphabet.
TEST(CodecBase64, RoundTripAndRefusals) {
  for (std::string s : {std::string(""), std::string("f"), std::string("fo"), std::string("foo"), std::string("\0\xff\x10", 3)}) {
    std::string back;
    ASSERT_TRUE(Base64Decode(Base64Encode(s), &back));
    EXPECT_EQ(back, s);
  }
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
  std::string out;
  for (const char* bad : {"Zm8", "Zm=8", "Z===", "Zm8*", "=Zm8"}) EXPECT_FALSE(Base64Decode(bad, &out)) << bad;
}

}  // namespace
}  // namespace agent::proto
