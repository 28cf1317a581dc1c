#pragma once
// The machine-wide inference environment: a folder shaped like a project
// root inside the per-user state folder, holding the machine's backend
// choice, models, fleet and capacity profile. Opening a project copies its
// managed parts into the project's own files.

#include <filesystem>
#include <optional>
#include <vector>

#include "core/config/config.hpp"
#include "core/support/json.hpp"

namespace korvane::environment {

using Directory = std::optional<std::filesystem::path>;

// The "environment" folder of `directory` (the state folder by default),
// created with its parents on every call.
std::filesystem::path environment_root(const Directory& directory = std::nullopt);
std::filesystem::path environment_config_path(const Directory& directory = std::nullopt);
// The environment's korvane.toml (no search upward; defaults when missing).
config::Config load_environment(const Directory& directory = std::nullopt);
// Whether the environment's korvane.toml asks for agents to run
// unconfined ("worker.unconfined"). The only place that choice is read
// from: a project's own korvane.toml can be changed by an agent's work.
bool machine_unconfined(const Directory& directory = std::nullopt);
// True when the environment's korvane.toml exists and chooses something (a
// fleet model or a backend section's model).
bool is_configured(const Directory& directory = std::nullopt);

// Gives one project the environment's backend, section models, fleet (or
// `fleet`, a pinned combination's) and capacity profile. Returns the backup
// paths of replaced files and the profile's path when it was written or
// removed, in step order.
std::vector<std::filesystem::path> apply_to_project(const std::filesystem::path& root,
                                                    const std::optional<config::Config>& environment = std::nullopt,
                                                    const Directory& directory = std::nullopt,
                                                    const std::optional<config::FleetConfig>& fleet = std::nullopt,
                                                    const std::optional<std::optional<Json>>& capacity = std::nullopt);

// Seeds the environment from a project once (only while the environment has
// no korvane.toml and the project chooses something); the new environment,
// or nullopt when nothing was adopted.
std::optional<config::Config> adopt_from_project(const std::filesystem::path& root,
                                                 const Directory& directory = std::nullopt);

}  // namespace korvane::environment
