/*
 * Walks the list backwards to keep the last entry of a path, restores the order, then sorts by
 * depth, which works because a folder's path has fewer elements than any path inside it.
 */
#include "core/sandbox/view.hpp"

#include <algorithm>
#include <iterator>

namespace korvane::sandbox {

std::vector<Mount> in_mount_order(std::vector<Mount> mounts) {
  // A later mount of a path replaces an earlier one.
  std::vector<Mount> kept;
  for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) {
    const bool seen = std::any_of(kept.begin(), kept.end(), [&](const Mount& m) { return m.path == it->path; });
    if (!seen) kept.push_back(std::move(*it));
  }
  std::reverse(kept.begin(), kept.end());
  auto depth = [](const Mount& mount) {
    // The root counts as an element, so /p/w gives 3.
    return std::distance(mount.path.begin(), mount.path.end());
  };
  std::stable_sort(kept.begin(), kept.end(), [&](const Mount& a, const Mount& b) { return depth(a) < depth(b); });
  return kept;
}

}  // namespace korvane::sandbox
