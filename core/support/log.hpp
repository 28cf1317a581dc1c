#pragma once
// Diagnostics of the core go to standard error, one line each; standard
// output carries protocol lines only.

#include <string_view>

namespace korvane::log {

void info(std::string_view message);
void warning(std::string_view message);
void error(std::string_view message);

}  // namespace korvane::log
