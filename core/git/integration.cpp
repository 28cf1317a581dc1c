#include "core/git/integration.hpp"

#include <set>

#include "core/support/errors.hpp"
#include "core/support/text.hpp"

namespace korvane::git {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> with_identity(std::vector<std::string> args) {
  std::vector<std::string> out = identity_options();
  out.insert(out.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  return out;
}

Task<std::string> head_commit(const fs::path& worktree) {
  auto head = co_await git(worktree, arguments("rev-parse", "HEAD"));
  co_return text::trim(head.stdout_text);
}

std::vector<std::string> distinct_sorted_lines(std::string_view output) {
  std::set<std::string> lines;
  for (const auto& line : text::split(output, '\n')) {
    std::string trimmed = text::trim(line);
    if (!trimmed.empty()) lines.insert(std::move(trimmed));
  }
  return {lines.begin(), lines.end()};
}

}  // namespace

Task<std::string> commit_worker_changes(fs::path worktree, std::string task_id) {
  co_await git(worktree, arguments("add", "--all"));
  auto staged = co_await git(worktree, arguments("diff", "--cached", "--quiet"), false);
  if (staged.returncode != 0) {
    co_await git(worktree, with_identity(arguments("commit", "-m", "korvane: complete " + task_id)));
  }
  co_return co_await head_commit(worktree);
}

Task<GitResult> merge_branch(fs::path integration, std::string branch) {
  require_revision_name(branch, "branch");
  GitResult merge = co_await git(integration, with_identity(arguments("merge", "--no-ff", "--no-edit", "--", branch)), false);
  if (merge.returncode != 0) {
    auto unmerged = co_await git(integration, arguments("diff", "--name-only", "--diff-filter=U"), false);
    merge.conflicting_files = distinct_sorted_lines(unmerged.stdout_text);
    co_await git(integration, arguments("merge", "--abort"), false);
  }
  co_return merge;
}

Task<std::string> create_squashed_commit(fs::path repository, std::string integration_branch,
                                         std::string parent_commit, std::string message) {
  require_revision_name(integration_branch, "branch");
  require_revision_name(parent_commit, "commit");
  auto ancestor = co_await git(repository, arguments("merge-base", "--is-ancestor", parent_commit, integration_branch), false);
  if (ancestor.returncode != 0) {
    throw SquashRefusal(
        "The project branch advanced independently after this run started; the reviewed result cannot be squashed "
        "onto it safely.");
  }
  // The trailing "--" makes git read both names as revisions, never as paths.
  auto compared = co_await git(repository, arguments("diff", "--quiet", parent_commit, integration_branch, "--"), false);
  if (compared.returncode == 0) co_return parent_commit;
  if (compared.returncode != 1) throw SquashRefusal("Git could not compare the completed run with the project branch.");
  auto tree = co_await git(repository, arguments("rev-parse", "--verify", integration_branch + "^{tree}"));
  // Checked here rather than by the runner, whose error would quote the
  // message's lines and so be cut to its first line in an answer.
  auto commit = co_await git(
      repository,
      with_identity(arguments("commit-tree", text::trim(tree.stdout_text), "-p", parent_commit, "-m", message)), false);
  if (commit.returncode != 0) {
    const std::string detail = text::trim(commit.stderr_text);
    throw CoreError("Git could not create the squashed commit of the completed run: " +
                    text::full_stop(detail.empty() ? "exit code " + std::to_string(commit.returncode) : detail));
  }
  co_return text::trim(commit.stdout_text);
}

}  // namespace korvane::git
