#include "core/runtime/summary.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <vector>

#include "core/runtime/orchestrator_impl.hpp"
#include "core/runtime/run_folder.hpp"
#include "core/support/files.hpp"
#include "core/support/time.hpp"

namespace korvane::runtime {

namespace {

using records::TaskRuntime;
using records::TaskStatus;

std::optional<double> seconds_between(const std::string& from, const std::string& to) {
  const auto start = parse_timestamp(from);
  const auto end = parse_timestamp(to);
  if (!start || !end) return std::nullopt;
  return std::max(0.0, std::chrono::duration<double>(*end - *start).count());
}

Json nullable(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// The element at n / 2 of the sorted values: for an even count the higher
// of the two middle ones.
Json upper_median(std::vector<double> values) {
  if (values.empty()) return nullptr;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

Json true_median(std::vector<double> values) {
  if (values.empty()) return nullptr;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

double ratio(int part, int whole) { return whole == 0 ? 0.0 : static_cast<double>(part) / whole; }

struct AttemptRow {
  int attempts = 0;
  int passed = 0;
  int failed = 0;
  int retries = 0;
  std::vector<double> durations;

  Json to_json() const {
    return Json{{"attempts", attempts},
                {"passed", passed},
                {"failed", failed},
                {"retries", retries},
                {"median_duration_seconds", true_median(durations)},
                {"pass_rate", ratio(passed, attempts)}};
  }
};

struct InstanceRow {
  Json model;
  Json tier;
  int attempted = 0;
  int passed = 0;
  int retries = 0;
  std::vector<double> durations;
};

Json instance_rows(const records::TaskMap& tasks) {
  std::vector<std::pair<std::string, InstanceRow>> rows;
  for (const auto& [id, task] : tasks) {
    const std::string key = task.assigned_instance && !task.assigned_instance->empty() ? *task.assigned_instance
                            : task.assigned_model && !task.assigned_model->empty()     ? *task.assigned_model
                                                                                        : "legacy-unknown";
    auto it = std::find_if(rows.begin(), rows.end(), [&](const auto& row) { return row.first == key; });
    if (it == rows.end()) {
      rows.emplace_back(key, InstanceRow{nullable(task.assigned_model), nullable(task.assigned_tier), 0, 0, 0, {}});
      it = std::prev(rows.end());
    }
    InstanceRow& row = it->second;
    ++row.attempted;
    if (task.status == TaskStatus::merged) ++row.passed;
    row.retries += std::max(0, task.attempts - 1);
    if (auto duration = task_duration(task)) row.durations.push_back(*duration);
  }
  Json out = Json::object();
  for (auto& [key, row] : rows) {
    out[key] = Json{{"model", row.model},
                    {"tier", row.tier},
                    {"tasks_attempted", row.attempted},
                    {"tasks_passed", row.passed},
                    {"tasks_failed", row.attempted - row.passed},
                    {"retries", row.retries},
                    {"median_duration_seconds", upper_median(row.durations)},
                    {"pass_rate", ratio(row.passed, row.attempted)}};
  }
  return out;
}

void simultaneous_workers(const std::filesystem::path& run_dir, Json& summary) {
  std::vector<std::int64_t> values;
  for (const Json& line : read_journal_objects(run_dir / "runtime-status.jsonl")) {
    if (auto running = json::get_integer(line, "running")) values.push_back(*running);
  }
  if (values.empty()) {
    summary["peak_simultaneous_workers"] = 0;
    summary["average_simultaneous_workers"] = 0;
  } else {
    double total = 0;
    for (auto value : values) total += static_cast<double>(value);
    summary["peak_simultaneous_workers"] = *std::max_element(values.begin(), values.end());
    summary["average_simultaneous_workers"] = total / static_cast<double>(values.size());
  }
}

Json command_security(const std::filesystem::path& run_dir) {
  int decisions = 0, allowed = 0, denied = 0, blocked = 0;
  for (const Json& line : read_journal_objects(run_dir / "command-security-decisions.jsonl")) {
    ++decisions;
    const auto action = json::get_string(line, "action");
    if (action == "allow") ++allowed;
    if (action == "deny") ++denied;
    if (json::get_string(line, "category") == "blocked") ++blocked;
  }
  return Json{{"decisions", decisions}, {"allowed", allowed}, {"denied", denied}, {"blocked", blocked}};
}

Json failure_rows(const records::TaskMap& tasks) {
  Json out = Json::object();
  for (records::FailureKind kind : records::kFailureKinds) {
    int occurrences = 0, retries = 0, terminal = 0;
    for (const auto& [id, task] : tasks) {
      occurrences += task.failure_counts.get(kind);
      retries += task.retry_counts_by_type.get(kind);
      if (task.failure_type == kind && task.status != TaskStatus::merged) ++terminal;
    }
    out[std::string(records::to_string(kind))] =
        Json{{"occurrences", occurrences}, {"retries", retries}, {"terminal_tasks", terminal}};
  }
  return out;
}

}  // namespace

std::optional<double> task_duration(const TaskRuntime& task) {
  if (!task.started_at || !task.ended_at) return std::nullopt;
  return seconds_between(*task.started_at, *task.ended_at);
}

std::pair<Json, Json> attempt_aggregates(const records::TaskMap& tasks) {
  std::vector<std::pair<std::string, AttemptRow>> by_model, by_tier;
  auto row_of = [](auto& rows, const std::string& key) -> AttemptRow& {
    auto it = std::find_if(rows.begin(), rows.end(), [&](const auto& row) { return row.first == key; });
    if (it != rows.end()) return it->second;
    return rows.emplace_back(key, AttemptRow{}).second;
  };
  for (const auto& [id, task] : tasks) {
    for (const Json& entry : task.attempt_history) {
      const bool passed = json::get_bool(entry, "validation_passed").value_or(false);
      const bool retry = json::get_bool(entry, "is_retry").value_or(false);
      const Json* wall = json::member(entry, "wall_seconds");
      const bool timed = wall && wall->is_number();
      for (auto [rows, key] : {std::pair{&by_model, json::get_string(entry, "model")},
                               std::pair{&by_tier, json::get_string(entry, "tier")}}) {
        if (!key) continue;
        AttemptRow& row = row_of(*rows, *key);
        ++row.attempts;
        ++(passed ? row.passed : row.failed);
        if (retry) ++row.retries;
        if (timed) row.durations.push_back(wall->get<double>());
      }
    }
  }
  Json models = Json::object(), tiers = Json::object();
  for (const auto& [key, row] : by_model) models[key] = row.to_json();
  for (const auto& [key, row] : by_tier) tiers[key] = row.to_json();
  return {models, tiers};
}

Json run_summary(const records::RunState& state, const std::optional<std::string>& started_at,
                 const std::filesystem::path& run_dir) {
  const std::string started = started_at.value_or(state.created_at);
  const std::string finished = utc_now();
  const auto wall = seconds_between(started, finished);
  int merged = 0, starts = 0, retries = 0, escalations = 0, reviews = 0, rejections = 0, approvals = 0;
  double wasted = 0;
  Json statuses = Json::object();
  std::set<std::string> models_used;
  for (const auto& [id, task] : state.tasks) {
    if (task.status == TaskStatus::merged) ++merged;
    starts += task.attempts;
    retries += std::max(0, task.attempts - 1);
    escalations += task.fast_escalations;
    wasted += task.fast_escalation_wasted_seconds;
    reviews += task.review_attempts;
    rejections += task.review_rejections;
    for (const Json& entry : task.review_history) {
      if (json::get_bool(entry, "approved") == true) ++approvals;
    }
    statuses[id] = records::to_string(task.status);
    if (task.assigned_model && !task.assigned_model->empty()) models_used.insert(*task.assigned_model);
  }
  const int total = static_cast<int>(state.tasks.size());
  const Json instances = instance_rows(state.tasks);
  auto [model_rows, tier_rows] = attempt_aggregates(state.tasks);
  Json instances_used = Json::array();
  {
    std::vector<std::string> keys;
    for (auto it = instances.begin(); it != instances.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    for (auto& key : keys) instances_used.push_back(key);
  }

  Json summary = Json::object();
  summary["run_id"] = state.run_id;
  summary["started_at"] = started;
  summary["finished_at"] = finished;
  summary["wall_seconds"] = wall ? Json(*wall) : Json(nullptr);
  summary["tasks_total"] = total;
  summary["tasks_merged"] = merged;
  summary["pass_rate"] = ratio(merged, total);
  summary["worker_starts"] = starts;
  summary["worker_retries"] = retries;
  summary["scheduler"] = state.scheduler;
  summary["final_target"] = state.target_concurrency;
  summary["statuses"] = statuses;
  summary["fleet_enabled"] = state.fleet_enabled;
  summary["planner_model"] = nullable(state.planner_model);
  summary["reviewer_model"] = nullable(state.reviewer_model);
  summary["topology"] = state.fleet_topology;
  summary["instances"] = instances;
  summary["models"] = model_rows;
  summary["tiers"] = tier_rows;
  summary["models_used"] = Json(std::vector<std::string>(models_used.begin(), models_used.end()));
  summary["instances_used"] = instances_used;
  summary["fast_to_strong_escalations"] = escalations;
  summary["fast_escalation_wasted_seconds"] = wasted;
  summary["reviews_total"] = reviews;
  summary["reviewer_rejections"] = rejections;
  summary["review_approval_rate"] = reviews == 0 ? Json(nullptr) : Json(ratio(approvals, reviews));
  simultaneous_workers(run_dir, summary);
  summary["command_security"] = command_security(run_dir);
  summary["failures"] = failure_rows(state.tasks);
  return summary;
}

void Orchestrator::Impl::write_summary() {
  files::atomic_write(run_dir / "summary.json", json::document(run_summary(state, started_at, run_dir), true));
}

}  // namespace korvane::runtime
