// The shared records: plan validation, readiness refresh and JSON round trips.
#include "core/records/records.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "core/support/errors.hpp"

namespace korvane::records {
namespace {

using ::testing::HasSubstr;

TaskSpec spec(std::string id, std::vector<std::string> deps = {}) {
  TaskSpec s;
  s.id = std::move(id);
  // Title and description are built from s.id because the parameter has just been moved from. Both
  // come out non-empty, so a spec with a well-formed id passes the field checks and a test can
  // concentrate on the graph or the status.
  s.title = "Title of " + s.id;
  s.description = "Do " + s.id;
  s.depends_on = std::move(deps);
  return s;
}

// A run over the given tasks, every one pending.
RunState run_of(std::vector<TaskSpec> specs) {
  RunState state;
  state.run_id = "run-2026-03-01-0123456789";
  state.goal = "goal";
  state.repository = "/repo";
  state.integration_branch = "korvane/run";
  state.scheduler = "adaptive";
  // The plan is put together without validate(), so an empty task list is accepted here although
  // Plan::validate would refuse it; the completeness test needs such a run.
  state.tasks = TaskMap::from_plan(Plan{.goal = "goal", .tasks = std::move(specs)});
  return state;
}

// Keys come out in the object's own iteration order. The order checks below rest on Json keeping
// members as they were written rather than sorting them.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// An empty result means that nothing was thrown, so a HasSubstr check on a non-empty text then
// fails. Only ValidationError is caught; another type of exception leaves the helper and fails the
// test by itself.
std::string validation_error(const std::function<void()>& action) {
  try {
    action();
  } catch (const ValidationError& error) {
    return error.what();
  }
  return "";
}

// ------------------------------------------------------------ enumerations

TEST(Enumerations, StringValuesRoundTrip) {
  // Walks the numeric values from 0 up to blocked, so the enumerators must have no gaps, and a
  // status declared after blocked would not be visited. The same holds for the loop over the
  // groups below.
  for (int i = 0; i <= static_cast<int>(TaskStatus::blocked); ++i) {
    const auto status = static_cast<TaskStatus>(i);
    EXPECT_EQ(task_status_from(to_string(status)), status);
  }
  for (const auto kind : kFailureKinds) EXPECT_EQ(failure_kind_from(to_string(kind)), kind);
  EXPECT_EQ(to_string(TaskStatus::needs_manual_resolution), "needs_manual_resolution");
  EXPECT_EQ(to_string(FailureKind::infrastructure_error), "infrastructure_error");
  // Lookup is case-sensitive, and an unknown name gives an empty optional instead of an exception,
  // which leaves it to the caller to decide what a bad name means.
  EXPECT_EQ(task_status_from("Pending"), std::nullopt);
  EXPECT_EQ(failure_kind_from("unclassified"), std::nullopt);
}

// Every status is waiting, under way or settled, and only one of them; the
// narrower groups are cuts of the settled one.
TEST(Enumerations, StatusGroupsPartitionTheStatuses) {
  for (int i = 0; i <= static_cast<int>(TaskStatus::blocked); ++i) {
    const auto status = static_cast<TaskStatus>(i);
    // Counts in how many of the three main groups the status lies. 0 would mean that a status was
    // left out of the table, 2 or 3 that groups overlap.
    const int homes = int(in(StatusGroup::waiting, status)) + int(in(StatusGroup::active, status)) +
                      int(in(StatusGroup::settled, status));
    EXPECT_EQ(homes, 1) << to_string(status);
    const bool settled = in(StatusGroup::settled, status);
    // unfinished is settled without merged, so a blocked task is both settled and unfinished,
    // while a running one is neither.
    EXPECT_EQ(in(StatusGroup::unfinished, status), settled && status != TaskStatus::merged) << to_string(status);
    // failed must lie inside unfinished, but not the other way round: blocked is unfinished
    // without being in failed.
    if (in(StatusGroup::failed, status)) {
      EXPECT_TRUE(in(StatusGroup::unfinished, status)) << to_string(status);
    }
    // A resume that retries nothing leaves what merged or failed as it is.
    EXPECT_EQ(in(StatusGroup::kept_by_resume, status), settled && status != TaskStatus::blocked) << to_string(status);
  }
  // Compared as a vector, so the order in which members() lists the statuses is fixed as well, not
  // only which ones belong.
  EXPECT_EQ(members(StatusGroup::failed),
            (std::vector<TaskStatus>{TaskStatus::failed, TaskStatus::needs_manual_resolution}));
}

// ------------------------------------------------------------ plan graph

TEST(PlanGraph, FirstProblemInCheckOrder) {
  struct Case {
    const char* name;
    std::vector<TaskSpec> tasks;
    std::string problem;
  };
  // Several rows hold two problems at once to fix which one is reported. In "unknown reported
  // before self", task a names both itself and zz, and zz wins. In the sound-prefix row x is
  // finished first; then a leads to c, c to b and b back to a, so the text follows the
  // dependencies, a → c → b → a, and not the order of the list. In the last row root only leads to
  // the cycle and is left out.
  const std::vector<Case> cases = {
      {"sound diamond", {spec("a"), spec("b", {"a"}), spec("c", {"a"}), spec("d", {"b", "c"})}, ""},
      {"duplicate beats cycle", {spec("a", {"b"}), spec("b", {"a"}), spec("a")}, "task ids must be unique"},
      {"unknown names sorted, once",
       {spec("a"), spec("api", {"ui", "a", "db", "ui"})},
       "task api has unknown dependencies: ['db', 'ui']"},
      {"unknown reported before self", {spec("a", {"a", "zz"})}, "task a has unknown dependencies: ['zz']"},
      {"self", {spec("a"), spec("b", {"a", "b"})}, "task b depends on itself"},
      {"two-task cycle", {spec("a", {"b"}), spec("b", {"a"})}, "task dependency graph contains a cycle: a → b → a"},
      {"cycle behind a sound prefix names only its own tasks",
       {spec("x"), spec("a", {"x", "c"}), spec("b", {"a"}), spec("c", {"b"})},
       "task dependency graph contains a cycle: a → c → b → a"},
      {"cycle reached from a task outside it",
       {spec("root", {"p"}), spec("p", {"q"}), spec("q", {"p"})},
       "task dependency graph contains a cycle: p → q → p"},
  };
  for (const auto& c : cases) EXPECT_EQ(task_graph_problem(c.tasks), c.problem) << c.name;
}

TEST(PlanGraph, LongChainsDoNotExhaustTheStack) {
  std::vector<TaskSpec> chain{spec("t0")};
  // Each task waits for the one before it. Searched in plan order, every task finds its dependency
  // already finished, so the sound chain keeps the path only one task deep.
  for (int i = 1; i < 50000; ++i) chain.push_back(spec("t" + std::to_string(i), {"t" + std::to_string(i - 1)}));
  EXPECT_EQ(task_graph_problem(chain), "");
  // Closing the ring makes the search deep: from t0 it goes to t49999 and down to t1, so all 50000
  // tasks are on the path when t0 is met again. Above 8 tasks the text is shortened to the first
  // four, the last two and the count.
  chain.front().depends_on = {chain.back().id};
  EXPECT_EQ(task_graph_problem(chain),
            "task dependency graph contains a cycle: t0 → t49999 → t49998 → t49997 → … → t2 → t1 → t0 (50000 tasks)");
}

TEST(PlanGraph, ReadingAndBuildingBothCheckTheGraph) {
  // Every field is valid by itself, so the only thing left to refuse is the cycle between a and b.
  const Json cyclic = Json::parse(R"({"goal": "g", "tasks": [
      {"id": "a", "title": "A", "description": "d", "depends_on": ["b"]},
      {"id": "b", "title": "B", "description": "d", "depends_on": ["a"]}]})");
  EXPECT_THAT(validation_error([&] { Plan::from_json(cyclic, "plan"); }),
              HasSubstr("task dependency graph contains a cycle: a → b → a"));

