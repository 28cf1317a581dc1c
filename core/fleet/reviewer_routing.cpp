/*
 * Turns a task's wording, risk, complexity and attempt number into a review tier, and then into
 * the instance that reviews it. ReviewerRouter::route asks requested_tier for the tier and the
 * reason, and requested_tier runs security_matches before any other rule. If reviewers exist in
 * more than one tier, the least busy one of the requested tier is taken; otherwise the decision
 * names the run's reviewer. The router keeps no state between calls: it reads the inventory
 * through a pointer, and the caller passes the running counts each time.
 */
#include "core/fleet/reviewer_routing.hpp"

#include <set>

#include "core/fleet/case_fold.hpp"
#include "core/records/terms.hpp"
#include "core/support/time.hpp"

namespace korvane::fleet {

using records::Role;
using records::Tier;

// The current time goes only into the returned row and is not stored in the decision, so two calls
// on an unstamped decision can give different timestamps.
Json ReviewerDecision::record() const {
  return Json{{"timestamp", timestamp.empty() ? utc_now() : timestamp},
              {"task", task},
              {"tier", tier},
              {"instance", instance},
              {"model", model},
              {"reason", reason},
              {"security_matches", security_matches},
              {"fallback", fallback}};
}

std::vector<std::string> security_matches(const records::TaskSpec& task, const std::vector<std::string>& keywords) {
  // The spaces between the parts keep the end of one field and the start of the next from forming
  // a keyword that neither contains.
  std::string words = task.title + " " + task.description;
  for (const auto& item : task.acceptance_criteria) words += " " + item;
  for (const auto& item : task.files_hint) words += " " + item;
  // The text is folded once, before the loop, and each keyword is folded the same way, because a
  // match needs both sides in the same form.
  const std::string folded = case_fold(words);
  std::vector<std::string> matches;
  for (const auto& keyword : keywords) {
    // This is a substring test, not a word test: "auth" also matches "author". The keyword is
    // returned in its configured spelling, not the folded one.
    if (folded.find(case_fold(keyword)) != std::string::npos) matches.push_back(keyword);
  }
  return matches;
}

RequestedReviewTier requested_tier(const records::TaskSpec& task, const config::ReviewerRoutingConfig& policy,
                                   int attempts) {
  RequestedReviewTier out;
  // Matching runs before the rules, so the matches are reported even when they are empty and
  // another rule decides.
  out.matches = security_matches(task, policy.security_keywords);
  if (!out.matches.empty()) {
    std::string shown;
    // The reason names at most three keywords, and an ellipsis marks the rest. The full list stays
    // in `matches`.
    for (std::size_t i = 0; i < out.matches.size() && i < 3; ++i) shown += (i ? ", " : "") + out.matches[i];
    if (out.matches.size() > 3) shown += "\u2026";
    out.tier = policy.security_sensitive;
    out.reason = "security-sensitive wording (" + shown + ")";
  } else if (policy.escalate_after_retry && attempts > 1) {
    // The first attempt is number 1, so this rule starts with attempt 2. It comes after the
    // wording rule, which therefore supplies the tier and reason when both apply.
    out.tier = word(Tier::strong);
    out.reason = "attempt " + std::to_string(attempts) + "; a retried task reviews as strong";
  } else if (task.risk == "high" || task.complexity == "high") {
    // One "high" is enough here, while the low rule below needs both values to be "low". Low risk
    // with medium complexity therefore ends in the medium rule.
    out.tier = policy.high_complexity;
    out.reason = "high risk or complexity";
  } else if (task.risk == "low" && task.complexity == "low") {
    out.tier = policy.low_complexity;
    out.reason = "low risk and complexity";
  } else {
    out.tier = policy.medium_complexity;
    out.reason = "medium risk or complexity";
  }
  return out;
}

ReviewerRouter::ReviewerRouter(const FleetInventory& inventory, config::ReviewerRoutingConfig policy,
                               std::string reviewer_instance, std::string reviewer_model)
    : inventory_(&inventory),
      policy_(std::move(policy)),
      reviewer_instance_(std::move(reviewer_instance)),
      reviewer_model_(std::move(reviewer_model)) {}

bool ReviewerRouter::active() const {
  if (!policy_.enabled) return false;
  // Distinct tiers are counted, not instances: three reviewers in one tier give a set of size 1,
  // and routing stays inactive.
  std::set<std::string> tiers;
  for (const auto& instance : inventory_->instances) {
    if (instance.has_role(to_string(Role::reviewer))) tiers.insert(instance.capability_tier);
  }
  return tiers.size() > 1;
}

ReviewerDecision ReviewerRouter::route(const records::TaskSpec& task, const RunningCounts& running, int attempts) const {
  auto requested = requested_tier(task, policy_, attempts);
  ReviewerDecision decision;
  decision.task = task.id;
  // This is the tier the policy asked for. It stays in the decision when the run's reviewer is
  // used, even if that reviewer belongs to another tier.
  decision.tier = requested.tier;
  decision.security_matches = requested.matches;

  const ModelInstance* chosen = nullptr;
  if (active()) {
    for (const auto& instance : inventory_->instances) {
      if (!instance.has_role(to_string(Role::reviewer)) || instance.capability_tier != requested.tier) continue;
      if (!chosen) {
        chosen = &instance;
        continue;
      }
      const int count = running_on(running, instance.instance_id);
      const int best = running_on(running, chosen->instance_id);
      // Raw task counts are compared, not shares of each instance's limit. The id settles equal
      // counts, so the result does not depend on inventory order.
      if (count < best || (count == best && instance.instance_id < chosen->instance_id)) chosen = &instance;
    }
  }
  if (chosen) {
    // `chosen` points into the inventory, so its fields are copied out and the decision stays
    // valid after the inventory changes.
    decision.instance = chosen->instance_id;
    decision.model = chosen->model_key;
    decision.tier = chosen->capability_tier;
    decision.reason = requested.reason + "; " + chosen->capability_tier + " reviewer selected";
    return decision;
  }
  decision.instance = reviewer_instance_;
  decision.model = reviewer_model_;
  decision.reason = policy_.enabled ? requested.reason + "; single reviewer configured, so the run's reviewer is used"
                                    : "task-based reviewer routing disabled; run reviewer used";
  return decision;
}

}  // namespace korvane::fleet
