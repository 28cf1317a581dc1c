#include "core/config/config.hpp"

#include <array>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <toml++/toml.h>

#include "core/records/terms.hpp"
#include "core/support/errors.hpp"
#include "core/support/files.hpp"
#include "core/support/process.hpp"
#include "core/support/record.hpp"
#include "core/support/text.hpp"

namespace korvane::config {

namespace fs = std::filesystem;
using record::UnknownKeys;

namespace {

using Choices = std::initializer_list<std::string_view>;
using records::Tier;
constexpr auto& kSchedulers = records::kSchedulerNames;
constexpr auto& kTiers = records::kTierNames;
constexpr auto& kRoles = records::kRoleNames;
// Strongest first, as the settings are read.
constexpr std::array<std::string_view, 3> kRoutingTiers = {to_string(Tier::strong), to_string(Tier::fast),
                                                           records::kAnyTier};
constexpr std::array<std::string_view, 2> kReviewerTiers = {to_string(Tier::strong), to_string(Tier::fast)};
const Choices kTopologies = {"auto", "explicit"};

using Bound = std::optional<std::int64_t>;

// An integer member checked against its bounds and against the range of the
// field that stores it, so that a huge value is refused instead of wrapping.
template <class N>
N integer_at(const Json& value, const std::string& path, Bound minimum, Bound maximum) {
  if (!value.is_number_integer()) record::fail(path, "must be an integer");
  constexpr auto kWidest = std::numeric_limits<std::int64_t>::max();
  if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(kWidest)) {
    record::fail(path, "must be at most " + record::number_text(kWidest));
  }
  const auto number = value.get<std::int64_t>();
  record::check_range<std::int64_t>(number, minimum, maximum, path);
  record::check_range<std::int64_t>(number, std::numeric_limits<N>::min(), std::numeric_limits<N>::max(), path);
  return static_cast<N>(number);
}

// An integer field read through integer_at.
template <class N>
struct Integer {
  Bound minimum{};
  Bound maximum{};
  N read(const Json& value, const std::string& path) const { return integer_at<N>(value, path, minimum, maximum); }
};

// A real number within bounds. Bounds are written as "not inside" so that
// NaN, which TOML allows, fails them instead of slipping past every
// comparison.
struct Real {
  std::optional<double> minimum{};
  std::optional<double> maximum{};
  void check(const double& number, const std::string& path) const {
    if (minimum && !(number >= *minimum)) record::fail(path, "must be at least " + record::number_text(*minimum));
    if (maximum && !(number <= *maximum)) record::fail(path, "must be at most " + record::number_text(*maximum));
  }
};

// An instance count: at least 1, or "auto", kept as std::nullopt.
struct InstanceCount {
  std::optional<int> read(const Json& value, const std::string& path) const {
    if (value.is_string()) {
      if (value.get<std::string>() == "auto") return std::nullopt;
    } else if (value.is_number_integer()) {
      return integer_at<int>(value, path, 1, {});
    }
    record::fail(path, "must be an integer of at least 1 or \"auto\"");
  }
  Json write(const std::optional<int>& count) const { return count ? Json(*count) : Json("auto"); }
};

// The calibration's concurrency levels, each an integer.
struct Levels {
  std::vector<int> read(const Json& levels, const std::string& path) const {
    if (!levels.is_array()) record::fail(path, "must be a list");
    std::vector<int> out;
    for (std::size_t i = 0; i < levels.size(); ++i) {
      out.push_back(integer_at<int>(levels[i], path + "[" + std::to_string(i) + "]", {}, {}));
    }
    return out;
  }
};

// The backend, read and written as its word of the backends' table.
struct BackendWord {
  Backend read(const Json& value, const std::string& path) const {
    const auto backend = parse_backend(record::convert<std::string>(value, path));
    if (!backend) {
      // The refusal lists the table's words, so a new backend needs no second list.
      std::string list;
      for (const BackendTraits& row : BACKENDS) list += (list.empty() ? "\"" : ", \"") + std::string(row.word) + "\"";
      record::fail(path, "must be one of " + list);
    }
    return *backend;
  }
  Json write(Backend backend) const { return std::string(to_string(backend)); }
};

// Approvals are compared as written by people: surrounding blanks and repeats
// carry no meaning, and an entry matching everything would switch the
// command policy off.
std::vector<std::string> clean_approved_commands(const std::vector<std::string>& entries) {
  std::vector<std::string> cleaned;
  for (const auto& entry : entries) {
    std::string command = text::trim(entry);
    if (command.empty() || std::find(cleaned.begin(), cleaned.end(), command) != cleaned.end()) continue;
    cleaned.push_back(std::move(command));
  }
  for (const auto& command : cleaned) {
    if (command == "*" || command == "**") throw ValidationError("approved_commands cannot approve every command");
  }
  return cleaned;
}

// The approved commands, cleaned as they are read.
struct ApprovedCommands {
  void check(std::vector<std::string>& entries, const std::string&) const {
    entries = clean_approved_commands(entries);
  }
};

// A server section's model: `model = ""` names no model, so it reads as
// absent and the first ready model is used, as when the key is missing.
struct ModelName {
  std::optional<std::string> read(const Json& value, const std::string& path) const {
    auto model = record::convert<std::optional<std::string>>(value, path);
    if (model && model->empty()) model.reset();
    return model;
  }
};

// The keys of each section in their declared order; those every server
// section begins with come first.
template <class Io, class Section>
void server_fields(Io& io, Section& c) {
  io("base_url", c.base_url);
  io("model", c.model, ModelName{});
  io("api_token", c.api_token);
}

// Ollama, llama.cpp and vLLM: the server keys and the server's own program.
const auto managed_server_fields = [](auto& io, auto& c) {
  server_fields(io, c);
  io("executable", c.executable);
};

const auto inference_fields = [](auto& io, auto& c) { io("backend", c.backend, BackendWord{}); };

const auto lmstudio_fields = [](auto& io, auto& c) {
  server_fields(io, c);
  io("lms_executable", c.lms_executable);
  io("telemetry_poll_seconds", c.telemetry_poll_seconds, Real{.minimum = 0.25});
};

const auto llamacpp_fields = [](auto& io, auto& c) {
  managed_server_fields(io, c);
  io("context_length", c.context_length, Integer<std::int64_t>{});
};

const auto command_security_fields = [](auto& io, auto& c) {
  io("approved_commands", c.approved_commands, ApprovedCommands{});
};

const auto worker_fields = [](auto& io, auto& c) {
  io("provider", c.provider);
  io("executable", c.executable);
  io("max_agents", c.max_agents, Integer<int>{.minimum = 1});
  io("timeout_seconds", c.timeout_seconds, Integer<int>{.minimum = 30, .maximum = 7200});
  io("planner_timeout_seconds", c.planner_timeout_seconds, Integer<int>{.minimum = 60, .maximum = 14400});
  io("default_scheduler", c.default_scheduler, record::one_of(kSchedulers));
  io("command_security", c.command_security);
};

const auto project_fields = [](auto& io, auto& c) {
  io("test_command", c.test_command);
  io("no_tests_is_failure", c.no_tests_is_failure);
};

const auto controller_fields = [](auto& io, auto& c) {
  io("enabled", c.enabled);
  io("decision_window_seconds", c.decision_window_seconds);
  io("cooldown_seconds", c.cooldown_seconds);
  io("pressure_samples", c.pressure_samples, Integer<int>{});
  io("healthy_samples", c.healthy_samples, Integer<int>{});
  io("ttft_degradation_ratio", c.ttft_degradation_ratio);
  io("throughput_degradation_ratio", c.throughput_degradation_ratio);
};

const auto calibration_fields = [](auto& io, auto& c) {
  io("repetitions", c.repetitions, Integer<int>{.minimum = 1});
  io("concurrency", c.concurrency, Levels{});
  io("seed", c.seed, Integer<std::int64_t>{});
};

const auto fleet_model_fields = [](auto& io, auto& c) {
  io.required("name", c.name, record::not_empty);
  io.required("model", c.model, record::not_empty);
  io.required("tier", c.tier, record::one_of(kTiers));
  io("roles", c.roles, record::one_of(kRoles));
  io("instances", c.instances, InstanceCount{});
  io("context_length", c.context_length, Integer<int>{.minimum = 1});
  io("parallel_limit", c.parallel_limit, Integer<int>{.minimum = 1});
};

const auto reviewer_routing_fields = [](auto& io, auto& c) {
  io("enabled", c.enabled);
  io("high_complexity", c.high_complexity, record::one_of(kReviewerTiers));
  io("medium_complexity", c.medium_complexity, record::one_of(kReviewerTiers));
  io("low_complexity", c.low_complexity, record::one_of(kReviewerTiers));
  io("security_sensitive", c.security_sensitive, record::one_of(kReviewerTiers));
  io("escalate_after_retry", c.escalate_after_retry);
  io("security_keywords", c.security_keywords);
};

const auto fleet_routing_fields = [](auto& io, auto& c) {
  io("high_complexity", c.high_complexity, record::one_of(kRoutingTiers));
  io("low_complexity", c.low_complexity, record::one_of(kRoutingTiers));
  io("medium_complexity", c.medium_complexity, record::one_of(kRoutingTiers));
  io("escalate_failed_fast_task", c.escalate_failed_fast_task);
  io("reviewer", c.reviewer);
};

const auto fleet_fields = [](auto& io, auto& c) {
  io("enabled", c.enabled);
  io("topology", c.topology, record::one_of(kTopologies));
  io("max_loaded_instances", c.max_loaded_instances, Integer<int>{.minimum = 1});
  io("memory_headroom_fraction", c.memory_headroom_fraction, Real{.minimum = 0.05, .maximum = 0.75});
  io("instance_ttl_seconds", c.instance_ttl_seconds, Integer<int>{.minimum = 60});
  io("minimum_residency_seconds", c.minimum_residency_seconds, Integer<int>{.minimum = 0});
  io("models", c.models);
  io("routing", c.routing);
};

const auto config_fields = [](auto& io, auto& c) {
  io("inference", c.inference);
  io("lmstudio", c.lmstudio);
  io("ollama", c.ollama);
  io("llamacpp", c.llamacpp);
  io("vllm", c.vllm);
  io("worker", c.worker);
  io("project", c.project);
  io("controller", c.controller);
  io("calibration", c.calibration);
  io("fleet", c.fleet);
};

Json toml_to_json(const toml::node& node) {
  if (const auto* table = node.as_table()) {
    Json object = Json::object();
    for (const auto& [key, member] : *table) object[std::string(key.str())] = toml_to_json(member);
    return object;
  }
  if (const auto* array = node.as_array()) {
    Json list = Json::array();
    for (const auto& element : *array) list.push_back(toml_to_json(element));
    return list;
  }
  if (const auto* value = node.as_string()) return value->get();
  if (const auto* value = node.as_integer()) return value->get();
  if (const auto* value = node.as_floating_point()) return value->get();
  if (const auto* value = node.as_boolean()) return value->get();
  // Dates and times: JSON has no such type, and no field takes one, so they
  // must fail every field's type check rather than pass as text.
  return Json::binary({});
}

std::optional<std::string> environment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

void replace_when_not_empty(const char* name, std::string& field) {
  auto value = environment(name);
  if (value && !value->empty()) field = std::move(*value);
}

void apply_environment_overrides(Config& config) {
  // A token variable that is set wins even when empty: that is how a user
  // clears a token the file holds.
  const std::pair<Backend, std::optional<std::string>*> tokens[] = {
      {Backend::lmstudio, &config.lmstudio.api_token},
      {Backend::ollama, &config.ollama.api_token},
      {Backend::llamacpp, &config.llamacpp.api_token},
      {Backend::vllm, &config.vllm.api_token},
  };
  for (const auto& [backend, field] : tokens) {
    if (auto value = environment(std::string(traits(backend).token_variable))) *field = std::move(*value);
  }

  if (auto agent = environment("KORVANE_OPENCODE_EXECUTABLE")) {
    if (!agent->empty()) config.worker.executable = std::move(*agent);
  } else if (config.worker.executable == "opencode") {
    // Machines that only have the agent's second generation installed still
    // work with the default setting.
    const char* path = std::getenv("PATH");
    if (process::find_on_path("opencode", path).empty() && !process::find_on_path("opencode2", path).empty()) {
      config.worker.executable = "opencode2";
    }
  }

  replace_when_not_empty("KORVANE_LMS_EXECUTABLE", config.lmstudio.lms_executable);
  replace_when_not_empty("KORVANE_LMSTUDIO_BASE_URL", config.lmstudio.base_url);
  replace_when_not_empty("KORVANE_OLLAMA_BASE_URL", config.ollama.base_url);
  replace_when_not_empty("KORVANE_OLLAMA_EXECUTABLE", config.ollama.executable);
  replace_when_not_empty("KORVANE_LLAMACPP_BASE_URL", config.llamacpp.base_url);
  replace_when_not_empty("KORVANE_LLAMACPP_EXECUTABLE", config.llamacpp.executable);
  replace_when_not_empty("KORVANE_VLLM_BASE_URL", config.vllm.base_url);
  replace_when_not_empty("KORVANE_VLLM_EXECUTABLE", config.vllm.executable);
}

}  // namespace

