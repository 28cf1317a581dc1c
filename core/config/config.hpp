#pragma once
// The typed model of korvane.toml and its loading.
//
// Every section reads itself from a JSON tree (`from_json`) and writes itself
// back in its keys' declared order (`to_json`). The file is TOML, converted
// to JSON before validation, so the same checks serve JSON payloads (a
// FleetConfig sent by the interface, a stored model combination). Undeclared
// sections and keys are ignored; a value of the wrong type, outside its
// choices or outside its bounds is a ValidationError naming the key's path,
// e.g. "worker.timeout_seconds" or "fleet.models[0].instances".
//
// Choice fields are plain text holding one of their choices (listed beside
// each field). A loaded Config is an ordinary value: callers adjust fields in
// memory before passing it on.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/backend.hpp"
#include "core/records/terms.hpp"
#include "core/support/json_fwd.hpp"

namespace korvane::config {

// Context length requested for instances that serve coding agents.
inline constexpr int AGENT_CONTEXT_LENGTH = 65536;
// The smallest loaded context length the doctor accepts for the selected model.
inline constexpr int MINIMUM_AGENT_CONTEXT_LENGTH = 32768;

// The 25 words that mark a task as security sensitive, in their order.
std::vector<std::string> default_security_keywords();

struct InferenceConfig {
  Backend backend = Backend::lmstudio;  // written and read as its word (config/backend.hpp)

  static InferenceConfig from_json(const Json& value, const std::string& path = "inference");
  Json to_json() const;
  bool operator==(const InferenceConfig&) const = default;
};

struct LMStudioConfig {
  std::string base_url = default_base_url(Backend::lmstudio);
  std::optional<std::string> model;
  std::optional<std::string> api_token;  // the backend's token_variable replaces it
  std::string lms_executable = "lms";
  double telemetry_poll_seconds = 1.5;  // at least 0.25

  static LMStudioConfig from_json(const Json& value, const std::string& path = "lmstudio");
  Json to_json() const;
  bool operator==(const LMStudioConfig&) const = default;
};

struct OllamaConfig {
  std::string base_url = default_base_url(Backend::ollama);
  std::optional<std::string> model;
  std::optional<std::string> api_token;  // the backend's token_variable replaces it
  std::string executable = "ollama";

  static OllamaConfig from_json(const Json& value, const std::string& path = "ollama");
  Json to_json() const;
  bool operator==(const OllamaConfig&) const = default;
};

struct LlamaCppConfig {
  std::string base_url = default_base_url(Backend::llamacpp);
  std::optional<std::string> model;
  std::optional<std::string> api_token;  // the backend's token_variable replaces it
  std::string executable = "llama-server";
  std::optional<std::int64_t> context_length;  // reported only

  static LlamaCppConfig from_json(const Json& value, const std::string& path = "llamacpp");
  Json to_json() const;
  bool operator==(const LlamaCppConfig&) const = default;
};

struct VLLMConfig {
  std::string base_url = default_base_url(Backend::vllm);
  std::optional<std::string> model;
  std::optional<std::string> api_token;  // the backend's token_variable replaces it
  std::string executable = "vllm";

  static VLLMConfig from_json(const Json& value, const std::string& path = "vllm");
  Json to_json() const;
  bool operator==(const VLLMConfig&) const = default;
};

struct CommandSecurityConfig {
  // Trimmed, without empty entries or duplicates (first occurrence kept);
  // never "*" or "**".
  std::vector<std::string> approved_commands;

  static CommandSecurityConfig from_json(const Json& value, const std::string& path = "worker.command_security");
  Json to_json() const;
  bool operator==(const CommandSecurityConfig&) const = default;
};

struct WorkerConfig {
  std::string provider = "opencode";
  std::string executable = "opencode";  // a stem of "opencode2" selects the agent's second configuration shape
  int max_agents = 8;                   // at least 1
  int timeout_seconds = 900;            // 30 to 7200
  std::optional<int> planner_timeout_seconds;  // 60 to 14400 when given
  std::string default_scheduler = records::word(records::kDefaultScheduler);  // a records::SchedulerMode
  CommandSecurityConfig command_security;
  // Runs agents, validators and the core's git in a task's worktree without
  // their sandbox. Never read from a project's file, which an agent's change
  // could write, nor sent or stored with the rest: only the machine-wide
  // korvane.toml's "worker.unconfined" sets it (environment::machine_unconfined).
  bool unconfined = false;

  // Seconds one planning attempt may take: planner_timeout_seconds when set,
  // else the larger of timeout_seconds and 1800.
  int planner_timeout() const;

  static WorkerConfig from_json(const Json& value, const std::string& path = "worker");
  Json to_json() const;
  bool operator==(const WorkerConfig&) const = default;
};

struct ProjectConfig {
  std::vector<std::string> test_command;  // empty: detect it from the project
  bool no_tests_is_failure = false;

  static ProjectConfig from_json(const Json& value, const std::string& path = "project");
  Json to_json() const;
  bool operator==(const ProjectConfig&) const = default;
};

struct ControllerConfig {
  bool enabled = true;
  double decision_window_seconds = 10.0;
  double cooldown_seconds = 10.0;
  int pressure_samples = 3;
  int healthy_samples = 3;
  double ttft_degradation_ratio = 1.5;
  double throughput_degradation_ratio = 0.7;

