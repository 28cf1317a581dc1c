/*
 * Checks the smoke test's helpers on hand-built data: whether an answer holds the marker, whether
 * a dependent task waited for its prerequisites, what the fixture plans contain and which remedy a
 * layer gets. The ordering tests start from parallel_run, which fills the tasks of
 * fixture_plan(true) with chosen times. Its task ids must therefore match that plan, whose shape a
 * later test pins.
 */
#include "core/smoke/smoke.hpp"

#include <gtest/gtest.h>

namespace korvane::smoke {
namespace {

using records::TaskStatus;

TEST(DirectAnswer, CountsTheMarkerOnlyWhereTheModelWroteIt) {
  struct Case {
    const char* situation;
    std::vector<Json> output;
    // Response fields outside the output; a marker found here must not count.
    Json extra;
    bool marked;
  };
  const std::vector<Case> cases = {
      {"in the message", {{{"type", "message"}, {"content", "KORVANE_DIRECT_OK"}}}, Json::object(), true},
      {"only in the reasoning",
       {{{"type", "reasoning"}, {"content", "The user wants KORVANE_DIRECT_OK."}}, {{"type", "message"}, {"content", "OK"}}},
       Json::object(),
       true},
      {"only in the echoed request",
       {{{"type", "message"}, {"content", "I cannot do that."}}},
       {{"input", "Reply with exactly KORVANE_DIRECT_OK"}, {"messages", {{{"role", "user"}, {"content", "KORVANE_DIRECT_OK"}}}}},
       false},
      {"nowhere", {{{"type", "message"}, {"content", "Hello"}}}, Json::object(), false},
      {"no output at all", {}, Json::object(), false},
  };
  for (const Case& c : cases) {
    inference::ChatResponse response;
    response.output = c.output;
    response.extra = c.extra;
    response.response_id = "KORVANE_DIRECT_OK";  // the server's own id counts no more than its echo
    EXPECT_EQ(answer_has_marker(response, "KORVANE_DIRECT_OK"), c.marked) << c.situation;
  }
}

records::RunState parallel_run(const std::string& page_ended, const std::string& styles_ended,
                               const std::string& dependent_started) {
  records::RunState state;
  state.tasks = records::TaskMap::from_plan(fixture_plan(true));
  auto& page = state.tasks.at("page");
  auto& styles = state.tasks.at("styles");
  auto& dependent = state.tasks.at("connect-page");
  // With all three merged, only the times, or what a test changes afterwards, can decide the
  // verdict.
  for (records::TaskRuntime* task : {&page, &styles, &dependent}) task->status = TaskStatus::merged;
  page.ended_at = page_ended;
  styles.ended_at = styles_ended;
  dependent.started_at = dependent_started;
  return state;
}

TEST(DependencyUnlock, HoldsOnlyWhenTheDependentStartedAfterBothPrerequisitesMerged) {
  // One time has no fraction and two have one, so both forms go through the comparison.
  const std::string early = "2026-03-01T08:15:02+00:00";
  const std::string merged = "2026-03-01T08:15:09.500000+00:00";
  const std::string later = "2026-03-01T08:15:10.250000+00:00";
  // The later prerequisite ends at 9.5 s and the dependent starts at 10.25 s, so the order held.
  EXPECT_TRUE(dependency_order_held(parallel_run(early, merged, later), false));
  EXPECT_TRUE(dependency_order_held(parallel_run(merged, merged, merged), false)) << "the same instant";
  // The start at 9.5 s is after page (2 s) but before styles (10.25 s): one finished prerequisite
  // is not enough.
  EXPECT_FALSE(dependency_order_held(parallel_run(early, later, merged), false)) << "started before styles merged";
  // The times are those of the first passing case, so the flag alone turns the verdict.
  EXPECT_FALSE(dependency_order_held(parallel_run(early, merged, later), true)) << "seen at work too early";

  records::RunState unmerged = parallel_run(early, merged, later);
  // The end time stays set; a prerequisite that ended without merging does not count.
  unmerged.tasks.at("styles").status = TaskStatus::failed;
  EXPECT_FALSE(dependency_order_held(unmerged, false));
  records::RunState never_started = parallel_run(early, merged, later);
  never_started.tasks.at("connect-page").started_at.reset();
  EXPECT_FALSE(dependency_order_held(never_started, false));
}

TEST(FixturePlans, AreValidPlansOfLowRiskTasksWithTheDependentLast) {
  for (const bool parallel : {false, true}) {
    const records::Plan plan = fixture_plan(parallel);
    EXPECT_NO_THROW(plan.validate());
    for (const auto& task : plan.tasks) EXPECT_EQ(task.risk, "low") << task.id;
  }
  EXPECT_EQ(fixture_plan(false).tasks.size(), 1u);
  const records::Plan parallel = fixture_plan(true);
  // Must be an ASSERT: it stops the test before index 2 is read from a shorter list.
  ASSERT_EQ(parallel.tasks.size(), 3u);
  EXPECT_EQ(parallel.tasks[2].id, "connect-page");
  EXPECT_EQ(parallel.tasks[2].depends_on, (std::vector<std::string>{"page", "styles"}));
}

TEST(DefaultRemedies, EachLayerNamesItsOwnFixAndAnUnknownLayerGetsKorvanes) {
  EXPECT_EQ(default_remedy("Ollama"), "Start Ollama on the configured endpoint, then retry.");
  EXPECT_NE(default_remedy("llama.cpp").find("llama-server"), std::string::npos);
  EXPECT_NE(default_remedy("vLLM").find("vLLM"), std::string::npos);
  // Compared with the fallback itself, so its wording can change freely, unlike the exact Ollama
  // text.
  EXPECT_EQ(default_remedy("Elsewhere"), default_remedy("Korvane"));
}

}  // namespace
}  // namespace korvane::smoke