  // A plan built in code has been through no reader, so validate() must find the graph problem by
  // itself. Clearing the dependencies is the only change before the second call, which shows that
  // nothing else was wrong with it.
  Plan built{.goal = "g", .tasks = {spec("a", {"db", "ui"})}};
  EXPECT_THAT(validation_error([&] { built.validate(); }), HasSubstr("task a has unknown dependencies: ['db', 'ui']"));
  built.tasks.front().depends_on.clear();
  EXPECT_NO_THROW(built.validate());
}

// ------------------------------------------------------------ plan fields

TEST(PlanFields, ReadingAppliesDefaultsAndKeepsText) {
  // Only the required members are given, so the values checked below for the other fields come
  // from the defaults of the struct. The id uses ".", "_" and "-" after its first character, where
  // all three are allowed.
  const Json value = Json::parse(R"({"goal": "Zähle Grüße ✓", "tasks": [
      {"id": "api.v2_x-1", "title": "API", "description": "Schnittstelle für 東京"}]})");
  const Plan plan = Plan::from_json(value);
  const TaskSpec& task = plan.tasks.front();
  EXPECT_EQ(task.risk, "medium");
  EXPECT_EQ(task.complexity, "medium");
  EXPECT_EQ(task.preferred_tier, "auto");
  EXPECT_TRUE(task.depends_on.empty());
  EXPECT_EQ(plan.goal, "Zähle Grüße ✓");
  // The written form holds the defaults too, so reading it back compares a fully spelled-out plan
  // with one that was read from three members.
  EXPECT_EQ(Plan::from_json(plan.to_json()), plan);
  // Fixes the stored order and shows that fields left out of the input are still written, empty
  // lists included.
  EXPECT_EQ(keys_of(task.to_json()),
            (std::vector<std::string>{"id", "title", "description", "depends_on", "acceptance_criteria", "files_hint",
                                      "risk", "complexity", "preferred_tier"}));
}

