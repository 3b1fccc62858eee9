/*
 * Converts between names and numbers of the schema's enums by looking them up in each enum's
 * descriptor. The per-enum functions below all pass their descriptor to EnumName or EnumNumber,
 * and Parse casts a number found there to the enum type.
 */
#include "proto/enums.h"

namespace agent::proto {

namespace {

template <class E>
std::optional<E> Parse(const google::protobuf::EnumDescriptor* type, std::string_view name) {
  // The number came from the descriptor, so the cast always yields a value the enum lists.
  if (auto n = EnumNumber(type, name)) return static_cast<E>(*n);
  return std::nullopt;
}

}  // namespace

std::string EnumName(const google::protobuf::EnumDescriptor* type, int number) {
  // An unlisted number, such as 7, comes back as the text "7".
  if (const auto* v = type->FindValueByNumber(number)) return v->name();
  return std::to_string(number);
}

std::optional<int> EnumNumber(const google::protobuf::EnumDescriptor* type, std::string_view name) {
  // The name must match exactly, case included.
  if (const auto* v = type->FindValueByName(std::string(name))) return v->number();
  return std::nullopt;
}

std::string ReceivingMoudleName(int number) { return EnumName(tarvik3::ReceivingMoudle_descriptor(), number); }
std::string SECTIONName(int number) { return EnumName(tarvik3::SECTION_descriptor(), number); }
std::string METHODName(int number) { return EnumName(tarvik3::METHOD_descriptor(), number); }

std::optional<tarvik3::ReceivingMoudle> ParseReceivingMoudle(std::string_view name) {
  return Parse<tarvik3::ReceivingMoudle>(tarvik3::ReceivingMoudle_descriptor(), name);
}
std::optional<tarvik3::SECTION> ParseSECTION(std::string_view name) {
  return Parse<tarvik3::SECTION>(tarvik3::SECTION_descriptor(), name);
}
std::optional<tarvik3::METHOD> ParseMETHOD(std::string_view name) {
  return Parse<tarvik3::METHOD>(tarvik3::METHOD_descriptor(), name);
}

}  // namespace agent::proto
