// Prints the names of the bridge's command table, one a line: what the page's
// command contract test holds the page's own list to.
#include <iostream>

#include "core/bridge/commands.hpp"

int main() {
  for (const std::string_view name : korvane::bridge::command_names()) std::cout << name << '\n';
  return 0;
}
