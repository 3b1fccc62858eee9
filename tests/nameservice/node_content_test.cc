/*
 * Checks DecodeNameNodeContent against the protobuf wire form of NameNodeContent. A sample holding
 * ip and port decodes, and it serializes back byte for byte. Data lacking ip or port, or broken in
 * its encoding, fails with a message and prints nothing to stderr. Undeclared fields survive a
 * round trip, and decoding into a used message discards what it held before. The last test pins
 * the single-line text form that proto::Text gives.
 */
#include "nameservice/node_content.h"
#include "proto/codec.h"
#include "testutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace agent::nameservice {
namespace {

using orvane::qarn::NameNodeContent;
using ::testing::HasSubstr;

// ip 10.0.0.1, port 8080.
const std::string kExample("\x0a\x08" "10.0.0.1" "\x50\x90\x3f", 13);

// Round trip in both directions: the decoded message must serialize back to exactly kExample's 13
// bytes, and a message built through setters must give the same bytes, so field order and varint
// form match the encoder's.
TEST(NameNodeContentTest, DecodesTheExampleAndEncodesItBack) {
  NameNodeContent content;
  // DecodeNameNodeContent fills the message passed by reference and reports through its status; ok
  // is the only sign of success.
  ASSERT_TRUE(DecodeNameNodeContent(kExample, content).ok());
  EXPECT_EQ(content.ip(), "10.0.0.1");
  EXPECT_EQ(content.port(), 8080u);
  EXPECT_FALSE(content.has_reserved());
  EXPECT_EQ(content.SerializeAsString(), kExample);

  NameNodeContent built;
  built.set_ip("10.0.0.1");
  built.set_port(8080);
  EXPECT_EQ(built.SerializeAsString(), kExample);
}

// Every case must fail, and the decoder must stay silent on stderr while failing, which the
// capture around the call checks.
TEST(NameNodeContentTest, BadDataFailsWithoutWritingToStderr) {
  struct Case {
    const char* name;
    std::string data;
    const char* missing;  // the fields the error names; null for an invalid encoding
  };
  // Missing fields in otherwise well-formed data are named in the error, both and comma-separated
  // for empty input; broken encodings only need to fail. substr(0, 12) stops inside the port's
  // varint and substr(0, 6) inside the ip's eight characters, so both are broken encodings rather
  // than missing fields.
  const Case cases[] = {
      {"only ip", std::string("\x0a\x08" "10.0.0.1", 10), "port"},
      {"only port", std::string("\x50\x90\x3f", 3), "ip"},
      {"empty", "", "ip, port"},
      // A declared field under another wire type is not that field.
      {"port length-delimited", kExample.substr(0, 10) + std::string("\x52\x02\x90\x3f", 4),
       "port"},
      {"ip as varint", std::string("\x08\x01\x50\x90\x3f", 5), "ip"},
      {"undefined wire type", kExample + std::string("\x0f\x01", 2), nullptr},
      {"truncated varint", kExample.substr(0, 12), nullptr},
      {"truncated text", kExample.substr(0, 6), nullptr},
  };
  // SCOPED_TRACE labels any failure with the case name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NameNodeContent content;
    ::testing::internal::CaptureStderr();
    common::Status status = DecodeNameNodeContent(c.data, content);
    // Read before the ASSERT below so the capture started above is always ended, even when a case
    // decodes by mistake.
    EXPECT_EQ(agent::testing::CapturedStderr(), "");
    ASSERT_FALSE(status.ok());
    // A substring match, so the wording around the field names may change without breaking the
    // test.
    if (c.missing) {
      EXPECT_THAT(status.message(), HasSubstr(c.missing));
    }
  }
}

// A port of zero written explicitly still counts as present: has_port is true though the value
// equals the default.
TEST(NameNodeContentTest, ExplicitPortZeroDecodes) {
  NameNodeContent content;
  // The first 11 bytes are the ip field plus the port's tag byte; the appended zero byte is a
  // one-byte varint 0 in place of 8080's two bytes.
  ASSERT_TRUE(DecodeNameNodeContent(kExample.substr(0, 11) + '\0', content).ok());
  EXPECT_TRUE(content.has_port());
  EXPECT_EQ(content.port(), 0u);
}

// Unknown fields are kept as unknown fields, so serializing reproduces the input, trailing field-2
// entry included.
TEST(NameNodeContentTest, UndeclaredFieldIsKeptAndWrittenBack) {
  const std::string data = kExample + std::string("\x10\x03", 2);  // field 2, varint 3
  NameNodeContent content;
  ASSERT_TRUE(DecodeNameNodeContent(data, content).ok());
  EXPECT_EQ(content.ip(), "10.0.0.1");
  EXPECT_EQ(content.port(), 8080u);
  EXPECT_EQ(content.SerializeAsString(), data);
}

// Decoding into a message that already holds values must clear all of them first, unknown fields
// too, rather than merge.
TEST(NameNodeContentTest, DecodeReplacesEarlierValues) {
  NameNodeContent content;
  content.set_ip("192.168.0.9");
  content.set_port(9);
  content.set_reserved("x");
  // Adds the same field-2 varint as the previous test through the reflection API, so the check
  // below covers leftovers of that kind.
  content.GetReflection()->MutableUnknownFields(&content)->AddVarint(2, 3);

  ASSERT_TRUE(DecodeNameNodeContent(kExample, content).ok());
  EXPECT_EQ(content.ip(), "10.0.0.1");
  EXPECT_EQ(content.port(), 8080u);
  EXPECT_FALSE(content.has_reserved());
  EXPECT_EQ(content.SerializeAsString(), kExample);  // no unknown field left over
}

// proto::Text gives one line with fields separated by spaces; non-ASCII UTF-8 in ip stays as
// written, while a non-printable byte in reserved is escaped in octal.
TEST(NameNodeContentTest, TextForm) {
  struct Case {
    std::string ip;
    bool with_reserved;
    std::string want;
  };
  const Case cases[] = {
      {"10.0.0.1", false, R"(ip: "10.0.0.1" port: 8080)"},
      {"节点-1", true, R"(ip: "节点-1" port: 8080 reserved: "\001")"},
  };
  for (const Case& c : cases) {
    NameNodeContent content;
    content.set_ip(c.ip);
    content.set_port(8080);
    if (c.with_reserved) content.set_reserved(std::string("\x01", 1));
    EXPECT_EQ(proto::Text(content), c.want);
  }
}

}  // namespace
}  // namespace agent::nameservice
