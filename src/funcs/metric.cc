#include "funcs/metric.h"

#include <charconv>
#include <cmath>

namespace agent::funcs {

double Round1(double v) {
  if (!std::isfinite(v)) return v;
  // to_chars with a precision rounds the exact binary value correctly, which multiplying by 10
  // does not (0.25 and 12.35 come out wrong that way).
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 1);
  double out = v;
  std::from_chars(buf, end, out);
  return out;
}

std::string TagValue(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == ',' || c == '=') c = '_';
  return out;
}

Point NewMetricValue(std::string_view metric, double value, std::string_view metricType,
                     const std::vector<std::string>& tags) {
  Point p;
  p.set_metric(std::string(metric));
  p.set_value(Round1(value));
  p.set_metrictype(std::string(metricType));
  if (!tags.empty()) {
    std::string joined;
    for (size_t i = 0; i < tags.size(); ++i) {
      if (i) joined += ',';
      joined += tags[i];
    }
    p.set_tags(std::move(joined));
  }
  return p;
}

}  // namespace agent::funcs
