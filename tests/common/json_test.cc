/*
 * Tests the JSON helpers in both directions: escaping strings, printing doubles, the JsonWriter's
 * output, and ParseJson and ParseFirstJson's values and error texts. Quoted and DoubleText wrap
 * the append functions, so each case compares the whole output. A round-trip test feeds random
 * doubles through the printer and back through both strtod and the parser. The key-matching tests
 * cover the order MatchKey uses to pick between exact and case-folded matches.
 */
#include "common/json.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>

namespace agent::common {
namespace {

using Type = JsonValue::Type;

// Appends the escaped string, surrounding quotes included, to an empty string.
std::string Quoted(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

// Fails the running test if AppendJsonDouble refuses v, and returns whatever it appended.
std::string DoubleText(double v) {
  std::string out;
  EXPECT_TRUE(AppendJsonDouble(out, v)) << v;
  return out;
}

TEST(JsonString, EscapesByteExact) {
  struct Case {
    std::string in;
    std::string want;  // without the surrounding quotes
  };
  const Case cases[] = {
      {"plain text", "plain text"},
      {"a\"b\\c/", "a\\\"b\\\\c/"},
      {"\n\r\t\b\f", "\\n\\r\\t\\b\\f"},
      {std::string("\x00\x01\x1f\x7f", 4), "\\u0000\\u0001\\u001f\x7f"},
      {"<a href='x'>&amp;</a>", "\\u003ca href='x'\\u003e\\u0026amp;\\u003c/a\\u003e"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},  // é € 😀
      {"\xef\xbf\xbf\xf4\x8f\xbf\xbf", "\xef\xbf\xbf\xf4\x8f\xbf\xbf"},                  // U+FFFF, U+10FFFF
      {"a\xe2\x80\xa8z\xe2\x80\xa9", "a\\u2028z\\u2029"},
      {"\xe2\x80\xa7\xe2\x80\xaa", "\xe2\x80\xa7\xe2\x80\xaa"},  // neighbours of U+2028/9 stay
      {"\xff", "\\ufffd"},
      {"a\x80z", "a\\ufffdz"},                                   // stray continuation byte
      {"\xc0\xaf", "\\ufffd\\ufffd"},                            // overlong '/'
      {"\xe0\x80\xaf", "\\ufffd\\ufffd\\ufffd"},                 // overlong, three bytes
      {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},                 // encoded surrogate U+D800
      {"\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},      // above U+10FFFF
      {"\xe2\x82", "\\ufffd\\ufffd"},                            // truncated at the end
      {"\xe2\x82z", "\\ufffd\\ufffdz"},                          // truncated before ASCII
      {"\xf0\x9f\x98\xc3\xa9", "\\ufffd\\ufffd\\ufffd\xc3\xa9"},  // truncated before a valid char
  };
  // PrintToString shows control and high bytes escaped in the failure output.
  for (const Case& c : cases) {
    EXPECT_EQ(Quoted(c.in), "\"" + c.want + "\"") << ::testing::PrintToString(c.in);
  }
}

TEST(JsonString, AppendsToExistingText) {
  std::string out = "x=";
  AppendJsonString(out, "<");
  EXPECT_EQ(out, "x=\"\\u003c\"");
}

// Up to 1e21, a value prints in fixed notation with its shortest digits padded with zeros, so
// 9.999999999999999e20 gives "999999999999999900000". From 1e21 it switches to an exponent with
// '+'. On the small side, 0.000001 still prints fixed while 1e-7 takes an exponent.
TEST(JsonDouble, ShortestTextByteExact) {
  const std::pair<double, const char*> cases[] = {
      {0.1, "0.1"},
      {3, "3"},
      {0, "0"},
      {-0.0, "-0"},
      {-2.5, "-2.5"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1e20, "100000000000000000000"},
      {9.999999999999999e20, "999999999999999900000"},  // shortest digits, zero padded
      {1.2345678901234568e20, "123456789012345680000"},
      {123.456, "123.456"},
      {0.00012, "0.00012"},
      {1e-7, "1e-7"},
      {-1.5e-7, "-1.5e-7"},
      {1.5e-10, "1.5e-10"},
      {0.000001, "0.000001"},
      {123456789.125, "123456789.125"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(DoubleText(v), want) << v;
}

// A refused value leaves the output exactly as it was, so a caller can simply skip it.
TEST(JsonDouble, RefusesNanAndInfinity) {
  for (double v : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    std::string out = "keep";
    EXPECT_FALSE(AppendJsonDouble(out, v));
    EXPECT_EQ(out, "keep");
  }
}

// Every finite double, printed and read back by the C library and by ParseJson, is the same double.
TEST(JsonDouble, RoundTripsThroughStrtodAndParse) {
  // A fixed seed makes the random values the same on every run.
  std::mt19937_64 rng(20240611);
  std::vector<double> values = {0.1, 1.0 / 3, 2.2250738585072014e-308, 4.9406564584124654e-324,
                                1e21, 1e-6, 9007199254740993.0, -123.456};
  // Random 64-bit patterns read as doubles reach every exponent, subnormals included. NaN and
  // infinite patterns are skipped, since they would be refused.
  while (values.size() < 2000) {
    double v = std::bit_cast<double>(rng());
    if (std::isfinite(v)) values.push_back(v);
  }
  for (double v : values) {
    std::string text = DoubleText(v);
    // Bit patterns are compared rather than values, so -0 and 0 count as different.
    EXPECT_EQ(std::bit_cast<uint64_t>(std::strtod(text.c_str(), nullptr)), std::bit_cast<uint64_t>(v)) << text;

    auto parsed = ParseJson(text);
    ASSERT_TRUE(parsed.ok()) << text << ": " << parsed.status().message();
    const JsonValue& j = parsed.value();
    if (j.type == Type::Float) {
      EXPECT_EQ(std::bit_cast<uint64_t>(j.d), std::bit_cast<uint64_t>(v)) << text;
      // A parsed float also keeps its source text in s.
      EXPECT_EQ(j.s, text);
    } else {
      // Integral values in fixed notation read back as integers; -0 has no integer form.
      ASSERT_TRUE(j.type == Type::Int || j.type == Type::Uint) << text;
      double back = j.type == Type::Int ? static_cast<double>(j.i) : static_cast<double>(j.u);
      EXPECT_EQ(back, v) << text;
    }
  }
}

// A comma goes between siblings, never right after an opening bracket or a key. Keys are escaped
// like strings, Raw puts its text in unchanged, and the whole output must parse back.
TEST(JsonWriter, PlacesCommasAndEscapes) {
  JsonWriter w;
  w.BeginObject();
  w.Key("a<");
  w.BeginArray();
  w.Int(1);
  w.Int(std::numeric_limits<int64_t>::min());
  w.BeginObject();
  w.Key("b");
  w.Null();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.EndArray();
  w.Key("c");
  w.Bool(true);
  w.Key("d");
  w.Bool(false);
  w.Key("e");
  w.BeginObject();
  w.EndObject();
  w.Key("f");
  w.Raw("{\"x\":[1]}");
  w.Key("g");
  w.Uint(std::numeric_limits<uint64_t>::max());
  w.Key("h");
  EXPECT_TRUE(w.Double(0.5));
  w.Key("i");
  w.String("q\"\n");
  w.EndObject();
  EXPECT_EQ(w.str(),
            "{\"a\\u003c\":[1,-9223372036854775808,{\"b\":null},[]],\"c\":true,\"d\":false,\"e\":{},"
            "\"f\":{\"x\":[1]},\"g\":18446744073709551615,\"h\":0.5,\"i\":\"q\\\"\\n\"}");
  EXPECT_TRUE(ParseJson(w.str()).ok());
}

// A refused Double leaves no comma behind: after 1 and two refusals, -0 follows a single comma.
TEST(JsonWriter, RefusedDoubleWritesNothing) {
  JsonWriter w;
  w.BeginArray();
  w.Int(1);
  EXPECT_FALSE(w.Double(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_FALSE(w.Double(-std::numeric_limits<double>::infinity()));
  EXPECT_TRUE(w.Double(-0.0));
  w.EndArray();
  EXPECT_EQ(w.str(), "[1,-0]");
}

// Take hands over the text and leaves the writer empty. The next array then starts with no leading
// comma.
TEST(JsonWriter, TakeStartsOver) {
  JsonWriter w;
  w.BeginArray();
  w.Int(1);
  w.EndArray();
  EXPECT_EQ(w.Take(), "[1]");
  EXPECT_EQ(w.str(), "");
  w.BeginArray();
  w.Int(2);
  w.EndArray();
  EXPECT_EQ(w.Take(), "[2]");
}

// Objects stay as ordered key/value pairs: the duplicate "b" appears twice, and the inner object
// keeps z before y.
TEST(JsonParse, KeepsDocumentOrderAndDuplicates) {
  auto r = ParseJson(R"( {"b": 1, "a": [true, null, "x", {}], "b": {"z": 2, "y": 3}} )");
  ASSERT_TRUE(r.ok()) << r.status().message();
  const JsonValue& v = r.value();
  ASSERT_EQ(v.type, Type::Object);
  ASSERT_EQ(v.object.size(), 3u);
  EXPECT_EQ(v.object[0].first, "b");
  EXPECT_EQ(v.object[0].second.i, 1);
  EXPECT_EQ(v.object[1].first, "a");
  EXPECT_EQ(v.object[2].first, "b");

  const JsonValue& arr = v.object[1].second;
  ASSERT_EQ(arr.type, Type::Array);
  ASSERT_EQ(arr.array.size(), 4u);
  EXPECT_EQ(arr.array[0].type, Type::Bool);
  EXPECT_TRUE(arr.array[0].b);
  EXPECT_EQ(arr.array[1].type, Type::Null);
  EXPECT_EQ(arr.array[2].s, "x");
  EXPECT_EQ(arr.array[3].type, Type::Object);
  EXPECT_TRUE(arr.array[3].object.empty());

  const JsonValue& inner = v.object[2].second;
  ASSERT_EQ(inner.object.size(), 2u);
  EXPECT_EQ(inner.object[0].first, "z");
  EXPECT_EQ(inner.object[0].second.i, 2);
  EXPECT_EQ(inner.object[1].first, "y");
  EXPECT_EQ(inner.object[1].second.i, 3);
}

// An integer that fits int64 is Int. One above int64's maximum up to uint64's maximum is Uint.
// Anything outside both, or with a '.' or an exponent, is Float: 9223372036854775808 becomes Uint,
// but -9223372036854775809 has no unsigned form and becomes Float. Fields that do not belong to
// the type stay 0.
TEST(JsonParse, ClassifiesNumbers) {
  struct Case {
    const char* text;
    Type type;
    int64_t i = 0;
    uint64_t u = 0;
    double d = 0;
  };
  const Case cases[] = {
      {"0", Type::Int, 0},
      {"-7", Type::Int, -7},
      {"9223372036854775807", Type::Int, std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", Type::Int, std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", Type::Uint, 0, 9223372036854775808u},
      {"18446744073709551615", Type::Uint, 0, std::numeric_limits<uint64_t>::max()},
      {"18446744073709551616", Type::Float, 0, 0, 18446744073709551616.0},
      {"-9223372036854775809", Type::Float, 0, 0, -9223372036854775808.0},
      {"1.0", Type::Float, 0, 0, 1.0},
      {"1e2", Type::Float, 0, 0, 100.0},
      {"-2.5E-3", Type::Float, 0, 0, -2.5e-3},
  };
  for (const Case& c : cases) {
    auto r = ParseJson(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.status().message();
    const JsonValue& v = r.value();
    EXPECT_EQ(v.type, c.type) << c.text;
    EXPECT_EQ(v.i, c.i) << c.text;
    EXPECT_EQ(v.u, c.u) << c.text;
    EXPECT_EQ(v.d, c.d) << c.text;
    // All three numeric types report the kind "number".
    EXPECT_STREQ(v.KindName(), "number");
    if (c.type == Type::Float) {
      EXPECT_EQ(v.s, c.text);
    }
  }
}

TEST(JsonParse, KindNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"null", "null"}, {"false", "bool"}, {"\"1\"", "string"}, {"[1]", "array"}, {"{}", "object"}, {"1.5", "number"},
  };
  for (const auto& [text, kind] : cases) {
    auto r = ParseJson(text);
    ASSERT_TRUE(r.ok()) << text;
    EXPECT_STREQ(r.value().KindName(), kind) << text;
  }
}

// Every refusal starts with the same prefix, whether the fault is a trailing comma, a comment,
// single quotes, NaN or Infinity, a leading zero, a raw control byte in a string, text after the
// value, or an embedded NUL.
TEST(JsonParse, RejectsMalformedInput) {
  const std::string cases[] = {
      "",          " ",        "{",           "[1,]",      "{\"a\" 1}",   "{\"a\":1,}", "tru",
      "nul",       "01",       "1 2",         "{} x",      "[1]]",        "\"abc",      "'a'",
      "/* c */ 1", "NaN",      "[Infinity]",  "{a:1}",     "\"a\x01\"",   std::string("1\0", 2), std::string("[1]\0]", 5),
  };
  for (const std::string& text : cases) {
    auto r = ParseJson(text);
    ASSERT_FALSE(r.ok()) << ::testing::PrintToString(text);
    EXPECT_EQ(r.status().message().rfind("syntax error at byte ", 0), 0u) << r.status().message();
  }
}

// In the UTF-8 case, the bytes are '[' '"' 0xff 0xfe '"' ']' ' ' 'x', so the stray 'x' is reported
// at byte 7. Each invalid byte counts once, even though its replacement takes three bytes.
TEST(JsonParse, ErrorNamesTheOffendingByte) {
  const std::pair<std::string, std::string> cases[] = {
      {"[1,]", "syntax error at byte 3: "},
      {"{} x", "syntax error at byte 3: "},
      {"[1", "syntax error at byte 2: "},
      // Offsets count the caller's bytes, not the replacements made for invalid UTF-8.
      {"[\"\xff\xfe\"] x", "syntax error at byte 7: "},
      {"\xff", "syntax error at byte 0: "},
      // The parser alone would stop at a NUL as if the input ended there.
      {std::string("1\0x", 3), "syntax error at byte 1: "},
      {std::string("[\"\xff\0\"]", 6), "syntax error at byte 3: "},
      {std::string("[1,]\0", 5), "syntax error at byte 3: "},
  };
  for (const auto& [text, prefix] : cases) {
    auto r = ParseJson(text);
    ASSERT_FALSE(r.ok()) << ::testing::PrintToString(text);
    const std::string msg = r.status().message();
    EXPECT_EQ(msg.substr(0, prefix.size()), prefix) << msg;
    EXPECT_GT(msg.size(), prefix.size()) << "no reason given";
    // The message must not carry the text of an exception.
    EXPECT_EQ(msg.find("json.exception"), std::string::npos) << msg;
  }
}

// Reading stops after the first complete value and ignores what follows, even a NUL. A NUL inside
// the value is still refused, with its own reason.
TEST(JsonParseFirst, ReadsTheFirstValueOnly) {
  const std::pair<std::string, const char*> accepted[] = {
      {"[1] junk", "array"},  {"{}{}", "object"},  {" null x", "null"},
      {"12 ", "number"},      {std::string("[1]\0]", 5), "array"},  // the value ends before the NUL
  };
  for (const auto& [text, kind] : accepted) {
    auto r = ParseFirstJson(text);
    ASSERT_TRUE(r.ok()) << ::testing::PrintToString(text) << " " << r.status().message();
    EXPECT_STREQ(r.value().KindName(), kind);
  }
  const std::pair<std::string, std::string> refused[] = {
      {"", "syntax error at byte 0: "},
      {"[1", "syntax error at byte 2: "},
      {"[1,]", "syntax error at byte 3: "},
      {std::string("[1\0]", 4), "syntax error at byte 2: unexpected NUL byte"},
  };
  for (const auto& [text, prefix] : refused) {
    auto r = ParseFirstJson(text);
    ASSERT_FALSE(r.ok()) << ::testing::PrintToString(text);
    EXPECT_EQ(r.status().message().substr(0, prefix.size()), prefix) << r.status().message();
  }
}

// Even with a 100000-byte key, the message stays under 200 bytes.
TEST(JsonParse, ErrorTextStaysShort) {
  auto r = ParseJson("{\"" + std::string(100000, 'k'));
  ASSERT_FALSE(r.ok());
  EXPECT_LT(r.status().message().size(), 200u) << r.status().message();
}

// Invalid bytes in both keys and values are replaced one by one with "\xEF\xBF\xBD", and valid
// multibyte text is kept: "k\xc0\xaf" gains two replacements.
TEST(JsonParse, ReplacesInvalidUtf8InStrings) {
  auto r = ParseJson("{\"k\xc0\xaf\": [\"a\xff" "b\", \"\xe2\x82\", \"\xc3\xa9\xf0\x9f\x98\x80\"]}");
  ASSERT_TRUE(r.ok()) << r.status().message();
  const JsonValue& v = r.value();
  ASSERT_EQ(v.object.size(), 1u);
  EXPECT_EQ(v.object[0].first, "k\xEF\xBF\xBD\xEF\xBF\xBD");
  const auto& a = v.object[0].second.array;
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0].s, "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(a[1].s, "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(a[2].s, "\xc3\xa9\xf0\x9f\x98\x80");
}

// Exactly kMaxJsonDepth levels of arrays are accepted and built in full. One level more is
// refused, for objects too, with "nesting" in the message. Two million open brackets with no end
// are refused as well.
TEST(JsonParse, LimitsNestingDepth) {
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };

  auto ok = ParseJson(nested(kMaxJsonDepth));
  ASSERT_TRUE(ok.ok()) << ok.status().message();
  size_t depth = 0;
  // Follows first elements down, counting array levels; the innermost array is empty, so the loop
  // breaks there.
  for (const JsonValue* p = &ok.value(); p->type == Type::Array; p = &p->array[0]) {
    ++depth;
    if (p->array.empty()) break;
  }
  EXPECT_EQ(depth, kMaxJsonDepth);

  EXPECT_FALSE(ParseJson(nested(kMaxJsonDepth + 1)).ok());

  std::string objects;
  // k runs from 0 to kMaxJsonDepth, which makes kMaxJsonDepth + 1 objects, one above the limit.
  for (size_t k = 0; k <= kMaxJsonDepth; ++k) objects += "{\"a\":";
  auto r = ParseJson(objects + "1" + std::string(kMaxJsonDepth + 1, '}'));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.status().message().find("nesting"), std::string::npos) << r.status().message();

  EXPECT_FALSE(ParseJson(std::string(2'000'000, '[')).ok());
}

// An exact match anywhere in the list wins first, then the first case-insensitive one; with
// neither, the result is -1. So "name" gives 1 even though "Name" comes earlier, and "NAME" gives
// 0.
TEST(JsonMatchKey, ExactBeforeFold) {
  const std::array<std::string_view, 4> names = {"Name", "name", "NAME2", "id"};
  const std::pair<std::string_view, int> cases[] = {
      {"name", 1},  // exact, although "Name" folds to it earlier
      {"Name", 0},
      {"NAME", 0},  // first case-insensitive match
      {"nAmE2", 2},
      {"ID", 3},
      {"nam", -1},
      {"name2x", -1},
      {"", -1},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(MatchKey(key, names), want) << key;
  EXPECT_EQ(MatchKey("x", std::span<const std::string_view>()), -1);
}

// Only A-Z and a-z fold. Punctuation pairs that differ in the same bit, and multibyte letters,
// stay different. Each pair is checked both ways round.
TEST(JsonMatchKey, FoldsAsciiLettersOnly) {
  const std::tuple<std::string_view, std::string_view, bool> cases[] = {
      {"abcXYZ", "ABCxyz", true},
      {"", "", true},
      {"abc", "abd", false},
      {"a", "ab", false},
      {"@[\\]^", "`{|}~", false},                // differ only in bit 0x20, but are not letters
      {"\xc3\xa9", "\xc3\x89", false},           // é / É: not ASCII
      {"k", "\xe2\x84\xaa", false},              // KELVIN SIGN
  };
  for (const auto& [a, b, want] : cases) {
    EXPECT_EQ(EqualFoldAscii(a, b), want) << a << " / " << b;
    EXPECT_EQ(EqualFoldAscii(b, a), want) << b << " / " << a;
  }
}

}  // namespace
}  // namespace agent::common
