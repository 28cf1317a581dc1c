// Retry verdicts and failure classification.
#include "core/runtime/failures.hpp"
#include "core/support/json.hpp"

#include <gtest/gtest.h>

namespace korvane::runtime {
namespace {

using records::FailureKind;

// Each row gives the retries already spent before the decision, while the reason text counts the
// one being decided. With 0 used and a total of 2, the text therefore reads 1/1 for the kind and
// 3/3 for the task.
TEST(RetryPolicy, VerdictsFollowTheKindAndTaskBudgets) {
  struct Case {
    FailureKind kind;
    int used, total;
    bool retry, escalate;
    std::string reason;
  };
  // The rows reach the two budgets separately: validation_failure at 1, 1 is stopped by its kind
  // while the task still has room, and dependency_problem has a budget of zero, so even its first
  // retry is refused. Escalation is a separate answer, since infrastructure_error is retried
  // without it.
  const std::vector<Case> cases = {
      {FailureKind::model_error, 0, 0, true, true, "retry 1/1 allowed for model_error; total retry 1/3"},
      {FailureKind::review_rejection, 0, 2, true, true, "retry 1/1 allowed for review_rejection; total retry 3/3"},
      {FailureKind::timeout, 0, 1, true, true, "retry 1/1 allowed for timeout; total retry 2/3"},
      {FailureKind::validation_failure, 1, 1, false, false, "validation_failure retry budget exhausted (1/1)"},
      {FailureKind::dependency_problem, 0, 0, false, false, "dependency_problem retry budget exhausted (0/0)"},
      {FailureKind::infrastructure_error, 0, 0, true, false,
       "retry 1/1 allowed for infrastructure_error; total retry 1/3"},
      // The fourth retry of a task is refused even with kind budget left.
      {FailureKind::model_error, 0, 3, false, false, "task retry budget exhausted (3/3)"},
  };
  for (const auto& c : cases) {
    // The reason differs in each row, so the trace tells which row failed.
    SCOPED_TRACE(c.reason);
    const RetryDecision decision = decide_retry(c.kind, c.used, c.total);
    EXPECT_EQ(decision.retry, c.retry);
    EXPECT_EQ(decision.escalate_to_strong, c.escalate);
    EXPECT_EQ(decision.reason, c.reason);
    // The task limit is reported on refusals too, not just when a retry is granted.
    EXPECT_EQ(decision.max_total_retries, 3);
    const Json fields = decision.as_dict();
    EXPECT_EQ(fields["failure_type"], std::string(records::to_string(c.kind)));
    EXPECT_EQ(fields["retry"], c.retry);
    EXPECT_EQ(fields["reason"], c.reason);
  }
  // Every field, in declaration order.
  EXPECT_EQ(decide_retry(FailureKind::validation_failure, 0, 1).as_dict().dump(),
            R"({"failure_type":"validation_failure","retry":true,"retries_used_for_type":0,"max_retries_for_type":1,)"
            R"("total_retries_used":1,"max_total_retries":3,"escalate_to_strong":true,)"
            R"("reason":"retry 1/1 allowed for validation_failure; total retry 2/3"})");
}

// A stored document that loosens a limit or lacks a category is dropped as a whole: the kind
// limits and the task limit both go back to the defaults, rather than being repaired value by
// value.
TEST(RetryPolicy, StoredPoliciesCanOnlyBeStricter) {
  const Json defaults = retry_policy_document();
  EXPECT_EQ(defaults["policy_version"], 1);
  EXPECT_EQ(defaults["categories"].size(), 6u);
  EXPECT_EQ(defaults["categories"].begin().key(), "model_error");

  // Each call works on a fresh copy of the defaults, so a change made for one case cannot leak
  // into the next.
  auto with = [&](auto change) {
    Json document = defaults;
    change(document);
    return load_retry_policy(document);
  };
  // Too permissive or incomplete: the defaults, whole.
  for (auto [policies, total] :
       {with([](Json& d) { d["categories"]["model_error"]["max_retries"] = 2; }),
        with([](Json& d) { d["max_total_retries_per_task"] = 4; }),
        with([](Json& d) { d["categories"].erase("timeout"); }),
        with([](Json& d) { d["categories"]["timeout"]["max_retries"] = 1.0; }), load_retry_policy(Json(nullptr))}) {
    // Each check bites where its value was loosened: the first document asks for 2 model_error
    // retries and must yield 1, the second asks for a total of 4 and must yield 3.
    EXPECT_EQ(total, 3);
    EXPECT_EQ(policy_for(policies, FailureKind::model_error).max_retries, 1);
  }
  // Stricter: honoured, so nothing of that run is retried.
  auto [strict, total] = with([](Json& d) {
    for (auto& [kind, category] : d["categories"].items()) category["max_retries"] = 0;
    d["max_total_retries_per_task"] = 0;
  });
  EXPECT_EQ(total, 0);
  // With both limits at zero, a count of 0 already meets the budget, so the first retry is
  // refused.
  for (FailureKind kind : records::kFailureKinds) EXPECT_FALSE(decide_retry(kind, 0, 0, strict, total).retry);
}

TEST(FailureClassification, ExitCodesAndPhrases) {
  struct Case {
    int code;
    std::string err, out;
    FailureKind kind;
  };
  // Exit code 124 wins over the text beside it, and 126 and 127 decide without any text. For code
  // 1 a phrase in either stream can decide, and model_error is what remains when none matches.
  const std::vector<Case> cases = {
      {124, "permission denied", "", FailureKind::timeout},
      {127, "", "", FailureKind::infrastructure_error},
      {126, "", "", FailureKind::infrastructure_error},
      {1, "Error: ECONNREFUSED 127.0.0.1:1234", "", FailureKind::infrastructure_error},
      {1, "", R"({"type":"error","error":{"name":"APIError"}})", FailureKind::infrastructure_error},
      {1, "No space left on device", "", FailureKind::infrastructure_error},
      {1, "the model gave up", "", FailureKind::model_error},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_worker_failure(c.code, c.err, c.out), c.kind) << c.err << c.out;
  // Neither the detail nor the retry reason ends in a full stop here, and each gains one.
  EXPECT_EQ(failure_text(FailureKind::validation_failure, "tests failed", "retry 1/1 allowed"),
            "Validation failure: tests failed. retry 1/1 allowed.");
  // A detail that is an error's own sentence keeps its one full stop.
  EXPECT_EQ(failure_text(FailureKind::infrastructure_error,
                         "worker launch failed: Could not start opencode: No such file or directory.",
                         "infrastructure_error retry budget exhausted (1/1)"),
            "Infrastructure error: worker launch failed: Could not start opencode: No such file or directory. "
            "infrastructure_error retry budget exhausted (1/1).");
}

}  // namespace
}  // namespace korvane::runtime
