/*
 * Reduces the stored capacity profile, the configuration and the loaded inventory to one verdict
 * on whether measuring again is due. calibration_state first settles which models a run would use
 * and signs those that are loaded, then judges the per-model measurement and, after it, the
 * measurement of several models together. The second decides the overall state only when the first
 * is current. A last pass finds expected models that are not loaded; their message replaces the
 * reason but leaves the state alone. No state is kept between calls and the profile is only read.
 */
#include "core/fleet/freshness.hpp"

#include <algorithm>
#include <set>
#include <tuple>

#include "core/inference/backend.hpp"
#include "core/layout/layout.hpp"
#include "core/support/files.hpp"
#include "core/support/text.hpp"

namespace korvane::fleet {
namespace {

std::vector<std::string> sorted_distinct(std::vector<std::string> values) {
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

// Zero and missing share one mark here, just as value_or(0) makes them equal in the sort of
// configuration_signature.
std::string figure(const std::optional<std::int64_t>& value) {
  return value && *value != 0 ? std::to_string(*value) : "-";
}

// Members of a list as text, sorted; anything that is not text keeps its JSON
// form so that it still counts as a (wrong) model.
std::vector<std::string> texts(const Json& list) {
  // ["b", 7, "a"] becomes "7", "a", "b". Duplicates stay, so ["a", "a"] does not equal an expected
  // list of just "a". The sort is what lets callers compare whole lists and use binary search.
  std::vector<std::string> out;
  for (const Json& item : list) out.push_back(item.is_string() ? item.get<std::string>() : item.dump());
  std::sort(out.begin(), out.end());
  return out;
}

std::string listed(const std::vector<std::string>& values, std::string_view otherwise) {
  return values.empty() ? std::string(otherwise) : text::join(values, ", ");
}

// The profile as an object, or nullopt when missing or unusable.
std::optional<Json> read_profile(const std::filesystem::path& path) {
  const auto content = files::read_text_if_exists(path);
  if (!content || !text::is_valid_utf8(*content)) return std::nullopt;
  // A file such as [1] parses but is refused, because the later lookups by key need an object. The
  // caller then reports "missing", not "stale".
  auto value = json::try_parse(*content);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

}  // namespace

std::string configuration_signature(std::vector<SignatureRow> models) {
  // Compares figures as numbers, so a limit of 8 sorts before 16. The result is matched as plain
  // text against the signature in the profile; a change to order or separators would make stored
  // profiles read as stale.
  auto order = [](const SignatureRow& row) {
    return std::tuple(row.key, row.instances, row.context_length.value_or(0), row.parallel_limit.value_or(0));
  };
  std::sort(models.begin(), models.end(), [&](const auto& a, const auto& b) { return order(a) < order(b); });
  std::vector<std::string> rows;
  for (const auto& row : models) {
    rows.push_back(row.key + ":" + std::to_string(row.instances) + ":" + figure(row.context_length) + ":" +
                   figure(row.parallel_limit));
  }
  return text::join(rows, "|");
}

std::vector<std::string> expected_models(const config::Config& config, const FleetInventory& inventory) {
  std::vector<std::string> out;
  // An enabled fleet without models falls through to the single-model rules below.
  if (config.fleet.enabled && !config.fleet.models.empty()) {
    for (const auto& row : config.fleet.models) out.push_back(row.model);
    return sorted_distinct(std::move(out));
  }
  if (const auto model = inference::configured_model(config)) {
    // The setting may hold an instance id, while profiles are compared by model key, so an id is
    // translated. A name that matches no instance is kept and later shows up as pending.
    const ModelInstance* instance = inventory.instance(*model);
    return {instance ? instance->model_key : *model};
  }
  for (const auto& instance : inventory.instances) out.push_back(instance.model_key);
  return sorted_distinct(std::move(out));
}

Json CalibrationState::as_dict() const {
  // Absent values are written as null, so the keys are present in every result.
  auto optional = [](const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); };
  return Json{{"state", state},
              {"reason", reason},
              {"suggested", optional(suggested)},
              {"capacity", capacity},
              {"topology", topology},
              {"measured_model", optional(measured_model)},
              {"measured_models", measured_models},
              {"expected_models", expected_models},
              {"loaded_models", loaded_models},
              {"ready", ready},
              {"pending_models", pending_models},
              {"signature", signature}};
}

CalibrationState calibration_state(const std::filesystem::path& root, const config::Config& config,
                                   const FleetInventory& inventory) {
  const std::optional<Json> profile = read_profile(layout::capacity_file(root));
  CalibrationState out;
  out.expected_models = expected_models(config, inventory);
  const std::vector<std::string>& expected = out.expected_models;

  if (profile) {
    // The list wins over the single "model" object even when it is empty: [] means nothing was
    // measured, and the object is then not consulted.
    if (const Json* measured = json::get_array(*profile, "measured_models")) {
      out.measured_models = texts(*measured);
    } else if (const Json* model = json::get_object(*profile, "model")) {
      if (auto key = json::get_string(*model, "key")) out.measured_models = {*key};
    }
  }
  // The first in sorted order, not in the profile's: ["b", "a"] gives "a".
  if (!out.measured_models.empty()) out.measured_model = out.measured_models.front();

  std::vector<SignatureRow> current;
  for (const auto& key : expected) {
    SignatureRow row{key, 0, std::nullopt, std::nullopt};
    for (const auto& instance : inventory.instances) {
      if (instance.model_key != key) continue;
      // The first instance in inventory order supplies the figures; later ones only raise the
      // count.
      if (row.instances++ == 0) {
        row.context_length = instance.context_length;
        row.parallel_limit = instance.parallel_limit;
      }
    }
    // A model that is not loaded leaves no row, so a stored signature that includes it no longer
    // matches.
    if (row.instances > 0) current.push_back(std::move(row));
  }
  out.signature = configuration_signature(std::move(current));

  // The per-model measurement.
  std::string capacity_reason;
  if (!profile) {
    out.capacity = "missing";
    capacity_reason = "This machine has no measured concurrency profile yet.";
  } else if (!expected.empty() && out.measured_models != expected) {
    // The model lists are compared before the signature, so that the reason names the models when
    // they differ. With no expected model this comparison is skipped.
    out.capacity = "stale";
    capacity_reason = "The profile measured " + listed(out.measured_models, "nothing") + ", but this project uses " +
                      listed(expected, "nothing") + ".";
    // Stays empty when the profile covers more than is needed: measured a and b, expected a, is
    // stale with nothing left to name.
    std::vector<std::string> unmeasured;
    for (const auto& key : expected) {
      if (!std::binary_search(out.measured_models.begin(), out.measured_models.end(), key)) unmeasured.push_back(key);
    }
    if (!unmeasured.empty()) capacity_reason += " Not yet measured: " + text::join(unmeasured, ", ") + ".";
  } else if (auto stored = json::get_string(*profile, "configuration_signature"); stored && *stored != out.signature) {
    // A profile without a stored signature does not get here; it counts as current once its models
    // match.
    out.capacity = "stale";
    capacity_reason = "The selected models were loaded with different runtime settings.";
  } else {
    out.capacity = "current";
    capacity_reason = "Concurrency measured on " + listed(out.measured_models, "the selected model") + ".";
  }

  // The measurement of all models generating at once.
  std::optional<std::vector<std::string>> combined;
  if (profile) {
    const Json* together = json::get_object(*profile, "combined");
    if (together && json::get_bool(*together, "measured") == true) {
      const Json* models = json::get_array(*together, "models");
      // Measured without a list gives an empty list rather than nullopt, which makes the topology
      // "stale" instead of "missing".
      combined = models ? texts(*models) : std::vector<std::string>{};
    }
  }
  std::string topology_reason;
  std::vector<std::string> expected_sorted = expected;
  std::sort(expected_sorted.begin(), expected_sorted.end());
  if (expected.size() <= 1) {
    out.topology = "not_required";
  } else if (!combined) {
    out.topology = "missing";
    topology_reason = "More than one model is configured, but they were never measured generating at the same time.";
  } else if (*combined != expected_sorted) {
    out.topology = "stale";
    topology_reason =
        "The combined measurement covered " + listed(*combined, "nothing") + ", not " + listed(expected, "nothing") + ".";
  } else {
    out.topology = "current";
  }

  // Only one reason is shown, and a per-model problem goes first.
  if (out.capacity != "current") {
    out.state = out.capacity;
    out.reason = capacity_reason;
  } else if (out.topology == "missing" || out.topology == "stale") {
    out.state = out.topology;
    out.reason = topology_reason;
  } else {
    out.state = "current";
    out.reason = capacity_reason;
  }

  std::vector<std::string> loaded;
  for (const auto& instance : inventory.instances) loaded.push_back(instance.model_key);
  out.loaded_models = sorted_distinct(std::move(loaded));
  for (const auto& key : expected) {
    if (!std::binary_search(out.loaded_models.begin(), out.loaded_models.end(), key)) out.pending_models.push_back(key);
  }
  if (!out.pending_models.empty()) {
    // Overrides whichever reason was chosen above, since the missing models must be loaded before
    // any measurement can cover the whole set.
    out.reason = text::join(out.pending_models, ", ") + (out.pending_models.size() > 1 ? " are" : " is") +
                 " configured but not loaded in LM Studio. Save the model selection again; Korvane loads the complete "
                 "set before it starts measurement.";
  }
  out.ready = !expected.empty() && out.pending_models.empty();
  // Nothing is suggested while a model is pending, even if the state is stale or missing.
  if (out.ready && out.state != "current") out.suggested = "quick";
  return out;
}

}  // namespace korvane::fleet
