#include "proto/codec.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include <fmt/format.h>

namespace agent::proto {

using common::JsonValue;
using common::JsonWriter;
using common::Result;
using common::Status;
using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

namespace {

// ---- writing ----

bool IsZero(const Message& m, const Reflection* r, const FieldDescriptor* f) {
  if (f->is_repeated()) return r->FieldSize(m, f) == 0;
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_MESSAGE: return !r->HasField(m, f);
    case FieldDescriptor::CPPTYPE_STRING: return r->GetStringReference(m, f, nullptr).empty();
    case FieldDescriptor::CPPTYPE_INT32: return r->GetInt32(m, f) == 0;
    case FieldDescriptor::CPPTYPE_INT64: return r->GetInt64(m, f) == 0;
    case FieldDescriptor::CPPTYPE_UINT32: return r->GetUInt32(m, f) == 0;
    case FieldDescriptor::CPPTYPE_UINT64: return r->GetUInt64(m, f) == 0;
    case FieldDescriptor::CPPTYPE_DOUBLE: return r->GetDouble(m, f) == 0;  // -0.0 too
    case FieldDescriptor::CPPTYPE_FLOAT: return r->GetFloat(m, f) == 0;
    case FieldDescriptor::CPPTYPE_BOOL: return !r->GetBool(m, f);
    case FieldDescriptor::CPPTYPE_ENUM: return r->GetEnumValue(m, f) == 0;
  }
  return true;
}

class Writer {
 public:
  explicit Writer(JsonWriter& w) : w_(w) {}

  Status Object(const Message& m) {
    const Descriptor* d = m.GetDescriptor();
    const Reflection* r = m.GetReflection();
    w_.BeginObject();
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      if (IsZero(m, r, f)) continue;
      w_.Key(f->name());
      Status st = f->is_map() ? Map(m, r, f) : f->is_repeated() ? Repeated(m, r, f) : Singular(m, r, f);
      if (!st.ok()) return st;
    }
    w_.EndObject();
    return Status::Ok();
  }

 private:
  Status Fail(const FieldDescriptor* f, std::string_view why) {
    return Status::Error(fmt::format("json: cannot write {}: {}", f->full_name(), why));
  }

  Status Text(const FieldDescriptor* f, const std::string& s) {
    if (f->type() == FieldDescriptor::TYPE_BYTES) {
      w_.String(Base64Encode(s));
      return Status::Ok();
    }
    if (!ValidUtf8(s)) return Fail(f, "text is not valid UTF-8");
    w_.String(s);
    return Status::Ok();
  }

  Status Number(const FieldDescriptor* f, double v) {
    if (!w_.Double(v)) return Fail(f, fmt::format("unsupported value: {}", v));
    return Status::Ok();
  }

