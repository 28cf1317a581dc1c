/*
 * Turns argument lists into git processes and their outcomes into a GitResult or an error, and
 * derives safe names for branches and folders. A plain call goes through git(), which has
 * git_options check the folder and set up the launch, then hands over to run_git to wait, clean up
 * and decode. Code that needs its own launch options enters at run_git directly. The name
 * functions are pure string work and start no process.
 */
#include "core/git/repository.hpp"
#include "core/git/runner.hpp"

#include <array>
#include <cstdlib>
#include <exception>
#include <system_error>

#include "core/support/async.hpp"
#include "core/support/errors.hpp"
#include "core/support/process.hpp"
#include "core/support/text.hpp"
#include "core/support/tools.hpp"

namespace korvane::git {
namespace {

namespace fs = std::filesystem;

// How long git gets to remove its lock files after SIGTERM before it is
// killed; git cleans up on that signal, so this is rarely reached.
constexpr std::chrono::seconds kStopGrace{3};

bool safe_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

bool dot_or_dash(char c) { return c == '.' || c == '-'; }

// Works in place and cuts the tail first, so a value made only of dots and dashes is already empty
// when the front is looked at.
void strip_dots_and_dashes(std::string& value, bool leading) {
  std::size_t end = value.size();
  while (end > 0 && dot_or_dash(value[end - 1])) --end;
  value.resize(end);
  if (!leading) return;
  std::size_t begin = 0;
  while (begin < value.size() && dot_or_dash(value[begin])) ++begin;
  value.erase(0, begin);
}

// Expects lower-case input, which sanitize_branch provides: "COM1" arrives as "com1". Only the
// digits 1 to 9 count, so "com0" is an ordinary name.
bool device_name(std::string_view value) {
  static constexpr std::array<std::string_view, 4> fixed = {"aux", "con", "nul", "prn"};
  for (auto name : fixed) {
    if (value == name) return true;
  }
  return value.size() == 4 && (value.starts_with("com") || value.starts_with("lpt")) && value[3] >= '1' &&
         value[3] <= '9';
}

}  // namespace

std::vector<std::string> identity_options() {
  return {"-c", "user.name=" + std::string(kAuthorName), "-c", "user.email=" + std::string(kAuthorEmail)};
}

std::vector<std::string> git_command(const std::vector<std::string>& args) {
  // The "-c" pair must stand before `args`, since git accepts configuration options only ahead of
  // the subcommand.
  std::vector<std::string> argv = {tools::resolve_executable("git"), "-c", "core.hooksPath=/dev/null"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

process::Options git_options(fs::path folder, const std::vector<std::string>& args) {
  // With an error code the check does not throw, so a folder that cannot be examined is reported
  // like a missing one.
  std::error_code error;
  if (!fs::is_directory(folder, error)) {
    // posix_spawn would blame git itself for a missing working folder.
    throw NotFoundError("The folder " + folder.string() + " does not exist.");
  }
  process::Options options;
  options.argv = git_command(args);
  options.working_directory = std::move(folder);
  if (std::getenv("GIT_TERMINAL_PROMPT") == nullptr) options.environment.emplace_back("GIT_TERMINAL_PROMPT", "0");
  options.stdin_mode = process::Stream::null;
  return options;
}

// `args` only words the error message. What runs is options.argv, so the fixed options stay out of
// that text.
Task<GitResult> run_git(process::Options options, std::vector<std::string> args, bool check) {
  auto child = co_await process::Process::launch(std::move(options));

  // Both output readers end when cancelled, and their joint wait reports
  // that as a pair of errors: the helper still passes one cancellation on.
  const process::Completed completed = co_await async::with_cleanup(
      [&]() -> Task<process::Completed> { co_return co_await process::communicate(child); },
      [&](const std::exception_ptr& failure) -> Task<void> {
        if (!failure) co_return;
        // Stopping comes before reaping: the child gets the grace period to end, and only then is
        // its exit collected.
        co_await child.stop(kStopGrace);
        child.reap();
      });

  GitResult result;
  result.returncode = completed.status;
  result.stdout_text = text::repair_utf8(completed.out);
  result.stderr_text = text::repair_utf8(completed.err);
  // A git killed by a signal has a negative status, so it fails this check too. It may have
  // printed nothing, and then the described status stands in for the error text.
  if (check && result.returncode != 0) {
    std::string detail = text::trim(result.stderr_text);
    if (detail.empty()) detail = process::describe(result.returncode);
    throw CoreError("git " + text::join(args, " ") + " failed: " + detail);
  }
  co_return result;
}

Task<GitResult> git(fs::path root, std::vector<std::string> args, bool check) {
  // A statement of its own, because `args` is read here and moved from in the next one; within a
  // single call the order of the two would not be fixed.
  process::Options options = git_options(std::move(root), args);
  co_return co_await run_git(std::move(options), std::move(args), check);
}

// Works in passes, each relying on the one before: "--a..b__c--" loses its outer dashes to become
// "a..b__c", and collapsing then gives "a-b__c".
std::string sanitize_branch(std::string_view value, std::size_t max_length) {
  std::string out;
  out.reserve(value.size());
  bool in_unsafe_run = false;
  for (char c : value) {
    if (safe_char(c)) {
      out.push_back(c);
      in_unsafe_run = false;
    } else if (!in_unsafe_run) {
      // One dash stands for a whole run of unsafe bytes, so the two bytes of a UTF-8 "é" add a
      // single "-".
      out.push_back('-');
      in_unsafe_run = true;
    }
  }
  strip_dots_and_dashes(out, true);
  out = text::lower_ascii(out);

  std::string collapsed;
  collapsed.reserve(out.size());
  for (std::size_t i = 0; i < out.size();) {
    if (!dot_or_dash(out[i])) {
      collapsed.push_back(out[i++]);
      continue;
    }
    std::size_t end = i;
    while (end < out.size() && dot_or_dash(out[end])) ++end;
    // A lone dot or dash survives, as in "v1.2", while a longer run becomes one "-". This is what
    // rules out ".." inside a name.
    collapsed.append(end - i >= 2 ? std::string("-") : out.substr(i, 1));
    i = end;
  }

  if (device_name(collapsed)) collapsed = "task-" + collapsed;
  if (collapsed.empty()) collapsed = "task";
  if (collapsed.size() > max_length) collapsed.resize(max_length);
  // The cut can leave a dot or dash at the end: 59 x's and "-yz" at 60 become 59 x's and "-", then
  // 59 x's. The front was cleaned earlier and is untouched.
  strip_dots_and_dashes(collapsed, false);
  return collapsed;
}

void require_revision_name(std::string_view value, std::string_view what) {
  // Tested first, because front() on an empty string is undefined.
  if (value.empty()) throw InvalidArgument("An empty " + std::string(what) + " name was given to git.");
  if (value.front() == '-') {
    throw InvalidArgument("The " + std::string(what) + " name \"" + std::string(value) +
                          "\" starts with \"-\" and could be taken for a git option.");
  }
}

Task<fs::path> common_git_folder(fs::path root) {
  const GitResult common = co_await git(root, arguments("rev-parse", "--git-common-dir"));
  fs::path folder = text::trim(common.stdout_text);
  // git may answer relative to the folder it ran in, such as ".git", so the answer is joined to
  // `root` and not to the core's own working folder.
  if (folder.is_relative()) folder = root / folder;
  std::error_code error;
  const fs::path canonical = fs::canonical(folder, error);
  co_return error ? folder.lexically_normal() : canonical;
}

Task<void> ensure_repository(fs::path root) {
  std::error_code error;
  // Tested before git is called, since git() would report a missing folder with NotFoundError and
  // different words.
  if (!fs::is_directory(root, error)) {
    throw CoreError("korvane run requires an existing Git repository with at least one commit");
  }
  auto top = co_await git(root, arguments("rev-parse", "--show-toplevel"), false);
  if (top.returncode != 0) {
    throw CoreError("korvane run requires an existing Git repository with at least one commit");
  }
  // In a freshly initialised repository the first query succeeds but HEAD names no commit yet, so
  // this second one fails.
  auto head = co_await git(root, arguments("rev-parse", "HEAD"), false);
  if (head.returncode != 0) throw CoreError("korvane run requires a repository with at least one commit");
}

}  // namespace korvane::git
