/*
 * Exercises a project's local setup end to end and collects the outcome of each check as a step.
 * One coroutine walks the checks in order and leaves early when a basic one fails; a diagnosis
 * snapshot supplies the facts for the first ones, and the model that answers the direct request is
 * handed on to the fixture run. During that run, status callbacks update the observed peak and the
 * early-start flag, which are judged once the orchestrator has finished. Judging must come before
 * the final test, which reads whether every task merged.
 */
#include "core/smoke/smoke.hpp"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "core/backends/backends.hpp"
#include "core/config/backend.hpp"
#include "core/diagnostics/doctor.hpp"
#include "core/git/checkout.hpp"
#include "core/git/repository.hpp"
#include "core/sandbox/sandbox.hpp"
#include "core/git/worktrees.hpp"
#include "core/inference/backend.hpp"
#include "core/records/status.hpp"
#include "core/setup/manager.hpp"
#include "core/runtime/orchestrator.hpp"
#include "core/config_files/configuration.hpp"
#include "core/setup/setup_log.hpp"
#include "core/support/errors.hpp"
#include "core/support/files.hpp"
#include "core/support/text.hpp"
#include "core/validation/validation.hpp"

namespace korvane::smoke {

namespace fs = std::filesystem;
using records::TaskStatus;

namespace {

// The model is told to reply with exactly this text, but it is looked for as a substring, so a
// reply with extra words around it still passes.
constexpr const char* kMarker = "KORVANE_DIRECT_OK";
constexpr std::size_t kConciseLimit = 300;
// An upper limit, not a replacement: a project timeout of 600 seconds becomes 120 for the fixture,
// while one of 60 stays 60.
constexpr int kFixtureWorkerTimeoutSeconds = 120;
constexpr auto kAnnounceEvery = std::chrono::seconds(8);
// The fixture's commits say who made them without touching any git identity.
constexpr const char* kFixtureEmail = "smoke-test@korvane.invalid";

// The plan, the live status check and the final order check all find the dependent task by this
// id. If they differed, the lookups would find nothing and the "Dependency unlock" step would
// fail.
constexpr const char* kDependent = "connect-page";

std::string concise(const std::exception& error) {
  std::string text = diagnostics::discovery_failure_text(error);
  if (text.size() > kConciseLimit) text.resize(kConciseLimit);
  return text;
}

// Searches strings at any depth. Iterating over a JSON object yields its values, so a marker that
// appears only as a key does not count; numbers, booleans and null never match.
bool any_string_holds(const Json& value, std::string_view marker) {
  if (value.is_string()) return value.get_ref<const std::string&>().find(marker) != std::string::npos;
  if (value.is_array() || value.is_object()) {
    return std::any_of(value.begin(), value.end(), [&](const Json& item) { return any_string_holds(item, marker); });
  }
  return false;
}

// A task being validated or retried still counts as coding, so it adds to the observed peak; a
// task under review does not.
bool is_coding(TaskStatus status) {
  return status == TaskStatus::running || status == TaskStatus::validating || status == TaskStatus::retrying;
}

std::string capitalised(std::string word) {
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can hold.
  if (!word.empty()) word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
  return word;
}

std::vector<std::string> python_check(const std::string& program) { return {"python", "-c", program}; }

// Passes wherever a ".git" entry exists, be it a directory or the file found in a linked worktree.
// It says nothing about the page itself; the content is tested once, after the run, by the final
// assertion.
std::vector<std::string> fixture_validation_command() {
  return python_check("import os, sys; sys.exit(0 if os.path.lexists('.git') else 1)");
}

std::vector<std::string> final_assertion_command(bool parallel) {
  std::string program =
      "import sys; page = open('index.html', encoding='utf-8').read().lower(); "
      "ok = '<!doctype html>' in page and 'hello world' in page";
  // These conditions extend the "ok = ..." expression, so they must be added before the closing ";
  // sys.exit". The page is lowercased first, so "<!DOCTYPE html>" matches. In the parallel form,
  // styles.css is opened only when the page already mentions it, and a missing file ends Python
  // with a non-zero code, which fails the check as well.
  program += parallel ? " and 'styles.css' in page and 'font-family' in open('styles.css', "
                        "encoding='utf-8').read().lower()"
                      : " and '<h1' in page";
  program += "; sys.exit(0 if ok else 1)";
  return python_check(program);
}

records::TaskSpec fixture_task(std::string id, std::string title, std::string description,
                               std::vector<std::string> depends_on, std::vector<std::string> criteria) {
  records::TaskSpec task;
  task.id = std::move(id);
  task.title = std::move(title);
  task.description = std::move(description);
  task.depends_on = std::move(depends_on);
  task.acceptance_criteria = std::move(criteria);
  task.risk = "low";
  return task;
}

// The throw-away repository's folder: removed on every path out, a
// cancellation included, unless it is kept.
class FixtureFolder {
 public:
  // Falls back to /tmp when the system names no usable temporary folder. mkdtemp replaces the six
  // X characters in place, so the pattern has to be a writable string and the path is taken from
  // it only afterwards.
  FixtureFolder() {
    std::error_code error;
    fs::path base = fs::temp_directory_path(error);
    if (error) base = "/tmp";
    std::string pattern = (base / "korvane-mvp-smoke-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw CoreError("Could not create a temporary folder in " + base.string() + ".");
    path_ = pattern;
  }
  ~FixtureFolder() {
    // The error code overload keeps a failed removal from throwing out of the destructor, which
    // would end the program.
    std::error_code ignored;
    if (!kept_) fs::remove_all(path_, ignored);
  }
  // A copy would be a second owner, and the first one destroyed would delete the folder under the
  // other.
  FixtureFolder(const FixtureFolder&) = delete;
  FixtureFolder& operator=(const FixtureFolder&) = delete;
  const fs::path& path() const { return path_; }
  void keep() { kept_ = true; }

 private:
  fs::path path_;
  bool kept_ = false;
};

// Serves a single run: steps, peak, retries and flags add up over its lifetime and are not reset,
// so a second run on the same object would start with the results of the first.
class MVPSmokeTest {
 public:
  explicit MVPSmokeTest(SmokeOptions options) : options_(std::move(options)) {
    // The single-task plan can never show more than one worker, so a higher minimum needs the plan
    // with independent tasks.
    parallel_ = options_.minimum_peak_workers > 1;
  }

