#include "nameservice/node_content.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>

namespace agent::nameservice {

common::Status DecodeNameNodeContent(std::string_view data, orvane::qarn::NameNodeContent& out) {
  out.Clear();
  // The partial parse, because the complete one reports missing required fields on the log
  // output of the runtime rather than to the caller.
  if (!out.ParsePartialFromArray(data.data(), static_cast<int>(data.size()))) {
    return common::Status::Error("invalid NameNodeContent encoding");
  }
  if (!out.IsInitialized()) {
    return common::Status::Error("NameNodeContent is missing required fields: " +
                                 out.InitializationErrorString());
  }
  return common::Status::Ok();
}

std::string NodeContentText(const orvane::qarn::NameNodeContent& content) {
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  printer.SetUseUtf8StringEscaping(true);
  std::string text;
  printer.PrintToString(content, &text);
  if (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

std::string ZEventText(int value) {
  const google::protobuf::EnumValueDescriptor* member =
      orvane::qarn::ZEVENT_descriptor()->FindValueByNumber(value);
  return member ? member->name() : std::to_string(value);
}

}  // namespace agent::nameservice
