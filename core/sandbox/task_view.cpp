/*
 * Works out what a task's process may see and which variables it gets. this_host gathers facts
 * about the machine, such as its home, system folders, environment and PATH entries; task_view
 * combines them with a task's place and a role into ordered mounts, an environment and a working
 * folder. Mounts overlap on purpose: a wide one hides or protects a folder, and narrower ones open
 * parts of it again. Optional paths are mounted only if they exist at the time of the call, so a
 * view describes that moment.
 */
#include "core/sandbox/task_view.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "core/layout/state_directory.hpp"
#include "core/support/files.hpp"
#include "core/support/text.hpp"

extern char** environ;

namespace korvane::sandbox {
namespace {

namespace fs = std::filesystem;

#if defined(__APPLE__)
constexpr std::array<std::string_view, 9> kSystemFolders = {
    "/System", "/usr", "/bin", "/sbin", "/Library", "/private/etc", "/opt", "/Applications/Xcode.app", "/etc"};
#else
constexpr std::array<std::string_view, 12> kSystemFolders = {
    "/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/etc", "/opt", "/nix", "/sys",
    "/run/systemd/resolve"};
#endif

// The variables a task keeps of the core's environment, by name or by the
// start of their name.
constexpr std::array<std::string_view, 26> kKeptVariables = {
    "LANG",       "LANGUAGE",   "TZ",          "USER",          "LOGNAME",     "SHELL",      "http_proxy",
    "https_proxy", "no_proxy",  "all_proxy",   "HTTP_PROXY",    "HTTPS_PROXY", "NO_PROXY",   "ALL_PROXY",
    "PYENV_ROOT", "PYENV_VERSION", "RUSTUP_HOME", "RUSTUP_TOOLCHAIN", "JAVA_HOME", "GOROOT",  "NVM_DIR",
    "NVM_BIN",    "SSL_CERT_FILE", "SSL_CERT_DIR", "REQUESTS_CA_BUNDLE", "NODE_EXTRA_CA_CERTS"};
constexpr std::array<std::string_view, 1> kKeptPrefixes = {"LC_"};
// Passed on to the agent and planner roles only; task_variables drops such variables for the
// others.
constexpr std::string_view kAgentPrefix = "OPENCODE_";
// The folders of a project's own environment, beside its worktrees.
constexpr std::array<const char*, 2> kProjectEnvironments = {".venv", "venv"};
// Variables that name a toolchain's folder, which the task then sees.
constexpr std::array<std::string_view, 5> kToolchainVariables = {"PYENV_ROOT", "RUSTUP_HOME", "JAVA_HOME", "GOROOT",
                                                                 "NVM_DIR"};
// Folders of a home that hold many tools' data, not one toolchain: only the
// PATH folder itself is shown. Cargo's home holds its registry token and
// must stay writable to build, so only its bin folder is shown, with
// rustup's toolchains beside it.
constexpr std::array<std::string_view, 4> kSharedHomeFolders = {".local", ".config", ".cache", ".cargo"};

bool present(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

// Drops a trailing slash, which lexically_normal keeps, so that "/usr/bin/" and "/usr/bin" compare
// equal. The root has no relative part and stays "/".
fs::path normal(const fs::path& path) {
  fs::path out = path.lexically_normal();
  if (out.has_relative_path() && !out.has_filename()) out = out.parent_path();
  return out;
}

// An empty folder contains nothing, so an unset path in a place or host never matches.
bool within(const fs::path& path, const fs::path& folder) {
  return !folder.empty() && files::is_within(normal(path), normal(folder));
}

bool within_any(const fs::path& path, const std::vector<fs::path>& folders) {
  return std::any_of(folders.begin(), folders.end(), [&](const fs::path& folder) { return within(path, folder); });
}

std::string variable(const Variables& variables, std::string_view name) {
  for (const auto& [key, value] : variables) {
    if (key == name) return value;
  }
  return {};
}

fs::path account_home() {
  if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
  return {};
}

// The folder of a toolchain that `folder` (a PATH entry) belongs to.
std::vector<fs::path> toolchain_of(const fs::path& folder, const std::vector<fs::path>& homes) {
  for (const fs::path& home : homes) {
    // A PATH entry that is the home itself names no toolchain, so it is not widened.
    if (!within(folder, home) || normal(folder) == normal(home)) continue;
    const fs::path first = *normal(folder).lexically_relative(normal(home)).begin();
    const std::string name = first.string();
    // With the home /home/u, the entry /home/u/.nvm/versions/x/bin yields /home/u/.nvm, because
    // the programs in a bin folder need the files beside it. /home/u/.local/bin is shared and
    // /home/u/bin has no leading dot, so both stay as they are.
    if (name.starts_with(".") &&
        std::find(kSharedHomeFolders.begin(), kSharedHomeFolders.end(), name) == kSharedHomeFolders.end()) {
      return {normal(home) / first};
    }
    if (name == ".cargo" && present(home / ".rustup")) return {folder, normal(home) / ".rustup"};
    break;
  }
  return {folder};
}

std::vector<fs::path> toolchain_folders(const Host& host, const TaskPlace& place) {
  // Both homes are tried, since the home in use can differ from the one in the account database.
  const std::vector<fs::path> homes = {host.home, account_home()};
  std::vector<fs::path> found;
  auto keep = [&](const fs::path& folder) {
    if (folder.empty() || !folder.is_absolute() || !present(folder)) return;
    // Folders under a system folder are already visible. Those in the project, the state folder or
    // the private folder are left out because task_view sets their access itself, and a toolchain
    // mount could open them again.
    if (within_any(folder, host.system_folders) || within(folder, place.project) ||
        within(folder, host.state_folder) || within(folder, host.private_folder)) {
      return;
    }
    if (std::find(found.begin(), found.end(), normal(folder)) == found.end()) found.push_back(normal(folder));
  };
  for (const fs::path& entry : host.path_folders) {
    for (const fs::path& folder : toolchain_of(entry, homes)) keep(folder);
  }
  // An unset variable comes back as an empty string, which `keep` ignores.
  for (std::string_view name : kToolchainVariables) keep(variable(host.variables, name));
  return found;
}

Variables task_variables(const Host& host, Role role, const fs::path& home, const fs::path& temporary) {
  Variables out;
  std::vector<std::string> path;
  for (const fs::path& folder : host.path_folders) path.push_back(folder.string());
  // Rebuilt from the filtered entries, so relative and empty ones are gone. PATH, HOME and TMPDIR
  // are absent from the kept names, which prevents a second, conflicting entry from the core's
  // environment.
  out.emplace_back("PATH", text::join(path, ":"));
  for (const auto& [name, value] : host.variables) {
    const bool kept =
        std::find(kKeptVariables.begin(), kKeptVariables.end(), name) != kKeptVariables.end() ||
        std::any_of(kKeptPrefixes.begin(), kKeptPrefixes.end(), [&](auto prefix) { return name.starts_with(prefix); }) ||
        ((role == Role::agent || role == Role::planner) && name.starts_with(kAgentPrefix));
    if (kept) out.emplace_back(name, value);
  }
  out.emplace_back("HOME", home.string());
  out.emplace_back("TMPDIR", temporary.string());
  return out;
}

// The user's own git configuration, which the core's git reads for the
// filters it runs while it stages (a large-file filter, for one).
std::vector<fs::path> git_configuration(const Host& host) {
  std::vector<fs::path> out = {host.home / ".gitconfig"};
  const std::string config_home = variable(host.variables, "XDG_CONFIG_HOME");
  out.push_back((config_home.empty() ? host.home / ".config" : fs::path(config_home)) / "git");
  std::erase_if(out, [](const fs::path& path) { return !present(path); });
  return out;
}

}  // namespace

fs::path private_home(const Host& host) { return host.private_folder / "home"; }
fs::path private_temporary(const Host& host) { return host.private_folder / "tmp"; }
fs::path private_objects(const Host& host) { return host.private_folder / "objects"; }

// The folders a program needs in order to run. For /usr/local/bin/tool linked to
// ../lib/node_modules/tool/bin/tool, the link gives /usr/local and its target gives
// /usr/local/lib/node_modules.
std::vector<fs::path> installation_folders(const fs::path& executable) {
  std::vector<fs::path> out;
  auto add_for = [&out](const fs::path& file) {
    fs::path folder = normal(file).parent_path();
    fs::path modules;
    // The walk goes on up to the root, so the outermost node_modules wins and packages installed
    // beside this one are included.
    for (fs::path at = folder; at.has_relative_path(); at = at.parent_path()) {
      if (at.filename() == "node_modules") modules = at;
    }
    if (!modules.empty()) {
      // A "bin" folder is widened to its parent, except directly under the root: /bin stays /bin,
      // as its parent would be the whole file system.
      folder = modules;
    } else if (folder.filename() == "bin" && folder.parent_path().has_relative_path()) {
      folder = folder.parent_path();
    }
    if (std::find(out.begin(), out.end(), folder) == out.end()) out.push_back(folder);
  };
  if (executable.empty() || !executable.is_absolute()) return out;
  // Every link on the way to the program, each of which must be there to
  // be followed, and the program itself.
  fs::path hop = executable;
  std::error_code error;
  // The limit ends a chain of links that loops back on itself.
  for (int hops = 0; hops < 40; ++hops) {
    add_for(hop);
    if (!fs::is_symlink(hop, error)) break;
    const fs::path target = fs::read_symlink(hop, error);
    if (error) break;
    // A relative target counts from the folder that holds the link.
    hop = target.is_absolute() ? target : hop.parent_path() / target;
  }
  // The loop follows links only in the last part of the path; canonical also resolves linked
  // folders along the way, which can lead to another place.
  const fs::path target = fs::canonical(executable, error);
  if (!error) add_for(target);
  return out;
}

Host this_host(const fs::path& private_folder, const fs::path& agent_executable) {
  Host host;
  host.home = normal(files::home_directory());
  host.state_folder = normal(layout::user_state_directory());
  for (std::string_view folder : kSystemFolders) {
    // bubblewrap refuses to start when the source of a mount is missing, so absent folders are
    // left out here.
    if (present(fs::path(folder))) host.system_folders.emplace_back(folder);
  }
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view item(*entry);
    const auto equals = item.find('=');
    // Split at the first "=", so a value may itself contain that sign.
    if (equals != std::string_view::npos) host.variables.emplace_back(item.substr(0, equals), item.substr(equals + 1));
  }
  for (const std::string& folder : text::split(variable(host.variables, "PATH"), ':')) {
    // An empty or relative entry means the working folder: never searched.
    if (!folder.empty() && folder.front() == '/') host.path_folders.push_back(normal(folder));
  }
  host.installation = installation_folders(agent_executable);
  host.private_folder = private_folder;
#if defined(__APPLE__)
  host.remaps = false;
#endif
  return host;
}

View task_view(const TaskPlace& place, Role role, const Host& host) {
  View view;
  // `source` is given only where the process sees a host folder under another path. `show` does
  // not check that the path exists; `show_existing` does.
  auto show = [&view](const fs::path& path, Access access, const fs::path& source = {}) {
    view.mounts.push_back(Mount{normal(path), access, source});
  };
  auto show_existing = [&](const fs::path& path, Access access) {
    if (!path.empty() && present(path)) show(path, access);
  };

  for (const fs::path& folder : host.system_folders) show(folder, Access::read_only);
  show("/dev", Access::devices);
  show("/proc", Access::processes);
  // A home at the root (a service account's) cannot be covered.
  const bool remap_home = host.remaps && host.home.has_relative_path();
  // With remapping, the private folder appears at the user's usual home path. Otherwise, or when
  // the home is "/", HOME points at the private folder's own host path.
  const fs::path home = remap_home ? host.home : private_home(host);
  const fs::path temporary = host.remaps ? fs::path("/tmp") : private_temporary(host);
  show(home, Access::writable, remap_home ? private_home(host) : fs::path());
  show(temporary, Access::writable, host.remaps ? private_temporary(host) : fs::path());
  // Toolchains under the user's home have to be mounted one by one, because the private home takes
  // the place of everything there.
  for (const fs::path& folder : toolchain_folders(host, place)) show(folder, Access::read_only);
  if (role == Role::agent || role == Role::planner) {
    for (const fs::path& folder : host.installation) show_existing(folder, Access::read_only);
  }

  if (role == Role::planner) {
    show(place.project, Access::read_only);
    show_existing(place.project / ".korvane", Access::hidden);
    // A project that is itself a linked worktree keeps its common git folder elsewhere, where the
    // project's mount does not reach.
    if (!within(place.common_git_folder, place.project)) show_existing(place.common_git_folder, Access::read_only);
    view.working_directory = place.project;
  } else {
    // The project is hidden as a whole, and the mounts below bring back only the parts this role
    // needs, even where they lie inside it.
    show_existing(place.project, Access::hidden);
    if (role != Role::git) {
      // The project's own Python environment, which its tests run in.
      for (const char* name : kProjectEnvironments) show_existing(place.project / name, Access::read_only);
    }
    show_existing(place.common_git_folder, Access::read_only);
    show_existing(place.git_folder, Access::writable);
    // These two files tell git where the common folder and the worktree are. The git folder around
    // them is writable, so without these mounts a task could point git at another place.
    show_existing(place.git_folder / "commondir", Access::read_only);
    show_existing(place.git_folder / "gitdir", Access::read_only);
    show(place.worktree, Access::writable);
    // In a linked worktree this is a file naming the git folder, and it is protected for the same
    // reason.
    show_existing(place.worktree / ".git", Access::read_only);
    if (role == Role::git) {
      // The common git folder is read-only in this view, so git needs a separate writable place
      // for new objects.
      show(private_objects(host), Access::writable);
      for (const fs::path& path : git_configuration(host)) show(path, Access::read_only);
    }
    view.working_directory = place.worktree;
  }
  // In case it lies in a folder shown above.
  show_existing(host.state_folder, Access::hidden);

  view.mounts = in_mount_order(std::move(view.mounts));
  // `home` and `temporary` are the paths as the process sees them, which with remapping differ
  // from the private folders on the host.
  view.environment = task_variables(host, role, home, temporary);
  return view;
}

}  // namespace korvane::sandbox
