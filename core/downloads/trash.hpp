#pragma once
// Deleted model files are moved, never removed: into the environment's
// .trash/models folder, under ten random hex digits, "-" and their own name,
// which nothing empties.

#include <filesystem>

#include "core/support/task.hpp"

namespace korvane::downloads {

std::filesystem::path trash_folder(const std::filesystem::path& environment_root);

// Moves the file or folder `path` into the trash and returns where it went.
// Across file systems it is copied (on the thread pool) and then removed; a
// copy that fails is removed again and the original stays.
Task<std::filesystem::path> move_to_trash(std::filesystem::path path, std::filesystem::path environment_root);

}  // namespace korvane::downloads
