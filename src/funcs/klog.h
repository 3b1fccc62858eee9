// The kernel-log collector: one point per kernel line that matched a rule since the last run,
// or one point 0 for a rule without a match; the follower's record is emptied each run.
#pragma once

#include "config/klog.h"
#include "funcs/gauges.h"
#include "funcs/metric.h"
#include "sys/klog.h"

namespace agent::funcs {

// The process's rules and record, setting the gauge kernel_log.
Points KernelLog();
// The same over the given rules, record and gauge (label "type"). No list when there is no rule.
Points KernelLog(const config::KlogConfList& rules, sys::kernelLogAlarm& record, Gauge& gauge);

}  // namespace agent::funcs
