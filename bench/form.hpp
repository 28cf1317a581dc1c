#pragma once
// The benches' two lengths: make bench runs the short one, which keeps every
// bench together under ten minutes on 8 cores, and BENCH_LONG=1 asks for the
// long one.

#include <cstdlib>
#include <string>

namespace korvane::bench {

inline bool long_form() {
  const char* value = std::getenv("BENCH_LONG");
  return value && *value && std::string(value) != "0";
}

}  // namespace korvane::bench
