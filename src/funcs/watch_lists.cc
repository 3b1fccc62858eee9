#include "funcs/watch_lists.h"

namespace agent::funcs {

MonitorProcessList& MonitorProcesses() {
  static auto* l = new MonitorProcessList();  // never destroyed: collect tasks read it to the end
  return *l;
}

PortList& Ports() {
  static auto* l = new PortList();
  return *l;
}

}  // namespace agent::funcs
