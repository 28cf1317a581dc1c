// The project folder's paths, and the id rule that keeps them inside it.
#include "core/layout/layout.hpp"

#include <gtest/gtest.h>

#include "core/support/errors.hpp"

namespace korvane::layout {
namespace {

namespace fs = std::filesystem;

TEST(Layout, EveryPathStaysUnderTheProjectsFolder) {
  const fs::path root = "/work/project";
  EXPECT_EQ(run_folder(root, "run-2025-01-31-0123456789"), "/work/project/.korvane/runs/run-2025-01-31-0123456789");
  EXPECT_EQ(plan_folder(root, "plan-2025-01-31-0123abcd"), "/work/project/.korvane/runs/plan-2025-01-31-0123abcd");
  EXPECT_EQ(worktrees_folder(root, "r1"), "/work/project/.korvane/worktrees/r1");
  EXPECT_EQ(capacity_file(root), "/work/project/.korvane/capacity.json");
  EXPECT_EQ(preferences_file(root).parent_path(), state_folder(root));
  for (const char* id : {"..", "../other", "a/b", "", "-x", "/abs"}) {
    SCOPED_TRACE(id);
    EXPECT_THROW(run_folder(root, id), InvalidArgument);
    EXPECT_THROW(plan_folder(root, id), InvalidArgument);
    EXPECT_THROW(worktrees_folder(root, id), InvalidArgument);
  }
}

}  // namespace
}  // namespace korvane::layout
