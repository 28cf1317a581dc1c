#pragma once
// The two order statistics the calibrations report.

#include <optional>
#include <vector>

namespace korvane::statistics {

// The middle value, or the mean of the two middle ones; nullopt for none.
std::optional<double> median(std::vector<double> values);

// One of the values: sorted, the one at min(n-1, max(0, floor((n-1) *
// fraction + 0.999999))); nullopt for none. So the 95th percentile of 20
// values is the largest, of 100 values the 96th smallest.
std::optional<double> percentile(std::vector<double> values, double fraction);

}  // namespace korvane::statistics
