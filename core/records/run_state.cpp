/*
 * Turns run state records into JSON and back, and works out which tasks can start. Each record
 * type has one field list, a generic lambda that both the reading and the writing functions hand
 * to the record helpers, so the two directions share the same keys and order. A RunState holds its
 * tasks in a TaskMap, an id-keyed vector that keeps insertion order, and each task carries
 * KindCounts, which works the same way for failure kinds. refresh_readiness() walks that map,
 * deriving statuses from dependencies and recording why a task is blocked; complete() and
 * fully_merged() then only read the statuses.
 */
#include "core/records/run_state.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "core/records/fields.hpp"
#include "core/records/terms.hpp"
#include "core/support/errors.hpp"
#include "core/support/record.hpp"

namespace korvane::records {
namespace {

// The list's backing array lives as long as this namespace-scope object, so the field list below
// can refer to it whenever it runs.
const std::initializer_list<std::string_view> kConflictStages = {"detected", "preparing", "ready", "preparation_failed",
                                                                 "resolved"};

// The fields of each record in their stored order.
const auto merge_conflict_fields = [](auto& io, auto& s) {
  io.required("status", s.status, record::one_of(kConflictStages));
  io("detected_at", s.detected_at);
  io.required("source_branch", s.source_branch);
  io.required("integration_branch", s.integration_branch);
  io.required("original_worktree", s.original_worktree);
  io.required("resolution_worktree", s.resolution_worktree);
  io.required("resolution_branch", s.resolution_branch);
  io("conflicting_files", s.conflicting_files);
  io("related_tasks", s.related_tasks);
  io("manual_steps", s.manual_steps);
  io("preparation_error", s.preparation_error);
  io("resolved_at", s.resolved_at);
};

// A member missing from this list is neither written nor read back, so a new TaskRuntime member
// needs a line here too, at the place it should take in the output. Only the spec is marked
// required. A third argument names the conversion or check for values whose C++ type alone does
// not settle what is acceptable, such as enums, fixed names and histories held as raw JSON.
const auto task_runtime_fields = [](auto& io, auto& t) {
  io.required("spec", t.spec);
  io("status", t.status, fields::as_task_status);
  io("branch", t.branch);
  io("worktree", t.worktree);
  io("attempts", t.attempts);
  io("started_at", t.started_at);
  io("attempt_started_at", t.attempt_started_at);
  io("ended_at", t.ended_at);
  io("validation_exit_code", t.validation_exit_code);
  io("validation_passed", t.validation_passed);
  io("validation_detail", t.validation_detail);
  io("validation_command", t.validation_command);
  io("worker_exit_code", t.worker_exit_code);
  io("activity", t.activity);
  io("summary", t.summary);
  io("failure", t.failure);
  io("failure_type", t.failure_type, fields::as_failure_kind);
  io("failure_reason", t.failure_reason);
  io("failure_counts", t.failure_counts);
  io("failure_history", t.failure_history, record::object_list);
  io("retry_count", t.retry_count);
  io("retry_counts_by_type", t.retry_counts_by_type);
  io("retry_exhausted", t.retry_exhausted);
  io("retry_pending", t.retry_pending);
  io("pending_retry_context", t.pending_retry_context);
  io("merge_conflict", t.merge_conflict);
  io("assigned_tier", t.assigned_tier, record::one_of(kTierNames));
  io("assigned_model", t.assigned_model);
  io("assigned_instance", t.assigned_instance);
  io("routing_reason", t.routing_reason);
  io("routing_history", t.routing_history, record::object_list);
  io("attempt_history", t.attempt_history, record::object_list);
  io("fast_escalations", t.fast_escalations);
  io("fast_escalation_wasted_seconds", t.fast_escalation_wasted_seconds);
  io("reviewer_model", t.reviewer_model);
  io("reviewer_instance", t.reviewer_instance);
  io("reviewer_tier", t.reviewer_tier);
  io("reviewer_routing_reason", t.reviewer_routing_reason);
  io("review_approved", t.review_approved);
  io("reviewer_reason", t.reviewer_reason);
  io("reviewer_findings", t.reviewer_findings);
  io("review_attempts", t.review_attempts);
  io("review_rejections", t.review_rejections);
  io("review_history", t.review_history, record::object_list);
  io("wall_seconds", t.wall_seconds);
  io("files_changed", t.files_changed);
};

const auto run_state_fields = [](auto& io, auto& s) {
  io.required("run_id", s.run_id);
  io.required("goal", s.goal);
  io.required("repository", s.repository);
  io.required("integration_branch", s.integration_branch);
  io("source_branch", s.source_branch);
  io("source_commit", s.source_commit);
  io.required("scheduler", s.scheduler, record::one_of(kSchedulerNames));
  io.required("target_concurrency", s.target_concurrency);
  io("starting_concurrency", s.starting_concurrency);
  io.required("user_ceiling", s.user_ceiling);
  io.required("parallel_limit", s.parallel_limit);
  io("created_at", s.created_at);
  io("updated_at", s.updated_at);
  // to_json_with_tasks() replaces this entry by its key, so the name here and the one given there
  // must stay the same.
  io.required("tasks", s.tasks);
  io("fleet_enabled", s.fleet_enabled);
  io("planner_model", s.planner_model);
  io("reviewer_model", s.reviewer_model);
  io("fleet_topology", s.fleet_topology, record::json_object);
  io("applied_branch", s.applied_branch);
  io("applied_commit", s.applied_commit);
  io("applied_at", s.applied_at);
  io("pushed_remote", s.pushed_remote);
  io("pushed_branch", s.pushed_branch);
  io("pushed_at", s.pushed_at);
};

// Membership of the group decides this, so a new status counts towards complete() only once it
// belongs to the settled group.
bool is_settled(TaskStatus status) { return in(StatusGroup::settled, status); }

}  // namespace

// ------------------------------------------------------------ MergeConflictState

MergeConflictState MergeConflictState::from_json(const Json& value, const std::string& path) {
  return record::read<MergeConflictState>(value, path, record::UnknownKeys::ignore, merge_conflict_fields);
}

Json MergeConflictState::to_json() const { return record::write(*this, merge_conflict_fields); }

// ------------------------------------------------------------ KindCounts

int KindCounts::get(FailureKind kind) const {
  for (const auto& [entry, count] : entries_) {
    if (entry == kind) return count;
  }
  return 0;
}

// The returned reference points into the vector, so use it before another kind is added, which may
// move the entries. Starting at 0 lets callers write ++counts[kind] without a check: a first
// failure of a kind goes from 0 to 1.
int& KindCounts::operator[](FailureKind kind) {
  for (auto& [entry, count] : entries_) {
    if (entry == kind) return count;
  }
  return entries_.emplace_back(kind, 0).second;
}

KindCounts KindCounts::from_json(const Json& value, const std::string& path) {
  // Checked before the loop because it.key() has a meaning only for object members.
  if (!value.is_object()) record::fail(path, "must be an object");
  KindCounts counts;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string item = path + "." + it.key();
    // The key is wrapped as a JSON string because failure_kind() takes a JSON value. Key and count
    // are both checked under the same path: with path "p" and key "k", that is "p.k".
    counts[fields::failure_kind(Json(it.key()), item)] = record::convert<int>(it.value(), item);
  }
  return counts;
}

