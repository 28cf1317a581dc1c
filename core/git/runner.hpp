#pragma once
// The parts of `git` (repository.hpp) for callers in this folder that start
// git their own way, in a sandbox or with more variables.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/git/repository.hpp"
#include "core/support/process.hpp"

namespace korvane::git {

// The program and its fixed options, then `args`.
std::vector<std::string> git_command(const std::vector<std::string>& args);
// The options of a git started in `folder`; NotFoundError when it is missing.
process::Options git_options(std::filesystem::path folder, const std::vector<std::string>& args);
// The options of a git in `checkout` (checkout.hpp), inside its sandbox
// when it has one.
struct Checkout;
process::Options checkout_git_options(const Checkout& checkout, const std::vector<std::string>& args,
                                      const std::vector<std::pair<std::string, std::string>>& variables);
// `path` with links and ".." resolved as far as it exists (lexically
// normal when it cannot be examined).
std::filesystem::path resolved(const std::filesystem::path& path);
// Runs it as `git` does; `args` name it in the error.
Task<GitResult> run_git(process::Options options, std::vector<std::string> args, bool check);

}  // namespace korvane::git
