/*
 * Keeps named fleet setups in a registry file, each with the capacity measurement that belongs to
 * its fleet, and tracks which one is active. Changes load the whole registry, edit it in memory
 * and write it back through one function, which first sets an unreadable file aside. Saving
 * carries a measurement over only when the fleet is unchanged or the root capacity profile matches
 * it. Selecting puts the chosen measurement, or none, in the root capacity file, and capturing
 * copies that file back into the active entry. The code here takes no lock around this read, edit
 * and write.
 */
#include "core/fleet/combinations.hpp"

#include <algorithm>
#include <set>

#include "core/fleet/freshness.hpp"
#include "core/layout/layout.hpp"
#include "core/reporting/report.hpp"
#include "core/support/files.hpp"
#include "core/support/log.hpp"
#include "core/support/text.hpp"
#include "core/support/time.hpp"

namespace korvane::fleet {
namespace {

namespace fs = std::filesystem;

// Compared with the UTF-8 length of the trimmed name, not with its size in bytes.
constexpr std::size_t kMaxNameLength = 80;

// Both stored files are written with sorted keys at every level, so a hand
// edit or a diff sees a stable order whatever order the writer built.
nlohmann::json sorted(const Json& value) { return nlohmann::json::parse(json::compact(value)); }

std::string sorted_document(const Json& value) { return json::sorted_document(value, false); }

// Fleets compared as stored: key order is not part of their meaning.
bool same_fleet(const Json* stored, const config::FleetConfig& fleet) {
  // A missing stored fleet equals nothing. Array order still counts, so the same models listed in
  // another order make a different fleet.
  return stored && sorted(*stored) == sorted(fleet.to_json());
}

// A file's content when it reads as a JSON object; nullopt for one that
// is missing, unreadable or anything else.
std::optional<Json> read_object(const fs::path& path) {
  std::optional<std::string> content;
  try {
    content = files::read_text_if_exists(path);
  } catch (const Error&) {
    return std::nullopt;
  }
  auto value = content ? json::try_parse(*content) : std::nullopt;
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

// The stored registry when the file reads as one; nullopt for a file that
// is missing, unreadable or not a registry.
std::optional<Json> stored_registry(const fs::path& path) {
  auto value = read_object(path);
  // The array is the only requirement. Its elements are not checked here, which is why the loops
  // over it skip rows that are not objects.
  if (!value || !json::get_array(*value, "combinations")) return std::nullopt;
  return value;
}

// A file that is there but does not read as a registry keeps its text under
// a name of its own, next to the registry.
void move_aside_unreadable(const fs::path& path) {
  std::error_code error;
  // Judges the file on disk, not the registry in memory. A missing file or a readable registry
  // needs no move.
  if (!fs::exists(path, error) || stored_registry(path)) return;
  const std::string stem = path.stem().string() + ".unreadable-" + utc_compact_time();
  fs::path aside = path.parent_path() / (stem + ".json");
  // Several files set aside under the same time stamp get "-2", "-3" and so on, since a rename
  // could otherwise replace an earlier one.
  for (int counter = 2; fs::exists(aside, error); ++counter) {
    aside = path.parent_path() / (stem + "-" + std::to_string(counter) + ".json");
  }
  fs::rename(path, aside, error);
  // Throwing here stops the caller before it writes, so the unreadable text is not overwritten.
  if (error) files::throw_for_errno(error.value(), "move the unreadable model combinations file aside", path);
  log::warning("The model combinations file " + path.string() + " could not be read as a registry; it was kept as " +
               aside.string() + " and a new registry was started.");
}

void write_registry(const fs::path& root, const Json& registry) {
  const fs::path path = combinations_path(root);
  // Must come before the write, which would otherwise replace the only copy of a file that could
  // not be read.
  move_aside_unreadable(path);
  files::atomic_write(path, sorted_document(registry), path.stem().string() + ".tmp");
}

// Returns a pointer into `registry`, valid only until its array is changed. The first match wins,
// and a row without a string id matches nothing.
Json* find_row(Json& registry, const std::string& id) {
  for (Json& row : registry["combinations"]) {
    if (row.is_object() && json::get_string(row, "id") == id) return &row;
  }
  return nullptr;
}

Json& require_row(Json& registry, const std::string& id) {
  Json* row = find_row(registry, id);
  if (!row) throw UnknownCombination(id);
  return *row;
}

// Joins the last path part of each model: "pub/coder" and "pub\small" become "coder + small". A
// model listed twice appears twice.
std::string default_name(const config::FleetConfig& fleet) {
  std::vector<std::string> parts;
  for (const auto& row : fleet.models) {
    std::string key = row.model;
    std::replace(key.begin(), key.end(), '\\', '/');
    const auto slash = key.rfind('/');
    parts.push_back(slash == std::string::npos ? key : key.substr(slash + 1));
  }
  return parts.empty() ? "Empty combination" : text::join(parts, " + ");
}

// The measurement a combination carries: the profile, its report and when
// it was taken over.
struct Measurement {
  Json profile = nullptr;
  Json report = nullptr;
  Json measured_at = nullptr;
};

// Absent fields become null, so a row that was never measured gives a measurement of three nulls.
Measurement measurement_of(const Json& row) {
  auto value = [&](const char* key) {
    const Json* found = json::member(row, key);
    return found ? *found : Json(nullptr);
  };
  return Measurement{value("capacity_profile"), value("calibration_report"), value("measured_at")};
}

// The newest calibration's report when it is the one that produced
// `profile`; null otherwise.
Json report_of_profile(const fs::path& root, const Json& profile) {
  const auto folder = reporting::latest_calibration(root);
  if (!folder) return nullptr;
  const std::optional<Json> report = read_object(*folder / "aggregate.json");
  if (!report) return nullptr;
  const Json* measured = json::member(*report, "profile");
  // The newest calibration may have measured another fleet, so its report is accepted only when it
  // contains this very profile.
  return measured && *measured == profile ? *report : Json(nullptr);
}

// A capacity.json written before the registry existed is taken over only
// when it measured exactly this fleet shape: the same distinct models and,
// when it records a configuration signature, the same instance counts,
// context lengths and parallel limits.
std::optional<Measurement> adopt_root_profile(const fs::path& root, const config::FleetConfig& fleet) {
  const std::optional<Json> profile = read_object(layout::capacity_file(root));
  if (!profile) return std::nullopt;

  std::vector<std::string> measured;
  // The list of models is preferred. The single "model" object is read only when that list is
  // absent.
  if (const Json* list = json::get_array(*profile, "measured_models")) {
    for (const Json& item : *list) measured.push_back(item.is_string() ? item.get<std::string>() : item.dump());
  } else if (const Json* model = json::get_object(*profile, "model")) {
    if (const auto key = json::get_string(*model, "key")) measured.push_back(*key);
  }
  std::sort(measured.begin(), measured.end());
  std::set<std::string> distinct;
  for (const auto& row : fleet.models) distinct.insert(row.model);
  // The fleet side is sorted and without duplicates, the measured side only sorted: fleet rows b,
  // a, b match measured a, b but not a, a, b. A profile naming no model matches only an empty
  // fleet.
  if (measured != std::vector<std::string>(distinct.begin(), distinct.end())) return std::nullopt;

  if (const auto signature = json::get_string(*profile, "configuration_signature")) {
    // The signature is built from one row per model, so a fleet that lists a model twice is not
    // adopted.
    if (distinct.size() != fleet.models.size()) return std::nullopt;
    std::vector<SignatureRow> rows;
    for (const auto& row : fleet.models) {
      // Without a fixed instance count there is no figure to compare, so the profile is refused.
      // Context length and parallel limit may stay unset and enter the signature that way.
      if (!row.instances) return std::nullopt;
      auto optional_figure = [](const std::optional<int>& figure) {
        return figure ? std::optional<std::int64_t>(*figure) : std::nullopt;
      };
      rows.push_back(SignatureRow{row.model, *row.instances, optional_figure(row.context_length),
                                  optional_figure(row.parallel_limit)});
    }
    if (configuration_signature(std::move(rows)) != *signature) return std::nullopt;
  }
  // The profile's own creation time is kept when it has one; otherwise the time of adoption stands
  // in.
  const auto created = json::get_string(*profile, "created_at");
  return Measurement{*profile, report_of_profile(root, *profile), created ? Json(*created) : Json(utc_now())};
}

}  // namespace

std::filesystem::path combinations_path(const std::filesystem::path& root) {
  return layout::combinations_file(root);
}

Json load_registry(const std::filesystem::path& root) {
  // An unreadable file reads as an empty registry here and stays where it is; it is moved only
  // when something is written.
  if (auto stored = stored_registry(combinations_path(root))) return std::move(*stored);
  return Json{{"version", REGISTRY_VERSION}, {"active_id", nullptr}, {"combinations", Json::array()}};
}

CombinationInputs combination_inputs(const std::filesystem::path& root, const std::string& combination_id) {
  const Json registry = load_registry(root);
  for (const Json& row : registry["combinations"]) {
    if (!row.is_object() || json::get_string(row, "id") != combination_id) continue;
    CombinationInputs inputs;
    const Json* fleet = json::get_object(row, "fleet");
    // A row without a fleet object is read as an empty object, so `from_json` decides the result.
    // The profile is set only when the row holds an object.
    inputs.fleet = config::FleetConfig::from_json(fleet ? *fleet : Json::object());
    if (const Json* profile = json::get_object(row, "capacity_profile")) inputs.capacity_profile = *profile;
    return inputs;
  }
  throw UnknownCombination(combination_id);
}

// Builds the short view of a row, without the full profile and report. Fields the row lacks appear
// as null.
Json summary(const Json& row, bool active) {
  auto copied = [&](const char* key) {
    const Json* value = json::member(row, key);
    return value ? *value : Json(nullptr);
  };
  Json models = Json::array();
  if (const Json* fleet = json::get_object(row, "fleet")) {
    if (const Json* entries = json::get_array(*fleet, "models")) models = *entries;
  }
  const Json* profile = json::get_object(row, "capacity_profile");
  const Json* report = json::get_object(row, "calibration_report");
  const Json* figures = report ? json::get_object(*report, "profile") : nullptr;
  // The report's profile supplies both concurrency figures when present, else the stored profile
  // does. The choice is made once for both: a figure missing from the chosen source is null, not
  // looked up in the other.
  if (!figures) figures = profile;
  auto figure = [&](const char* key) {
    const Json* value = figures ? json::member(*figures, key) : nullptr;
    return value ? *value : Json(nullptr);
  };
  return Json{{"id", copied("id")},
              {"name", copied("name")},
              {"updated_at", copied("updated_at")},
              {"active", active},
              {"models", models},
              {"capacity", profile ? "current" : "missing"},
              {"measured_at", copied("measured_at")},
              {"recommended_starting_concurrency", figure("recommended_starting_concurrency")},
              {"safe_max_concurrency", figure("safe_max_concurrency")}};
}

Json list_combinations(const std::filesystem::path& root) {
  const Json registry = load_registry(root);
  const auto active_id = json::get_string(registry, "active_id");
  Json rows = Json::array();
  for (const Json& row : registry["combinations"]) {
    if (!row.is_object()) continue;
    const auto id = json::get_string(row, "id");
    // The first test matters: with no active id, a row without an id would compare equal, as both
    // are empty, and be marked active.
    rows.push_back(summary(row, active_id && id == active_id));
  }
  return Json{{"active_id", active_id ? Json(*active_id) : Json(nullptr)}, {"combinations", rows}};
}

Json save_combination(const fs::path& root, const config::FleetConfig& fleet, const std::optional<std::string>& name,
                      const std::optional<std::string>& combination_id) {
  Json registry = load_registry(root);
  // Points into `registry`, so the array must not change until the new row has been built from it.
  const Json* existing = combination_id ? &require_row(registry, *combination_id) : nullptr;

  std::string chosen;
  // An empty name counts as not given and falls back to the stored or generated one. A name of
  // spaces counts as given and is rejected after trimming.
  if (name && !name->empty()) {
    chosen = *name;
  } else if (existing && json::get_string(*existing, "name")) {
    chosen = *json::get_string(*existing, "name");
  } else {
    chosen = default_name(fleet);
  }
  chosen = text::trim(chosen);
  if (chosen.empty()) throw InvalidArgument("Combination name cannot be empty.");
  if (text::utf8_length(chosen) > kMaxNameLength) {
    throw InvalidArgument("Combination name must be 80 characters or fewer.");
  }

  std::optional<Measurement> carried;
  // An update keeps its own measurement while its fleet is unchanged. A new combination takes the
  // active one's when both fleets are equal, so saving the same fleet under a second name needs no
  // new calibration.
  if (existing) {
    if (same_fleet(json::get_object(*existing, "fleet"), fleet)) carried = measurement_of(*existing);
  } else if (const auto active_id = json::get_string(registry, "active_id")) {
    const Json& active = require_row(registry, *active_id);
    if (same_fleet(json::get_object(active, "fleet"), fleet)) carried = measurement_of(active);
  }
  // A row can match and still hold no profile, so the root file is tried then as well. If it does
  // not fit, what was carried stays.
  if (!carried || !carried->profile.is_object()) {
    if (auto adopted = adopt_root_profile(root, fleet)) carried = std::move(adopted);
  }
  const Measurement measurement = carried.value_or(Measurement{});

  // Read once, so a new row has the same creation and update time.
  const std::string now = utc_now();
  const std::string id = combination_id ? *combination_id : text::random_hex(12);
  const Json* created = existing ? json::member(*existing, "created_at") : nullptr;
  Json row{{"id", id},
           {"name", chosen},
           {"created_at", created ? *created : Json(now)},
           {"updated_at", now},
           {"fleet", fleet.to_json()},
           {"capacity_profile", measurement.profile},
           {"calibration_report", measurement.report},
           {"measured_at", measurement.measured_at}};
  if (existing) {
    // Replaces the whole row, so only the fields listed above survive an update. The old creation
    // time was already copied into `row`, as `created` points into the row being overwritten.
    require_row(registry, id) = row;
  } else {
    registry["combinations"].push_back(row);
  }
  // Saving also activates the combination, for an update as much as for a new one.
  registry["active_id"] = id;
  write_registry(root, registry);
  return summary(row, true);
}

SelectedCombination select_combination(const fs::path& root, const std::string& combination_id) {
  Json registry = load_registry(root);
  // A copy, unaffected by later changes to the registry. An unknown id throws here, before any
  // file is touched.
  const Json row = require_row(registry, combination_id);
  const Json* stored = json::get_object(row, "fleet");
  // Built before the writes, so an error while reading the stored fleet leaves both files as they
  // were.
  SelectedCombination selected{config::FleetConfig::from_json(stored ? *stored : Json::object()), summary(row, true)};

  // The profile first: one that cannot be replaced or removed fails the
  // selection with the registry as it was, so that the old profile never
  // stands for the new fleet.
  const fs::path capacity = layout::capacity_file(root);
  if (const Json* profile = json::get_object(row, "capacity_profile")) {
    files::atomic_write(capacity, sorted_document(*profile));
  } else {
    // Without a measurement the root file has to go, or the previous fleet's figures would be read
    // as this one's.
    files::remove_file(capacity);
  }
  registry["active_id"] = combination_id;
  write_registry(root, registry);
  return selected;
}

void delete_combination(const fs::path& root, const std::string& combination_id) {
  Json registry = load_registry(root);
  // Called only for its exception: deleting an unknown id is an error and leaves the file
  // unwritten.
  require_row(registry, combination_id);
  Json kept = Json::array();
  for (const Json& row : registry["combinations"]) {
    // Rows that are not objects are kept, so a deletion drops nothing but the rows with this id.
    if (!row.is_object() || json::get_string(row, "id") != combination_id) kept.push_back(row);
  }
  registry["combinations"] = kept;
  // No other combination takes over as active, and the root capacity file is left alone.
  if (json::get_string(registry, "active_id") == combination_id) registry["active_id"] = nullptr;
  write_registry(root, registry);
}

void clear_active_combination(const fs::path& root) {
  Json registry = load_registry(root);
  // Nothing to clear means no write, so this neither creates a registry nor moves an unreadable
  // one aside.
  if (!json::get_string(registry, "active_id")) return;
  registry["active_id"] = nullptr;
  write_registry(root, registry);
}

// Expects the capacity file to hold the new profile already, since it stores that file's content
// beside `report`. With no active combination or no readable profile it changes nothing.
void capture_active_capacity(const fs::path& root, const Json& report) {
  Json registry = load_registry(root);
  const auto active_id = json::get_string(registry, "active_id");
  if (!active_id) return;
  // A reference into `registry`, so the assignments below are part of what is written at the end.
  Json& row = require_row(registry, *active_id);
  const std::optional<Json> profile = read_object(layout::capacity_file(root));
  if (!profile) return;
  const std::string now = utc_now();
  row["capacity_profile"] = *profile;
  row["calibration_report"] = report;
  row["measured_at"] = now;
  row["updated_at"] = now;
  write_registry(root, registry);
}

std::optional<ActiveReport> active_report(const fs::path& root) {
  Json registry = load_registry(root);
  const auto active_id = json::get_string(registry, "active_id");
  if (!active_id) return std::nullopt;
  const Json* row = find_row(registry, *active_id);
  // An active id without a row gives no result. A row without a report still gives its id, with a
  // null report, so callers can tell "not measured" from "none active".
  if (!row) return std::nullopt;
  const Json* report = json::get_object(*row, "calibration_report");
  return ActiveReport{*active_id, report ? *report : Json(nullptr)};
}

}  // namespace korvane::fleet
