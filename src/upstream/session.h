// The session id every upstream request carries.
#pragma once

#include <string>

namespace agent::upstream {

// A fresh random version-4 UUID in its 36-character lower-case text form.
std::string NewSessionId();

}  // namespace agent::upstream
