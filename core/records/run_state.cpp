#include "core/records/run_state.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "core/records/fields.hpp"
#include "core/support/errors.hpp"
#include "core/support/record.hpp"

namespace korvane::records {
namespace {

using record::put;

const std::initializer_list<std::string_view> kConflictStages = {"detected", "preparing", "ready", "preparation_failed",
                                                                 "resolved"};

template <class T>
std::optional<T> nullable(record::Reader& r, std::string_view key) {
  return r.optional<std::optional<T>>(key, std::nullopt);
}

std::vector<std::string> text_list(record::Reader& r, std::string_view key) {
  return r.optional<std::vector<std::string>>(key, {});
}

bool is_settled(TaskStatus status) {
  return status == TaskStatus::merged || status == TaskStatus::failed ||
         status == TaskStatus::needs_manual_resolution || status == TaskStatus::blocked;
}

}  // namespace

// ------------------------------------------------------------ MergeConflictState

MergeConflictState MergeConflictState::from_json(const Json& value, const std::string& path) {
  record::Reader r(value, path, record::UnknownKeys::ignore);
  MergeConflictState s;
  s.status = fields::choice(r, "status", kConflictStages);
  s.detected_at = r.optional<std::string>("detected_at", s.detected_at);
  s.source_branch = r.required<std::string>("source_branch");
  s.integration_branch = r.required<std::string>("integration_branch");
  s.original_worktree = r.required<std::string>("original_worktree");
  s.resolution_worktree = r.required<std::string>("resolution_worktree");
  s.resolution_branch = r.required<std::string>("resolution_branch");
  s.conflicting_files = text_list(r, "conflicting_files");
  s.related_tasks = text_list(r, "related_tasks");
  s.manual_steps = text_list(r, "manual_steps");
  s.preparation_error = nullable<std::string>(r, "preparation_error");
  s.resolved_at = nullable<std::string>(r, "resolved_at");
  r.finish();
  return s;
}

Json MergeConflictState::to_json() const {
  Json out = {{"status", status},
              {"detected_at", detected_at},
              {"source_branch", source_branch},
              {"integration_branch", integration_branch},
              {"original_worktree", original_worktree},
              {"resolution_worktree", resolution_worktree},
              {"resolution_branch", resolution_branch},
              {"conflicting_files", conflicting_files},
              {"related_tasks", related_tasks},
              {"manual_steps", manual_steps}};
  put(out, "preparation_error", preparation_error);
  put(out, "resolved_at", resolved_at);
  return out;
}

// ------------------------------------------------------------ KindCounts

int KindCounts::get(FailureKind kind) const {
  for (const auto& [entry, count] : entries_) {
    if (entry == kind) return count;
  }
  return 0;
}

int& KindCounts::operator[](FailureKind kind) {
  for (auto& [entry, count] : entries_) {
    if (entry == kind) return count;
  }
  return entries_.emplace_back(kind, 0).second;
}

KindCounts KindCounts::from_json(const Json& value, const std::string& path) {
  if (!value.is_object()) record::fail(path, "must be an object");
  KindCounts counts;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string item = path + "." + it.key();
    counts[fields::failure_kind(Json(it.key()), item)] = record::convert<int>(it.value(), item);
  }
  return counts;
}

Json KindCounts::to_json() const {
  Json out = Json::object();
  for (const auto& [kind, count] : entries_) out[std::string(to_string(kind))] = count;
  return out;
}

// ------------------------------------------------------------ TaskRuntime

