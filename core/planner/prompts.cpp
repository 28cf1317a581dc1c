#include "core/planner/prompts.hpp"

#include "core/support/json.hpp"
#include "core/support/text.hpp"

namespace korvane::planner {

std::string planner_prompt(const std::string& goal, const std::optional<std::string>& validation_error,
                           const std::optional<records::Plan>& previous) {
  std::string revision;
  if (previous) {
    revision =
        "\nThis is a revision. The user already has this plan and is asking you to change it, not to start over. "
        "Keep every task the request does not affect, keep their IDs stable, and change, add, or remove only what "
        "the request implies.\nCurrent plan:\n" +
        previous->to_json().dump(2, ' ', true, Json::error_handler_t::replace);
  }
  std::string correction;
  if (validation_error) correction = "\nYour previous output was invalid:\n" + *validation_error + "\nCorrect it.";

  const std::string schema = records::plan_json_schema().dump(2, ' ', true);
  const std::vector<std::string> lines = {
           std::string("You are planning work for Korvane. Inspect this repository read-only."),
           std::string("Do not edit files,"),
           std::string("run destructive commands, or implement the goal. Decompose the goal into a small dependency "
                       "DAG of"),
           std::string("independently executable coding tasks. Dependencies must refer to task IDs."),
           std::string("Avoid invented dependencies."),
           std::string("For every task, classify engineering complexity as low, medium, or high and choose"),
           std::string("preferred_tier as auto, fast, or strong. Use complexity, risk, and capability needs—not "
                       "model"),
           std::string("parameter counts or title keywords. Never emit a literal model name or LM Studio instance "
                       "ID;"),
           std::string("the runtime router chooses the current destination at admission time."),
           std::string("The repository may be brand new and contain no application source. When it is empty or"),
           std::string("unbootstrapped, explicitly include the initial scaffold, dependency/configuration, and"),
           std::string("test-bootstrap tasks needed to build the requested application from scratch. Do not "
                       "require"),
           std::string("pre-existing source code."),
           std::string("Return ONLY one JSON object matching this JSON Schema, with no markdown fences:"),
           schema,
           std::string(),
           "Overall goal: " + goal,
           revision,
           correction,
  };
  return text::join(lines, "\n") + "\n";
}

}  // namespace korvane::planner
