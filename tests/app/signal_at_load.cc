// Loaded into the agent through LD_PRELOAD by the binary tests: its initialiser runs among the
// shared libraries', after the dynamic loader has mapped them and before any initialiser of the
// agent's own, and sends the agent a stop signal from there, as a service manager could.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

__attribute__((constructor)) void SignalDuringLibraryInit() {
  ::unsetenv("LD_PRELOAD");  // not for the commands the agent starts
  ::kill(::getpid(), SIGTERM);
}

}  // namespace
