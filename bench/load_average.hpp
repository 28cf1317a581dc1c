#pragma once
// The machine's load average as "1-minute 5-minute 15-minute", printed
// beside a bench's figures so that a reader can tell a busy machine's
// figure from a quiet one's.
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace korvane::bench {

inline std::string load_average() {
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) != 3) return "unknown";
  char text[64];
  std::snprintf(text, sizeof text, "%.1f %.1f %.1f", load[0], load[1], load[2]);
  return text;
}

// Whether a load average as printed above has its 1-minute figure above the
// machine's cores: a figure taken then measures the queue for the processors.
inline bool busier_than_cores(const std::string& load) {
  return std::atof(load.c_str()) > static_cast<double>(std::thread::hardware_concurrency());
}

}  // namespace korvane::bench
