#pragma once
// What one confined process sees: a list of folders and files, each shown
// read-only, writable or not at all, and the exact environment it starts
// with. Everything not listed is absent. This is the one description of a
// sandbox; bubblewrap.hpp and seatbelt.hpp render it for their platforms.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace korvane::sandbox {

enum class Access {
  read_only,  // the host's file or folder, unchangeable
  writable,   // the host's file or folder, changes go through
  hidden,     // an empty folder (or an empty file) over whatever is there
  devices,    // a minimal /dev: null, zero, random, a pseudo-terminal, shared memory
  processes,  // a /proc of the sandbox's own processes
};

struct Mount {
  std::filesystem::path path;  // where the process sees it; absolute
  Access access = Access::read_only;
  // The host folder shown at `path`, when it is not `path` itself (a
  // private home shown where the user's home is).
  std::filesystem::path source = {};

  const std::filesystem::path& host_path() const { return source.empty() ? path : source; }
  bool operator==(const Mount&) const = default;
};

using Variables = std::vector<std::pair<std::string, std::string>>;

struct View {
  std::vector<Mount> mounts;
  std::filesystem::path working_directory;
  Variables environment;  // all of it: nothing of the core's passes unless listed
};

// `mounts` ordered so that every mount comes after the mounts of the
// folders that hold it (a writable worktree inside a hidden project, a
// read-only `.git` file inside the writable worktree); among mounts of one
// depth the order given is kept. A later mount of the same path replaces an
// earlier one, so a path listed twice keeps only its last entry.
std::vector<Mount> in_mount_order(std::vector<Mount> mounts);

}  // namespace korvane::sandbox
