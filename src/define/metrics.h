// The metric catalogue: name, Chinese name and annotation of the built-in metrics, and their
// overview by family for the catalogue route.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace agent::define {

struct Metric {
  std::string Name;
  std::string NameCHN;
  std::string Annotation;
};

// A metric family; its text form is the text itself.
using MetricType = std::string;
inline const MetricType CPU = "cpu", DISK = "disk", IO = "io", LOAD = "load", MEM = "memory", NET = "net",
                        PROC = "process", SOCKET = "socket", KLOG = "kernel_log", SELF = "self_monitor";

extern const Metric CpuUsage, CpuIoWait, CpuIrq, CpuSoftIrq, CpuIdle, CpuUser, CpuNice, CpuSystem, CpuSteal, CpuGuest,
    CpuSoftIrqHigher50, CpuSoftIrqHigher70, CpuSoftIrqHigher85, CpuSoftIrqHigher90;
extern const Metric DiskUsed, DiskFree, DiskUsedPercent, DiskFreePercent, DiskFsReadOnly, DiskInodesFree,
    DiskInodesUsed, DiskInodesFreePercent, DiskInodesUsedPercent;
extern const Metric DiskIoRead, DiskIoReadReq, DiskIoRrqm, DiskIoUtil, DiskIoWait, DiskIoWrite, DiskIoWriteReq,
    DiskIoWrqm;
extern const Metric LoadAvg1Min, LoadAvg5Min, LoadAvg15Min;
extern const Metric ProcETime, ProcOpenFile, ProcMemRss, ProcAlive, ProcMemUsage, ProcCpuUsage, ProcCountStatusR,
    ProcCountStatusD, ProcCountStatusS, ProcCountStatusZ;
extern const Metric ProcCountUsedPercent, ProcTotalCount;

// Family to its rows in order; the families without rows map to no list.
const std::map<MetricType, std::optional<std::vector<Metric>>>& MetricOverview();

}  // namespace agent::define
