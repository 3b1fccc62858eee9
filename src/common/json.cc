#include "common/json.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace agent::common {

namespace {

// Length of the well-formed UTF-8 sequence at p (at most n bytes available), 0 if there is none.
// Overlong forms, encoded surrogates and code points above U+10FFFF are not well formed.
size_t Utf8SeqLen(const unsigned char* p, size_t n) {
  unsigned char b0 = p[0];
  if (b0 < 0x80) return 1;
  auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return k < n && p[k] >= lo && p[k] <= hi;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The text with every byte outside a well-formed sequence replaced by U+FFFD; `at` gets the
// offset in the result of each replacement so error positions can be mapped back.
std::string SanitizeUtf8(std::string_view text, std::vector<size_t>& at) {
  std::string out;
  out.reserve(text.size() + 16);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i < text.size();) {
    size_t n = Utf8SeqLen(p + i, text.size() - i);
    if (n == 0) {
      at.push_back(out.size());
      out += kReplacement;
      ++i;
    } else {
      out.append(text.data() + i, n);
      i += n;
    }
  }
  return out;
}

bool IsUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i < text.size();) {
    size_t n = Utf8SeqLen(p + i, text.size() - i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Offset in the caller's text of offset `pos` in the sanitized text.
size_t OriginalOffset(size_t pos, const std::vector<size_t>& at) {
  const size_t grow = kReplacement.size() - 1;
  size_t k = 0;
  for (; k < at.size() && at[k] + kReplacement.size() <= pos; ++k) {
  }
  if (k < at.size() && at[k] < pos) pos = at[k];  // inside a replacement: its bad byte
  return pos - grow * k;
}

// Hands the parser's events on, with integers that fit int64 as signed and the nesting limit.
class Sax {
 public:
  using json = nlohmann::json;

  explicit Sax(JsonEvents& events) : events_(events) {}

  bool null() { return Scalar(JsonValue{}); }
  bool boolean(bool v) {
    JsonValue j;
    j.type = JsonValue::Type::Bool;
    j.b = v;
    return Scalar(std::move(j));
  }
  bool number_integer(json::number_integer_t v) {
    JsonValue j;
    j.type = JsonValue::Type::Int;
    j.i = v;
    return Scalar(std::move(j));
  }
  // The parser reports every non-negative integer here; only those past int64 stay unsigned.
  bool number_unsigned(json::number_unsigned_t v) {
    JsonValue j;
    if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      j.type = JsonValue::Type::Int;
      j.i = static_cast<int64_t>(v);
    } else {
      j.type = JsonValue::Type::Uint;
      j.u = v;
    }
    return Scalar(std::move(j));
  }
  bool number_float(json::number_float_t v, const json::string_t& literal) {
    JsonValue j;
    j.type = JsonValue::Type::Float;
    j.d = v;
    j.s = literal;
    return Scalar(std::move(j));
  }
  bool string(json::string_t& v) {
    JsonValue j;
    j.type = JsonValue::Type::String;
    j.s = std::move(v);
    return Scalar(std::move(j));
  }
  bool binary(json::binary_t&) { return false; }  // never produced by the text format
  bool start_object(size_t) {
    if (!Open()) return false;
    events_.BeginObject();
    return true;
  }
  bool key(json::string_t& k) {
    events_.Key(k);
    return true;
  }
  bool end_object() {
    --depth_;
    events_.EndObject();
    return true;
  }
  bool start_array(size_t) {
    if (!Open()) return false;
    events_.BeginArray();
    return true;
  }
  bool end_array() {
    --depth_;
    events_.EndArray();
    return true;
  }
  bool parse_error(size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    error_pos_ = position > 0 ? position - 1 : 0;  // the parser counts the offending byte as read
    error_ = ex.what();
    return false;
  }

  const std::string& error() const { return error_; }
  size_t error_pos() const { return error_pos_; }
  bool too_deep() const { return too_deep_; }

 private:
  bool Scalar(JsonValue&& v) {
    events_.Value(std::move(v));
    return true;
  }
  bool Open() {
    if (depth_ >= kMaxJsonDepth) {
      too_deep_ = true;
      return false;
    }
    ++depth_;
    return true;
  }

  JsonEvents& events_;
  size_t depth_ = 0;
  std::string error_;
  size_t error_pos_ = 0;
  bool too_deep_ = false;
};

// Builds the tree from the events. Open containers live on a stack by value and move into their
// parent when they close, so no pointer into a growing vector is ever held.
class Builder final : public JsonEvents {
 public:
  void Value(JsonValue&& v) override { Put(std::move(v)); }
  void BeginObject() override { stack_.emplace_back().type = JsonValue::Type::Object; }
  void Key(std::string& k) override { stack_.back().object.emplace_back(std::move(k), JsonValue{}); }
  void EndObject() override { Close(); }
  void BeginArray() override { stack_.emplace_back().type = JsonValue::Type::Array; }
  void EndArray() override { Close(); }

  JsonValue& root() { return root_; }

 private:
  void Close() {
    JsonValue v = std::move(stack_.back());
    stack_.pop_back();
    Put(std::move(v));
  }
  void Put(JsonValue v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return;
    }
    JsonValue& top = stack_.back();
    if (top.type == JsonValue::Type::Array) {
      top.array.push_back(std::move(v));
    } else {
      top.object.back().second = std::move(v);
    }
  }

  std::vector<JsonValue> stack_;
  JsonValue root_;
};

