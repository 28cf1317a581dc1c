/*
 * Both functions sort their own by-value copy, so the caller's order stays as it was.
 */
#include "core/support/statistics.hpp"

#include <algorithm>
#include <cmath>

namespace korvane::statistics {

std::optional<double> median(std::vector<double> values) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  if (values.size() % 2 == 1) return values[middle];
  return (values[middle - 1] + values[middle]) / 2.0;
}

std::optional<double> percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  const double n = static_cast<double>(values.size());
  // Rounds up but leaves a whole index alone: 5 values at 0.5 give floor(2.999999), hence index 2.
  const double index = std::floor((n - 1) * fraction + 0.999999);
  return values[static_cast<std::size_t>(std::min(n - 1, std::max(0.0, index)))];
}

}  // namespace korvane::statistics
