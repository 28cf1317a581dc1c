#include "core/git/integration.hpp"

#include <array>
#include <set>
#include <system_error>

#include "core/git/runner.hpp"
#include "core/sandbox/sandbox.hpp"
#include "core/support/errors.hpp"
#include "core/support/files.hpp"
#include "core/support/text.hpp"

namespace korvane::git {
namespace {

namespace fs = std::filesystem;

// The files git leaves in a worktree's git folder while a merge waits for
// its commit; a commit removes them.
constexpr std::array<const char*, 4> kMergeState = {"MERGE_HEAD", "MERGE_MSG", "MERGE_MODE", "AUTO_MERGE"};

std::vector<std::string> with_identity(std::vector<std::string> args) {
  std::vector<std::string> out = identity_options();
  out.insert(out.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  return out;
}

std::vector<std::string> distinct_sorted_lines(std::string_view output) {
  std::set<std::string> lines;
  for (const auto& line : text::split(output, '\n')) {
    std::string trimmed = text::trim(line);
    if (!trimmed.empty()) lines.insert(std::move(trimmed));
  }
  return {lines.begin(), lines.end()};
}

Task<process::Completed> run_with_input(process::Options options, std::string input) {
  options.stdin_mode = process::Stream::pipe;
  process::Process child = co_await process::Process::launch(std::move(options));
  co_await child.write_stdin(input);
  child.close_stdin();
  co_return co_await process::communicate(child);
}

std::string failure_detail(const process::Completed& done) {
  const std::string err = text::trim(text::repair_utf8(done.err));
  return err.empty() ? process::describe(done.status) : err;
}

// Takes what `checkout`'s git wrote for `commit` (since `parent`) into the
// repository. The sandbox packs the objects; the repository's own git
// unpacks them, hashing each.
Task<void> take_in(const Checkout& checkout, std::string commit, std::string parent) {
  if (!checkout.sandbox) co_return;
  const std::vector<std::string> pack_args = {"pack-objects", "--stdout", "--revs", "-q"};
  const process::Completed pack =
      co_await run_with_input(checkout_git_options(checkout, pack_args, {}), commit + "\n^" + parent + "\n");
  if (pack.status != 0) throw CoreError("git could not pack the task's new objects: " + failure_detail(pack) + ".");
  const std::vector<std::string> unpack_args = {"unpack-objects", "-q", "--strict"};
  // In the checkout's folder, where the run's record of its processes
  // looks for them (git_on_repository).
  process::Options unpack = git_options(checkout.work_tree, unpack_args);
  unpack.environment.emplace_back("GIT_DIR", checkout.common_folder.string());
  const process::Completed taken = co_await run_with_input(std::move(unpack), pack.out);
  if (taken.status != 0) {
    throw CoreError("git refused the task's new objects: " + failure_detail(taken) + ".");
  }
}

// Moves `branch` from `parent` to `commit` and nothing else; fails when the
// branch is no longer at `parent`.
Task<void> move_branch(const Checkout& checkout, const std::string& commit, const std::string& parent,
                       const std::string& reason) {
  co_await git_on_repository(checkout,
                             arguments("update-ref", "-m", reason, "refs/heads/" + checkout.branch, commit, parent));
}

Task<std::string> head_of(const Checkout& checkout) {
  const GitResult head = co_await git_in(checkout, arguments("rev-parse", "--verify", "HEAD"));
  co_return text::trim(head.stdout_text);
}

// A commit of the index as it stands on top of `parents` (the first is
// HEAD), made in the checkout and then on its branch.
Task<std::string> commit_index(const Checkout& checkout, std::vector<std::string> parents, std::string message,
                               std::string reason) {
  const GitResult tree = co_await git_in(checkout, arguments("write-tree"));
  std::vector<std::string> args = with_identity(arguments("commit-tree", text::trim(tree.stdout_text)));
  for (const std::string& parent : parents) {
    args.push_back("-p");
    args.push_back(parent);
  }
  args.push_back("-m");
  args.push_back(std::move(message));
  const GitResult made = co_await git_in(checkout, std::move(args));
  const std::string commit = text::trim(made.stdout_text);
  co_await take_in(checkout, commit, parents.front());
  co_await move_branch(checkout, commit, parents.front(), reason);
  co_return commit;
}

}  // namespace

Task<void> stage_all(const Checkout& checkout) {
  verify_checkout(checkout);
  co_await git_in(checkout, arguments("add", "--all"));
}

Task<std::string> staged_diff(const Checkout& checkout) {
  const GitResult diff =
      co_await git_in(checkout, arguments("diff", "--cached", "--no-ext-diff", "--no-textconv", "HEAD"));
  co_return diff.stdout_text;
}

Task<std::string> commit_worker_changes(Checkout checkout, std::string task_id) {
  co_await stage_all(checkout);
  const std::string parent = co_await head_of(checkout);
  const GitResult staged = co_await git_in(checkout, arguments("diff", "--cached", "--quiet"), false);
  if (staged.returncode == 0) co_return parent;
  const std::string message = "korvane: complete " + task_id;
  std::vector<std::string> parents = {parent};
  co_return co_await commit_index(checkout, std::move(parents), message, message);
}

Task<GitResult> merge_branch(Checkout integration, std::string branch) {
  require_revision_name(branch, "branch");
  verify_checkout(integration);
  // What the last merge wrote is in the repository by now.
  if (integration.sandbox) integration.sandbox->clear_objects();
  const std::string parent = co_await head_of(integration);
  GitResult merge = co_await git_in(
      integration, with_identity(arguments("merge", "--no-ff", "--no-commit", "--no-edit", "--", branch)), false);
  if (merge.returncode != 0) {
    auto unmerged = co_await git_in(integration, arguments("diff", "--name-only", "--diff-filter=U"), false);
    merge.conflicting_files = distinct_sorted_lines(unmerged.stdout_text);
    co_await git_in(integration, arguments("merge", "--abort"), false);
    co_return merge;
  }
  std::error_code error;
  if (!fs::exists(integration.git_folder / "MERGE_HEAD", error)) co_return merge;  // nothing to merge
  const GitResult theirs = co_await git_in(integration, arguments("rev-parse", "--verify", branch + "^{commit}"));
  std::string message = text::trim(files::read_text_if_exists(integration.git_folder / "MERGE_MSG").value_or(""));
  if (message.empty()) message = "Merge branch '" + branch + "'";
  std::vector<std::string> parents = {parent, text::trim(theirs.stdout_text)};
  co_await commit_index(integration, std::move(parents), message, "merge " + branch);
  for (const char* name : kMergeState) fs::remove(integration.git_folder / name, error);
  co_return merge;
}

Task<std::string> create_squashed_commit(Checkout project, std::string integration_branch, std::string parent_commit,
                                         std::string message) {
  require_revision_name(integration_branch, "branch");
  require_revision_name(parent_commit, "commit");
  auto ancestor =
      co_await git_in(project, arguments("merge-base", "--is-ancestor", parent_commit, integration_branch), false);
  if (ancestor.returncode != 0) {
    throw SquashRefusal(
        "The project branch advanced independently after this run started; the reviewed result cannot be squashed "
        "onto it safely.");
  }
  // The trailing "--" makes git read both names as revisions, never as paths.
  auto compared = co_await git_in(
      project, arguments("diff", "--quiet", "--no-ext-diff", "--no-textconv", parent_commit, integration_branch, "--"),
      false);
  if (compared.returncode == 0) co_return parent_commit;
  if (compared.returncode != 1) throw SquashRefusal("Git could not compare the completed run with the project branch.");
  auto tree = co_await git_in(project, arguments("rev-parse", "--verify", integration_branch + "^{tree}"));
  // Checked here rather than by the runner, whose error would quote the
  // message's lines and so be cut to its first line in an answer.
  auto commit = co_await git_in(
      project,
      with_identity(arguments("commit-tree", text::trim(tree.stdout_text), "-p", parent_commit, "-m", message)), false);
  if (commit.returncode != 0) {
    const std::string detail = text::trim(commit.stderr_text);
    throw CoreError("Git could not create the squashed commit of the completed run: " +
                    text::full_stop(detail.empty() ? "exit code " + std::to_string(commit.returncode) : detail));
  }
  co_return text::trim(commit.stdout_text);
}

}  // namespace korvane::git
