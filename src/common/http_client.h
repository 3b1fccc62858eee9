// Easy handles for the agent's few outgoing HTTP exchanges.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <string>

namespace agent::common {

// A handle for url, the library set up once for the process: http and https only, and no
// signals, which a process of many threads cannot take. Null when the library cannot make one.
CURL* NewCurl(const std::string& url);

// Makes the exchange a GET that follows up to ten redirects, never to a scheme other than http
// or https, and ends after `timeout` (at least a millisecond: 0 would mean never).
void FollowingGet(CURL* curl, std::chrono::milliseconds timeout);

}  // namespace agent::common