TaskRuntime TaskRuntime::from_json(const Json& value, const std::string& path) {
  record::Reader r(value, path, record::UnknownKeys::ignore);
  TaskRuntime t;
  t.spec = r.required<TaskSpec>("spec");
  if (const Json* status = r.raw("status")) t.status = fields::task_status(*status, r.path_of("status"));
  t.branch = nullable<std::string>(r, "branch");
  t.worktree = nullable<std::string>(r, "worktree");
  t.attempts = r.optional<int>("attempts", 0);
  t.started_at = nullable<std::string>(r, "started_at");
  t.attempt_started_at = nullable<std::string>(r, "attempt_started_at");
  t.ended_at = nullable<std::string>(r, "ended_at");
  t.validation_exit_code = nullable<int>(r, "validation_exit_code");
  t.validation_passed = nullable<bool>(r, "validation_passed");
  t.validation_detail = nullable<std::string>(r, "validation_detail");
  t.validation_command = text_list(r, "validation_command");
  t.worker_exit_code = nullable<int>(r, "worker_exit_code");
  t.activity = nullable<std::string>(r, "activity");
  t.summary = nullable<std::string>(r, "summary");
  t.failure = nullable<std::string>(r, "failure");
  if (const Json* kind = r.raw("failure_type"); kind && !kind->is_null()) {
    t.failure_type = fields::failure_kind(*kind, r.path_of("failure_type"));
  }
  t.failure_reason = nullable<std::string>(r, "failure_reason");
  t.failure_counts = r.optional<KindCounts>("failure_counts", {});
  t.failure_history = fields::object_list(r, "failure_history");
  t.retry_count = r.optional<int>("retry_count", 0);
  t.retry_counts_by_type = r.optional<KindCounts>("retry_counts_by_type", {});
  t.retry_exhausted = r.optional<bool>("retry_exhausted", false);
  t.retry_pending = r.optional<bool>("retry_pending", false);
  t.pending_retry_context = nullable<std::string>(r, "pending_retry_context");
  t.merge_conflict = nullable<MergeConflictState>(r, "merge_conflict");
  t.assigned_tier = nullable<std::string>(r, "assigned_tier");
  if (t.assigned_tier) record::check_choice(*t.assigned_tier, {"fast", "strong"}, r.path_of("assigned_tier"));
  t.assigned_model = nullable<std::string>(r, "assigned_model");
  t.assigned_instance = nullable<std::string>(r, "assigned_instance");
  t.routing_reason = nullable<std::string>(r, "routing_reason");
  t.routing_history = fields::object_list(r, "routing_history");
  t.attempt_history = fields::object_list(r, "attempt_history");
  t.fast_escalations = r.optional<int>("fast_escalations", 0);
  t.fast_escalation_wasted_seconds = r.optional<double>("fast_escalation_wasted_seconds", 0.0);
  t.reviewer_model = nullable<std::string>(r, "reviewer_model");
  t.reviewer_instance = nullable<std::string>(r, "reviewer_instance");
  t.reviewer_tier = nullable<std::string>(r, "reviewer_tier");
  t.reviewer_routing_reason = nullable<std::string>(r, "reviewer_routing_reason");
  t.review_approved = nullable<bool>(r, "review_approved");
  t.reviewer_reason = nullable<std::string>(r, "reviewer_reason");
  t.reviewer_findings = text_list(r, "reviewer_findings");
  t.review_attempts = r.optional<int>("review_attempts", 0);
  t.review_rejections = r.optional<int>("review_rejections", 0);
  t.review_history = fields::object_list(r, "review_history");
  t.wall_seconds = nullable<double>(r, "wall_seconds");
  r.finish();
  return t;
}

Json TaskRuntime::to_json() const {
  Json out = Json::object();
  out["spec"] = spec.to_json();
  out["status"] = to_string(status);
  put(out, "branch", branch);
  put(out, "worktree", worktree);
  out["attempts"] = attempts;
  put(out, "started_at", started_at);
  put(out, "attempt_started_at", attempt_started_at);
  put(out, "ended_at", ended_at);
  put(out, "validation_exit_code", validation_exit_code);
  put(out, "validation_passed", validation_passed);
  put(out, "validation_detail", validation_detail);
  out["validation_command"] = validation_command;
  put(out, "worker_exit_code", worker_exit_code);
  put(out, "activity", activity);
  put(out, "summary", summary);
  put(out, "failure", failure);
  if (failure_type) {
    out["failure_type"] = to_string(*failure_type);
  } else {
    out["failure_type"] = nullptr;
  }
  put(out, "failure_reason", failure_reason);
  out["failure_counts"] = failure_counts.to_json();
  out["failure_history"] = failure_history;
  out["retry_count"] = retry_count;
  out["retry_counts_by_type"] = retry_counts_by_type.to_json();
  out["retry_exhausted"] = retry_exhausted;
  out["retry_pending"] = retry_pending;
  put(out, "pending_retry_context", pending_retry_context);
  out["merge_conflict"] = merge_conflict ? merge_conflict->to_json() : Json(nullptr);
  put(out, "assigned_tier", assigned_tier);
  put(out, "assigned_model", assigned_model);
  put(out, "assigned_instance", assigned_instance);
  put(out, "routing_reason", routing_reason);
  out["routing_history"] = routing_history;
  out["attempt_history"] = attempt_history;
  out["fast_escalations"] = fast_escalations;
  out["fast_escalation_wasted_seconds"] = fast_escalation_wasted_seconds;
  put(out, "reviewer_model", reviewer_model);
  put(out, "reviewer_instance", reviewer_instance);
  put(out, "reviewer_tier", reviewer_tier);
  put(out, "reviewer_routing_reason", reviewer_routing_reason);
  put(out, "review_approved", review_approved);
  put(out, "reviewer_reason", reviewer_reason);
  out["reviewer_findings"] = reviewer_findings;
  out["review_attempts"] = review_attempts;
  out["review_rejections"] = review_rejections;
  out["review_history"] = review_history;
  put(out, "wall_seconds", wall_seconds);
  return out;
}

