#pragma once
// What the benches make of their samples.
#include <algorithm>
#include <vector>

namespace korvane::bench {

// The middle sample (the upper of the two middle ones of an even count), or
// zero for none.
inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace korvane::bench
