// Turning a validated plan into a stored run that can be started: the
// repository's starting point, the model, the parallel limit and agent
// ceiling, the admission scheduler, and the run folder with plan.json,
// manifest.json, the empty journals and state.json. Nothing is started.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/backends/backends.hpp"
#include "core/fleet/demand.hpp"
#include "core/fleet/discovery.hpp"
#include "core/fleet/lifecycle.hpp"
#include "core/fleet/models.hpp"
#include "core/git/repository.hpp"
#include "core/git/worktrees.hpp"
#include "core/inference/backend.hpp"
#include "core/layout/layout.hpp"
#include "core/lmstudio/client.hpp"
#include "core/planner/opencode.hpp"
#include "core/records/ids.hpp"
#include "core/records/terms.hpp"
#include "core/runtime/failures.hpp"
#include "core/runtime/fleet_profile.hpp"
#include "core/runtime/orchestrator.hpp"
#include "core/runtime/run_folder.hpp"
#include "core/runtime/state.hpp"
#include "core/scheduler/adaptive.hpp"
#include "core/scheduler/fixed.hpp"
#include "core/scheduler/naive.hpp"
#include "core/security/commands.hpp"
#include "core/support/errors.hpp"
#include "core/support/files.hpp"
#include "core/support/text.hpp"
#include "core/support/time.hpp"

