#pragma once
// The failure classification and the retry policy: a retry budget per kind,
// a total budget per task, and whether the next attempt should move from a
// fast to a strong model.

#include <array>
#include <string>
#include <utility>

#include "core/records/status.hpp"
#include "core/support/json_fwd.hpp"

namespace korvane::runtime {

struct FailurePolicy {
  int max_retries = 0;
  bool escalate_to_strong = false;
  std::string explanation;
};

// One policy per kind, indexed in the order of records::kFailureKinds.
using FailurePolicies = std::array<FailurePolicy, 6>;

const FailurePolicies& default_failure_policies();
inline constexpr int DEFAULT_MAX_TOTAL_RETRIES = 3;

const FailurePolicy& policy_for(const FailurePolicies& policies, records::FailureKind kind);

struct RetryDecision {
  records::FailureKind failure_type{};
  bool retry = false;
  int retries_used_for_type = 0;
  int max_retries_for_type = 0;
  int total_retries_used = 0;
  int max_total_retries = 0;
  bool escalate_to_strong = false;
  std::string reason;

  // Every field in declaration order, the kind as its text value.
  Json as_dict() const;
};

// The manifest's `retry_policy` document.
Json retry_policy_document(const FailurePolicies& policies = default_failure_policies(),
                           int max_total_retries = DEFAULT_MAX_TOTAL_RETRIES);

// A stored policy, used only when it is complete and no more permissive than
// the defaults; anything else gives the defaults whole.
std::pair<FailurePolicies, int> load_retry_policy(const Json& value);

RetryDecision decide_retry(records::FailureKind kind, int used_for_kind, int total_used,
                           const FailurePolicies& policies = default_failure_policies(),
                           int max_total_retries = DEFAULT_MAX_TOTAL_RETRIES);

// Exit 124 is the worker's time limit; 126/127 or a known infrastructure
// phrase anywhere in the output is an infrastructure error; else a model error.
records::FailureKind classify_worker_failure(int exit_code, const std::string& error_output,
                                            const std::string& standard_output = {});

// "Model error", "Review rejection", ...
std::string failure_title(records::FailureKind kind);

// "<Title>: <detail>. <policy reason>." — the sentence a failed task shows.
std::string failure_text(records::FailureKind kind, const std::string& detail, const std::string& policy_reason);

}  // namespace korvane::runtime
