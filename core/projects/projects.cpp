/*
 * Decides which folders may be projects, prepares and describes them, and keeps the list of
 * recently opened ones. create_project() checks the name, lets initialize_repository() make the
 * folder and its first commit, then returns what inspect_project() finds. Both of those call
 * require_project_folder() before they write into the folder. RecentProjects keeps no rows in
 * memory: each change loads the file, edits the rows and saves them again.
 */
#include "core/projects/projects.hpp"

#include <system_error>

#include "core/config/config.hpp"
#include "core/git/repository.hpp"
#include "core/inference/backend.hpp"
#include "core/layout/layout.hpp"
#include "core/config_files/configuration.hpp"
#include "core/support/errors.hpp"
#include "core/support/files.hpp"
#include "core/support/links.hpp"
#include "core/support/text.hpp"
#include "core/support/time.hpp"

namespace korvane::projects {
namespace {

namespace fs = std::filesystem;

// The current branch and the status, asked at once.
Task<std::pair<git::GitResult, git::GitResult>> probe_repository(const fs::path& folder) {
  using namespace asio::experimental::awaitable_operators;
  auto branch = git::arguments("branch", "--show-current");
  auto status = git::arguments("status", "--porcelain");
  // Runs both commands concurrently and resumes when both are done; the tuple keeps the order of
  // the operands, branch first.
  auto both = co_await (git::git(folder, std::move(branch), false) && git::git(folder, std::move(status), false));
  co_return std::make_pair(std::move(std::get<0>(both)), std::move(std::get<1>(both)));
}

// Absolute, links resolved, without a trailing separator.
fs::path normal(const fs::path& path) {
  std::error_code error;
  // The weak form accepts a path whose last parts do not exist yet, which lets a folder be checked
  // before it is created. If resolving fails, the path is only tidied lexically.
  const fs::path canonical = fs::weakly_canonical(path, error);
  fs::path out = (error ? path : canonical).lexically_normal();
  // "/a/b/" has an empty file name, so its parent "/a/b" is taken. The root has none either and is
  // left alone.
  if (!out.has_filename() && out != out.root_path()) out = out.parent_path();
  return out;
}

bool same_folder(const fs::path& a, const fs::path& b) { return normal(a) == normal(b); }

// Compares whole path components, so "/usrlocal" is not within "/usr", as a string prefix test
// would claim. A folder counts as within itself.
bool within(const fs::path& path, const fs::path& folder) {
  const fs::path base = normal(folder);
  const fs::path inner = normal(path);
  auto p = inner.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty()) continue;
    // Either `path` ended before `folder` did, or the two part ways here.
    if (p == inner.end() || *p != *b) return false;
  }
  return true;
}

// What a folder is when it cannot be a project, or nullopt.
std::optional<std::string> not_a_project(const fs::path& folder) {
  // Compared after normalizing, so "/usr/.." is recognized as the root too.
  if (normal(folder) == folder.root_path()) return "the file system's root";
  if (same_folder(folder, files::home_directory())) return "the home folder itself";
  std::error_code error;
  // On failure this yields an empty path, which the loop skips. Only the folder itself is refused
  // below: a project in a sub-folder of /tmp passes.
  const fs::path temporary = fs::temp_directory_path(error);
  for (const fs::path& place : {fs::path("/tmp"), fs::path("/var/tmp"), temporary}) {
    if (!place.empty() && same_folder(folder, place)) return "the temporary folder itself";
  }
  // Folders that hold other people's folders: only their sub-folders can be projects.
  for (const char* place : {"/home", "/Users", "/opt", "/srv", "/mnt", "/media", "/Volumes", "/var", "/private",
                            "/private/var", "/private/tmp", "/Applications"}) {
    if (same_folder(folder, place)) return "a system folder";
  }
  // The system's own folders, with everything in them.
  for (const char* place : {"/bin", "/boot", "/dev", "/etc", "/lib", "/lib32", "/lib64", "/libx32", "/proc", "/run",
                            "/sbin", "/sys", "/usr", "/var/lib", "/var/log", "/var/cache", "/var/spool", "/var/mail",
                            "/var/backups", "/var/run", "/var/lock", "/System", "/Library", "/private/etc",
                            "/private/var/db", "/cores"}) {
    // /var is refused above as an exact match, and only the listed parts of it are refused with
    // their contents: "/var/log/app" is rejected, "/var/www" is not.
    if (within(folder, place)) return "a system folder";
  }
  return std::nullopt;
}

}  // namespace

