#pragma once
// The shell's log: level Info and above, one line each, to standard output
// and to a file in the application's log folder. Safe from any thread.

#include <filesystem>
#include <string_view>

namespace korvane::shell::log {

// Opens (creating) the log file in `folder`; until then lines go to
// standard output only. A folder that cannot be made leaves it so.
void open_folder(const std::filesystem::path& folder);

void info(std::string_view message);
void warning(std::string_view message);
void error(std::string_view message);

}  // namespace korvane::shell::log