// ------------------------------------------------------------ TaskMap

TaskRuntime& TaskMap::insert(std::string id, TaskRuntime task) {
  if (TaskRuntime* existing = find(id)) return *existing = std::move(task);
  return entries_.emplace_back(std::move(id), std::move(task)).second;
}

TaskMap TaskMap::from_plan(const Plan& plan) {
  TaskMap map;
  for (const auto& spec : plan.tasks) map.insert(spec.id, TaskRuntime{.spec = spec});
  return map;
}

TaskRuntime* TaskMap::find(std::string_view id) { return const_cast<TaskRuntime*>(std::as_const(*this).find(id)); }

const TaskRuntime* TaskMap::find(std::string_view id) const {
  const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == id; });
  return it == entries_.end() ? nullptr : &it->second;
}

TaskRuntime& TaskMap::at(std::string_view id) { return const_cast<TaskRuntime&>(std::as_const(*this).at(id)); }

const TaskRuntime& TaskMap::at(std::string_view id) const {
  if (const TaskRuntime* task = find(id)) return *task;
  throw NotFoundError("This run has no task \"" + std::string(id) + "\".");
}

TaskMap TaskMap::from_json(const Json& value, const std::string& path) {
  if (!value.is_object()) record::fail(path, "must be an object");
  TaskMap map;
  for (auto it = value.begin(); it != value.end(); ++it) {
    map.insert(it.key(), TaskRuntime::from_json(it.value(), path + "." + it.key()));
  }
  return map;
}

Json TaskMap::to_json() const {
  Json out = Json::object();
  for (const auto& [id, task] : entries_) out[id] = task.to_json();
  return out;
}

// ------------------------------------------------------------ RunState

RunState RunState::from_json(const Json& value, const std::string& path) {
  record::Reader r(value, path, record::UnknownKeys::ignore);
  RunState s;
  s.run_id = r.required<std::string>("run_id");
  s.goal = r.required<std::string>("goal");
  s.repository = r.required<std::string>("repository");
  s.integration_branch = r.required<std::string>("integration_branch");
  s.source_branch = nullable<std::string>(r, "source_branch");
  s.source_commit = nullable<std::string>(r, "source_commit");
  s.scheduler = fields::choice(r, "scheduler", {"adaptive", "fixed", "naive"});
  s.target_concurrency = r.required<int>("target_concurrency");
  s.starting_concurrency = nullable<int>(r, "starting_concurrency");
  s.user_ceiling = r.required<int>("user_ceiling");
  s.parallel_limit = r.required<int>("parallel_limit");
  s.created_at = r.optional<std::string>("created_at", s.created_at);
  s.updated_at = r.optional<std::string>("updated_at", s.updated_at);
  s.tasks = r.required<TaskMap>("tasks");
  s.fleet_enabled = r.optional<bool>("fleet_enabled", false);
  s.planner_model = nullable<std::string>(r, "planner_model");
  s.reviewer_model = nullable<std::string>(r, "reviewer_model");
  s.fleet_topology = fields::object(r, "fleet_topology", Json::object());
  s.applied_branch = nullable<std::string>(r, "applied_branch");
  s.applied_commit = nullable<std::string>(r, "applied_commit");
  s.applied_at = nullable<std::string>(r, "applied_at");
  s.pushed_remote = nullable<std::string>(r, "pushed_remote");
  s.pushed_branch = nullable<std::string>(r, "pushed_branch");
  s.pushed_at = nullable<std::string>(r, "pushed_at");
  r.finish();
  return s;
}

