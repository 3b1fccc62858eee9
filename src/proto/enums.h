// Names and numbers of the monitoring schema's enums. Unlike the generated *_Name functions,
// which give an empty string for a number the enum does not list, these give the number in
// decimal, as an enum field may hold any 32-bit number.
#pragma once

#include <google/protobuf/descriptor.h>

#include <optional>
#include <string>
#include <string_view>

// Some system headers define enumerator names of the schema as object-like macros (DS in
// <sys/reg.h> and <asm/ptrace-abi.h>, RAW in <rpcsvc/rex.h>); the generated header is read with
// them set aside. MIN and MAX of <sys/param.h> take arguments and do no harm.
#pragma push_macro("DS")
#pragma push_macro("RAW")
#undef DS
#undef RAW
#include "tarvik3.pb.h"
#pragma pop_macro("RAW")
#pragma pop_macro("DS")

namespace agent::proto {

// The name of the value numbered `number` in `type`, or the number in decimal if none is.
std::string EnumName(const google::protobuf::EnumDescriptor* type, int number);
// The number of the value of `type` whose name is exactly `name`.
std::optional<int> EnumNumber(const google::protobuf::EnumDescriptor* type, std::string_view name);

std::string ReceivingMoudleName(int number);
std::string SECTIONName(int number);
std::string METHODName(int number);

std::optional<tarvik3::ReceivingMoudle> ParseReceivingMoudle(std::string_view name);
std::optional<tarvik3::SECTION> ParseSECTION(std::string_view name);
std::optional<tarvik3::METHOD> ParseMETHOD(std::string_view name);

}  // namespace agent::proto
