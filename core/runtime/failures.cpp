/*
 * Sorts failures into kinds and decides whether a task may try again. A worker's exit goes through
 * classify_worker_failure to a kind, decide_retry weighs that kind against its own budget and the
 * task's total, and failure_text turns the result into a sentence. Policies sit in an array whose
 * positions follow records::kFailureKinds, but are stored as JSON under the kinds' names. The
 * functions keep no counts: the caller supplies the retries already used.
 */
#include "core/runtime/failures.hpp"

#include <algorithm>

#include "core/support/json.hpp"
#include "core/support/text.hpp"

namespace korvane::runtime {
namespace {

using records::FailureKind;

// The kind must be listed in kFailureKinds. For one that is not, the search yields the list's
// size, which is no valid index.
std::size_t index_of(FailureKind kind) {
  const auto& kinds = records::kFailureKinds;
  return static_cast<std::size_t>(std::find(kinds.begin(), kinds.end(), kind) - kinds.begin());
}

}  // namespace

// The rows are matched to kinds by position alone, so reordering kFailureKinds or these rows would
// silently give a kind another's budget. A maximum of 0 means that kind is never retried. The same
// numbers are the ceilings in load_retry_policy, so lowering one makes stored policies with the
// old value fall back to the defaults.
const FailurePolicies& default_failure_policies() {
  static const FailurePolicies policies = {{
      {1, true, "retry once; prefer a strong worker model when available"},
      {1, true, "retry once with the review evidence; prefer a strong model when available"},
      {1, true, "retry once; prefer a strong worker model when available"},
      {1, true, "retry once with validator output; prefer a strong model when available"},
      {0, false, "do not retry until the failed prerequisite is resolved"},
      {1, false, "retry once on the same tier after recreating the worktree"},
  }};
  return policies;
}

const FailurePolicy& policy_for(const FailurePolicies& policies, FailureKind kind) {
  return policies[index_of(kind)];
}

// Keys each category by the kind's text, the same key load_retry_policy looks up, so a stored
// document does not depend on the array's order.
Json retry_policy_document(const FailurePolicies& policies, int max_total_retries) {
  Json categories = Json::object();
  for (FailureKind kind : records::kFailureKinds) {
    const FailurePolicy& policy = policy_for(policies, kind);
    categories[std::string(records::to_string(kind))] = Json{{"max_retries", policy.max_retries},
                                                {"escalate_to_strong", policy.escalate_to_strong},
                                                {"explanation", policy.explanation}};
  }
  return Json{{"policy_version", 1}, {"max_total_retries_per_task", max_total_retries}, {"categories", categories}};
}

// All or nothing: one missing or out-of-range entry discards the whole document, including a valid
// total. A total of 1 with one category absent therefore yields the default total of 3.
std::pair<FailurePolicies, int> load_retry_policy(const Json& value) {
  const auto defaults = std::make_pair(default_failure_policies(), DEFAULT_MAX_TOTAL_RETRIES);
  const auto total = json::get_integer(value, "max_total_retries_per_task");
  const Json* categories = json::get_object(value, "categories");
  // The total may run from 0 to 3; a stored 4 gives the defaults. Checking the range first also
  // means that the later cast to int cannot lose digits.
  if (!total || *total < 0 || *total > DEFAULT_MAX_TOTAL_RETRIES || !categories) return defaults;
  FailurePolicies policies = default_failure_policies();
  for (FailureKind kind : records::kFailureKinds) {
    const Json* category = json::get_object(*categories, records::to_string(kind));
    if (!category) return defaults;
    const auto max_retries = json::get_integer(*category, "max_retries");
    const auto escalate = json::get_bool(*category, "escalate_to_strong");
    const auto explanation = json::get_string(*category, "explanation");
    // A stored budget may tighten the default but not raise it: where the default is 1, 0 and 1
    // are accepted and 2 is refused.
    const int ceiling = policy_for(default_failure_policies(), kind).max_retries;
    if (!max_retries || *max_retries < 0 || *max_retries > ceiling || !escalate || !explanation) return defaults;
    policies[index_of(kind)] = {static_cast<int>(*max_retries), *escalate, *explanation};
  }
  return {policies, static_cast<int>(*total)};
}

Json RetryDecision::as_dict() const {
  return Json{{"failure_type", records::to_string(failure_type)},
              {"retry", retry},
              {"retries_used_for_type", retries_used_for_type},
              {"max_retries_for_type", max_retries_for_type},
              {"total_retries_used", total_retries_used},
              {"max_total_retries", max_total_retries},
              {"escalate_to_strong", escalate_to_strong},
              {"reason", reason}};
}

// Both budgets must have room. The used counts cover retries already spent, without the one being
// asked for: with 0 of 1 used for the kind and 1 of 3 for the task, the answer is yes and the
// reason reads "retry 1/1 allowed for ...; total retry 2/3".
RetryDecision decide_retry(FailureKind kind, int used_for_kind, int total_used, const FailurePolicies& policies,
                           int max_total_retries) {
  const FailurePolicy& policy = policy_for(policies, kind);
  const bool kind_allows = used_for_kind < policy.max_retries;
  const bool task_allows = total_used < max_total_retries;
  RetryDecision decision;
  decision.failure_type = kind;
  decision.retry = kind_allows && task_allows;
  decision.retries_used_for_type = used_for_kind;
  decision.max_retries_for_type = policy.max_retries;
  decision.total_retries_used = total_used;
  decision.max_total_retries = max_total_retries;
  // A kind that may escalate still reports false when the retry is refused, since there is no next
  // attempt to move.
  decision.escalate_to_strong = decision.retry && policy.escalate_to_strong;
  const std::string name(records::to_string(kind));
  if (decision.retry) {
    decision.reason = "retry " + std::to_string(used_for_kind + 1) + "/" + std::to_string(policy.max_retries) +
                      " allowed for " + name + "; total retry " + std::to_string(total_used + 1) + "/" +
                      std::to_string(max_total_retries);
  } else if (!kind_allows) {
    // When both budgets are spent, the kind's is the one named; the task's budget is blamed only
    // if the kind still had room.
    decision.reason = name + " retry budget exhausted (" + std::to_string(used_for_kind) + "/" +
                      std::to_string(policy.max_retries) + ")";
  } else {
    decision.reason = "task retry budget exhausted (" + std::to_string(total_used) + "/" +
                      std::to_string(max_total_retries) + ")";
  }
  return decision;
}

// The exit code is judged before the text, so a time-out whose output mentions a refused
// connection stays a time-out. Meant for failed exits: code 0 gets no special treatment and would
// also come back as an error kind.
FailureKind classify_worker_failure(int exit_code, const std::string& error_output, const std::string& standard_output) {
  if (exit_code == 124) return FailureKind::timeout;
  if (exit_code == 126 || exit_code == 127) return FailureKind::infrastructure_error;
  // Phrases must be lower case because the output is lowered before the search: "ECONNREFUSED" is
  // found through "econnrefused". The array's size has to grow with a new entry.
  static constexpr std::array<std::string_view, 11> phrases = {
      "connection refused", "connection reset", "could not resolve host", "network is unreachable",
      "no space left on device", "permission denied", "broken pipe", "econnrefused", "enospc",
      "no models loaded", "apierror",
  };
  // The newline keeps the end of one stream and the start of the other from joining into a phrase
  // that neither contains.
  const std::string haystack = text::lower_ascii(error_output + "\n" + standard_output);
  for (std::string_view phrase : phrases) {
    if (haystack.find(phrase) != std::string::npos) return FailureKind::infrastructure_error;
  }
  return FailureKind::model_error;
}

std::string failure_title(FailureKind kind) {
  // Without a default label, compilers can warn when a new kind lacks a title; the return below
  // serves a value outside the listed ones.
  switch (kind) {
    case FailureKind::model_error: return "Model error";
    case FailureKind::review_rejection: return "Review rejection";
    case FailureKind::timeout: return "Timeout";
    case FailureKind::validation_failure: return "Validation failure";
    case FailureKind::dependency_problem: return "Dependency problem";
    case FailureKind::infrastructure_error: return "Infrastructure error";
  }
  return "Failure";
}

// The detail and the policy reason each become a sentence of their own: a validation failure with
// "tests failed" starts as "Validation failure: tests failed." and the policy's reason follows.
std::string failure_text(FailureKind kind, const std::string& detail, const std::string& policy_reason) {
  return failure_title(kind) + ": " + text::full_stop(detail) + " " + text::full_stop(policy_reason);
}

}  // namespace korvane::runtime