  Status Singular(const Message& m, const Reflection* r, const FieldDescriptor* f) {
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_MESSAGE: return Object(r->GetMessage(m, f));
      case FieldDescriptor::CPPTYPE_STRING: return Text(f, r->GetStringReference(m, f, nullptr));
      case FieldDescriptor::CPPTYPE_INT32: w_.Int(r->GetInt32(m, f)); break;
      case FieldDescriptor::CPPTYPE_INT64: w_.Int(r->GetInt64(m, f)); break;
      case FieldDescriptor::CPPTYPE_UINT32: w_.Uint(r->GetUInt32(m, f)); break;
      case FieldDescriptor::CPPTYPE_UINT64: w_.Uint(r->GetUInt64(m, f)); break;
      case FieldDescriptor::CPPTYPE_DOUBLE: return Number(f, r->GetDouble(m, f));
      case FieldDescriptor::CPPTYPE_FLOAT: return Float(f, r->GetFloat(m, f));
      case FieldDescriptor::CPPTYPE_BOOL: w_.Bool(r->GetBool(m, f)); break;
      case FieldDescriptor::CPPTYPE_ENUM: w_.Int(r->GetEnumValue(m, f)); break;
    }
    return Status::Ok();
  }

  Status Float(const FieldDescriptor* f, float v) {
    // A 32-bit value is written with the shortest digits of its own precision.
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    double shortest = 0;
    std::from_chars(buf, end, shortest);
    return Number(f, std::isfinite(v) ? shortest : static_cast<double>(v));
  }

  Status Element(const Message& m, const Reflection* r, const FieldDescriptor* f, int i) {
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_MESSAGE: return Object(r->GetRepeatedMessage(m, f, i));
      case FieldDescriptor::CPPTYPE_STRING: return Text(f, r->GetRepeatedStringReference(m, f, i, nullptr));
      case FieldDescriptor::CPPTYPE_INT32: w_.Int(r->GetRepeatedInt32(m, f, i)); break;
      case FieldDescriptor::CPPTYPE_INT64: w_.Int(r->GetRepeatedInt64(m, f, i)); break;
      case FieldDescriptor::CPPTYPE_UINT32: w_.Uint(r->GetRepeatedUInt32(m, f, i)); break;
      case FieldDescriptor::CPPTYPE_UINT64: w_.Uint(r->GetRepeatedUInt64(m, f, i)); break;
      case FieldDescriptor::CPPTYPE_DOUBLE: return Number(f, r->GetRepeatedDouble(m, f, i));
      case FieldDescriptor::CPPTYPE_FLOAT: return Float(f, r->GetRepeatedFloat(m, f, i));
      case FieldDescriptor::CPPTYPE_BOOL: w_.Bool(r->GetRepeatedBool(m, f, i)); break;
      case FieldDescriptor::CPPTYPE_ENUM: w_.Int(r->GetRepeatedEnumValue(m, f, i)); break;
    }
    return Status::Ok();
  }

  Status Repeated(const Message& m, const Reflection* r, const FieldDescriptor* f) {
    w_.BeginArray();
    for (int i = 0, n = r->FieldSize(m, f); i < n; ++i) {
      Status st = Element(m, r, f, i);
      if (!st.ok()) return st;
    }
    w_.EndArray();
    return Status::Ok();
  }

  // A map as an object whose keys are the map keys as text, in ascending byte order; a key met
  // twice keeps its last entry, as the map itself would.
  Status Map(const Message& m, const Reflection* r, const FieldDescriptor* f) {
    const FieldDescriptor* kf = f->message_type()->map_key();
    const FieldDescriptor* vf = f->message_type()->map_value();
    std::vector<std::pair<std::string, const Message*>> entries;
    for (int i = 0, n = r->FieldSize(m, f); i < n; ++i) {
      const Message& e = r->GetRepeatedMessage(m, f, i);
      const Reflection* er = e.GetReflection();
      std::string key;
      switch (kf->cpp_type()) {
        case FieldDescriptor::CPPTYPE_STRING:
          key = er->GetString(e, kf);
          if (!ValidUtf8(key)) return Fail(f, "map key is not valid UTF-8");
          break;
        case FieldDescriptor::CPPTYPE_INT32: key = std::to_string(er->GetInt32(e, kf)); break;
        case FieldDescriptor::CPPTYPE_INT64: key = std::to_string(er->GetInt64(e, kf)); break;
        case FieldDescriptor::CPPTYPE_UINT32: key = std::to_string(er->GetUInt32(e, kf)); break;
        case FieldDescriptor::CPPTYPE_UINT64: key = std::to_string(er->GetUInt64(e, kf)); break;
        case FieldDescriptor::CPPTYPE_BOOL: key = er->GetBool(e, kf) ? "true" : "false"; break;
        default: return Fail(f, "unsupported map key");
      }
      entries.emplace_back(std::move(key), &e);
    }
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    w_.BeginObject();
    for (size_t i = 0; i < entries.size(); ++i) {
      if (i + 1 < entries.size() && entries[i + 1].first == entries[i].first) continue;
      w_.Key(entries[i].first);
      const Message& e = *entries[i].second;
      Status st = Singular(e, e.GetReflection(), vf);
      if (!st.ok()) return st;
    }
    w_.EndObject();
    return Status::Ok();
  }

  JsonWriter& w_;
};

// ---- reading ----

// The record type's name as its peers print it: nested names joined by "_".
std::string TypeName(const Descriptor* d) {
  std::string name = d->full_name().substr(d->file()->package().empty() ? 0 : d->file()->package().size() + 1);
  std::replace(name.begin(), name.end(), '.', '_');
  return name;
}

std::string QualifiedName(const Descriptor* d) {
  return d->file()->package().empty() ? TypeName(d) : d->file()->package() + "." + TypeName(d);
}

