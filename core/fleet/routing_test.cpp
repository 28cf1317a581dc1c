// Worker and reviewer routing over a small inventory: each tier rule, ties,
// pressure, fallbacks, a refused route, and the reviewer's keyword and retry
// rules.
#include "core/fleet/routing.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/fleet/case_fold.hpp"
#include "core/fleet/reviewer_routing.hpp"

namespace korvane::fleet {
namespace {

using records::TaskSpec;
using ::testing::HasSubstr;

// Queue length and generation status are left unset, so a fresh instance has pressure 0.0 when
// nothing runs on it.
ModelInstance routed_instance(std::string id, std::string tier, std::vector<std::string> roles, std::optional<int> parallel) {
  ModelInstance i;
  i.instance_id = std::move(id);
  // The model key comes from the part of the id before the first "-", so "fast-a" and "fast-b"
  // share "fast-model".
  i.model_key = i.instance_id.substr(0, i.instance_id.find('-')) + "-model";
  i.capability_tier = std::move(tier);
  i.roles = std::move(roles);
  i.parallel_limit = parallel;
  return i;
}

// Two fast workers (listed against id order, so that ties show the id rule)
// and one strong instance that plans, works and reviews.
FleetInventory small_inventory() {
  FleetInventory inventory;
  inventory.instances = {
      routed_instance("fast-b", "fast", {"worker"}, 2),
      routed_instance("fast-a", "fast", {"worker"}, 2),
      routed_instance("strong-a", "strong", {"planner", "worker", "reviewer"}, 4),
  };
  return inventory;
}

// With the defaults no forced tier, preference or extreme risk applies, so the medium policy
// decides. Each test changes only the value it is about.
TaskSpec task(std::string risk = "medium", std::string complexity = "medium", std::string preferred = "auto") {
  TaskSpec t;
  t.id = "t1";
  t.title = "Add a flag";
  t.description = "Add a command-line flag.";
  t.risk = std::move(risk);
  t.complexity = std::move(complexity);
  t.preferred_tier = std::move(preferred);
  return t;
}

// Every successful route ends its reason with this text, so the cases below list only the part
// before it.
constexpr const char* kLowest = "; instance had lowest normalized pressure";

TEST(FleetRouter, TierRules) {
  // The cases run with no tasks assigned, so all pressures are 0.0 and only the tier rule and the
  // id tie-break decide the instance.
  struct Case {
    const char* name;
    TaskSpec task;
    std::optional<std::string> force;
    // Only the medium policy is set for each case. The low and high entries keep their configured
    // defaults, which the expected results show to be fast and strong.
    std::string medium_policy;
    std::string instance;
    std::string reason;
  };
  // The order of the rules shows in the mixed cases: the forced tier wins over low risk and
  // complexity, and the preferred "fast" wins over high risk. "medium" is not a tier name, so
  // forcing it changes nothing.
  const Case cases[] = {
      {"forced strong", task("low", "low"), "strong", "auto", "strong-a",
       "retry explicitly requested strong; strong pool selected"},
      {"unknown forced tier ignored", task("low", "low"), "medium", "auto", "fast-a",
       "low complexity and risk; fast pool selected"},
      {"preferred tier", task("high", "high", "fast"), std::nullopt, "auto", "fast-a",
       "preferred_tier=fast; fast pool selected"},
      {"high complexity", task("low", "high"), std::nullopt, "auto", "strong-a",
       "high complexity or risk; strong pool selected"},
      {"high risk", task("high", "low"), std::nullopt, "auto", "strong-a",
       "high complexity or risk; strong pool selected"},
      {"low and low", task("low", "low"), std::nullopt, "auto", "fast-a",
       "low complexity and risk; fast pool selected"},
      {"medium, fixed policy", task(), std::nullopt, "strong", "strong-a",
       "medium policy=strong; strong pool selected"},
      {"medium, auto, equal pressure goes fast", task("low", "medium"), std::nullopt, "auto", "fast-a",
       "medium policy=auto; fast pool had lower measured pressure; fast pool selected"},
  };
  const auto inventory = small_inventory();
  for (const auto& c : cases) {
    config::FleetRoutingConfig policy;
    policy.medium_complexity = c.medium_policy;
    // The router is a temporary that only points to `inventory`, which lives on. The decision
    // holds its own copies, so it can be read after the router is gone.
    const auto decision = FleetRouter(inventory, policy).route(c.task, {}, c.force);
    ASSERT_TRUE(decision) << c.name;
    EXPECT_EQ(decision->instance, c.instance) << c.name;
    // The whole text is compared, so a change of wording in any rule has to be made here as well.
    EXPECT_EQ(decision->reason, c.reason + kLowest) << c.name;
    EXPECT_FALSE(decision->fallback) << c.name;
    EXPECT_EQ(decision->task, "t1");
  }
}

TEST(FleetRouter, AutoPolicyFollowsLivePressure) {
  config::FleetRoutingConfig policy;  // medium is "auto"
  struct Case {
    const char* name;
    RunningCounts running;
    std::string instance;
    std::string basis;
  };
  // In the first case each fast worker has 1 of 2 slots taken, a pressure of 0.5, against 0.0 for
  // the strong one. In the other two a pool is at its limit, so it has no candidates and the
  // pressures are not compared.
  const Case cases[] = {
      {"fast pool busier",
       {{"fast-a", 1}, {"fast-b", 1}},
       "strong-a",
       "medium policy=auto; strong pool had lower measured pressure; strong pool selected"},
      {"strong pool full",
       {{"strong-a", 4}},
       "fast-a",
       "medium policy=auto; only fast capacity available; fast pool selected"},
      {"fast pool full",
       {{"fast-a", 2}, {"fast-b", 2}},
       "strong-a",
       "medium policy=auto; only strong capacity available; strong pool selected"},
  };
  const auto inventory = small_inventory();
  for (const auto& c : cases) {
    const auto decision = FleetRouter(inventory, policy).route(task(), c.running);
    ASSERT_TRUE(decision) << c.name;
    EXPECT_EQ(decision->instance, c.instance) << c.name;
    EXPECT_EQ(decision->reason, c.basis + kLowest) << c.name;
  }
}

TEST(FleetRouter, PressureAddsRunningQueueGenerationAndTimeToFirstToken) {
  // The limit of 4 makes each running or queued request worth 0.25. The steps below add one term
  // at a time and keep the earlier ones.
  auto i = routed_instance("fast-a", "fast", {"worker"}, 4);
  EXPECT_DOUBLE_EQ(FleetRouter::pressure(i, 0), 0.0);
  EXPECT_DOUBLE_EQ(FleetRouter::pressure(i, 2), 0.5);
  i.queued_requests = 1;
  // 2 running and 1 queued over 4 is 0.75. The function still scores a queued instance, although
  // route would leave it out as a candidate.
  EXPECT_DOUBLE_EQ(FleetRouter::pressure(i, 2), 0.75);
  i.generation_status = true;
  // Generation adds a flat 0.15, whatever the limit is.
  EXPECT_DOUBLE_EQ(FleetRouter::pressure(i, 2), 0.9);
  i.measured_profile = Json{{"median_ttft_seconds", 3.0}};
  // 3 seconds add 0.3 to the 0.9 so far. The tolerant comparison is needed because 0.15 and 0.3
  // have no exact binary form.
  EXPECT_DOUBLE_EQ(FleetRouter::pressure(i, 2), 1.2);
  i.measured_profile = Json{{"median_ttft_seconds", 8.0}};  // capped at 0.5
  // 8 seconds would add 0.8, but the cap holds it to 0.5, so the result is 0.9 + 0.5 = 1.4.
  EXPECT_DOUBLE_EQ(FleetRouter::pressure(i, 2), 1.4);
  i.measured_profile = Json{{"median_ttft_seconds", "slow"}};  // not a number: ignored
  // The score falls back to the 0.9 reached before any timing was set.
  EXPECT_DOUBLE_EQ(FleetRouter::pressure(i, 2), 0.9);
}

TEST(FleetRouter, LeastPressuredCandidateWinsTiesGoToSmallerId) {
  // Not const, because the test changes instances after the router has been built.
  auto inventory = small_inventory();
  const FleetRouter router(inventory, {});
  const auto low = task("low", "low");

  auto decision = router.route(low, {});
  ASSERT_TRUE(decision);
  // Both fast workers are idle, and "fast-b" comes first in the list, so only the id rule can give
  // this result.
  EXPECT_EQ(decision->instance, "fast-a");
  EXPECT_DOUBLE_EQ(decision->pressure_score, 0.0);

  // The router reads the shared inventory as it is at each call.
  inventory.instance("fast-a")->generation_status = true;
  decision = router.route(low, {});
  // "fast-a" now scores 0.15 against 0.0 for "fast-b". The same router object sees the change
  // because it holds a pointer, not a copy.
  EXPECT_EQ(decision->instance, "fast-b");

  // Clearing the status brings the tie back, so the running count in the next call is the only
  // thing that can move the task: 1 of 2 is 0.5 against 0.0.
  inventory.instance("fast-a")->generation_status = std::nullopt;
  decision = router.route(low, {{"fast-a", 1}});
  EXPECT_EQ(decision->instance, "fast-b");
  // The signals describe the chosen "fast-b", which is missing from the counts and so shows 0
  // running. Facts that were never reported stay null.
  EXPECT_EQ(
      decision->signals,
      (Json{{"running", 0}, {"parallel_limit", 2}, {"queued_requests", nullptr}, {"generation_status", nullptr}}));
  EXPECT_EQ(decision->model, "fast-model");
  EXPECT_EQ(decision->tier, "fast");
}

TEST(FleetRouter, ExcludedInstancesAndFallbacks) {
  auto inventory = small_inventory();
  // This instance and the next have a limit of 8 and nothing running, so room cannot be what
  // excludes them.
  inventory.instances.push_back(routed_instance("fast-c", "fast", {"reviewer"}, 8));  // no worker role
  // "fast-0" sorts before "fast-a", so it would win the tie if its loading status were ignored.
  auto loading = routed_instance("fast-0", "fast", {"worker"}, 8);
  loading.status = InstanceStatus::loading;
  inventory.instances.push_back(loading);
  const FleetRouter router(inventory, {});

  // A queued request excludes an instance; so does a full one.
  inventory.instance("fast-a")->queued_requests = 1;
  // "fast-a" has a queue and "fast-b" is at 2 of 2, which leaves no fast worker. "strong-a" is
  // idle and takes the task as a fallback.
  auto decision = router.route(task("low", "low"), {{"fast-b", 2}});
  ASSERT_TRUE(decision);
  EXPECT_EQ(decision->instance, "strong-a");
  EXPECT_TRUE(decision->fallback);
  EXPECT_EQ(decision->reason, std::string("low complexity and risk; fast pool selected; requested pool unavailable, "
                                          "fell back to strong") +
                                  kLowest);

  // A forced strong tier without strong room falls back to fast; the caller
  // sees the tier and does not use it for escalation.
  inventory.instance("fast-a")->queued_requests = 0;
  // "strong-a" is at its limit of 4, so even a forced tier gives way instead of overfilling the
  // instance.
  decision = router.route(task(), {{"strong-a", 4}}, std::string("strong"));
  ASSERT_TRUE(decision);
  EXPECT_EQ(decision->tier, "fast");
  EXPECT_TRUE(decision->fallback);
  EXPECT_THAT(decision->reason, HasSubstr("; requested pool unavailable, fell back to fast"));

  // No room anywhere: no route, and the task stays ready.
  EXPECT_FALSE(router.route(task(), {{"strong-a", 4}, {"fast-a", 2}, {"fast-b", 2}}));
  // By the counts passed next, "strong-a" has room, so only its status keeps it out. With both
  // fast workers full, the fallback has nothing to offer either.
  inventory.instance("strong-a")->status = InstanceStatus::unloading;
  EXPECT_FALSE(router.route(task("high", "high"), {{"fast-a", 2}, {"fast-b", 2}}));
}

TEST(FleetRouter, AssignmentCountsOnlyTasksHoldingAnInstance) {
  records::TaskMap tasks;
  // The id is written both as the map key and into the task's spec, so the two agree.
  const auto add = [&](std::string id, records::TaskStatus status, std::optional<std::string> instance) {
    records::TaskRuntime runtime;
    runtime.spec = task();
    runtime.spec.id = id;
    runtime.status = status;
    runtime.assigned_instance = std::move(instance);
    tasks.insert(id, runtime);
  };
  using records::TaskStatus;
  add("a", TaskStatus::running, "fast-a");
  add("b", TaskStatus::validating, "fast-a");
  add("c", TaskStatus::reviewing, "strong-a");
  add("d", TaskStatus::retrying, "strong-a");
  // From here on each task misses one condition: "e" and "f" have a status that holds no instance,
  // "g" has an empty id and "h" has none at all.
  add("e", TaskStatus::merged, "fast-a");
  add("f", TaskStatus::ready, "fast-b");
  add("g", TaskStatus::running, "");
  add("h", TaskStatus::running, std::nullopt);
  // Comparing whole maps also proves that there is no entry for "fast-b" and none under an empty
  // id.
  EXPECT_EQ(assignment_counts(tasks), (RunningCounts{{"fast-a", 2}, {"strong-a", 2}}));
}

// ------------------------------------------------------------ reviewer

FleetInventory reviewers_in(std::vector<ModelInstance> extra) {
  // The base inventory has a single reviewer, "strong-a", so the added instances decide whether
  // the reviewers span both tiers.
  auto inventory = small_inventory();
  for (auto& i : extra) inventory.instances.push_back(std::move(i));
  return inventory;
}

TEST(ReviewerRouting, CaseFoldingCoversOtherScripts) {
  EXPECT_EQ(case_fold("SÉCURITÉ"), "sécurité");
  // Folding can lengthen the text: "ß" becomes "ss", so folded and original positions need not
  // line up.
  EXPECT_EQ(case_fold("Straße"), "strasse");
  // The capital sigma folds to the ordinary small form even at the end of a word, where normal
  // spelling uses another letter.
  EXPECT_EQ(case_fold("ΠΑΡΆΛΛΗΛΟΣ"), "παράλληλοσ");
  EXPECT_EQ(case_fold("ПАРОЛЬ"), "пароль");
  // Full-width letters are lowered but stay full-width, so they do not match plain ASCII keywords.
  EXPECT_EQ(case_fold("ＡＢＣ"), "ａｂｃ");
  // Neither last byte forms valid UTF-8: 0xFF cannot occur in it, and 0xC3 needs a following byte,
  // which is missing at the end.
  EXPECT_EQ(case_fold(std::string("ok\xff\xc3")), std::string("ok\xff\xc3"));  // invalid bytes pass unchanged
}

TEST(ReviewerRouting, SecurityMatchesIgnoreCaseInAnyScript) {
  // The hits are spread over the title, description, acceptance criteria and file hints, so
  // dropping any one of these fields from the search would fail the test.
  auto t = task("low", "low");
  t.title = "Rotate the AUTH Token";
  t.description = "Mettre à jour la SÉCURITÉ du ПАРОЛЬ handling; STRASSE";
  t.acceptance_criteria = {"no Cookie leaks"};
  t.files_hint = {"src/Session.cpp"};
  const std::vector<std::string> keywords = {"sécurité", "token",   "пароль", "straße",
                                             "cookie",   "session", "auth",   "sql"};
  // The result follows the keyword list, not the text, and keeps the keyword's spelling: "straße"
  // is returned although the text has "STRASSE". "sql" occurs nowhere and is left out.
  EXPECT_EQ(security_matches(t, keywords),
            (std::vector<std::string>{"sécurité", "token", "пароль", "straße", "cookie", "session", "auth"}));
  // The plain test task must not hit a default keyword, because the tier cases below would then
  // all take the security rule.
  EXPECT_TRUE(security_matches(task(), config::default_security_keywords()).empty());
}

TEST(ReviewerRouting, RequestedTierRules) {
  config::ReviewerRoutingConfig policy;
  struct Case {
    const char* name;
    TaskSpec task;
    int attempts;
    bool escalate;
    std::string tier;
    std::string reason;
  };
  // Risk and complexity are both low, which alone would give the fast tier, so a strong result can
  // come only from the wording.
  auto risky = task("low", "low");
  risky.description = "Check the password, token, secret, cookie and session handling.";
  auto one_word = task("low", "low");
  one_word.title = "Escape the output";
  // The first case shows keyword order at work: the text has "token" before "secret", but the
  // reason lists "secret" first. The same retried low-risk task gives strong or fast depending
  // only on the escalation switch.
  const Case cases[] = {
      {"five matches show three", risky, 1, true, "strong", "security-sensitive wording (password, secret, token…)"},
      {"a match beats the retry rule", one_word, 2, true, "strong", "security-sensitive wording (escape)"},
      {"retried", task("low", "low"), 2, true, "strong", "attempt 2; a retried task reviews as strong"},
      {"retried without escalation", task("low", "low"), 2, false, "fast", "low risk and complexity"},
      {"high risk", task("high", "low"), 1, true, "strong", "high risk or complexity"},
      {"low and low", task("low", "low"), 1, true, "fast", "low risk and complexity"},
      {"medium", task("low", "medium"), 1, true, "strong", "medium risk or complexity"},
  };
  for (const auto& c : cases) {
    // The policy object is shared by all cases, so the switch has to be set before each call.
    policy.escalate_after_retry = c.escalate;
    const auto requested = requested_tier(c.task, policy, c.attempts);
    EXPECT_EQ(requested.tier, c.tier) << c.name;
    EXPECT_EQ(requested.reason, c.reason) << c.name;
  }
  policy.escalate_after_retry = true;
  // All five matches are returned, although the reason names only three. The attempt number is
  // left out and defaults to 1, so no retry is involved.
  EXPECT_EQ(requested_tier(risky, policy).matches,
            (std::vector<std::string>{"password", "secret", "token", "session", "cookie"}));
}

TEST(ReviewerRouting, SingleTierOrDisabledUsesTheRunReviewer) {
  const auto inventory = small_inventory();  // reviewers in the strong tier only
  config::ReviewerRoutingConfig policy;
  // The router takes its own copy of the policy, so switching `policy.enabled` off further down
  // does not affect this router.
  ReviewerRouter router(inventory, policy, "run-reviewer", "run-model");
  EXPECT_FALSE(router.active());
  auto decision = router.route(task("low", "low"));
  EXPECT_EQ(decision.instance, "run-reviewer");
  EXPECT_EQ(decision.model, "run-model");
  EXPECT_EQ(decision.tier, "fast");  // what the policy asked for
  EXPECT_EQ(decision.reason, "low risk and complexity; single reviewer configured, so the run's reviewer is used");

  // Reviewers now exist in both tiers, so the switch alone keeps the second router inactive.
  const auto both = reviewers_in({routed_instance("fast-r", "fast", {"reviewer"}, 2)});
  policy.enabled = false;
  ReviewerRouter disabled(both, policy, "run-reviewer", "run-model");
  EXPECT_FALSE(disabled.active());
  decision = disabled.route(task("low", "low"));
  EXPECT_EQ(decision.instance, "run-reviewer");
  // With routing disabled the reason leaves out the policy's basis, unlike the single-tier case
  // above.
  EXPECT_EQ(decision.reason, "task-based reviewer routing disabled; run reviewer used");
}

TEST(ReviewerRouting, BothTiersPickTheLeastBusyReviewerOfTheRequestedTier) {
  auto unavailable = routed_instance("fast-q", "fast", {"reviewer"}, 1);
  unavailable.status = InstanceStatus::failed;  // availability does not matter for reviewers
  // "fast-s" is listed first, so a tie settled by list order would pick it instead of the smallest
  // id.
  const auto inventory = reviewers_in(
      {routed_instance("fast-s", "fast", {"reviewer"}, 1), routed_instance("fast-r", "fast", {"reviewer"}, 1), unavailable});
  ReviewerRouter router(inventory, {}, "strong-a", "strong-model");
  ASSERT_TRUE(router.active());

  // "fast-q" and "fast-r" have one task each and "fast-s" none, so the lower count beats the
  // smaller ids.
  auto decision = router.route(task("low", "low"), {{"fast-q", 1}, {"fast-r", 1}});
  EXPECT_EQ(decision.instance, "fast-s");
  EXPECT_EQ(decision.tier, "fast");
  EXPECT_EQ(decision.model, "fast-model");
  EXPECT_EQ(decision.reason, "low risk and complexity; fast reviewer selected");

  decision = router.route(task("low", "low"));  // every count 0: the smallest id
  // The failed "fast-q" is picked here, which shows that reviewer choice uses the role, tier,
  // count and id, but not the status.
  EXPECT_EQ(decision.instance, "fast-q");

  decision = router.route(task("low", "low"), {}, 3);
  // "strong-a" is also the run's own reviewer, so the instance alone does not show which path was
  // taken. The ending "strong reviewer selected" in the reason does.
  EXPECT_EQ(decision.instance, "strong-a");
  EXPECT_EQ(decision.reason, "attempt 3; a retried task reviews as strong; strong reviewer selected");
  EXPECT_FALSE(decision.fallback);
  EXPECT_TRUE(decision.timestamp.empty());

  // route left the timestamp empty, so the row is stamped at this point.
  const Json row = decision.record();
  EXPECT_FALSE(row["timestamp"].get<std::string>().empty());
  // No matches are written as an empty array, not as null, so readers of the row can always loop
  // over it.
  EXPECT_EQ(row["security_matches"], Json::array());
  std::vector<std::string> keys;
  // The keys are collected by iteration because comparing rows by key would not show their order,
  // and the order is part of what is checked.
  for (auto it = row.begin(); it != row.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "task", "tier", "instance", "model", "reason",
                                            "security_matches", "fallback"}));
}

}  // namespace
}  // namespace korvane::fleet
