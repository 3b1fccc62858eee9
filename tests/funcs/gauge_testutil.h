// Reading a gauge back in the collector tests.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "funcs/gauges.h"

namespace agent::testing {

// The value of the member whose labels are exactly `labels`; none when there is no such member.
inline std::optional<double> GaugeValue(const funcs::Gauge& g, const std::map<std::string, std::string>& labels) {
  for (const auto& fam : g.collectable()->Collect())
    for (const auto& m : fam.metric) {
      std::map<std::string, std::string> l;
      for (const auto& p : m.label) l[p.name] = p.value;
      if (l == labels) return m.gauge.value;
    }
  return std::nullopt;
}

}  // namespace agent::testing
