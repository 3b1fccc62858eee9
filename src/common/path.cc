/*
 * Handles paths lexically; the filesystem is consulted only by AbsPath's getcwd. CleanPath splits
 * on '/', drops empty and "." elements, and resolves ".." against a stack of kept elements.
 * DirName, JoinPath and AbsPath each build a string and hand it to CleanPath.
 */
#include "common/path.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace agent::common {

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // A ".." cancels the previous element unless that is itself a kept "..". At the root it is
      // dropped, so "/../a" gives "/a", while "../../a" keeps both.
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(e);
      }
      continue;
    }
    out.push_back(e);
  }
  std::string s = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) s += '/';
    s += out[k];
  }
  // A rooted result is at least "/", so only an unrooted one such as "a/.." ends empty and becomes
  // ".".
  return s.empty() ? "." : s;
}

std::string DirName(std::string_view p) {
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Keeping the slash makes "/a" give "/" rather than an empty string; "a/b" gives "a".
  return CleanPath(p.substr(0, slash + 1));
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? "" : CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string s(a);
  s += '/';
  s += b;
  return CleanPath(s);
}

Result<std::string> AbsPath(std::string_view p) {
  if (!p.empty() && p.front() == '/') return CleanPath(p);
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return Status::Error(std::string("getwd: ") + std::strerror(errno));
  return JoinPath(buf, p);
}

}  // namespace agent::common