// The part of the library's message worth showing: what was wrong, without its id and
// line/column, and with the excerpt of the input it last read cut to its end.
std::string Detail(const std::string& what) {
  constexpr size_t kExcerpt = 32;
  std::string_view w = what;
  if (size_t dash = w.find(" - "); dash != std::string_view::npos) {
    w.remove_prefix(dash + 3);
  } else if (size_t colon = w.find(": "); colon != std::string_view::npos) {
    w.remove_prefix(colon + 2);
  }
  constexpr std::string_view kLastRead = "last read: '";
  size_t from = w.find(kLastRead);
  if (from == std::string_view::npos) return std::string(w);
  from += kLastRead.size();
  size_t to = w.rfind("'; expected ");
  if (to == std::string_view::npos || to < from) to = w.rfind('\'');
  if (to == std::string_view::npos || to < from || to - from <= kExcerpt) return std::string(w);
  size_t cut = to - kExcerpt;
  while (cut < to && (static_cast<unsigned char>(w[cut]) & 0xC0) == 0x80) ++cut;  // whole characters
  std::string out(w.substr(0, from));
  out += "...";
  out += w.substr(cut);
  return out;
}

void AppendHex4(std::string& out, unsigned v) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

}  // namespace

const char* JsonValue::KindName() const {
  switch (type) {
    case Type::Null: return "null";
    case Type::Bool: return "bool";
    case Type::Int:
    case Type::Uint:
    case Type::Float: return "number";
    case Type::String: return "string";
    case Type::Array: return "array";
    case Type::Object: return "object";
  }
  return "null";
}

