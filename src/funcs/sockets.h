// Sockets, watched ports and open files.
#pragma once

#include <string>

#include "funcs/gauges.h"
#include "funcs/metric.h"
#include "funcs/watch_lists.h"
#include "sys/shell.h"

namespace agent::funcs {

// Established, time-wait and close-wait TCP sockets; no list when ss cannot be run.
Points SocketStatSummaryMetrics(const sys::ShellFn& run, Gauges& g = G());
// "sys.host.port.alive" per watched port, 1 when some socket uses it; the gauge keeps the count.
// A command that fails ends the collection with the points made so far.
Points PortMetrics(const PortList& ports, const sys::ShellFn& run, Gauges& g = G());
// File handles in use against the smaller of file-max and the hard nofile limit for all users
// in <root>/etc/security/limits.conf; no list when a file cannot be read. A limit of 0 gives
// no share point: a value that is not finite cannot be delivered.
Points OpenFileNum(const std::string& root, Gauges& g = G());

// The collectors of groups 3, 1 and 15 over the real commands and files.
Points SocketStatSummaryMetrics();
Points PortMetrics();
Points OpenFileNum();

}  // namespace agent::funcs