Json KindCounts::to_json() const {
  // Starting from an object rather than a default Json makes empty counters come out as {}, which
  // from_json() accepts, where null would be refused.
  Json out = Json::object();
  for (const auto& [kind, count] : entries_) out[std::string(to_string(kind))] = count;
  return out;
}

// ------------------------------------------------------------ TaskRuntime

TaskRuntime TaskRuntime::from_json(const Json& value, const std::string& path) {
  return record::read<TaskRuntime>(value, path, record::UnknownKeys::ignore, task_runtime_fields);
}

Json TaskRuntime::to_json() const { return record::write(*this, task_runtime_fields); }

// ------------------------------------------------------------ TaskMap

TaskRuntime& TaskMap::insert(std::string id, TaskRuntime task) {
  // The lookup has to come before the id is moved into a new entry. Replacing in place keeps the
  // task's position and leaves references to other tasks valid.
  if (TaskRuntime* existing = find(id)) return *existing = std::move(task);
  return entries_.emplace_back(std::move(id), std::move(task)).second;
}

TaskMap TaskMap::from_plan(const Plan& plan) {
  TaskMap map;
  // Everything but the spec takes its default, so tasks start as pending with no attempts, even
  // those without dependencies; refresh_readiness() is what makes them ready. If an id occurred
  // twice, the later spec would replace the earlier one in its place.
  for (const auto& spec : plan.tasks) map.insert(spec.id, TaskRuntime{.spec = spec});
  return map;
}

// as_const selects the const overload; without it this function would call itself forever. Casting
// const away again is valid because this overload runs only on a non-const map.
TaskRuntime* TaskMap::find(std::string_view id) { return const_cast<TaskRuntime*>(std::as_const(*this).find(id)); }