  // The folder belongs to this coroutine's frame and lives until the whole chain is done. It is
  // created outside the try block, so a failure to create it reaches the caller as an exception
  // and is not recorded as a step.
  Task<SmokeTestResult> run() {
    const auto started = std::chrono::steady_clock::now();
    FixtureFolder fixture;
    fixture_ = fixture.path();
    try {
      co_await chain();
    } catch (const std::exception& error) {
      // Has to come before the step is recorded, or a cancellation would be reported as an
      // ordinary failure.
      rethrow_cancellation();
      record("Smoke test", false, concise(error), "Korvane");
    }
    SmokeTestResult result;
    // all_of is true for an empty range, so without the first test a chain that recorded nothing
    // would count as a success.
    result.success = !steps_.empty() && std::all_of(steps_.begin(), steps_.end(), [](const SmokeStep& s) {
      return s.success;
    });
    result.steps = steps_;
    result.duration_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    result.worker_retries = worker_retries_;
    if (options_.keep_fixture) {
      result.artifact_directory = fixture_.string();
      // Must happen before the result is returned: the destructor runs then, and the reported
      // directory would otherwise already be gone.
      fixture.keep();
    }
    co_return result;
  }

 private:
  void announce(const std::string& text) const {
    if (options_.activity) options_.activity(text);
  }

  // Records a step; returns its success so a check reads as one line.
  bool record(std::string name, bool success, std::string detail, std::string layer,
              std::optional<std::string> remedy = std::nullopt) {
    SmokeStep step{std::move(name), success, std::move(detail), std::move(layer), std::nullopt};
    // A remedy given by the caller wins over the one for the layer, and a successful step gets
    // none even if one was passed. The layer is read from the step because the parameter has been
    // moved from.
    if (!success) step.remedy = remedy ? std::move(remedy) : default_remedy(step.layer);
    steps_.push_back(step);
    if (options_.progress) options_.progress(step);
    return success;
  }

