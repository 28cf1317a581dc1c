// Worktree creations and removals per second and merges per second through
// the core's worktree manager, next to the same git commands run by a plain
// shell loop, on a repository of 5,000 files, the two taking turns step by
// step over several rounds (four; eight with BENCH_LONG=1). Prints figures
// only.
#include <algorithm>
#include <cstdio>

#include "bench/form.hpp"
#include "bench/figures.hpp"
#include "bench/load_average.hpp"
#include "core/git/checkout.hpp"
#include "core/git/integration.hpp"
#include "core/git/repository.hpp"
#include "core/git/worktrees.hpp"
#include "core/sandbox/sandbox.hpp"
#include "core/support/errors.hpp"
#include "core/support/files.hpp"
#include "core/support/process.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench::median;

constexpr int kFolders = 50;
constexpr int kFilesPerFolder = 100;  // 5,000 files
constexpr int kWorktrees = 8;
constexpr int kMerges = 8;
// A round takes about half a minute on a busy machine, so the short form
// has half of them.
constexpr int kLongRounds = 8;
constexpr int kShortRounds = 4;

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

// The rates are the medians of the rounds; the ratio is the median of each
// round's own ratio, the two sides having run seconds apart in it, so that a
// change of the machine's load between rounds weighs on both sides alike.
void print_row(const char* what, int count, const std::vector<double>& ours, const std::vector<double>& loop) {
  std::vector<double> ratios;
  for (std::size_t round = 0; round < ours.size(); ++round) ratios.push_back(loop[round] / ours[round]);
  std::printf("%-22s korvane %8.2f/s   shell loop %8.2f/s   ratio %.2f (aim: at least 0.90; median of %zu rounds, "
              "lowest %.2f)\n",
              what, count / median(ours), count / median(loop), median(ratios), ratios.size(),
              *std::min_element(ratios.begin(), ratios.end()));
}

// One side of the comparison: the core's worktree manager, or the same git
// commands from a plain shell loop. Each step is timed on its own, so that
// the two sides can take turns step by step.
class Side {
 public:
  virtual ~Side() = default;
  virtual Task<double> create(const std::string& prefix) = 0;
  virtual Task<double> remove() = 0;
  // Branches made for this round (untimed), then merged into the side's
  // integration worktree.
  virtual Task<void> make_merge_branches(const std::string& prefix) = 0;
  virtual Task<double> merge(const std::string& prefix) = 0;
};

class CoreSide final : public Side {
 public:
  CoreSide(git::WorktreeManager& manager, fs::path repository, git::ConfinedCheckout integration, fs::path scratch)
      : manager_(manager), repository_(std::move(repository)), integration_(std::move(integration)),
        scratch_(std::move(scratch)) {}

  Task<double> create(const std::string& prefix) override {
    const auto start = Clock::now();
    for (int i = 0; i < kWorktrees; ++i) created_.push_back(co_await manager_.create_task(prefix + std::to_string(i), 1));
    co_return seconds_since(start);
  }
  Task<double> remove() override {
    const auto start = Clock::now();
    for (const auto& spec : created_) co_await manager_.remove(spec.path);
    created_.clear();
    co_return seconds_since(start);
  }
  Task<void> make_merge_branches(const std::string& prefix) override {
    co_await make_branches(repository_, manager_.integration_branch(), "ours-" + prefix, kMerges, scratch_);
  }
  Task<double> merge(const std::string& prefix) override {
    const auto start = Clock::now();
    for (int i = 0; i < kMerges; ++i) {
      auto result = co_await git::merge_branch(integration_.checkout, "ours-" + prefix + std::to_string(i));
      if (result.returncode != 0) throw CoreError("merge failed: " + result.stderr_text);
    }
    co_return seconds_since(start);
  }

 private:
  git::WorktreeManager& manager_;
  fs::path repository_;
  git::ConfinedCheckout integration_;
  fs::path scratch_;
  std::vector<git::WorktreeSpec> created_;
};

