#pragma once
// The provider configuration every coding-agent process receives, and the
// environment it travels in.
//
// The document never holds a token value: it refers to (or names) the
// backend's token variable, and `agent_environment` sets that variable in the
// child's environment alone when the token comes from korvane.toml, so the
// agent can send it while the document stays clean.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config/config.hpp"
#include "core/security/commands.hpp"
#include "core/support/json_fwd.hpp"

namespace korvane::agent {

// The variable that carries the configuration document to the agent.
inline constexpr std::string_view AGENT_CONFIG_VARIABLE = "OPENCODE_CONFIG_CONTENT";
// The provider id under which the agent sees the configured server.
inline constexpr std::string_view PROVIDER_ID = "korvane";

// The agent configuration for `model` (first in the catalogue), then each
// further destination not seen before. The second shape is used when the
// agent executable's stem is "opencode2". A coding worker's document also
// carries the command-security permission rules for the configuration's
// approved commands and the worker's `task`.
Json opencode_config(const config::Config& config, const std::string& model,
                     const std::optional<std::vector<std::string>>& selectable_models = std::nullopt,
                     bool secure_worker = false, const security::CommandContext& task = {});

// The changes to a copy of the core's environment that an agent process
// gets: the document as one JSON text in OPENCODE_CONFIG_CONTENT and, when
// the backend has a token, the token variable the document names.
std::vector<std::pair<std::string, std::optional<std::string>>> agent_environment(const config::Config& config,
                                                                                  const Json& document);

}  // namespace korvane::agent
