// Changes variables of the test process's own environment (what the core
// hands to the programs it starts) and puts the old values back on the way
// out, last change first.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvane::fakes {

class ScopedEnvironment {
 public:
  using Changes = std::vector<std::pair<std::string, std::optional<std::string>>>;

  ScopedEnvironment() = default;
  explicit ScopedEnvironment(const Changes& changes) {
    for (const auto& [name, value] : changes) set(name, value);
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
  ~ScopedEnvironment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
  }

  // Sets the variable, or removes it for nullopt.
  void set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    apply(name, value);
  }

 private:
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

  Changes saved_;
};

}  // namespace korvane::fakes
