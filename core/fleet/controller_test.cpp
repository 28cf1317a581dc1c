// Per-instance admission controllers on an injected clock, and plan demand.
#include "core/fleet/controller.hpp"

#include <gtest/gtest.h>

#include "core/fleet/demand.hpp"

namespace korvane::fleet {
namespace {

struct Observation {
  double at;
  std::optional<int> queued;
  std::optional<bool> generating;
  int running;
  std::optional<int> new_target;  // the change expected, if any
};

// With no admission target set, the instance starts from its effective limit, which these cases
// expect to equal the parallel limit: 4 is lowered to 3.
struct Situation {
  const char* name;
  std::optional<int> admission_target;
  std::optional<int> parallel_limit;
  std::vector<Observation> steps;
};

TEST(InstanceAdmission, TargetMovesOnSustainedSignalsOutsideTheCooldown) {
  // The steps rely on the default config, with windows of three samples and a cooldown of 10 s. In
  // the first case the change at 2 empties the windows, so 12.5 is past the cooldown but holds one
  // sample, and the target moves only at 14. In the second, the samples at 5, 6 and 7 were kept,
  // so 12.1 is enough. In the third, 11.9 is still inside the cooldown, while 12 is exactly 10 s
  // after the change and already outside it.
  const Situation situations[] = {
      {"three queued samples lower 4 to 3; the next change needs 10 s and three new samples",
       std::nullopt,
       4,
       {{0, 2, true, 4, {}},
        {1, 2, true, 4, {}},
        {2, 2, true, 4, 3},
        {12.5, 2, true, 3, {}},
        {13, 2, true, 3, {}},
        {14, 2, true, 3, 2}}},
      {"samples inside the cooldown stay in the window",
       std::nullopt,
       4,
       {{0, 1, true, 4, {}},
        {1, 1, true, 4, {}},
        {2, 1, true, 4, 3},
        {5, 1, true, 3, {}},
        {6, 1, true, 3, {}},
        {7, 1, true, 3, {}},
        {12.1, 1, true, 3, 2}}},
      {"lowered under pressure, raised by healthy samples only after the cooldown",
       std::nullopt,
       4,
       {{0, 3, true, 4, {}},
        {1, 3, true, 4, {}},
        {2, 3, true, 4, 3},
        {3, 0, true, 3, {}},
        {4, 0, true, 3, {}},
        {5, 0, true, 3, {}},
        {11.9, 0, true, 3, {}},
        {12, 0, true, 3, 4}}},
      {"fully used without a queue: 2 raised to 3 within the parallel limit",
       2,
       4,
       {{0, 0, true, 2, {}}, {1, 0, false, 2, {}}, {2, 0, true, 2, 3}}},
      {"no parallel limit: never raised",
       2,
       std::nullopt,
       {{0, 0, true, 2, {}}, {1, 0, true, 2, {}}, {2, 0, true, 2, {}}}},
      {"at the parallel limit: not raised", 4, 4, {{0, 0, true, 4, {}}, {1, 0, true, 4, {}}, {2, 0, true, 4, {}}}},
      {"idle capacity is not headroom to add",
       2,
       4,
       {{0, 0, false, 1, {}}, {1, 0, false, 1, {}}, {2, 0, false, 1, {}}}},
      {"generating past the target is not healthy",
       2,
       4,
       {{0, 0, true, 3, {}}, {1, 0, true, 3, {}}, {2, 0, true, 3, {}}}},
      {"no queue figure never changes the target",
       std::nullopt,
       4,
       {{0, {}, true, 4, {}}, {1, {}, true, 4, {}}, {2, {}, true, 4, {}}, {3, {}, false, 4, {}}}},
      {"a target of 1 stays at 1", 1, 4, {{0, 5, true, 1, {}}, {1, 5, true, 1, {}}, {2, 5, true, 1, {}}}},
      {"one clear sample breaks a pressure streak",
       std::nullopt,
       4,
       {{0, 2, true, 4, {}}, {1, 0, true, 4, {}}, {2, 2, true, 4, {}}, {3, 2, true, 4, {}}, {4, 2, true, 4, 3}}},
  };
  for (const auto& s : situations) {
    FleetInventory inventory;
    ModelInstance steered{.instance_id = "fast-1", .model_key = "m", .capability_tier = "fast", .roles = {"worker"}};
    steered.parallel_limit = s.parallel_limit;
    steered.admission_target = s.admission_target;
    // The inventory holds a copy, so the checks below read inventory.instances[0]; the local
    // steered does not change.
    inventory.instances.push_back(steered);
    double now = 0;
    // The clock captures now by reference, so assigning it in the loop moves the controller's
    // time.
    InstanceAdmissionController controller(inventory, "fast-1", config::ControllerConfig{}, [&] { return now; });
    for (std::size_t i = 0; i < s.steps.size(); ++i) {
      const auto& step = s.steps[i];
      now = step.at;
      // Must be read before observe, which changes the same instance in place.
      const int before = inventory.instances[0].effective_limit();
      const auto decision = controller.observe(step.queued, step.generating, step.running);
      // Stops the test on a mismatch, because the later steps build on this one and the checks
      // below dereference both values.
      ASSERT_EQ(decision.has_value(), step.new_target.has_value()) << s.name << ", step " << i;
      if (!decision) {
        EXPECT_EQ(inventory.instances[0].effective_limit(), before) << s.name << ", step " << i;
        continue;
      }
      EXPECT_EQ(decision->old_target, before) << s.name;
      EXPECT_EQ(decision->new_target, *step.new_target) << s.name;
      EXPECT_EQ(inventory.instances[0].admission_target, step.new_target) << s.name;
      EXPECT_EQ(decision->signals["instance_id"], "fast-1");
      EXPECT_EQ(decision->signals["running"], step.running);
      // The reason follows the direction of the change: a lower target means queue pressure, a
      // higher one headroom.
      EXPECT_EQ(decision->reason, *step.new_target < before ? "sustained per-instance queue pressure"
                                                            : "sustained per-instance inference headroom");
    }
  }
}

TEST(InstanceAdmission, InstanceThatLeftTheInventoryIsLeftAlone) {
  FleetInventory inventory;
  inventory.instances.push_back({.instance_id = "a", .model_key = "m", .capability_tier = "fast"});
  InstanceAdmissionController controller(inventory, "a", {}, [] { return 0.0; });
  // Clearing after construction shows that the controller holds no pointer to the instance itself.
  // The four queued samples below are more than a full window, so the missing instance is what
  // prevents a decision.
  inventory.instances.clear();
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(controller.observe(3, true, 4));
  EXPECT_EQ(controller.instance(), nullptr);
}

// ------------------------------------------------------------ plan demand

records::TaskSpec spec(std::string id, std::vector<std::string> deps = {}, std::string risk = "medium",
                      std::string complexity = "medium", std::string preferred = "auto") {
  // With the default risk, complexity and preferred tier, a task can go to either tier, which the
  // demand cases below use.
  records::TaskSpec t;
  t.id = std::move(id);
  t.title = "Task " + t.id;
  t.description = "Do " + t.id;
  t.depends_on = std::move(deps);
  t.risk = std::move(risk);
  t.complexity = std::move(complexity);
  t.preferred_tier = std::move(preferred);
  return t;
}

// The one string serves as both name and model, so it is also the key expected in the demand.
// Leaving instances empty stands for "auto".
config::FleetModelConfig entry(std::string model, std::string tier, std::vector<std::string> roles,
                               std::optional<int> instances, std::optional<int> parallel = std::nullopt) {
  return {.name = model,
          .model = model,
          .tier = std::move(tier),
          .roles = std::move(roles),
          .instances = instances,
          .context_length = std::nullopt,
          .parallel_limit = parallel};
}

records::Plan plan_of(std::vector<records::TaskSpec> tasks) { return {.goal = "goal", .tasks = std::move(tasks)}; }

// A task's level follows from its dependencies, and the peak is the largest number of tasks on one
// level. A chain of five gives 1 and four independent tasks give 4. In the third plan b, c and e
// all wait for a alone, and d waits for b and c, so the levels hold 1, 3 and 1 tasks and the peak
// is 3.
TEST(PlanDemand, PeakParallelTasksIsTheWidestLevel) {
  EXPECT_EQ(
      peak_parallel_tasks(plan_of({spec("a"), spec("b", {"a"}), spec("c", {"b"}), spec("d", {"c"}), spec("e", {"d"})})),
      1);
  EXPECT_EQ(peak_parallel_tasks(plan_of({spec("a"), spec("b"), spec("c"), spec("d")})), 4);
  EXPECT_EQ(peak_parallel_tasks(
                plan_of({spec("a"), spec("b", {"a"}), spec("c", {"a"}), spec("d", {"b", "c"}), spec("e", {"a"})})),
            3);
  EXPECT_EQ(peak_parallel_tasks(plan_of({})), 0);
}

TEST(PlanDemand, PlannedTierFollowsPreferenceThenPolicy) {
  config::Config config;
  // An explicit preference wins even for a task of high risk and high complexity.
  EXPECT_EQ(planned_tier(spec("a", {}, "high", "high", "fast"), config), "fast");
  EXPECT_EQ(planned_tier(spec("a", {}, "low", "high"), config), "strong");
  EXPECT_EQ(planned_tier(spec("a", {}, "low", "low"), config), "fast");
  EXPECT_EQ(planned_tier(spec("a", {}, "low", "medium"), config), EITHER);
  // Setting the rule for low complexity to "auto" removes the pull to the fast tier, so the same
  // low-risk task now fits either.
  config.fleet.routing.low_complexity = "auto";
  EXPECT_EQ(planned_tier(spec("a", {}, "low", "low"), config), EITHER);
}

TEST(PlanDemand, InstanceDemandCases) {
  // Low risk with low complexity is planned for the fast tier under the default routing, so these
  // tasks create no demand on strong workers.
  const auto low = [](std::string id) { return spec(std::move(id), {}, "low", "low"); };
  const auto either = [](std::string id) { return spec(std::move(id)); };
  // The budget limits the loaded instances over all models together, while max_agents limits the
  // tasks running at once. An empty capacity means that no profile caps the ceiling.
  struct Case {
    const char* name;
    records::Plan plan;
    std::vector<config::FleetModelConfig> models;
    int max_agents = 8;
    int budget = 3;
    std::optional<Json> capacity;
    InstanceDemand expected;
  };
  // In the slots case one fast instance with a parallel limit of 2 holds both flexible tasks, and
  // the two high-risk tasks add nothing to it. In the equal demands case four tasks ask for 2 + 2
  // instances against a budget of 3, so the first listed drops to 1. With a budget of 1, the
  // planner model keeps one instance and the other falls to 0. A safe concurrency of 2 cuts four
  // tasks to two instances, while 2.5 is ignored and leaves four.
  const Case cases[] = {
      {"no fleet models", plan_of({low("a")}), {}, 8, 3, std::nullopt, {}},
      {"only the fast tier is wanted",
       plan_of({low("a"), low("b")}),
       {entry("strong-worker", "strong", {"worker"}, 2), entry("strong-planner", "strong", {"planner", "worker"}, 2),
        entry("fast", "fast", {"worker"}, 2)},
       8,
       5,
       std::nullopt,
       {{"strong-worker", 0}, {"strong-planner", 1}, {"fast", 2}}},
      {"two either tasks on a fast model with two slots",
       plan_of({either("a"), either("b"), spec("c", {}, "high"), spec("d", {}, "high")}),
       {entry("fast", "fast", {"worker"}, 3, 2)},
       4,
       3,
       std::nullopt,
       {{"fast", 1}}},
      {"equal demands over the budget lower the first listed",
       plan_of({either("a"), either("b"), either("c"), either("d")}),
       {entry("strong", "strong", {"worker"}, 2), entry("fast", "fast", {"worker"}, 2)},
       8,
       3,
       std::nullopt,
       {{"strong", 1}, {"fast", 2}}},
      {"the budget never goes below a planner's single instance",
       plan_of({either("a"), either("b"), either("c"), either("d")}),
       {entry("strong", "strong", {"planner", "worker"}, 3), entry("fast", "fast", {"worker"}, 3)},
       8,
       1,
       std::nullopt,
       {{"strong", 1}, {"fast", 0}}},
      {"the capacity profile caps the ceiling",
       plan_of({low("a"), low("b"), low("c"), low("d")}),
       {entry("fast", "fast", {"worker"}, 4)},
       8,
       4,
       Json{{"safe_max_concurrency", 2}},
       {{"fast", 2}}},
      {"a capacity figure that is not a whole number is ignored",
       plan_of({low("a"), low("b"), low("c"), low("d")}),
       {entry("fast", "fast", {"worker"}, 4)},
       8,
       4,
       Json{{"safe_max_concurrency", 2.5}},
       {{"fast", 4}}},
      {"max_agents caps the ceiling; auto allows one",
       plan_of({low("a"), low("b"), low("c")}),
       {entry("fast", "fast", {"worker"}, std::nullopt), entry("other", "fast", {"worker"}, 3)},
       2,
       8,
       std::nullopt,
       {{"fast", 1}, {"other", 2}}},
      {"a non-worker model gets one",
       plan_of({low("a")}),
       {entry("judge", "strong", {"reviewer"}, 3), entry("fast", "fast", {"worker"}, 1)},
       8,
       3,
       std::nullopt,
       {{"judge", 1}, {"fast", 1}}},
      {"a later entry for the same model replaces the count in place",
       plan_of({low("a"), low("b")}),
       {entry("fast", "fast", {"worker"}, 1), entry("strong", "strong", {"planner"}, 1),
        entry("fast", "fast", {"worker"}, 2)},
       8,
       3,
       std::nullopt,
       {{"fast", 2}, {"strong", 1}}},
  };
  for (const auto& c : cases) {
    // A new default config for each case keeps the models and limits of one from reaching the
    // next.
    config::Config config;
    config.fleet.models = c.models;
    config.worker.max_agents = c.max_agents;
    config.fleet.max_loaded_instances = c.budget;
    EXPECT_EQ(instance_demand(c.plan, config, c.capacity), c.expected) << c.name;
  }
  EXPECT_EQ(demand_for({{"a", 2}}, "a"), 2);
  // A model that is not listed gives nullopt and not 0, because 0 is a real demand meaning that no
  // instance is wanted.
  EXPECT_EQ(demand_for({{"a", 2}}, "b"), std::nullopt);
}

}  // namespace
}  // namespace korvane::fleet