  // Each check relies on what the ones before it established, so their order matters: no model is
  // asked before the server is known to answer, and no repository is built before OpenCode lists
  // the model. A failed check has already been recorded when the coroutine returns, so leaving
  // early loses nothing.
  Task<void> chain() {
    const config::Config config = options_.config ? *options_.config : config::load_config(options_.root);
    const std::string backend(config::traits(config.inference.backend).display_name);
    announce("Verifying Git \u2192 " + backend + " \u2192 model \u2192 OpenCode \u2192 Korvane\u2026");

    const setup::SetupLog log = setup::create_setup_logger(options_.root);
    setup::SetupOptions setup_options;
    setup_options.logger = log.logger;
    setup_options.hooks.notice = [this](const std::string& text) { announce(text); };
    setup::SetupManager manager(options_.root, config, setup_options);
    const diagnostics::DiagnosticSnapshot snapshot = co_await manager.diagnose();

    if (!record("Git executable", snapshot.git_executable.has_value(),
                snapshot.git_executable ? "Git is available at " + *snapshot.git_executable + "."
                                        : "Git was not found on PATH or at a supported installation path.",
                "Git")) {
      co_return;
    }
    // A server that answers but lacks a usable native API fails here too. The snapshot's own error
    // text is preferred as the detail, and the general sentence is used when that text is absent
    // or empty.
    const bool reachable = snapshot.server_reachable && snapshot.native_api_usable;
    std::string server_detail = backend + "'s local server and native model API are reachable.";
    if (!reachable) {
      server_detail = snapshot.server_error && !snapshot.server_error->empty()
                          ? *snapshot.server_error
                          : backend + "'s local server or native model API is not reachable.";
    }
    // The layer is the backend's display name, and the default remedy is chosen by comparing that
    // text.
    if (!record(backend + " server", reachable, server_detail, backend)) co_return;

    announce("Asking the selected " + backend + " model for a deterministic marker\u2026");
    // A model can be selected without being ready, so both cases lead to the explanation of what
    // is missing.
    if (!snapshot.selected_model || !snapshot.selected_model->ready()) {
      record_missing_model(config, snapshot, backend);
      co_return;
    }
    // This key, not the one in the snapshot, is what the fixture run is later configured with.
    const std::optional<std::string> picked = co_await ask_for_marker(config, snapshot.selected_model->key, backend);
    if (!picked) co_return;

    announce("Checking that OpenCode recognizes the selected local model\u2026");
    if (!snapshot.opencode_executable) {
      record("OpenCode executable", false, "OpenCode was not found on PATH or at a supported installation path.",
             "OpenCode");
      co_return;
    }
    const setup::SmokeResult catalogue = co_await manager.smoke_test(snapshot);
    if (!record("OpenCode model catalog", catalogue.success, catalogue.detail, "OpenCode")) co_return;

    announce("Creating an isolated Git fixture and integration branch\u2026");
    // Has its own handler so that a failure is reported under Git with a fitting remedy, instead
    // of reaching the general "Smoke test" step.
    try {
      co_await prepare_fixture();
    } catch (const std::exception& error) {
      rethrow_cancellation();
      record("Git fixture", false, "The isolated Git fixture could not be created: " + concise(error), "Git",
             "Check Git permissions and identity configuration, then run Verify setup again.");
      co_return;
    }
    record("Worktree creation", true, "Deterministic fixture created at " + fixture_.string() + ".", "Korvane");
    co_await run_fixture(config, *picked);
  }

  void record_missing_model(const config::Config& config, const diagnostics::DiagnosticSnapshot& snapshot,
                            const std::string& backend) {
    std::optional<std::string> wanted;
    std::string role = "selected model";
    // With a fleet enabled and a planner set, the planner's model is the one to name; otherwise it
    // is the configured model, where an empty name counts as none. That choice decides between "No
    // model is loaded" and a message naming the model that should be.
    if (config.fleet.enabled && config.fleet.planner()) {
      wanted = config.fleet.planner()->model;
      role = "planner model";
    } else {
      wanted = inference::configured_model(config);
      if (wanted && wanted->empty()) wanted.reset();
    }
    if (!wanted) {
      record("Selected model", false, "No model is loaded in " + backend + ".", "Model",
             "Choose a model in Environment -> Model combinations and save; that loads it.");
      return;
    }
    // The set sorts the keys and drops repeats, so two ready entries with the same key are listed
    // once.
    std::set<std::string> loaded;
    for (const auto& model : snapshot.models) {
      if (model.ready()) loaded.insert(model.key);
    }
    const std::string listed = loaded.empty() ? "nothing" : text::join({loaded.begin(), loaded.end()}, ", ");
    record(
        "Selected model", false,
        *wanted + " is this project's " + role + ", and it is not loaded in " + backend + ". Loaded: " + listed + ".",
        "Model",
        "Load " + *wanted +
            " in Environment -> Model combinations, or give one of the loaded models the planner role there "
            "and save.");
  }

