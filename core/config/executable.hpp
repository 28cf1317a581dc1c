#pragma once

#include <string>
#include <string_view>

namespace korvane::config {

// The lower-cased last path component of an executable name without a
// trailing ".exe" (backslashes count as separators): "C:\\Tools\\OpenCode2.EXE"
// gives "opencode2". Used wherever a configured executable is compared by name.
std::string executable_stem(std::string_view value);

}  // namespace korvane::config
