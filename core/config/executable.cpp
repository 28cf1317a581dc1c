/*
 * Reduces an executable path or name to a comparable stem; trailing separators go before the last
 * component is cut, so "bin/tool/" gives "tool".
 */
#include "core/config/executable.hpp"

#include "core/support/text.hpp"

namespace korvane::config {

std::string executable_stem(std::string_view value) {
  std::string path(value);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const auto slash = path.rfind('/');
  std::string name = text::lower_ascii(slash == std::string::npos ? path : path.substr(slash + 1));
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
  return name;
}

}  // namespace korvane::config
