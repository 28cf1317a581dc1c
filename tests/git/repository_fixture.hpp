#pragma once
// A real repository in a temporary folder: branch "main" with one commit,
// ".korvane/" ignored as projects have it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/git/checkout.hpp"
#include "core/git/integration.hpp"
#include "core/git/repository.hpp"
#include "core/git/worktrees.hpp"
#include "core/sandbox/sandbox.hpp"
#include "core/support/files.hpp"
#include "core/support/text.hpp"

namespace korvane::git::testing {

namespace fs = std::filesystem;

class RepositoryTest : public ::testing::Test {
 protected:
  RepositoryTest() : temporary_("korvane-git-test-") {
    root_ = temporary_.path() / "project";
    fs::create_directories(root_);
    run({"init", "-q", "-b", "main"});
    write(".gitignore", ".korvane/\n");
    write("README.md", "hello\n");
    commit_all("initial");
  }

  const fs::path& root() const { return root_; }
  const fs::path& scratch() const { return temporary_.path(); }

  // Runs git synchronously in `folder` (the repository by default).
  GitResult run(std::vector<std::string> args, const fs::path& folder = {}, bool check = true) {
    return async::run_blocking(git(folder.empty() ? root_ : folder, std::move(args), check));
  }
  // Trimmed standard output of a git command that must succeed.
  std::string out(std::vector<std::string> args, const fs::path& folder = {}) {
    return text::trim(run(std::move(args), folder).stdout_text);
  }
  bool succeeds(std::vector<std::string> args, const fs::path& folder = {}) {
    return run(std::move(args), folder, false).returncode == 0;
  }

  // The worktree of `spec` as the core works in it: its checkout, in a
  // sandbox of its own.
  ConfinedCheckout confined(const WorktreeSpec& spec) {
    return async::run_blocking(confine_checkout(root_, spec.path, spec.branch, false));
  }
  // The core's commit of a task's worktree.
  std::string commit_task(const WorktreeSpec& spec, const std::string& task_id) {
    const ConfinedCheckout checkout = confined(spec);
    return async::run_blocking(commit_worker_changes(checkout.checkout, task_id));
  }

  void write(const fs::path& relative, const std::string& content, const fs::path& folder = {}) {
    files::write_text((folder.empty() ? root_ : folder) / relative, content);
  }
  // Commits everything in `folder` with a test identity of its own.
  void commit_all(const std::string& message, const fs::path& folder = {}) {
    run({"add", "--all"}, folder);
    run({"-c", "user.name=Test", "-c", "user.email=test@example.invalid", "commit", "-q", "-m", message}, folder);
  }

  // The branches of the repository, "git branch" style names.
  std::vector<std::string> branches() {
    return text::split_whitespace(out({"for-each-ref", "--format=%(refname:short)", "refs/heads/"}));
  }
  // The folders of every worktree git knows, the main one included.
  std::vector<fs::path> worktree_folders() {
    std::vector<fs::path> folders;
    for (const auto& line : text::split(out({"worktree", "list", "--porcelain"}), '\n')) {
      if (line.starts_with("worktree ")) folders.emplace_back(line.substr(9));
    }
    return folders;
  }

 private:
  files::TemporaryDirectory temporary_;
  fs::path root_;
};

}  // namespace korvane::git::testing
