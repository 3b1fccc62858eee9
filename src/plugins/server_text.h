// How text from the heartbeat server (script names, paths, checksums, download bases) reaches the
// log.
#pragma once

#include <string>
#include <string_view>

#include "log/logger.h"

namespace agent::plugins {

// Escaped, so that no byte of the server's can end a log line or forge the next one, and cut
// at 4 KiB.
inline std::string ServerText(std::string_view text) { return cvlog::PeerText(text); }

}  // namespace agent::plugins
