#include "plugins/download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "common/file.h"
#include "common/http_client.h"
#include "common/random.h"
#include "log/logger.h"

namespace agent::plugins {

namespace {

struct Body {
  std::string bytes;
  size_t max = 0;
  bool tooLarge = false;
};

size_t Collect(char* data, size_t size, size_t n, void* user) {
  auto* b = static_cast<Body*>(user);
  size_t len = size * n;
  if (len > b->max - b->bytes.size()) {
    b->tooLarge = true;
    return 0;  // ends the transfer with a write error
  }
  b->bytes.append(data, len);
  return len;
}

// A body that broke off once the answer had begun keeps what came before, as a reader that
// stops at its first read error would; the check of the digest catches the short file.
bool BodyCutShort(CURLcode rc) {
  return rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR || rc == CURLE_OPERATION_TIMEDOUT;
}

// Opens a new file beside the target; -1 with errno when none could be made.
int OpenTemporary(const std::string& dir, const std::string& name, std::string* path) {
  for (int tries = 0; tries < 8; ++tries) {
    *path = fmt::format("{}.{}.{:06}.download", dir, name, common::Intn(1000000));
    // Never writable by every user, whatever the umask: whoever opened it for writing before it
    // was verified could change the bytes that then run.
    int fd = common::OpenForWrite(*path, O_RDWR | O_EXCL, 0644);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace

common::Result<std::string> downloadScript(const std::string& base, const std::string& dir, const std::string& name,
                                           const DownloadOptions& opts) {
  cvlog::INFOF("[plugins][downloadScript] download script {} from {}", cvlog::PeerText(name), cvlog::PeerText(base));
  // The base is taken as the server sent it; the name is a file name, which may hold what a
  // URL path may not (a blank, "#", "%").
  const std::string url = base + common::EscapePath(name);

  CURL* curl = common::NewCurl(url);
  if (curl == nullptr) return common::Status::Error("curl_easy_init failed");
  char errbuf[CURL_ERROR_SIZE] = {0};
  Body body;
  body.max = opts.maxBody;
  common::FollowingGet(curl, opts.timeout);
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(opts.maxBody));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(curl);
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_cleanup(curl);

  if (rc != CURLE_OK && !(code == 200 && BodyCutShort(rc) && !body.tooLarge)) {
    std::string why = body.tooLarge || rc == CURLE_FILESIZE_EXCEEDED
                          ? fmt::format("answer body larger than {} bytes", opts.maxBody)
                          : (errbuf[0] ? errbuf : curl_easy_strerror(rc));
    cvlog::WARNF("[plugins][downloadScript] http server:{} ,error:{} ", cvlog::PeerText(url), cvlog::PeerText(why));
    return common::Status::Error(why);
  }
  if (code != 200) {
    cvlog::WARNF("[plugins][downloadScript] download script {} from {} failed",
                 cvlog::PeerText(name), cvlog::PeerText(url));
    return common::Status::Error(fmt::format("download script failed, StatusCode:{}", code));
  }

  std::string tmp;
  int fd = OpenTemporary(dir, name, &tmp);
  if (fd < 0) {
    common::Status err = common::ErrnoStatus("open", tmp);
    cvlog::WARNF("[plugins][downloadScript] create script {} failed:{}",
                 cvlog::PeerText(name), cvlog::PeerText(err.message()));
    return err;
  }
  const char* p = body.bytes.data();
  size_t left = body.bytes.size();
  while (left > 0) {
    ssize_t k = ::write(fd, p, left);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) {
      common::Status err = common::ErrnoStatus("write", tmp);
      ::close(fd);
      ::unlink(tmp.c_str());
      cvlog::WARNF("[plugins][downloadScript] write script {} failed:{}",
                   cvlog::PeerText(name), cvlog::PeerText(err.message()));
      return err;
    }
    p += k;
    left -= static_cast<size_t>(k);
  }
  if (::close(fd) != 0) {
    common::Status err = common::ErrnoStatus("close", tmp);
    ::unlink(tmp.c_str());
    cvlog::WARNF("[plugins][downloadScript] write script {} failed:{}",
                 cvlog::PeerText(name), cvlog::PeerText(err.message()));
    return err;
  }
  return tmp;
}

}  // namespace agent::plugins