TEST(PlanFields, BadFieldsNameTheirPath) {
  struct Case {
    // Each text becomes the tail of the one task in an otherwise valid plan, so the path in the
    // error can only come from the members given here.
    const char* task_members;  // spliced into one task object
    const char* path;
  };
  // "a\n" stands in a raw string, so the JSON parser makes the newline and the id really holds
  // one. "medium" is a valid risk but not a tier, so the row shows that the two fields have lists
  // of their own. The depends_on row has the wrong type, and owner is a key that TaskSpec does not
  // declare.
  const std::vector<Case> cases = {
      {R"("id": "a b")", "plan.tasks[0].id"},
      {R"("id": "-a")", "plan.tasks[0].id"},
      {R"("id": "a\n")", "plan.tasks[0].id"},
      {R"("id": "")", "plan.tasks[0].id"},
      {R"("id": "a", "title": "")", "plan.tasks[0].title"},
      {R"("id": "a", "risk": "extreme")", "plan.tasks[0].risk"},
      {R"("id": "a", "preferred_tier": "medium")", "plan.tasks[0].preferred_tier"},
      {R"("id": "a", "depends_on": "b")", "plan.tasks[0].depends_on"},
      {R"("id": "a", "owner": "me")", "plan.tasks[0].owner"},
  };
  for (const auto& c : cases) {
    // Later members win, so a case may override the valid defaults.
    const std::string text =
        std::string(R"({"goal": "g", "tasks": [{"title": "t", "description": "d", )") + c.task_members + "}]}";
    Json value = Json::parse(text);
    EXPECT_THAT(validation_error([&] { Plan::from_json(value, "plan"); }), HasSubstr(c.path)) << text;
  }
  EXPECT_THAT(validation_error([] { Plan::from_json(Json::parse(R"({"goal": "g", "tasks": []})"), "plan"); }),
              HasSubstr("plan.tasks"));
  // Two things are wrong, the missing goal and the empty task list. The goal is handled before the
  // tasks, so its path is the one reported.
  EXPECT_THAT(validation_error([] { Plan::from_json(Json::parse(R"({"tasks": []})"), "plan"); }),
              HasSubstr("plan.goal"));
  // The plan is complete apart from the undeclared key, and even an empty value does not excuse
  // it: the key alone is refused.
  const Json extra = Json::parse(R"({"goal": "g", "notes": "", "tasks": [{"id": "a", "title": "t",
                                     "description": "d"}]})");
  EXPECT_THAT(validation_error([&] { Plan::from_json(extra, "plan"); }), HasSubstr("plan.notes"));
}

TEST(PlanSchema, DescribesTheRecords) {
  const Json schema = plan_json_schema();
  EXPECT_EQ(schema["title"], "Plan");
  EXPECT_EQ(schema["additionalProperties"], false);
  // Arrays compare element by element, so the order of the required names is fixed here too.
  EXPECT_EQ(schema["required"], Json::parse(R"(["goal", "tasks"])"));
  EXPECT_EQ(schema["properties"]["goal"]["minLength"], 1);
  EXPECT_EQ(schema["properties"]["tasks"]["minItems"], 1);
  EXPECT_EQ(schema["properties"]["tasks"]["items"]["$ref"], "#/$defs/TaskSpec");
  const Json& task = schema["$defs"]["TaskSpec"];
  EXPECT_EQ(task["additionalProperties"], false);
  EXPECT_EQ(task["required"], Json::parse(R"(["id", "title", "description"])"));
  // The pattern is spelled out instead of taken from kTaskIdPattern, so a change to the constant
  // has to be repeated here before the test passes again.
  EXPECT_EQ(task["properties"]["id"]["pattern"], "^[A-Za-z0-9][A-Za-z0-9._-]*$");
  EXPECT_EQ(task["properties"]["files_hint"]["items"]["type"], "string");
  // The order counts as well: the schema lists the choices as kLevels holds them, and "auto" comes
  // first among the tiers.
  EXPECT_EQ(task["properties"]["complexity"]["enum"], Json::parse(R"(["low", "medium", "high"])"));
  EXPECT_EQ(task["properties"]["complexity"]["default"], "medium");
  EXPECT_EQ(task["properties"]["preferred_tier"]["enum"], Json::parse(R"(["auto", "fast", "strong"])"));
  EXPECT_EQ(task["properties"]["preferred_tier"]["default"], "auto");
  // Every declared field is described, and each description has a title.
  EXPECT_EQ(keys_of(task["properties"]), keys_of(spec("a").to_json()));
  // Goes through pointers because a braced list of Json values would copy both objects. Plan and
  // TaskSpec properties are held to the same rule.
  for (const Json* properties : {&schema["properties"], &task["properties"]}) {
    for (const auto& property : *properties) EXPECT_TRUE(property.contains("title")) << property.dump();
  }
}

// ------------------------------------------------------------ run records

