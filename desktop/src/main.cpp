// korvane-desktop: the desktop application, one window with the web
// interface and the supervisor of korvane-core.
#include <string_view>

#include "desktop/src/lib/builder.hpp"
#include "desktop/src/lib/generated.hpp"

// "--demo" opens the window on the page's demo mode: Korvane to try without
// an inference server, a project or a core.
int main(int argc, char** argv) {
  bool demo = false;
  for (int i = 1; i < argc; ++i) demo = demo || std::string_view(argv[i]) == "--demo";
  return korvane::shell::run(korvane::shell::generated::app_config, demo);
}
