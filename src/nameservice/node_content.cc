#include "nameservice/node_content.h"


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

}  // namespace agent::nameservice