TaskRuntime busy_task() {
  // Fills nearly every field with something other than its default, so a field forgotten in
  // writing or reading shows up as a difference. The values need not make sense together: the task
  // has ended, is retrying and has used up its retries, all at once.
  TaskRuntime t;
  t.spec = spec("api", {"db"});
  t.spec.acceptance_criteria = {"tests pass"};
  t.spec.files_hint = {"src/api.cpp"};
  t.spec.risk = "high";
  t.status = TaskStatus::retrying;
  t.branch = "korvane/run/api-2";
  t.worktree = "/tmp/wt";
  t.attempts = 2;
  t.started_at = "2026-03-01T08:15:02+00:00";
  // This stamp has a six-digit fraction while started_at has none. Both forms must come back from
  // storage unchanged.
  t.attempt_started_at = "2026-03-01T08:20:00.000001+00:00";
  t.ended_at = "2026-03-01T09:00:00+00:00";
  t.validation_exit_code = 1;
  t.validation_passed = false;
  t.validation_detail = "1 test failed";
  t.validation_command = {"ctest", "--output-on-failure"};
  t.worker_exit_code = 0;
  t.activity = "write src/api.cpp";
  t.summary = "Rückgabe geändert";
  t.failure = "Validation failure: 1 test failed. retry 1/1 allowed.";
  t.failure_type = FailureKind::validation_failure;
  t.failure_reason = "1 test failed";
  // Two kinds are counted so that the order in which the map is written can be checked too, not
  // just its content.
  t.failure_counts[FailureKind::validation_failure] = 1;
  t.failure_counts[FailureKind::model_error] = 2;
  t.failure_history = Json::parse(R"([{"timestamp": "t", "attempt": 1, "type": "model_error"}])");
  t.retry_count = 1;
  t.retry_counts_by_type[FailureKind::timeout] = 1;
  t.retry_exhausted = true;
  t.retry_pending = true;
  t.pending_retry_context = "address the failure";
  // detected_at is not set below and keeps the default stamp of its creation. Two calls of
  // busy_task() may therefore differ in it, so a round trip must be compared with the very task
  // that was written.
  MergeConflictState conflict;
  conflict.status = "preparation_failed";
  conflict.source_branch = "korvane/run/api-1";
  conflict.integration_branch = "korvane/run";
  conflict.original_worktree = "/tmp/wt";
  conflict.resolution_worktree = "/tmp/res";
  conflict.resolution_branch = "korvane/run/api-res";
  conflict.conflicting_files = {"a.txt"};
  conflict.related_tasks = {"api"};
  conflict.manual_steps = {"resolve"};
  conflict.preparation_error = "disk full";
  conflict.resolved_at = "2026-03-02T00:00:00+00:00";
  t.merge_conflict = conflict;
  t.assigned_tier = "strong";
  t.assigned_model = "qwen";
  t.assigned_instance = "korvane-qwen-0";
  t.routing_reason = "strong tier";
  t.routing_history = Json::parse(R"([{"timestamp": "t", "tier": "fast", "attempt": 1}])");
  t.attempt_history = Json::parse(R"([{"attempt": 1, "token_use": null}])");
  t.fast_escalations = 1;
  t.fast_escalation_wasted_seconds = 12.5;
  t.reviewer_model = "qwen";
  t.reviewer_instance = "korvane-qwen-1";
  t.reviewer_tier = "strong";
  t.reviewer_routing_reason = "reviewer";
  t.review_approved = false;
  t.reviewer_reason = "missing test";
  t.reviewer_findings = {"no test"};
  t.review_attempts = 2;
  t.review_rejections = 1;
  t.review_history = Json::parse(R"([{"attempt": 1, "approved": false}])");
  t.wall_seconds = 40.25;
  return t;
}

TEST(RunRecords, TaskRuntimeWritesAllFieldsInOrderAndReadsThemBack) {
  // One task serves both for writing and for the comparison at the end, because a second
  // busy_task() could carry another detected_at.
  const TaskRuntime task = busy_task();
  const Json value = task.to_json();
  // The full list in stored order. A field added to TaskRuntime's written form, or moved within
  // it, has to be entered here at the same place.
  EXPECT_EQ(keys_of(value), (std::vector<std::string>{"spec",
                                                      "status",
                                                      "branch",
                                                      "worktree",
                                                      "attempts",
                                                      "started_at",
                                                      "attempt_started_at",
                                                      "ended_at",
                                                      "validation_exit_code",
                                                      "validation_passed",
                                                      "validation_detail",
                                                      "validation_command",
                                                      "worker_exit_code",
                                                      "activity",
                                                      "summary",
                                                      "failure",
                                                      "failure_type",
                                                      "failure_reason",
                                                      "failure_counts",
                                                      "failure_history",
                                                      "retry_count",
                                                      "retry_counts_by_type",
                                                      "retry_exhausted",
                                                      "retry_pending",
                                                      "pending_retry_context",
                                                      "merge_conflict",
                                                      "assigned_tier",
                                                      "assigned_model",
                                                      "assigned_instance",
                                                      "routing_reason",
                                                      "routing_history",
                                                      "attempt_history",
                                                      "fast_escalations",
                                                      "fast_escalation_wasted_seconds",
                                                      "reviewer_model",
                                                      "reviewer_instance",
                                                      "reviewer_tier",
                                                      "reviewer_routing_reason",
                                                      "review_approved",
                                                      "reviewer_reason",
                                                      "reviewer_findings",
                                                      "review_attempts",
                                                      "review_rejections",
                                                      "review_history",
                                                      "wall_seconds",
                                                      "files_changed"}));
  EXPECT_EQ(value["status"], "retrying");
  EXPECT_EQ(value["failure_type"], "validation_failure");
  // dump() gives the text itself, so both the order of the kinds and the plain integer form of the
  // counts are compared.
  EXPECT_EQ(value["failure_counts"].dump(), R"({"validation_failure":1,"model_error":2})");
  EXPECT_EQ(
      keys_of(value["merge_conflict"]),
      (std::vector<std::string>{"status", "detected_at", "source_branch", "integration_branch", "original_worktree",
                                "resolution_worktree", "resolution_branch", "conflicting_files", "related_tasks",
                                "manual_steps", "preparation_error", "resolved_at"}));
  EXPECT_EQ(TaskRuntime::from_json(value, "task"), task);

  // A fresh task writes nulls and empties, and reads back as fresh.
  const TaskRuntime fresh{.spec = spec("a")};
  const Json plain = fresh.to_json();
  EXPECT_EQ(plain["status"], "pending");
  EXPECT_TRUE(plain["branch"].is_null());
  EXPECT_TRUE(plain["merge_conflict"].is_null());
  EXPECT_EQ(plain["failure_counts"], Json::object());
  EXPECT_EQ(plain["failure_history"], Json::array());
  // The text is compared because 0 and 0.0 are equal as JSON numbers; only the dump shows that the
  // field stays a floating-point value when it is zero.
  EXPECT_EQ(plain["fast_escalation_wasted_seconds"].dump(), "0.0");
  // An object holding nothing but the spec must read as a fresh task, so every other field has to
  // be optional and fall back to the struct's default.
  EXPECT_EQ(TaskRuntime::from_json(Json{{"spec", spec("a").to_json()}}, "task"), fresh);
}

