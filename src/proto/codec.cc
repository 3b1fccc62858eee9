/*
 * Converts protobuf messages to and from JSON by reflection, prints them as single-line text, and
 * checks UTF-8 and base64. Writer walks a message's fields in declaration order and leaves out
 * zero values. It writes bytes as padded base64 and maps as objects sorted by key. Decoder
 * receives the events of common::ParseJsonEvents or common::EmitJson and keeps a stack of frames
 * for the open containers, plus a pending slot that each key sets for the value after it. It fills
 * the message as values arrive, keeps only the first mismatch or invalid value in its result and
 * goes on reading. DecodeResult::LogText then drops the parts of an error text that repeat input,
 * and CheckUtf8 guards requests before they are sent.
 */
#include "proto/codec.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <deque>
#include <limits>
#include <memory>
#include <span>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "tarvik3.pb.h"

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
  // A repeated field, which includes a map, counts as zero when it is empty. A message field
  // counts as zero when it is unset, so a set but empty sub-message is still written, as {}.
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
  // Only a cpp_type outside the switch reaches this line, and such a field is left out.
  return true;
}

class Writer {
 public:
  explicit Writer(JsonWriter& w) : w_(w) {}

  // Fields are written in descriptor order, not field-number order. A field equal to zero, "" or
  // false is omitted, so a reader sees no key for it.
  Status Object(const Message& m) {
    const Descriptor* d = m.GetDescriptor();
    const Reflection* r = m.GetReflection();
    w_.BeginObject();
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      if (IsZero(m, r, f)) continue;
      // The key is the field's name exactly as declared in the schema.
      w_.Key(f->name());
      // The map test must come first, because a map field is also repeated.
      Status st = f->is_map() ? Map(m, r, f) : f->is_repeated() ? Repeated(m, r, f) : Singular(m, r, f);
      // The first failure stops the walk and leaves w_ with the object still open. ToJson then
      // returns only the status.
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
    // Bytes take any byte value, so they skip the UTF-8 check and go out as padded base64.
    if (f->type() == FieldDescriptor::TYPE_BYTES) {
      w_.String(Base64Encode(s));
      return Status::Ok();
    }
    if (!ValidUtf8(s)) return Fail(f, "text is not valid UTF-8");
    w_.String(s);
    return Status::Ok();
  }

  Status Number(const FieldDescriptor* f, double v) {
    // When JsonWriter refuses the number, the error names the field and the value.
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
      // An enum is written as its number, not its name.
      case FieldDescriptor::CPPTYPE_ENUM: w_.Int(r->GetEnumValue(m, f)); break;
    }
    return Status::Ok();
  }

  Status Float(const FieldDescriptor* f, float v) {
    // A 32-bit value is written with the shortest digits of its own precision.
    char buf[32];
    // Without a precision, to_chars writes the shortest digits that read back as the same float.
    // For 0.1f this is "0.1", and reading that as a double gives 0.1 instead of
    // 0.100000001490116….
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    double shortest = 0;
    std::from_chars(buf, end, shortest);
    // A non-finite float is passed on unchanged, so Number handles it as it would a double.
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
    // Elements go out in index order, and the first element that fails ends the array with an
    // error.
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
    // Each map entry is a message with a key field and a value field.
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
        // Integer keys become decimal text and are sorted by bytes, so "10" comes before "9".
        case FieldDescriptor::CPPTYPE_INT32: key = std::to_string(er->GetInt32(e, kf)); break;
        case FieldDescriptor::CPPTYPE_INT64: key = std::to_string(er->GetInt64(e, kf)); break;
        case FieldDescriptor::CPPTYPE_UINT32: key = std::to_string(er->GetUInt32(e, kf)); break;
        case FieldDescriptor::CPPTYPE_UINT64: key = std::to_string(er->GetUInt64(e, kf)); break;
        case FieldDescriptor::CPPTYPE_BOOL: key = er->GetBool(e, kf) ? "true" : "false"; break;
        // A key of any other type fails the whole write.
        default: return Fail(f, "unsupported map key");
      }
      entries.emplace_back(std::move(key), &e);
    }
    // A stable sort keeps equal keys in entry order, so the last of a run of equal keys is the
    // entry added last.
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    w_.BeginObject();
    for (size_t i = 0; i < entries.size(); ++i) {
      // Only the last entry of a run of equal keys is written. With entries a→1 then a→2, the
      // output is "a":2.
      if (i + 1 < entries.size() && entries[i + 1].first == entries[i].first) continue;
      w_.Key(entries[i].first);
      const Message& e = *entries[i].second;
      // Map values skip IsZero, so a zero value is still written, and a message value that is
      // unset is written as {}.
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
  // The package and its dot are stripped and nested dots become "_". For package "p" and full name
  // "p.Outer.Inner", this gives "Outer_Inner".
  std::string name = d->full_name().substr(d->file()->package().empty() ? 0 : d->file()->package().size() + 1);
  std::replace(name.begin(), name.end(), '.', '_');
  return name;
}

