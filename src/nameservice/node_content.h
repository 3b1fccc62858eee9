// The data of a name-tree node: one encoded NameNodeContent, the address an instance serves at.
#pragma once

#include <string_view>

#include "common/status.h"
#include "qarn.55000.56000.pb.h"

namespace agent::nameservice {

// Replaces out with the message encoded in data. Fails on an invalid encoding or when ip or port
// is absent, with the runtime's text naming the missing fields; nothing is written to the
// process's output. After a failure out holds whatever was read and is not to be used.
common::Status DecodeNameNodeContent(std::string_view data, orvane::qarn::NameNodeContent& out);

}  // namespace agent::nameservice