void require_project_folder(const fs::path& folder) {
  if (const auto what = not_a_project(folder)) {
    throw InvalidArgument(folder.string() + " is " + *what + ", not a project folder: choose a project folder.");
  }
  const fs::path state = layout::state_folder(folder);
  std::error_code error;
  // Looks at the entry itself without following it, so a dangling link still counts as present and
  // reaches the link check below.
  if (!fs::exists(fs::symlink_status(state, error))) return;
  // Comes before the listing, so a state folder that links outside the project is refused before
  // its entries are read.
  files::refuse_link_outside(folder, state);
  if (!fs::is_directory(state, error)) return;
  for (const auto& entry : fs::directory_iterator(state, error)) {
    if (entry.is_symlink(error)) files::refuse_link_outside(folder, entry.path());
  }
}

Json ProjectInfo::to_json() const {
  return Json{{"path", path.string()},
              {"name", name},
              {"is_git", is_git},
              {"git_branch", git_branch ? Json(*git_branch) : Json(nullptr)},
              {"git_status", git_status},
              {"project_type", project_type},
              {"has_config", has_config},
              {"planner_timeout_seconds", planner_timeout_seconds}};
}

Json RecentProject::to_json() const { return Json{{"path", path}, {"opened_at", opened_at}}; }

RecentProjects::RecentProjects(fs::path path, std::size_t limit) : path_(std::move(path)), limit_(limit) {}

std::vector<RecentProject> RecentProjects::load() const {
  std::vector<RecentProject> rows;
  const auto content = files::read_text_if_exists(path_);
  if (!content) return rows;
  const auto value = json::try_parse(*content);
  if (!value || !value->is_array()) return rows;
  // Rows without both strings, or whose folder is gone, are dropped without counting towards the
  // limit. The loss becomes permanent at the next save, because remember() and forget() write back
  // what load() returned.
  for (const Json& row : *value) {
    const auto path = json::get_string(row, "path");
    const auto opened = json::get_string(row, "opened_at");
    if (!path || !opened) continue;
    const fs::path expanded = files::expand_user(*path);
    std::error_code error;
    if (!fs::is_directory(expanded, error)) continue;
    rows.push_back({expanded.string(), *opened});
    if (rows.size() == limit_) break;
  }
  return rows;
}

void RecentProjects::remember(const fs::path& folder) const {
  const std::string resolved = files::safe_path(folder).string();
  std::vector<RecentProject> rows = load();
  // The old row goes before the new one is put in front, so a folder appears once. With rows A, B,
  // C and a limit of 3, remembering B gives B, A, C; remembering D gives D, A, B, and save() cuts
  // off C.
  std::erase_if(rows, [&](const RecentProject& row) { return row.path == resolved; });
  rows.insert(rows.begin(), {resolved, utc_now()});
  save(rows);
}

bool RecentProjects::forget(const fs::path& folder) const {
  const fs::path resolved = files::safe_path(folder);
  std::vector<RecentProject> rows = load();
  const std::size_t before = rows.size();
  // Both sides are resolved, so a row stored under another spelling of the same folder is removed
  // too.
  std::erase_if(rows, [&](const RecentProject& row) { return files::safe_path(row.path) == resolved; });
  // Nothing matched, so the file is left untouched.
  if (rows.size() == before) return false;
  save(rows);
  return true;
}

void RecentProjects::save(const std::vector<RecentProject>& rows) const {
  Json out = Json::array();
  for (std::size_t i = 0; i < rows.size() && i < limit_; ++i) out.push_back(rows[i].to_json());
  // The temporary name comes from the file's stem: "recent.json" is written through "recent.tmp".
  files::atomic_write(path_, json::document(out, /*ascii=*/false), path_.stem().string() + ".tmp");
}