  // The direct request; the key of the model that answered it, or none when
  // a step failed.
  Task<std::optional<std::string>> ask_for_marker(const config::Config& config, std::string selected,
                                                  std::string backend) {
    auto client = backends::create_inference_backend(config, 120.0);
    std::optional<inference::ChatResponse> answer;
    std::optional<inference::Model> model;
    // co_await is not allowed inside a catch block. The error is therefore kept as text, the
    // client is closed after the handler, and only then is the step recorded.
    std::optional<std::string> interrupted;
    try {
      // The list is requested again because the model may have been unloaded since the snapshot
      // was taken; no match leaves the model empty and is reported below as a disappearance.
      model = inference::select_loaded_model(co_await client->models(), selected);
      if (model) {
        // The request goes to the first loaded instance when there is one, and to the model's key
        // otherwise.
        const std::string destination =
            model->loaded_instances.empty() ? model->key : model->loaded_instances.front().id;
        answer = co_await client->chat(destination, std::string("Reply with exactly ") + kMarker, 24);
      }
    } catch (const inference::InferenceBackendError& error) {
      interrupted = concise(error);
    }
    co_await client->close();
    if (interrupted) {
      record(backend, false, "The " + backend + " connection was interrupted: " + *interrupted, backend);
      co_return std::nullopt;
    }
    if (!model) {
      record("Selected model", false, "The selected model disappeared from " + backend + " before inference.",
             "Model");
      co_return std::nullopt;
    }
    // The answer is set here: a missing model and a backend error have both returned above, and a
    // found model is always followed by the chat request.
    const bool marked = answer_has_marker(*answer, kMarker);
    if (!record("Direct model inference", marked,
                marked ? "Direct local-model inference succeeded."
                       : "The direct model response did not contain the expected marker.",
                "Model")) {
      co_return std::nullopt;
    }
    co_return model->key;
  }

  Task<void> prepare_fixture() {
    // Written before "git add .", so that everything under .korvane, the copied capacity file
    // included, stays out of the fixture's commit.
    files::write_text(fixture_ / ".gitignore", ".korvane/\n");
    files::write_text(fixture_ / "README.md",
                      "# Korvane deterministic smoke fixture\n\nWorkers build a tiny Hello World page.\n");
    std::error_code error;
    const fs::path agent_file = config_files::project_opencode_path(options_.root);
    if (fs::is_regular_file(agent_file, error)) {
      // A plain copy does not carry over the modification time, so the time and then the
      // permissions are set to match the project's file. The check above uses an error code, so a
      // project without this file simply skips the block.
      fs::copy_file(agent_file, fixture_ / agent_file.filename(), fs::copy_options::overwrite_existing);
      fs::last_write_time(fixture_ / agent_file.filename(), fs::last_write_time(agent_file));
      fs::permissions(fixture_ / agent_file.filename(), fs::status(agent_file).permissions());
    }
    const fs::path capacity = options_.root / ".korvane" / "capacity.json";
    if (fs::is_regular_file(capacity, error)) {
      fs::create_directories(fixture_ / ".korvane");
      fs::copy_file(capacity, fixture_ / ".korvane" / "capacity.json", fs::copy_options::overwrite_existing);
    }
    // Brace lists stay out of the co_await expressions: g++ 12 miscompiles them there.
    const std::vector<std::vector<std::string>> commands = {
        {"init", "-b", "main"},
        {"add", "."},
        {"-c", "user.name=Korvane Smoke Test", "-c", std::string("user.email=") + kFixtureEmail, "commit", "-m",
         "Create deterministic smoke fixture"}};
    // Strictly in sequence: the commit needs the staged files, and staging needs the repository.
    // The "-c" settings apply to that one commit command and are not written to any configuration.
    for (const auto& arguments : commands) co_await git::git(fixture_, arguments);
  }

