#pragma once
// The machine-wide inference environment: a folder shaped like a project
// root inside the per-user state folder.

#include <filesystem>
#include <optional>

namespace korvane::environment {

// The "environment" folder of `directory` (the state folder by default),
// created with its parents on every call.
std::filesystem::path environment_root(const std::optional<std::filesystem::path>& directory = std::nullopt);

}  // namespace korvane::environment
