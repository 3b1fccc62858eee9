// JSON for the decoders and encoders: an ordered document model that keeps duplicate keys, the key
// matching rule every struct decoder shares, and a compact writer with byte-exact output.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/status.h"

namespace agent::common {

// Containers nested deeper than this are refused by ParseJson.
inline constexpr size_t kMaxJsonDepth = 10000;

// One JSON value; objects keep their members in document order, duplicates included.
struct JsonValue {
  enum class Type { Null, Bool, Int, Uint, Float, String, Array, Object };
  Type type = Type::Null;
  bool b = false;
  int64_t i = 0;   // Int
  uint64_t u = 0;  // Uint: only integers above INT64_MAX
  double d = 0;    // Float
  std::string s;   // String: the text; Float: the number as written
  std::vector<JsonValue> array;
  std::vector<std::pair<std::string, JsonValue>> object;

  // "null", "bool", "number", "string", "array" or "object", for error texts.
  const char* KindName() const;
};

// Parses exactly one JSON document; invalid UTF-8 bytes become U+FFFD instead of failing.
Result<JsonValue> ParseJson(std::string_view text);
// Parses the first JSON value of text, as a stream reader would, and looks at nothing after it.
Result<JsonValue> ParseFirstJson(std::string_view text);

// The values of a JSON text in document order, for a reader that maps them as they come instead
// of holding the whole document. A scalar comes as a value without members or elements.
class JsonEvents {
 public:
  virtual ~JsonEvents() = default;
  virtual void Value(JsonValue&& scalar) = 0;
  virtual void BeginObject() = 0;
  virtual void Key(std::string& key) = 0;  // the reader may take the text
  virtual void EndObject() = 0;
  virtual void BeginArray() = 0;
  virtual void EndArray() = 0;
};

// Parses as ParseJson (whole) or ParseFirstJson (not whole) do, with the same errors, handing
// each value to events as it is read; on an error, the events before it have been handed on.
Status ParseJsonEvents(std::string_view text, bool whole, JsonEvents& events);
// Hands the values of a parsed document to events, in document order.
void EmitJson(const JsonValue& v, JsonEvents& events);

// Index of the name `key` matches: exact first, else the first ASCII case-insensitive; -1 if none.
int MatchKey(std::string_view key, std::span<const std::string_view> names);

// True when a and b are equal ignoring ASCII letter case.
bool EqualFoldAscii(std::string_view a, std::string_view b);

// Appends s as a JSON string literal, quotes included.
void AppendJsonString(std::string& out, std::string_view s);

// Appends v as the shortest JSON number that reads back to v; false, nothing appended, for NaN
// or infinity.
bool AppendJsonDouble(std::string& out, double v);

// Builds compact JSON text; places the commas itself.
class JsonWriter {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // Starts an object member: comma if needed, the escaped key and ':'.
  void Key(std::string_view k);
  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  // False, and nothing written, for NaN or infinity: JSON cannot carry them, the caller must fail.
  bool Double(double v);
  void Bool(bool v);
  void Null();
  // Writes an already encoded value as is.
  void Raw(std::string_view json);

  const std::string& str() const { return out_; }
  // The text so far; the writer starts over empty.
  std::string Take();

 private:
  void BeforeValue();

  std::string out_;
  std::vector<bool> has_items_;  // one per open container
  bool after_key_ = false;
};

}  // namespace agent::common
