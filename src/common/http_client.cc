#include "common/http_client.h"

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <mutex>

#include "common/stop.h"

namespace agent::common {

namespace {

void InitOnce() {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Called about once a second and at every progress of the exchange, connecting included.
int EndAtTheStop(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return Stopping() ? 1 : 0; }

}  // namespace

CURL* NewCurl(const std::string& url) {
  InitOnce();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return nullptr;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Addresses come from the configuration and the servers: never a file, a mail box or any
  // other scheme the library knows.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // A proxy is the way off this host: asked for a loopback address it would reach its own, or
  // refuse. The empty text is the one that also overrides the environment's variables.
  if (IsLoopbackHost(UrlHost(url))) curl_easy_setopt(curl, CURLOPT_PROXY, "");
  return curl;
}

void FollowingGet(CURL* curl, std::chrono::milliseconds timeout) {
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, timeout.count())));
  // A wait that outlasts the stop would hold the pass or the task it serves past it.
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, EndAtTheStop);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
}

std::string UrlHost(const std::string& url) {
  InitOnce();
  CURLU* u = curl_url();
  if (u == nullptr) return "";
  std::string out;
  // The flags an easy handle parses CURLOPT_URL with, so that the host is the one it dials: a
  // url without a scheme is guessed as the library guesses it.
  char* host = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host != nullptr)
    out = host;
  curl_free(host);
  curl_url_cleanup(u);
  return out;
}

bool IsLoopbackHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else {
    std::string_view name = host;
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (name.size() == 9 && ::strncasecmp(name.data(), "localhost", 9) == 0) return true;
  }
  std::string text(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
}

std::string EscapePath(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (Unreserved(c) || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace agent::common
