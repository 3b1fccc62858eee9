#include "upstream/stats.h"

namespace agent::upstream {

TransferStats& Stats() {
  static TransferStats* s = new TransferStats;  // never destroyed: tasks may still count at exit
  return *s;
}

}  // namespace agent::upstream
