#pragma once
// A shuffle that one seed always repeats: calibrations record the order they
// measure in, so the same seed must give the same order on every standard
// library (std::shuffle's algorithm is not fixed by the standard).

#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace korvane {

// A Fisher-Yates pass driven by `generator` (a 64-bit Mersenne Twister in
// every caller, whose sequence the standard does fix).
template <class T>
void seeded_shuffle(std::vector<T>& values, std::mt19937_64& generator) {
  for (std::size_t i = values.size(); i > 1; --i) {
    const auto j = static_cast<std::size_t>(generator() % i);
    std::swap(values[i - 1], values[j]);
  }
}

}  // namespace korvane