// Returns true only when it added the rule. A missing .gitignore is treated as empty and created
// with that one line.
bool ensure_korvane_ignored(const fs::path& root) {
  const fs::path path = root / ".gitignore";
  std::error_code error;
  const std::string text = fs::is_regular_file(path, error) ? files::read_text(path) : std::string();
  for (const auto& raw : text::split(text, '\n')) {
    const std::string rule = text::trim(raw);
    if (rule.empty() || rule.front() == '#') continue;
    // ".korvane", ".korvane/", "/.korvane" and "/.korvane/" all ignore it.
    std::string_view name = rule;
    if (name.starts_with('/')) name.remove_prefix(1);
    if (name.ends_with('/')) name.remove_suffix(1);
    if (name == layout::FOLDER_NAME) return false;
  }
  std::string updated = text;
  // Without this line break, a last rule "build" would turn into "build.korvane/".
  if (!updated.empty() && updated.back() != '\n') updated += '\n';
  updated += std::string(layout::FOLDER_NAME) + "/\n";
  // A .gitignore that is a link (committed so, perhaps) is appended to only
  // when what it names is the project's own.
  files::refuse_link_outside(root, path);
  files::write_text(path, updated);
  return true;
}

void ensure_project_configuration(const fs::path& root, const config::Config* given) {
  // Must stay ahead of the next call, which may already write a .gitignore.
  require_project_folder(normal(root));
  ensure_korvane_ignored(root);
  std::error_code error;
  // An agent configuration that already exists, in either spelling, is left as it is.
  if (fs::is_regular_file(root / "opencode.json", error) || fs::is_regular_file(root / "opencode.jsonc", error)) {
    return;
  }
  files::refuse_link_outside(root, root / "opencode.json");
  // Outside the try block on purpose of scope: an unreadable project configuration is reported to
  // the caller, while errors from the merge below are swallowed.
  const config::Config config = given ? *given : config::load_config(root);
  try {
    config_files::merge_opencode_config(root, config.worker.executable, inference::configured_model(config).value_or("qwen2.5-coder-14b"),
                                 inference::configured_base_url(config), config::to_string(config.inference.backend));
  } catch (const Error&) {
    // The agent can still be configured later; the project stays usable.
  }
}

std::string detect_project_type(const fs::path& root) {
  static const std::vector<std::pair<std::string, std::string>> markers = {
      {"pyproject.toml", "Python"},  {"package.json", "JavaScript / TypeScript"},
      {"Cargo.toml", "Rust"},        {"go.mod", "Go"},
      {"pom.xml", "Java / Maven"},   {"build.gradle", "Java / Gradle"},
      {"Package.swift", "Swift"},
  };
  std::error_code error;
  // The first marker found decides, in list order: a folder with both pyproject.toml and
  // package.json is "Python".
  for (const auto& [marker, label] : markers) {
    if (fs::exists(root / marker, error)) return label;
  }
  // A solution file can have any base name, so the folder has to be listed. If listing fails, the
  // loop has no entries and the result is "General".
  for (const auto& entry : fs::directory_iterator(root, error)) {
    if (entry.path().filename().string().ends_with(".sln")) return ".NET";
  }
  return "General";
}

// Callers must use the returned name, not the raw one: " app " passes and comes back as "app".
std::string validate_project_name(const std::string& raw) {
  const std::string name = text::trim(raw);
  if (name.empty() || name == "." || name == "..") throw InvalidArgument("Enter a project name.");
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
      fs::path(name).filename().string() != name) {
    throw InvalidArgument("Project name must be one folder name, not a path.");
  }
  // The bytes are read as unsigned; as signed values, those of a non-ASCII UTF-8 letter would be
  // negative and fail the test for control characters.
  for (unsigned char c : name) {
    if (c < 0x20 || std::string_view("<>:\"|?*").find(static_cast<char>(c)) != std::string_view::npos) {
      throw InvalidArgument("Project name contains characters unsupported on Windows.");
    }
  }
  // Windows drops a trailing dot, so "app." would not keep its name there.
  if (name.back() == '.' || name.back() == ' ') throw InvalidArgument("Project name cannot end with a dot or space.");
  return name;
}

