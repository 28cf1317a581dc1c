#pragma once
// Builds and runs the desktop application: state, plugins, the start-up hook
// that starts the core, the command dispatcher, and the handlers that hold
// every close and quit back until the page has asked the user.

namespace korvane::shell {

inline constexpr const char* kCloseRequested = "korvane://close-requested";

// Returns the exit code once the application has exited.
int run();

}  // namespace korvane::shell
