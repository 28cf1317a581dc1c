/*
 * Ties git commands to folders named explicitly through environment variables. A checkout is found
 * from the repository's worktree records or, for the user's project, by asking git once; it can
 * then be given a sandbox, and git_in turns it into process options for each command. Because the
 * variables bypass git's own discovery, git wouldn't notice a damaged .git file, so
 * verify_checkout compares the links on disk and has to run before staging. Folders are stored in
 * resolved form, which lets those comparisons be plain path equality.
 */
#include "core/git/checkout.hpp"

#include <system_error>

#include "core/git/runner.hpp"
#include "core/sandbox/sandbox.hpp"
#include "core/support/errors.hpp"
#include "core/support/files.hpp"
#include "core/support/text.hpp"

namespace korvane::git {
namespace {

namespace fs = std::filesystem;

// What a pointer file ("gitdir: <path>", or a path alone) names.
std::optional<fs::path> pointer(const fs::path& file, std::string_view prefix) {
  const auto text = files::read_text_if_exists(file);
  if (!text) return std::nullopt;
  std::string_view value = text::trim_view(*text);
  // A required prefix that is missing makes the file no pointer at all. An empty prefix accepts
  // the bare path that a worktree record's gitdir file holds.
  if (!prefix.empty()) {
    if (!value.starts_with(prefix)) return std::nullopt;
    value = text::trim_view(value.substr(prefix.size()));
  }
  fs::path target(value);
  // Relative targets start at the pointer file's folder, not the process's current one:
  // "../r/.git/worktrees/a" read from /w/a/.git names /w/r/.git/worktrees/a.
  if (target.is_relative()) target = file.parent_path() / target;
  return resolved(target);
}

// The second argument must be a verb phrase, as it continues the sentence after the path.
std::string refusal(const Checkout& checkout, const std::string& what) {
  return "The worktree " + checkout.work_tree.string() + " " + what + ", so Korvane does not stage or commit there.";
}

// What HEAD holds, for a message: "the branch x", "a detached commit".
std::string head_description(std::string_view head) {
  // 16 is the length of "ref: refs/heads/". This test must precede the shorter "ref: " one, which
  // would match branches too and show them as full ref names.
  if (head.starts_with("ref: refs/heads/")) return "the branch " + std::string(head.substr(16));
  if (head.starts_with("ref: ")) return std::string(head.substr(5));
  return head.empty() ? std::string("no HEAD") : std::string("a detached commit");
}

// Where a sandboxed checkout's git writes and reads objects: the sandbox's
// private folder first, then the repository's own and the repository's own
// alternates, which a moved object folder would no longer read.
std::vector<std::pair<std::string, std::optional<std::string>>> object_folders(const Checkout& checkout) {
  const fs::path own = checkout.common_folder / "objects";
  std::vector<std::string> read = {own.string()};
  const std::string alternates = files::read_text_if_exists(own / "info" / "alternates").value_or("");
  for (const std::string& line : text::split(alternates, '\n')) {
    const std::string trimmed = text::trim(line);
    if (trimmed.empty() || trimmed.starts_with("#")) continue;
    const fs::path folder(trimmed);
    // Git reads relative alternates from the objects folder itself, so "../../base/objects" in
    // /r/.git/objects becomes /r/base/objects. Made absolute, the entry keeps its meaning in an
    // environment variable.
    read.push_back((folder.is_relative() ? own / folder : folder).lexically_normal().string());
  }
  // Dereferences the sandbox, so callers must first check that the checkout has one.
  return {{"GIT_OBJECT_DIRECTORY", checkout.sandbox->objects_folder().string()},
          {"GIT_ALTERNATE_OBJECT_DIRECTORIES", text::join(read, ":")}};
}

}  // namespace

// Builds the options for one command without running it, so callers can also change them first,
// for example to pipe input.
process::Options checkout_git_options(const Checkout& checkout, const std::vector<std::string>& args,
                                      const GitVariables& variables) {
  process::Options options = git_options(checkout.work_tree, args);
  options.environment.emplace_back("GIT_DIR", checkout.git_folder.string());
  options.environment.emplace_back("GIT_COMMON_DIR", checkout.common_folder.string());
  options.environment.emplace_back("GIT_WORK_TREE", checkout.work_tree.string());
  if (checkout.sandbox) {
    for (auto& variable : object_folders(checkout)) options.environment.push_back(std::move(variable));
  }
  for (const auto& [name, value] : variables) options.environment.emplace_back(name, value);
  // Confinement comes last so that it receives the complete environment, including the object
  // folders and the caller's variables.
  if (checkout.sandbox) options = checkout.sandbox->confine(std::move(options), sandbox::Role::git);
  return options;
}

Checkout find_checkout(const fs::path& common_folder, const fs::path& work_tree, std::string branch,
                       const sandbox::TaskSandbox* sandbox) {
  // A record names the worktree's .git file rather than its folder, so that is the path to
  // compare.
  const fs::path wanted = resolved(work_tree / ".git");
  std::error_code error;
  // With the error code, a repository that has no worktrees folder gives an empty loop and ends in
  // the CoreError below instead of a filesystem exception.
  for (const auto& entry : fs::directory_iterator(common_folder / "worktrees", error)) {
    const auto named = pointer(entry.path() / "gitdir", "");
    if (named && *named == wanted) {
      // The sandbox pointer isn't owned; whoever passes it must keep the sandbox alive as long as
      // the checkout is used.
      return Checkout{resolved(work_tree), resolved(entry.path()), resolved(common_folder), std::move(branch), sandbox};
    }
  }
  throw CoreError("The repository records no worktree at " + work_tree.string() + ".");
}

Task<Checkout> project_checkout(fs::path root, std::string integration_branch) {
  const std::string refused = "The project folder " + root.string();
  const GitResult found =
      co_await git(root, arguments("rev-parse", "--show-toplevel", "--absolute-git-dir", "--git-common-dir"), false);
  // Git prints one line for each option, in the order asked: top folder, git folder, shared
  // folder. Any other number of lines can't be assigned to them and is refused.
  const std::vector<std::string> lines = text::split(text::trim(found.stdout_text), '\n');
  if (found.returncode != 0 || lines.size() != 3) {
    throw CoreError(refused + " is no longer in a git repository, so Korvane does not commit there.");
  }
  // Git may print the shared folder relative to where it ran, such as ".git", so it is joined to
  // root.
  const fs::path common(lines[2]);
  // The branch stays empty and there is no sandbox: git runs directly here, and verify_checkout,
  // which needs a branch name, doesn't fit this checkout.
  Checkout project{
      resolved(lines[0]), resolved(lines[1]), resolved(common.is_relative() ? root / common : common), {}, nullptr};
  // The full refs/heads/ name keeps a tag of the same name from passing. Turning the runner's
  // check off lets a missing branch reach the message below.
  const GitResult branch =
      co_await git_in(project, arguments("rev-parse", "--verify", "-q", "refs/heads/" + integration_branch), false);
  if (branch.returncode != 0) {
    throw CoreError(refused +
                    " no longer leads to the repository this run was made in, so Korvane does not commit "
                    "there.");
  }
  co_return project;
}

Task<ConfinedCheckout> confine_checkout(fs::path repository, fs::path work_tree, std::string branch, bool unconfined,
                                        fs::path agent_executable) {
  const fs::path common = co_await common_git_folder(repository);
  ConfinedCheckout out;
  // Found without a sandbox first, because opening one needs the git folder that this lookup
  // yields. The pointer is filled in only once the sandbox exists.
  out.checkout = find_checkout(common, work_tree, std::move(branch));
  sandbox::TaskPlace place{resolved(repository), out.checkout.work_tree, out.checkout.git_folder, common};
  out.sandbox = co_await sandbox::TaskSandbox::open(std::move(place), unconfined, std::move(agent_executable));
  out.checkout.sandbox = out.sandbox.get();
  co_return out;
}

// Reads files only and starts no git. The order matters for the message: a missing .git file is
// reported before a wrong link, and a wrong link before a wrong branch.
void verify_checkout(const Checkout& checkout) {
  const fs::path dot_git = checkout.work_tree / ".git";
  std::error_code error;
  // The status of the link itself is taken, so a dangling symlink named .git counts as present and
  // is refused by the next check instead.
  if (!fs::exists(fs::symlink_status(dot_git, error))) throw CoreError(refusal(checkout, "has lost its .git file"));
  // Only a regular file is read. A folder or symlink in its place yields no pointer and is
  // refused, even if it leads to the right git folder.
  const auto named =
      fs::is_regular_file(fs::symlink_status(dot_git, error)) ? pointer(dot_git, "gitdir:") : std::optional<fs::path>();
  if (!named || *named != checkout.git_folder) {
    throw CoreError(refusal(checkout, "no longer points at its own git folder " + checkout.git_folder.string()));
  }
  // The link must hold in both directions. If the record now names another folder, the worktree's
  // own .git file still looks right and only this comparison fails.
  const auto back = pointer(checkout.git_folder / "gitdir", "");
  if (!back || *back != resolved(dot_git)) {
    throw CoreError(
        refusal(checkout, "is no longer the one its git folder " + checkout.git_folder.string() + " names"));
  }
  // A missing HEAD reads as empty and a detached one holds a commit id; neither equals the
  // expected ref line, so both are refused.
  const std::string head = text::trim(files::read_text_if_exists(checkout.git_folder / "HEAD").value_or(""));
  if (head != "ref: refs/heads/" + checkout.branch) {
    throw CoreError(
        refusal(checkout, "has " + head_description(head) + " checked out instead of its branch " + checkout.branch));
  }
}

// The checkout is taken by reference and must outlive the task. The options are built from the
// arguments before these are moved into the runner.
Task<GitResult> git_in(const Checkout& checkout, std::vector<std::string> args, bool check, GitVariables variables) {
  process::Options options = checkout_git_options(checkout, args, variables);
  co_return co_await run_git(std::move(options), std::move(args), check);
}

// Bypasses checkout_git_options, so a sandbox's private object folder isn't visible here. New
// objects must already be in the repository, which is why commit_index calls take_in before it
// moves the branch.
Task<GitResult> git_on_repository(const Checkout& checkout, std::vector<std::string> args, bool check) {
  process::Options options = git_options(checkout.work_tree, args);
  options.environment.emplace_back("GIT_DIR", checkout.common_folder.string());
  co_return co_await run_git(std::move(options), std::move(args), check);
}

}  // namespace korvane::git
