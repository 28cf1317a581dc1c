// Worktree creations and removals per second and merges per second through
// the core's worktree manager, next to the same git commands run by a plain
// shell loop, on a repository of 5,000 files. Prints figures only.
#include <cstdio>

#include "core/git/integration.hpp"
#include "core/git/repository.hpp"
#include "core/git/worktrees.hpp"
#include "core/support/errors.hpp"
#include "core/support/files.hpp"
#include "core/support/process.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFolders = 50;
constexpr int kFilesPerFolder = 100;  // 5,000 files
constexpr int kWorktrees = 8;
constexpr int kMerges = 8;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string file_name(int index) {
  char name[32];
  std::snprintf(name, sizeof name, "d%02d/f%03d.txt", index / kFilesPerFolder, index % kFilesPerFolder);
  return name;
}

// Runs a shell script in `folder`; fails when it fails.
Task<void> shell(const fs::path& folder, std::string script) {
  process::Options options;
  options.argv = {"/bin/sh", "-ec", std::move(script)};
  options.working_directory = folder;
  options.environment.emplace_back("GIT_TERMINAL_PROMPT", "0");
  auto child = process::Process::start(co_await asio::this_coro::executor, std::move(options));
  auto done = co_await process::communicate(child);
  if (done.status != 0) throw CoreError("the shell loop failed: " + done.err);
}

// Timed run of a shell loop; seconds.
Task<double> timed_shell(const fs::path& folder, std::string script) {
  const auto start = Clock::now();
  co_await shell(folder, std::move(script));
  co_return seconds_since(start);
}

const std::string kIdentity = "-c user.name=Bench -c user.email=bench@example.invalid";

// `count` branches named "<prefix><i>", each one commit on top of `base`
// that changes file i, made with plumbing so no checkout is needed.
Task<void> make_branches(const fs::path& repository, const std::string& base, const std::string& prefix, int count,
                         const fs::path& scratch) {
  std::string script = "base=$(git rev-parse " + base + ")\n";
  for (int i = 0; i < count; ++i) {
    const std::string index = (scratch / ("index-" + prefix + std::to_string(i))).string();
    script += "GIT_INDEX_FILE='" + index + "' git read-tree $base\n";
    script += "blob=$(echo 'change " + std::to_string(i) + "' | git hash-object -w --stdin)\n";
    script += "GIT_INDEX_FILE='" + index + "' git update-index --cacheinfo 100644,$blob," + file_name(i * 7) + "\n";
    script += "tree=$(GIT_INDEX_FILE='" + index + "' git write-tree)\n";
    script += "commit=$(git " + kIdentity + " commit-tree $tree -p $base -m 'task " + std::to_string(i) + "')\n";
    script += "git update-ref refs/heads/" + prefix + std::to_string(i) + " $commit\n";
  }
  co_await shell(repository, std::move(script));
}

void print_row(const char* what, int count, double ours, double loop) {
  const double ours_rate = count / ours;
  const double loop_rate = count / loop;
  std::printf("%-22s korvane %8.2f/s   shell loop %8.2f/s   ratio %.2f\n", what, ours_rate, loop_rate,
              ours_rate / loop_rate);
}

Task<void> run() {
  files::TemporaryDirectory temporary("korvane-bench-git-");
  const fs::path repository = temporary.path() / "project";
  for (int i = 0; i < kFolders * kFilesPerFolder; ++i) {
    files::write_text(repository / file_name(i), "line " + std::to_string(i) + "\n");
  }
  files::write_text(repository / ".gitignore", ".korvane/\n");
  co_await shell(repository, "git init -q -b main && git add -A && git " + kIdentity + " commit -q -m initial");
  std::printf("repository: %d files; %d worktrees, %d merges each way\n", kFolders * kFilesPerFolder, kWorktrees,
              kMerges);

  // The core's side.
  git::WorktreeManager manager(repository, "run-bench-0000000001");
  const fs::path integration = co_await manager.create_integration();
  std::vector<git::WorktreeSpec> created;
  auto start = Clock::now();
  for (int i = 0; i < kWorktrees; ++i) created.push_back(co_await manager.create_task("task-" + std::to_string(i), 1));
  const double ours_create = seconds_since(start);
  start = Clock::now();
  for (const auto& spec : created) co_await manager.remove(spec.path);
  const double ours_remove = seconds_since(start);

  co_await make_branches(repository, manager.integration_branch(), "ours-", kMerges, temporary.path());
  start = Clock::now();
  for (int i = 0; i < kMerges; ++i) {
    auto result = co_await git::merge_branch(integration, "ours-" + std::to_string(i));
    if (result.returncode != 0) throw CoreError("merge failed: " + result.stderr_text);
  }
  const double ours_merge = seconds_since(start);

  // The same git commands from a plain shell loop.
  const std::string folder = ".korvane/worktrees/shell";
  co_await shell(repository, "mkdir -p " + folder + " && git worktree add -q -b shell-integration " + folder +
                                 "/integration HEAD");
  const double loop_create =
      co_await timed_shell(repository, "for i in $(seq 0 " + std::to_string(kWorktrees - 1) +
                                           "); do git worktree add -q -b shell-task-$i " + folder +
                                           "/task-$i shell-integration; done");
  const double loop_remove = co_await timed_shell(
      repository, "for i in $(seq 0 " + std::to_string(kWorktrees - 1) + "); do git worktree remove --force " +
                      folder + "/task-$i; git worktree prune; done");
  co_await make_branches(repository, "shell-integration", "loop-", kMerges, temporary.path());
  const double loop_merge =
      co_await timed_shell(repository / folder / "integration",
                           "for i in $(seq 0 " + std::to_string(kMerges - 1) + "); do git " + kIdentity +
                               " merge -q --no-ff --no-edit loop-$i; done");

  print_row("worktree creations", kWorktrees, ours_create, loop_create);
  print_row("worktree removals", kWorktrees, ours_remove, loop_remove);
  print_row("merges", kMerges, ours_merge, loop_merge);
  co_await manager.remove(integration);
}

}  // namespace
}  // namespace korvane

int main() {
  try {
    korvane::async::run_blocking(korvane::run());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_git: %s\n", error.what());
    return 1;
  }
  return 0;
}
