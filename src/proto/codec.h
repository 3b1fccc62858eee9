// The record JSON form of protocol messages, one codec driven by reflection for every message:
// keys are the field names in field order, zero values left out, 64-bit integers and enums as
// numbers, bytes as padded base64, maps as objects with sorted keys. Reading matches keys exactly
// first and then without regard to ASCII case, skips unknown keys, and on a value of the wrong
// JSON type fills what it can and reports the first mismatch in document order. Also the
// one-line text form for log lines, and the check that text fields hold valid UTF-8.
#pragma once

#include <google/protobuf/message.h>
#include <google/protobuf/repeated_ptr_field.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/status.h"

namespace agent::proto {

// Writes msg as one JSON object; fails on a NaN or infinite number or on invalid UTF-8 text.
common::Result<std::string> ToJson(const google::protobuf::Message& msg);
// Appends msg's JSON object to the writer.
common::Status WriteJson(common::JsonWriter& w, const google::protobuf::Message& msg);

// The outcome of reading JSON into a message.
struct DecodeResult {
  enum class Kind { kOk, kSyntax, kMismatch, kInvalid };
  Kind kind = Kind::kOk;
  // For the first mismatch: the message type (as "TransferRequest_MetricValue"), the path of
  // keys from the top ("MetricValues.Value"), and the JSON kind met ("string", "number 1e400").
  std::string type, field, json;
  std::string text;  // the whole error text

  bool ok() const { return kind == Kind::kOk; }
  // The error text without anything quoted from the input, for log lines: a body may carry a
  // token.
  std::string LogText() const;
};

// Reads one JSON object (or null) into msg, which is cleared first. The text is mapped as it is
// parsed: no copy of the document is built.
DecodeResult FromJson(std::string_view text, google::protobuf::Message* msg);
// Reads an already parsed value into msg, which is cleared first.
DecodeResult FromJsonValue(const common::JsonValue& v, google::protobuf::Message* msg);

// Reads a JSON array of objects (or null), calling add for each element; a null element reads as
// an empty message. With first_only, only the first JSON value of text is read and nothing
// after it is looked at. nulls, when given, gets for each element whether it was null. On a
// syntax error what add made is to be dropped: nothing of the text counts.
DecodeResult FromJsonArray(std::string_view text, const google::protobuf::Message& prototype,
                           const std::function<google::protobuf::Message*()>& add, bool first_only = false,
                           std::vector<bool>* nulls = nullptr);
// The same into out, which is cleared first and holds nothing after a syntax error.
template <class M>
DecodeResult FromJsonArray(std::string_view text, google::protobuf::RepeatedPtrField<M>* out, bool first_only = false,
                           std::vector<bool>* nulls = nullptr) {
  out->Clear();
  DecodeResult r = FromJsonArray(text, M::default_instance(), [out] { return out->Add(); }, first_only, nulls);
  if (r.kind == DecodeResult::Kind::kSyntax) out->Clear();
  return r;
}
// The same for an already parsed value.
DecodeResult FromJsonArrayValue(const common::JsonValue& v, const google::protobuf::Message& prototype,
                                const std::function<google::protobuf::Message*()>& add);
template <class M>
DecodeResult FromJsonArrayValue(const common::JsonValue& v, google::protobuf::RepeatedPtrField<M>* out) {
  out->Clear();
  return FromJsonArrayValue(v, M::default_instance(), [out] { return out->Add(); });
}

// The single-line text form, for log lines.
std::string Text(const google::protobuf::Message& msg);
// The text form with a top-level field named "Token" left out, for requests that carry one.
std::string TextWithoutToken(const google::protobuf::Message& msg);

// Fails, naming the field, when a text field anywhere in msg holds invalid UTF-8.
common::Status CheckUtf8(const google::protobuf::Message& msg);

// True when s is valid UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool ValidUtf8(std::string_view s);

std::string Base64Encode(std::string_view bytes);
// False on text that is not padded standard base64.
bool Base64Decode(std::string_view text, std::string* out);

}  // namespace agent::proto