Json RunState::to_json() const { return to_json_with_tasks(tasks.to_json()); }

Json RunState::to_json_with_tasks(Json tasks_json) const {
  Json out = Json::object();
  out["run_id"] = run_id;
  out["goal"] = goal;
  out["repository"] = repository;
  out["integration_branch"] = integration_branch;
  put(out, "source_branch", source_branch);
  put(out, "source_commit", source_commit);
  out["scheduler"] = scheduler;
  out["target_concurrency"] = target_concurrency;
  put(out, "starting_concurrency", starting_concurrency);
  out["user_ceiling"] = user_ceiling;
  out["parallel_limit"] = parallel_limit;
  out["created_at"] = created_at;
  out["updated_at"] = updated_at;
  out["tasks"] = std::move(tasks_json);
  out["fleet_enabled"] = fleet_enabled;
  put(out, "planner_model", planner_model);
  put(out, "reviewer_model", reviewer_model);
  out["fleet_topology"] = fleet_topology;
  put(out, "applied_branch", applied_branch);
  put(out, "applied_commit", applied_commit);
  put(out, "applied_at", applied_at);
  put(out, "pushed_remote", pushed_remote);
  put(out, "pushed_branch", pushed_branch);
  put(out, "pushed_at", pushed_at);
  return out;
}

void RunState::refresh_readiness() {
  // Both sets are taken before the pass; "blocked" is read live, so a task
  // blocked earlier in this pass blocks the tasks listed after it.
  std::set<std::string, std::less<>> merged;
  std::set<std::string, std::less<>> failed;
  for (const auto& [id, task] : tasks) {
    if (task.status == TaskStatus::merged) merged.insert(id);
    if (task.status == TaskStatus::failed || task.status == TaskStatus::needs_manual_resolution) failed.insert(id);
  }

  for (auto& [id, task] : tasks) {
    if (task.status != TaskStatus::pending && task.status != TaskStatus::ready && task.status != TaskStatus::blocked) {
      continue;
    }
    std::string blockers;
    for (const auto& dep : task.spec.depends_on) {
      const TaskRuntime* other = tasks.find(dep);
      if (!other || (!failed.count(dep) && other->status != TaskStatus::blocked)) continue;
      if (!blockers.empty()) blockers += ", ";
      const auto kind = other->failure_type ? to_string(*other->failure_type) : to_string(other->status);
      blockers += dep + " (" + std::string(kind) + ")";
    }

    if (!blockers.empty()) {
      const std::string reason = "blocked by failed dependencies: " + blockers;
      // Counted and journalled once per distinct reason, not once per refresh.
      if (task.failure_type != FailureKind::dependency_problem || task.failure_reason != reason) {
        ++task.failure_counts[FailureKind::dependency_problem];
        task.failure_history.push_back(Json{{"timestamp", utc_now()},
                                            {"attempt", task.attempts},
                                            {"type", to_string(FailureKind::dependency_problem)},
                                            {"reason", reason},
                                            {"decision", "blocked"},
                                            {"retry", false},
                                            {"max_retries", 0}});
      }
      task.status = TaskStatus::blocked;
      task.failure_type = FailureKind::dependency_problem;
      task.failure_reason = reason;
      task.failure = "Dependency problem: " + reason +
                     ". Automatic retry is disabled because the prerequisite must succeed first.";
      task.retry_exhausted = true;
    } else {
      const bool all_merged = std::all_of(task.spec.depends_on.begin(), task.spec.depends_on.end(),
                                          [&](const std::string& dep) { return merged.count(dep) > 0; });
      task.status = all_merged ? TaskStatus::ready : TaskStatus::pending;
    }
  }
  updated_at = utc_now();
}

bool RunState::complete() const {
  return std::all_of(tasks.begin(), tasks.end(), [](const TaskMap::Entry& e) { return is_settled(e.second.status); });
}

bool RunState::fully_merged() const {
  return !tasks.empty() && std::all_of(tasks.begin(), tasks.end(), [](const TaskMap::Entry& e) {
           return e.second.status == TaskStatus::merged;
         });
}

}  // namespace korvane::records