std::string ScalarTypeName(const FieldDescriptor* f) {
  switch (f->type()) {
    case FieldDescriptor::TYPE_DOUBLE: return "float64";
    case FieldDescriptor::TYPE_FLOAT: return "float32";
    case FieldDescriptor::TYPE_INT64: case FieldDescriptor::TYPE_SINT64: case FieldDescriptor::TYPE_SFIXED64: return "int64";
    case FieldDescriptor::TYPE_UINT64: case FieldDescriptor::TYPE_FIXED64: return "uint64";
    case FieldDescriptor::TYPE_INT32: case FieldDescriptor::TYPE_SINT32: case FieldDescriptor::TYPE_SFIXED32: return "int32";
    case FieldDescriptor::TYPE_UINT32: case FieldDescriptor::TYPE_FIXED32: return "uint32";
    case FieldDescriptor::TYPE_BOOL: return "bool";
    case FieldDescriptor::TYPE_STRING: return "string";
    case FieldDescriptor::TYPE_BYTES: return "[]uint8";
    case FieldDescriptor::TYPE_ENUM: {
      const auto* e = f->enum_type();
      return e->file()->package().empty() ? e->name() : e->file()->package() + "." + e->name();
    }
    case FieldDescriptor::TYPE_MESSAGE: case FieldDescriptor::TYPE_GROUP: return QualifiedName(f->message_type());
  }
  return "?";
}

std::string FieldTypeName(const FieldDescriptor* f) {
  if (f->is_map())
    return "map[" + ScalarTypeName(f->message_type()->map_key()) + "]" + ScalarTypeName(f->message_type()->map_value());
  std::string t = ScalarTypeName(f);
  if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) t = "*" + t;
  return f->is_repeated() ? "[]" + t : t;
}

std::string Literal(const JsonValue& v) {
  switch (v.type) {
    case JsonValue::Type::Int: return std::to_string(v.i);
    case JsonValue::Type::Uint: return std::to_string(v.u);
    default: return v.s;
  }
}

bool IsNumber(const JsonValue& v) {
  return v.type == JsonValue::Type::Int || v.type == JsonValue::Type::Uint || v.type == JsonValue::Type::Float;
}

// The literal text of an integer JSON number, for range checks.
bool IntegerOf(const JsonValue& v, int64_t lo, int64_t hi, int64_t* out) {
  if (v.type != JsonValue::Type::Int || v.i < lo || v.i > hi) return false;
  *out = v.i;
  return true;
}

bool UnsignedOf(const JsonValue& v, uint64_t hi, uint64_t* out) {
  if (v.type == JsonValue::Type::Int && v.i >= 0 && static_cast<uint64_t>(v.i) <= hi) {
    *out = static_cast<uint64_t>(v.i);
    return true;
  }
  if (v.type == JsonValue::Type::Uint && v.u <= hi) {
    *out = v.u;
    return true;
  }
  return false;
}

class Reader {
 public:
  DecodeResult result;

  void Object(const JsonValue& v, Message* m, const std::string& path, const std::string& what_if_not) {
    const Descriptor* d = m->GetDescriptor();
    if (v.type == JsonValue::Type::Null) return;
    if (v.type != JsonValue::Type::Object) return Mismatch(v, d, path, what_if_not);
    std::vector<std::string_view> names;
    names.reserve(d->field_count());
    for (int i = 0; i < d->field_count(); ++i) names.emplace_back(d->field(i)->name());
    for (const auto& [key, value] : v.object) {
      int idx = common::MatchKey(key, names);
      if (idx < 0) continue;
      const FieldDescriptor* f = d->field(idx);
      std::string at = path.empty() ? f->name() : path + "." + f->name();
      Field(value, m, f, at);
    }
  }

  void Mismatch(const JsonValue& v, const Descriptor* d, const std::string& path, const std::string& type) {
    if (!result.ok()) return;
    result.kind = DecodeResult::Kind::kMismatch;
    result.type = d ? TypeName(d) : "";
    result.field = path;
    result.json = v.KindName();
    if (IsNumber(v)) result.json = "number " + Literal(v);
    result.text = d ? fmt::format("json: cannot unmarshal {} into field {}.{} of type {}", result.json,
                                  result.type, path, type)
                    : fmt::format("json: cannot unmarshal {} into value of type {}", result.json, type);
  }

  void Invalid(std::string text) {
    if (!result.ok()) return;
    result.kind = DecodeResult::Kind::kInvalid;
    result.text = std::move(text);
  }

