/*
 * Carries out what a user asks of a project: health and fleet reports, loading and unloading
 * models, saving a fleet, planning, and running or resuming a run. The operations take the
 * project's folder and load its configuration when called, so an edit to korvane.toml counts from
 * the next call. A run passes from execute_run, which registers its orchestrator in live_ while it
 * works, to finish, which hands the final state to the epilogue. The abort, admission and approval
 * methods find running orchestrators through that same registry. Failures while stopping models or
 * making them ready are mostly logged or swallowed, but a cancellation is let through.
 */
#include "core/services/services.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <system_error>

#include "core/backends/backends.hpp"
#include "core/calibration/plan.hpp"
#include "core/config_files/configuration.hpp"
#include "core/diagnostics/doctor.hpp"
#include "core/diagnostics/system.hpp"
#include "core/environment/environment.hpp"
#include "core/fleet/combinations.hpp"
#include "core/fleet/discovery.hpp"
#include "core/fleet/freshness.hpp"
#include "core/fleet/lifecycle.hpp"
#include "core/fleet/memory.hpp"
#include "core/fleet/recommendation.hpp"
#include "core/fleet/topology_profile.hpp"
#include "core/inference/backend.hpp"
#include "core/layout/layout.hpp"
#include "core/lmstudio/client.hpp"
#include "core/ollama/client.hpp"
#include "core/planner/opencode.hpp"
#include "core/projects/projects.hpp"
#include "core/records/ids.hpp"
#include "core/records/terms.hpp"
#include "core/runtime/run_lock.hpp"
#include "core/runtime/state.hpp"
#include "core/services/run_epilogue.hpp"
#include "core/support/async.hpp"
#include "core/support/errors.hpp"
#include "core/support/files.hpp"
#include "core/support/log.hpp"
#include "core/support/text.hpp"
#include "core/support/time.hpp"
#include "core/support/tools.hpp"

