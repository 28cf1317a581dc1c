/*
 * Reads, checks and writes plans, and finds the first problem in their task graph. One field list
 * per record drives both reading and writing, so the accepted keys and the stored order have a
 * single source. Validation goes from the goal through each task's fields to the graph, and a
 * cycle is searched for only when every id is unique and every dependency known. The schema spells
 * the fields out a second time and must be kept in step with the lists and the checks.
 */
#include "core/records/plan.hpp"

#include <algorithm>
#include <set>
#include <span>
#include <unordered_map>

#include "core/records/ids.hpp"
#include "core/records/terms.hpp"
#include "core/support/record.hpp"

namespace korvane::records {
namespace {

// Shared by validate() and the schema, so the levels offered to the model are the ones accepted
// back.
const std::initializer_list<std::string_view> kLevels = {"low", "medium", "high"};

// ['db', 'ui']
std::string quoted_list(const std::set<std::string>& names) {
  // The set has already sorted the names and dropped repeats, so the sentence is the same however
  // the plan listed them.
  std::string out = "[";
  for (const auto& name : names) {
    if (out.size() > 1) out += ", ";
    out += "'" + name + "'";
  }
  return out + "]";
}

// Depth-first from every task in plan order, following depends_on in listed
// order. Iterative, so a long chain from an outside plan cannot exhaust the
// stack. Every dependency is known by the time this runs.
// The tasks of the first cycle met, in dependency order (each waits for the
// next, the last for the first), or an empty list when there is none.
std::vector<std::size_t> find_cycle(const std::vector<TaskSpec>& tasks,
                                    const std::unordered_map<std::string, std::size_t>& index) {
  // on_path marks a task still on the current path, so meeting it again closes a cycle. finished
  // marks one whose dependencies were all followed without finding any.
  enum class Mark { unvisited, on_path, finished };
  std::vector<Mark> marks(tasks.size(), Mark::unvisited);
  // (task, next dependency to follow)
  std::vector<std::pair<std::size_t, std::size_t>> path;
  for (std::size_t root = 0; root < tasks.size(); ++root) {
    if (marks[root] != Mark::unvisited) continue;
    marks[root] = Mark::on_path;
    path.emplace_back(root, 0);
    while (!path.empty()) {
      // Both names refer into path.back(), so next++ below moves the stored position on.
      // emplace_back may move the vector's storage, so neither may be used after it in the same
      // round.
      auto& [node, next] = path.back();
      const auto& deps = tasks[node].depends_on;
      if (next == deps.size()) {
        marks[node] = Mark::finished;
        path.pop_back();
        continue;
      }
      const std::size_t dep = index.at(deps[next++]);
      if (marks[dep] == Mark::on_path) {
        std::vector<std::size_t> cycle;
        // The path may begin with tasks that only lead to the cycle. With root → p → q and q
        // waiting for p, the copy starts at p and gives p, q.
        auto start = std::find_if(path.begin(), path.end(), [dep](const auto& step) { return step.first == dep; });
        for (; start != path.end(); ++start) cycle.push_back(start->first);
        return cycle;
      }
      // A finished dependency is skipped, so each task enters the path at most once, even when
      // many others share it.
      if (marks[dep] == Mark::unvisited) {
        marks[dep] = Mark::on_path;
        path.emplace_back(dep, 0);
      }
    }
  }
  return {};
}

// "a → b → a"; a long cycle keeps its first and last tasks and its length, so
// the sentence stays readable.
std::string cycle_text(const std::vector<TaskSpec>& tasks, const std::vector<std::size_t>& cycle) {
  constexpr std::size_t kNamed = 8;
  std::vector<std::string> names;
  // Up to 8 tasks are all named. From 9 on, the first four, an ellipsis and the last two remain;
  // either way the first task is repeated at the end to close the circle.
  if (cycle.size() <= kNamed) {
    for (auto i : cycle) names.push_back(tasks[i].id);
  } else {
    for (std::size_t k = 0; k < 4; ++k) names.push_back(tasks[cycle[k]].id);
    names.push_back("…");
    for (std::size_t k = cycle.size() - 2; k < cycle.size(); ++k) names.push_back(tasks[cycle[k]].id);
  }
  names.push_back(tasks[cycle.front()].id);
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : " → ") + name;
  if (cycle.size() > kNamed) text += " (" + std::to_string(cycle.size()) + " tasks)";
  return text;
}

Json string_list_schema(const char* title) {
  return Json{{"title", title}, {"type", "array"}, {"items", {{"type", "string"}}}};
}

Json choice_schema(const char* title, std::span<const std::string_view> choices, std::string_view fallback) {
  Json values = Json::array();
  for (auto choice : choices) values.push_back(std::string(choice));
  return Json{{"title", title}, {"type", "string"}, {"enum", values}, {"default", std::string(fallback)}};
}

// The fields in their stored order; the checks are validate()'s, after the
// whole record was read.
const auto task_spec_fields = [](auto& io, auto& spec) {
  io.required("id", spec.id);
  io.required("title", spec.title);
  io.required("description", spec.description);
  io("depends_on", spec.depends_on);
  io("acceptance_criteria", spec.acceptance_criteria);
  io("files_hint", spec.files_hint);
  io("risk", spec.risk);
  io("complexity", spec.complexity);
  io("preferred_tier", spec.preferred_tier);
};

const auto plan_fields = [](auto& io, auto& plan) {
  io.required("goal", plan.goal);
  io.required("tasks", plan.tasks);
};

}  // namespace