  void on_status(const records::RunState& state) {
    int coding = 0, reviewing = 0, finished = 0;
    for (const auto& entry : state.tasks) {
      const TaskStatus status = entry.second.status;
      if (is_coding(status)) ++coding;
      if (status == TaskStatus::reviewing) ++reviewing;
      if (status == TaskStatus::merged || status == TaskStatus::failed) ++finished;
    }
    // Updated on every report, before the throttle below, so a short peak is not missed between
    // announcements. Reports with 1, 3 and 2 coding tasks leave a peak of 3.
    peak_ = std::max(peak_, coding);
    if (parallel_) note_dependent(state);
    const auto now = std::chrono::steady_clock::now();
    // The first report is announced at once because no earlier time is set. With reports at 0, 3
    // and 9 seconds, the first and the last are announced.
    if (!last_announced_ || now - *last_announced_ >= kAnnounceEvery) {
      last_announced_ = now;
      announce("Fixture running \u00b7 " + std::to_string(coding) + " coding \u00b7 " + std::to_string(reviewing) +
               " reviewing \u00b7 " + std::to_string(finished) + "/" + std::to_string(state.tasks.size()) +
               " finished");
    }
  }

  // Whether the dependent task was seen at work while a prerequisite had
  // not merged yet.
  void note_dependent(const records::RunState& state) {
    const records::TaskRuntime* dependent = state.tasks.find(kDependent);
    // Any status outside the waiting group counts as having started. An absent dependent task
    // proves nothing here and is left for the final check to reject.
    if (!dependent || records::in(records::StatusGroup::waiting, dependent->status)) return;
    for (const std::string& prerequisite : dependent->spec.depends_on) {
      const records::TaskRuntime* before = state.tasks.find(prerequisite);
      // A prerequisite missing from the state counts as unmerged. The flag is never cleared, so a
      // single early sighting decides the outcome even if later reports look right.
      if (!before || before->status != TaskStatus::merged) dependent_early_ = true;
    }
  }

  Task<void> run_fixture(const config::Config& project_config, const std::string& model_key) {
    // Works on a copy, so turning off the fleet, fixing the model, capping the timeout and
    // replacing the test command do not touch the configuration the chain loaded.
    config::Config config = project_config;
    config.fleet.enabled = false;
    inference::set_configured_model(config, model_key);
    config.worker.timeout_seconds = std::min(config.worker.timeout_seconds, kFixtureWorkerTimeoutSeconds);
    config.project.test_command = fixture_validation_command();
    unconfined_ = config.worker.unconfined;
    // An unset, zero or negative concurrency becomes 3, and the project's agent limit then caps
    // it: unset with a limit of 2 gives 2, and 5 with a limit of 4 gives 4. The original option is
    // also passed on unchanged, so the run can tell a requested number from this default.
    const int wanted = options_.concurrency.value_or(0) > 0 ? *options_.concurrency : 3;
    const int ceiling = std::min(std::max(1, wanted), config.worker.max_agents);
    const records::RunState created = co_await runtime::create_run(fixture_, config, fixture_plan(parallel_),
                                                                   options_.scheduler_mode, ceiling,
                                                                   options_.concurrency);

    announce("Starting isolated coding workers, validation, review, and merge\u2026");
    // The callback writes to this object while the run is in progress, so the peak and the
    // early-start flag are complete only after the run has been awaited.
    runtime::Orchestrator orchestrator(fixture_, config, created,
                                       [this](const records::RunState& state, const auto&, int) { on_status(state); });
    const records::RunState final_state = co_await orchestrator.run();
    // Sets the merge flag that the final test reads, so the two calls cannot be swapped.
    judge_run(final_state);
    co_await final_test(final_state);
    announce("System test finished; collecting the final result\u2026");
  }