TEST(RunRecords, RunStateRoundTripKeepsPlanOrderAndText) {
  // The ids are not in alphabetical order, so a map that sorted its keys would fail the check of
  // the task order below.
  RunState state = run_of({spec("zeta"), spec("alpha", {"zeta"}), spec("mid")});
  state.goal = "Grüße an 東京 ✓";
  state.source_branch = "main";
  state.source_commit = "abc123";
  state.target_concurrency = 2;
  state.starting_concurrency = 2;
  state.user_ceiling = 4;
  state.parallel_limit = 3;
  state.fleet_enabled = true;
  state.planner_model = "korvane-a-0";
  state.reviewer_model = "korvane-b-0";
  state.fleet_topology = Json::parse(R"({"instances": [{"id": "korvane-a-0"}]})");
  state.applied_branch = "main";
  state.applied_commit = "def";
  state.applied_at = "2026-03-01T10:00:00+00:00";
  state.pushed_remote = "origin";
  state.pushed_branch = "main";
  state.pushed_at = "2026-03-01T10:01:00+00:00";
  // "mid" is already in the map, so this replaces its value and keeps its place as the third task.
  // The new value carries the spec id "api", yet it is written and read back under "mid": the
  // map's key decides, not the id inside.
  state.tasks.insert("mid", busy_task());

  const Json value = state.to_json();
  EXPECT_EQ(keys_of(value), (std::vector<std::string>{"run_id",
                                                      "goal",
                                                      "repository",
                                                      "integration_branch",
                                                      "source_branch",
                                                      "source_commit",
                                                      "scheduler",
                                                      "target_concurrency",
                                                      "starting_concurrency",
                                                      "user_ceiling",
                                                      "parallel_limit",
                                                      "created_at",
                                                      "updated_at",
                                                      "tasks",
                                                      "fleet_enabled",
                                                      "planner_model",
                                                      "reviewer_model",
                                                      "fleet_topology",
                                                      "applied_branch",
                                                      "applied_commit",
                                                      "applied_at",
                                                      "pushed_remote",
                                                      "pushed_branch",
                                                      "pushed_at"}));
  EXPECT_EQ(keys_of(value["tasks"]), (std::vector<std::string>{"zeta", "alpha", "mid"}));
  // complete() is worked out from the task statuses on demand, so it must not turn up as a stored
  // field that could grow stale.
  EXPECT_FALSE(value.contains("complete"));
  // Stored UTF-8 text survives the document writer and the parser.
  const RunState back = RunState::from_json(json::parse(json::document(value, false)));
  // Compares the entire state, the filled task and the creation and update stamps included, after
  // a pass through real text and not only through Json values.
  EXPECT_EQ(back, state);
  EXPECT_EQ(back.goal, "Grüße an 東京 ✓");
}

