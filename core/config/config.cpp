#include "core/config/config.hpp"

#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <toml++/toml.h>

#include "core/support/errors.hpp"
#include "core/support/files.hpp"
#include "core/support/process.hpp"
#include "core/support/record.hpp"
#include "core/support/text.hpp"

namespace korvane::config {

namespace fs = std::filesystem;
using record::Reader;
using record::UnknownKeys;

namespace {

using Choices = std::initializer_list<std::string_view>;
const Choices kSchedulers = {"adaptive", "fixed", "naive"};
const Choices kTiers = {"fast", "strong"};
const Choices kRoutingTiers = {"strong", "fast", "auto"};
const Choices kReviewerTiers = {"strong", "fast"};
const Choices kRoles = {"planner", "worker", "reviewer"};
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

template <class N>
N integer(Reader& r, std::string_view key, N fallback, Bound minimum = {}, Bound maximum = {}) {
  const Json* value = r.raw(key);
  return value ? integer_at<N>(*value, r.path_of(key), minimum, maximum) : fallback;
}

template <class N>
std::optional<N> optional_integer(Reader& r, std::string_view key, Bound minimum = {}, Bound maximum = {}) {
  const Json* value = r.raw(key);
  if (!value || value->is_null()) return std::nullopt;
  return integer_at<N>(*value, r.path_of(key), minimum, maximum);
}

// Bounds are written as "not inside" so that NaN, which TOML allows, fails
// them instead of slipping past every comparison.
double real(Reader& r, std::string_view key, double fallback, std::optional<double> minimum = {},
            std::optional<double> maximum = {}) {
  const double number = r.optional<double>(key, fallback);
  const std::string path = r.path_of(key);
  if (minimum && !(number >= *minimum)) record::fail(path, "must be at least " + record::number_text(*minimum));
  if (maximum && !(number <= *maximum)) record::fail(path, "must be at most " + record::number_text(*maximum));
  return number;
}

std::string choice(Reader& r, std::string_view key, std::string fallback, Choices choices) {
  std::string value = r.optional<std::string>(key, std::move(fallback));
  record::check_choice(value, choices, r.path_of(key));
  return value;
}

std::vector<std::string> choice_list(Reader& r, std::string_view key, std::vector<std::string> fallback,
                                     Choices choices) {
  auto values = r.optional<std::vector<std::string>>(key, std::move(fallback));
  for (std::size_t i = 0; i < values.size(); ++i) {
    record::check_choice(values[i], choices, r.path_of(key) + "[" + std::to_string(i) + "]");
  }
  return values;
}

std::string required_text(Reader& r, std::string_view key) {
  std::string value = r.required<std::string>(key);
  record::check_min_length(value, 1, r.path_of(key));
  return value;
}

// "auto" is kept as std::nullopt.
std::optional<int> instance_count(Reader& r, std::string_view key) {
  const Json* value = r.raw(key);
  if (!value) return std::nullopt;
  if (value->is_string()) {
    if (value->get<std::string>() == "auto") return std::nullopt;
  } else if (value->is_number_integer()) {
    return integer_at<int>(*value, r.path_of(key), 1, {});
  }
  record::fail(r.path_of(key), "must be an integer of at least 1 or \"auto\"");
}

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

template <class T>
Json nullable(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// The keys every server section begins with, in their order.
template <class Section>
void read_server(Reader& r, Section& c) {
  c.base_url = r.optional<std::string>("base_url", c.base_url);
  c.model = r.optional<std::optional<std::string>>("model", std::nullopt);
  c.api_token = r.optional<std::optional<std::string>>("api_token", std::nullopt);
}

template <class Section>
Json server_json(const Section& c) {
  return Json{{"base_url", c.base_url}, {"model", nullable(c.model)}, {"api_token", nullable(c.api_token)}};
}

// Ollama, llama.cpp and vLLM: the server keys and the server's own program.
template <class Section>
Section read_managed_server(Reader& r) {
  Section c;
  read_server(r, c);
  c.executable = r.optional<std::string>("executable", c.executable);
  return c;
}

template <class Section>
Json managed_server_json(const Section& c) {
  Json json = server_json(c);
  json["executable"] = c.executable;
  return json;
}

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
  Reader r(value, path, UnknownKeys::ignore);
  InferenceConfig c;
  const std::string word = r.optional<std::string>("backend", std::string(to_string(c.backend)));
  const auto backend = parse_backend(word);
  if (!backend) {
    // The refusal lists the table's words, so a new backend needs no second list.
    std::string list;
    for (const BackendTraits& row : BACKENDS) list += (list.empty() ? "\"" : ", \"") + std::string(row.word) + "\"";
    record::fail(r.path_of("backend"), "must be one of " + list);
  }
  c.backend = *backend;
  r.finish();
  return c;
}

Json InferenceConfig::to_json() const { return Json{{"backend", std::string(to_string(backend))}}; }

LMStudioConfig LMStudioConfig::from_json(const Json& value, const std::string& path) {
  Reader r(value, path, UnknownKeys::ignore);
  LMStudioConfig c;
  read_server(r, c);
  c.lms_executable = r.optional<std::string>("lms_executable", c.lms_executable);
  c.telemetry_poll_seconds = real(r, "telemetry_poll_seconds", c.telemetry_poll_seconds, 0.25);
  r.finish();
  return c;
}

Json LMStudioConfig::to_json() const {
  Json json = server_json(*this);
  json["lms_executable"] = lms_executable;
  json["telemetry_poll_seconds"] = telemetry_poll_seconds;
  return json;
}

OllamaConfig OllamaConfig::from_json(const Json& value, const std::string& path) {
  Reader r(value, path, UnknownKeys::ignore);
  auto c = read_managed_server<OllamaConfig>(r);
  r.finish();
  return c;
}

Json OllamaConfig::to_json() const { return managed_server_json(*this); }

LlamaCppConfig LlamaCppConfig::from_json(const Json& value, const std::string& path) {
  Reader r(value, path, UnknownKeys::ignore);
  auto c = read_managed_server<LlamaCppConfig>(r);
  c.context_length = optional_integer<std::int64_t>(r, "context_length");
  r.finish();
  return c;
}

Json LlamaCppConfig::to_json() const {
  Json json = managed_server_json(*this);
  json["context_length"] = nullable(context_length);
  return json;
}

VLLMConfig VLLMConfig::from_json(const Json& value, const std::string& path) {
  Reader r(value, path, UnknownKeys::ignore);
  auto c = read_managed_server<VLLMConfig>(r);
  r.finish();
  return c;
}

Json VLLMConfig::to_json() const { return managed_server_json(*this); }

CommandSecurityConfig CommandSecurityConfig::from_json(const Json& value, const std::string& path) {
  Reader r(value, path, UnknownKeys::ignore);
  CommandSecurityConfig c;
  c.approved_commands = clean_approved_commands(r.optional<std::vector<std::string>>("approved_commands", {}));
  r.finish();
  return c;
}

Json CommandSecurityConfig::to_json() const { return Json{{"approved_commands", approved_commands}}; }

int WorkerConfig::planner_timeout() const {
  return planner_timeout_seconds ? *planner_timeout_seconds : std::max(timeout_seconds, 1800);
}

WorkerConfig WorkerConfig::from_json(const Json& value, const std::string& path) {
  Reader r(value, path, UnknownKeys::ignore);
  WorkerConfig c;
  c.provider = r.optional<std::string>("provider", c.provider);
  c.executable = r.optional<std::string>("executable", c.executable);
  c.max_agents = integer<int>(r, "max_agents", c.max_agents, 1);
  c.timeout_seconds = integer<int>(r, "timeout_seconds", c.timeout_seconds, 30, 7200);
  c.planner_timeout_seconds = optional_integer<int>(r, "planner_timeout_seconds", 60, 14400);
  c.default_scheduler = choice(r, "default_scheduler", c.default_scheduler, kSchedulers);
  c.command_security = r.optional<CommandSecurityConfig>("command_security", {});
  r.finish();
  return c;
}

Json WorkerConfig::to_json() const {
  return Json{{"provider", provider},
              {"executable", executable},
              {"max_agents", max_agents},
              {"timeout_seconds", timeout_seconds},
              {"planner_timeout_seconds", nullable(planner_timeout_seconds)},
              {"default_scheduler", default_scheduler},
              {"command_security", command_security.to_json()}};
}

ProjectConfig ProjectConfig::from_json(const Json& value, const std::string& path) {
  Reader r(value, path, UnknownKeys::ignore);
  ProjectConfig c;
  c.test_command = r.optional<std::vector<std::string>>("test_command", {});
  c.no_tests_is_failure = r.optional<bool>("no_tests_is_failure", c.no_tests_is_failure);
  r.finish();
  return c;
}

Json ProjectConfig::to_json() const {
  return Json{{"test_command", test_command}, {"no_tests_is_failure", no_tests_is_failure}};
}

ControllerConfig ControllerConfig::from_json(const Json& value, const std::string& path) {
  Reader r(value, path, UnknownKeys::ignore);
  ControllerConfig c;
  c.enabled = r.optional<bool>("enabled", c.enabled);
  c.decision_window_seconds = real(r, "decision_window_seconds", c.decision_window_seconds);
  c.cooldown_seconds = real(r, "cooldown_seconds", c.cooldown_seconds);
  c.pressure_samples = integer<int>(r, "pressure_samples", c.pressure_samples);
  c.healthy_samples = integer<int>(r, "healthy_samples", c.healthy_samples);
  c.ttft_degradation_ratio = real(r, "ttft_degradation_ratio", c.ttft_degradation_ratio);
  c.throughput_degradation_ratio = real(r, "throughput_degradation_ratio", c.throughput_degradation_ratio);
  r.finish();
  return c;
}

Json ControllerConfig::to_json() const {
  return Json{{"enabled", enabled},
              {"decision_window_seconds", decision_window_seconds},
              {"cooldown_seconds", cooldown_seconds},
              {"pressure_samples", pressure_samples},
              {"healthy_samples", healthy_samples},
              {"ttft_degradation_ratio", ttft_degradation_ratio},
              {"throughput_degradation_ratio", throughput_degradation_ratio}};
}

CalibrationConfig CalibrationConfig::from_json(const Json& value, const std::string& path) {
  Reader r(value, path, UnknownKeys::ignore);
  CalibrationConfig c;
  c.repetitions = integer<int>(r, "repetitions", c.repetitions, 1);
  if (const Json* levels = r.raw("concurrency")) {
    const std::string levels_path = r.path_of("concurrency");
    if (!levels->is_array()) record::fail(levels_path, "must be a list");
    c.concurrency.clear();
    for (std::size_t i = 0; i < levels->size(); ++i) {
      c.concurrency.push_back(integer_at<int>((*levels)[i], levels_path + "[" + std::to_string(i) + "]", {}, {}));
    }
  }
  c.seed = integer<std::int64_t>(r, "seed", c.seed);
  r.finish();
  return c;
}

Json CalibrationConfig::to_json() const {
  return Json{{"repetitions", repetitions}, {"concurrency", concurrency}, {"seed", seed}};
}

bool FleetModelConfig::has_role(std::string_view role) const {
  return std::find(roles.begin(), roles.end(), role) != roles.end();
}

FleetModelConfig FleetModelConfig::from_json(const Json& value, const std::string& path) {
  Reader r(value, path, UnknownKeys::ignore);
  FleetModelConfig c;
  c.name = required_text(r, "name");
  c.model = required_text(r, "model");
  c.tier = r.required<std::string>("tier");
  record::check_choice(c.tier, kTiers, r.path_of("tier"));
  c.roles = choice_list(r, "roles", c.roles, kRoles);
  c.instances = instance_count(r, "instances");
  c.context_length = optional_integer<int>(r, "context_length", 1);
  c.parallel_limit = optional_integer<int>(r, "parallel_limit", 1);
  r.finish();
  return c;
}

Json FleetModelConfig::to_json() const {
  return Json{{"name", name},
              {"model", model},
              {"tier", tier},
              {"roles", roles},
              {"instances", instances ? Json(*instances) : Json("auto")},
              {"context_length", nullable(context_length)},
              {"parallel_limit", nullable(parallel_limit)}};
}

ReviewerRoutingConfig ReviewerRoutingConfig::from_json(const Json& value, const std::string& path) {
  Reader r(value, path, UnknownKeys::ignore);
  ReviewerRoutingConfig c;
  c.enabled = r.optional<bool>("enabled", c.enabled);
  c.high_complexity = choice(r, "high_complexity", c.high_complexity, kReviewerTiers);
  c.medium_complexity = choice(r, "medium_complexity", c.medium_complexity, kReviewerTiers);
  c.low_complexity = choice(r, "low_complexity", c.low_complexity, kReviewerTiers);
  c.security_sensitive = choice(r, "security_sensitive", c.security_sensitive, kReviewerTiers);
  c.escalate_after_retry = r.optional<bool>("escalate_after_retry", c.escalate_after_retry);
  c.security_keywords = r.optional<std::vector<std::string>>("security_keywords", std::move(c.security_keywords));
  r.finish();
  return c;
}

Json ReviewerRoutingConfig::to_json() const {
  return Json{{"enabled", enabled},
              {"high_complexity", high_complexity},
              {"medium_complexity", medium_complexity},
              {"low_complexity", low_complexity},
              {"security_sensitive", security_sensitive},
              {"escalate_after_retry", escalate_after_retry},
              {"security_keywords", security_keywords}};
}

FleetRoutingConfig FleetRoutingConfig::from_json(const Json& value, const std::string& path) {
  Reader r(value, path, UnknownKeys::ignore);
  FleetRoutingConfig c;
  c.high_complexity = choice(r, "high_complexity", c.high_complexity, kRoutingTiers);
  c.low_complexity = choice(r, "low_complexity", c.low_complexity, kRoutingTiers);
  c.medium_complexity = choice(r, "medium_complexity", c.medium_complexity, kRoutingTiers);
  c.escalate_failed_fast_task = r.optional<bool>("escalate_failed_fast_task", c.escalate_failed_fast_task);
  c.reviewer = r.optional<ReviewerRoutingConfig>("reviewer", {});
  r.finish();
  return c;
}

Json FleetRoutingConfig::to_json() const {
  return Json{{"high_complexity", high_complexity},
              {"low_complexity", low_complexity},
              {"medium_complexity", medium_complexity},
              {"escalate_failed_fast_task", escalate_failed_fast_task},
              {"reviewer", reviewer.to_json()}};
}

const FleetModelConfig* FleetConfig::planner() const {
  for (const auto& entry : models) {
    if (entry.has_role("planner")) return &entry;
  }
  return nullptr;
}

const FleetModelConfig* FleetConfig::reviewer() const {
  for (const auto& entry : models) {
    if (entry.has_role("reviewer")) return &entry;
  }
  return planner();
}

FleetConfig FleetConfig::from_json(const Json& value, const std::string& path) {
  Reader r(value, path, UnknownKeys::ignore);
  FleetConfig c;
  c.enabled = r.optional<bool>("enabled", c.enabled);
  c.topology = choice(r, "topology", c.topology, kTopologies);
  c.max_loaded_instances = integer<int>(r, "max_loaded_instances", c.max_loaded_instances, 1);
  c.memory_headroom_fraction = real(r, "memory_headroom_fraction", c.memory_headroom_fraction, 0.05, 0.75);
  c.instance_ttl_seconds = integer<int>(r, "instance_ttl_seconds", c.instance_ttl_seconds, 60);
  c.minimum_residency_seconds = integer<int>(r, "minimum_residency_seconds", c.minimum_residency_seconds, 0);
  c.models = r.optional<std::vector<FleetModelConfig>>("models", {});
  c.routing = r.optional<FleetRoutingConfig>("routing", {});
  r.finish();
  return c;
}

Json FleetConfig::to_json() const {
  Json entries = Json::array();
  for (const auto& entry : models) entries.push_back(entry.to_json());
  return Json{{"enabled", enabled},
              {"topology", topology},
              {"max_loaded_instances", max_loaded_instances},
              {"memory_headroom_fraction", memory_headroom_fraction},
              {"instance_ttl_seconds", instance_ttl_seconds},
              {"minimum_residency_seconds", minimum_residency_seconds},
              {"models", std::move(entries)},
              {"routing", routing.to_json()}};
}

Config Config::from_json(const Json& value, const std::string& path) {
  if (!value.is_object()) record::fail(path.empty() ? "configuration" : path, "must be an object");
  Reader r(value, path, UnknownKeys::ignore);
  Config c;
  c.inference = r.optional<InferenceConfig>("inference", {});
  c.lmstudio = r.optional<LMStudioConfig>("lmstudio", {});
  c.ollama = r.optional<OllamaConfig>("ollama", {});
  c.llamacpp = r.optional<LlamaCppConfig>("llamacpp", {});
  c.vllm = r.optional<VLLMConfig>("vllm", {});
  c.worker = r.optional<WorkerConfig>("worker", {});
  c.project = r.optional<ProjectConfig>("project", {});
  c.controller = r.optional<ControllerConfig>("controller", {});
  c.calibration = r.optional<CalibrationConfig>("calibration", {});
  c.fleet = r.optional<FleetConfig>("fleet", {});
  r.finish();
  return c;
}

Json Config::to_json() const {
  return Json{{"inference", inference.to_json()},     {"lmstudio", lmstudio.to_json()},
              {"ollama", ollama.to_json()},           {"llamacpp", llamacpp.to_json()},
              {"vllm", vllm.to_json()},               {"worker", worker.to_json()},
              {"project", project.to_json()},         {"controller", controller.to_json()},
              {"calibration", calibration.to_json()}, {"fleet", fleet.to_json()}};
}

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
