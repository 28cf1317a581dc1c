#pragma once
// A view rendered as a Seatbelt profile for macOS's `sandbox-exec`: reads
// and writes are refused unless the view shows the path, a read-only path
// inside a writable one refuses writes, a hidden path refuses both. Later
// rules win, so the rules follow the view's mount order. Seatbelt cannot
// show a folder at another path: a view for it names the private folders
// themselves (task_view.hpp, `Host::remaps`). It has no process namespace;
// the core's own process tree tracking ends what a task leaves behind.

#include <string>
#include <vector>

#include "core/sandbox/view.hpp"

namespace korvane::sandbox {

// The profile's text.
std::string seatbelt_profile(const View& view);

// "/usr/bin/sandbox-exec" "-p" <profile> <command...>
std::vector<std::string> seatbelt_command(const View& view, const std::vector<std::string>& command);

}  // namespace korvane::sandbox
