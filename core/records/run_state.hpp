#pragma once
// The live and stored state of a run: one TaskRuntime per planned task, in
// plan order, and the run-level fields around them. These records drop keys
// they do not declare when read, so a state written by a newer core still
// loads.
//
// History lists and free objects are kept as JSON so that the areas that
// write their entries (failure decisions, routing, attempts, reviews, the
// fleet inventory) own their shapes.
//
// Every member has an initializer, so records can be built with designated
// initializers naming only the fields that matter.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/records/plan.hpp"
#include "core/records/status.hpp"
#include "core/support/json.hpp"
#include "core/support/time.hpp"

namespace korvane::records {

// One task's failed merge and the stages of its manual resolution.
struct MergeConflictState {
  std::string status{};  // "detected", "preparing", "ready", "preparation_failed" or "resolved"
  std::string detected_at = utc_now();
  std::string source_branch{};
  std::string integration_branch{};
  std::string original_worktree{};
  std::string resolution_worktree{};
  std::string resolution_branch{};
  std::vector<std::string> conflicting_files{};
  std::vector<std::string> related_tasks{};
  std::vector<std::string> manual_steps{};
  std::optional<std::string> preparation_error{};
  std::optional<std::string> resolved_at{};

  static MergeConflictState from_json(const Json& value, const std::string& path);
  Json to_json() const;
  bool operator==(const MergeConflictState&) const = default;
};

// Counters per failure kind, kept in the order the kinds were first counted
// (the order they are written in).
class KindCounts {
 public:
  using Entry = std::pair<FailureKind, int>;

  // 0 for a kind never counted.
  int get(FailureKind kind) const;
  // The counter of `kind`, added at the end with 0 when missing.
  int& operator[](FailureKind kind);

  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }

  // An object keyed by kind values; an unknown kind is a ValidationError.
  static KindCounts from_json(const Json& value, const std::string& path);
  Json to_json() const;
  bool operator==(const KindCounts&) const = default;

 private:
  std::vector<Entry> entries_;
};

// The live state of one task; the field order is the order in state.json.
struct TaskRuntime {
  TaskSpec spec{};
  TaskStatus status = TaskStatus::pending;
  std::optional<std::string> branch{};
  std::optional<std::string> worktree{};  // null once removed
  int attempts = 0;
  std::optional<std::string> started_at{};
  std::optional<std::string> attempt_started_at{};  // null while no agent runs
  std::optional<std::string> ended_at{};
  std::optional<int> validation_exit_code{};
  std::optional<bool> validation_passed{};
  std::optional<std::string> validation_detail{};
  std::vector<std::string> validation_command{};
  std::optional<int> worker_exit_code{};
  std::optional<std::string> activity{};
  std::optional<std::string> summary{};
  std::optional<std::string> failure{};
  std::optional<FailureKind> failure_type{};
  std::optional<std::string> failure_reason{};
  KindCounts failure_counts{};
  Json failure_history = Json::array();
  int retry_count = 0;
  KindCounts retry_counts_by_type{};
  bool retry_exhausted = false;
  bool retry_pending = false;
  std::optional<std::string> pending_retry_context{};
  std::optional<MergeConflictState> merge_conflict{};
  std::optional<std::string> assigned_tier{};  // "fast" or "strong"
  std::optional<std::string> assigned_model{};
  std::optional<std::string> assigned_instance{};
  std::optional<std::string> routing_reason{};
  Json routing_history = Json::array();
  Json attempt_history = Json::array();
  int fast_escalations = 0;
  double fast_escalation_wasted_seconds = 0.0;
  std::optional<std::string> reviewer_model{};
  std::optional<std::string> reviewer_instance{};
  std::optional<std::string> reviewer_tier{};
  std::optional<std::string> reviewer_routing_reason{};
  std::optional<bool> review_approved{};
  std::optional<std::string> reviewer_reason{};
  std::vector<std::string> reviewer_findings{};
  int review_attempts = 0;
  int review_rejections = 0;
  Json review_history = Json::array();
  std::optional<double> wall_seconds{};
  // Files the merged change touched; 0 for a change that was empty. Unknown
  // until a change merges.
  std::optional<int> files_changed{};

  static TaskRuntime from_json(const Json& value, const std::string& path);
  Json to_json() const;
  bool operator==(const TaskRuntime&) const = default;
};

// Task id to TaskRuntime in plan order. References stay valid until a task is
// added.
class TaskMap {
 public:
  using Entry = std::pair<std::string, TaskRuntime>;
  using iterator = std::vector<Entry>::iterator;
  using const_iterator = std::vector<Entry>::const_iterator;

  // Adds at the end, or replaces the task of that id where it stands.
  TaskRuntime& insert(std::string id, TaskRuntime task);
  // One TaskRuntime per planned task, keyed by the task's id, in the plan's order.
  static TaskMap from_plan(const Plan& plan);

  TaskRuntime* find(std::string_view id);
  const TaskRuntime* find(std::string_view id) const;
  bool contains(std::string_view id) const { return find(id) != nullptr; }
  // NotFoundError when the run has no such task.
  TaskRuntime& at(std::string_view id);
  const TaskRuntime& at(std::string_view id) const;

  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  static TaskMap from_json(const Json& value, const std::string& path);
  Json to_json() const;
  bool operator==(const TaskMap&) const = default;

 private:
  std::vector<Entry> entries_;
};

// The whole state of one run (state.json, and what the interface receives).
struct RunState {
  std::string run_id{};
  std::string goal{};
  std::string repository{};
  std::string integration_branch{};
  std::optional<std::string> source_branch{};  // null on a detached head
  std::optional<std::string> source_commit{};
  std::string scheduler{};  // "adaptive", "fixed" or "naive"
  int target_concurrency = 0;
  std::optional<int> starting_concurrency{};
  int user_ceiling = 0;
  int parallel_limit = 0;
  std::string created_at = utc_now();
  std::string updated_at = utc_now();
  TaskMap tasks{};
  bool fleet_enabled = false;
  std::optional<std::string> planner_model{};
  std::optional<std::string> reviewer_model{};
  Json fleet_topology = Json::object();
  std::optional<std::string> applied_branch{};
  std::optional<std::string> applied_commit{};
  std::optional<std::string> applied_at{};
  std::optional<std::string> pushed_remote{};
  std::optional<std::string> pushed_branch{};
  std::optional<std::string> pushed_at{};

  static RunState from_json(const Json& value, const std::string& path = "RunState");
  // The stored fields only; `complete` is computed and never written.
  Json to_json() const;
  // The same document with `tasks_json` standing as its "tasks".
  Json to_json_with_tasks(Json tasks_json) const;

  // Recomputes the status of every task that has not started: ready when all
  // its dependencies merged, blocked (with a dependency_problem failure) when
  // one failed, needs manual resolution or is blocked, else pending. Sets
  // updated_at.
  void refresh_readiness();
  // True when every task is merged, failed, needs manual resolution or is
  // blocked; true for a run without tasks.
  bool complete() const;
  // True when the run has tasks and every one of them merged.
  bool fully_merged() const;

  bool operator==(const RunState&) const = default;
};

}  // namespace korvane::records