TEST(RunRecords, RunStateDropsUndeclaredKeysButChecksDeclaredOnes) {
  Json value = run_of({spec("a")}).to_json();
  // Undeclared keys are put in at three levels, the run, a task and its merge conflict, and each
  // level must drop its own. Plans behave differently and refuse such keys.
  value["written_by_newer_core"] = 1;
  value["tasks"]["a"]["extra"] = true;
  // A fresh task stores null here, so an object has to be put in place before a member can be
  // added to it.
  value["tasks"]["a"]["merge_conflict"] = busy_task().merge_conflict->to_json();
  value["tasks"]["a"]["merge_conflict"]["note"] = "x";
  // Writing the state again shows what was kept, as the struct has nowhere to hold an undeclared
  // key.
  const Json again = RunState::from_json(value).to_json();
  EXPECT_FALSE(again.contains("written_by_newer_core"));
  EXPECT_FALSE(again["tasks"]["a"].contains("extra"));
  EXPECT_FALSE(again["tasks"]["a"]["merge_conflict"].contains("note"));

  struct Case {
    const char* pointer;
    Json bad;
    const char* path;
  };
  // Each row spoils one value and gives the path the error must name, down to the map key or the
  // list index. "auto" may be preferred but not assigned, history entries must be objects, and 1.5
  // is not a whole number. The owner row shows that a spec stays strict inside a stored run,
  // although the records around it drop unknown keys.
  const std::vector<Case> cases = {
      {"/tasks/a/status", "done", "RunState.tasks.a.status"},
      {"/tasks/a/failure_type", "unclassified", "RunState.tasks.a.failure_type"},
      {"/tasks/a/failure_counts", Json{{"flaky", 1}}, "RunState.tasks.a.failure_counts.flaky"},
      {"/tasks/a/assigned_tier", "auto", "RunState.tasks.a.assigned_tier"},
      {"/tasks/a/failure_history", Json::parse("[1]"), "RunState.tasks.a.failure_history[0]"},
      {"/tasks/a/spec/owner", "me", "RunState.tasks.a.spec.owner"},
      {"/scheduler", "eager", "RunState.scheduler"},
      {"/fleet_topology", Json::array(), "RunState.fleet_topology"},
      {"/target_concurrency", 1.5, "RunState.target_concurrency"},
  };
  for (const auto& c : cases) {
    // Every row starts from a fresh valid state, so only one value is wrong at a time.
    Json broken = run_of({spec("a")}).to_json();
    // Assigning through the pointer also creates a member that is not there yet, which the owner
    // and flaky rows need.
    broken[Json::json_pointer(c.pointer)] = c.bad;
    EXPECT_THAT(validation_error([&] { RunState::from_json(broken); }), HasSubstr(c.path)) << c.pointer;
  }
  Json missing = run_of({spec("a")}).to_json();
  // tasks has no default to fall back on: a stored run without it is refused instead of being read
  // as an empty run.
  missing.erase("tasks");
  EXPECT_THAT(validation_error([&] { RunState::from_json(missing); }), HasSubstr("RunState.tasks"));
}

TEST(RunRecords, TelemetryAndControllerRecords) {
  TelemetrySample sample;
  sample.generating = true;
  sample.queued_predictions = 3;
  sample.tokens_per_second = 41.5;
  sample.ttft_seconds = 0.25;
  sample.source = "lms_ps";
  sample.raw = Json{{"status", "generating"}};
  EXPECT_EQ(keys_of(sample.to_json()),
            (std::vector<std::string>{"timestamp", "generating", "queued_predictions", "tokens_per_second",
                                      "ttft_seconds", "source", "raw"}));
  EXPECT_EQ(TelemetrySample::from_json(sample.to_json()), sample);
  // Only source and a whole number are given, next to an unknown key. The 30 must arrive as 30.0,
  // x must be ignored, the time stamp must be filled in, and generating must stay unknown, written
  // as null and not as false.
  const auto sparse = TelemetrySample::from_json(Json{{"source", "native"}, {"tokens_per_second", 30}, {"x", 1}});
  EXPECT_FALSE(sparse.timestamp.empty());
  EXPECT_EQ(sparse.tokens_per_second, 30.0);
  EXPECT_TRUE(sparse.to_json()["generating"].is_null());
  // source takes only known names; "lms_ps" and "native" above are accepted, "guess" is not.
  EXPECT_THAT(validation_error([] {
                TelemetrySample::from_json(Json{{"source", "guess"}});
              }),
              HasSubstr("TelemetrySample.source"));

  // The time stamp is left to its default, so the round trip is compared with this same object and
  // not with a second one made a moment later.
  ControllerDecision decision{
      .old_target = 2, .new_target = 1, .reason = "queue grew", .signals = Json{{"queued_predictions", 4}}};
  EXPECT_EQ(keys_of(decision.to_json()),
            (std::vector<std::string>{"timestamp", "old_target", "new_target", "reason", "signals"}));
  EXPECT_EQ(ControllerDecision::from_json(decision.to_json()), decision);
}

TEST(RunRecords, TaskMapLookup) {
  RunState state = run_of({spec("b"), spec("a")});
  // The addresses are compared to show that both lookups reach the stored task itself, so a change
  // made through either one is seen by the other.
  EXPECT_EQ(&state.tasks.at("a"), state.tasks.find("a"));
  // For a missing id find() answers with a null pointer while at() throws, so a caller picks by
  // whether absence is an expected case.
  EXPECT_EQ(state.tasks.find("c"), nullptr);
  EXPECT_THROW(state.tasks.at("c"), NotFoundError);
  // Inserting under an existing id replaces the task in place: the size stays 2 and b stays first,
  // so the plan order survives an update.
  state.tasks.insert("b", TaskRuntime{.spec = spec("b"), .status = TaskStatus::merged});
  EXPECT_EQ(state.tasks.size(), 2u);
  EXPECT_EQ(state.tasks.begin()->first, "b");
  EXPECT_EQ(state.tasks.begin()->second.status, TaskStatus::merged);
}

// ------------------------------------------------------------ readiness

