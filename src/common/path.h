// Lexical path handling: cleaning, directory part, joining, making absolute.
#pragma once

#include <string>
#include <string_view>

#include "common/status.h"

namespace agent::common {

// The shortest equivalent path: doubled separators, "." elements and resolvable ".." removed;
// "" gives ".".
std::string CleanPath(std::string_view p);
// Everything but the last element, cleaned; "." for a path without a directory.
std::string DirName(std::string_view p);
// The elements joined with single separators and cleaned; empty elements are skipped.
std::string JoinPath(std::string_view a, std::string_view b);
// The path made absolute against the working directory and cleaned.
Result<std::string> AbsPath(std::string_view p);

}  // namespace agent::common
