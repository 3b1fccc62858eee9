// Top processes: processor share, memory share and open descriptors of the five busiest rows.
#pragma once

#include "funcs/gauges.h"
#include "funcs/metric.h"
#include "sys/shell.h"

namespace agent::funcs {

// Three points per row, tagged "pid=%d,process=%s,user=%s" (name and user through TagValue);
// no list when top fails or shows no row.
Points Top(const sys::ShellFn& run, Gauges& g = G());
// Collector of group 3.
Points Top();

}  // namespace agent::funcs
