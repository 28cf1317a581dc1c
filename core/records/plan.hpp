#pragma once
// The plan the planner produces and the user edits: a goal and a dependency
// graph of coding tasks. Both records refuse keys they do not declare, so a
// misspelt field from the planner model is reported instead of lost.

#include <string>
#include <vector>

#include "core/support/json_fwd.hpp"

namespace korvane::records {

struct TaskSpec {
  std::string id{};
  std::string title{};
  std::string description{};
  std::vector<std::string> depends_on{};           // ids that must be merged first
  std::vector<std::string> acceptance_criteria{};  // shown to the worker and the reviewer
  std::vector<std::string> files_hint{};           // paths the planner expects to be touched
  std::string risk = "medium";                     // "low", "medium" or "high"
  std::string complexity = "medium";               // "low", "medium" or "high"
  std::string preferred_tier = "auto";             // "auto", "fast" or "strong"

  // Reads and validates; undeclared keys are a ValidationError.
  static TaskSpec from_json(const Json& value, const std::string& path);
  // Field checks; ValidationError naming `path` and the field.
  void validate(const std::string& path = "TaskSpec") const;
  Json to_json() const;

  bool operator==(const TaskSpec&) const = default;
};

struct Plan {
  std::string goal{};
  std::vector<TaskSpec> tasks{};

  // Reads, checks every field and then the dependency graph; the caller gets
  // a valid plan or one ValidationError.
  static Plan from_json(const Json& value, const std::string& path = "Plan");
  // The same checks for a plan built in code.
  void validate(const std::string& path = "Plan") const;
  Json to_json() const;

  bool operator==(const Plan&) const = default;
};

// The dependency-graph check alone: the first problem found ("task ids must
// be unique", "task a has unknown dependencies: ['db', 'ui']", "task a
// depends on itself", "task dependency graph contains a cycle"), or an empty
// text when the graph is sound.
std::string task_graph_problem(const std::vector<TaskSpec>& tasks);

// The JSON Schema of Plan that the planner hands to the model.
Json plan_json_schema();

}  // namespace korvane::records
