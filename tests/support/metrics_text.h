// Test helper: reads series out of the Prometheus text exposition that /metrics answers.
#pragma once

#include <string>

namespace vyr::testing_util {

// The value of one series (name and labels exactly as written), 0 when it is absent.
inline double MetricValue(const std::string& exposition, const std::string& series) {
  const std::string key = "\n" + series + " ";
  const size_t at = ("\n" + exposition).find(key);
  if (at == std::string::npos) return 0;
  return std::stod(exposition.substr(at - 1 + key.size()));
}

inline bool HasSeries(const std::string& exposition, const std::string& series) {
  return ("\n" + exposition).find("\n" + series + " ") != std::string::npos;
}

}  // namespace vyr::testing_util