std::vector<std::string> default_security_keywords() {
  return {"auth", "credential", "password", "secret", "token", "session", "cookie",
          "crypt", "hash", "signature", "certificate", "permission", "privilege", "sandbox",
          "subprocess", "shell", "eval", "deserial", "sql", "injection", "xss",
          "csrf", "cors", "sanitize", "escape"};
}

// ---------------------------------------------------------------- sections

InferenceConfig InferenceConfig::from_json(const Json& value, const std::string& path) {
  return record::read<InferenceConfig>(value, path, UnknownKeys::ignore, inference_fields);
}

Json InferenceConfig::to_json() const { return record::write(*this, inference_fields); }

LMStudioConfig LMStudioConfig::from_json(const Json& value, const std::string& path) {
  return record::read<LMStudioConfig>(value, path, UnknownKeys::ignore, lmstudio_fields);
}

Json LMStudioConfig::to_json() const { return record::write(*this, lmstudio_fields); }

OllamaConfig OllamaConfig::from_json(const Json& value, const std::string& path) {
  return record::read<OllamaConfig>(value, path, UnknownKeys::ignore, managed_server_fields);
}

Json OllamaConfig::to_json() const { return record::write(*this, managed_server_fields); }

LlamaCppConfig LlamaCppConfig::from_json(const Json& value, const std::string& path) {
  return record::read<LlamaCppConfig>(value, path, UnknownKeys::ignore, llamacpp_fields);
}

