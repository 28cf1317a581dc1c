// Plan extraction and the planner prompt.
#include <gtest/gtest.h>

#include "core/agent/extract.hpp"
#include "core/planner/opencode.hpp"
#include "core/planner/prompts.hpp"
#include "core/support/errors.hpp"
#include "core/support/json.hpp"

namespace korvane::planner {
namespace {

TEST(PlanExtraction, FindsThePlanWhereverTheAgentPutIt) {
  const std::string plan = R"({"goal":"g","tasks":[{"id":"a","title":"A","description":"d"}]})";
  const std::string first_half = plan.substr(0, 20);
  const std::string second_half = plan.substr(20);
  struct Case {
    const char* name;
    std::string output;
  };
  const std::vector<Case> cases = {
      {"printed plainly", "Here it is:\n" + plan + "\nDone."},
      {"inside one event's text",
       Json{{"type", "text"}, {"part", {{"type", "text"}, {"text", "Plan:\n```json\n" + plan + "\n```"}}}}.dump()},
      {"split across two events",
       Json{{"type", "text"}, {"part", {{"text", first_half}}}}.dump() + "\n" +
           Json{{"type", "step_finish"}, {"part", {{"type", "step-finish"}}}}.dump() + "\n" +
           Json{{"type", "text"}, {"part", {{"text", second_half}}}}.dump() + "\n"},
      {"after an object without tasks", R"({"note": "not a plan"} then )" + plan},
      {"under message", Json{{"message", plan}}.dump()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extract_json(c.output), json::parse(plan));
  }
  for (const std::string& bad : {std::string("no plan here"), std::string(R"({"goal": "g"})"), std::string("{")}) {
    try {
      extract_json(bad);
      ADD_FAILURE() << bad;
    } catch (const InvalidArgument& error) {
      EXPECT_STREQ(error.what(), "planner output did not contain a JSON plan object");
    }
  }
}

TEST(PlanExtraction, CandidatesEndWithTheJoinedFragments) {
  const std::string output = R"({"part":{"text":"ab","content":"c"}})"
                             "\n"
                             R"({"output":"d","text":"e"})"
                             "\nplain\n";
  EXPECT_EQ(agent::candidate_texts(output), (std::vector<std::string>{output, "ab", "c", "e", "d", "abced"}));
}

TEST(PlannerPrompt, NewPlanRevisionAndCorrection) {
  const std::string fresh = planner_prompt("Add a login page");
  EXPECT_TRUE(fresh.starts_with("You are planning work for Korvane. Inspect this repository read-only.\n"
                                "Do not edit files,\n"));
  EXPECT_TRUE(fresh.ends_with("\nOverall goal: Add a login page\n\n\n"));
  const std::string schema = records::plan_json_schema().dump(2);
  EXPECT_NE(fresh.find("with no markdown fences:\n" + schema + "\n\nOverall goal:"), std::string::npos);
  EXPECT_NE(fresh.find("capability needs—not model\n"), std::string::npos);

  records::Plan previous{"Add a login page", {records::TaskSpec{"ui", "Login form", "Build it"}}};
  const std::string revised = planner_prompt("Also add logout", std::string("task a depends on itself"), previous);
  EXPECT_TRUE(revised.ends_with(
      "Overall goal: Also add logout\n"
      "\nThis is a revision. The user already has this plan and is asking you to change it, not to start over. "
      "Keep every task the request does not affect, keep their IDs stable, and change, add, or remove only what the "
      "request implies.\nCurrent plan:\n" +
      previous.to_json().dump(2) +
      "\n"
      "\nYour previous output was invalid:\ntask a depends on itself\nCorrect it.\n"));
}

}  // namespace
}  // namespace korvane::planner
