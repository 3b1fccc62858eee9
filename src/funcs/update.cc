/*
 * Posts a JSON document to the agent's loopback API with libcurl and turns the result into an exit
 * status and output text; Update writes that text and ends the process.
 */
#include "funcs/update.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "common/http_client.h"
#include "config/config.h"

namespace agent::funcs {

namespace {

constexpr size_t kMinDocument = 32;

size_t Collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

}  // namespace

UpdateOutcome RunUpdate(int64_t port, const std::string& text) {
  // Refused before any connection: a 10-byte text gives status 1.
  if (text.size() < kMinDocument) return {1, "invalid input " + text + "\n"};
  std::string url = fmt::format("http://127.0.0.1:{}/api/update", port);

  CURL* curl = common::NewCurl(url);
  if (curl == nullptr) return {1, "error: curl_easy_init failed\n"};
  std::string body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_PROXY, "");  // loopback never goes through a proxy
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // libcurl reads the buffer of text during the transfer without copying it, and the explicit size
  // keeps any zero bytes in it.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, text.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(text.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(curl);
  long code = 0;
  // The response code is read before cleanup frees the handle.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  // The header list must stay alive until the transfer ends, so it is freed only after the perform
  // call.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);

  if (rc != CURLE_OK) {
    // libcurl's detailed message is preferred; the generic text of the code is used only when the
    // buffer stayed empty.
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return {1, fmt::format("error: Post \"{}\": {}\n", url, why)};
  }
  // Only 200 succeeds; any other code reports the response body as the error.
  if (code == 200) return {0, "success\n"};
  return {1, "error: " + body + "\n"};
}

void Update(const std::string& text) {
  auto cfg = config::Config();
  UpdateOutcome r = RunUpdate(config::Or0(cfg->Http).ListenPort, text);
  std::fwrite(r.output.data(), 1, r.output.size(), stdout);
  std::fflush(stdout);
  std::fflush(stderr);
  // _Exit runs no atexit handlers or static destructors and does not flush stdio, hence the
  // flushes above.
  std::_Exit(r.status);
}

}  // namespace agent::funcs