TaskSpec TaskSpec::from_json(const Json& value, const std::string& path) {
  TaskSpec spec = record::read<TaskSpec>(value, path, record::UnknownKeys::refuse, task_spec_fields);
  // The rules run on the complete record, so a field left out is checked with its default.
  spec.validate(path);
  return spec;
}

void TaskSpec::validate(const std::string& path) const {
  // An empty path gives the bare key, without a leading dot.
  const auto field = [&](const char* key) { return path.empty() ? std::string(key) : path + "." + key; };
  if (!is_plain_id(id)) record::fail(field("id"), std::string("must match the pattern ") + kTaskIdPattern);
  record::check_min_length(title, 1, field("title"));
  record::check_min_length(description, 1, field("description"));
  record::check_choice(risk, kLevels, field("risk"));
  record::check_choice(complexity, kLevels, field("complexity"));
  record::check_choice(preferred_tier, kPreferredTierNames, field("preferred_tier"));
}

Json TaskSpec::to_json() const { return record::write(*this, task_spec_fields); }

Plan Plan::from_json(const Json& value, const std::string& path) {
  Plan plan = record::read<Plan>(value, path, record::UnknownKeys::refuse, plan_fields);
  plan.validate(path);
  return plan;
}

void Plan::validate(const std::string& path) const {
  const auto field = [&](const char* key) { return path.empty() ? std::string(key) : path + "." + key; };
  record::check_min_length(goal, 1, field("goal"));
  if (tasks.empty()) record::fail(field("tasks"), "must have at least one task");
  // The index goes into the path, so a bad id in the second task is reported as "Plan.tasks[1].id"
  // under the default path.
  for (std::size_t i = 0; i < tasks.size(); ++i) tasks[i].validate(field("tasks") + "[" + std::to_string(i) + "]");
  const std::string problem = task_graph_problem(tasks);
  if (!problem.empty()) record::fail(path, problem);
}

Json Plan::to_json() const { return record::write(*this, plan_fields); }

std::string task_graph_problem(const std::vector<TaskSpec>& tasks) {
  std::unordered_map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    // emplace leaves an existing entry alone and returns false in `second`, which is how a
    // repeated id shows.
    if (!index.emplace(tasks[i].id, i).second) return "task ids must be unique";
  }
  for (const auto& task : tasks) {
    std::set<std::string> missing;
    for (const auto& dep : task.depends_on) {
      // Collects every unknown name of this task before reporting. find_cycle looks dependencies
      // up with at(), which would throw on a name that is not in the index.
      if (!index.count(dep)) missing.insert(dep);
    }
    if (!missing.empty()) return "task " + task.id + " has unknown dependencies: " + quoted_list(missing);
    // Caught here for a plainer sentence; the cycle search would otherwise report it as "a → a".
    if (std::find(task.depends_on.begin(), task.depends_on.end(), task.id) != task.depends_on.end()) {
      return "task " + task.id + " depends on itself";
    }
  }
  if (const auto cycle = find_cycle(tasks, index); !cycle.empty()) {
    return "task dependency graph contains a cycle: " + cycle_text(tasks, cycle);
  }
  return {};
}

Json plan_json_schema() {
  // Built first and then moved under "$defs", where the "$ref" of the tasks items finds it by the
  // name "TaskSpec".
  Json task = {
      {"title", "TaskSpec"},
      {"type", "object"},
      {"properties",
       {
           {"id", {{"title", "Id"}, {"type", "string"}, {"pattern", kTaskIdPattern}}},
           {"title", {{"title", "Title"}, {"type", "string"}, {"minLength", 1}}},
           {"description", {{"title", "Description"}, {"type", "string"}, {"minLength", 1}}},
           {"depends_on", string_list_schema("Depends On")},
           {"acceptance_criteria", string_list_schema("Acceptance Criteria")},
           {"files_hint", string_list_schema("Files Hint")},
           {"risk", choice_schema("Risk", kLevels, "medium")},
           {"complexity", choice_schema("Complexity", kLevels, "medium")},
           {"preferred_tier", choice_schema("Preferred Tier", kPreferredTierNames, kAnyTier)},
       }},
      {"required", {"id", "title", "description"}},
      {"additionalProperties", false},
  };
  return Json{
      {"title", "Plan"},
      {"type", "object"},
      {"properties",
       {
           {"goal", {{"title", "Goal"}, {"type", "string"}, {"minLength", 1}}},
           {"tasks",
            {{"title", "Tasks"}, {"type", "array"}, {"items", {{"$ref", "#/$defs/TaskSpec"}}}, {"minItems", 1}}},
       }},
      {"required", {"goal", "tasks"}},
      {"additionalProperties", false},
      {"$defs", {{"TaskSpec", std::move(task)}}},
  };
}

}  // namespace korvane::records
