/*
 * Feeds the doctor hand-built snapshots and fleet inventories and compares the checks that come
 * back, down to their wording. The snapshot tests start from healthy(), change a few fields and
 * run checks_from_snapshot, so a finding that differs from the passing list is due to the change.
 * The fleet tests describe what is configured and what is loaded separately and pass both to
 * fleet_checks, whose result has no stage order until sort_by_stage gives it one. Levels and
 * details are compared whole, but table remedies only by their beginning, so rewording a detail in
 * the doctor means changing it here too.
 */
#include "core/diagnostics/doctor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "core/config/config.hpp"
#include "core/diagnostics/system.hpp"
#include "core/fleet/topology_profile.hpp"
#include "core/support/errors.hpp"
#include "core/support/files.hpp"
#include "core/support/json.hpp"

namespace korvane::diagnostics {
namespace {

namespace fs = std::filesystem;

// Some expected details are built from this path, such as ROOT + "/.korvane/capacity.json". The
// tests that reach the fleet profile check use a temporary directory instead, because that check
// depends on a file below the root.
const fs::path ROOT = "/work/project";

// A reachable LM Studio on Linux with everything in place.
DiagnosticSnapshot healthy() {
  // The values set here reappear in the expected texts of the cases below, so a change to one of
  // them has to be followed there.
  DiagnosticSnapshot s;
  s.operating_system = "Linux 6.1.0";
  s.architecture = "x86_64";
  s.runtime_version = "C++ 202002";
  s.runtime_ready = true;
  s.git_executable = "/usr/bin/git";
  s.git_version = "git version 2.39.5";
  s.opencode_executable = "/home/u/.opencode/bin/opencode";
  s.opencode_version = "1.0.0";
  // The CLI is recorded twice, as LM Studio's own and as the configured backend's. A case that
  // stands for a missing CLI clears both executables. A case that only switches the backend keeps
  // these values, which is why "vLLM CLI" passes with the detail "lms 0.3".
  s.lms_executable = s.backend_executable = "/home/u/.lmstudio/bin/lms";
  s.lms_version = s.backend_version = "lms 0.3";
  s.server_reachable = s.native_api_usable = s.openai_api_usable = true;
  LocalModel model;
  model.key = "coder";
  model.loaded = model.inference_ready = true;
  model.instance_id = "coder-1";
  // Above the 32768 that the doctor asks for as a minimum, so the context check passes and its
  // detail is this number.
  model.context_length = 65536;
  // Shown as the backend ceiling in the "Concurrency management" detail, "(4)". Without it the
  // check still passes, but with a text that gives no number.
  model.parallel = 4;
  model.format = "gguf";
  s.models = {model};
  // The selected model is a second copy, not a reference into models. A case that changes one
  // leaves the other as it was, so a case about the model's state has to change whichever copy the
  // check reads, or both.
  s.selected_model = model;
  s.telemetry_usable = true;
  s.telemetry_source = "lms_ps";
  s.git_repository = s.capacity_profile = s.korvane_config = s.opencode_configured = true;
  return s;
}

// Returns the first check of that name, or nullptr when there is none. The pointer points into the
// caller's vector and is valid only while that vector lives; with a temporary, the result must be
// copied within the same expression.
const Check* find(const std::vector<Check>& checks, const std::string& name) {
  for (const auto& check : checks) {
    if (check.name == name) return &check;
  }
  return nullptr;
}

// Keeps the list's order, so comparing the result with a vector tests the order and the absence of
// extra checks as well as the names.
std::vector<std::string> names(const std::vector<Check>& checks) {
  std::vector<std::string> out;
  for (const auto& check : checks) out.push_back(check.name);
  return out;
}

// What a case demands of one check, looked up by its name. Level and detail must match whole; the
// remedy only has to begin with remedy_start, so a case can quote just enough of it to tell it
// from the others.
struct Expected {
  std::string name;
  std::string level;
  std::string detail;
  std::optional<std::string> remedy_start;  // nullopt: no remedy at all
};

// Checks in the list that are not expected are ignored; a case names those that must be missing
// separately. A failed ASSERT leaves only this function, so the remaining expectations of the same
// case are skipped while the caller goes on with its next case.
void expect_checks(const std::vector<Check>& checks, const std::vector<Expected>& expected) {
  for (const auto& want : expected) {
    SCOPED_TRACE(want.name);
    const Check* found = find(checks, want.name);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->level, want.level);
    EXPECT_EQ(found->detail, want.detail);
    // Both sides must agree on whether there is a remedy before the text is read: a passing check
    // that suddenly carries a remedy fails here, and the dereference below is reached only when
    // the remedy exists.
    ASSERT_EQ(found->remedy.has_value(), want.remedy_start.has_value()) << found->remedy.value_or("");
    if (want.remedy_start) {
      // A remedy shorter than the expected beginning does not throw, since substr stops at the end
      // of the text; it just compares unequal.
      EXPECT_EQ(found->remedy->substr(0, want.remedy_start->size()), *want.remedy_start);
    }
  }
}

// One row of the table: change is applied to a fresh healthy() snapshot, then expected is looked
// up in the resulting checks and the names in absent must not occur.
struct SnapshotCase {
  std::string title;
  std::function<void(DiagnosticSnapshot&)> change;
  std::vector<Expected> expected;
  // Defaults to empty so that rows without forbidden names can leave it out.
  std::vector<std::string> absent = {};
};

// Each row isolates one cause. Where two rows give the same level and detail, they differ in the
// remedy: "none leaded" style duplicates are told apart by whether a model is downloaded but not
// loaded, or not there at all.
TEST(DoctorChecks, MapsSnapshotsToLevelsDetailsAndRemedies) {
  const std::string root = ROOT.string();
  const std::vector<SnapshotCase> cases = {
      {"healthy",
       [](DiagnosticSnapshot&) {},
       {{"Core runtime", "PASS", "C++ 202002", std::nullopt},
        {"Git", "PASS", "git version 2.39.5", std::nullopt},
        {"lms CLI", "PASS", "lms 0.3", std::nullopt},
        {"LM Studio native API", "PASS", "reachable", std::nullopt},
        {"Loaded models", "PASS", "coder", std::nullopt},
        {"Selected model", "PASS", "coder (coder-1)", std::nullopt},
        {"Concurrency management", "PASS", "Korvane manages demand within the backend ceiling (4)", std::nullopt},
        {"Context length", "PASS", "65536", std::nullopt},
        {"Runtime / format", "PASS", "GGUF / llama.cpp-compatible", std::nullopt},
        {"OpenAI-compatible API", "PASS", "/v1/models usable", std::nullopt},
        {"OpenCode \u2192 LM Studio", "PASS", "project-local provider configured", std::nullopt},
        {"Git repository", "PASS", root, std::nullopt},
        {"Live LM Studio telemetry", "PASS", "lms ps --json pressure signals usable", std::nullopt},
        {"Capacity profile", "PASS", root + "/.korvane/capacity.json", std::nullopt}}},
      {"server down",
       [](DiagnosticSnapshot& s) {
         // With the server down, one failing server check stands in for the API, model and context
         // checks, which could only repeat the same cause. The names listed as absent hold the
         // doctor to that.
         s.server_reachable = s.native_api_usable = s.openai_api_usable = false;
         s.server_error = "LM Studio GET /api/v1/models failed: connection refused";
         s.models.clear();
         s.selected_model.reset();
       },
       {{"LM Studio server", "FAIL", "LM Studio GET /api/v1/models failed: connection refused",
         "Open LM Studio and start its local server (Developer -> Start Server)."}},
       {"LM Studio native API", "OpenAI-compatible API", "Loaded models", "Selected model", "Context length"}},
      {"server down without a message",
       [](DiagnosticSnapshot& s) { s.server_reachable = false; },
       {{"LM Studio server", "FAIL", "not reachable", "Open LM Studio"}}},
      {"server down with an empty message",
       [](DiagnosticSnapshot& s) {
         // An empty error text is treated like a missing one: both give "not reachable" instead of
         // a finding with a blank detail.
         s.server_reachable = false;
         s.server_error = "";
       },
       {{"LM Studio server", "FAIL", "not reachable", "Open LM Studio"}}},
      {"a model listed twice",
       [](DiagnosticSnapshot& s) { s.models.push_back(s.models.front()); },
       {{"Loaded models", "PASS", "coder", std::nullopt}}},
      {"reachable Ollama without models",
       [](DiagnosticSnapshot& s) {
         // Switching the backend changes names as well as remedies: the model list is called
         // "Available models" here and "Loaded models" for LM Studio. The old names are listed as
         // absent so that a check cannot appear under both.
         s.backend_kind = config::Backend::ollama;
         s.backend_display_name = "Ollama";
         // A missing CLI is only a warning while the server answers, so the native API check still
         // passes beside it.
         s.lms_executable = s.lms_version = s.backend_executable = s.backend_version = std::nullopt;
         s.models.clear();
         s.selected_model.reset();
         s.telemetry_usable = false;
         s.telemetry_source.reset();
       },
       {{"Ollama CLI", "WARN", "not found", "Install Ollama from https://ollama.com/download or ensure"},
        {"Ollama native API", "PASS", "reachable", std::nullopt},
        {"Available models", "FAIL", "none loaded", "No local Ollama model was found. Pull one with 'ollama pull"},
        {"Selected model", "FAIL", "no model is selected for this project",
         "Assign a model in Environment -> Model combinations. A run needs one; finishing setup does not."},
        {"OpenCode \u2192 Ollama", "PASS", "project-local provider configured", std::nullopt},
        {"Live Ollama telemetry", "WARN", "unavailable; controller will use a conservative fallback",
         "Ollama does not expose queue pressure"}},
       {"Loaded models", "lms CLI", "Context length"}},
      {"downloaded but not loaded",
       [](DiagnosticSnapshot& s) {
         // Both copies of the model have to change: the list decides "Loaded models" and the
         // selected copy decides "Selected model" and the checks after it. Changing one alone
         // would describe a model that is loaded and not loaded at once.
         for (auto* model : {&s.models[0], &*s.selected_model}) {
           model->loaded = model->inference_ready = false;
           model->instance_id.reset();
           model->context_length.reset();
           // With no loaded context length, the check falls back to the model's maximum, so the
           // detail becomes 131072 and the check passes although nothing is loaded.
           model->max_context_length = 131072;
           model->parallel.reset();
         }
       },
       {{"Loaded models", "FAIL", "none loaded",
         "Assign a model in Environment -> Model combinations and save; Korvane loads it with "
         "at least 32768 context."},
        {"Selected model", "FAIL", "coder (not loaded)",
         "korvane.toml names coder. Load it, or assign another model, in Environment -> Model combinations."},
        {"Concurrency management", "PASS", "Korvane will use the safe ceiling reported by the backend", std::nullopt},
        {"Context length", "PASS", "131072", std::nullopt}}},
      {"LM Studio without any model",
       [](DiagnosticSnapshot& s) {
         // The level and detail equal those of a model that is downloaded but not loaded, but the
         // remedy differs: there is nothing to assign yet, so it asks for a download first.
         s.models.clear();
         s.selected_model.reset();
       },
       {{"Loaded models", "FAIL", "none loaded", "No model is downloaded in LM Studio. Download one, then re-check."}}},
      {"ready model without an instance",
       [](DiagnosticSnapshot& s) {
         // inference_ready stays true, and that is what lets the check pass without an instance.
         // The detail then says "(available)" where an instance id would stand; with both flags
         // false the same check fails with "(not loaded)".
         s.selected_model->loaded = false;
         s.selected_model->instance_id.reset();
       },
       {{"Selected model", "PASS", "coder (available)", std::nullopt}}},
      {"small context, foreign format",
       [](DiagnosticSnapshot& s) {
         // Half of the required 32768, so the check warns rather than fails. The remedy for this
         // backend points to LM Studio's load settings, while the llama.cpp and vLLM rows expect a
         // restart with a larger context.
         s.selected_model->context_length = 16384;
         s.selected_model->format = "safetensors";
       },
       {{"Context length", "WARN",
         "16384 is too small for OpenCode's planner prompt; reload the model with at least 32768 (65536 recommended)",
         "In LM Studio open this model's load settings"},
        {"Runtime / format", "WARN", "safetensors; useful continuous parallel prediction support is not confirmed",
         "LM Studio documents continuous parallel requests"}}},
      {"unknown context and format, MLX upper case",
       [](DiagnosticSnapshot& s) {
         s.selected_model->context_length.reset();
         // A maximum of 0 counts as unknown, not as a context of no tokens. Otherwise the fallback
         // from the unset loaded length would report "0 is too small" instead of "unknown".
         s.selected_model->max_context_length = 0;
         // The format is matched without regard to case here: "MLX" is recognised and passes.
         s.selected_model->format = "MLX";
       },
       {{"Context length", "WARN", "unknown; 65536 recommended for OpenCode agents", "In LM Studio"},
        {"Runtime / format", "PASS", "MLX / Apple Silicon optimized", std::nullopt}}},
      {"other backend, no format",
       [](DiagnosticSnapshot& s) {
         s.backend_kind = config::Backend::vllm;
         s.backend_display_name = "vLLM";
         // An unset format is shown as "unknown" and gets the same warning as an unrecognised one
         // such as "safetensors".
         s.selected_model->format.reset();
       },
       {{"vLLM CLI", "PASS", "lms 0.3", std::nullopt},
        {"Runtime / format", "WARN", "unknown; useful continuous parallel prediction support is not confirmed",
         "vLLM did not report a recognized local model format."},
        {"vLLM native API", "PASS", "reachable", std::nullopt},
        {"Available models", "PASS", "coder", std::nullopt}}},
      // The remedies of llama.cpp and vLLM speak of their own servers.
      {"llama.cpp with a small context, foreign format and no telemetry",
       [](DiagnosticSnapshot& s) {
         // The snapshot is otherwise still the LM Studio one, so the server-specific wording
         // expected below has to come from backend_kind and the display name.
         s.backend_kind = config::Backend::llamacpp;
         s.backend_display_name = "llama.cpp";
         s.selected_model->context_length = 8192;
         s.selected_model->format = "safetensors";
         s.telemetry_usable = false;
       },
       {{"Context length", "WARN",
         "8192 is too small for OpenCode's planner prompt; reload the model with at least 32768 (65536 recommended)",
         "Restart llama-server with a context of at least 32768 (for example '-c 65536')."},
        {"Runtime / format", "WARN", "safetensors; useful continuous parallel prediction support is not confirmed",
         "llama.cpp did not report a recognized local model format."},
        {"Live llama.cpp telemetry", "WARN", "unavailable; controller will use a conservative fallback",
         "llama.cpp did not report queue pressure. Adaptive runs stay at the safe single-worker fallback."}}},
      {"vLLM with a small context and no telemetry",
       [](DiagnosticSnapshot& s) {
         // The same faults of context and telemetry as in the row above, with the flag vLLM uses
         // to set its context in the remedy.
         s.backend_kind = config::Backend::vllm;
         s.backend_display_name = "vLLM";
         s.selected_model->context_length = 8192;
         s.telemetry_usable = false;
       },
       {{"Context length", "WARN",
         "8192 is too small for OpenCode's planner prompt; reload the model with at least 32768 (65536 recommended)",
         "Restart vLLM with a context of at least 32768 (for example '--max-model-len 65536')."},
        {"Live vLLM telemetry", "WARN", "unavailable; controller will use a conservative fallback",
         "vLLM did not report queue pressure."}}},
      {"OpenAI-compatible list down",
       [](DiagnosticSnapshot& s) { s.openai_api_usable = false; },
       {{"OpenAI-compatible API", "FAIL", "unavailable",
         "OpenCode talks to LM Studio through /v1. The native API is up"}}},
      {"missing tools on Linux",
       [](DiagnosticSnapshot& s) {
         // Git and OpenCode fail when missing, but the CLI only warns. lms_version is left set,
         // and the detail still says "not found": the text follows backend_version, which is
         // cleared on the next line.
         s.git_executable = s.git_version = s.opencode_executable = s.opencode_version = std::nullopt;
         s.lms_executable = s.backend_executable = s.backend_version = std::nullopt;
         s.runtime_ready = false;
       },
       {{"Core runtime", "FAIL", "C++ 202002", "This core was built without C++20 support"},
        {"Git", "FAIL", "not found",
         "Workers commit inside isolated worktrees, so Git is required. Install Git using your system package manager "
         "or from https://git-scm.com/."},
        {"OpenCode", "FAIL", "not installed",
         "OpenCode is the local coding worker. Choose Install OpenCode; Korvane uses the official installer or npm, "
         "and asks first."},
        {"lms CLI", "WARN", "not found",
         "Download the official lms CLI (headless) via Safe Repairs, or install LM "
         "Studio Desktop from https://lmstudio.ai/download."}}},
      {"missing tools on macOS with LM Studio's application",
       [](DiagnosticSnapshot& s) {
         // The remedies depend on the system named at the start of this text: xcode-select for Git
         // and Homebrew for OpenCode, where Linux gets its own wording.
         s.operating_system = "Darwin 24.1.0";
         s.git_executable = s.git_version = s.opencode_executable = s.opencode_version = std::nullopt;
         s.lms_executable = s.backend_executable = s.backend_version = std::nullopt;
         // With the desktop application present, opening it once is enough to get the CLI, so the
         // remedy no longer offers a download as it does in the Linux row.
         s.lmstudio_desktop = "/Applications/LM Studio.app";
       },
       {{"Git", "FAIL", "not found",
         "Workers commit inside isolated worktrees, so Git is required. On macOS run "
         "'xcode-select --install'"},
        {"OpenCode", "FAIL", "not installed",
         "OpenCode is the local coding worker. Choose Install OpenCode; Korvane "
         "uses Homebrew or npm"},
        {"lms CLI", "WARN", "not found", "Open LM Studio once so it installs its bundled 'lms' CLI."}}},
      {"missing tools on Windows",
       [](DiagnosticSnapshot& s) {
         s.operating_system = "Windows 10";
         // Only the executables are cleared and the versions stay. The checks then fail while
         // their details still show "git version 2.39.5" and "1.0.0": the level follows the
         // executable, the detail follows the version.
         s.git_executable = s.opencode_executable = std::nullopt;
       },
       {{"Git", "FAIL", "git version 2.39.5",
         "Workers commit inside isolated worktrees, so Git is required. Install it using 'winget install Git.Git'"},
        {"OpenCode", "FAIL", "1.0.0",
         "OpenCode is the local coding worker. Choose Install OpenCode; Korvane uses "
         "winget, npm, choco, or scoop"}}},
      {"bare project folder, native telemetry",
       [](DiagnosticSnapshot& s) {
         // The four project flags fail or warn on their own: a missing provider, configuration or
         // repository fails, while a missing capacity profile only warns, because measuring it is
         // optional.
         s.git_repository = s.capacity_profile = s.korvane_config = s.opencode_configured = false;
         // Telemetry passes from either source, but the detail names which one is in use, so this
         // differs from the "lms ps --json" text of the healthy snapshot.
         s.telemetry_source = "native";
       },
       {{"OpenCode \u2192 LM Studio", "FAIL", "not configured for this project",
         "Choose Apply safe repairs. Korvane "
         "writes the provider"},
        {"Korvane configuration", "FAIL", "korvane.toml missing",
         "Choose Apply safe repairs to write korvane.toml into this project. It records the LM Studio endpoint"},
        {"Git repository", "FAIL", root + " is not a Git repository", "Every worker edits an isolated Git worktree"},
        {"Live LM Studio telemetry", "PASS",
         "native API model telemetry usable; active workers and request stats supplement it", std::nullopt},
        {"Capacity profile", "WARN", "not measured yet", "Optional. Run Quick Calibration once"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // Built anew for each row, so that one row's change cannot leak into the next.
    DiagnosticSnapshot snapshot = healthy();
    c.change(snapshot);
    const auto checks = checks_from_snapshot(snapshot, ROOT);
    expect_checks(checks, c.expected);
    for (const auto& name : c.absent) EXPECT_EQ(find(checks, name), nullptr) << name;
  }
}

// Without a model that the configuration names, a safe repair has nothing
// to write the agent's provider for; the remedy names what does.
TEST(DoctorChecks, TheAgentCheckNamesTheStepThatClearsIt) {
  DiagnosticSnapshot snapshot = healthy();
  snapshot.opencode_configured = false;
  const std::string repair = "Choose Apply safe repairs. Korvane writes the provider";
  const std::string combination =
      "No model is chosen yet, so Apply safe repairs cannot connect OpenCode. Save a model combination in Environment "
      "-> Model combinations; Korvane then writes its models into this project's opencode.json.";
  // The last argument alone separates the two calls. Level and detail stay the same, and just the
  // remedy moves from the repair to saving a model combination, since the repair would have no
  // model to write.
  expect_checks(checks_from_snapshot(snapshot, ROOT, true),
                {{"OpenCode \u2192 LM Studio", "FAIL", "not configured for this project", repair}});
  expect_checks(checks_from_snapshot(snapshot, ROOT, false),
                {{"OpenCode \u2192 LM Studio", "FAIL", "not configured for this project", combination}});
}

// What a pass reports as still required: what fails, LM Studio's CLI (a run
// needs it; the doctor only warns), and, for a project only, its own files.
TEST(DoctorChecks, UnmetRequirementsAreTheChecksThatKeepARunFromStarting) {
  const auto names = [](const std::vector<Check>& checks) {
    std::vector<std::string> out;
    for (const auto& check : checks) out.push_back(check.name);
    return out;
  };
  DiagnosticSnapshot snapshot = healthy();
  EXPECT_TRUE(unmet_requirements(snapshot, ROOT, true, true).empty());
  // Both copies of the CLI path are cleared. The doctor only warns about it, so its presence in
  // the result shows that unmet_requirements does more than filter for failures.
  snapshot.lms_executable = snapshot.backend_executable = std::nullopt;
  snapshot.korvane_config = snapshot.opencode_configured = snapshot.git_repository = false;
  // Gives a warning too, but one that does not keep a run from starting, so "Capacity profile"
  // must not appear in the lists below.
  snapshot.capacity_profile = false;
  EXPECT_EQ(names(unmet_requirements(snapshot, ROOT, true, true)),
            (std::vector<std::string>{"lms CLI", "OpenCode \u2192 LM Studio", "Korvane configuration", "Git repository"}));
  // With the project's files left out, the three project checks disappear and the machine's own
  // requirement remains.
  EXPECT_EQ(names(unmet_requirements(snapshot, ROOT, true, false)), std::vector<std::string>{"lms CLI"});
  const auto unmet = unmet_requirements(snapshot, ROOT, false, true);
  // Has to hold before index 1 is used. The order is the stage order, so the System check for the
  // CLI comes first and the agent's provider check second.
  ASSERT_EQ(unmet.size(), 4u);
  EXPECT_TRUE(unmet[1].remedy && unmet[1].remedy->starts_with("No model is chosen yet")) << *unmet[1].remedy;
}

TEST(DoctorChecks, UnreachableServerLeavesOneRuntimeCheckAndNoModelStage) {
  DiagnosticSnapshot snapshot = healthy();
  snapshot.server_reachable = false;
  auto checks = checks_from_snapshot(snapshot, ROOT);
  // nullopt says that discovery was not tried, which is different from a failure text: it adds no
  // discovery warning, and "Fleet support" is the check that ends up last.
  for (auto& check : fleet_checks(ROOT, config::Config{}, std::nullopt)) checks.push_back(check);
  checks = sort_by_stage(checks);
  int runtime = 0;
  for (const auto& check : checks) {
    runtime += check.stage == "Runtime";
    // The snapshot still holds its models here, so the Model stage is empty because the server is
    // unreachable and not because there is nothing to show.
    EXPECT_NE(check.stage, "Model") << check.name;
  }
  EXPECT_EQ(runtime, 1);
  // The fleet's checks were appended after the snapshot's and the sort is stable, so within the
  // Optional stage they stay behind them.
  EXPECT_EQ(checks.back().name, "Fleet support");
  EXPECT_EQ(checks.back().detail, "available; legacy single-model mode active");
}

// The loaded side of a fleet: what discovery would report. It is independent of the configuration,
// so a test can have an instance loaded that is not configured, and the reverse.
fleet::ModelInstance instance(std::string id, std::string model, std::string tier, std::vector<std::string> roles) {
  fleet::ModelInstance out;
  out.instance_id = std::move(id);
  out.model_key = std::move(model);
  out.capability_tier = std::move(tier);
  out.roles = std::move(roles);
  return out;
}

// The configured side of a fleet: what the user assigned, whether or not it is loaded.
config::FleetModelConfig fleet_model(std::string model, std::string tier, std::vector<std::string> roles) {
  config::FleetModelConfig out;
  // Copies the name before the next line moves the string away; in the other order the name would
  // be taken from a moved-from string.
  out.name = model;
  out.model = std::move(model);
  out.tier = std::move(tier);
  out.roles = std::move(roles);
  return out;
}

// The whole list for a reachable LM Studio with an enabled fleet comes in
// the order the setup screen groups it by.
TEST(DoctorChecks, FullListIsGroupedByStageInTheDocumentedOrder) {
  // An empty directory, so the fleet profile check finds no profile left by another test.
  files::TemporaryDirectory root;
  config::Config config;
  config.fleet.enabled = true;
  config.fleet.models = {fleet_model("big", "strong", {"planner", "worker"})};
  fleet::FleetInventory inventory;
  inventory.instances = {instance("big-1", "big", "strong", {"planner", "worker"})};
  auto checks = checks_from_snapshot(healthy(), root.path());
  for (auto& check : fleet_checks(root.path(), config, FleetDiscovery(inventory))) checks.push_back(check);
  // Compared in full, so a new check or a changed stage has to be entered here. The lines follow
  // the stages. The strong worker pool stands with the Model checks, while the fast pool comes
  // among the Optional ones, since routing can do without it.
  const std::vector<std::string> expected = {
      "Operating system", "CPU / architecture", "Core runtime", "Git", "OpenCode", "lms CLI",
      "LM Studio native API", "OpenAI-compatible API",
      "Loaded models", "Selected model", "Context length", "Runtime / format", "Planner model", "Reviewer model",
      "Strong worker pool",
      "OpenCode \u2192 LM Studio", "Korvane configuration", "Git repository",
      "Concurrency management", "Live LM Studio telemetry", "Capacity profile", "Fleet support", "Downloaded models",
      "Loaded instances", "Duplicate model instances", "Fast worker pool", "Fleet profile"};
  EXPECT_EQ(names(sort_by_stage(checks)), expected);
}

// The page decides on ids, so a check keeps its id whatever its name says
// of the backend, and the checks whose name depends on the backend say
// which one they are about.
TEST(DoctorChecks, EachCheckKeepsItsIdWhateverTheBackendCallsIt) {
  struct Case {
    config::Backend backend;
    bool reachable;
    std::vector<std::pair<CheckId, std::string>> about_backend;  // in list order
  };
  // Two backends are reachable and two are not, so both shapes of the list are covered: a
  // reachable server gives native_api and models, an unreachable one gives server instead of both.
  const std::vector<Case> cases = {
      {config::Backend::lmstudio, true,
       {{CheckId::backend_cli, "lms CLI"},
        {CheckId::native_api, "LM Studio native API"},
        {CheckId::models, "Loaded models"},
        {CheckId::opencode_provider, "OpenCode \u2192 LM Studio"},
        {CheckId::telemetry, "Live LM Studio telemetry"}}},
      {config::Backend::ollama, false,
       {{CheckId::backend_cli, "Ollama CLI"},
        {CheckId::server, "Ollama server"},
        {CheckId::opencode_provider, "OpenCode \u2192 Ollama"},
        {CheckId::telemetry, "Live Ollama telemetry"}}},
      {config::Backend::llamacpp, true,
       {{CheckId::backend_cli, "llama-server CLI"},
        {CheckId::native_api, "llama.cpp native API"},
        {CheckId::models, "Available models"},
        {CheckId::opencode_provider, "OpenCode \u2192 llama.cpp"},
        {CheckId::telemetry, "Live llama.cpp telemetry"}}},
      {config::Backend::vllm, false,
       {{CheckId::backend_cli, "vLLM CLI"},
        {CheckId::server, "vLLM server"},
        {CheckId::opencode_provider, "OpenCode \u2192 vLLM"},
        {CheckId::telemetry, "Live vLLM telemetry"}}},
  };
  const auto known = check_ids();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(config::to_string(c.backend)));
    DiagnosticSnapshot snapshot = healthy();
    snapshot.backend_kind = c.backend;
    // Taken from the backend's traits as the snapshot's display name. The CLI check need not use
    // it: llama.cpp's is called "llama-server CLI".
    snapshot.backend_display_name = std::string(config::traits(c.backend).display_name);
    snapshot.server_reachable = c.reachable;
    std::set<CheckId> seen;
    std::vector<std::pair<CheckId, std::string>> about;
    for (const Check& check : checks_from_snapshot(snapshot, ROOT)) {
      // insert reports false for an id already seen, so two checks in one list cannot share an id;
      // the page could not tell them apart.
      EXPECT_TRUE(seen.insert(check.id).second) << check.name << " shares its id";
      const Json sent = check.to_json();
      EXPECT_NE(std::find(known.begin(), known.end(), sent.at("id").get<std::string>()), known.end()) << check.name;
      if (!check.backend) {
        // A check that is not about a backend still sends the key, with null as its value, so a
        // reader can rely on it being there.
        EXPECT_TRUE(sent.at("backend").is_null()) << check.name;
        continue;
      }
      EXPECT_EQ(*check.backend, c.backend) << check.name;
      EXPECT_EQ(sent.at("backend"), std::string(config::to_string(c.backend))) << check.name;
      about.emplace_back(check.id, check.name);
    }
    // Sorted by stage: System, Runtime, Project, Optional.
    EXPECT_EQ(about, c.about_backend);
  }
}

// configured and loaded vary independently, because the level depends on both: loaded passes,
// assigned but not loaded warns, and a required role that nobody has fails.
struct FleetCase {
  std::string title;
  bool enabled;
  std::vector<config::FleetModelConfig> configured;
  std::vector<fleet::ModelInstance> loaded;
  std::vector<Expected> expected;
};

// Duplicates count the instances beyond the first of each model: two of "a" give 1 and three of
// "b" give 2, so 3 of the 5 loaded. A planner also serves as reviewer when no instance has that
// role, and the detail then says "(planner fallback)". The pools count loaded instances by tier,
// even those missing from the configuration.
TEST(DoctorFleetChecks, RolesPoolsAndCounts) {
  const std::vector<FleetCase> cases = {
      {"duplicates counted per model key",
       false,
       {},
       {instance("a-1", "a", "strong", {"worker"}), instance("a-2", "a", "strong", {"worker"}),
        instance("b-1", "b", "fast", {"worker"}), instance("b-2", "b", "fast", {"worker"}),
        instance("b-3", "b", "fast", {"worker"})},
       {{"Fleet support", "PASS", "available; legacy single-model mode active", std::nullopt},
        {"Loaded instances", "PASS", "5", std::nullopt},
        {"Duplicate model instances", "PASS", "3", std::nullopt}}},
      {"one instance plans and reviews",
       true,
       {fleet_model("big", "strong", {"planner", "reviewer"})},
       {instance("big-1", "big", "strong", {"planner", "reviewer"}), instance("small-1", "small", "fast", {"worker"})},
       {{"Fleet support", "PASS", "enabled", std::nullopt},
        {"Planner model", "PASS", "big-1", std::nullopt},
        {"Reviewer model", "PASS", "big-1 (planner fallback)", std::nullopt},
        {"Fast worker pool", "PASS", "1 loaded instance(s)", std::nullopt},
        {"Strong worker pool", "PASS", "1 loaded instance(s)", std::nullopt}}},
      {"own reviewer",
       true,
       {},
       {instance("p-1", "p", "strong", {"planner"}), instance("r-1", "r", "strong", {"reviewer"})},
       {{"Reviewer model", "PASS", "r-1", std::nullopt},
        {"Strong worker pool", "PASS", "2 loaded instance(s)", std::nullopt}}},
      {"assigned, nothing loaded",
       true,
       {fleet_model("big", "strong", {"planner"})},
       {},
       {{"Planner model", "WARN", "assigned but not loaded",
         "Open Environment -> Model combinations and save; LM Studio loads"},
        {"Reviewer model", "WARN", "assigned but not loaded",
         "Save in Environment -> Model combinations so the assigned reviewer"},
        {"Fast worker pool", "WARN", "not configured/loaded", "Routing falls back to the strong pool"},
        {"Strong worker pool", "WARN", "assigned but not loaded",
         "Save in Environment -> Model combinations so LM Studio loads"},
        {"Fleet profile", "WARN", "not measured yet", "Optional. Run Fleet calibration"}}},
      {"nothing assigned",
       true,
       {fleet_model("small", "fast", {"worker"})},
       {instance("small-1", "small", "fast", {"worker"})},
       {{"Planner model", "FAIL", "no model has the planner role",
         "Open Environment -> Model combinations and give one model"},
        {"Reviewer model", "FAIL", "no model has the reviewer or planner role", "Assign the reviewer role"},
        {"Strong worker pool", "FAIL", "not configured", "Fleet mode is on but no strong model is assigned."}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // A new directory for each case, so no profile exists and the "Fleet profile" check can expect
    // "not measured yet".
    files::TemporaryDirectory root;
    config::Config config;
    config.fleet.enabled = c.enabled;
    config.fleet.models = c.configured;
    fleet::FleetInventory inventory;
    inventory.instances = c.loaded;
    const auto checks = fleet_checks(root.path(), config, FleetDiscovery(inventory));
    expect_checks(checks, c.expected);
    // With the fleet off, the role checks are left out altogether rather than reported as passing.
    if (!c.enabled) {
      EXPECT_EQ(find(checks, "Planner model"), nullptr);
    }
  }
}

TEST(DoctorFleetChecks, DiscoveryFailureStopsTheFleetChecks) {
  // The variant holds text instead of an inventory, which stands for a discovery that was tried
  // and failed. The failure is a warning, and the checks that need an inventory are not made.
  const auto checks = fleet_checks(ROOT, config::Config{}, FleetDiscovery(std::string("LM Studio is down")));
  ASSERT_EQ(names(checks), (std::vector<std::string>{"Fleet support", "Fleet discovery"}));
  EXPECT_EQ(checks[1].level, "WARN");
  EXPECT_EQ(checks[1].detail, "LM Studio is down");
  EXPECT_EQ(checks[1].remedy,
            "Single-model runs are unaffected. Fleet routing stays off until discovery succeeds.");
  // Only the text up to the line break is kept, so a detail stays on one line. An empty text gives
  // the type's name without its namespace.
  EXPECT_EQ(discovery_failure_text(CoreError("first line\nsecond line")), "first line");
  EXPECT_EQ(discovery_failure_text(InvalidArgument("")), "InvalidArgument");
}

TEST(DoctorFleetChecks, FleetProfileIsCurrentOnlyWhenItMatchesTheDiscoveredFleet) {
  files::TemporaryDirectory root;
  config::Config config;
  config.fleet.enabled = true;
  fleet::FleetInventory inventory;
  inventory.instances = {instance("big-1", "big", "strong", {"planner"})};
  const fs::path file = root.path() / ".korvane" / "fleet.json";
  fs::create_directories(file.parent_path());
  // Captures by reference, so each call sees the inventory and the file as they are at that
  // moment. The check is copied out before the temporary list that find points into is destroyed.
  const auto profile_check = [&] { return *find(fleet_checks(root.path(), config, FleetDiscovery(inventory)), "Fleet profile"); };

  // The signature is computed from the same inventory that the check will see, so the two match;
  // nothing else in the profile is needed for it to count as current.
  files::atomic_write(file, Json{{"machine_signature", fleet::machine_signature(inventory)}}.dump());
  EXPECT_EQ(profile_check(),
            (Check{CheckId::fleet_profile, "PASS", "Fleet profile", "calibrated and current", "Optional", std::nullopt}));

  const Check stale{CheckId::fleet_profile, "WARN", "Fleet profile", "model/load configuration changed; recalibration recommended", "Optional",
                    "Run Fleet calibration in Environment -> Model combinations to measure the new topology."};
  // The file is untouched, but the signature of the discovered fleet now differs from the stored
  // one, so the profile becomes stale.
  inventory.instances.push_back(instance("other-1", "other", "fast", {"worker"}));
  EXPECT_EQ(profile_check(), stale);
  // A profile that cannot be parsed is reported like a stale one instead of throwing, since the
  // way out is the same: calibrate again.
  files::atomic_write(file, "{not json");
  EXPECT_EQ(profile_check(), stale);
}

TEST(DoctorChecks, SortKeepsOrderWithinAStageAndPutsUnknownStagesLast) {
  const auto made = [](std::string name, std::string stage) {
    // All the checks share one id on purpose: the sort looks at the stage, and the letters in the
    // names show where each one went.
    return Check{CheckId::git, "PASS", std::move(name), "", std::move(stage), {}};
  };
  const std::vector<Check> checks = {made("a", "Optional"), made("b", "Elsewhere"), made("c", "System"),
                                     made("d", "Optional"), made("e", "Runtime")};
  // "c" (System) and "e" (Runtime) come first, "a" stays before "d" because both are Optional and
  // arrived in that order, and "b" goes last because its stage is not in SETUP_STAGES.
  EXPECT_EQ(names(sort_by_stage(checks)), (std::vector<std::string>{"c", "e", "a", "d", "b"}));
  // The sort worked on a copy, so the first element is still "a". The dump fixes the order of the
  // keys and shows that an absent remedy or backend is sent as null, not dropped.
  EXPECT_EQ(checks[0].to_json().dump(),
            R"({"id":"git","level":"PASS","name":"a","detail":"","stage":"Optional","remedy":null,"backend":null})");
}

}  // namespace
}  // namespace korvane::diagnostics
