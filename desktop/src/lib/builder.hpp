#pragma once
// Builds and runs the desktop application: state, plugins, the start-up hook
// that starts the core, the command dispatcher, and the handlers that hold
// every close and quit back until the page has asked the user.

#include <string_view>

namespace korvane::shell {

inline constexpr const char* kCloseRequested = "korvane://close-requested";

// Runs the application of `app_config` (the embedded application
// configuration); returns the exit code once the application has exited.
// With `demo` the window opens the page in its demo mode, which answers
// itself, and no core is started.
int run(std::string_view app_config, bool demo = false);

}  // namespace korvane::shell
