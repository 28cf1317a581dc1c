#include "core/git/worktrees.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

#include "core/git/repository.hpp"
#include "core/git/repository_lock.hpp"
#include "core/git/runner.hpp"
#include "core/layout/layout.hpp"
#include "core/support/async.hpp"
#include "core/support/errors.hpp"
#include "core/support/files.hpp"
#include "core/support/log.hpp"
#include "core/support/text.hpp"

namespace korvane::git {
namespace {

namespace fs = std::filesystem;

// Whole branch names, which already hold a safe task id, are cut at 100.
constexpr std::size_t kBranchLength = 100;

// The reason git gives the lock of a worktree it is still adding.
constexpr std::string_view kCreationLock = "initializing";

struct Registration {
  fs::path folder;
  std::optional<std::string> lock;  // its reason; empty for a lock without one
};

// "worktree list --porcelain": a block per worktree, "worktree <path>"
// first, then among its lines "locked" or "locked <reason>".
std::vector<Registration> parse_registrations(std::string_view porcelain) {
  std::vector<Registration> out;
  for (const std::string& line : text::split(porcelain, '\n')) {
    if (line.starts_with("worktree ")) {
      out.push_back({fs::path(line.substr(9)), std::nullopt});
    } else if (!out.empty() && (line == "locked" || line.starts_with("locked "))) {
      out.back().lock = line.size() > 7 ? line.substr(7) : std::string();
    }
  }
  return out;
}

Task<std::vector<Registration>> registrations(const fs::path& repository) {
  const GitResult listed = co_await git(repository, arguments("worktree", "list", "--porcelain"), false);
  if (listed.returncode != 0) co_return std::vector<Registration>{};
  co_return parse_registrations(listed.stdout_text);
}

bool is_empty_folder(const fs::path& folder) {
  std::error_code error;
  return fs::is_directory(fs::symlink_status(folder, error)) && fs::is_empty(folder, error) && !error;
}

void require_attempt(int attempt) {
  if (attempt < 1) throw InvalidArgument("Attempt numbers start at 1, not " + std::to_string(attempt) + ".");
}

std::string attempt_suffix(std::string_view task_id, int attempt) {
  require_attempt(attempt);
  return sanitize_branch(task_id) + "-a" + std::to_string(attempt);
}

// Deletes `folder` only when it is an empty folder.
void remove_if_empty(const fs::path& folder) {
  std::error_code error;
  if (!fs::is_directory(fs::symlink_status(folder, error))) return;
  if (!fs::is_empty(folder, error) || error) return;
  fs::remove(folder, error);
}

void make_folder(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) files::throw_for_errno(error.value(), "create the folder", folder);
}

// The path made absolute and lexically normal, without a trailing "/".
fs::path plain_absolute(const fs::path& path) {
  std::error_code error;
  fs::path out = fs::absolute(path, error);
  out = (error ? path : out).lexically_normal();
  if (!out.has_filename() && out.has_parent_path()) out = out.parent_path();
  return out;
}

}  // namespace

fs::path resolved(const fs::path& path) {
  std::error_code error;
  fs::path out = fs::weakly_canonical(path, error);
  return error ? path.lexically_normal() : out;
}

std::optional<fs::path> linked_git_folder(const fs::path& worktree) {
  const auto text = files::read_text_if_exists(worktree / ".git");
  if (!text || !text->starts_with("gitdir:")) return std::nullopt;
  fs::path folder = text::trim(std::string_view(*text).substr(7));
  if (folder.is_relative()) folder = worktree / folder;
  return folder;
}

WorktreeManager::WorktreeManager(fs::path repository, std::string run_id)
    : repository_(plain_absolute(repository)), run_id_(std::move(run_id)) {
  // The run id names a folder directly; the layout refuses anything but a plain name.
  root_ = layout::worktrees_folder(repository_, run_id_);
  integration_path_ = root_ / "integration";
  integration_branch_ = branch_name("integration");
}

std::string WorktreeManager::branch_name(std::string_view suffix) const {
  return sanitize_branch("korvane/" + run_id_ + "/" + std::string(suffix), kBranchLength);
}

std::string WorktreeManager::branch_prefix() const {
  return sanitize_branch("korvane/" + run_id_, kBranchLength) + "-";
}

WorktreeSpec WorktreeManager::task_spec(std::string_view task_id, int attempt) const {
  const std::string suffix = attempt_suffix(task_id, attempt);
  return {root_ / suffix, branch_name(suffix)};
}

WorktreeSpec WorktreeManager::resolution_spec(std::string_view task_id, int attempt) const {
  const std::string suffix = attempt_suffix(task_id, attempt);
  return {root_ / ("resolution-" + suffix), branch_name("resolve-" + suffix)};
}

Task<bool> WorktreeManager::branch_exists(const std::string& branch) {
  auto result = co_await git(repository_, arguments("show-ref", "--verify", "--quiet", "refs/heads/" + branch), false);
  co_return result.returncode == 0;
}

Task<void> WorktreeManager::add_worktree(WorktreeSpec spec, bool existing_branch, std::string start) {
  require_revision_name(spec.branch, "branch");
  if (!existing_branch) require_revision_name(start, "branch");
  co_await async::with_cleanup(
      [&]() -> Task<void> {
        if (existing_branch) {
          // The branch's earlier folder may have been deleted without git
          // being told; git refuses to add a worktree where it still
          // registers one.
          co_await git(repository_, arguments("worktree", "prune"), false);
          co_await git(repository_, arguments("worktree", "add", "--", spec.path.string(), spec.branch));
        } else {
          co_await git(repository_,
                       arguments("worktree", "add", "-b", spec.branch, "--", spec.path.string(), start));
        }
      },
      // git undoes its own failures and a SIGTERM, but a git killed outright
      // (a cancellation that lands while it is being started) leaves its
      // half-made worktree locked.
      [&](const std::exception_ptr& failure) -> Task<void> {
        if (failure) co_await discard_if_interrupted(spec.path);
      });
}

