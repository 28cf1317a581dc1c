// Worktree creations and removals per second and merges per second through
// the core's worktree manager, next to the same git commands run by a plain
// shell loop, on a repository of 5,000 files, the two taking turns over
// several rounds. Prints figures only.
#include <algorithm>
#include <cstdio>

#include "bench/load_average.hpp"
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
constexpr int kRounds = 4;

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

// Seconds of each round for one side of one row.
struct Timings {
  std::vector<double> create, remove, merge;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void print_row(const char* what, int count, const std::vector<double>& ours, const std::vector<double>& loop) {
  const double ours_rate = count / median(ours);
  const double loop_rate = count / median(loop);
  std::printf("%-22s korvane %8.2f/s   shell loop %8.2f/s   ratio %.2f (aim: at least 0.90; medians of %zu rounds)\n",
              what, ours_rate, loop_rate, ours_rate / loop_rate, ours.size());
}

// One round of the core's side: creations, removals, then merges of
// branches made for this round into the integration worktree.
Task<void> core_round(git::WorktreeManager& manager, const fs::path& repository, const fs::path& integration,
                      const fs::path& scratch, int round, Timings& timings) {
  const std::string prefix = "r" + std::to_string(round) + "-";
  std::vector<git::WorktreeSpec> created;
  auto start = Clock::now();
  for (int i = 0; i < kWorktrees; ++i) created.push_back(co_await manager.create_task(prefix + std::to_string(i), 1));
  timings.create.push_back(seconds_since(start));
  start = Clock::now();
  for (const auto& spec : created) co_await manager.remove(spec.path);
  timings.remove.push_back(seconds_since(start));

  co_await make_branches(repository, manager.integration_branch(), "ours-" + prefix, kMerges, scratch);
  start = Clock::now();
  for (int i = 0; i < kMerges; ++i) {
    auto result = co_await git::merge_branch(integration, "ours-" + prefix + std::to_string(i));
    if (result.returncode != 0) throw CoreError("merge failed: " + result.stderr_text);
  }
  timings.merge.push_back(seconds_since(start));
}

// The same git commands from a plain shell loop.
Task<void> loop_round(const fs::path& repository, const std::string& folder, const fs::path& scratch, int round,
                      Timings& timings) {
  const std::string prefix = "r" + std::to_string(round) + "-";
  const std::string last = std::to_string(kWorktrees - 1);
  timings.create.push_back(co_await timed_shell(repository, "for i in $(seq 0 " + last + "); do git worktree add -q -b shell-" +
                                                                prefix + "$i " + folder + "/" + prefix +
                                                                "$i shell-integration; done"));
  timings.remove.push_back(co_await timed_shell(repository, "for i in $(seq 0 " + last + "); do git worktree remove --force " +
                                                                folder + "/" + prefix + "$i; done"));
  co_await make_branches(repository, "shell-integration", "loop-" + prefix, kMerges, scratch);
  timings.merge.push_back(co_await timed_shell(repository / folder / "integration",
                                               "for i in $(seq 0 " + std::to_string(kMerges - 1) + "); do git " +
                                                   kIdentity + " merge -q --no-ff --no-edit loop-" + prefix + "$i; done"));
}

Task<void> run() {
  files::TemporaryDirectory temporary("korvane-bench-git-");
  const fs::path repository = temporary.path() / "project";
  for (int i = 0; i < kFolders * kFilesPerFolder; ++i) {
    files::write_text(repository / file_name(i), "line " + std::to_string(i) + "\n");
  }
  files::write_text(repository / ".gitignore", ".korvane/\n");
  co_await shell(repository, "git init -q -b main && git add -A && git " + kIdentity + " commit -q -m initial");
  std::printf("repository: %d files; %d worktrees, %d merges each way, %d rounds in turn\n", kFolders * kFilesPerFolder,
              kWorktrees, kMerges, kRounds);
  std::printf("load average at the start: %s\n", bench::load_average().c_str());

  git::WorktreeManager manager(repository, "run-bench-0000000001");
  const fs::path integration = co_await manager.create_integration();
  const std::string folder = ".korvane/worktrees/shell";
  co_await shell(repository, "mkdir -p " + folder + " && git worktree add -q -b shell-integration " + folder +
                                 "/integration HEAD");
  // The two sides take turns, each going first in every other round, so
  // that a change of load or a warm cache favours neither.
  Timings ours, loop;
  for (int round = 0; round < kRounds; ++round) {
    if (round % 2 == 0) {
      co_await core_round(manager, repository, integration, temporary.path(), round, ours);
      co_await loop_round(repository, folder, temporary.path(), round, loop);
    } else {
      co_await loop_round(repository, folder, temporary.path(), round, loop);
      co_await core_round(manager, repository, integration, temporary.path(), round, ours);
    }
  }

  print_row("worktree creations", kWorktrees, ours.create, loop.create);
  print_row("worktree removals", kWorktrees, ours.remove, loop.remove);
  print_row("merges", kMerges, ours.merge, loop.merge);
  std::printf("load average at the end:   %s\n", bench::load_average().c_str());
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