Json LlamaCppConfig::to_json() const { return record::write(*this, llamacpp_fields); }

VLLMConfig VLLMConfig::from_json(const Json& value, const std::string& path) {
  return record::read<VLLMConfig>(value, path, UnknownKeys::ignore, managed_server_fields);
}

Json VLLMConfig::to_json() const { return record::write(*this, managed_server_fields); }

CommandSecurityConfig CommandSecurityConfig::from_json(const Json& value, const std::string& path) {
  return record::read<CommandSecurityConfig>(value, path, UnknownKeys::ignore, command_security_fields);
}

Json CommandSecurityConfig::to_json() const { return record::write(*this, command_security_fields); }

int WorkerConfig::planner_timeout() const {
  return planner_timeout_seconds ? *planner_timeout_seconds : std::max(timeout_seconds, 1800);
}

WorkerConfig WorkerConfig::from_json(const Json& value, const std::string& path) {
  return record::read<WorkerConfig>(value, path, UnknownKeys::ignore, worker_fields);
}

Json WorkerConfig::to_json() const { return record::write(*this, worker_fields); }

ProjectConfig ProjectConfig::from_json(const Json& value, const std::string& path) {
  return record::read<ProjectConfig>(value, path, UnknownKeys::ignore, project_fields);
}

Json ProjectConfig::to_json() const { return record::write(*this, project_fields); }

