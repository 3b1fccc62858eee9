// Easy handles for the agent's few outgoing HTTP exchanges.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <string>
#include <string_view>

namespace agent::common {

// A handle for url, the library set up once for the process: http and https only, and no
// signals, which a process of many threads cannot take. A url whose host is a loopback address
// goes straight to it, whatever proxy the environment names; any other keeps the environment's
// proxy and its no_proxy list. The choice is made for url, and the redirects it leads to follow
// it. Null when the library cannot make one.
CURL* NewCurl(const std::string& url);

// Makes the exchange a GET that follows up to ten redirects, never to a scheme other than http
// or https, and ends after `timeout` (at least a millisecond: 0 would mean never), or within
// about a second of the stop (common::Stopping), as aborted by its callback.
void FollowingGet(CURL* curl, std::chrono::milliseconds timeout);

// The host of url as libcurl reads it (an IPv6 address keeps its brackets); empty when url is
// not one libcurl takes.
std::string UrlHost(const std::string& url);

// True for a host on this machine's loopback: 127.0.0.0/8, ::1 (bare or in brackets, also as an
// IPv4-mapped 127 address) and "localhost" (any case, with or without the root's dot).
bool IsLoopbackHost(std::string_view host);

// Text made fit for a URL path: every byte but "/" and the unreserved A-Z a-z 0-9 - . _ ~
// becomes %XX (blanks, "%", "?", "#", the other reserved bytes, controls, non-ASCII).
std::string EscapePath(std::string_view text);

}  // namespace agent::common