  static ControllerConfig from_json(const Json& value, const std::string& path = "controller");
  Json to_json() const;
  bool operator==(const ControllerConfig&) const = default;
};

struct CalibrationConfig {
  int repetitions = 3;  // at least 1
  std::vector<int> concurrency = {1, 2, 4, 8};
  std::int64_t seed = 2026;

  static CalibrationConfig from_json(const Json& value, const std::string& path = "calibration");
  Json to_json() const;
  bool operator==(const CalibrationConfig&) const = default;
};

struct FleetModelConfig {
  std::string name;   // required, not empty
  std::string model;  // required, not empty
  std::string tier;   // required: a records::Tier
  std::vector<std::string> roles = records::words({records::Role::worker});  // each a records::Role
  std::optional<int> instances;       // at least 1; std::nullopt is "auto"
  std::optional<int> context_length;  // at least 1
  std::optional<int> parallel_limit;  // at least 1

  bool has_role(std::string_view role) const;

  static FleetModelConfig from_json(const Json& value, const std::string& path);
  Json to_json() const;
  bool operator==(const FleetModelConfig&) const = default;
};

struct ReviewerRoutingConfig {
  bool enabled = true;
  // Each a records::Tier.
  std::string high_complexity = records::word(records::Tier::strong);
  std::string medium_complexity = records::word(records::Tier::strong);
  std::string low_complexity = records::word(records::Tier::fast);
  std::string security_sensitive = records::word(records::Tier::strong);
  bool escalate_after_retry = true;
  std::vector<std::string> security_keywords = default_security_keywords();

  static ReviewerRoutingConfig from_json(const Json& value, const std::string& path = "fleet.routing.reviewer");
  Json to_json() const;
  bool operator==(const ReviewerRoutingConfig&) const = default;
};

struct FleetRoutingConfig {
  // Each a records::Tier or records::kAnyTier.
  std::string high_complexity = records::word(records::Tier::strong);
  std::string low_complexity = records::word(records::Tier::fast);
  std::string medium_complexity = std::string(records::kAnyTier);
  bool escalate_failed_fast_task = true;
  ReviewerRoutingConfig reviewer;

  static FleetRoutingConfig from_json(const Json& value, const std::string& path = "fleet.routing");
  Json to_json() const;
  bool operator==(const FleetRoutingConfig&) const = default;
};

struct FleetConfig {
  bool enabled = false;
  std::string topology = "auto";  // "auto", "explicit"
  int max_loaded_instances = 3;   // at least 1
  double memory_headroom_fraction = 0.2;  // 0.05 to 0.75
  int instance_ttl_seconds = 3600;        // at least 60
  int minimum_residency_seconds = 300;    // at least 0
  std::vector<FleetModelConfig> models;
  FleetRoutingConfig routing;

  // The first entry whose roles include "planner", else nullptr.
  const FleetModelConfig* planner() const;
  // The first entry whose roles include "reviewer", else planner().
  const FleetModelConfig* reviewer() const;

  static FleetConfig from_json(const Json& value, const std::string& path = "fleet");
  Json to_json() const;
  bool operator==(const FleetConfig&) const = default;
};

struct Config {
  InferenceConfig inference;
  LMStudioConfig lmstudio;
  OllamaConfig ollama;
  LlamaCppConfig llamacpp;
  VLLMConfig vllm;
  WorkerConfig worker;
  ProjectConfig project;
  ControllerConfig controller;
  CalibrationConfig calibration;
  FleetConfig fleet;

  // `value` is the whole document; its section keys are the paths' roots.
  static Config from_json(const Json& value, const std::string& path = "");
  // Every section in order, tokens included (leave them out before sending).
  Json to_json() const;
  bool operator==(const Config&) const = default;
};

// Parses TOML text into a JSON tree (tables become objects, arrays of tables
// arrays of objects). Dates and times become values no field accepts. A
// document that is not valid TOML fails with InvalidArgument carrying the
// reader's message and position; `source` names the document in it.
Json parse_toml(std::string_view text, std::string_view source);

// The path of the nearest korvane.toml that is a regular file, looking in
// `start` (made absolute, links resolved) and then each parent folder.
std::optional<std::filesystem::path> find_config(const std::filesystem::path& start);

// Reads the configuration for `root`: `explicit_file` when given (a missing
// file gives the defaults; it is not searched for), else find_config(root).
// Then applies the environment overrides, which are not validated again:
// each backend's token_variable (config/backend.hpp) replaces its token
// whenever set, even to empty text;
// KORVANE_OPENCODE_EXECUTABLE replaces worker.executable when not empty, and
// only while it is unset does "opencode" become "opencode2" when the PATH has
// the latter but not the former; the other KORVANE_* variables (tools and
// base addresses) replace their keys when not empty. Fails with
// InvalidArgument (not TOML), ValidationError (bad value) or the file
// system's error (unreadable file).
Config load_config(const std::filesystem::path& root,
                   const std::optional<std::filesystem::path>& explicit_file = std::nullopt);

}  // namespace korvane::config