ControllerConfig ControllerConfig::from_json(const Json& value, const std::string& path) {
  return record::read<ControllerConfig>(value, path, UnknownKeys::ignore, controller_fields);
}

Json ControllerConfig::to_json() const { return record::write(*this, controller_fields); }

CalibrationConfig CalibrationConfig::from_json(const Json& value, const std::string& path) {
  return record::read<CalibrationConfig>(value, path, UnknownKeys::ignore, calibration_fields);
}

Json CalibrationConfig::to_json() const { return record::write(*this, calibration_fields); }

bool FleetModelConfig::has_role(std::string_view role) const {
  return std::find(roles.begin(), roles.end(), role) != roles.end();
}

FleetModelConfig FleetModelConfig::from_json(const Json& value, const std::string& path) {
  return record::read<FleetModelConfig>(value, path, UnknownKeys::ignore, fleet_model_fields);
}

Json FleetModelConfig::to_json() const { return record::write(*this, fleet_model_fields); }

ReviewerRoutingConfig ReviewerRoutingConfig::from_json(const Json& value, const std::string& path) {
  return record::read<ReviewerRoutingConfig>(value, path, UnknownKeys::ignore, reviewer_routing_fields);
}

Json ReviewerRoutingConfig::to_json() const { return record::write(*this, reviewer_routing_fields); }