class LoopSide final : public Side {
 public:
  LoopSide(fs::path repository, std::string folder, fs::path scratch)
      : repository_(std::move(repository)), folder_(std::move(folder)), scratch_(std::move(scratch)) {}

  Task<double> create(const std::string& prefix) override {
    prefix_ = prefix;
    co_return co_await timed_shell(repository_, "for i in $(seq 0 " + last(kWorktrees) + "); do git worktree add -q -b shell-" +
                                                    prefix + "$i " + folder_ + "/" + prefix + "$i shell-integration; done");
  }
  Task<double> remove() override {
    co_return co_await timed_shell(repository_, "for i in $(seq 0 " + last(kWorktrees) + "); do git worktree remove --force " +
                                                    folder_ + "/" + prefix_ + "$i; done");
  }
  Task<void> make_merge_branches(const std::string& prefix) override {
    co_await make_branches(repository_, "shell-integration", "loop-" + prefix, kMerges, scratch_);
  }
  Task<double> merge(const std::string& prefix) override {
    co_return co_await timed_shell(repository_ / folder_ / "integration",
                                   "for i in $(seq 0 " + last(kMerges) + "); do git " + kIdentity +
                                       " merge -q --no-ff --no-edit loop-" + prefix + "$i; done");
  }

 private:
  static std::string last(int count) { return std::to_string(count - 1); }
  fs::path repository_;
  std::string folder_;
  fs::path scratch_;
  std::string prefix_;
};

// One round: creations, removals and merges, each step taken by both sides
// one after the other, `first` going first in every step.
Task<void> round_in_turn(int round, Side& first, Timings& first_timings, Side& second, Timings& second_timings) {
  const std::string prefix = "r" + std::to_string(round) + "-";
  first_timings.create.push_back(co_await first.create(prefix));
  second_timings.create.push_back(co_await second.create(prefix));
  first_timings.remove.push_back(co_await first.remove());
  second_timings.remove.push_back(co_await second.remove());
  co_await first.make_merge_branches(prefix);
  co_await second.make_merge_branches(prefix);
  first_timings.merge.push_back(co_await first.merge(prefix));
  second_timings.merge.push_back(co_await second.merge(prefix));
}

Task<void> run() {
  files::TemporaryDirectory temporary("korvane-bench-git-");
  const fs::path repository = temporary.path() / "project";
  for (int i = 0; i < kFolders * kFilesPerFolder; ++i) {
    files::write_text(repository / file_name(i), "line " + std::to_string(i) + "\n");
  }
  files::write_text(repository / ".gitignore", ".korvane/\n");
  co_await shell(repository, "git init -q -b main && git add -A && git " + kIdentity + " commit -q -m initial");
  const int rounds = bench::long_form() ? kLongRounds : kShortRounds;
  std::printf("repository: %d files; %d worktrees, %d merges each way, %d rounds in turn (%s form)\n",
              kFolders * kFilesPerFolder, kWorktrees, kMerges, rounds, bench::long_form() ? "long" : "short");
  std::printf("load average at the start: %s\n", bench::load_average().c_str());

  git::WorktreeManager manager(repository, "run-bench-0000000001");
  const fs::path integration = co_await manager.create_integration();
  const std::string folder = ".korvane/worktrees/shell";
  co_await shell(repository, "mkdir -p " + folder + " && git worktree add -q -b shell-integration " + folder +
                                 "/integration HEAD");
  // The two sides take turns step by step, each going first in every other
  // round, so that a change of load or a warm cache favours neither.
  CoreSide core(manager, repository,
                co_await git::confine_checkout(repository, integration, manager.integration_branch(), false),
                temporary.path());
  LoopSide loop_side(repository, folder, temporary.path());
  Timings ours, loop;
  for (int round = 0; round < rounds; ++round) {
    if (round % 2 == 0) {
      co_await round_in_turn(round, core, ours, loop_side, loop);
    } else {
      co_await round_in_turn(round, loop_side, loop, core, ours);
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