Task<bool> WorktreeManager::reusable(fs::path folder) {
  std::error_code error;
  if (!fs::exists(folder, error)) co_return false;
  // A complete worktree has its ".git" file and no lock in the git folder it
  // names: no need to ask git.
  const auto admin = linked_git_folder(folder);
  if (admin && !fs::exists(*admin / "locked", error)) co_return true;
  co_return !co_await discard_if_interrupted(folder);
}

Task<bool> WorktreeManager::discard_if_interrupted(fs::path folder) {
  const fs::path wanted = resolved(folder);
  const std::vector<Registration> listed = co_await registrations(repository_);
  const auto found = std::find_if(listed.begin(), listed.end(),
                                  [&](const Registration& r) { return resolved(r.folder) == wanted; });
  if (found != listed.end()) {
    if (found->lock != kCreationLock || !inside_root(folder)) co_return false;
    co_await discard(folder);
    co_return true;
  }
  // An add killed before it registered the worktree leaves an empty folder.
  if (!is_empty_folder(folder) || !inside_root(folder)) co_return false;
  remove_if_empty(folder);
  co_return true;
}

Task<void> WorktreeManager::discard(const fs::path& folder) {
  log::info("Removing a worktree whose creation was interrupted: " + folder.string());
  co_await git(repository_, arguments("worktree", "unlock", "--", folder.string()), false);
  co_await git(repository_, arguments("worktree", "remove", "--force", "--", folder.string()), false);
  // A worktree killed before its ".git" file was written cannot be removed,
  // only pruned.
  co_await git(repository_, arguments("worktree", "prune"), false);
  std::error_code error;
  fs::remove_all(folder, error);
}

Task<void> WorktreeManager::discard_interrupted_creations() {
  const RepositoryLock guard = co_await lock_repository(repository_);
  const std::vector<Registration> listed = co_await registrations(repository_);
  for (const Registration& registration : listed) {
    if (registration.lock == kCreationLock && inside_root(registration.folder)) co_await discard(registration.folder);
  }
}

void WorktreeManager::claim(const fs::path& folder, const std::string& task_id) {
  auto [entry, inserted] = owners_.emplace(folder, task_id);
  if (!inserted && entry->second != task_id) {
    throw CoreError("The task ids \"" + entry->second + "\" and \"" + task_id + "\" both map to the worktree " +
                    folder.string() + ", so the second cannot have it while the first holds it.");
  }
}

Task<fs::path> WorktreeManager::create_integration() {
  const RepositoryLock guard = co_await lock_repository(repository_);
  make_folder(root_);
  if (co_await reusable(integration_path_)) co_return integration_path_;
  const bool existing = co_await branch_exists(integration_branch_);
  // A named spec: g++ 12 destroys brace-built temporaries of a co_await
  // expression twice.
  const WorktreeSpec spec{integration_path_, integration_branch_};
  co_await add_worktree(spec, existing, "HEAD");
  co_return integration_path_;
}

Task<WorktreeSpec> WorktreeManager::create_task(std::string task_id, int attempt) {
  WorktreeSpec spec = task_spec(task_id, attempt);
  co_return co_await create_for_task(std::move(spec), std::move(task_id), false);
}

Task<WorktreeSpec> WorktreeManager::create_resolution(std::string task_id, int attempt) {
  WorktreeSpec spec = resolution_spec(task_id, attempt);
  co_return co_await create_for_task(std::move(spec), std::move(task_id), true);
}

Task<WorktreeSpec> WorktreeManager::create_for_task(WorktreeSpec spec, std::string task_id, bool reuse_branch) {
  const RepositoryLock guard = co_await lock_repository(repository_);
  claim(spec.path, task_id);
  co_await async::with_cleanup(
      [&]() -> Task<void> {
        if (co_await reusable(spec.path)) co_return;
        make_folder(root_);
        const bool existing = reuse_branch && co_await branch_exists(spec.branch);
        co_await add_worktree(spec, existing, integration_branch_);
      },
      [&](const std::exception_ptr& failure) {
        if (failure) owners_.erase(spec.path);
      });
  co_return spec;
}

bool WorktreeManager::inside_root(const fs::path& path) const {
  const fs::path relative = resolved(path).lexically_relative(resolved(root_));
  if (relative.empty() || relative == ".") return false;
  return *relative.begin() != "..";
}

Task<void> WorktreeManager::remove(fs::path path) {
  const fs::path folder = plain_absolute(path);
  const RepositoryLock guard = co_await lock_repository(repository_);
  std::error_code error;
  const bool ours = inside_root(folder);
  if (!ours) log::warning("Not removing " + folder.string() + ": it is not inside the run's worktree folder.");
  // `worktree remove` drops git's registration with the folder; only a
  // folder that is gone, or one git refused to remove, can leave a
  // registration behind that needs a prune.
  bool registration_left = true;
  if (ours && fs::exists(folder, error)) {
    const auto removed =
        co_await git(repository_, arguments("worktree", "remove", "--force", "--", folder.string()), false);
    registration_left = removed.returncode != 0;
    if (registration_left && co_await discard_if_interrupted(folder)) registration_left = false;
  }
  if (registration_left && fs::is_directory(repository_, error))
    co_await git(repository_, arguments("worktree", "prune"), false);
  if (ours) {
    owners_.erase(folder);
    remove_if_empty(folder.parent_path());
    remove_if_empty(root_);
  }
}

}  // namespace korvane::git