namespace korvane::services {
namespace {

namespace fs = std::filesystem;

// The models whose instances the "stop" operations unload: the fleet's
// models when the fleet has rows, else the configured model.
std::vector<std::string> selected_models(const config::Config& config) {
  std::vector<std::string> out;
  // The rows of a disabled fleet do not count: the single configured model is then used, and with
  // neither the list is empty. A model named by two rows appears twice, which is harmless to the
  // callers because they only test for membership.
  if (config.fleet.enabled && !config.fleet.models.empty()) {
    for (const auto& row : config.fleet.models) out.push_back(row.model);
  } else if (auto model = inference::configured_model(config)) {
    out.push_back(*model);
  }
  return out;
}

// A failed close must not hide the result or the error of the work before it, so it is dropped. A
// cancellation is not such a failure and goes on to the caller.
Task<void> close_quietly(inference::InferenceBackend& backend) {
  try {
    co_await backend.close();
  } catch (const std::exception&) {
    rethrow_cancellation();
  }
}

Task<std::vector<inference::Model>> list_models(const config::Config& config, double timeout_seconds) {
  auto backend = backends::create_inference_backend(config, timeout_seconds);
  // A co_await is not allowed inside a catch handler, so the failure is kept here, the backend is
  // closed on both paths, and the failure is thrown again afterwards.
  std::exception_ptr failure;
  std::vector<inference::Model> models;
  try {
    models = co_await backend->models();
  } catch (...) {
    failure = std::current_exception();
  }
  // A cancelled task still has the close below to await, so the cleanup is begun before it.
  if (failure && is_cancellation(failure)) co_await async::begin_cleanup();
  co_await close_quietly(*backend);
  if (failure) std::rethrow_exception(failure);
  co_return models;
}

constexpr const char* kFleetOnlyLMStudio = "Fleet lifecycle is currently supported only by LM Studio.";

constexpr const char* kPlannerNotReady =
    "The project's planner model is not ready. Open Environment → Model combinations, choose a primary model, and "
    "press Save; "
    "Korvane will load and measure it.";

}  // namespace

ApplicationServices::ApplicationServices(bool project_scoped_config) : project_scoped_(project_scoped_config) {}
ApplicationServices::~ApplicationServices() = default;

// A project-scoped service names the project's own korvane.toml explicitly; otherwise the loader
// gets only the folder. The unconfined flag is then overwritten with the machine's setting, so
// whatever the loaded configuration held for it has no effect.
config::Config ApplicationServices::load_config(const fs::path& root) const {
  config::Config config = project_scoped_ ? config::load_config(root, root / "korvane.toml") : config::load_config(root);
  config.worker.unconfined = environment::machine_unconfined();
  return config;
}

// Asks whichever backend the configuration names, not LM Studio alone. Both answers carry the same
// keys, so a reader can look at "reachable" first and still find every other field, null or empty
// where nothing is known.
Task<Json> ApplicationServices::lmstudio_health(fs::path root) {
  const config::Config config = load_config(root);
  const std::optional<std::string> configured = diagnostics::named_model(config);
  const Json configured_json = configured ? Json(*configured) : Json(nullptr);
  std::vector<inference::Model> models;
  try {
    // A health question has to answer soon, so it waits 2 seconds where planning allows 10 for the
    // same list.
    models = co_await list_models(config, 2.0);
  } catch (const std::exception& error) {
    rethrow_cancellation();
    // Only a backend error, an invalid argument or a validation error means "not reachable" here.
    // Anything else is thrown on, so that a fault of another kind does not pass for a server that
    // is down.
    if (!dynamic_cast<const inference::InferenceBackendError*>(&error) &&
        !dynamic_cast<const InvalidArgument*>(&error) && !dynamic_cast<const ValidationError*>(&error)) {
      throw;
    }
    const diagnostics::LiveChecks live = diagnostics::live_checks(config, {}, std::string(error.what()));
    co_return Json{{"reachable", false},
                   {"backend", std::string(config::to_string(config.inference.backend))},
                   {"error", error.what()},
                   {"configured_model", configured_json},
                   {"loaded_models", Json::array()},
                   {"selected_model", nullptr},
                   {"checks", live.checks_json()},
                   {"replaces", live.replaces_json()}};
  }
  Json loaded = Json::array();
  for (const auto& model : models) {
    // Models that are not ready, or whose type is not "llm", stay out of this list. The selection
    // below is still given the full list and applies its own test.
    if (model.ready() && model.type == "llm") loaded.push_back(model.key);
  }
  const auto selected = inference::select_loaded_model(models, configured);
  const diagnostics::LiveChecks live = diagnostics::live_checks(config, models, std::nullopt);
  co_return Json{{"reachable", true},
                 {"backend", std::string(config::to_string(config.inference.backend))},
                 {"error", nullptr},
                 {"configured_model", configured_json},
                 {"loaded_models", loaded},
                 {"selected_model", selected ? Json(selected->key) : Json(nullptr)},
                 {"checks", live.checks_json()},
                 {"replaces", live.replaces_json()}};
}

// Works through the models one by one: a failed unload is logged and the rest are still tried, so
// the answer names just those that succeeded. For LM Studio these are instance ids, for Ollama
// model keys; another backend unloads nothing and answers an empty list.
Task<std::vector<std::string>> ApplicationServices::stop_models(fs::path root, bool force) {
  std::vector<std::string> unloaded;
  const config::Config config = load_config(root);
  const config::Backend backend = config.inference.backend;
  // Gathered once, before the server is asked for its models. A run that another core starts after
  // this point is not seen by the checks below.
  const std::set<std::string> held_elsewhere = runtime::models_held_elsewhere(root);
  if (backend == config::Backend::lmstudio) {
    fleet::FleetInventory inventory;
    try {
      inventory = co_await fleet::discover_fleet(root, config);
    } catch (const std::exception&) {
      rethrow_cancellation();
      co_return unloaded;  // nothing to do without a view of the server
    }
    const std::vector<std::string> selected = selected_models(config);
    std::vector<const fleet::ModelInstance*> candidates;
    for (const auto& instance : inventory.instances) {
      if (std::find(selected.begin(), selected.end(), instance.model_key) != selected.end()) {
        candidates.push_back(&instance);
      }
    }
    // When none of the selected models is loaded, every loaded instance becomes a candidate. With
    // A configured but only B and C loaded, B and C are unloaded; with A and B loaded, only A is.
    if (candidates.empty()) {
      for (const auto& instance : inventory.instances) candidates.push_back(&instance);
    }
    lmstudio::LMStudioClient client(config.lmstudio.base_url, config.lmstudio.api_token, 30.0);
    for (const auto* instance : candidates) {
      // A busy instance is spared only when the stop is not forced and this core has a live run.
      // With no live run here, a worker count above zero does not hold the unload back.
      if (!force && has_live_runs() && instance->running_workers > 0) continue;
      // Forcing stops this core's runs; another core's run on the project is
      // not this core's to break.
      if (held_elsewhere.count(instance->instance_id) || held_elsewhere.count(instance->model_key)) continue;
      try {
        co_await client.unload(instance->instance_id);
        unloaded.push_back(instance->instance_id);
      } catch (const std::exception& error) {
        rethrow_cancellation();
        log::warning("Could not unload " + instance->instance_id + ": " + error.what());
      }
    }
    co_await close_quietly(client);
  } else if (backend == config::Backend::ollama) {
    ollama::OllamaClient client(config.ollama.base_url, config.ollama.api_token, 30.0);
    std::vector<std::string> targets;
    // A configured model is taken as the one target without asking whether it is loaded. With none
    // configured, the targets are the models the server reports as ready.
    if (config.ollama.model) {
      targets.push_back(*config.ollama.model);
    } else {
      try {
        for (const auto& model : co_await client.models()) {
          if (model.ready()) targets.push_back(model.key);
        }
      } catch (const std::exception&) {
        // A failed listing leaves no targets, so the loop below does nothing and the client is
        // still closed.
        rethrow_cancellation();
      }
    }
    for (const auto& model : targets) {
      if (held_elsewhere.count(model)) continue;
      try {
        co_await client.unload(model);
        unloaded.push_back(model);
      } catch (const std::exception& error) {
        rethrow_cancellation();
        log::warning("Could not unload " + model + ": " + error.what());
      }
    }
    co_await close_quietly(client);
  }
  co_return unloaded;
}

// Serves callers that have not read the configuration yet. The local config lives in this
// coroutine's frame until the inner task is done, which the other overload needs because it takes
// it by reference.
Task<bool> ApplicationServices::ensure_ready_models(fs::path root) {
  const config::Config config = load_config(root);
  co_return co_await ensure_ready_models(std::move(root), config);
}

// Making models ready is a best effort: a backend that cannot load models and a failure both
// answer false, the failure with a warning. Planning, creating and executing a run ignore the
// answer and go on, so they must cope with a model that is not loaded. The config is held by
// reference across awaits and must outlive the task.
Task<bool> ApplicationServices::ensure_ready_models(fs::path root, const config::Config& config) {
  try {
    if (!config::traits(config.inference.backend).load_unload) co_return false;
    fleet::FleetInventory inventory = co_await fleet::discover_fleet(root, config);
    co_return co_await fleet::ensure_configured_models(root, config, inventory);
  } catch (const std::exception& error) {
    rethrow_cancellation();
    log::warning(std::string("Could not make the configured models ready: ") + error.what());
    co_return false;
  }
}

// ---- Loading and unloading single instances ----

namespace {

// The name of a user-requested instance: the key's last "/" part, "-", and
// one more than the instances of that key already loaded. LM Studio refuses
// an identifier in use, so the number moves on past a taken one (left by an
// unload from the middle, or held by another model with the same last part)
// instead of failing a load that can succeed.
std::string next_user_instance_id(const fleet::FleetInventory& inventory, const std::string& model_key) {
  // With two instances of "org/coder" loaded, the prefix is "coder-" and the count starts at 3; if
  // "coder-3" is taken, the name becomes "coder-4". A key without a slash is used whole.
  const auto slash = model_key.rfind('/');
  const std::string prefix = (slash == std::string::npos ? model_key : model_key.substr(slash + 1)) + "-";
  std::size_t index = 1 + static_cast<std::size_t>(std::count_if(
                              inventory.instances.begin(), inventory.instances.end(),
                              [&](const fleet::ModelInstance& instance) { return instance.model_key == model_key; }));
  while (inventory.instance(prefix + std::to_string(index))) ++index;
  return prefix + std::to_string(index);
}

// Unloads, in inventory order, every loaded instance of one of `models`. An
// instance with a running worker stops the pass with a refusal; what was
// unloaded before it stays unloaded.
Task<std::vector<std::string>> unload_instances_of(const config::Config& config, fleet::FleetInventory& inventory,
                                                   const std::vector<std::string>& models) {
  // The targets are copies, not pointers into the inventory, because the manager is given that
  // same inventory and each target is moved into its unload.
  std::vector<fleet::ModelInstance> targets;
  for (const auto& instance : inventory.instances) {
    if (std::find(models.begin(), models.end(), instance.model_key) != models.end()) targets.push_back(instance);
  }
  // On the heap: with the manager in the coroutine frame g++ 12 reports a
  // false mismatched new/delete on the frame.
  auto manager = std::make_unique<fleet::InstanceLifecycleManager>(config, inventory);
  std::vector<std::string> unloaded;
  for (auto& instance : targets) {
    if (instance.running_workers > 0) {
      throw CoreError("Refusing to unload " + instance.instance_id + "; it has an active worker.");
    }
    // Copied first, since the instance is moved from on the next line and its id is still needed
    // for the answer.
    const std::string id = instance.instance_id;
    co_await manager->unload(std::move(instance));
    unloaded.push_back(id);
  }
  co_return unloaded;
}

}  // namespace

Task<LoadedInstance> ApplicationServices::load_model(fs::path root, std::string model_key,
                                                     std::optional<std::int64_t> context_length) {
  const config::Config config = load_config(root);
  if (!config::traits(config.inference.backend).load_unload) {
    throw CoreError("Loading a single model is currently supported only by LM Studio.");
  }
  fleet::FleetInventory inventory = co_await fleet::discover_fleet(root, config);
  std::string identifier = next_user_instance_id(inventory, model_key);
  // A missing, zero or negative length falls back to the agent's context length, so a caller can
  // pass 0 for "no preference".
  const std::int64_t length =
      context_length && *context_length > 0 ? *context_length : std::int64_t{config::AGENT_CONTEXT_LENGTH};
  auto manager = std::make_unique<fleet::InstanceLifecycleManager>(config, inventory);
  const fleet::ModelInstance instance = co_await manager->load(std::move(model_key), std::move(identifier), length,
                                                               /*explicit_override=*/false,
                                                               /*requested_by_user=*/true);
  co_return LoadedInstance{instance.instance_id, instance.model_key};
}

// Takes an instance id, not a model key: with two instances of one model loaded, only the named
// one goes. An unknown id is refused before the manager is made.
Task<std::string> ApplicationServices::unload_model(fs::path root, std::string instance_id) {
  const config::Config config = load_config(root);
  if (!config::traits(config.inference.backend).load_unload) {
    throw CoreError("Unloading a single model is currently supported only by LM Studio.");
  }
  fleet::FleetInventory inventory = co_await fleet::discover_fleet(root, config);
  const fleet::ModelInstance* instance = inventory.instance(instance_id);
  if (!instance) throw CoreError("No loaded LM Studio instance named " + instance_id + ".");
  // A copy, so that moving it into the unload leaves the inventory's own entry whole.
  fleet::ModelInstance target = *instance;
  auto manager = std::make_unique<fleet::InstanceLifecycleManager>(config, inventory);
  co_await manager->unload(std::move(target));
  co_return instance_id;
}

// A backend without a fleet and an unknown combination both mean there is nothing to unload and
// answer an empty list. A failed discovery or a busy instance is still an error.
Task<std::vector<std::string>> ApplicationServices::unload_combination_models(fs::path root,
                                                                              std::string combination_id) {
  const config::Config config = load_config(root);
  if (!config::traits(config.inference.backend).fleet) co_return std::vector<std::string>{};
  std::vector<std::string> models;
  try {
    for (const auto& row : fleet::combination_inputs(root, combination_id).fleet.models) models.push_back(row.model);
  } catch (const fleet::UnknownCombination&) {
    co_return std::vector<std::string>{};
  }
  fleet::FleetInventory inventory = co_await fleet::discover_fleet(root, config);
  co_return co_await unload_instances_of(config, inventory, models);
}

// Compares the fleet still saved in korvane.toml with the one given, so it has to run before the
// new fleet is written. With A and B saved and B and C given, only A is unloaded; C is not loaded
// here.
Task<std::vector<std::string>> ApplicationServices::unload_unconfigured_fleet_models(fs::path root,
                                                                                    config::FleetConfig fleet) {
  const config::Config config = load_config(root);
  if (!config::traits(config.inference.backend).fleet) throw CoreError(kFleetOnlyLMStudio);
  std::vector<std::string> dropped;
  for (auto& model : selected_models(config)) {
    const bool kept = std::any_of(fleet.models.begin(), fleet.models.end(),
                                  [&](const config::FleetModelConfig& row) { return row.model == model; });
    // Moving is allowed because the loop runs over a temporary list that belongs to it alone.
    if (!kept) dropped.push_back(std::move(model));
  }
  // When no model is dropped the server is not asked at all, so saving such a fleet gets past this
  // step even while the server is down.
  if (dropped.empty()) co_return std::vector<std::string>{};
  fleet::FleetInventory inventory = co_await fleet::discover_fleet(root, config);
  co_return co_await unload_instances_of(config, inventory, dropped);
}

// Reads the selection from the saved configuration, so a caller that is about to clear that
// configuration must call this first.
Task<std::vector<std::string>> ApplicationServices::unload_selected_models(fs::path root) {
  const config::Config config = load_config(root);
  if (!config::traits(config.inference.backend).fleet) co_return std::vector<std::string>{};
  const std::vector<std::string> models = selected_models(config);
  if (models.empty()) co_return std::vector<std::string>{};
  fleet::FleetInventory inventory = co_await fleet::discover_fleet(root, config);
  co_return co_await unload_instances_of(config, inventory, models);
}

// Reports a failure as text in the answer instead of throwing. configure_fleet calls it after its
// files are written, and a throw there would lose the account of what had been changed.
Task<Activation> ApplicationServices::activate_configured_fleet(fs::path root) {
  const config::Config config = load_config(root);
  if (!config::traits(config.inference.backend).fleet) {
    co_return Activation{false, kFleetOnlyLMStudio};
  }
  try {
    fleet::FleetInventory inventory = co_await fleet::discover_fleet(root, config);
    const bool changed = co_await fleet::ensure_configured_instances(root, config, inventory);
    co_return Activation{changed, std::nullopt};
  } catch (const std::exception& error) {
    rethrow_cancellation();
    co_return Activation{false, std::string(error.what())};
  }
}

// ---- Saving, selecting and resetting the fleet ----

Task<FleetChange> ApplicationServices::configure_fleet(fs::path root, config::FleetConfig fleet, bool activate) {
  FleetChange change;
  // The unload comes first because it needs the old fleet from korvane.toml. If it throws, for
  // example over an active worker, no file has been changed yet, though instances unloaded before
  // the failure stay unloaded.
  change.unloaded = co_await unload_unconfigured_fleet_models(root, fleet);
  const config::Config config = load_config(root);
  const std::string_view backend = config::to_string(config.inference.backend);
  change.path = root / "korvane.toml";
  // The change's backup is the fleet write's: none when the fleet sections
  // were already as given, whatever the model's write kept.
  change.backup = config_files::merge_fleet_config(change.path, fleet);
  // There are three cases: a fleet with a planner makes that planner's model the configured one,
  // an empty fleet clears the configured model, and a fleet with rows but no planner leaves it as
  // it was.
  if (const auto* planner = fleet.planner()) {
    config_files::merge_inference_model(change.path, backend, planner->model);
  } else if (fleet.models.empty()) {
    config_files::merge_inference_model(change.path, backend, std::nullopt);
  }
  // An empty fleet has no models to list, so the OpenCode configuration is not written and its
  // path and backup in the answer stay at their defaults.
  if (!fleet.models.empty()) {
    std::vector<std::string> keys;
    for (const auto& row : fleet.models) keys.push_back(row.model);
    // The unload above served only a backend that holds a fleet.
    const config_files::AgentFileWrite written = config_files::merge_opencode_models_config(
        root, config.worker.executable, keys, inference::configured_base_url(config), backend);
    change.opencode_path = written.path;
    change.opencode_backup = written.backup;
  }
  // Activation reads korvane.toml again, so it has to follow the writes above to see the new
  // fleet.
  if (activate) change.activation = co_await activate_configured_fleet(root);
  // Moved last: the planner pointer and the key list above are read out of this fleet.
  change.fleet = std::move(fleet);
  co_return change;
}

Task<FleetChange> ApplicationServices::select_combination(fs::path root, std::string combination_id) {
  // The configure would refuse such a backend too, but only after the
  // registry and capacity.json had changed for a fleet then not configured.
  if (!config::traits(load_config(root).inference.backend).fleet) throw CoreError(kFleetOnlyLMStudio);
  // From here the selection is recorded even if the configure below throws, for instance because a
  // model that has to go is busy.
  fleet::SelectedCombination selected = fleet::select_combination(root, combination_id);
  // Without activation the new models are not loaded here, and the answer carries no activation
  // result.
  FleetChange change = co_await configure_fleet(root, std::move(selected.fleet), /*activate=*/false);
  change.combination = std::move(selected.summary);
  co_return change;
}

// The order matters: the models are unloaded while korvane.toml still names them, then the fleet
// and the configured model are cleared, and last the active combination. A busy instance throws at
// the first step, before any file is changed.
Task<FleetChange> ApplicationServices::reset_fleet(fs::path root) {
  FleetChange change;
  change.unloaded = co_await unload_selected_models(root);
  const config::Config config = load_config(root);
  change.path = root / "korvane.toml";
  change.backup = config_files::merge_fleet_config(change.path, config::FleetConfig{});
  config_files::merge_inference_model(change.path, config::to_string(config.inference.backend), std::nullopt);
  fleet::clear_active_combination(root);
  co_return change;
}

Task<records::Plan> ApplicationServices::plan(fs::path root, std::string goal,
                                             std::function<void(const agent::Activity&)> on_activity,
                                             std::optional<records::Plan> previous) {
  // korvane.toml is read once, here, for everything before the planner starts.
  const config::Config config = load_config(root);
  projects::ensure_project_configuration(root, &config);
  // The result is not looked at. Whether a usable model is loaded is settled by the list and the
  // selection that follow, which also work for a backend that cannot load models on request.
  co_await ensure_ready_models(root, config);
  const auto models = co_await list_models(config, 10.0);
  const auto chosen = inference::select_loaded_model(models, diagnostics::named_model(config));
  if (!chosen) throw CoreError(kPlannerNotReady);
  // The planner is given the destination of the model found loaded, which need not be spelled as
  // the configured name is.
  planner::OpenCodePlanner planner(root, config, chosen->destination(), std::move(on_activity));
  co_return co_await planner.plan(std::move(goal), 2, std::move(previous));
}

fs::path ApplicationServices::save_plan(const fs::path& root, const records::Plan& plan) const {
  const std::string plan_id = records::new_plan_id();
  const fs::path folder = layout::plan_folder(root, plan_id);
  std::error_code error;
  // An error here is not checked, because creating the plan folder itself then fails and is
  // reported below.
  fs::create_directories(folder.parent_path(), error);
  // This answers false for a folder that already exists as well as on an error, so a plan id that
  // is already taken is refused and never overwrites an earlier plan.
  if (!fs::create_directory(folder, error)) {
    throw CoreError("Could not create the plan folder " + folder.string() + ".");
  }
  const fs::path path = folder / "plan.json";
  // The plan is put in place atomically, so a reader does not meet a half-written plan.json.
  files::atomic_write(path, json::document(plan.to_json(), /*ascii=*/false));
  return path;
}

Task<records::RunState> ApplicationServices::create_run(fs::path root, records::Plan plan, std::string mode,
                                                       std::optional<int> max_agents, std::optional<int> concurrency) {
  // The same loaded configuration sets up the project, readies the models and is then moved into
  // the run, so an edit during a slow load does not split them.
  config::Config config = load_config(root);
  projects::ensure_project_configuration(root, &config);
  co_await ensure_ready_models(root, config);
  co_return co_await runtime::create_run(root, std::move(config), std::move(plan), std::move(mode), max_agents,
                                         concurrency);
}

Task<records::RunState> ApplicationServices::execute_run(fs::path root, records::RunState state,
                                                        RunCallbacks callbacks) {
  // Copied now, because the state is moved into the orchestrator before the id is used for the
  // registration.
  const std::string run_id = state.run_id;
  // Checked before the models are touched, so a second start of a live run is refused without
  // loading anything.
  live_.refuse_if_live(run_id);
  // korvane.toml is read once, here, for the models and the run alike.
  config::Config config = load_config(root);
  co_await ensure_ready_models(root, config);
  // Another start of the run may have come in while the models loaded.
  live_.refuse_if_live(run_id);
  runtime::Orchestrator orchestrator(root, std::move(config), std::move(state), std::move(callbacks.status),
                                     std::move(callbacks.activity), std::move(callbacks.approval),
                                     std::move(callbacks.approval_ended));
  // Nothing is awaited between the second check and this line. The registration is declared after
  // the orchestrator and so destroyed before it, on a return and on a throw alike, which keeps
  // live_ from holding a pointer to an orchestrator that is gone.
  const LiveRuns::Registration registration = live_.add(run_id, orchestrator);
  co_return co_await orchestrator.run();
}

// The epilogue gets the model stop as a function and need not know this class. That function holds
// a pointer to this object, which must therefore live until the epilogue has ended.
Task<records::RunState> ApplicationServices::finish(fs::path root, records::RunState state, Emit emit) {
  // Named before the co_await: GCC 12 destroys a capturing lambda written
  // inside a co_await expression twice.
  StopModels stop = [this, root] { return stop_models(root); };
  co_return co_await finish_run(root, std::move(state), std::move(emit), std::move(stop));
}

Task<records::RunState> ApplicationServices::start_run(fs::path root, records::RunState state, Emit emit) {
  // Made before the state is moved away, since it reads the run id from it. The emitter is copied
  // here because finish needs it again.
  RunCallbacks callbacks = reports_.callbacks(state.run_id, emit);
  // An error thrown by the run leaves through here and skips finish, so neither the epilogue nor
  // its closing event follows.
  records::RunState final_state = co_await execute_run(root, std::move(state), std::move(callbacks));
  co_return co_await finish(std::move(root), std::move(final_state), std::move(emit));
}

Task<records::RunState> ApplicationServices::resume_run(fs::path root, std::string run_id, Emit emit,
                                                       bool retry_failed) {
  // The id is checked before it becomes part of a path, so text that is not a run id never reaches
  // the file system. A malformed id and a missing run give the same message.
  if (!records::is_run_id(run_id)) throw InvalidArgument("Run not found: " + run_id);
  const fs::path run_dir = layout::run_folder(root, run_id);
  std::error_code error;
  if (!fs::is_regular_file(run_dir / "state.json", error)) throw InvalidArgument("Run not found: " + run_id);
  // Refused before the state is loaded and rewritten below; otherwise a resume of a live run would
  // save over the state that its orchestrator is working on.
  live_.refuse_if_live(run_id);
  runtime::StateStore store(run_dir);
  records::RunState state = store.load();
  runtime::prepare_resume(state, run_dir, retry_failed);
  // The prepared state is on disk before the run starts, so a failure while the models load does
  // not lose the preparation.
  store.save(state);
  records::RunState final_state = co_await execute_run(root, std::move(state), reports_.callbacks(run_id, emit));
  co_return co_await finish(std::move(root), std::move(final_state), std::move(emit));
}

// False means that no run of this id is live in this core, and nothing was changed. It is not an
// error, because a run can end just before the request arrives.
bool ApplicationServices::set_admission(const std::string& run_id, bool enabled) {
  runtime::Orchestrator* orchestrator = live_.find(run_id);
  if (!orchestrator) return false;
  if (enabled) {
    orchestrator->resume_admitting();
  } else {
    orchestrator->stop_admitting();
  }
  return true;
}

// True says that a live run was told to abort, not that it has ended. Its final state comes back
// through the call that started or resumed it.
bool ApplicationServices::abort_run(const std::string& run_id) {
  runtime::Orchestrator* orchestrator = live_.find(run_id);
  if (!orchestrator) return false;
  orchestrator->abort();
  return true;
}

// The answer counts the runs that were live when the copy was taken, which is 0 when there were
// none.
int ApplicationServices::abort_all() {
  // A copy: an abort may end a run's registration.
  const auto live = live_.entries();
  for (const auto& [id, orchestrator] : live) orchestrator->abort();
  return static_cast<int>(live.size());
}

// Without a run id the questions of all live runs are joined in one list. An id that is not live
// gives an empty array, not an error.
Json ApplicationServices::pending_command_approvals(const std::optional<std::string>& run_id) const {
  Json out = Json::array();
  for (const auto& [id, orchestrator] : live_.entries()) {
    if (run_id && *run_id != id) continue;
    for (const auto& request : orchestrator->pending_command_approvals()) out.push_back(request.as_dict());
  }
  return out;
}

Json ApplicationServices::resolve_command_approval(const std::string& request_id, security::ApprovalDecision decision,
                                                   const std::optional<std::string>& run_id) {
  auto candidates = live_.entries();
  // A live run id narrows the search to that run. An id that is no longer live does not: the
  // request is then looked for in all live runs, and the error below comes only when none of them
  // has it.
  if (run_id && is_live(*run_id)) {
    std::erase_if(candidates, [&](const auto& entry) { return entry.first != *run_id; });
  }
  for (const auto& [id, orchestrator] : candidates) {
    try {
      // The first run that knows the request settles it. Only "not found" moves on to the next
      // run; any other error ends the search and reaches the caller.
      return orchestrator->resolve_command_approval(request_id, decision).to_json();
    } catch (const NotFoundError&) {
      // Not this run's question.
    }
  }
  throw InvalidArgument(
      "That command approval is no longer waiting for an answer. The run that asked for it has finished or it was "
      "already answered.");
}

// ---- The fleet status document and the model-download guidance ----

namespace {

// Where LM Studio users find models: the Hugging Face hub, filtered to GGUF.
constexpr const char* kModelHubHost = "huggingface.co";
constexpr const char* kModelHubGgufSearch = "https://huggingface.co/models?library=gguf&sort=trending";

// The configured fleet rows, or the one synthetic row of a single
// configured model (named after the loaded instance that serves it).
Json configured_fleet_models(const config::Config& config, const fleet::FleetInventory& inventory) {
  Json rows = Json::array();
  for (const auto& row : config.fleet.models) rows.push_back(row.to_json());
  // Configured rows are returned as they are, whether or not the fleet is enabled; the synthetic
  // row is made only when there are none.
  if (!rows.empty()) return rows;
  const auto configured = inference::configured_model(config);
  if (!configured) return rows;
  const fleet::ModelInstance* serving = nullptr;
  for (const auto& instance : inventory.instances) {
    // The configured name may be a model key or an instance id, and the first match in inventory
    // order wins. If "coder-1" is configured and is an instance of "org/coder", the row shows
    // "org/coder".
    if (instance.model_key == *configured || instance.instance_id == *configured) {
      serving = &instance;
      break;
    }
  }
  rows.push_back(Json{{"name", "primary"},
                      {"model", serving ? serving->model_key : *configured},
                      {"tier", to_string(records::Tier::strong)},
                      {"roles", records::words({records::Role::planner, records::Role::worker, records::Role::reviewer})},
                      {"instances", 1},
                      {"context_length", serving && serving->context_length ? Json(*serving->context_length)
                                                                            : Json(nullptr)},
                      {"parallel_limit", nullptr}});
  return rows;
}

// The chats the suggested measurement would send, counted as the runner
// plans them: its targets are the loaded models a run would use (every
// loaded one when none of those is), each serving its parallel limit per
// instance, up to the configured ceiling.
int measurement_requests(const config::Config& config, const fleet::FleetInventory& inventory,
                         const fleet::CalibrationState& calibration) {
  const std::set<std::string> expected(calibration.expected_models.begin(), calibration.expected_models.end());
  const auto fallback = static_cast<int>(config::traits(config.inference.backend).default_parallel);
  std::map<std::string, std::pair<int, int>> targets;  // key: parallel limit, instances
  // The first pass takes expected models only. The second takes every loaded one and is reached
  // only when the first found nothing, so the two kinds are never mixed.
  for (bool any : {false, true}) {
    for (const auto& instance : inventory.instances) {
      if (!any && !expected.contains(instance.model_key)) continue;
      auto& [parallel, instances] = targets[instance.model_key];
      // The first instance of a model sets its parallel limit and later ones only raise the count.
      // A missing or zero limit takes the backend's default.
      if (instances++ == 0) parallel = instance.parallel_limit.value_or(0) > 0 ? *instance.parallel_limit : fallback;
    }
    if (!targets.empty()) break;
  }
  std::vector<int> capacities;
  // Two instances with a limit of 4 give a capacity of 8. The floor of 1 keeps a model in the plan
  // even if the default limit is 0.
  for (const auto& [key, target] : targets) capacities.push_back(std::max(1, target.first * target.second));
  return calibration::planned_requests(capacities, config.calibration.concurrency, config.calibration.repetitions,
                                       config.worker.max_agents);
}

// The order of the inventory decides between several instances with the role. Null, not an empty
// text, says that there is none.
Json first_with_role(const fleet::FleetInventory& inventory, std::string_view role) {
  for (const auto& instance : inventory.instances) {
    if (instance.has_role(role)) return instance.instance_id;
  }
  return nullptr;
}

// .korvane/fleet.json as an object; nullopt when missing or not an object.
// A file that is not JSON at all is a broken profile the user must see.
std::optional<Json> read_topology_profile(const fs::path& root) {
  const fs::path path = layout::fleet_file(root);
  const auto content = files::read_text_if_exists(path);
  if (!content) return std::nullopt;
  // Text that does not parse throws, while valid JSON of another kind, such as an array, counts as
  // no profile.
  auto value = json::try_parse(*content);
  if (!value) throw CoreError("The topology profile " + path.string() + " is not valid JSON.");
  if (!value->is_object()) return std::nullopt;
  return value;
}

}  // namespace

// The keys are the same for each backend but their contents are not all commands: for LM Studio
// the executable is a host name, the browse command a web address and the download command a
// pattern to search for.
Json model_download_guidance(const config::Config& config) {
  const config::Backend backend = config.inference.backend;
  Json out{{"backend", std::string(config::to_string(backend))}};
  if (backend == config::Backend::ollama) {
    // The commands are built from the configured executable, so they carry the name that this
    // project uses for it.
    const std::string executable = tools::executable_stem(config.ollama.executable);
    out["executable"] = executable;
    out["browse_command"] = executable + " search";
    out["download_command"] = executable + " pull <model>";
    out["examples"] = Json::array({executable + " pull qwen2.5-coder:14b", executable + " pull devstral:24b"});
    out["list_command"] = executable + " list";
  } else if (backend == config::Backend::llamacpp) {
    out["executable"] = "hf";
    out["browse_command"] = "hf download --help";
    out["download_command"] = "hf download <owner/repository> --include \"*<quantization>*.gguf\"";
    out["examples"] = Json::array({"hf download bartowski/Qwen2.5-Coder-14B-Instruct-GGUF --include \"*Q4_K_M*.gguf\"",
                                   "hf download bartowski/DeepSeek-Coder-V2-Lite-Instruct-GGUF --include "
                                   "\"*Q4_K_M*.gguf\""});
    out["list_command"] = "hf cache list";
  } else if (backend == config::Backend::vllm) {
    out["executable"] = "hf";
    out["browse_command"] = "hf download --help";
    out["download_command"] = "hf download <owner/repository>";
    out["examples"] = Json::array(
        {"hf download Qwen/Qwen2.5-Coder-14B-Instruct", "hf download deepseek-ai/DeepSeek-Coder-V2-Lite-Instruct"});
    out["list_command"] = "hf cache list";
  } else {
    out["executable"] = kModelHubHost;
    out["browse_command"] = kModelHubGgufSearch;
    out["download_command"] = "<owner/repository>:<quantization>";
    out["examples"] = Json::array(
        {"lmstudio-community/Qwen2.5-Coder-14B-Instruct-GGUF:Q4_K_M", "lmstudio-community/Qwen3-Coder-30B-A3B-Instruct-MLX-4bit"});
    // Only the file name without folder and extension is shown: a configured "/opt/bin/lms" gives
    // "lms ls".
    out["list_command"] = fs::path(config.lmstudio.lms_executable).stem().string() + " ls";
  }
  out["minimum_context"] = config::AGENT_CONTEXT_LENGTH;
  return out;
}

Task<Json> ApplicationServices::fleet_status(fs::path root) {
  const config::Config config = load_config(root);
  // A server that cannot be asked fails the document: without the loaded
  // instances every other figure would mislead.
  const fleet::FleetInventory inventory = co_await fleet::discover_fleet(root, config);
  // Unknown memory is not a failure: it goes into the recommendation as missing and appears as
  // null in the document.
  const std::optional<std::int64_t> available = co_await fleet::available_memory_bytes();
  const fleet::FleetRecommendation recommendation =
      fleet::recommend_fleet(inventory.downloaded, available, fleet::MemoryEstimates{},
                             config.fleet.max_loaded_instances, config.fleet.memory_headroom_fraction);
  const std::optional<Json> profile = read_topology_profile(root);
  // Points into the profile above, which has to stay alive and unchanged until the topology is
  // copied into the document.
  const Json* topology = profile ? json::get_object(*profile, "recommended_topology") : nullptr;
  const Json combinations = fleet::list_combinations(root);

  Json downloaded = Json::array();
  for (const auto& model : inventory.downloaded) downloaded.push_back(model.to_json());
  Json loaded = Json::array();
  Json fast = Json::array();
  Json strong = Json::array();
  for (const auto& instance : inventory.instances) {
    loaded.push_back(instance.to_json());
    // An instance whose tier is neither fast nor strong appears among the loaded ones but in
    // neither pool.
    if (instance.capability_tier == to_string(records::Tier::fast)) fast.push_back(instance.to_json());
    if (instance.capability_tier == to_string(records::Tier::strong)) strong.push_back(instance.to_json());
  }
  Json reviewer = first_with_role(inventory, to_string(records::Role::reviewer));
  // With no reviewer loaded, the first planner instance is named in its place; with neither the
  // field is null.
  if (reviewer.is_null()) reviewer = first_with_role(inventory, to_string(records::Role::planner));

  Json out = Json::object();
  out["enabled"] = config.fleet.enabled;
  out["model_download"] = model_download_guidance(config);
  out["configured_models"] = configured_fleet_models(config, inventory);
  out["available_memory_bytes"] = available ? Json(*available) : Json(nullptr);
  out["memory_budget_bytes"] =
      recommendation.memory_budget_bytes ? Json(*recommendation.memory_budget_bytes) : Json(nullptr);
  out["recommendation"] = recommendation.to_json();
  out["planner_model"] = first_with_role(inventory, to_string(records::Role::planner));
  out["reviewer_model"] = reviewer;
  out["downloaded_models"] = downloaded;
  out["loaded_instances"] = loaded;
  out["fast_pool"] = fast;
  out["strong_pool"] = strong;
  out["topology"] = topology ? *topology : Json::object();
  out["fleet_profile"] = profile ? *profile : Json::object();
  // A project without a profile has nothing that could be out of date, so it is reported as not
  // stale.
  out["calibration_stale"] = profile ? fleet::profile_is_stale(*profile, inventory) : false;
  const fleet::CalibrationState calibration = fleet::calibration_state(root, config, inventory);
  out["calibration"] = calibration.as_dict();
  // Added after the calibration object has been set, since that assignment would replace a count
  // written earlier.
  out["calibration"]["requests"] = measurement_requests(config, inventory, calibration);
  out["combinations"] = combinations["combinations"];
  out["active_combination_id"] = combinations["active_id"];
  co_return out;
}

// The doctor receives its own folder path and configuration, both moved in, so it depends on
// nothing in this frame.
Task<std::vector<diagnostics::Check>> ApplicationServices::diagnose(fs::path root) {
  config::Config config = load_config(root);
  co_return co_await diagnostics::run_doctor(std::move(root), std::move(config));
}

}  // namespace korvane::services