  // Reads the finished state and records every step it covers, whether or not an earlier one
  // failed. One run can thus report several shortfalls, and the final test still follows.
  void judge_run(const records::RunState& state) {
    bool all_merged = true, all_validated = true;
    std::vector<std::string> unvalidated, unmerged;
    for (const auto& entry : state.tasks) {
      const records::TaskRuntime& task = entry.second;
      // Three attempts count as two retries; a task that never started has zero attempts and adds
      // 0, not -1.
      worker_retries_ += std::max(0, task.attempts - 1);
      const std::string status(records::to_string(task.status));
      // Anything but true counts as not validated. The reason given is the validation detail if
      // there is one, then the task's failure, then the status it stopped at.
      if (task.validation_passed != true) {
        all_validated = false;
        unvalidated.push_back(entry.first + ": " +
                              (task.validation_detail ? *task.validation_detail
                               : task.failure         ? *task.failure
                                                      : "stopped at " + status + " before validation ran"));
      }
      if (task.status != TaskStatus::merged) {
        all_merged = false;
        unmerged.push_back(entry.first + ": " + task.failure.value_or(status));
      }
    }
    all_merged_ = all_merged;
    // With a minimum of 2 and only one task ever seen coding, this fails even when every task
    // merged.
    record(parallel_ ? "Parallel workers" : "Coding worker", peak_ >= options_.minimum_peak_workers,
           "Observed peak of " + std::to_string(peak_) + " workers; at least " +
               std::to_string(options_.minimum_peak_workers) + " required.",
           "Korvane");
    record("Admission controller", state.scheduler == options_.scheduler_mode,
           capitalised(state.scheduler) + " admission target finished at " + std::to_string(state.target_concurrency) +
               ".",
           "Korvane");
    record("Validation", all_validated,
           all_validated ? "Every task passed the configured validation command." : text::join(unvalidated, "; "),
           "Korvane");
    record("Merge", all_merged, all_merged ? "Every passing branch merged sequentially." : text::join(unmerged, "; "),
           "Korvane");
    // The single-task plan has no dependent task, so this step would fail there for no reason.
    if (parallel_) {
      const bool held = dependency_order_held(state, dependent_early_);
      record("Dependency unlock", held,
             held ? "The dependent task ran only after both prerequisites merged."
                  : "The dependent task did not wait for both prerequisites to merge.",
             "Korvane");
    }
  }

  Task<void> final_test(const records::RunState& state) {
    git::WorktreeManager worktrees(state.repository, state.run_id);
    const fs::path integration = co_await worktrees.create_integration();
    // The project's own setting on confinement, stored when the run was configured, applies to
    // this check as well. The result stays in a local variable because the validation uses the
    // sandbox it points to.
    const git::ConfinedCheckout confined = co_await git::confine_checkout(
        state.repository, integration, worktrees.integration_branch(), unconfined_);
    const validation::ValidationOutcome outcome = co_await validation::run_validation(
        integration, final_assertion_command(parallel_), fixture_ / ".korvane" / "smoke-final-validation.log",
        *confined.sandbox);
    // When the fixture is kept, the integration checkout stays too, so the merged files can be
    // looked at.
    if (!options_.keep_fixture) co_await worktrees.remove(integration);
    // Passing assertions are not enough: the page may look right while a task never merged, so the
    // merge result counts as well.
    record("Final test suite", all_merged_ && outcome.passed,
           outcome.passed ? "The deterministic final integration assertions passed."
                          : "Final fixture assertions failed (" + outcome.detail + "); see smoke-final-validation.log.",
           "Korvane");
  }