TEST(Readiness, BlockingSpreadsAlongPlanOrderWithinOnePass) {
  // A, B and C form a chain and D stands alone. Since B is listed before C, it is already blocked
  // when the same pass reaches C, so one call is enough for the whole chain.
  RunState state = run_of({spec("A"), spec("B", {"A"}), spec("C", {"B"}), spec("D")});
  state.tasks.at("A").status = TaskStatus::failed;
  state.tasks.at("A").failure_type = FailureKind::validation_failure;
  // "old" can never equal a real time stamp, so the check does not depend on the clock moving on
  // between two calls.
  state.updated_at = "old";
  state.refresh_readiness();
  EXPECT_NE(state.updated_at, "old");

  const TaskRuntime& b = state.tasks.at("B");
  EXPECT_EQ(b.status, TaskStatus::blocked);
  EXPECT_EQ(b.failure_type, FailureKind::dependency_problem);
  // The word in brackets is the failure type of the dependency, as A has one set.
  EXPECT_EQ(b.failure_reason, "blocked by failed dependencies: A (validation_failure)");
  // The full sentence is the label of the failure kind, then the reason, then why no retry
  // follows; failure_reason above holds the middle part alone.
  EXPECT_EQ(b.failure,
            "Dependency problem: blocked by failed dependencies: A (validation_failure). "
            "Automatic retry is disabled because the prerequisite must succeed first.");
  EXPECT_TRUE(b.retry_exhausted);
  EXPECT_EQ(b.failure_counts.get(FailureKind::dependency_problem), 1);
  // ASSERT stops the test here if the history is empty, since the next line takes a reference to
  // its first entry.
  ASSERT_EQ(b.failure_history.size(), 1u);
  const Json& entry = b.failure_history[0];
  EXPECT_EQ(keys_of(entry),
            (std::vector<std::string>{"timestamp", "attempt", "type", "reason", "decision", "retry", "max_retries"}));
  EXPECT_EQ(entry["type"], "dependency_problem");
  EXPECT_EQ(entry["decision"], "blocked");
  EXPECT_EQ(entry["retry"], false);
  // Being blocked is recorded as a failure with no retries to spend, and the attempt stays 0
  // because B never started.
  EXPECT_EQ(entry["max_retries"], 0);
  EXPECT_EQ(entry["attempt"], 0);

  EXPECT_EQ(state.tasks.at("C").status, TaskStatus::blocked);
  // The reason names the direct dependency B and not A, where the trouble began. The type shown
  // for B was set earlier in the same pass.
  EXPECT_EQ(state.tasks.at("C").failure_reason, "blocked by failed dependencies: B (dependency_problem)");
  EXPECT_EQ(state.tasks.at("D").status, TaskStatus::ready);
  EXPECT_EQ(state.tasks.at("A").status, TaskStatus::failed);
}

TEST(Readiness, ReverseListingNeedsASecondPass) {
  // The list runs against the dependencies. The first pass looks at C while B is not yet blocked,
  // so C stays pending; only the second pass sees B blocked and passes that on to C.
  RunState state = run_of({spec("C", {"B"}), spec("B", {"A"}), spec("A")});
  state.tasks.at("A").status = TaskStatus::failed;
  state.refresh_readiness();
  EXPECT_EQ(state.tasks.at("B").status, TaskStatus::blocked);
  // No failure type was set on A, so the text in brackets falls back to the name of its status.
  EXPECT_EQ(state.tasks.at("B").failure_reason, "blocked by failed dependencies: A (failed)");
  EXPECT_EQ(state.tasks.at("C").status, TaskStatus::pending);
  state.refresh_readiness();
  EXPECT_EQ(state.tasks.at("C").status, TaskStatus::blocked);
}

TEST(Readiness, CountsOncePerDistinctReason) {
  RunState state = run_of({spec("x"), spec("y"), spec("z", {"x", "y"})});
  state.tasks.at("x").status = TaskStatus::needs_manual_resolution;
  state.refresh_readiness();
  // The second call finds the same reason for z and must add nothing, so calling the refresh again
  // and again does not inflate the count or the history.
  state.refresh_readiness();
  // Held as a reference over the next refresh, which works because the refresh changes the tasks
  // in place; the later checks read the new values through it.
  TaskRuntime& z = state.tasks.at("z");
  EXPECT_EQ(z.failure_reason, "blocked by failed dependencies: x (needs_manual_resolution)");
  EXPECT_EQ(z.failure_history.size(), 1u);
  EXPECT_EQ(z.failure_counts.get(FailureKind::dependency_problem), 1);

  // A second failed dependency changes the text of the reason, and a changed reason counts as a
  // new event: the history and the counter both go from 1 to 2.
  state.tasks.at("y").status = TaskStatus::failed;
  state.tasks.at("y").failure_type = FailureKind::timeout;
  state.refresh_readiness();
  EXPECT_EQ(z.failure_reason, "blocked by failed dependencies: x (needs_manual_resolution), y (timeout)");
  EXPECT_EQ(z.failure_history.size(), 2u);
  EXPECT_EQ(z.failure_counts.get(FailureKind::dependency_problem), 2);
}