FleetRoutingConfig FleetRoutingConfig::from_json(const Json& value, const std::string& path) {
  return record::read<FleetRoutingConfig>(value, path, UnknownKeys::ignore, fleet_routing_fields);
}

Json FleetRoutingConfig::to_json() const { return record::write(*this, fleet_routing_fields); }

const FleetModelConfig* FleetConfig::planner() const {
  for (const auto& entry : models) {
    if (entry.has_role(to_string(records::Role::planner))) return &entry;
  }
  return nullptr;
}

const FleetModelConfig* FleetConfig::reviewer() const {
  for (const auto& entry : models) {
    if (entry.has_role(to_string(records::Role::reviewer))) return &entry;
  }
  return planner();
}

FleetConfig FleetConfig::from_json(const Json& value, const std::string& path) {
  return record::read<FleetConfig>(value, path, UnknownKeys::ignore, fleet_fields);
}

Json FleetConfig::to_json() const { return record::write(*this, fleet_fields); }

Config Config::from_json(const Json& value, const std::string& path) {
  if (!value.is_object()) record::fail(path.empty() ? "configuration" : path, "must be an object");
  return record::read<Config>(value, path, UnknownKeys::ignore, config_fields);
}

Json Config::to_json() const { return record::write(*this, config_fields); }

// ---------------------------------------------------------------- loading

Json parse_toml(std::string_view text, std::string_view source) {
  try {
    const toml::table document = toml::parse(text, source);
    return toml_to_json(document);
  } catch (const toml::parse_error& error) {
    const auto& begin = error.source().begin;
    throw InvalidArgument(std::string(source) + " is not valid TOML: " + std::string(error.description()) +
                          " (line " + std::to_string(begin.line) + ", column " + std::to_string(begin.column) +
                          ").");
  }
}

std::optional<fs::path> find_config(const fs::path& start) {
  std::error_code error;
  fs::path folder = fs::weakly_canonical(fs::absolute(start), error);
  if (error) folder = fs::absolute(start).lexically_normal();
  if (!folder.has_filename() && folder.has_relative_path()) folder = folder.parent_path();
  while (true) {
    fs::path candidate = folder / "korvane.toml";
    if (fs::is_regular_file(candidate, error)) return candidate;
    const fs::path parent = folder.parent_path();
    if (parent == folder || parent.empty()) return std::nullopt;
    folder = parent;
  }
}

Config load_config(const fs::path& root, const std::optional<fs::path>& explicit_file) {
  const std::optional<fs::path> file = explicit_file ? explicit_file : find_config(root);
  Json document = Json::object();
  std::error_code error;
  if (file && fs::is_regular_file(*file, error)) document = parse_toml(files::read_text(*file), file->string());
  Config config = Config::from_json(document);
  apply_environment_overrides(config);
  return config;
}

}  // namespace korvane::config