  SmokeOptions options_;
  bool parallel_ = false;
  bool unconfined_ = false;
  fs::path fixture_;
  std::vector<SmokeStep> steps_;
  // The most tasks seen coding in any single status report, not the number of workers started over
  // the run.
  int peak_ = 0;
  int worker_retries_ = 0;
  bool all_merged_ = false;
  bool dependent_early_ = false;
  std::optional<std::chrono::steady_clock::time_point> last_announced_;
};

}  // namespace

Json SmokeStep::to_json() const {
  // The remedy key is written for successful steps too, so readers find the same five keys in each
  // step.
  return Json{{"name", name}, {"success", success}, {"detail", detail}, {"layer", layer}, {"remedy", json::text_or_null(remedy)}};
}

Json SmokeTestResult::to_json() const {
  Json listed = Json::array();
  for (const SmokeStep& step : steps) listed.push_back(step.to_json());
  return Json{{"success", success},
              {"steps", std::move(listed)},
              {"duration_seconds", duration_seconds},
              {"artifact_directory", json::text_or_null(artifact_directory)},
              {"worker_retries", worker_retries}};
}

Task<SmokeTestResult> run_mvp_smoke_test(SmokeOptions options) {
  // The object lives in this coroutine's frame, and its run uses it throughout. Awaiting the run
  // here, instead of returning its task directly, keeps the object alive until the result is
  // ready.
  MVPSmokeTest test(std::move(options));
  co_return co_await test.run();
}

// The layer is matched as exact text, so a new backend needs a line here with the very display
// name used as its layer; any other name gets the general advice at the end.
std::string default_remedy(std::string_view layer) {
  if (layer == "Git") return "Install Git, make sure it is available on PATH, then run Verify setup again.";
  if (layer == "LM Studio") return "Open LM Studio, start its local server on the configured endpoint, then retry.";
  if (layer == "Ollama") return "Start Ollama on the configured endpoint, then retry.";
  if (layer == "llama.cpp") return "Start llama-server with a model on the configured endpoint, then retry.";
  if (layer == "vLLM") return "Start the vLLM server with a model on the configured endpoint, then retry.";
  if (layer == "Model") return "Make the selected model available with at least 32,768 context tokens, then retry.";
  if (layer == "OpenCode") return "Install OpenCode and re-run Setup so the project-local inference provider is written.";
  return "Open the setup log, fix the reported worker, validation, or merge error, then retry.";
}

// An answer without output items gives false.
bool answer_has_marker(const inference::ChatResponse& response, std::string_view marker) {
  return std::any_of(response.output.begin(), response.output.end(),
                     [&](const Json& item) { return any_string_holds(item, marker); });
}

// The first two tasks of the parallel plan write different files and can be worked on together,
// while the third edits the page and needs both. As long as the order holds, at most two tasks are
// therefore at work at once, which bounds the peak this plan can show.
records::Plan fixture_plan(bool parallel) {
  records::Plan plan;
  const auto page = fixture_task(
      "page", "Create the Hello World page",
      "Create index.html with a valid HTML5 document, an English title, and a visible Hello World heading. Do not "
      "create any other files.",
      {}, {"index.html starts with an HTML5 doctype", "The visible page contains Hello World"});
  if (!parallel) {
    plan.goal = "Build a tiny valid Hello World page through the complete Korvane pipeline.";
    plan.tasks = {page};
    return plan;
  }
  plan.goal = "Build a tiny valid Hello World web page and verify the complete Korvane pipeline.";
  plan.tasks = {page,
                fixture_task("styles", "Create minimal page styles",
                             "Create styles.css with a readable system font stack and a centered main content "
                             "layout. Do not modify index.html.",
                             {}, {"styles.css defines font-family and layout rules"}),
                fixture_task(kDependent, "Connect and verify the page",
                             "Add a stylesheet link for styles.css to index.html. Preserve the Hello World heading "
                             "and valid HTML5 structure.",
                             {"page", "styles"},
                             {"index.html links styles.css", "The page still visibly contains Hello World"})};
  return plan;
}

bool dependency_order_held(const records::RunState& state, bool seen_early) {
  // A sighting during the run outweighs the recorded times, so it settles the matter before they
  // are compared.
  if (seen_early) return false;
  const records::TaskRuntime* dependent = state.tasks.find(kDependent);
  // A dependent task that is absent, unmerged or without a start time cannot prove the order, so
  // the answer is no.
  if (!dependent || dependent->status != TaskStatus::merged || !dependent->started_at) return false;
  // Each prerequisite must pass by itself. A start at 10:00:05 fails against an end at 10:00:07
  // but passes against one at 10:00:05, since equal times are accepted.
  for (const std::string& prerequisite : dependent->spec.depends_on) {
    const records::TaskRuntime* before = state.tasks.find(prerequisite);
    if (!before || before->status != TaskStatus::merged || !before->ended_at) return false;
    // Both are ISO times in UTC written the same way, so they order as text.
    if (*dependent->started_at < *before->ended_at) return false;
  }
  return true;
}

}  // namespace korvane::smoke
