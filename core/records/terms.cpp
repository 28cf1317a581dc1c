#include "core/records/terms.hpp"

namespace korvane::records {

std::vector<std::string> words(std::initializer_list<Role> values) {
  std::vector<std::string> out;
  for (const Role role : values) out.emplace_back(to_string(role));
  return out;
}

}  // namespace korvane::records
