/*
 * Decides whether another model instance fits in memory, then loads or unloads it and keeps the
 * caller's inventory in step. The two ensure functions work out which instances are lacking and
 * pass each to the manager's load. That runs the `lms` estimator, reads the memory figures from
 * its text, adds the models already loaded and starts the real load only on a positive verdict or
 * an explicit override. Unloading goes over REST instead. The manager keeps a pointer to the
 * inventory, which must outlive it; loads run one at a time, so each estimate counts the instances
 * recorded before it.
 */
#include "core/fleet/lifecycle.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>
#include <memory>

#include "core/inference/backend.hpp"
#include "core/lmstudio/client.hpp"
#include "core/records/terms.hpp"
#include "core/support/async.hpp"
#include "core/support/errors.hpp"
#include "core/support/text.hpp"
#include "core/support/tools.hpp"

namespace korvane::fleet {

using records::Role;
using records::Tier;
namespace {

// Upper bound for the checked arithmetic below, which refuses negative operands and so needs no
// lower one.
constexpr std::int64_t kMaxBytes = std::numeric_limits<std::int64_t>::max();

// A unit is worth base to the power of exponent bytes: GB is 1,000,000,000 and GIB is
// 1,073,741,824.
struct Unit {
  std::string_view name;  // upper case
  int base;               // 10 or 2
  int exponent;
};
// Longest names first, so that "GiB" is not read as "G" and a stray "iB".
constexpr std::array<Unit, 9> kUnits = {{{"KIB", 2, 10},
                                         {"MIB", 2, 20},
                                         {"GIB", 2, 30},
                                         {"TIB", 2, 40},
                                         {"KB", 10, 3},
                                         {"MB", 10, 6},
                                         {"GB", 10, 9},
                                         {"TB", 10, 12},
                                         {"B", 10, 0}}};

// The cast is needed because std::isdigit is undefined for negative values, which a plain char can
// hold for bytes outside ASCII.
bool is_digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// Tests by division before multiplying, since signed overflow is undefined and could not be
// detected afterwards. The check for b == 0 keeps that division valid.
std::optional<std::int64_t> checked_multiply(std::int64_t a, std::int64_t b) {
  if (a < 0 || b < 0 || (b != 0 && a > kMaxBytes / b)) return std::nullopt;
  return a * b;
}

std::optional<std::int64_t> checked_add(std::int64_t a, std::int64_t b) {
  if (a < 0 || b < 0 || a > kMaxBytes - b) return std::nullopt;
  return a + b;
}

// Whole bytes of `whole`.`fraction` times the unit, truncated; exact for the
// decimal units.
std::optional<std::int64_t> to_bytes(const std::string& whole, const std::string& fraction, const Unit& unit) {
  // Expects digits only; figure_at has already dropped the separators. A number too large to hold
  // ends as nullopt instead of wrapping to a small figure that would seem to fit.
  std::int64_t integer = 0;
  for (char c : whole) {
    const auto scaled = checked_multiply(integer, 10);
    if (!scaled) return std::nullopt;
    const auto next = checked_add(*scaled, c - '0');
    if (!next) return std::nullopt;
    integer = *next;
  }
  if (unit.base == 10) {
    std::int64_t factor = 1;
    for (int i = 0; i < unit.exponent; ++i) factor *= 10;
    auto bytes = checked_multiply(integer, factor);
    // Each decimal is placed with whole numbers, so no rounding creeps in: 5.25 GB is
    // 5,000,000,000 + 200,000,000 + 50,000,000. The loop stops when a place is worth one byte, so
    // finer digits are dropped, and for plain "B" the whole fraction is.
    std::int64_t part = 0;
    std::int64_t place = factor;
    for (std::size_t i = 0; i < fraction.size() && place > 1; ++i) {
      place /= 10;
      part += (fraction[i] - '0') * place;
    }
    return bytes ? checked_add(*bytes, part) : std::nullopt;
  }
  // Decimals of a power of two rarely end on a whole byte, so this branch uses floating point and
  // truncates: 1.5 GiB is 1,073,741,824 + 536,870,912 = 1,610,612,736.
  const std::int64_t factor = std::int64_t{1} << unit.exponent;
  auto bytes = checked_multiply(integer, factor);
  long double part = 0;
  long double place = 1;
  for (char c : fraction) {
    place /= 10;
    part += (c - '0') * place;
  }
  return bytes ? checked_add(*bytes, static_cast<std::int64_t>(part * static_cast<long double>(factor))) : std::nullopt;
}

// The figure at `i`: digits with "," separators, an optional "." and
// decimals, optional spaces and a unit.
std::optional<std::int64_t> figure_at(std::string_view text, std::size_t i) {
  // "1,234.5 MB" is split into "1234" and "5" and gives 1,234,500,000 bytes.
  if (i >= text.size() || !is_digit(text[i])) return std::nullopt;
  std::string whole;
  while (i < text.size() && (is_digit(text[i]) || text[i] == ',')) {
    if (text[i] != ',') whole += text[i];
    ++i;
  }
  std::string fraction;
  // A point counts only when a digit follows. In "12. GB" it is left standing, no unit matches
  // there, and the figure is rejected.
  if (i + 1 < text.size() && text[i] == '.' && is_digit(text[i + 1])) {
    ++i;
    while (i < text.size() && is_digit(text[i])) fraction += text[i++];
  }
  text::skip_blanks(text, i);
  // Three characters cover the longest unit. Only the beginning is compared, so "5 bytes" matches
  // "B" and reads as 5. A number without a unit gives nullopt; it is not taken as bytes.
  const std::string rest = text::lower_ascii(text.substr(i, 3));
  for (const Unit& unit : kUnits) {
    if (text::lower_ascii(unit.name) == rest.substr(0, unit.name.size())) return to_bytes(whole, fraction, unit);
  }
  return std::nullopt;
}

// Why an `lms` call failed, in one line: the last line of its error output,
// else of its output, else the exit code.
std::string failure_reason(const tools::CommandResult& result) {
  std::string text = text::trim(result.stderr_text);
  if (text.empty()) text = text::trim(result.stdout_text);
  if (text.empty()) return "exit code " + std::to_string(result.returncode);
  const auto last = text.find_last_of('\n');
  // The text is already trimmed, so something other than blank space follows its last line break.
  return last == std::string::npos ? text : text::trim(std::string_view(text).substr(last + 1));
}

// Model keys and identifiers become positional arguments and option values
// of `lms`; one that begins with "-" would be read as an option instead.
void check_argument(const std::string& value, const char* what) {
  // The empty test must come first, because front() on an empty string is undefined.
  if (value.empty() || value.front() == '-') {
    throw InvalidArgument(std::string("The LM Studio ") + what + " \"" + value + "\" is not valid.");
  }
}

void add_context_length(std::vector<std::string>& args, const std::optional<std::int64_t>& context_length) {
  // Zero or less counts as not set, and the option is left out. load records the context length by
  // the same rule.
  if (context_length && *context_length > 0) {
    args.emplace_back("--context-length");
    args.push_back(std::to_string(*context_length));
  }
}

// LM Studio's REST unload of one instance.
Task<void> unload_on_server(const config::Config& config, const std::string& instance_id, double timeout_seconds) {
  lmstudio::LMStudioClient client(config.lmstudio.base_url, config.lmstudio.api_token, timeout_seconds);
  std::exception_ptr failure;
  try {
    co_await client.unload(instance_id);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_await client.close();
  if (failure) std::rethrow_exception(failure);
}

// The identifiers still to load for one fleet entry, up to its instance
// count lowered to the demand. Each takes the first free index, so an
// instance unloaded from the middle ("-1" gone, "-2" still loaded) never
// makes a later load reuse a name that is taken.
std::vector<std::string> missing_instances(const config::FleetModelConfig& entry, const FleetInventory& inventory,
                                           const InstanceDemand& demand) {
  const int current =
      static_cast<int>(std::count_if(inventory.instances.begin(), inventory.instances.end(),
                                     [&](const ModelInstance& i) { return i.model_key == entry.model; }));
  // Without a configured count the present number is allowed, but at least one, so such an entry
  // gains an instance only when it has none.
  const int allowed = entry.instances ? *entry.instances : std::max(current, 1);
  // Demand can lower the count but not raise it: with 3 allowed, 2 wanted and 1 loaded, one
  // identifier is returned. An empty demand, or none for this model, leaves the allowed count.
  const auto wanted = demand.empty() ? std::nullopt : demand_for(demand, entry.model);
  const int desired = wanted ? std::min(allowed, *wanted) : allowed;
  const std::string name = safe_instance_name(entry.model);
  std::vector<std::string> out;
  // Nothing is returned when more are loaded than desired; surplus instances are not unloaded
  // here.
  for (int count = current; count < desired; ++count) {
    // The names chosen so far are passed along because they are not in the inventory until their
    // load succeeds; without them each round would pick the same name.
    out.push_back(first_free_identifier(inventory, "korvane-" + name + "-", out));
  }
  return out;
}

}  // namespace

std::string first_free_identifier(const FleetInventory& inventory, const std::string& prefix,
                                  const std::vector<std::string>& also_taken) {
  // Counts from 1 and ends because both lists are finite. With "-1" loaded and "-2" in also_taken
  // the result ends in "-3".
  for (int index = 1;; ++index) {
    const std::string candidate = prefix + std::to_string(index);
    if (!inventory.instance(candidate) &&
        std::find(also_taken.begin(), also_taken.end(), candidate) == also_taken.end()) {
      return candidate;
    }
  }
}

std::optional<std::int64_t> read_memory_figure(std::string_view text, std::string_view label) {
  // The label is searched in the lower-case copy but the figure is read from the original, so both
  // must keep the same byte positions.
  const std::string lower = text::lower_ascii(text);
  const std::string wanted = text::lower_ascii(label);
  // A mention of the label without a colon or a readable figure does not end the search; it goes
  // on one character further.
  for (std::size_t at = lower.find(wanted); at != std::string::npos; at = lower.find(wanted, at + 1)) {
    std::size_t i = at + wanted.size();
    text::skip_blanks(text, i);
    if (i >= text.size() || text[i] != ':') continue;
    ++i;
    text::skip_blanks(text, i);
    if (auto bytes = figure_at(text, i)) return bytes;
  }
  return std::nullopt;
}

ResourceEstimate parse_resource_estimate(std::string model, std::string_view text,
                                         std::optional<std::int64_t> physical_memory_bytes, double headroom_fraction) {
  ResourceEstimate estimate;
  estimate.model = std::move(model);
  estimate.estimated_total_bytes = read_memory_figure(text, "Estimated Total Memory");
  estimate.estimated_gpu_bytes = read_memory_figure(text, "Estimated GPU Memory");
  estimate.physical_memory_bytes = physical_memory_bytes;
  // Only the total takes part in the verdict; the GPU figure is just recorded. Without a total or
  // the machine's memory safely_fits is not assigned, which later steps treat as unknown rather
  // than as no.
  if (!estimate.estimated_total_bytes || !physical_memory_bytes) {
    estimate.detail = "Memory estimate or physical-memory capacity is unknown; automatic loading refused.";
    return estimate;
  }
  const std::int64_t total = *estimate.estimated_total_bytes;
  estimate.safely_fits = total <= headroom_budget(*physical_memory_bytes, headroom_fraction);
  estimate.detail = "Estimated total memory " + std::to_string(total) +
                    (*estimate.safely_fits ? " bytes is within the headroom-adjusted budget."
                                           : " bytes exceeds the headroom-adjusted budget.");
  return estimate;
}

ResourceEstimate account_loaded_instances(ResourceEstimate estimate, const FleetInventory& inventory,
                                          double headroom_fraction) {
  // Tests whether there is a verdict, not whether it is positive. A negative one passes through,
  // and since the sum only grows it stays negative. A verdict from parse_resource_estimate also
  // guarantees that both figures read below are set.
  if (!estimate.safely_fits || inventory.instances.empty()) return estimate;
  std::optional<std::int64_t> total = *estimate.estimated_total_bytes;
  for (const auto& instance : inventory.instances) {
    const DownloadedModel* model = inventory.downloaded_model(instance.model_key);
    // One model of unknown size makes the whole sum unknown, so even a positive verdict is
    // withdrawn.
    if (!model || !model->size_bytes) {
      estimate.safely_fits = std::nullopt;
      estimate.detail = "Existing loaded-instance memory is not fully known; automatic loading refused.";
      return estimate;
    }
    // Each instance adds the full size of its model, so two instances of one model count twice.
    // After an overflow the total stays empty, but the loop goes on, as a later unknown size must
    // still withdraw the verdict.
    if (total) total = checked_add(*total, *model->size_bytes);
  }
  // A sum past what a whole number holds fits nowhere.
  estimate.safely_fits = total && *total <= headroom_budget(*estimate.physical_memory_bytes, headroom_fraction);
  estimate.detail = *estimate.safely_fits
                        ? "Estimated additional instance fits after conservative loaded-model accounting."
                        : "Estimated additional instance exceeds the remaining headroom-adjusted budget.";
  return estimate;
}

// "pub/My Model (v2)" becomes "My-Model-v2": the part up to the last slash goes, each run of other
// characters turns into one "-", and dashes at the ends are cut. Keys that differ only before the
// slash share a name; the index that callers append keeps their identifiers apart.
std::string safe_instance_name(std::string_view model_key) {
  const auto slash = model_key.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? model_key : model_key.substr(slash + 1);
  std::string out;
  bool in_run = false;
  for (char c : last) {
    const bool kept = std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
    if (kept) {
      out += c;
      in_run = false;
    } else if (!in_run) {
      out += '-';
      in_run = true;
    }
  }
  const auto first = out.find_first_not_of('-');
  // Nothing usable was left, so a fixed word keeps the identifier from having an empty middle.
  if (first == std::string::npos) return "model";
  return out.substr(first, out.find_last_not_of('-') - first + 1);
}

InstanceLifecycleManager::InstanceLifecycleManager(config::Config config, FleetInventory& inventory,
                                                   LifecycleOptions options)
    : config_(std::move(config)), inventory_(&inventory), options_(std::move(options)) {
  // estimate calls this without a check, so it must be set from here on. Options may bring their
  // own source of the figure.
  if (!options_.physical_memory) options_.physical_memory = physical_memory_bytes;
}

Task<ResourceEstimate> InstanceLifecycleManager::estimate(std::string model,
                                                          std::optional<std::int64_t> context_length) {
  check_argument(model, "model key");
  // The model is copied into the arguments because the result still needs it afterwards.
  std::vector<std::string> args = {config_.lmstudio.lms_executable, "load", model, "--estimate-only"};
  add_context_length(args, context_length);
  const auto result = co_await tools::run_command(std::move(args), options_.estimate_seconds);
  const auto physical = options_.physical_memory();
  // A failed estimator does not throw. It yields an estimate without a verdict, which load refuses
  // unless overridden.
  if (result.returncode != 0) {
    ResourceEstimate failed;
    failed.model = std::move(model);
    failed.physical_memory_bytes = physical;
    failed.detail = "LM Studio estimator failed: " + failure_reason(result);
    co_return failed;
  }
  const double headroom = config_.fleet.memory_headroom_fraction;
  // Both streams are searched for the figures. The line break keeps the last line of one from
  // running into the first of the other.
  auto parsed =
      parse_resource_estimate(std::move(model), result.stdout_text + "\n" + result.stderr_text, physical, headroom);
  co_return account_loaded_instances(std::move(parsed), *inventory_, headroom);
}

Task<ModelInstance> InstanceLifecycleManager::load(std::string model, std::string identifier,
                                                   std::optional<std::int64_t> context_length, bool explicit_override,
                                                   bool requested_by_user) {
  check_argument(model, "model key");
  check_argument(identifier, "instance identifier");
  // Checked before the estimate, so a taken name costs no `lms` call.
  if (inventory_->instance(identifier)) {
    throw InvalidArgument("LM Studio instance identifier already exists: " + identifier);
  }
  // The limit holds only for loads the user did not ask for; the memory verdict below applies to
  // both. A negative limit is raised to 0, since converted to an unsigned size it would otherwise
  // become huge and allow everything.
  if (!requested_by_user &&
      inventory_->instances.size() >= static_cast<std::size_t>(std::max(0, config_.fleet.max_loaded_instances))) {
    throw CoreError("Configured maximum loaded fleet instances has been reached.");
  }
  const auto verdict = co_await estimate(model, context_length);
  // "!= true" refuses an unknown verdict as well as a negative one. With an override the estimate
  // still runs, but its verdict no longer stops the load.
  if (verdict.safely_fits != true && !explicit_override) {
    throw CoreError(text::full_stop(verdict.detail) + " Use an explicit override only after reviewing it.");
  }

  std::vector<std::string> args = {config_.lmstudio.lms_executable,
                                   "load",
                                   model,
                                   "--identifier",
                                   identifier,
                                   "--ttl",
                                   std::to_string(config_.fleet.instance_ttl_seconds)};
  add_context_length(args, context_length);
  const auto result = co_await tools::run_command(std::move(args), options_.load_seconds);
  if (result.returncode != 0) throw CoreError("LM Studio model load failed: " + failure_reason(result));

  // The entry is built from what was requested, not from a report by LM Studio, and only after
  // success, so a failed load leaves the inventory unchanged.
  ModelInstance instance;
  instance.instance_id = identifier;
  instance.model_key = model;
  const auto& entries = config_.fleet.models;
  const auto entry =
      std::find_if(entries.begin(), entries.end(), [&](const config::FleetModelConfig& e) { return e.model == model; });
  if (entry != entries.end()) {
    instance.capability_tier = entry->tier;
    instance.roles = entry->roles;
    instance.parallel_limit = entry->parallel_limit;
  } else {
    // A model outside the fleet's list is recorded as a strong worker, without a parallel limit
    // from the configuration.
    instance.capability_tier = word(Tier::strong);
    instance.roles = records::words({Role::worker});
  }
  instance.context_length = context_length && *context_length > 0 ? context_length : std::nullopt;
  // May reallocate the list, so callers must not hold references or iterators into it across a
  // load.
  inventory_->instances.push_back(instance);
  co_return instance;
}

Task<void> InstanceLifecycleManager::unload(ModelInstance instance) {
  // Relies on the count in the instance passed in; the inventory is not asked again.
  if (instance.running_workers > 0) throw CoreError("Refusing to unload an instance with an active coding worker.");
  co_await unload_on_server(config_, instance.instance_id, options_.unload_seconds);
  // Runs only after the server call succeeded; if that throws, the entry stays. The instance is a
  // copy, so an element of this same list can be passed in and still compares correctly while
  // entries are erased.
  std::erase_if(inventory_->instances,
                [&](const ModelInstance& item) { return item.instance_id == instance.instance_id; });
}

Task<bool> ensure_configured_instances(const std::filesystem::path& /*root*/, const config::Config& config,
                                       FleetInventory& inventory, InstanceDemand demand, LifecycleOptions options) {
  // On the heap: with the manager in the coroutine frame g++ 12 reports a
  // false mismatched new/delete on the frame.
  auto manager = std::make_unique<InstanceLifecycleManager>(config, inventory, std::move(options));
  bool loaded = false;
  // The gaps are worked out per entry, after the loads of earlier entries, so these already count.
  // The first load that throws ends the loop; instances loaded before it stay loaded and recorded.
  for (const auto& entry : config.fleet.models) {
    for (auto& missing : missing_instances(entry, inventory, demand)) {
      co_await manager->load(entry.model, std::move(missing), entry.context_length);
      loaded = true;
    }
  }
  co_return loaded;
}

Task<bool> ensure_configured_models(const std::filesystem::path& root, const config::Config& config,
                                    FleetInventory& inventory) {
  // The same condition as in expected_models, so what is loaded here matches what the freshness
  // verdict expects.
  if (config.fleet.enabled && !config.fleet.models.empty()) {
    co_return co_await ensure_configured_instances(root, config, inventory);
  }
  const std::optional<std::string> model = inference::configured_model(config);
  if (!model) co_return false;
  for (const auto& instance : inventory.instances) {
    // The setting may name a model key or an instance id; one loaded match of either kind is
    // enough.
    if (instance.model_key == *model || instance.instance_id == *model) co_return false;
  }
  const std::string identifier = first_free_identifier(inventory, "korvane-" + safe_instance_name(*model) + "-", {});
  auto manager = std::make_unique<InstanceLifecycleManager>(config, inventory);
  // Asked for by the user but without an override: the instance limit is skipped, while the memory
  // verdict must still be positive. No context length is passed on to `lms`.
  co_await manager->load(*model, identifier, std::nullopt, false, true);
  co_return true;
}

}  // namespace korvane::fleet