 private:
  void Field(const JsonValue& v, Message* m, const FieldDescriptor* f, const std::string& at) {
    const Reflection* r = m->GetReflection();
    if (v.type == JsonValue::Type::Null) {
      // Null empties a list, a map or a message and leaves a scalar as it is.
      if (f->is_repeated() || f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) r->ClearField(m, f);
      return;
    }
    if (f->is_map()) return Map(v, m, f, at);
    if (f->is_repeated()) {
      if (v.type != JsonValue::Type::Array) return Mismatch(v, m->GetDescriptor(), at, FieldTypeName(f));
      r->ClearField(m, f);
      for (const JsonValue& e : v.array) Add(e, m, f, at);
      return;
    }
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (v.type != JsonValue::Type::Object) return Mismatch(v, m->GetDescriptor(), at, FieldTypeName(f));
      return Object(v, r->MutableMessage(m, f), at, "");
    }
    Scalar(v, m, f, at, [&](auto value) { SetSingular(m, r, f, value); });
  }

  void Add(const JsonValue& e, Message* m, const FieldDescriptor* f, const std::string& at) {
    const Reflection* r = m->GetReflection();
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      Message* sub = r->AddMessage(m, f);
      if (e.type != JsonValue::Type::Object && e.type != JsonValue::Type::Null)
        return Mismatch(e, m->GetDescriptor(), at, ScalarTypeName(f));
      return Object(e, sub, at, "");
    }
    bool set = false;
    Scalar(e, m, f, at, [&](auto value) {
      AddRepeated(m, r, f, value);
      set = true;
    });
    // A list keeps its length whatever an element held: a bad element reads as zero.
    if (!set) AddRepeated(m, r, f, ZeroOf(f));
  }

  void Map(const JsonValue& v, Message* m, const FieldDescriptor* f, const std::string& at) {
    if (v.type != JsonValue::Type::Object) return Mismatch(v, m->GetDescriptor(), at, FieldTypeName(f));
    const Reflection* r = m->GetReflection();
    const FieldDescriptor* kf = f->message_type()->map_key();
    const FieldDescriptor* vf = f->message_type()->map_value();
    for (const auto& [key, value] : v.object) {
      // Entries go in as they come: a later duplicate key wins when the map is read.
      Message* entry = r->AddMessage(m, f);
      // Parsing as a JSON number lets one set of range rules serve keys and values alike.
      JsonValue keyv;
      if (kf->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
        keyv.type = JsonValue::Type::String;
        keyv.s = key;
      } else if (kf->cpp_type() == FieldDescriptor::CPPTYPE_BOOL) {
        keyv.type = JsonValue::Type::Bool;
        keyv.b = key == "true";
        if (key != "true" && key != "false") {
          r->RemoveLast(m, f);
          Invalid("json: invalid map key " + key);
          continue;
        }
      } else {
        auto parsed = common::ParseJson(key);
        if (!parsed.ok() || parsed.value().type == JsonValue::Type::Float) {
          JsonValue shown;
          shown.type = JsonValue::Type::Float;
          shown.s = key;
          r->RemoveLast(m, f);
          Mismatch(shown, m->GetDescriptor(), at, ScalarTypeName(kf));
          continue;
        }
        keyv = std::move(parsed).value();
      }
      const Reflection* er = entry->GetReflection();
      bool key_set = false;
      Scalar(keyv, entry, kf, at, [&](auto k) {
        SetSingular(entry, er, kf, k);
        key_set = true;
      });
      if (!key_set) {
        r->RemoveLast(m, f);
        continue;
      }
      if (vf->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
        if (value.type != JsonValue::Type::Object && value.type != JsonValue::Type::Null)
          Mismatch(value, m->GetDescriptor(), at, ScalarTypeName(vf));
        else
          Object(value, er->MutableMessage(entry, vf), at, "");
      } else if (value.type != JsonValue::Type::Null) {
        Scalar(value, entry, vf, at, [&](auto x) { SetSingular(entry, er, vf, x); });
      }
    }
  }

  struct Zero {};
  static Zero ZeroOf(const FieldDescriptor*) { return {}; }

  // Converts a JSON scalar to the field's type and hands it to set; a mismatch otherwise.
  template <class Set>
  void Scalar(const JsonValue& v, Message* m, const FieldDescriptor* f, const std::string& at, Set&& set) {
    auto mismatch = [&] { Mismatch(v, m->GetDescriptor(), at, ScalarTypeName(f)); };
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_STRING: {
        if (v.type != JsonValue::Type::String) return mismatch();
        if (f->type() == FieldDescriptor::TYPE_BYTES) {
          std::string bytes;
          if (!Base64Decode(v.s, &bytes)) return Invalid("illegal base64 data in field " + at);
          return set(std::move(bytes));
        }
        return set(v.s);
      }
      case FieldDescriptor::CPPTYPE_BOOL:
        if (v.type != JsonValue::Type::Bool) return mismatch();
        return set(v.b);
      case FieldDescriptor::CPPTYPE_DOUBLE:
      case FieldDescriptor::CPPTYPE_FLOAT: {
        if (!IsNumber(v)) return mismatch();
        double d = v.type == JsonValue::Type::Int    ? static_cast<double>(v.i)
                   : v.type == JsonValue::Type::Uint ? static_cast<double>(v.u)
                                                     : v.d;
        if (!std::isfinite(d)) return mismatch();
        if (f->cpp_type() == FieldDescriptor::CPPTYPE_FLOAT) {
          if (std::fabs(d) > std::numeric_limits<float>::max()) return mismatch();
          return set(static_cast<float>(d));
        }
        return set(d);
      }
      case FieldDescriptor::CPPTYPE_INT32:
      case FieldDescriptor::CPPTYPE_ENUM: {
        int64_t x;
        if (!IntegerOf(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), &x)) return mismatch();
        return set(static_cast<int32_t>(x));
      }
      case FieldDescriptor::CPPTYPE_INT64: {
        int64_t x;
        if (!IntegerOf(v, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), &x)) return mismatch();
        return set(x);
      }
      case FieldDescriptor::CPPTYPE_UINT32: {
        uint64_t x;
        if (!UnsignedOf(v, std::numeric_limits<uint32_t>::max(), &x)) return mismatch();
        return set(static_cast<uint32_t>(x));
      }
      case FieldDescriptor::CPPTYPE_UINT64: {
        uint64_t x;
        if (!UnsignedOf(v, std::numeric_limits<uint64_t>::max(), &x)) return mismatch();
        return set(x);
      }
      case FieldDescriptor::CPPTYPE_MESSAGE: return mismatch();
    }
  }

  static void SetSingular(Message* m, const Reflection* r, const FieldDescriptor* f, const std::string& s) { r->SetString(m, f, s); }
  static void SetSingular(Message* m, const Reflection* r, const FieldDescriptor* f, std::string&& s) { r->SetString(m, f, std::move(s)); }
  static void SetSingular(Message* m, const Reflection* r, const FieldDescriptor* f, bool b) { r->SetBool(m, f, b); }
  static void SetSingular(Message* m, const Reflection* r, const FieldDescriptor* f, double d) { r->SetDouble(m, f, d); }
  static void SetSingular(Message* m, const Reflection* r, const FieldDescriptor* f, float d) { r->SetFloat(m, f, d); }
  static void SetSingular(Message* m, const Reflection* r, const FieldDescriptor* f, int32_t x) {
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_ENUM) r->SetEnumValue(m, f, x); else r->SetInt32(m, f, x);
  }
  static void SetSingular(Message* m, const Reflection* r, const FieldDescriptor* f, int64_t x) { r->SetInt64(m, f, x); }
  static void SetSingular(Message* m, const Reflection* r, const FieldDescriptor* f, uint32_t x) { r->SetUInt32(m, f, x); }
  static void SetSingular(Message* m, const Reflection* r, const FieldDescriptor* f, uint64_t x) { r->SetUInt64(m, f, x); }

  static void AddRepeated(Message* m, const Reflection* r, const FieldDescriptor* f, const std::string& s) { r->AddString(m, f, s); }
  static void AddRepeated(Message* m, const Reflection* r, const FieldDescriptor* f, std::string&& s) { r->AddString(m, f, std::move(s)); }
  static void AddRepeated(Message* m, const Reflection* r, const FieldDescriptor* f, bool b) { r->AddBool(m, f, b); }
  static void AddRepeated(Message* m, const Reflection* r, const FieldDescriptor* f, double d) { r->AddDouble(m, f, d); }
  static void AddRepeated(Message* m, const Reflection* r, const FieldDescriptor* f, float d) { r->AddFloat(m, f, d); }
  static void AddRepeated(Message* m, const Reflection* r, const FieldDescriptor* f, int32_t x) {
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_ENUM) r->AddEnumValue(m, f, x); else r->AddInt32(m, f, x);
  }
  static void AddRepeated(Message* m, const Reflection* r, const FieldDescriptor* f, int64_t x) { r->AddInt64(m, f, x); }
  static void AddRepeated(Message* m, const Reflection* r, const FieldDescriptor* f, uint32_t x) { r->AddUInt32(m, f, x); }
  static void AddRepeated(Message* m, const Reflection* r, const FieldDescriptor* f, uint64_t x) { r->AddUInt64(m, f, x); }
  static void AddRepeated(Message* m, const Reflection* r, const FieldDescriptor* f, Zero) {
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_STRING: r->AddString(m, f, ""); break;
      case FieldDescriptor::CPPTYPE_BOOL: r->AddBool(m, f, false); break;
      case FieldDescriptor::CPPTYPE_DOUBLE: r->AddDouble(m, f, 0); break;
      case FieldDescriptor::CPPTYPE_FLOAT: r->AddFloat(m, f, 0); break;
      case FieldDescriptor::CPPTYPE_INT32: r->AddInt32(m, f, 0); break;
      case FieldDescriptor::CPPTYPE_ENUM: r->AddEnumValue(m, f, 0); break;
      case FieldDescriptor::CPPTYPE_INT64: r->AddInt64(m, f, 0); break;
      case FieldDescriptor::CPPTYPE_UINT32: r->AddUInt32(m, f, 0); break;
      case FieldDescriptor::CPPTYPE_UINT64: r->AddUInt64(m, f, 0); break;
      case FieldDescriptor::CPPTYPE_MESSAGE: r->AddMessage(m, f); break;
    }
  }
};

