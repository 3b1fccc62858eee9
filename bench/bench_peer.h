// The loopback test peer the benchmarks send to: counting only, never recording requests, and
// left running until the process ends.
#pragma once

#include <stdlib.h>

#include "testpeer/peer.h"

namespace agent::bench {

inline testpeer::Peer& CountingPeer() {
  static testpeer::Peer* p = [] {
    for (const char* v : {"http_proxy", "https_proxy", "grpc_proxy"}) ::unsetenv(v);
    testpeer::Peer::Options o;
    o.record = false;
    return new testpeer::Peer(o);
  }();
  return *p;
}

}  // namespace agent::bench
