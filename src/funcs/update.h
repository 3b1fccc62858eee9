// The upload mode: posts one JSON document to the running agent's local API and ends the process.
#pragma once

#include <cstdint>
#include <string>

namespace agent::funcs {

struct UpdateOutcome {
  int status = 0;      // exit status
  std::string output;  // what goes to standard output, line end included
};

// Posts `text` to http://127.0.0.1:<port>/api/update; a text shorter than 32 bytes is refused.
UpdateOutcome RunUpdate(int64_t port, const std::string& text);

// RunUpdate with the configured http.listen_port, then writes the output and ends the process.
[[noreturn]] void Update(const std::string& text);

}  // namespace agent::funcs
