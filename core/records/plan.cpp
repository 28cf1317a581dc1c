#include "core/records/plan.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "core/records/ids.hpp"
#include "core/support/record.hpp"

namespace korvane::records {
namespace {

const std::initializer_list<std::string_view> kLevels = {"low", "medium", "high"};
const std::initializer_list<std::string_view> kTiers = {"auto", "fast", "strong"};

// ['db', 'ui']
std::string quoted_list(const std::set<std::string>& names) {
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
bool has_cycle(const std::vector<TaskSpec>& tasks, const std::unordered_map<std::string, std::size_t>& index) {
  enum class Mark { unvisited, on_path, finished };
  std::vector<Mark> marks(tasks.size(), Mark::unvisited);
  // (task, next dependency to follow)
  std::vector<std::pair<std::size_t, std::size_t>> path;
  for (std::size_t root = 0; root < tasks.size(); ++root) {
    if (marks[root] != Mark::unvisited) continue;
    marks[root] = Mark::on_path;
    path.emplace_back(root, 0);
    while (!path.empty()) {
      auto& [node, next] = path.back();
      const auto& deps = tasks[node].depends_on;
      if (next == deps.size()) {
        marks[node] = Mark::finished;
        path.pop_back();
        continue;
      }
      const std::size_t dep = index.at(deps[next++]);
      if (marks[dep] == Mark::on_path) return true;
      if (marks[dep] == Mark::unvisited) {
        marks[dep] = Mark::on_path;
        path.emplace_back(dep, 0);
      }
    }
  }
  return false;
}

Json string_list_schema(const char* title) {
  return Json{{"title", title}, {"type", "array"}, {"items", {{"type", "string"}}}};
}

Json choice_schema(const char* title, std::initializer_list<std::string_view> choices, const char* fallback) {
  Json values = Json::array();
  for (auto choice : choices) values.push_back(std::string(choice));
  return Json{{"title", title}, {"type", "string"}, {"enum", values}, {"default", fallback}};
}

}  // namespace

TaskSpec TaskSpec::from_json(const Json& value, const std::string& path) {
  record::Reader r(value, path, record::UnknownKeys::refuse);
  TaskSpec spec;
  spec.id = r.required<std::string>("id");
  spec.title = r.required<std::string>("title");
  spec.description = r.required<std::string>("description");
  spec.depends_on = r.optional<std::vector<std::string>>("depends_on", {});
  spec.acceptance_criteria = r.optional<std::vector<std::string>>("acceptance_criteria", {});
  spec.files_hint = r.optional<std::vector<std::string>>("files_hint", {});
  spec.risk = r.optional<std::string>("risk", spec.risk);
  spec.complexity = r.optional<std::string>("complexity", spec.complexity);
  spec.preferred_tier = r.optional<std::string>("preferred_tier", spec.preferred_tier);
  r.finish();
  spec.validate(path);
  return spec;
}

void TaskSpec::validate(const std::string& path) const {
  const auto field = [&](const char* key) { return path.empty() ? std::string(key) : path + "." + key; };
  if (!is_plain_id(id)) record::fail(field("id"), std::string("must match the pattern ") + kTaskIdPattern);
  record::check_min_length(title, 1, field("title"));
  record::check_min_length(description, 1, field("description"));
  record::check_choice(risk, kLevels, field("risk"));
  record::check_choice(complexity, kLevels, field("complexity"));
  record::check_choice(preferred_tier, kTiers, field("preferred_tier"));
}

Json TaskSpec::to_json() const {
  return Json{{"id", id},
              {"title", title},
              {"description", description},
              {"depends_on", depends_on},
              {"acceptance_criteria", acceptance_criteria},
              {"files_hint", files_hint},
              {"risk", risk},
              {"complexity", complexity},
              {"preferred_tier", preferred_tier}};
}

Plan Plan::from_json(const Json& value, const std::string& path) {
  record::Reader r(value, path, record::UnknownKeys::refuse);
  Plan plan;
  plan.goal = r.required<std::string>("goal");
  plan.tasks = r.required<std::vector<TaskSpec>>("tasks");
  r.finish();
  plan.validate(path);
  return plan;
}

void Plan::validate(const std::string& path) const {
  const auto field = [&](const char* key) { return path.empty() ? std::string(key) : path + "." + key; };
  record::check_min_length(goal, 1, field("goal"));
  if (tasks.empty()) record::fail(field("tasks"), "must have at least one task");
  for (std::size_t i = 0; i < tasks.size(); ++i) tasks[i].validate(field("tasks") + "[" + std::to_string(i) + "]");
  const std::string problem = task_graph_problem(tasks);
  if (!problem.empty()) record::fail(path, problem);
}

Json Plan::to_json() const {
  Json list = Json::array();
  for (const auto& task : tasks) list.push_back(task.to_json());
  return Json{{"goal", goal}, {"tasks", std::move(list)}};
}

std::string task_graph_problem(const std::vector<TaskSpec>& tasks) {
  std::unordered_map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (!index.emplace(tasks[i].id, i).second) return "task ids must be unique";
  }
  for (const auto& task : tasks) {
    std::set<std::string> missing;
    for (const auto& dep : task.depends_on) {
      if (!index.count(dep)) missing.insert(dep);
    }
    if (!missing.empty()) return "task " + task.id + " has unknown dependencies: " + quoted_list(missing);
    if (std::find(task.depends_on.begin(), task.depends_on.end(), task.id) != task.depends_on.end()) {
      return "task " + task.id + " depends on itself";
    }
  }
  if (has_cycle(tasks, index)) return "task dependency graph contains a cycle";
  return {};
}

Json plan_json_schema() {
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
           {"preferred_tier", choice_schema("Preferred Tier", kTiers, "auto")},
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
