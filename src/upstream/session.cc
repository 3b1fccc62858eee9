/*
 * Makes random libuuid UUIDs, written lower-case as 36 characters plus a terminator.
 */
#include "upstream/session.h"

#include <uuid/uuid.h>

namespace agent::upstream {

std::string NewSessionId() {
  uuid_t u;
  uuid_generate_random(u);
  char out[37];
  uuid_unparse_lower(u, out);
  return out;
}

}  // namespace agent::upstream