DecodeResult SyntaxError(const Status& st) {
  DecodeResult r;
  r.kind = DecodeResult::Kind::kSyntax;
  r.text = st.message();
  return r;
}

std::string Printed(const Message& msg) {
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  printer.SetUseUtf8StringEscaping(true);
  std::string out;
  printer.PrintToString(msg, &out);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// UTF-8 check of every text field, depth first; `at` is the path so far.
Status CheckUtf8At(const Message& m, const std::string& at) {
  const Reflection* r = m.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  r->ListFields(m, &fields);
  for (const FieldDescriptor* f : fields) {
    std::string here = at.empty() ? f->name() : at + "." + f->name();
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      int n = f->is_repeated() ? r->FieldSize(m, f) : 1;
      for (int i = 0; i < n; ++i) {
        Status st = CheckUtf8At(f->is_repeated() ? r->GetRepeatedMessage(m, f, i) : r->GetMessage(m, f), here);
        if (!st.ok()) return st;
      }
      continue;
    }
    if (f->type() != FieldDescriptor::TYPE_STRING) continue;
    int n = f->is_repeated() ? r->FieldSize(m, f) : 1;
    for (int i = 0; i < n; ++i) {
      std::string scratch;
      const std::string& s = f->is_repeated() ? r->GetRepeatedStringReference(m, f, i, &scratch)
                                              : r->GetStringReference(m, f, &scratch);
      if (!ValidUtf8(s))
        return Status::Error(fmt::format("string field {} of {} contains invalid UTF-8", here, m.GetDescriptor()->full_name()));
    }
  }
  return Status::Ok();
}

}  // namespace

