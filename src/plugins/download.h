// Fetches plugin scripts over HTTP: a GET of the download base followed directly by the script's
// name, percent-encoded for a URL path, through the proxy that the environment names
// (http_proxy, https_proxy, no_proxy, as libcurl reads them; never for a loopback address), for
// http and https only, redirects included, under one time limit for the whole exchange and with
// a cap on the body. The body lands in a new temporary file beside the script, never in the
// script itself: the caller verifies it and renames it into place.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "common/status.h"

namespace agent::plugins {

struct DownloadOptions {
  std::chrono::milliseconds timeout{5000};  // the whole exchange, redirects included
  size_t maxBody = size_t{10} << 20;        // a longer answer fails the download
};

// Downloads base+name into a new file in dir (dir is a prefix, as plugin.dir) and returns that
// file's path. Logs its failures.
common::Result<std::string> downloadScript(const std::string& base, const std::string& dir, const std::string& name,
                                           const DownloadOptions& opts);

}  // namespace agent::plugins
