// Easy handles for the agent's few outgoing HTTP exchanges.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <string>
#include <string_view>

namespace agent::common {

// A handle for url, the library set up once for the process: http and https only, and no
// signals, which a process of many threads cannot take. Null when the library cannot make one.
CURL* NewCurl(const std::string& url);

// Makes the exchange a GET that follows up to ten redirects, never to a scheme other than http
// or https, and ends after `timeout` (at least a millisecond: 0 would mean never).
void FollowingGet(CURL* curl, std::chrono::milliseconds timeout);

// Text made fit for a URL path: every byte but "/" and the unreserved A-Z a-z 0-9 - . _ ~
// becomes %XX (blanks, "%", "?", "#", the other reserved bytes, controls, non-ASCII).
std::string EscapePath(std::string_view text);

}  // namespace agent::common
