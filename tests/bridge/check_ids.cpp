// Prints the ids of the doctor's checks, one a line: what the page's check
// contract test holds the page's copy of them to.
#include <iostream>

#include "core/diagnostics/check_ids.hpp"

int main() {
  for (const std::string_view id : korvane::diagnostics::check_ids()) std::cout << id << '\n';
  return 0;
}
