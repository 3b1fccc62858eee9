// The runtime profiling routes under "/debug/pprof/": an index, the command line, a CPU profile
// from the gperftools profiler, symbol lookup for the pprof tool, the stacks of all threads, and
// 501 answers for the profiles this agent cannot take (heap sampling would need tcmalloc, which
// the agent does not link). A network peer must not profile the agent, nor another local user
// read its command line and stacks: every route is loopback only and privileged. One CPU profile
// runs at a time (process-wide: the profiler is one per process), and ends early when its client
// hangs up or the agent stops; thread stack requests are serialised by a mutex of their own.
#pragma once

#include "http/server.h"

namespace agent::http {

// Appends the eleven routes, all loopback only and privileged: GET "/debug/pprof/",
// "/debug/pprof/cmdline", "/debug/pprof/profile", "/debug/pprof/symbol" (GET and POST),
// "/debug/pprof/threads", "/debug/pprof/heap", "/debug/pprof/block", "/debug/pprof/threadcreate",
// "/debug/pprof/trace" and "/debug/pprof/mutex".
void AddProfilingRoutes(Router& router);

}  // namespace agent::http