Status WriteJson(JsonWriter& w, const Message& msg) { return Writer(w).Object(msg); }

Result<std::string> ToJson(const Message& msg) {
  JsonWriter w;
  Status st = WriteJson(w, msg);
  if (!st.ok()) return st;
  return w.Take();
}

DecodeResult FromJsonValue(const JsonValue& v, Message* msg) {
  msg->Clear();
  Reader r;
  r.Object(v, msg, "", QualifiedName(msg->GetDescriptor()));
  if (r.result.kind == DecodeResult::Kind::kMismatch && v.type != JsonValue::Type::Object) {
    // The whole value was of the wrong kind: name the type, not a field.
    r.result.type.clear();
    r.result.field.clear();
    r.result.text = fmt::format("json: cannot unmarshal {} into value of type {}", r.result.json,
                                QualifiedName(msg->GetDescriptor()));
  }
  return r.result;
}

DecodeResult FromJson(std::string_view text, Message* msg) {
  auto doc = common::ParseJson(text);
  if (!doc.ok()) {
    msg->Clear();
    return SyntaxError(doc.status());
  }
  return FromJsonValue(doc.value(), msg);
}

DecodeResult FromJsonArrayValue(const JsonValue& v, const Message& prototype, const std::function<Message*()>& add) {
  Reader r;
  if (v.type == JsonValue::Type::Null) return r.result;
  if (v.type != JsonValue::Type::Array) {
    r.Mismatch(v, nullptr, "", "[]*" + QualifiedName(prototype.GetDescriptor()));
    return r.result;
  }
  for (const JsonValue& e : v.array) {
    Message* m = add();
    if (e.type != JsonValue::Type::Object && e.type != JsonValue::Type::Null) {
      r.Mismatch(e, nullptr, "", QualifiedName(prototype.GetDescriptor()));
      continue;
    }
    r.Object(e, m, "", "");
  }
  return r.result;
}