TEST(Readiness, UnblockedTaskKeepsItsFailureFields) {
  RunState state = run_of({spec("a"), spec("b", {"a"})});
  state.tasks.at("a").status = TaskStatus::failed;
  state.refresh_readiness();
  // Putting a back to pending, as before its first attempt, takes away the cause of the block.
  state.tasks.at("a").status = TaskStatus::pending;
  state.refresh_readiness();
  const TaskRuntime& b = state.tasks.at("b");
  // The refresh makes a ready, but b needs it merged, so b goes back to pending and not to ready.
  // Only its status is reset: the failure fields, retry_exhausted among them, still describe the
  // earlier block.
  EXPECT_EQ(b.status, TaskStatus::pending);
  EXPECT_EQ(b.failure_type, FailureKind::dependency_problem);
  EXPECT_TRUE(b.failure.has_value());
  EXPECT_TRUE(b.retry_exhausted);
  EXPECT_EQ(state.tasks.at("a").status, TaskStatus::ready);
}

TEST(Readiness, StatusOfEachTaskFromItsDependency) {
  struct Case {
    TaskStatus dependency;
    TaskStatus dependent_before;
    TaskStatus dependent_after;
  };
  // The first two rows show that a merged dependency frees a pending and a blocked task alike. In
  // the third a ready task falls back to pending, because its dependency is under way again. A
  // retrying dependency has not failed for good, so it does not block the task.
  const std::vector<Case> cases = {
      {TaskStatus::merged, TaskStatus::pending, TaskStatus::ready},
      {TaskStatus::merged, TaskStatus::blocked, TaskStatus::ready},
      {TaskStatus::running, TaskStatus::ready, TaskStatus::pending},
      {TaskStatus::retrying, TaskStatus::pending, TaskStatus::pending},
      {TaskStatus::failed, TaskStatus::ready, TaskStatus::blocked},
      // Only tasks that have not started are considered.
      {TaskStatus::failed, TaskStatus::running, TaskStatus::running},
      {TaskStatus::failed, TaskStatus::retrying, TaskStatus::retrying},
      {TaskStatus::failed, TaskStatus::merged, TaskStatus::merged},
  };
  for (const auto& c : cases) {
    RunState state = run_of({spec("dep"), spec("task", {"dep"})});
    // The statuses are set directly, so the rows can hold pairs whatever way a real run would
    // reach them.
    state.tasks.at("dep").status = c.dependency;
    state.tasks.at("task").status = c.dependent_before;
    state.refresh_readiness();
    EXPECT_EQ(state.tasks.at("task").status, c.dependent_after)
        << to_string(c.dependency) << " / " << to_string(c.dependent_before);
  }
}

TEST(Readiness, CompleteOnlyWhenEveryTaskIsSettled) {
  // With no tasks there is nothing left to settle, so an empty run counts as complete.
  EXPECT_TRUE(run_of({}).complete());
  // Complete does not mean successful: blocked and failed tasks count as settled too. One task
  // that is ready, retrying or validating is enough to keep the run open, whatever the others are.
  const std::vector<std::pair<std::vector<TaskStatus>, bool>> cases = {
      {{TaskStatus::merged, TaskStatus::blocked}, true},
      {{TaskStatus::failed, TaskStatus::needs_manual_resolution}, true},
      {{TaskStatus::merged, TaskStatus::retrying}, false},
      {{TaskStatus::merged, TaskStatus::ready}, false},
      {{TaskStatus::validating}, false},
  };
  for (const auto& [statuses, complete] : cases) {
    std::vector<TaskSpec> specs;
    // The tasks have no dependencies and the refresh is never called, so each keeps exactly the
    // status given by its row.
    for (std::size_t i = 0; i < statuses.size(); ++i) specs.push_back(spec("t" + std::to_string(i)));
    RunState state = run_of(specs);
    for (std::size_t i = 0; i < statuses.size(); ++i) state.tasks.at("t" + std::to_string(i)).status = statuses[i];
    // In every row that expects false the last status is the unsettled one, so printing it tells
    // which row failed.
    EXPECT_EQ(state.complete(), complete) << to_string(statuses.back());
  }
}

// ------------------------------------------------------------ time stamps

TEST(TimeStamps, DefaultsUseTheUtcForm) {
  // The fraction is either absent or exactly six digits long, and the offset is written as +00:00
  // and not as "Z".
  const std::regex form(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{6})?\+00:00)");
  EXPECT_TRUE(std::regex_match(utc_now(), form)) << utc_now();
  // A default-made record already carries a stamp of the same form, so a caller that sets none
  // still stores a readable time.
  EXPECT_TRUE(std::regex_match(RunState{}.created_at, form));
  EXPECT_TRUE(std::regex_match(MergeConflictState{}.detected_at, form));
  // A whole second is written without a fraction, while 104233 microseconds more add ".104233" to
  // the same time. Fixed instants are used here, so both forms are met on every run and not only
  // when the clock happens to give them.
  EXPECT_EQ(format_utc(SystemTime(std::chrono::seconds(1772352902))), "2026-03-01T08:15:02+00:00");
  EXPECT_EQ(format_utc(SystemTime(std::chrono::microseconds(1772352902104233))), "2026-03-01T08:15:02.104233+00:00");
}

}  // namespace
}  // namespace korvane::records
