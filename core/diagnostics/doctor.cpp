/*
 * Turns what was learned about the machine, the inference server and the project into a list of
 * checks, each with a level, a stage and, where something is missing, a remedy. run_doctor
 * collects a snapshot, words it through checks_from_snapshot, adds the sandbox and fleet checks,
 * and sorts the whole by setup stage. live_checks fills only the server's part of a snapshot and
 * goes through the same builders, so both paths word a finding alike. unmet_requirements filters
 * the snapshot's checks down to those that still block. The builders keep no state of their own;
 * what they need arrives as arguments.
 */
#include "core/diagnostics/doctor.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <typeinfo>

#include "core/config/config.hpp"
#include "core/diagnostics/system.hpp"
#include "core/fleet/discovery.hpp"
#include "core/fleet/topology_profile.hpp"
#include "core/config/vendors.hpp"
#include "core/layout/layout.hpp"
#include "core/layout/state_directory.hpp"
#include "core/records/terms.hpp"
#include "core/sandbox/sandbox.hpp"
#include "core/support/async.hpp"
#include "core/support/errors.hpp"
#include "core/support/files.hpp"
#include "core/support/text.hpp"

namespace korvane::diagnostics {

using records::Role;
using records::Tier;

namespace {

namespace fs = std::filesystem;


// Levels travel as text: check() copies them into the result, and unmet_requirements later
// compares against these same constants, so a level spelled by hand elsewhere could slip through
// that filter.
constexpr std::string_view PASS = "PASS";
constexpr std::string_view WARN = "WARN";
constexpr std::string_view FAIL = "FAIL";

// Every check in this file is built here, directly or through verdict(). The backend is not among
// the arguments; about() adds it afterwards for the checks that concern one.
Check check(CheckId id, std::string_view level, std::string name, std::string detail, std::string_view stage,
            std::optional<std::string> remedy = std::nullopt) {
  return Check{id, std::string(level), std::move(name), std::move(detail), std::string(stage), std::move(remedy)};
}

// PASS without a remedy, or `failing` with it.
Check verdict(CheckId id, bool passed, std::string_view failing, std::string name, std::string detail,
              std::string_view stage, std::string remedy) {
  // The remedy is dropped on success, so callers may build its text without first asking whether
  // it will be needed. Since name and detail are moved, each branch must return at once.
  if (passed) return check(id, PASS, std::move(name), std::move(detail), stage);
  return check(id, failing, std::move(name), std::move(detail), stage, std::move(remedy));
}

// A check whose name depends on the snapshot's backend, marked as about it.
Check about(const DiagnosticSnapshot& s, Check found) {
  found.backend = s.backend_kind;
  return found;
}

// Separates only the systems whose installation advice differs; everything that is neither Windows
// nor macOS shares the general text.
enum class Os { windows, macos, other };

Os os_of(const DiagnosticSnapshot& snapshot) {
  // Only the start of the text is compared, so a version may follow the system's name: "Darwin 23"
  // gives macos. An empty or unfamiliar text ends as other.
  if (text::starts_with(snapshot.operating_system, "Windows")) return Os::windows;
  if (text::starts_with(snapshot.operating_system, "Darwin")) return Os::macos;
  return Os::other;
}

// The switch has no default and lets `other` fall out to the last return, so the general advice
// also serves as the function's final return.
std::string git_remedy(Os os) {
  std::string remedy = "Workers commit inside isolated worktrees, so Git is required. ";
  switch (os) {
    case Os::windows:
      return remedy + "Install it using 'winget install Git.Git', with Chocolatey, or from " +
             config::vendor_settings().git_windows_download_page + ".";
    case Os::macos:
      return remedy + "On macOS run 'xcode-select --install'; Setup can install it for you when Homebrew is present.";
    case Os::other:
      break;
  }
  return remedy + "Install Git using your system package manager or from " + config::vendor_settings().git_home_page +
         ".";
}

// Follows the shape of git_remedy: a shared first sentence, then the package managers that apply
// to the system.
std::string opencode_remedy(Os os) {
  std::string remedy = "OpenCode is the local coding worker. Choose Install OpenCode; ";
  switch (os) {
    case Os::windows:
      return remedy + "Korvane uses winget, npm, choco, or scoop on Windows, and asks first.";
    case Os::macos:
      return remedy + "Korvane uses Homebrew or npm, whichever this machine already has, and asks first.";
    case Os::other:
      break;
  }
  return remedy + "Korvane uses the official installer or npm, and asks first.";
}

// Whether the tool was found decides the level, and the version only fills the detail. A missing
// tool is a WARN because a server that is already running can be used without it;
// unmet_requirements makes an exception for LM Studio and counts it as blocking.
Check backend_tool_check(const DiagnosticSnapshot& s) {
  std::string name, remedy;
  switch (s.backend_kind) {
    case config::Backend::lmstudio:
      name = "lms CLI";
      // LM Studio has two ways to the same tool: with the desktop app present, opening it once is
      // enough, otherwise the tool or the app has to be downloaded first.
      remedy = s.lmstudio_desktop
                   ? "Open LM Studio once so it installs its bundled 'lms' CLI. Without it Korvane cannot "
                     "start the server for you or read live pressure signals."
                   : "Download the official lms CLI (headless) via Safe Repairs, or install LM Studio "
                     "Desktop from " +
                         config::vendor_settings().lmstudio_download_page + ".";
      break;
    case config::Backend::ollama:
      name = "Ollama CLI";
      remedy = "Install Ollama from " + config::vendor_settings().ollama_download_page +
               " or ensure its executable is on PATH. A separately running Ollama server can still be used.";
      break;
    case config::Backend::llamacpp:
      name = "llama-server CLI";
      remedy =
          "Install llama.cpp or ensure llama-server is on PATH. A running llama-server instance can still be used "
          "directly.";
      break;
    case config::Backend::vllm:
      name = "vLLM CLI";
      remedy = "Install vLLM (e.g. pip install vllm) or ensure vllm is on PATH.";
      break;
  }
  return about(s, verdict(CheckId::backend_cli, s.backend_executable.has_value(), WARN, name,
                          s.backend_version.value_or("not found"), "System", remedy));
}

// The text matters only when models_check finds no ready model, since verdict() drops it
// otherwise. LM Studio leaves the switch because its advice depends on whether models are listed
// at all.
std::string models_remedy(const DiagnosticSnapshot& s) {
  switch (s.backend_kind) {
    case config::Backend::ollama:
      return "No local Ollama model was found. Pull one with 'ollama pull <model>', then re-check.";
    case config::Backend::llamacpp:
      return "No llama.cpp model was found. Start llama-server with a GGUF model, then re-check.";
    case config::Backend::vllm:
      return "No vLLM model was found. Start vLLM with a model (e.g. 'vllm serve <model>'), then re-check.";
    case config::Backend::lmstudio:
      break;
  }
  // Reached with no ready model, a list that is not empty means that models are there but none is
  // loaded, so the advice is to assign one rather than to download one.
  if (!s.models.empty()) {
    return "Assign a model in Environment -> Model combinations and save; Korvane loads it with at least " +
           std::to_string(config::MINIMUM_AGENT_CONTEXT_LENGTH) + " context. A run needs one loaded, setup does not.";
  }
  return "No model is downloaded in " + s.backend_display_name + ". Download one, then re-check.";
}

// Each backend's own way to a larger context: the remedy names the server
// the user actually runs.
std::string context_remedy(config::Backend kind, const std::string& minimum, const std::string& recommended) {
  switch (kind) {
    case config::Backend::lmstudio:
      return "In LM Studio open this model's load settings and raise Context Length to at least " + minimum +
             ", then reload it.";
    case config::Backend::llamacpp:
      return "Restart llama-server with a context of at least " + minimum + " (for example '-c " + recommended +
             "').";
    case config::Backend::vllm:
      return "Restart vLLM with a context of at least " + minimum + " (for example '--max-model-len " + recommended +
             "').";
    case config::Backend::ollama:
      break;
  }
  return "Create or select an Ollama model configured with sufficient num_ctx; at least " + minimum + " is required.";
}

// checks_from_snapshot calls this for the backends other than LM Studio, whose own text it holds
// itself.
std::string telemetry_remedy(const DiagnosticSnapshot& s) {
  if (s.backend_kind == config::Backend::ollama) {
    return "Ollama does not expose queue pressure through its public API. Adaptive runs stay at the safe single-worker "
           "fallback.";
  }
  return s.backend_display_name + " did not report queue pressure. Adaptive runs stay at the safe single-worker "
                                  "fallback.";
}

// Shared by the doctor and the live look through server_check, so a server that is down gets the
// same advice in both places.
std::string server_remedy(config::Backend kind) {
  switch (kind) {
    case config::Backend::ollama:
      return "Start Ollama, usually with the desktop app or 'ollama serve', and confirm the configured URL is "
             "reachable.";
    case config::Backend::llamacpp:
      return "Start llama.cpp server (e.g. 'llama-server -m <model.gguf> --port 8080') and confirm the configured "
             "endpoint is reachable.";
    case config::Backend::vllm:
      return "Start vLLM server (e.g. 'vllm serve <model> --port 8000') and confirm the configured endpoint is "
             "reachable.";
    case config::Backend::lmstudio:
      break;
  }
  return "Open LM Studio and start its local server (Developer -> Start Server). Apply safe repairs can start it for "
         "you once the lms CLI is available.";
}

// The checks of a server that answers, and of one that does not, as both the
// doctor and the live look at the server word them.
Check native_api_check(const DiagnosticSnapshot& s, std::string detail) {
  // The caller passes the detail because it is the one thing that differs between the two users:
  // "reachable" from the doctor, with a live mark added from live_checks.
  return about(s, check(CheckId::native_api, PASS, s.backend_display_name + " native API", std::move(detail), "Runtime"));
}

Check server_check(const DiagnosticSnapshot& s) {
  // An error without text still says what is wrong.
  const bool told = s.server_error && !s.server_error->empty();
  return about(s, check(CheckId::server, FAIL, s.backend_display_name + " server",
                        told ? *s.server_error : "not reachable", "Runtime", server_remedy(s.backend_kind)));
}

// Passes as soon as one model is ready; models that are listed but not ready do not count. With
// ready entries a, b and a again, the detail reads "a, b", in the order of the list.
Check models_check(const DiagnosticSnapshot& s) {
  std::vector<std::string> ready;
  for (const auto& model : s.models) {
    // A model listed twice is one model.
    if (model.ready() && std::find(ready.begin(), ready.end(), model.key) == ready.end()) ready.push_back(model.key);
  }
  return about(s, verdict(CheckId::models, !ready.empty(), FAIL,
                          s.backend_kind == config::Backend::lmstudio ? "Loaded models" : "Available models",
                          ready.empty() ? "none loaded" : text::join(ready, ", "), "Model", models_remedy(s)));
}

// Has no about() mark, as its name is the same for every backend. No selection at all and a
// selected model that is not ready are both FAIL, but with different details and remedies.
Check selected_model_check(const DiagnosticSnapshot& s) {
  // This return has to come before the reference below is taken, since an empty optional must not
  // be dereferenced.
  if (!s.selected_model) {
    return check(CheckId::selected_model, FAIL, "Selected model", "no model is selected for this project", "Model",
                 "Assign a model in Environment -> Model combinations. A run needs one; finishing setup does not.");
  }
  const LocalModel& model = *s.selected_model;
  // An instance id is shown in preference to the plain state. The text does not decide the level:
  // that comes from ready() alone.
  const std::string state = model.instance_id ? *model.instance_id : model.ready() ? "available" : "not loaded";
  return verdict(
      CheckId::selected_model, model.ready(), FAIL, "Selected model", model.key + " (" + state + ")", "Model",
      "korvane.toml names " + model.key + ". Load it, or assign another model, in Environment -> Model combinations.");
}

// Adds the selected model's own check and, when there is a model, three more on its concurrency,
// context and format. Without one those three are absent from the list rather than failed, because
// there is nothing to read them from.
void add_selected_model_checks(const DiagnosticSnapshot& s, std::vector<Check>& out) {
  const bool lmstudio = s.backend_kind == config::Backend::lmstudio;
  out.push_back(selected_model_check(s));
  if (!s.selected_model) return;
  const LocalModel& model = *s.selected_model;

  // Passes with or without a reported limit; `parallel` changes only the wording, so there is no
  // remedy to give.
  out.push_back(check(CheckId::concurrency, PASS, "Concurrency management",
                      model.parallel ? "Korvane manages demand within the backend ceiling (" +
                                           std::to_string(*model.parallel) + ")"
                                     : "Korvane will use the safe ceiling reported by the backend",
                      "Optional"));

  const std::string minimum = std::to_string(config::MINIMUM_AGENT_CONTEXT_LENGTH);
  const std::string recommended = std::to_string(config::AGENT_CONTEXT_LENGTH);
  // The model's context_length comes first, then its maximum, then 0 for unknown. A context_length
  // that is present wins even when it is 0: with 0 and a maximum of 32768 the result is 0,
  // reported as unknown.
  const std::int64_t length = model.context_length.value_or(model.max_context_length.value_or(0));
  std::string context_detail;
  // Three cases: large enough shows the bare number, positive but too small says what is required,
  // and zero or less counts as unknown.
  if (length >= config::MINIMUM_AGENT_CONTEXT_LENGTH) {
    context_detail = std::to_string(length);
  } else if (length > 0) {
    context_detail = std::to_string(length) + " is too small for OpenCode's planner prompt; reload the model with at least " +
                     minimum + " (" + recommended + " recommended)";
  } else {
    context_detail = "unknown; " + recommended + " recommended for OpenCode agents";
  }
  // Uses the same threshold as the first case above, so level and detail cannot disagree; change
  // both together. An unknown length is therefore a WARN too.
  out.push_back(verdict(CheckId::context_length, length >= config::MINIMUM_AGENT_CONTEXT_LENGTH, WARN, "Context length", context_detail, "Model",
                        context_remedy(s.backend_kind, minimum, recommended)));

  // Lowered for the comparison only, so "GGUF" and "gguf" are the same format; an unrecognized
  // format is shown in its reported spelling.
  const std::string format = model.format ? text::lower_ascii(*model.format) : "";
  std::string format_detail;
  if (format == "gguf") {
    format_detail = "GGUF / llama.cpp-compatible";
  } else if (format == "mlx") {
    format_detail = "MLX / Apple Silicon optimized";
  } else {
    format_detail = (model.format ? *model.format : "unknown") +
                    "; useful continuous parallel prediction support is not confirmed";
  }
  // Tests the same two names as the branches above. A further recognized format needs its name
  // both there and here, or it would get a fitting detail and still a WARN.
  out.push_back(verdict(CheckId::runtime_format, format == "gguf" || format == "mlx", WARN, "Runtime / format", format_detail, "Model",
                        lmstudio ? "LM Studio documents continuous parallel requests for its GGUF engine. On another "
                                   "runtime Korvane cannot promise useful concurrency, so prefer a GGUF build of this "
                                   "model if you want more than one worker."
                                 : s.backend_display_name +
                                       " did not report a recognized local model format. Capacity will remain "
                                       "conservative."));
}

// The first instance carrying `role`, or nullptr.
const fleet::ModelInstance* with_role(const fleet::FleetInventory& inventory, std::string_view role) {
  // The result points into the caller's inventory, so it is valid only while that inventory lives
  // unchanged. When several instances carry the role, inventory order decides.
  for (const auto& instance : inventory.instances) {
    if (instance.has_role(role)) return &instance;
  }
  return nullptr;
}

// Looks at the configuration and not at what is loaded. That is what lets add_role_checks tell a
// role whose model is merely not loaded from a role nobody was given.
bool assigned_role(const config::Config& config, std::string_view role) {
  return std::any_of(config.fleet.models.begin(), config.fleet.models.end(),
                     [&](const config::FleetModelConfig& model) { return model.has_role(role); });
}

// Counts instances, not distinct models: one model loaded twice in a tier counts as 2.
std::size_t tier_count(const fleet::FleetInventory& inventory, std::string_view tier) {
  return static_cast<std::size_t>(std::count_if(inventory.instances.begin(), inventory.instances.end(),
                                                [&](const fleet::ModelInstance& i) { return i.capability_tier == tier; }));
}

// Whether fleet.json no longer describes the discovered fleet; a file that
// cannot be read or parsed counts as stale, so the user recalibrates.
bool fleet_profile_stale(const fs::path& path, const fleet::FleetInventory& inventory) {
  try {
    const auto profile = json::try_parse(files::read_text(path));
    // The order matters: `!profile` stops the expression before an unparsed profile is
    // dereferenced.
    return !profile || fleet::profile_is_stale(*profile, inventory);
  } catch (const std::exception&) {
    return true;
  }
}

// Planner, reviewer and strong pool are graded alike: loaded is PASS, assigned in the
// configuration but not loaded is WARN, neither is FAIL. The fast pool and the fleet profile are
// optional and go no lower than WARN. Called by fleet_checks only when fleet mode is on.
void add_role_checks(const fs::path& root, const config::Config& config, const fleet::FleetInventory& inventory,
                     std::vector<Check>& out) {
  const auto* planner = with_role(inventory, to_string(Role::planner));
  if (planner) {
    // The detail is the id of the instance that holds the role, not the key of its model.
    out.push_back(check(CheckId::planner_model, PASS, "Planner model", planner->instance_id, "Model"));
  } else if (assigned_role(config, to_string(Role::planner))) {
    out.push_back(
        check(CheckId::planner_model, WARN, "Planner model", "assigned but not loaded", "Model",
              "Open Environment -> Model combinations and save; LM Studio loads the assigned planner. A run needs it "
              "loaded, finishing setup does not."));
  } else {
    out.push_back(check(CheckId::planner_model, FAIL, "Planner model", "no model has the planner role", "Model",
                        "Open Environment -> Model combinations and give one model the planner role."));
  }

  const auto* reviewer = with_role(inventory, to_string(Role::reviewer));
  // The planner stands in before any level is chosen, so a loaded planner is enough for the
  // reviewer check to pass. If no planner is loaded either, the pointer stays null and the
  // configuration decides.
  if (!reviewer) reviewer = planner;
  if (reviewer) {
    out.push_back(check(CheckId::reviewer_model, PASS, "Reviewer model",
                        reviewer->instance_id + (reviewer == planner ? " (planner fallback)" : ""), "Model"));
  } else if (assigned_role(config, to_string(Role::reviewer)) || assigned_role(config, to_string(Role::planner))) {
    // An assigned planner is enough for this milder level, in line with the fallback above: once
    // loaded, it could serve as the reviewer.
    out.push_back(check(CheckId::reviewer_model, WARN, "Reviewer model", "assigned but not loaded", "Model",
                        "Save in Environment -> Model combinations so the assigned reviewer loads."));
  } else {
    out.push_back(
        check(CheckId::reviewer_model, FAIL, "Reviewer model", "no model has the reviewer or planner role", "Model",
              "Assign the reviewer role in Environment -> Model combinations. Without it no validated diff can be "
              "approved for merge."));
  }

  const std::size_t fast = tier_count(inventory, to_string(Tier::fast));
  // There is no "assigned but not loaded" case here: either way the work goes to the strong pool,
  // so the one WARN covers both.
  out.push_back(verdict(CheckId::fast_pool, fast > 0, WARN, "Fast worker pool",
                        fast > 0 ? std::to_string(fast) + " loaded instance(s)" : "not configured/loaded", "Optional",
                        "Routing falls back to the strong pool for every task, which is correct but slower on simple "
                        "work."));

  const std::size_t strong = tier_count(inventory, to_string(Tier::strong));
  // Needed only when nothing strong is loaded, to choose between WARN and FAIL. It compares the
  // tier in the configuration, as tier_count does for the loaded instances.
  const bool strong_assigned = std::any_of(config.fleet.models.begin(), config.fleet.models.end(),
                                           [](const config::FleetModelConfig& model) { return model.tier == to_string(Tier::strong); });
  if (strong > 0) {
    out.push_back(check(CheckId::strong_pool, PASS, "Strong worker pool", std::to_string(strong) + " loaded instance(s)", "Model"));
  } else if (strong_assigned) {
    out.push_back(
        check(CheckId::strong_pool, WARN, "Strong worker pool", "assigned but not loaded", "Model",
              "Save in Environment -> Model combinations so LM Studio loads the assigned strong model. A run needs it "
              "loaded, finishing setup does not."));
  } else {
    out.push_back(
        check(CheckId::strong_pool, FAIL, "Strong worker pool", "not configured", "Model",
              "Fleet mode is on but no strong model is assigned. Assign one in Environment -> Model combinations, or "
              "turn fleet mode off to use the single model."));
  }

  const fs::path profile = layout::fleet_file(root);
  // With an error code, exists() reports a failed lookup as false instead of throwing, so a path
  // that cannot be examined reads as "not measured yet".
  std::error_code error;
  if (!fs::exists(profile, error)) {
    out.push_back(check(CheckId::fleet_profile, WARN, "Fleet profile", "not measured yet", "Optional",
                        "Optional. Run Fleet calibration in Environment -> Model combinations after changing the "
                        "strong/fast topology."));
  } else {
    // Asked only once the file is known to exist, so a fleet that was never measured and one whose
    // measurement is outdated get different details.
    const bool stale = fleet_profile_stale(profile, inventory);
    out.push_back(verdict(CheckId::fleet_profile, !stale, WARN, "Fleet profile",
                          stale ? "model/load configuration changed; recalibration recommended" : "calibrated and current",
                          "Optional",
                          "Run Fleet calibration in Environment -> Model combinations to measure the new topology."));
  }
}

}  // namespace

// An absent remedy or backend is written as an explicit null, so each check carries the same keys
// and a reader need not test for missing ones.
Json Check::to_json() const {
  return Json{{"id", std::string(id_text(id))},
              {"level", level},
              {"name", name},
              {"detail", detail},
              {"stage", stage},
              {"remedy", remedy ? Json(*remedy) : Json(nullptr)},
              {"backend", backend ? Json(std::string(config::to_string(*backend))) : Json(nullptr)}};
}

// Gives one line fit for a check's detail: the first line of the trimmed message, or the bare name
// of the exception's type when the message is blank.
std::string discovery_failure_text(const std::exception& error) {
  const std::string message = text::trim(error.what());
  // Without a line break find() gives npos, and substr() then takes the whole message.
  // "refused\nwhile connecting" becomes "refused".
  if (!message.empty()) return message.substr(0, message.find('\n'));
  int status = 0;
  const char* mangled = typeid(error).name();
  // __cxa_demangle allocates its result with malloc, so the pointer must be released with free and
  // not delete. On failure it returns null and the mangled name is used below.
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && demangled ? demangled.get() : mangled;
  // Cuts everything up to the last "::", which is two characters long: "a::b::Failure" becomes
  // "Failure". A name without a scope stays whole.
  if (const auto colon = name.rfind("::"); colon != std::string::npos) name.erase(0, colon + 2);
  return name;
}

// Ranks a check by the position of its stage in SETUP_STAGES. A stage that is not listed gets the
// rank one past the end, so such checks come last instead of being lost.
std::vector<Check> sort_by_stage(std::vector<Check> checks) {
  const auto rank = [](const Check& c) {
    return static_cast<std::size_t>(std::find(SETUP_STAGES.begin(), SETUP_STAGES.end(), c.stage) - SETUP_STAGES.begin());
  };
  // The sort has to be stable: within a stage the checks keep the order in which they were added,
  // which is the order the builders chose.
  std::stable_sort(checks.begin(), checks.end(), [&](const Check& a, const Check& b) { return rank(a) < rank(b); });
  return checks;
}

// Words the whole snapshot without asking the machine or the server anything further.
// `model_named` affects only the remedy for the OpenCode provider; `root` appears only in details.
std::vector<Check> checks_from_snapshot(const DiagnosticSnapshot& s, const fs::path& root, bool model_named) {
  const std::string& b = s.backend_display_name;
  const bool lmstudio = s.backend_kind == config::Backend::lmstudio;
  const Os os = os_of(s);
  std::vector<Check> out;
  out.push_back(check(CheckId::operating_system, PASS, "Operating system", s.operating_system, "System"));
  out.push_back(check(CheckId::architecture, PASS, "CPU / architecture", s.architecture, "System"));
  out.push_back(verdict(CheckId::core_runtime, s.runtime_ready, FAIL, "Core runtime", s.runtime_version, "System",
                        "This core was built without C++20 support (C++ 202002 or newer is required). Reinstall "
                        "Korvane from its official download."));
  // As with the backend's tool, finding the executable decides the level, and the version is there
  // to be shown. Git and OpenCode are FAIL when missing, since workers cannot do without them.
  out.push_back(verdict(CheckId::git, s.git_executable.has_value(), FAIL, "Git", s.git_version.value_or("not found"), "System",
                        git_remedy(os)));
  out.push_back(verdict(CheckId::opencode, s.opencode_executable.has_value(), FAIL, "OpenCode", s.opencode_version.value_or("not installed"),
                        "System", opencode_remedy(os)));
  out.push_back(backend_tool_check(s));

  // A server that answers gets the checks on its API and models; one that does not gets the single
  // server check. The two sets never appear together, so a dead server is not reported again as
  // missing models.
  if (s.server_reachable) {
    out.push_back(native_api_check(s, "reachable"));
    out.push_back(models_check(s));
    add_selected_model_checks(s, out);
    // Separate from the native API check because a server can answer there and still not offer the
    // endpoint OpenCode uses.
    out.push_back(verdict(CheckId::openai_api, s.openai_api_usable, FAIL, "OpenAI-compatible API",
                          s.openai_api_usable ? "/v1/models usable" : "unavailable", "Runtime",
                          "OpenCode talks to " + b +
                              " through /v1. The native API is up but that endpoint is not answering; confirm the "
                              "configured endpoint."));
  } else {
    out.push_back(server_check(s));
  }

  // A safe repair writes the provider for the model the configuration
  // names, and never picks one itself: without one, saving a combination is
  // what names the models (and writes them into opencode.json).
  out.push_back(about(s, verdict(CheckId::opencode_provider, s.opencode_configured, FAIL, "OpenCode \u2192 " + b,
                        s.opencode_configured ? "project-local provider configured" : "not configured for this project",
                        "Project",
                        model_named ? "Choose Apply safe repairs. Korvane writes the provider into this project's "
                                      "opencode.json only; your global OpenCode configuration is not touched."
                                    : "No model is chosen yet, so Apply safe repairs cannot connect OpenCode. Save a "
                                      "model combination in Environment -> Model combinations; Korvane then writes its "
                                      "models into this project's opencode.json.")));
  // Belongs to the "Project" stage like the provider above and the repository below;
  // unmet_requirements leaves these three out when `project_files` is false.
  out.push_back(verdict(CheckId::korvane_config, s.korvane_config, FAIL, "Korvane configuration",
                        s.korvane_config ? "korvane.toml present" : "korvane.toml missing", "Project",
                        "Choose Apply safe repairs to write korvane.toml into this project. It records the " + b +
                            " endpoint, the selected model, and the worker limits."));
  // Every run needs a repository, so a folder that is none is required, not
  // optional, wherever the checks are shown.
  out.push_back(verdict(CheckId::git_repository, s.git_repository, FAIL, "Git repository",
                        s.git_repository ? root.string() : root.string() + " is not a Git repository", "Project",
                        "Every worker edits an isolated Git worktree, so this folder has to be a repository. Korvane can "
                        "initialize it and make the first commit for you."));
  // The unusable case is tested first, so telemetry_source is consulted only for telemetry that
  // works: "lms_ps" names the command as the source, and any other value is worded as the native
  // API.
  out.push_back(about(s, verdict(CheckId::telemetry, s.telemetry_usable, WARN, "Live " + b + " telemetry",
                        !s.telemetry_usable ? "unavailable; controller will use a conservative fallback"
                        : s.telemetry_source == "lms_ps"
                            ? "lms ps --json pressure signals usable"
                            : "native API model telemetry usable; active workers and request stats supplement it",
                        "Optional",
                        lmstudio ? "Runs still work. With the lms CLI available the controller reads live queue pressure "
                                   "instead of inferring it, so its targets react sooner."
                                 : telemetry_remedy(s))));
  // When the profile exists the detail is its path, otherwise it says that nothing was measured.
  // It is a WARN because runs work without it, from a conservative target.
  out.push_back(verdict(CheckId::capacity_profile, s.capacity_profile, WARN, "Capacity profile",
                        s.capacity_profile ? layout::capacity_file(root).string() : "not measured yet",
                        "Optional",
                        "Optional. Run Quick Calibration once after changing the model or the machine; until then "
                        "Korvane starts from a conservative target."));
  // The checks were added by topic, so a "Runtime" check may stand before a "Model" one or after
  // it; sorting here gives each caller the stage order.
  return sort_by_stage(std::move(out));
}

// Returns two things that belong together: the fresh checks and the ids of the doctor's checks
// they stand in for. Whoever merges them has to drop the replaced ids before adding the new
// checks, or old and new findings would stand side by side.
LiveChecks live_checks(const config::Config& config, const std::vector<inference::Model>& models,
                       const std::optional<std::string>& error) {
  // The part of a snapshot the server's model list gives, as collect() makes it.
  DiagnosticSnapshot s;
  s.backend_kind = config.inference.backend;
  s.backend_display_name = std::string(config::traits(s.backend_kind).display_name);
  // Tests whether an error is present, not whether it has text: an empty message still means the
  // server did not answer.
  s.server_reachable = s.native_api_usable = !error;
  s.server_error = error;
  s.models = from_api_models(models);
  // Has to follow the line that fills s.models, because the selection is made from that list.
  s.selected_model = select_local_model(s.models, named_model(config));
  LiveChecks live;
  // The replaced ids can outnumber the fresh checks on purpose. When the server answers, `server`
  // is replaced and nothing is added for it, which clears an earlier report that it was down.
  live.replaces = live_replaced_checks(s.server_reachable);
  if (!s.server_reachable) {
    live.checks.push_back(server_check(s));
  } else {
    // Only what the model list can tell is refreshed. Context length and format are not rebuilt
    // here, and live_replaced_checks keeps the doctor's findings on them while the server answers.
    live.checks.push_back(native_api_check(s, "reachable \u00b7 live check"));
    live.checks.push_back(models_check(s));
    live.checks.push_back(selected_model_check(s));
  }
  return live;
}

Json LiveChecks::checks_json() const {
  // Starts as an array, so an empty list is sent as [] and not as null; replaces_json does the
  // same.
  Json out = Json::array();
  for (const Check& found : checks) out.push_back(found.to_json());
  return out;
}

Json LiveChecks::replaces_json() const {
  Json out = Json::array();
  // Ids go out as text from the shared table, the same form that Check::to_json writes, so the two
  // can be matched.
  for (const CheckId id : replaces) out.push_back(std::string(id_text(id)));
  return out;
}

// Keeps the failed checks of the snapshot, in stage order, plus a missing LM Studio tool. Sandbox
// and fleet checks are not considered, because they are not part of checks_from_snapshot.
std::vector<Check> unmet_requirements(const DiagnosticSnapshot& s, const fs::path& root, bool model_named,
                                      bool project_files) {
  std::vector<Check> unmet;
  for (auto& found : checks_from_snapshot(s, root, model_named)) {
    // The tool's check is only a WARN, so it needs its own test: missing under LM Studio it counts
    // as unmet, missing under Ollama it does not.
    const bool lms = found.id == CheckId::backend_cli && found.backend == config::Backend::lmstudio && found.level != PASS;
    // The project condition applies to both kinds. With `project_files` false a missing
    // korvane.toml is passed over, while a missing Git, in the "System" stage, is still returned.
    if ((found.level == FAIL || lms) && (project_files || found.stage != "Project")) unmet.push_back(std::move(found));
  }
  return unmet;
}

// `discovery` has three states: empty when it was not tried, a text when it failed, and an
// inventory when it succeeded. Each adds to the first check: nothing, one WARN, or the counts.
std::vector<Check> fleet_checks(const fs::path& root, const config::Config& config,
                                const std::optional<FleetDiscovery>& discovery) {
  std::vector<Check> out;
  out.push_back(check(CheckId::fleet_support, PASS, "Fleet support",
                      config.fleet.enabled ? "enabled" : "available; legacy single-model mode active", "Optional"));
  // Not trying is no failure, so no discovery check is made; the server check already tells why.
  if (!discovery) return out;
  if (const auto* error = std::get_if<std::string>(&*discovery)) {
    out.push_back(check(CheckId::fleet_discovery, WARN, "Fleet discovery", *error, "Optional",
                        "Single-model runs are unaffected. Fleet routing stays off until discovery succeeds."));
    return out;
  }
  // The text alternative has returned above, so the inventory is what remains and std::get does
  // not throw.
  const auto& inventory = std::get<fleet::FleetInventory>(*discovery);
  std::map<std::string, std::size_t> per_model;
  for (const auto& instance : inventory.instances) ++per_model[instance.model_key];
  std::size_t duplicates = 0;
  // Each model's first instance is no duplicate: three instances of a and one of b give 2 + 0 = 2.
  // A key enters the map only by being counted, so count is at least 1 and the unsigned
  // subtraction cannot wrap.
  for (const auto& [key, count] : per_model) duplicates += count - 1;
  out.push_back(check(CheckId::downloaded_models, PASS, "Downloaded models", std::to_string(inventory.downloaded.size()), "Optional"));
  out.push_back(check(CheckId::loaded_instances, PASS, "Loaded instances", std::to_string(inventory.instances.size()), "Optional"));
  // Duplicates are reported as a plain number at PASS, like the two counts above; having some is
  // not treated as a problem.
  out.push_back(check(CheckId::duplicate_instances, PASS, "Duplicate model instances", std::to_string(duplicates), "Optional"));
  // In single-model mode roles and tiers are not used, so their absence must not show up as
  // failures.
  if (config.fleet.enabled) add_role_checks(root, config, inventory, out);
  return out;
}

// Grades three situations: switched off by configuration is WARN, ready is PASS, and wanted but
// not ready is FAIL.
Task<Check> sandbox_check(bool unconfined) {
  // Answers before the sandbox is examined, so with confinement switched off its readiness does
  // not matter.
  if (unconfined) {
    co_return check(CheckId::agent_sandbox, WARN, "Agent sandbox",
                    "off: worker.unconfined is set, so agents and their commands run with your full access", "System",
                    "Remove unconfined = true from " + layout::machine_configuration_file().string() +
                        " to confine each agent to its worktree again.");
  }
  const sandbox::Readiness ready = co_await sandbox::readiness();
  if (ready.ready) co_return check(CheckId::agent_sandbox, PASS, "Agent sandbox", ready.mechanism + " confines each agent to its worktree", "System");
  // The remedy refers to a file, so the path is added here to tell the user which one is meant.
  co_return check(CheckId::agent_sandbox, FAIL, "Agent sandbox", ready.problem, "System",
                  ready.remedy + " That file is " + layout::machine_configuration_file().string() + ".");
}

// Root and config are taken by value so that the coroutine holds its own copies; references could
// dangle when it resumes after a co_await.
Task<std::vector<Check>> run_doctor(fs::path root, config::Config config) {
  const SystemDiagnostics diagnostics(root, config);
  const DiagnosticSnapshot snapshot = co_await diagnostics.collect();
  std::vector<Check> checks = checks_from_snapshot(snapshot, root, named_model(config).has_value());
  // Appended at the end although it belongs to the "System" stage; the final sort moves it to its
  // place.
  checks.push_back(co_await sandbox_check(config.worker.unconfined));
  std::optional<FleetDiscovery> discovery;
  // Discovery needs the server. When it is not reachable, `discovery` stays empty and fleet_checks
  // returns the support check alone.
  if (snapshot.server_reachable) {
    try {
      discovery = co_await fleet::discover_fleet(root, config);
    } catch (const std::exception& error) {
      // Has to come before the error is turned into text, so that a cancelled run leaves the
      // doctor instead of being shown as a failed discovery. Other errors become a WARN and the
      // remaining checks are still returned.
      rethrow_cancellation();
      discovery = discovery_failure_text(error);
    }
  }
  for (auto& found : fleet_checks(root, config, discovery)) checks.push_back(std::move(found));
  // A second sort is needed because the sandbox and fleet checks were added behind a list that was
  // already in order.
  co_return sort_by_stage(std::move(checks));
}

}  // namespace korvane::diagnostics