const TaskRuntime* TaskMap::find(std::string_view id) const {
  // A linear scan, so each lookup costs time in proportion to the number of tasks.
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
    // The object key becomes the task's id in the map; the id inside the spec is not consulted.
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
  return record::read<RunState>(value, path, record::UnknownKeys::ignore, run_state_fields);
}

Json RunState::to_json() const { return record::write(*this, run_state_fields); }

Json RunState::to_json_with_tasks(Json tasks_json) const {
  record::Writer io;
  // Must precede the field pass, since the entries are produced while run_state_fields runs.
  io.substitute("tasks", std::move(tasks_json));
  run_state_fields(io, *this);
  return io.take();
}

// Works in two passes: the first collects merged and failed ids, the second sets statuses. Suppose
// A failed, B depends on A and C on B, listed in that order. B becomes blocked naming A, then C
// becomes blocked naming B with the dependency_problem kind, all in one call. If C were listed
// before B, it would see B's old status and be blocked only on the next call.
void RunState::refresh_readiness() {
  // Both sets are taken before the pass; "blocked" is read live, so a task
  // blocked earlier in this pass blocks the tasks listed after it.
  std::set<std::string, std::less<>> merged;
  std::set<std::string, std::less<>> failed;
  for (const auto& [id, task] : tasks) {
    if (task.status == TaskStatus::merged) merged.insert(id);
    if (in(StatusGroup::failed, task.status)) failed.insert(id);
  }

  for (auto& [id, task] : tasks) {
    // Other statuses are left alone. Blocked tasks are included, so one can return to ready or
    // pending once its dependencies no longer block it.
    if (task.status != TaskStatus::pending && task.status != TaskStatus::ready && task.status != TaskStatus::blocked) {
      continue;
    }
    std::string blockers;
    for (const auto& dep : task.spec.depends_on) {
      const TaskRuntime* other = tasks.find(dep);
      // A dependency id with no task in the map is not a blocker, but it is not in the merged set
      // either, so the dependent task stays pending.
      if (!other || (!failed.count(dep) && other->status != TaskStatus::blocked)) continue;
      if (!blockers.empty()) blockers += ", ";
      // The failure kind says more than the status, so it is preferred; the status stands in when
      // no kind was recorded.
      const auto kind = other->failure_type ? to_string(*other->failure_type) : to_string(other->status);
      // Blockers are joined in depends_on order, so unchanged blockers give the same text on each
      // refresh. The comparison below relies on that.
      blockers += dep + " (" + std::string(kind) + ")";
    }

    if (!blockers.empty()) {
      const std::string reason = "blocked by failed dependencies: " + blockers;
      // Counted and journalled once per distinct reason, not once per refresh.
      if (task.failure_type != FailureKind::dependency_problem || task.failure_reason != reason) {
        // With A as the only blocker, the first refresh counts 1 and repeats leave it at 1. If B
        // then fails too, the reason text changes and the count becomes 2, with a second history
        // entry.
        ++task.failure_counts[FailureKind::dependency_problem];
        task.failure_history.push_back(Json{{"timestamp", utc_now()},
                                            {"attempt", task.attempts},
                                            {"type", to_string(FailureKind::dependency_problem)},
                                            {"reason", reason},
                                            {"decision", "blocked"},
                                            {"retry", false},
                                            {"max_retries", 0}});
      }
      // These assignments must follow the comparison above, because they store the kind and reason
      // that the next refresh compares against.
      task.status = TaskStatus::blocked;
      task.failure_type = FailureKind::dependency_problem;
      task.failure_reason = reason;
      task.failure = "Dependency problem: " + reason +
                     ". Automatic retry is disabled because the prerequisite must succeed first.";
      task.retry_exhausted = true;
    } else {
      // all_of is true for an empty list, so a task without dependencies becomes ready at the
      // first refresh.
      const bool all_merged = std::all_of(task.spec.depends_on.begin(), task.spec.depends_on.end(),
                                          [&](const std::string& dep) { return merged.count(dep) > 0; });
      task.status = all_merged ? TaskStatus::ready : TaskStatus::pending;
    }
  }
  // Set on each call, even when no status changed, so comparing states from before and after a
  // refresh can differ in this field alone.
  updated_at = utc_now();
}

bool RunState::complete() const {
  return std::all_of(tasks.begin(), tasks.end(), [](const TaskMap::Entry& e) { return is_settled(e.second.status); });
}

bool RunState::fully_merged() const {
  // The emptiness check is needed because all_of would report a run without tasks as fully merged.
  return !tasks.empty() && std::all_of(tasks.begin(), tasks.end(), [](const TaskMap::Entry& e) {
           return e.second.status == TaskStatus::merged;
         });
}

}  // namespace korvane::records
