#pragma once
// The reviewer router: which instance reviews a task's change, by how costly
// a wrong approval would be. Security-sensitive wording and retried tasks go
// to the strong tier; otherwise the task's risk and complexity decide. It
// takes effect only when reviewer instances span both tiers; otherwise the
// run's own reviewer reviews everything.

#include <optional>
#include <string>
#include <vector>

#include "core/config/config.hpp"
#include "core/fleet/models.hpp"
#include "core/fleet/routing.hpp"
#include "core/records/plan.hpp"
#include "core/support/json_fwd.hpp"

namespace korvane::fleet {

struct ReviewerDecision {
  std::string task{};
  std::string tier{};
  std::string instance{};
  std::string model{};
  std::string reason{};
  std::vector<std::string> security_matches{};
  bool fallback = false;
  std::string timestamp{};  // empty: stamped when the row is recorded

  // The row for reviewer-decisions.jsonl: timestamp (the stored one, or now
  // when empty), task, tier, instance, model, reason, security_matches and
  // fallback.
  Json record() const;
  bool operator==(const ReviewerDecision&) const = default;
};

// The keywords, in their given order, whose case-folded form occurs in the
// task's title, description, acceptance criteria and file hints (joined by
// single spaces and case-folded).
std::vector<std::string> security_matches(const records::TaskSpec& task, const std::vector<std::string>& keywords);

struct RequestedReviewTier {
  std::string tier;
  std::string reason;
  std::vector<std::string> matches;  // always filled, whatever decided the tier
};

// The tier the policy asks for, whatever is loaded; `attempts` is the task's
// current attempt number.
RequestedReviewTier requested_tier(const records::TaskSpec& task, const config::ReviewerRoutingConfig& policy,
                                   int attempts = 1);

class ReviewerRouter {
 public:
  // The inventory must outlive the router. `reviewer_instance` and
  // `reviewer_model` name the run's own reviewer.
  ReviewerRouter(const FleetInventory& inventory, config::ReviewerRoutingConfig policy, std::string reviewer_instance,
                 std::string reviewer_model);

  // Enabled, and the instances with the "reviewer" role span both tiers
  // (availability aside).
  bool active() const;

  // The reviewer of `task`: when active, the reviewer instance of the
  // requested tier with the fewest running tasks (ties to the smaller id);
  // otherwise the run's reviewer.
  ReviewerDecision route(const records::TaskSpec& task, const RunningCounts& running = {}, int attempts = 1) const;

 private:
  const FleetInventory* inventory_;
  config::ReviewerRoutingConfig policy_;
  std::string reviewer_instance_;
  std::string reviewer_model_;
};

}  // namespace korvane::fleet