DecodeResult FromJsonArray(std::string_view text, const Message& prototype, const std::function<Message*()>& add) {
  auto doc = common::ParseJson(text);
  if (!doc.ok()) return SyntaxError(doc.status());
  return FromJsonArrayValue(doc.value(), prototype, add);
}

std::string DecodeResult::LogText() const {
  switch (kind) {
    case Kind::kOk:
      return "";
    case Kind::kSyntax: {
      // The parser's excerpt of what it last read is input.
      constexpr std::string_view kLastRead = "; last read: '";
      size_t from = text.find(kLastRead);
      if (from == std::string::npos) return text;
      size_t to = text.rfind("'; expected ");
      std::string out = text.substr(0, from);
      if (to != std::string::npos && to > from) out += text.substr(to + 1);
      return out;
    }
    case Kind::kMismatch: {
      // A number is shown as written; keep only its kind.
      if (json.rfind("number ", 0) != 0) return text;
      std::string out = text;
      if (size_t at = out.find(json); at != std::string::npos) out.replace(at, json.size(), "number");
      return out;
    }
    case Kind::kInvalid: {
      constexpr std::string_view kMapKey = "json: invalid map key";  // followed by the key
      if (text.rfind(kMapKey, 0) == 0) return std::string(kMapKey);
      return text;
    }
  }
  return text;
}

std::string Text(const Message& msg) { return Printed(msg); }

std::string TextWithoutToken(const Message& msg) {
  const FieldDescriptor* token = msg.GetDescriptor()->FindFieldByName("Token");
  if (token == nullptr) return Printed(msg);
  std::unique_ptr<Message> copy(msg.New());
  copy->CopyFrom(msg);
  copy->GetReflection()->ClearField(copy.get(), token);
  return Printed(*copy);
}

Status CheckUtf8(const Message& msg) { return CheckUtf8At(msg, ""); }

bool ValidUtf8(std::string_view s) {
  size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    int len;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (int k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

namespace {
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += rest == 2 ? kB64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

bool Base64Decode(std::string_view text, std::string* out) {
  // Line ends are skipped, as peers that wrap long base64 text expect.
  std::string clean;
  for (char c : text)
    if (c != '\r' && c != '\n') clean += c;
  if (clean.size() % 4 != 0) return false;
  out->clear();
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  for (size_t i = 0; i < clean.size(); i += 4) {
    int a = val(clean[i]), b = val(clean[i + 1]);
    bool last = i + 4 == clean.size();
    int c = clean[i + 2] == '=' && last ? -2 : val(clean[i + 2]);
    int d = clean[i + 3] == '=' && last ? -2 : val(clean[i + 3]);
    if (a < 0 || b < 0 || c == -1 || d == -1 || (c == -2 && d != -2)) return false;
    uint32_t v = (a << 18) | (b << 12) | ((c < 0 ? 0 : c) << 6) | (d < 0 ? 0 : d);
    *out += static_cast<char>(v >> 16);
    if (c >= 0) *out += static_cast<char>((v >> 8) & 0xFF);
    if (d >= 0) *out += static_cast<char>(v & 0xFF);
  }
  return true;
}

}  // namespace agent::proto
