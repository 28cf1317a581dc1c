/*
 * Builds the JSON configuration an agent process receives and the environment changes that carry
 * it. opencode_config chooses one of two document shapes from the executable's stem, fills the
 * provider section from the inference connection and, for a secure worker, adds the permission
 * rules. agent_environment then serialises the finished document and works out the connection a
 * second time. Both calls therefore need the same `config`, or the token variable named in the
 * document may differ from the one that is set.
 */
#include "core/agent/configuration.hpp"

#include "core/inference/backend.hpp"
#include "core/security/commands.hpp"
#include "core/config_files/configuration.hpp"
#include "core/support/tools.hpp"

namespace korvane::agent {
namespace {

// Compares the stem alone, so a folder or an .exe suffix makes no difference:
// "/opt/bin/opencode2.exe" selects the second shape.
bool second_shape(const config::Config& config) {
  return tools::executable_stem(config.worker.executable) == "opencode2";
}

// Keys keep their insertion order, which puts `model` first. For "b" with a, b, c, a the result is
// b, a, c.
Json catalogue(const std::string& model, const std::optional<std::vector<std::string>>& selectable_models) {
  Json models = Json::object();
  models[model] = Json{{"name", model}};
  if (selectable_models) {
    for (const auto& other : *selectable_models) {
      if (!models.contains(other)) models[other] = Json{{"name", other}};
    }
  }
  return models;
}

}  // namespace

Json opencode_config(const config::Config& config, const std::string& model,
                     const std::optional<std::vector<std::string>>& selectable_models, bool secure_worker,
                     const security::CommandContext& task) {
  const inference::BackendConnection connection = inference::inference_connection(config);
  const bool v2 = second_shape(config);
  Json document = Json::object();
  // The value the agent file writer puts into opencode.json.
  document["$schema"] = config_files::AGENT_CONFIG_SCHEMA;
  Json provider = Json::object();
  if (!v2) {
    provider["npm"] = "@ai-sdk/openai-compatible";
    provider["name"] = connection.display_name;
    Json options = Json{{"baseURL", connection.openai_base_url}};
    // A named variable takes precedence: the document then holds only a reference such as
    // "{env:LM_API_TOKEN}", and the fallback key is written only when no variable is named.
    if (connection.api_token_environment) {
      options["apiKey"] = "{env:" + *connection.api_token_environment + "}";
    } else if (connection.fallback_api_key) {
      options["apiKey"] = *connection.fallback_api_key;
    }
    provider["options"] = std::move(options);
    provider["models"] = catalogue(model, selectable_models);
    document["provider"] = Json{{PROVIDER_ID, std::move(provider)}};
  } else {
    provider["package"] = "@opencode-ai/ai/providers/openai-compatible";
    provider["name"] = connection.display_name;
    Json settings = Json{{"baseURL", connection.openai_base_url}};
    if (connection.fallback_api_key) settings["apiKey"] = *connection.fallback_api_key;
    provider["settings"] = std::move(settings);
    provider["models"] = catalogue(model, selectable_models);
    // This shape lists the variable's name beside the settings rather than as a reference inside
    // them.
    if (connection.api_token_environment) provider["env"] = Json::array({*connection.api_token_environment});
    document["providers"] = Json{{PROVIDER_ID, std::move(provider)}};
  }
  if (secure_worker) {
    // `v2` must be the value that chose the provider shape, because the rules also differ in form:
    // an entry "permission" in the first, "permissions" in the second.
    const Json permissions =
        security::command_permission_config(config.worker.command_security.approved_commands, v2, task);
    for (auto it = permissions.begin(); it != permissions.end(); ++it) document[it.key()] = it.value();
  }
  return document;
}

std::vector<std::pair<std::string, std::optional<std::string>>> agent_environment(const config::Config& config,
                                                                                  const Json& document) {
  std::vector<std::pair<std::string, std::optional<std::string>>> changes;
  std::string name(AGENT_CONFIG_VARIABLE);
  // The document is the first entry in every case; the token, if there is one, follows it.
  changes.emplace_back(std::move(name), json::spaced(document));
  // A token from korvane.toml reaches the agent through the variable the
  // document names, set for this child only; a token that came from the
  // core's environment is passed on unchanged the same way.
  const inference::BackendConnection connection = inference::inference_connection(config);
  // Both the variable's name and a value are needed. With either missing, the child gets the
  // document alone.
  if (connection.api_token_environment && connection.api_token) {
    changes.emplace_back(*connection.api_token_environment, *connection.api_token);
  }
  return changes;
}

}  // namespace korvane::agent
