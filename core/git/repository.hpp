#pragma once
// The one way the core runs git, the safe-name rule for branch and folder
// names built from task and run ids, and the identity of the core's commits.
//
// git never waits for a terminal prompt (GIT_TERMINAL_PROMPT is "0" unless
// the core's environment sets it), reads the null device as its input and
// has both outputs decoded as UTF-8 with invalid bytes replaced. It runs no
// hooks: a repository's hooks may live in its tree (a hooks folder that
// core.hooksPath names), where an agent's change can rewrite them.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/support/async.hpp"

namespace korvane::git {

struct GitResult {
  int returncode = 0;  // minus the signal when git was killed by one
  std::string stdout_text;
  std::string stderr_text;
  std::vector<std::string> conflicting_files;  // filled only by a failed merge
};

// The identity of every commit and merge the core makes. It is passed on
// each command line and never written into a repository's configuration.
inline constexpr std::string_view kAuthorName = "Korvane";
inline constexpr std::string_view kAuthorEmail = "korvane-bot@users.noreply.korvane.invalid";

// "-c" "user.name=..." "-c" "user.email=...", to put before the subcommand.
std::vector<std::string> identity_options();

// The argument list of a git call. g++ 12 cannot compile a braced list of
// string literals inside a co_await expression, so coroutines build theirs
// with this: co_await git(root, arguments("rev-parse", "HEAD")).
template <class... Parts>
std::vector<std::string> arguments(Parts&&... parts) {
  return {std::string(std::forward<Parts>(parts))...};
}

// Runs git with `args` in the folder `root` and waits for it to end; there is
// no time limit. With `check` and a non-zero exit it fails with CoreError
// "git <args> failed: <git's error text>"; otherwise the caller inspects
// `returncode`. A git that cannot be started fails with the process layer's
// NotFoundError or PermissionError, a missing `root` with NotFoundError.
// Cancelling the caller stops git (its whole process group), reaps it and
// then lets the cancellation go on.
Task<GitResult> git(std::filesystem::path root, std::vector<std::string> args, bool check = true);

// The repository's shared git folder (what `rev-parse --git-common-dir`
// names), absolute and with links resolved.
Task<std::filesystem::path> common_git_folder(std::filesystem::path root);

// The safe form of a task id, run id or branch name: only ASCII letters,
// digits, ".", "_" and "-", lower-case, no leading or trailing "." or "-", no
// run of "." and "-", never a device name, never empty, at most `max_length`
// characters. The result is one path component that cannot be "." or "..",
// cannot start with "-", and cannot climb out of the folder it is put in.
std::string sanitize_branch(std::string_view value, std::size_t max_length = 60);

// Refuses (InvalidArgument) a name that git could take for an option or that
// is empty; `what` names it in the message ("branch", "commit").
void require_revision_name(std::string_view value, std::string_view what);

// Fails with CoreError unless `root` is inside a git repository whose HEAD
// names a commit.
Task<void> ensure_repository(std::filesystem::path root);

}  // namespace korvane::git