Task<ProjectInfo> inspect_project(fs::path root) {
  const fs::path folder = files::safe_path(root);
  std::error_code error;
  if (!fs::is_directory(folder, error)) throw InvalidArgument("Project folder does not exist: " + folder.string());
  require_project_folder(folder);
  // Inspecting can therefore write to the folder. It happens before the status is asked, so a
  // .gitignore rule added here can show up as "Changes present".
  ensure_project_configuration(folder);
  ProjectInfo info;
  info.path = folder;
  info.name = folder.filename().empty() ? folder.string() : folder.filename().string();
  // Succeeds anywhere inside a work tree, so a sub-folder of a larger repository also counts as
  // Git.
  const auto top = co_await git::git(folder, git::arguments("rev-parse", "--show-toplevel"), false);
  info.is_git = top.returncode == 0;
  if (info.is_git) {
    const auto probes = co_await probe_repository(folder);
    const std::string name = text::trim(probes.first.stdout_text);
    // Git prints no branch name when HEAD is detached.
    info.git_branch = name.empty() ? "detached HEAD" : name;
    info.git_status = text::is_blank(probes.second.stdout_text) ? "Clean" : "Changes present";
  } else {
    info.git_status = "Not a Git repository";
  }
  info.project_type = detect_project_type(folder);
  info.has_config = fs::is_regular_file(folder / "korvane.toml", error);
  info.planner_timeout_seconds = config::load_config(folder).worker.planner_timeout();
  co_return info;
}

Task<void> initialize_repository(fs::path root) {
  require_project_folder(files::safe_path(root));
  std::error_code error;
  fs::create_directories(root, error);
  if (error) files::throw_for_errno(error.value(), "create the folder", root);
  // Any entry named .git counts, including a worktree's link file. Such a repository gets the
  // ignore rule but no commit.
  if (fs::exists(fs::symlink_status(root / ".git", error))) {
    ensure_korvane_ignored(root);
    co_return;
  }
  auto init = co_await git::git(root, git::arguments("init", "-b", "main"), false);
  // Older Git does not know -b; the plain form then uses Git's own default branch name.
  if (init.returncode != 0) init = co_await git::git(root, git::arguments("init"), false);
  if (init.returncode != 0) throw CoreError("Git initialization failed: " + text::trim(init.stderr_text));
  // Before "add", so that the new .gitignore is in the first commit and already keeps the state
  // folder out of it.
  ensure_project_configuration(root);
  co_await git::git(root, git::arguments("add", "."));
  // The identity options come before the subcommand, where Git expects its global options.
  std::vector<std::string> commit = git::identity_options();
  for (const char* part : {"commit", "--allow-empty", "-m", "Initialize project"}) commit.emplace_back(part);
  const auto committed = co_await git::git(root, std::move(commit), false);
  if (committed.returncode != 0) {
    throw CoreError("Initial Git commit failed: " + text::trim(committed.stderr_text));
  }
}

Task<ProjectInfo> create_project(fs::path parent, std::string raw_name) {
  // Checked before it is joined to the parent, so the new folder is a direct child of it.
  const std::string name = validate_project_name(raw_name);
  const fs::path resolved_parent = files::safe_path(parent);
  std::error_code error;
  if (!fs::is_directory(resolved_parent, error)) {
    throw InvalidArgument("Parent folder does not exist: " + resolved_parent.string());
  }
  const fs::path folder = resolved_parent / name;
  // An existing empty folder is accepted and used.
  if (fs::is_directory(folder, error) && !fs::is_empty(folder, error)) {
    throw InvalidArgument("Project folder already exists and is not empty: " + folder.string());
  }
  co_await initialize_repository(folder);
  co_return co_await inspect_project(folder);
}

}  // namespace korvane::projects