namespace {

Status Parse(std::string_view text, bool whole, JsonEvents& events) {
  // The parser rejects invalid UTF-8 outright; our peers' text must still be readable.
  std::vector<size_t> replaced;
  std::string sanitized;
  if (!IsUtf8(text)) {
    sanitized = SanitizeUtf8(text, replaced);
    text = sanitized;
  }
  // The parser takes a NUL byte for the end of input, which would let "1\0junk" through. No NUL
  // can appear in valid JSON, so the first one is the error unless the parser failed before it
  // or, reading the first value only, the value ended before it.
  size_t nul = text.find('\0');
  std::string_view parsed = whole || nul == std::string_view::npos ? text : text.substr(0, nul);
  Sax b(events);
  bool ok = nlohmann::json::sax_parse(parsed.begin(), parsed.end(), &b, nlohmann::json::input_format_t::json,
                                      /*strict=*/whole, /*ignore_comments=*/false);
  if (b.too_deep()) {
    return Status::Error("nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  }
  if (nul != std::string_view::npos && (whole ? (ok || b.error_pos() >= nul) : (!ok && b.error_pos() >= nul))) {
    return Status::Error("syntax error at byte " + std::to_string(OriginalOffset(nul, replaced)) +
                         ": unexpected NUL byte");
  }
  if (ok) return Status::Ok();
  return Status::Error("syntax error at byte " + std::to_string(OriginalOffset(b.error_pos(), replaced)) + ": " +
                       Detail(b.error()));
}

}  // namespace

namespace {

Result<JsonValue> Build(std::string_view text, bool whole) {
  Builder b;
  Status st = Parse(text, whole, b);
  if (!st.ok()) return st;
  return std::move(b.root());
}

}  // namespace

Result<JsonValue> ParseJson(std::string_view text) { return Build(text, true); }

Result<JsonValue> ParseFirstJson(std::string_view text) { return Build(text, false); }

Status ParseJsonEvents(std::string_view text, bool whole, JsonEvents& events) { return Parse(text, whole, events); }

void EmitJson(const JsonValue& v, JsonEvents& events) {
  // Depth first without recursion: a document may nest as deep as the parser allows.
  struct Open {
    const JsonValue* v;
    size_t next;
  };
  std::vector<Open> open;
  auto start = [&](const JsonValue& x) {
    if (x.type == JsonValue::Type::Object) {
      events.BeginObject();
      open.push_back({&x, 0});
    } else if (x.type == JsonValue::Type::Array) {
      events.BeginArray();
      open.push_back({&x, 0});
    } else {
      JsonValue scalar = x;
      events.Value(std::move(scalar));
    }
  };
  start(v);
  while (!open.empty()) {
    const JsonValue& top = *open.back().v;
    size_t i = open.back().next++;
    if (top.type == JsonValue::Type::Object) {
      if (i == top.object.size()) {
        open.pop_back();
        events.EndObject();
        continue;
      }
      std::string key = top.object[i].first;
      events.Key(key);
      start(top.object[i].second);
    } else {
      if (i == top.array.size()) {
        open.pop_back();
        events.EndArray();
        continue;
      }
      start(top.array[i]);
    }
  }
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
  for (size_t k = 0; k < a.size(); ++k) {
    if (lower(a[k]) != lower(b[k])) return false;
  }
  return true;
}

int MatchKey(std::string_view key, std::span<const std::string_view> names) {
  for (size_t k = 0; k < names.size(); ++k) {
    if (names[k] == key) return static_cast<int>(k);
  }
  for (size_t k = 0; k < names.size(); ++k) {
    if (EqualFoldAscii(names[k], key)) return static_cast<int>(k);
  }
  return -1;
}

void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t k = 0; k < s.size();) {
    unsigned char c = p[k];
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        // Escaped so the text can be embedded in HTML unchanged.
        case '<':
        case '>':
        case '&': AppendHex4(out, c); break;
        default:
          if (c < 0x20) {
            AppendHex4(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++k;
      continue;
    }
    size_t n = Utf8SeqLen(p + k, s.size() - k);
    if (n == 0) {
      out += "\\ufffd";
      ++k;
    } else if (n == 3 && c == 0xE2 && p[k + 1] == 0x80 && (p[k + 2] == 0xA8 || p[k + 2] == 0xA9)) {
      // Line and paragraph separators end a line in script sources that embed our output.
      AppendHex4(out, p[k + 2] == 0xA8 ? 0x2028 : 0x2029);
      k += n;
    } else {
      out.append(s.data() + k, n);
      k += n;
    }
  }
  out += '"';
}

bool AppendJsonDouble(std::string& out, double v) {
  if (!std::isfinite(v)) return false;
  // Shortest digits come from the scientific form; fixed notation is laid out from them because
  // to_chars(fixed) may print a large value's exact digits (…868928) where peers pad the shortest
  // digits with zeros (…900000).
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view t(buf, end - buf);
  size_t e = t.find('e');
  std::string_view mant = t.substr(0, e);
  std::string_view exp = t.substr(e + 2);  // digits only; t[e + 1] is the sign
  double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    out.append(t.substr(0, e + 2));  // mantissa, 'e' and sign
    while (exp.size() > 1 && exp.front() == '0') exp.remove_prefix(1);  // "1e-7", not "1e-07"
    out.append(exp);
    return true;
  }
  if (mant.front() == '-') {
    out += '-';
    mant.remove_prefix(1);
  }
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  int x = 0;
  std::from_chars(exp.data(), exp.data() + exp.size(), x);
  if (t[e + 1] == '-') x = -x;
  // digits d1 d2 ... dn stand for d1.d2...dn × 10^x; here -7 < x < 21.
  if (x < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-x - 1), '0');
    out += digits;
  } else if (static_cast<size_t>(x) + 1 >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(x) + 1 - digits.size(), '0');
  } else {
    out.append(digits, 0, x + 1);
    out += '.';
    out.append(digits, x + 1);
  }
  return true;
}

void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_items_.empty()) {
    if (has_items_.back()) out_ += ',';
    has_items_.back() = true;
  }
}

void JsonWriter::BeginObject() {
  BeforeValue();
  out_ += '{';
  has_items_.push_back(false);
}

void JsonWriter::EndObject() {
  out_ += '}';
  has_items_.pop_back();
}

void JsonWriter::BeginArray() {
  BeforeValue();
  out_ += '[';
  has_items_.push_back(false);
}

void JsonWriter::EndArray() {
  out_ += ']';
  has_items_.pop_back();
}

void JsonWriter::Key(std::string_view k) {
  BeforeValue();
  AppendJsonString(out_, k);
  out_ += ':';
  after_key_ = true;
}

void JsonWriter::String(std::string_view s) {
  BeforeValue();
  AppendJsonString(out_, s);
}

void JsonWriter::Int(int64_t v) {
  BeforeValue();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void JsonWriter::Uint(uint64_t v) {
  BeforeValue();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

bool JsonWriter::Double(double v) {
  if (!std::isfinite(v)) return false;  // before BeforeValue: a refused value must not use up a comma
  BeforeValue();
  return AppendJsonDouble(out_, v);
}

void JsonWriter::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
}

void JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
}

void JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  out_ += json;
}

std::string JsonWriter::Take() {
  std::string s = std::move(out_);
  out_.clear();
  has_items_.clear();
  after_key_ = false;
  return s;
}

}  // namespace agent::common
