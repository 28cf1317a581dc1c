#include "core/environment/environment.hpp"

#include <system_error>

#include "core/projects/state_directory.hpp"
#include "core/support/files.hpp"

namespace korvane::environment {

std::filesystem::path environment_root(const std::optional<std::filesystem::path>& directory) {
  const std::filesystem::path root = (directory ? *directory : projects::user_state_directory()) / "environment";
  std::error_code error;
  std::filesystem::create_directories(root, error);
  if (error) files::throw_for_errno(error.value(), "create the folder", root);
  return root;
}

}  // namespace korvane::environment
