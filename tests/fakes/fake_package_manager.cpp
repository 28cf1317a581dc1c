// A fake package manager for tests, built as `npm` and as `brew`; which one
// it is comes from its own file name. Every run is recorded (record.hpp).
//
//   npm install -g <package>, brew install <package>: prints progress the
//     way the real tools do (redrawn with CR, coloured), then installs the
//     package's programs as links in <prefix>/bin, where the prefix is
//     npm_config_prefix (npm) or HOMEBREW_PREFIX (brew), as for the real
//     tools, and the programs come from KORVANE_FAKE_PACKAGES, a JSON object
//     {"<package>": {"<program>": "<file the link points to>"}}. A package it
//     does not know fails like the real tool.
//   --version: a version line.
// KORVANE_FAKE_INSTALL_FAIL=<text> makes every install fail with that text.
// KORVANE_FAKE_PACKAGE_MANAGER_REAL=<program>: every other command (a
//   project's `npm test`) runs that program, the real tool, with the same
//   arguments; without it they fail.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "tests/fakes/record.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

int fail(const std::string& tool, const std::string& message) {
  if (tool == "npm") {
    std::cerr << "npm error code E404\nnpm error " << message << std::endl;
  } else {
    std::cerr << "Error: " << message << std::endl;
  }
  return 1;
}

int install(const std::string& tool, const std::string& package) {
  if (const std::string failure = variable("KORVANE_FAKE_INSTALL_FAIL"); !failure.empty()) return fail(tool, failure);
  const std::string prefix = variable(tool == "npm" ? "npm_config_prefix" : "HOMEBREW_PREFIX");
  if (prefix.empty()) return fail(tool, "no install prefix is set");
  const Json packages = Json::parse(variable("KORVANE_FAKE_PACKAGES").empty() ? "{}" : variable("KORVANE_FAKE_PACKAGES"),
                                    nullptr, false);
  if (!packages.is_object() || !packages.contains(package) || !packages[package].is_object()) {
    return fail(tool, "'" + package + "' is not in this registry.");
  }
  if (tool == "brew") {
    std::cout << "\x1b[34m==>\x1b[0m \x1b[1mFetching " << package << "\x1b[0m" << std::endl;
    std::cout << "######                                                   10.0%\r"
              << "##############################                           52.5%\r"
              << "######################################################## 100.0%" << std::endl;
    std::cout << "\x1b[34m==>\x1b[0m \x1b[1mPouring " << package << "--1.0.0.bottle.tar.gz\x1b[0m" << std::endl;
  } else {
    std::cerr << "\x1b[33mnpm\x1b[0m \x1b[2mhttp fetch\x1b[0m GET 200 https://registry.npmjs.org/" << package << std::endl;
    std::cout << "\r\x1b[K[##########........] reify: 50%\r\x1b[K[##################] reify: 100%\n" << std::flush;
  }
  std::error_code error;
  fs::create_directories(fs::path(prefix) / "bin", error);
  for (const auto& [program, target] : packages[package].items()) {
    const fs::path link = fs::path(prefix) / "bin" / program;
    fs::remove(link, error);
    fs::create_symlink(target.get<std::string>(), link, error);
    if (error) return fail(tool, "could not link " + link.string() + ": " + error.message());
  }
  if (tool == "npm") {
    std::cout << "\nadded 1 package in 1s" << std::endl;
  } else {
    std::cout << "\x1b[32m==>\x1b[0m " << package << " installed" << std::endl;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string tool = fs::path(argv[0]).filename().string();
  const std::vector<std::string> args(argv + 1, argv + argc);
  korvane::fakes::record_invocation(tool, args);
  if (!args.empty() && args.front() == "--version") {
    std::cout << (tool == "npm" ? "10.9.2" : "Homebrew 4.4.0") << std::endl;
    return 0;
  }
  std::vector<std::string> packages;
  bool installing = !args.empty() && args.front() == "install";
  for (std::size_t i = 1; installing && i < args.size(); ++i) {
    if (!args[i].starts_with("-")) packages.push_back(args[i]);
  }
  if (!installing || packages.empty()) {
    if (const std::string real = variable("KORVANE_FAKE_PACKAGE_MANAGER_REAL"); !real.empty()) {
      std::vector<char*> arguments(argv, argv + argc + 1);
      arguments[0] = const_cast<char*>(real.c_str());
      ::execv(real.c_str(), arguments.data());
      return fail(tool, "could not run " + real);
    }
    return fail(tool, "this fake only installs packages");
  }
  for (const auto& package : packages) {
    if (const int code = install(tool, package); code != 0) return code;
  }
  return 0;
}
