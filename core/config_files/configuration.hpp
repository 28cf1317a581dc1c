#pragma once
// The writers of the two files the user may also edit by hand: korvane.toml
// and the coding agent's opencode.json (or opencode.jsonc).
//
// They change only what they manage. The TOML writers work on lines of text
// and never re-serialise the document, so comments, unrelated keys and their
// order survive; the agent's file is parsed and written back with every
// unrelated key. Setup and project opening run these writers again and
// again, so each one rewrites a file only when its text really changes, and
// before replacing a file it keeps one backup of the previous text in
// <root>/.korvane/backups/<name>.korvane-backup.
//
// Every TOML writer ends the text with exactly one LF, writes LF line ends,
// and renders text values as basic strings with every non-ASCII or control
// character escaped, so no value (a model key, a command, a path) can ever
// break a line or open a table.
//
// All writers return the path of the backup they made, or nullopt when
// nothing was written or the file was new. They are synchronous; callers run
// them on the core's event loop.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/terms.hpp"
#include "core/support/json_fwd.hpp"

namespace korvane::config {
struct FleetConfig;
}

namespace korvane::config_files {

namespace fs = std::filesystem;

// The address of the agent's published configuration schema, written as
// "$schema" into a new agent file and into the agent's generated document.
inline constexpr std::string_view AGENT_CONFIG_SCHEMA = "https://opencode.ai/config.json";

// Writes `content` when the file's text (line ends read as LF) differs from
// it: backs the old file up first, deletes a backup of the older scheme lying
// beside it (<name>.korvane-backup in the same folder) and replaces the file
// atomically, keeping its permission bits. The backup's path, or nullopt when
// unchanged or new.
std::optional<fs::path> write_if_changed(const fs::path& path, std::string_view content);

// Copies the file (permissions and modification time kept) to its backup
// place, replacing an older backup, and returns that place.
fs::path backup(const fs::path& path);

// The folder that holds the file, or that folder's parent when it is named
// ".korvane" (so files inside .korvane back up into the same store).
fs::path backup_root(const fs::path& path);

// The text without // and /* */ comments and without trailing commas before
// "}" or "]" (or at the end); strings are left as they are.
std::string strip_jsonc(std::string_view text);

// The JSON object the file holds, comments and trailing commas tolerated.
// Fails with InvalidArgument for a syntax error or "<path> must contain a
// JSON object".
Json read_json_config(const fs::path& path);

// The project's agent file: opencode.json when it exists, else
// opencode.jsonc when it exists, else opencode.json.
fs::path project_opencode_path(const fs::path& root);

// A new provider entry for one model: the first shape ("npm", "name",
// "options", "models") or, with `v2`, the second ("name", "package",
// "settings", "models"). `base_url` is the server's root without "/v1".
Json inference_provider(std::string_view model, std::string_view base_url, bool v2,
                        std::string_view backend = "lmstudio");
// The same for LM Studio.
Json lmstudio_provider(std::string_view model, std::string_view base_url, bool v2);

// What an agent-file merge did: the file and the backup of its old text.
struct AgentFileWrite {
  fs::path path;
  std::optional<fs::path> backup;
};

// Merges the backend's provider entry with the given model keys (not empty;
// in order) into the project's agent file, created under `root` with
// "$schema" when missing. `executable` is the configured agent; a stem of
// "opencode2" selects the "providers" shape, else "provider". Existing model
// entries and keys of the entry the writer does not manage are kept; every
// other top-level key and provider stays untouched. A .jsonc file keeps its
// name and is written back as plain JSON.
AgentFileWrite merge_opencode_models_config(const fs::path& root, std::string_view executable,
                                            const std::vector<std::string>& models, std::string_view base_url,
                                            std::string_view backend = "lmstudio");
// The same for one model.
AgentFileWrite merge_opencode_config(const fs::path& root, std::string_view executable, const std::string& model,
                                     std::string_view base_url, std::string_view backend = "lmstudio");

// The keys setup writes into korvane.toml.
struct SetupKeys {
  std::string base_url;
  std::string model;
  std::string lms_executable = "lms";
  std::string opencode_executable = "opencode";
  int max_agents = 8;
  std::string scheduler = records::word(records::kDefaultScheduler);
  std::string backend = "lmstudio";
  // The selected backend's own executable, written when it is not LM Studio.
  std::string backend_executable = "ollama";
};

// Writes [inference] backend; [<backend>] base_url, model and lms_executable
// (LM Studio) or executable (the others); [worker] provider, executable,
// max_agents, default_scheduler; [controller] enabled. The backend names a
// section, so one other than "lmstudio", "ollama", "llamacpp" or "vllm"
// fails with InvalidArgument "unsupported inference backend: <backend>", as
// it does for the next two writers.
std::optional<fs::path> merge_korvane_config(const fs::path& path, const SetupKeys& keys);

// Sets [inference] backend.
std::optional<fs::path> merge_inference_selection(const fs::path& path, std::string_view backend);

// Sets, or with nullopt removes, `model` in the [<backend>] section; writes
// nothing when removing from a section that does not exist.
std::optional<fs::path> merge_inference_model(const fs::path& path, std::string_view backend,
                                              const std::optional<std::string>& model);

// Adds command patterns (white space collapsed, blanks skipped) to
// [worker.command_security] approved_commands after the ones already there,
// without duplicates; writes nothing when the list does not change. A
// pattern "*" or "**" fails with ValidationError, as the loader would.
std::optional<fs::path> merge_approved_commands(const fs::path& path, const std::vector<std::string>& commands);

// Removes [fleet], [fleet.routing], [fleet.routing.reviewer] and every
// [[fleet.models]] wherever they stand and writes them anew at the end.
std::optional<fs::path> merge_fleet_config(const fs::path& path, const config::FleetConfig& fleet);

}  // namespace korvane::config_files
