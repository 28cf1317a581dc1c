// Prints the backends' table as the page keeps a copy of it: what the page's
// backend contract test holds desktop/ui/src/lib/protocol.ts to.
#include <iostream>

#include "core/config/config.hpp"
#include "core/support/json.hpp"

int main() {
  using namespace korvane;
  Json backends = Json::array();
  for (const config::BackendTraits& row : config::BACKENDS) {
    backends.push_back(Json{{"id", std::string(row.word)},
                            {"name", std::string(row.display_name)},
                            {"base_url", std::string(row.default_base_url)}});
  }
  const Json facts{{"default_backend", std::string(config::to_string(config::InferenceConfig{}.backend))},
                   {"backends", std::move(backends)}};
  std::cout << json::compact(facts) << '\n';
  return 0;
}
