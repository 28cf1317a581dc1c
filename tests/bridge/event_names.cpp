// Prints the names of the events the bridge writes, one a line: what the
// page's event contract test holds the page's handlers to.
#include <iostream>

#include "core/bridge/events.hpp"

int main() {
  for (const std::string_view name : korvane::bridge::bridge_event_names()) std::cout << name << '\n';
  return 0;
}
