// korvane-desktop: the desktop application, one window with the web
// interface and the supervisor of korvane-core.
#include "desktop/src/lib/builder.hpp"
#include "desktop/src/lib/generated.hpp"

int main() { return korvane::shell::run(korvane::shell::generated::app_config); }