std::string QualifiedName(const Descriptor* d) {
  // Continuing the example above, this gives "p.Outer_Inner".
  return d->file()->package().empty() ? TypeName(d) : d->file()->package() + "." + TypeName(d);
}

// These are the type names printed in mismatch texts. Bytes show as "[]uint8", and an enum shows
// as its package and its own name.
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
  // Any type not listed above prints as "?".
  return "?";
}

std::string FieldTypeName(const FieldDescriptor* f) {
  // For example, map<string,int32> gives "map[string]int32", and a repeated message gives
  // "[]*p.Msg".
  if (f->is_map())
    return "map[" + ScalarTypeName(f->message_type()->map_key()) + "]" + ScalarTypeName(f->message_type()->map_value());
  std::string t = ScalarTypeName(f);
  if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) t = "*" + t;
  return f->is_repeated() ? "[]" + t : t;
}

// Integers are printed from their value. Any other kind uses its text member s.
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
  // Only a value of Int kind passes. A Uint or a Float fails even when its value would fit, so an
  // integer field accepts no fractional form.
  if (v.type != JsonValue::Type::Int || v.i < lo || v.i > hi) return false;
  *out = v.i;
  return true;
}

bool UnsignedOf(const JsonValue& v, uint64_t hi, uint64_t* out) {
  // A non-negative Int or a Uint up to hi passes. For a uint32 field, -1 fails and so does
  // 4294967296.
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

// Maps JSON values onto a message as the parser reads them, so that no document is built: the
// text and the message are the only large things alive. Which field a value goes to, what a
// null does and which mismatch is reported first follow document order, as a walk over the whole
// document would.
class Decoder final : public common::JsonEvents {
 public:
  // Holds the first error met, or kOk.
  DecodeResult result;

  // Reads one object (or null) into msg.
  explicit Decoder(Message* msg) : root_msg_(msg) {}
  // Reads an array of objects (or null), each element into a message from add; nulls, when
  // given, gets for each element whether it was null.
  Decoder(const Message& prototype, const std::function<Message*()>& add, std::vector<bool>* nulls)
      : prototype_(&prototype), add_(&add), nulls_(nulls) {}

  // What a mismatch of the whole value reads as: the type, not a field.
  void Finish() {
    // This applies only in single-object mode when the top value was not an object. For example, a
    // top-level string becomes "json: cannot unmarshal <kind> into value of type p.Msg", with no
    // field named. A mismatch nested inside a top object is left as it is.
    if (root_msg_ != nullptr && result.kind == DecodeResult::Kind::kMismatch &&
        root_kind_ != JsonValue::Type::Object) {
      result.type.clear();
      result.field.clear();
      result.text = fmt::format("json: cannot unmarshal {} into value of type {}", result.json,
                                QualifiedName(root_msg_->GetDescriptor()));
    }
  }

  void Value(JsonValue&& v) override {
    // Values inside a container that is being read past are ignored.
    if (skip_ > 0) return;
    Slot s = Take();
    switch (s.kind) {
      case Slot::Kind::kSkip:
        return;
      case Slot::Kind::kRoot:
        // A top-level null leaves the message cleared and the result ok.
        root_kind_ = v.type;
        if (v.type != JsonValue::Type::Null)
          Mismatch(v, root_msg_->GetDescriptor(), "", QualifiedName(root_msg_->GetDescriptor()));
        return;
      case Slot::Kind::kRootArray:
        if (v.type != JsonValue::Type::Null) Mismatch(v, nullptr, "", "[]*" + QualifiedName(prototype_->GetDescriptor()));
        return;
      case Slot::Kind::kRootElement:
        (*add_)();
        if (nulls_ != nullptr) nulls_->push_back(v.type == JsonValue::Type::Null);
        if (v.type != JsonValue::Type::Null) Mismatch(v, nullptr, "", QualifiedName(prototype_->GetDescriptor()));
        return;
      case Slot::Kind::kField: {
        const Reflection* r = s.m->GetReflection();
        if (v.type == JsonValue::Type::Null) {
          // Null empties a list, a map or a message and leaves a scalar as it is.
          if (s.f->is_repeated() || s.f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) r->ClearField(s.m, s.f);
          return;
        }
        if (s.f->is_repeated() || s.f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE)
          return Mismatch(v, s.m->GetDescriptor(), FieldAt(s), FieldTypeName(s.f));
        return Scalar(v, s.m, s.f, s, [&](auto value) { SetSingular(s.m, r, s.f, std::move(value)); });
      }
      case Slot::Kind::kElement:
        return Element(v, s);
      case Slot::Kind::kMapValue: {
        const Reflection* er = s.m->GetReflection();
        if (s.f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
          // For a message-typed map value, null gives the entry a set, empty message. Any other
          // scalar is a mismatch.
          if (v.type != JsonValue::Type::Null) return Mismatch(v, s.owner->GetDescriptor(), FieldAt(s), ScalarTypeName(s.f));
          er->MutableMessage(s.m, s.f);
          return;
        }
        // A null scalar map value keeps the entry, and its value stays at zero.
        if (v.type != JsonValue::Type::Null) Scalar(v, s.m, s.f, s, [&](auto x) { SetSingular(s.m, er, s.f, std::move(x)); });
        return;
      }
    }
  }

  void BeginObject() override { Container(JsonValue::Type::Object); }
  void BeginArray() override { Container(JsonValue::Type::Array); }
  void EndObject() override { End(); }
  void EndArray() override { End(); }

  void Key(std::string& key) override {
    if (skip_ > 0) return;
    Frame& top = frames_.back();
    if (top.kind == Frame::Kind::kMessage) {
      // An unknown key clears pending_, so the value after it takes a kSkip slot and is read past.
      int idx = common::MatchKey(key, Names(top.m->GetDescriptor()));
      if (idx < 0) {
        pending_ = {};
        return;
      }
      // The slot points at the frame in frames_. It stays valid because a deque does not move its
      // elements on push_back.
      pending_ = {Slot::Kind::kField, top.m, top.m->GetDescriptor()->field(idx), nullptr, &top};
      return;
    }
    // Inside a map frame, the key is a map key and goes through conversion.
    MapKey(top, key);
  }

 private:
  // An open object or array that maps onto something.
  struct Frame {
    enum class Kind { kMessage, kRepeated, kMap, kRootArray };
    Kind kind;
    Message* m;                    // the message, or the one holding the list or map
    const FieldDescriptor* f;      // the list or map field
    std::string path;              // kMessage: the keys from the top; kRepeated, kMap: the field's
  };
  // Where the next value goes.
  struct Slot {
    enum class Kind { kSkip, kRoot, kRootArray, kRootElement, kField, kElement, kMapValue };
    Kind kind = Kind::kSkip;
    Message* m = nullptr;              // kField, kElement: the holder; kMapValue: the map entry
    const FieldDescriptor* f = nullptr;  // kField, kElement: the field; kMapValue: the entry's value
    Message* owner = nullptr;          // kMapValue: the message holding the map
    const Frame* frame = nullptr;      // the frame the value is read in
  };

  // For example, "a" joined with "b" gives "a.b", and an empty path gives just "b".
  static std::string Join(const std::string& path, const std::string& name) {
    return path.empty() ? name : path + "." + name;
  }
  // The path of the field a value of s goes to; made only for error texts.
  static std::string FieldAt(const Slot& s) {
    // A field slot adds the field's name to the path. Elements and map values use the frame's
    // path, so a bad list element names its list field with no index.
    if (s.kind == Slot::Kind::kField) return Join(s.frame->path, s.f->name());
    return s.frame->path;
  }

  // The names are built once per descriptor. They are views of strings owned by the descriptor.
  std::span<const std::string_view> Names(const Descriptor* d) {
    auto [it, fresh] = names_.try_emplace(d);
    if (fresh) {
      it->second.reserve(d->field_count());
      for (int i = 0; i < d->field_count(); ++i) it->second.emplace_back(d->field(i)->name());
    }
    return it->second;
  }

  Slot Take() {
    if (frames_.empty()) {
      // After the top value has closed, any further value is read past.
      if (started_) return {};
      started_ = true;
      return {root_msg_ != nullptr ? Slot::Kind::kRoot : Slot::Kind::kRootArray};
    }
    Frame& top = frames_.back();
    switch (top.kind) {
      case Frame::Kind::kMessage:
      case Frame::Kind::kMap: {
        // The pending slot is used once and reset, so each value needs a key of its own.
        Slot s = pending_;
        pending_ = {};
        return s;
      }
      case Frame::Kind::kRepeated:
        return {Slot::Kind::kElement, top.m, top.f, nullptr, &top};
      case Frame::Kind::kRootArray:
        return {Slot::Kind::kRootElement};
    }
    return {};
  }

  void Push(Frame::Kind kind, Message* m, const FieldDescriptor* f, std::string path) {
    frames_.push_back(Frame{kind, m, f, std::move(path)});
  }

  // Each Container call either pushes one frame or sets skip_ to 1, so each End undoes exactly one
  // of the two.
  void End() {
    if (skip_ > 0) {
      --skip_;
      return;
    }
    frames_.pop_back();
  }

  // An object or an array begins where s says.
  void Container(JsonValue::Type type) {
    if (skip_ > 0) {
      ++skip_;
      return;
    }
    const bool object = type == JsonValue::Type::Object;
    // The value carries only the container's kind, so a mismatch text names an object or an array.
    JsonValue shown;  // what a mismatch names
    shown.type = type;
    Slot s = Take();
    // Whatever is not mapped is read past, nested values and all.
    auto skip = [&] { skip_ = 1; };
    switch (s.kind) {
      case Slot::Kind::kSkip:
        return skip();
      case Slot::Kind::kRoot:
        root_kind_ = type;
        if (object) return Push(Frame::Kind::kMessage, root_msg_, nullptr, "");
        Mismatch(shown, root_msg_->GetDescriptor(), "", QualifiedName(root_msg_->GetDescriptor()));
        return skip();
      case Slot::Kind::kRootArray:
        if (!object) return Push(Frame::Kind::kRootArray, nullptr, nullptr, "");
        Mismatch(shown, nullptr, "", "[]*" + QualifiedName(prototype_->GetDescriptor()));
        return skip();
      case Slot::Kind::kRootElement: {
        Message* m = (*add_)();
        if (nulls_ != nullptr) nulls_->push_back(false);
        if (object) return Push(Frame::Kind::kMessage, m, nullptr, "");
        Mismatch(shown, nullptr, "", QualifiedName(prototype_->GetDescriptor()));
        return skip();
      }
      case Slot::Kind::kField: {
        const Reflection* r = s.m->GetReflection();
        if (s.f->is_map()) {
          // A map field accepts only an object. An array falls through to the mismatch below.
          if (object) return Push(Frame::Kind::kMap, s.m, s.f, FieldAt(s));
        } else if (s.f->is_repeated()) {
          if (!object) {
            // A list read from JSON replaces what the field held, rather than appending to it.
            r->ClearField(s.m, s.f);
            return Push(Frame::Kind::kRepeated, s.m, s.f, FieldAt(s));
          }
        } else if (s.f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
          // MutableMessage merges into any existing sub-message. With "a":{"x":1},"a":{"y":2},
          // both x and y end up set.
          if (object) return Push(Frame::Kind::kMessage, r->MutableMessage(s.m, s.f), nullptr, FieldAt(s));
        } else {
          // A container given to a scalar field is reported with the field's own type name, and
          // the setter does nothing.
          Scalar(shown, s.m, s.f, s, [](auto) {});
          return skip();
        }
        Mismatch(shown, s.m->GetDescriptor(), FieldAt(s), FieldTypeName(s.f));
        return skip();
      }
      case Slot::Kind::kElement:
        if (s.f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
          // The message is added before the kind is checked, so the list keeps one entry per JSON
          // element even when the element is not an object.
          Message* sub = s.m->GetReflection()->AddMessage(s.m, s.f);
          if (object) return Push(Frame::Kind::kMessage, sub, nullptr, s.frame->path);
          Mismatch(shown, s.m->GetDescriptor(), FieldAt(s), ScalarTypeName(s.f));
          return skip();
        }
        // A container given as a scalar list element is reported, and Element adds a zero in its
        // place.
        Element(shown, s);
        return skip();
      case Slot::Kind::kMapValue:
        if (s.f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
          // A map value that is a message is read through the entry's mutable value message.
          if (object) return Push(Frame::Kind::kMessage, s.m->GetReflection()->MutableMessage(s.m, s.f), nullptr, FieldAt(s));
          Mismatch(shown, s.owner->GetDescriptor(), FieldAt(s), ScalarTypeName(s.f));
          return skip();
        }
        // A container given as a scalar map value leaves the entry with a zero value.
        Scalar(shown, s.m, s.f, s, [](auto) {});
        return skip();
    }
  }

  // A list element that is not an object or an array. A list keeps its length whatever an
  // element held: a bad element reads as zero.
  void Element(JsonValue& v, const Slot& s) {
    const Reflection* r = s.m->GetReflection();
    if (s.f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      // A null or a scalar element in a message list adds an empty message.
      r->AddMessage(s.m, s.f);
      if (v.type != JsonValue::Type::Null) Mismatch(v, s.m->GetDescriptor(), FieldAt(s), ScalarTypeName(s.f));
      return;
    }
    bool set = false;
    Scalar(v, s.m, s.f, s, [&](auto value) {
      AddRepeated(s.m, r, s.f, std::move(value));
      set = true;
    });
    // A failed conversion, whether a mismatch or bad base64, still adds a zero. For an int32 list,
    // [1,"x",3] gives [1,0,3] plus the mismatch.
    if (!set) AddRepeated(s.m, r, s.f, ZeroOf(s.f));
  }

  // A key of a map: its entry is added now and takes the value that follows; a key that does not
  // convert drops its entry, and its value is read past.
  void MapKey(const Frame& map, const std::string& key) {
    // pending_ is cleared first, so the value after a dropped key is read past.
    pending_ = {};
    Message* m = map.m;
    const FieldDescriptor* f = map.f;
    const Reflection* r = m->GetReflection();
    const FieldDescriptor* kf = f->message_type()->map_key();
    const FieldDescriptor* vf = f->message_type()->map_value();
    // Entries go in as they come: a later duplicate key wins when the map is read.
    Message* entry = r->AddMessage(m, f);
    // This slot is used only for error texts. Its kind is kMapValue, so FieldAt gives the map
    // field's path.
    const Slot at{Slot::Kind::kMapValue, entry, kf, m, &map};
    // Parsing as a JSON number lets one set of range rules serve keys and values alike.
    JsonValue keyv;
    if (kf->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
      keyv.type = JsonValue::Type::String;
      keyv.s = key;
    } else if (kf->cpp_type() == FieldDescriptor::CPPTYPE_BOOL) {
      keyv.type = JsonValue::Type::Bool;
      // Only "true" and "false" are accepted. A key of "1" removes the entry and records "json:
      // invalid map key 1", which LogText shortens.
      keyv.b = key == "true";
      if (key != "true" && key != "false") {
        r->RemoveLast(m, f);
        Invalid("json: invalid map key " + key);
        return;
      }
    } else {
      // Integer keys are parsed as JSON text, so "12" becomes Int 12. "1.5" or "x" is reported as
      // a number shown with the key's text, for example "number x".
      auto parsed = common::ParseJson(key);
      if (!parsed.ok() || parsed.value().type == JsonValue::Type::Float) {
        JsonValue shown;
        shown.type = JsonValue::Type::Float;
        shown.s = key;
        r->RemoveLast(m, f);
        Mismatch(shown, m->GetDescriptor(), map.path, ScalarTypeName(kf));
        return;
      }
      keyv = std::move(parsed).value();
    }
    const Reflection* er = entry->GetReflection();
    bool key_set = false;
    // The range checks of Scalar apply to keys too. The key "4294967296" for an int32 key fails
    // IntegerOf, and its entry is removed.
    Scalar(keyv, entry, kf, at, [&](auto k) {
      SetSingular(entry, er, kf, std::move(k));
      key_set = true;
    });
    if (!key_set) {
      // RemoveLast undoes the AddMessage above, so a failed key leaves no entry behind.
      r->RemoveLast(m, f);
      return;
    }
    // The next value goes into this entry's value field.
    pending_ = {Slot::Kind::kMapValue, entry, vf, m, &map};
  }

  void Mismatch(const JsonValue& v, const Descriptor* d, const std::string& path, const std::string& type) {
    // Only the first error is kept, and later errors are ignored.
    if (!result.ok()) return;
    result.kind = DecodeResult::Kind::kMismatch;
    result.type = d ? TypeName(d) : "";
    result.field = path;
    result.json = v.KindName();
    // A number is shown with its text, for example "number 300", which LogText later shortens to
    // "number".
    if (IsNumber(v)) result.json = "number " + Literal(v);
    // With a descriptor, the text reads "cannot unmarshal <kind> into field <Type>.<path> of type
    // <type>". Without one, it names only the value type.
    result.text = d ? fmt::format("json: cannot unmarshal {} into field {}.{} of type {}", result.json,
                                  result.type, path, type)
                    : fmt::format("json: cannot unmarshal {} into value of type {}", result.json, type);
  }

  void Invalid(std::string text) {
    if (!result.ok()) return;
    result.kind = DecodeResult::Kind::kInvalid;
    result.text = std::move(text);
  }

  // The Zero tag selects the AddRepeated overload that adds the field type's zero.
  struct Zero {};
  static Zero ZeroOf(const FieldDescriptor*) { return {}; }

  // Converts a JSON scalar to the field's type and hands it to set; a mismatch otherwise.
  template <class Set>
  void Scalar(JsonValue& v, Message* m, const FieldDescriptor* f, const Slot& at, Set&& set) {
    // The mismatch names the type of the field being set, whether that is a field, an element, a
    // map key or a map value.
    auto mismatch = [&] { Mismatch(v, m->GetDescriptor(), FieldAt(at), ScalarTypeName(f)); };
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_STRING: {
        if (v.type != JsonValue::Type::String) return mismatch();
        if (f->type() == FieldDescriptor::TYPE_BYTES) {
          std::string bytes;
          // Bad base64 is recorded as kInvalid, not as a mismatch, and nothing is set.
          if (!Base64Decode(v.s, &bytes)) return Invalid("illegal base64 data in field " + FieldAt(at));
          return set(std::move(bytes));
        }
        return set(std::move(v.s));
      }
      case FieldDescriptor::CPPTYPE_BOOL:
        if (v.type != JsonValue::Type::Bool) return mismatch();
        return set(v.b);
      case FieldDescriptor::CPPTYPE_DOUBLE:
      case FieldDescriptor::CPPTYPE_FLOAT: {
        if (!IsNumber(v)) return mismatch();
        // Integers beyond 2^53 are rounded when they become a double.
        double d = v.type == JsonValue::Type::Int    ? static_cast<double>(v.i)
                   : v.type == JsonValue::Type::Uint ? static_cast<double>(v.u)
                                                     : v.d;
        // A non-finite value is a mismatch rather than being stored.
        if (!std::isfinite(d)) return mismatch();
        if (f->cpp_type() == FieldDescriptor::CPPTYPE_FLOAT) {
          // For example, 1e39 exceeds the float maximum of about 3.4e38 and is a mismatch rather
          // than becoming infinity.
          if (std::fabs(d) > std::numeric_limits<float>::max()) return mismatch();
          return set(static_cast<float>(d));
        }
        return set(d);
      }
      case FieldDescriptor::CPPTYPE_INT32:
      case FieldDescriptor::CPPTYPE_ENUM: {
        int64_t x;
        // An enum takes a number in the int32 range. A string is a mismatch.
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

  // The overload is chosen by the type Scalar passes. int32 serves both int32 and enum fields.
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
  // Adds the zero of the field's cpp_type, or an empty message for a message field.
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

  Message* root_msg_ = nullptr;
  const Message* prototype_ = nullptr;
  // This points at the caller's function and is used only while FromJsonArray or
  // FromJsonArrayValue runs.
  const std::function<Message*()>* add_ = nullptr;
  std::vector<bool>* nulls_ = nullptr;
  bool started_ = false;
  JsonValue::Type root_kind_ = JsonValue::Type::Null;
  std::deque<Frame> frames_;  // a deque: slots point into it while it grows
  Slot pending_;              // set by a key, for the value after it
  size_t skip_ = 0;           // depth inside a container that is read past
  // A per-descriptor cache of field names, filled by Names.
  std::unordered_map<const Descriptor*, std::vector<std::string_view>> names_;
};

DecodeResult SyntaxError(const Status& st) {
  DecodeResult r;
  r.kind = DecodeResult::Kind::kSyntax;
  // The parser's message is kept whole here, and LogText trims it later.
  r.text = st.message();
  return r;
}

google::protobuf::TextFormat::Printer SingleLinePrinter() {
  google::protobuf::TextFormat::Printer printer;
  // Single-line mode puts the whole message on one line, separated by spaces.
  printer.SetSingleLineMode(true);
  // With UTF-8 escaping, valid multi-byte text is printed as it is rather than as octal escapes.
  printer.SetUseUtf8StringEscaping(true);
  return printer;
}

std::string Printed(const Message& msg) {
  google::protobuf::TextFormat::Printer printer = SingleLinePrinter();
  std::string out;
  printer.PrintToString(msg, &out);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// UTF-8 check of every text field, depth first; `at` is the path so far.
Status CheckUtf8At(const Message& m, const std::string& at) {
  const Reflection* r = m.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  // ListFields returns only fields that are set, so unset fields are not checked.
  r->ListFields(m, &fields);
  for (const FieldDescriptor* f : fields) {
    std::string here = at.empty() ? f->name() : at + "." + f->name();
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      // A singular message counts as one. Map entries are messages, so string keys and values are
      // checked on this path too.
      int n = f->is_repeated() ? r->FieldSize(m, f) : 1;
      for (int i = 0; i < n; ++i) {
        Status st = CheckUtf8At(f->is_repeated() ? r->GetRepeatedMessage(m, f, i) : r->GetMessage(m, f), here);
        if (!st.ok()) return st;
      }
      continue;
    }
    // Only TYPE_STRING is checked. Bytes may hold any value.
    if (f->type() != FieldDescriptor::TYPE_STRING) continue;
    int n = f->is_repeated() ? r->FieldSize(m, f) : 1;
    for (int i = 0; i < n; ++i) {
      std::string scratch;
      // scratch is there for the reflection API, which may return a reference into it.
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
  // The message is cleared first, so the result holds only what this text set. After a mismatch,
  // everything decoded before and after it stays.
  msg->Clear();
  Decoder d(msg);
  common::EmitJson(v, d);
  d.Finish();
  return d.result;
}

DecodeResult FromJson(std::string_view text, Message* msg) {
  msg->Clear();
  Decoder d(msg);
  Status st = common::ParseJsonEvents(text, /*whole=*/true, d);
  if (!st.ok()) {
    // After a syntax error, the message is cleared again, so nothing partial is kept.
    msg->Clear();
    return SyntaxError(st);
  }
  d.Finish();
  return d.result;
}

DecodeResult FromJsonArrayValue(const JsonValue& v, const Message& prototype, const std::function<Message*()>& add) {
  // Finish is not called here, since it acts only in single-object mode.
  Decoder d(prototype, add, nullptr);
  common::EmitJson(v, d);
  return d.result;
}

DecodeResult FromJsonArray(std::string_view text, const Message& prototype, const std::function<Message*()>& add,
                           bool first_only, std::vector<bool>* nulls) {
  // nulls is cleared at the start and again on a syntax error. Messages already handed out by add
  // are not removed.
  if (nulls != nullptr) nulls->clear();
  Decoder d(prototype, add, nulls);
  // first_only passes whole=false to the parser.
  Status st = common::ParseJsonEvents(text, /*whole=*/!first_only, d);
  if (!st.ok()) {
    if (nulls != nullptr) nulls->clear();
    return SyntaxError(st);
  }
  return d.result;
}

std::string DecodeResult::LogText() const {
  switch (kind) {
    case Kind::kOk:
      return "";
    case Kind::kSyntax: {
      // The parser's excerpt of what it last read is input.
      constexpr std::string_view kLastRead = "; last read: '";
      // For example, "x; last read: 'abc'; expected ','" becomes "x; expected ','".
      size_t from = text.find(kLastRead);
      if (from == std::string::npos) return text;
      size_t to = text.rfind("'; expected ");
      std::string out = text.substr(0, from);
      // Without a later "'; expected " part, everything from the excerpt on is dropped.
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
      // The key that followed, which came from the input, is dropped.
      if (text.rfind(kMapKey, 0) == 0) return std::string(kMapKey);
      return text;
    }
  }
  return text;
}

std::string Text(const Message& msg) { return Printed(msg); }

std::string TextWithoutToken(const Message& msg) {
  const FieldDescriptor* token = msg.GetDescriptor()->FindFieldByName("Token");
  // A message with no field named Token is printed whole.
  if (token == nullptr) return Printed(msg);
  const Reflection* r = msg.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  r->ListFields(msg, &fields);
  // The top level field by field, as the printer writes it, rather than a copy without the
  // token: a forwarded request can be megabytes. What the printer writes its own way (sorted
  // maps, extensions, groups, unknown fields) goes through a copy.
  bool plain = r->GetUnknownFields(msg).empty();
  // Only a top level with no map, no extension, no group and no unknown fields counts as plain.
  for (const FieldDescriptor* f : fields)
    plain = plain && !f->is_map() && !f->is_extension() && f->type() != FieldDescriptor::TYPE_GROUP;
  if (!plain) {
    std::unique_ptr<Message> copy(msg.New());
    copy->CopyFrom(msg);
    // The token is cleared on a copy, so msg itself is not changed.
    copy->GetReflection()->ClearField(copy.get(), token);
    return Printed(*copy);
  }
  google::protobuf::TextFormat::Printer printer = SingleLinePrinter();
  std::string out, piece;
  // The text of a record is about twice its wire size. Growing instead would copy the text
  // so far each time; pages reserved and never written cost nothing.
  out.reserve(2 * msg.ByteSizeLong() + 64);
  for (const FieldDescriptor* f : fields) {
    // The token is skipped here.
    if (f == token) continue;
    const int n = f->is_repeated() ? r->FieldSize(msg, f) : 1;
    for (int i = 0; i < n; ++i) {
      out += f->name();
      if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
        // A nested message is printed by the printer as "name { … } ". The piece already ends with
        // a space before "}".
        printer.PrintToString(f->is_repeated() ? r->GetRepeatedMessage(msg, f, i) : r->GetMessage(msg, f), &piece);
        out += " { ";
        out += piece;
        out += "} ";
      } else {
        // An index of -1 selects a singular value. Only the value is printed, for example "5",
        // giving "name: 5 ".
        printer.PrintFieldValueToString(msg, f, f->is_repeated() ? i : -1, &piece);
        out += ": ";
        out += piece;
        out += ' ';
      }
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

namespace {

// The uploads of points, made many times a minute, checked without reflection: it cost more
// than the encoding itself. The general walk below then finds and names the bad field.
template <class Request>
bool AllUtf8(const Request& r) {
  // A false result is not final. CheckUtf8 then runs the general walk, which checks again and
  // names the field.
  if (!ValidUtf8(r.sessionid()) || !ValidUtf8(r.ip()) || !ValidUtf8(r.token())) return false;
  for (const auto& p : r.metricvalues()) {
    if (!ValidUtf8(p.metric()) || !ValidUtf8(p.endpoint()) || !ValidUtf8(p.tags())) return false;
    // The two request types differ in one text field of each point, so each checks its own.
    if constexpr (std::is_same_v<Request, tarvik3::TransferRequest>) {
      if (!ValidUtf8(p.metrictype())) return false;
    } else {
      if (!ValidUtf8(p.value())) return false;
    }
  }
  return true;
}

}  // namespace

Status CheckUtf8(const Message& msg) {
  // The casts choose the fast check. Any other type, or a failed fast check, goes through
  // CheckUtf8At.
  if (const auto* t = dynamic_cast<const tarvik3::TransferRequest*>(&msg); t && AllUtf8(*t)) return Status::Ok();
  if (const auto* t = dynamic_cast<const tarvik3::TransferStringRequest*>(&msg); t && AllUtf8(*t)) return Status::Ok();
  return CheckUtf8At(msg, "");
}

bool ValidUtf8(std::string_view s) {
  // A byte below 0x80 stands alone. A lead byte sets the sequence length, and each continuation
  // byte must be 10xxxxxx.
  size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    int len;
    uint32_t cp;
    // C0 and C1 are refused, since they could only encode overlong two-byte forms.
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
    // A sequence cut off by the end of the text is invalid.
    if (i + len > n) return false;
    for (int k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms and surrogates are refused. E0 80 80 decodes to 0, below 0x800, and ED A0 80
    // decodes to 0xD800.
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
  // The output is four characters per started three-byte group, so 4 bytes give 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // The loop covers only full groups of three. One or two leftover bytes are handled after it.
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
    // One leftover byte gives two characters and "==", and two leftover bytes give three
    // characters and "=".
    out += rest == 2 ? kB64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

bool Base64Decode(std::string_view text, std::string* out) {
  // Line ends are skipped, as peers that wrap long base64 text expect.
  std::string clean;
  // Only CR and LF are dropped. Any other whitespace fails as an unknown character.
  for (char c : text)
    if (c != '\r' && c != '\n') clean += c;
  // Unpadded text, whose length is not a multiple of 4, fails.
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
    // '=' counts as padding only in the last group. Anywhere else, val returns -1 for it and
    // decoding fails.
    int c = clean[i + 2] == '=' && last ? -2 : val(clean[i + 2]);
    int d = clean[i + 3] == '=' && last ? -2 : val(clean[i + 3]);
    // Padding may be "=" or "==", but an '=' followed by a data character, as in "ab=c", fails.
    if (a < 0 || b < 0 || c == -1 || d == -1 || (c == -2 && d != -2)) return false;
    uint32_t v = (a << 18) | (b << 12) | ((c < 0 ? 0 : c) << 6) | (d < 0 ? 0 : d);
    *out += static_cast<char>(v >> 16);
    // A group ending in "==" yields one byte and one ending in "=" yields two. Unused low bits are
    // not checked.
    if (c >= 0) *out += static_cast<char>((v >> 8) & 0xFF);
    if (d >= 0) *out += static_cast<char>(v & 0xFF);
  }
  return true;
}

}  // namespace agent::proto