namespace korvane::runtime {

namespace fs = std::filesystem;

namespace {

// Reads an optional number from a profile, so that callers can name the value to use when none was
// measured.
int integer_or(const Json& object, std::string_view key, int fallback) {
  const auto value = json::get_integer(object, key);
  return value ? static_cast<int>(*value) : fallback;
}

// What the inference server offers the run.
struct ServerModels {
  std::vector<inference::Model> models;
};

// Opens and closes its own backend for each call, so a list taken after instances were loaded
// comes from a fresh query.
Task<ServerModels> list_server_models(const config::Config& config, double timeout_seconds) {
  auto backend = backends::create_inference_backend(config, timeout_seconds);
  ServerModels out;
  out.models = co_await backend->models();
  co_await backend->close();
  co_return out;
}

// The fleet's part of run creation: instances loaded for the plan's demand,
// the worker, planner and reviewer instances, and the catalogue check.
struct FleetChoice {
  fleet::FleetInventory inventory;
  // Sum of the effective limits of the available worker instances: limits of 2 and 3 give 5.
  int parallel = 0;
  std::string planner;
  std::string reviewer;
  // The catalogue model under which the planner instance is loaded. Stays empty when no model
  // lists that instance, and create_run then refuses the run.
  std::optional<inference::Model> chosen;
};

// Fills the fleet's part of the run, or throws when a needed role has no instance. The server list
// is passed by reference because loading instances makes it stale: it is replaced here, and the
// inventory and the chosen model are then taken from the new list.
Task<FleetChoice> choose_fleet(const fs::path& root, const config::Config& config, const records::Plan& plan,
                               ServerModels& server) {
  FleetChoice out;
  out.inventory = fleet::inventory_from_models(server.models, config.fleet.models);
  const fleet::InstanceDemand demand = fleet::instance_demand(plan, config, read_capacity(root));
  // A true result means the loaded instances changed, so both the list and the inventory built
  // from it are read again before roles are given out. The longer timeout applies to this second
  // query.
  if (co_await fleet::ensure_configured_instances(root, config, out.inventory, demand)) {
    server = co_await list_server_models(config, 30.0);
    out.inventory = fleet::inventory_from_models(server.models, config.fleet.models);
  }
  std::vector<std::string> workers;
  for (const auto& instance : out.inventory.instances) {
    // Availability is asked of workers but not of the planner or reviewer below; an unavailable
    // worker adds nothing to the parallel limit.
    if (instance.has_role(to_string(records::Role::worker)) && instance.available()) {
      workers.push_back(instance.instance_id);
      out.parallel += instance.effective_limit();
    }
  }
  if (workers.empty()) throw CoreError("fleet mode requires at least one loaded instance configured for the worker role");
  // These point into the inventory's own list, which must not be rebuilt until their ids have been
  // copied out below.
  const fleet::ModelInstance* planner = nullptr;
  const fleet::ModelInstance* reviewer = nullptr;
  for (const auto& instance : out.inventory.instances) {
    // The first match in inventory order wins, and one instance may hold several roles.
    if (!planner && instance.has_role(to_string(records::Role::planner))) planner = &instance;
    if (!reviewer && instance.has_role(to_string(records::Role::reviewer))) reviewer = &instance;
  }
  if (!planner) throw CoreError("fleet mode requires a loaded instance configured for the planner role");
  // A reviewer is optional: the planner's instance does the reviews when no other has the role.
  if (!reviewer) reviewer = planner;
  out.planner = planner->instance_id;
  out.reviewer = reviewer->instance_id;

  std::vector<std::string> destinations;
  for (const std::string& id : workers) destinations.push_back(id);
  destinations.push_back(out.planner);
  destinations.push_back(out.reviewer);
  // Drops repeats but keeps the order, since one instance can serve several roles: workers w1 and
  // w2 with w1 also planning and reviewing give w1, w2.
  std::vector<std::string> unique;
  for (const std::string& id : destinations) {
    if (std::find(unique.begin(), unique.end(), id) == unique.end()) unique.push_back(id);
  }
  co_await planner::verify_opencode_models(config, unique, root);

  for (const auto& model : server.models) {
    for (const auto& loaded : model.loaded_instances) {
      if (loaded.id == out.planner) out.chosen = model;
    }
  }
  co_return out;
}

// A non-fleet profile counts only when it was measured for this model at
// this parallel limit.
Json matching_capacity(const fs::path& root, const config::Config& config, const inference::Model& chosen,
                       int parallel) {
  // An empty object means "nothing measured". build_scheduler then starts at 1 and takes the
  // parallel limit as the safe maximum, unless a concurrency was asked for.
  if (!config::traits(config.inference.backend).calibration) return Json::object();
  Json profile = read_capacity(root);
  const Json* model = json::get_object(profile, "model");
  const Json* lmstudio = json::get_object(profile, "lmstudio");
  // Both the model key and the parallel limit must agree: a profile measured at 4 is ignored when
  // the server now allows 8, because its recommendations would not carry over.
  if (!model || !lmstudio || json::get_string(*model, "key") != chosen.key ||
      json::get_integer(*lmstudio, "parallel_limit") != parallel) {
    return Json::object();
  }
  return profile;
}

}  // namespace


// A missing file and a document that is not an object both give an empty object, so callers can
// look up keys without checking first.
Json read_capacity(const fs::path& root) {
  const fs::path path = layout::capacity_file(root);
  std::error_code error;
  if (!fs::exists(path, error)) return Json::object();
  Json value = json::parse(files::read_text(path));
  return value.is_object() ? value : Json::object();
}

// Picks the admission policy and clamps its numbers so that no target exceeds the user's ceiling
// or the server's parallel limit. A bad mode or concurrency throws, and create_run calls this
// before it makes the run folder, so a refused request leaves no run behind.
std::unique_ptr<scheduler::Scheduler> build_scheduler(const std::string& mode, const config::Config& config,
                                                      const Json& capacity, int parallel,
                                                      std::optional<int> concurrency, int ceiling) {
  const std::optional<records::SchedulerMode> known = records::scheduler_mode_from(mode);
  if (known == records::SchedulerMode::fixed) {
    if (!concurrency) throw ValidationError("--concurrency is required with --scheduler fixed");
    // A target below 1 would admit nothing, ever: the run could only be aborted.
    if (*concurrency < 1) {
      throw ValidationError("A fixed scheduler needs a concurrency of at least 1; set the concurrency to 1 or more.");
    }
    // The smallest of the three wins: asking for 8 with a ceiling of 6 and a parallel limit of 4
    // gives 4.
    return std::make_unique<scheduler::FixedScheduler>(std::min({*concurrency, ceiling, parallel}));
  }
  // Goes straight to the largest allowed number; a given concurrency is not used in this mode.
  if (known == records::SchedulerMode::naive) return std::make_unique<scheduler::NaiveScheduler>(std::min(ceiling, parallel));
  if (known != records::SchedulerMode::adaptive) {
    throw ValidationError("Unknown scheduler \"" + mode + "\"; choose adaptive, fixed or naive.");
  }
  // Without a measurement the adaptive scheduler begins with one agent.
  const int measured = integer_or(capacity, "recommended_starting_concurrency", 1);
  const int starting = concurrency.value_or(measured);
  int safe = integer_or(capacity, "safe_max_concurrency", parallel);
  // A requested start above the measured safe value raises that value, so the maximum is never
  // below the start. With 3 measured as safe and 5 requested, both become 5; a ceiling of 4 then
  // brings both down to 4.
  if (concurrency) safe = std::max(safe, *concurrency);
  std::optional<scheduler::Baseline> baseline;
  // Rows are keyed by the concurrency written as text. If the starting level was not tested, the
  // scheduler gets no baseline.
  if (const Json* tested = json::get_object(capacity, "tested_concurrency")) {
    if (const Json* row = json::get_object(*tested, std::to_string(starting))) {
      baseline = scheduler::Baseline{json::get_number(*row, "median_ttft_seconds"),
                                     json::get_number(*row, "generation_tokens_per_second")};
    }
  }
  return std::make_unique<scheduler::AdaptiveScheduler>(std::min({starting, ceiling, parallel}),
                                                        std::min({safe, ceiling, parallel}), config.controller,
                                                        baseline);
}

// Takes its arguments by value because it is a coroutine: they live in its frame across every
// suspension, and the helpers it awaits can borrow them by reference. All choices are made before
// the first write to the run folder.
Task<records::RunState> create_run(fs::path root, config::Config config, records::Plan plan, std::string scheduler_mode,
                                  std::optional<int> max_agents, std::optional<int> concurrency) {
  co_await git::ensure_repository(root);
  // On a detached HEAD this finds no branch. The run is still allowed: source_branch stays empty,
  // becomes null in the manifest, and the commit read below marks the starting point.
  const git::GitResult head_branch = co_await git::git(root, git::arguments("symbolic-ref", "--quiet", "--short", "HEAD"), false);
  std::optional<std::string> source_branch;
  if (head_branch.returncode == 0) source_branch = text::trim(head_branch.stdout_text);
  const git::GitResult head = co_await git::git(root, git::arguments("rev-parse", "HEAD"));
  const std::string source_commit = text::trim(head.stdout_text);

  ServerModels server = co_await list_server_models(config, 10.0);
  std::optional<inference::Model> chosen = inference::select_loaded_model(server.models, inference::configured_model(config));

  const bool fleet_run = config.fleet.enabled;
  // Refused before choose_fleet, which may load instances on the server.
  if (fleet_run && !config::traits(config.inference.backend).fleet) {
    throw CoreError("Fleet mode is currently supported only by the LM Studio backend.");
  }
  std::optional<FleetChoice> fleet_choice;
  if (fleet_run) {
    fleet_choice = co_await choose_fleet(root, config, plan, server);
    // Replaces the model selected above, even with an empty value, so a fleet run cannot fall back
    // to a model its planner does not use.
    chosen = fleet_choice->chosen;
  }
  if (!chosen) throw CoreError("no configured and inference-ready model was found");

  std::optional<std::int64_t> parallel_limit;
  if (fleet_choice) {
    parallel_limit = fleet_choice->parallel;
  } else {
    parallel_limit = chosen->effective_parallel_limit();
  }
  // An unknown limit or one below 1 would leave the schedulers nothing to admit, so the backend's
  // default takes its place.
  if (!parallel_limit || *parallel_limit < 1) {
    parallel_limit = config::traits(config.inference.backend).default_parallel;
  }
  const int parallel = static_cast<int>(*parallel_limit);
  // A max_agents of 0 counts as not given and leaves the configured ceiling in force.
  const int ceiling = max_agents && *max_agents != 0 ? *max_agents : config.worker.max_agents;

  const Json capacity = fleet_choice ? fleet_capacity(root, fleet_choice->inventory, parallel)
                                     : matching_capacity(root, config, *chosen, parallel);
  const auto scheduler = build_scheduler(scheduler_mode, config, capacity, parallel, concurrency, ceiling);

  const std::string run_id = records::new_run_id();
  // Used here just to derive the name of the integration branch from the run id.
  const git::WorktreeManager manager(root, run_id);

  records::RunState state;
  state.run_id = run_id;
  state.goal = plan.goal;
  state.repository = root.string();
  state.integration_branch = manager.integration_branch();
  state.source_branch = source_branch;
  state.source_commit = source_commit;
  state.scheduler = scheduler_mode;
  // The target after clamping, which can be lower than the concurrency asked for. The field below
  // keeps the request itself, and stays empty if there was none.
  state.target_concurrency = scheduler->target();
  if (scheduler_mode == to_string(records::SchedulerMode::adaptive)) state.starting_concurrency = concurrency;
  state.user_ceiling = ceiling;
  state.parallel_limit = parallel;
  state.tasks = records::TaskMap::from_plan(plan);
  state.fleet_enabled = fleet_run;
  if (fleet_choice) {
    state.fleet_topology = fleet_choice->inventory.to_json();
    state.planner_model = fleet_choice->planner;
    state.reviewer_model = fleet_choice->reviewer;
  } else {
    state.planner_model = chosen->destination();
    state.reviewer_model = chosen->destination();
  }
  state.created_at = utc_now();
  state.updated_at = state.created_at;
  // Makes tasks without open dependencies ready before the state is first stored.
  state.refresh_readiness();

  Json manifest = Json::object();
  manifest["run_id"] = run_id;
  manifest["created_at"] = state.created_at;
  manifest["backend"] = std::string(config::to_string(config.inference.backend));
  manifest["model"] = chosen->key;
  manifest["model_instance"] = state.planner_model.value_or(chosen->destination());
  manifest["reviewer_instance"] = state.reviewer_model.value_or(chosen->destination());
  manifest["parallel_limit"] = parallel;
  manifest["scheduler"] = scheduler_mode;
  manifest["user_ceiling"] = ceiling;
  manifest["integration_branch"] = state.integration_branch;
  manifest["source_branch"] = source_branch ? Json(*source_branch) : Json(nullptr);
  manifest["source_commit"] = source_commit;
  manifest["agent_request_relationship"] = AGENT_REQUEST_RELATIONSHIP;
  manifest["fleet_enabled"] = fleet_run;
  manifest["fleet_topology"] = state.fleet_topology;
  manifest["command_security"] = security::policy_document(config.worker.command_security.approved_commands);
  // Stored with the run so that prepare_resume applies these limits later, even if the defaults
  // have changed by then.
  manifest["retry_policy"] = retry_policy_document();

  const fs::path run_dir = layout::run_folder(root, run_id);
  // Nothing is written to the run folder before this point, so the checks above can throw without
  // leaving a partial run in it.
  files::create_new_folder(run_dir, "run folder");
  files::atomic_write(run_dir / "plan.json", json::document(plan.to_json(), false));
  files::atomic_write(run_dir / "manifest.json", json::document(manifest, true));
  for (std::string_view journal : RUN_JOURNALS) files::write_text(run_dir / std::string(journal), "");
  // Saved last: once the state exists, the plan, the manifest and the journals are already in
  // place beside it.
  StateStore(run_dir).save(state);
  co_return state;
}

}  // namespace korvane::runtime
