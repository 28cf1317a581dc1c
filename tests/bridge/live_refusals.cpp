// Prints the commands the bridge refuses while a run is live, each with the
// sentence it is refused with: what the page's live-run contract test holds
// desktop/ui/src/state/controls.ts and the demo to.
#include <iostream>

#include "core/bridge/commands.hpp"
#include "core/support/json.hpp"

int main() {
  using namespace korvane;
  Json refusals = Json::object();
  for (const bridge::Command& row : bridge::command_table()) {
    if (!row.refused_while_live.empty()) refusals[std::string(row.name)] = std::string(row.refused_while_live);
  }
  std::cout << json::compact(refusals) << '\n';
  return 0;
}
