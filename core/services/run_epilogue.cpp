/*
 * Carries a finished run from its integration branch into the project's branch and, if the
 * preferences ask for it, on to origin. finish_run() drives the sequence: apply_run() squashes the
 * work into one commit and fast-forwards to it, then push_applied_run() publishes the commit that
 * apply_run() recorded in the run state. Both steps signal a refusal with InvalidArgument, which
 * finish_run() turns into an event, so a refused commit or push does not change the run's outcome.
 * Models are stopped after the Git work, and the final event carries the updated state.
 */
#include "core/services/run_epilogue.hpp"

#include "core/git/checkout.hpp"
#include "core/git/integration.hpp"
#include "core/git/repository.hpp"
#include "core/layout/layout.hpp"
#include "core/preferences/preferences.hpp"
#include "core/runtime/state.hpp"
#include "core/support/errors.hpp"
#include "core/support/json.hpp"
#include "core/support/text.hpp"
#include "core/support/time.hpp"

namespace korvane::services {
namespace {

// Prefers standard error and falls back to standard output when it is blank, so a message Git
// prints only there still reaches the user.
std::string git_detail(const git::GitResult& result) {
  return text::trim(text::is_blank(result.stderr_text) ? result.stdout_text : result.stderr_text);
}

void save(const std::filesystem::path& root, records::RunState& state) {
  runtime::StateStore(layout::run_folder(root, state.run_id)).save(state);
}

}  // namespace

std::string squash_commit_message(const records::RunState& state) {
  std::string goal = text::collapse_whitespace(state.goal);
  // The prefix "korvane: " takes 9 characters, so a goal of up to 63 keeps the subject within 72.
  // A goal of 64 is cut to 60 plus "...", which is 63 again, or less once trailing spaces are
  // dropped. Lengths count UTF-8 characters, not bytes.
  if (text::utf8_length(goal) > 63) {
    goal = text::utf8_head_chars(goal, 60);
    while (!goal.empty() && goal.back() == ' ') goal.pop_back();
    goal += "...";
  }
  // A task whose merged change was empty did no work to count.
  std::size_t empty = 0;
  for (const auto& [id, task] : state.tasks) empty += task.files_changed == 0;
  // With five tasks, two of them without changed files, this gives "3 completed, 2 without
  // changes".
  std::string tasks = std::to_string(state.tasks.size() - empty) + " completed";
  if (empty > 0) tasks += ", " + std::to_string(empty) + " without changes";
  return "korvane: " + goal + "\n\nRun: " + state.run_id + "\nTasks: " + tasks;
}

// Changes `state` only after the merge has succeeded, so a refusal leaves it untouched. Without
// `expected`, whatever branch is checked out is accepted.
Task<Json> apply_run(std::filesystem::path root, records::RunState& state, std::optional<std::string> expected) {
  if (!state.fully_merged()) throw InvalidArgument("Only a run whose every task merged successfully can be applied.");
  const git::Checkout project = co_await git::project_checkout(root, state.integration_branch);
  // Only the exit code matters here: local changes do not stop the run from being applied, and the
  // merge below decides whether they overlap.
  const auto status = co_await git::git_in(project, git::arguments("status", "--porcelain"), false);
  if (status.returncode != 0) throw InvalidArgument("The current workspace Git status could not be read.");
  // symbolic-ref fails when HEAD names a commit instead of a branch, which is how a detached HEAD
  // is recognised.
  const auto head = co_await git::git_in(project, git::arguments("symbolic-ref", "--quiet", "--short", "HEAD"), false);
  if (head.returncode != 0) {
    throw InvalidArgument("The current workspace is on a detached HEAD; switch to a branch first.");
  }
  const std::string branch = text::trim(head.stdout_text);
  if (expected && *expected != branch) {
    throw InvalidArgument("This run started on " + *expected + ", but the workspace is now on " + branch +
                          ". Switch back or apply the integration branch manually.");
  }
  // The squashed commit is built on the current HEAD, which is what makes the fast-forward below
  // possible.
  const std::string parent =
      text::trim((co_await git::git_in(project, git::arguments("rev-parse", "HEAD"))).stdout_text);
  std::string commit;
  try {
    commit =
        co_await git::create_squashed_commit(project, state.integration_branch, parent, squash_commit_message(state));
  } catch (const git::SquashRefusal& refusal) {
    // Rethrown as InvalidArgument, the type finish_run() reports as a failed auto-commit instead
    // of letting it end the epilogue.
    throw InvalidArgument(refusal.what());
  }
  git::require_revision_name(commit, "commit");
  // If HEAD has gained another commit since `parent` was read, --ff-only refuses instead of
  // creating a merge commit.
  const auto merged = co_await git::git_in(project, git::arguments("merge", "--ff-only", commit), false);
  if (merged.returncode != 0) {
    throw InvalidArgument("Could not apply the completed run to " + branch +
                          ". Local changes that do not overlap the run are preserved; commit, move, or stash any "
                          "paths Git reports as overlapping, then try again. Git output: " +
                          git_detail(merged));
  }
  const std::string new_head =
      text::trim((co_await git::git_in(project, git::arguments("rev-parse", "HEAD"))).stdout_text);
  state.applied_branch = branch;
  state.applied_commit = new_head;
  state.applied_at = utc_now();
  save(root, state);
  co_return Json{{"applied", true}, {"branch", branch}, {"commit", new_head}};
}

// Needs the branch and commit that apply_run() stores in the state, so it cannot come first.
Task<Json> push_applied_run(std::filesystem::path root, records::RunState& state) {
  if (!state.applied_branch || !state.applied_commit) {
    throw InvalidArgument("The completed run has not been committed locally yet.");
  }
  const auto origin = co_await git::git(root, git::arguments("remote", "get-url", "origin"), false);
  if (origin.returncode != 0 || text::is_blank(origin.stdout_text)) {
    throw InvalidArgument(
        "No origin remote is configured. The completed work is committed locally; add an origin remote and push it "
        "when ready.");
  }
  git::require_revision_name(*state.applied_commit, "commit");
  git::require_revision_name(*state.applied_branch, "branch");
  // Pushes the recorded commit rather than the branch's present tip, so later local commits stay
  // local. With no leading "+", Git rejects an update that is not a fast-forward.
  const std::string refspec = *state.applied_commit + ":refs/heads/" + *state.applied_branch;
  const auto pushed = co_await git::git(root, git::arguments("push", "origin", refspec), false);
  if (pushed.returncode != 0) {
    throw InvalidArgument(
        "Origin rejected the non-force push. The completed work remains committed locally. Git output: " +
        git_detail(pushed));
  }
  state.pushed_remote = "origin";
  state.pushed_branch = state.applied_branch;
  state.pushed_at = utc_now();
  save(root, state);
  co_return Json{{"remote", "origin"}, {"branch", *state.applied_branch}, {"commit", *state.applied_commit}};
}

// Works on its own copy of the state, which both steps update in place and which is returned at
// the end. Exceptions other than InvalidArgument leave at once, skipping the model stop and the
// final event.
Task<records::RunState> finish_run(std::filesystem::path root, records::RunState state, Emit emit,
                                   StopModels stop_models) {
  using records::BridgeEvent;
  const bool merged = state.fully_merged();
  const preferences::ProjectPreferences prefs = preferences::load_project_preferences(root);
  if (merged && prefs.completion_action != "none") {
    bool applied = false;
    try {
      if (!state.source_branch) {
        throw InvalidArgument(
            "This run does not record its starting branch. Apply it manually after reviewing the current branch.");
      }
      const Json answer = co_await apply_run(root, state, state.source_branch);
      // Reached only when apply_run() returned, so a refused commit is never followed by a push.
      applied = true;
      emit(BridgeEvent::run_auto_committed, Json{{"run_id", state.run_id},
                                                 {"applied", answer["applied"]},
                                                 {"branch", answer["branch"]},
                                                 {"commit", answer["commit"]}});
    } catch (const InvalidArgument& refusal) {
      emit(BridgeEvent::run_auto_commit_failed, Json{{"run_id", state.run_id},
                                                     {"integration_branch", state.integration_branch},
                                                     {"message", refusal.what()}});
    }
    if (applied && prefs.completion_action == "commit_and_push") {
      try {
        const Json answer = co_await push_applied_run(root, state);
        emit(BridgeEvent::run_auto_pushed, Json{{"run_id", state.run_id},
                                                {"remote", answer["remote"]},
                                                {"branch", answer["branch"]},
                                                {"commit", answer["commit"]}});
      } catch (const InvalidArgument& refusal) {
        // The commit is already in the local branch at this point, so the event names branch and
        // commit for a later manual push.
        emit(BridgeEvent::run_auto_push_failed,
             Json{{"run_id", state.run_id},
                  {"branch", state.applied_branch ? Json(*state.applied_branch) : Json(nullptr)},
                  {"commit", state.applied_commit ? Json(*state.applied_commit) : Json(nullptr)},
                  {"message", refusal.what()}});
      }
    }
  }
  // Applies to failed runs too, since it stands outside the merged branch.
  if (prefs.stop_models_on_finish) {
    const std::vector<std::string> unloaded = co_await stop_models();
    if (!unloaded.empty()) emit(BridgeEvent::models_stopped, Json{{"unloaded", unloaded}});
  }
  // Depends on the merge result alone: a run whose commit or push was refused is still reported as
  // completed.
  emit(merged ? BridgeEvent::run_completed : BridgeEvent::run_failed, Json{{"state", state.to_json()}});
  co_return state;
}

}  // namespace korvane::services
