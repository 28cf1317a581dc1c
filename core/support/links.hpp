#pragma once
// Where a path leads through symbolic links, and the refusal to write through
// a link that leaves a project.
//
// The file writers (files.hpp) refuse on their own a target under a
// ".korvane" folder when a link on its way, ".korvane" itself included, leads
// outside the folder that holds ".korvane"; other writers call
// `refuse_link_outside` for the files they create or append to.

#include <filesystem>

namespace korvane::files {

// Where `path` leads: every link on the way followed, a last one whose target
// does not exist yet included; parts that do not exist stay as written.
std::filesystem::path resolved_location(const std::filesystem::path& path);

// Refuses (PermissionError, one sentence) writing `target` when a link on its
// way leads outside `boundary`.
void refuse_link_outside(const std::filesystem::path& boundary, const std::filesystem::path& target);

}  // namespace korvane::files
