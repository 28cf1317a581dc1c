#pragma once
// The stand-in agents' answer to `--pure db path`, which the core runs to
// set up a fresh home: where the real agent keeps its database. The fakes
// keep none, so nothing is created.

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace korvane::fakes {

// True (with the path printed) when `args` ask for the database's path.
inline bool answer_database_path(const std::vector<std::string>& args) {
  if (args != std::vector<std::string>{"--pure", "db", "path"}) return false;
  const char* data = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  const std::string folder = data && *data ? data : std::string(home ? home : "") + "/.local/share";
  std::cout << folder << "/opencode/opencode.db\n";
  return true;
}

}  // namespace korvane::fakes
