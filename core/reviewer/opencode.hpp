#pragma once
// The reviewer: a validated attempt's staged change judged by a model before
// it may be committed and merged. One chat call through the inference
// contract (not a run of the coding agent) with the staged diff and the
// validation output; a rejection is re-judged once by a second call that
// treats it as an untrusted claim, and that second verdict is final.
//
// Files in the attempt folder:
//   reviewer-initial-response.json   only when the first verdict rejected
//   reviewer-response.json           the last chat response
//   reviewer-output.log              the last reply text
//   review.json                      the result, last

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config/config.hpp"
#include "core/git/checkout.hpp"
#include "core/records/plan.hpp"
#include "core/support/task.hpp"

namespace korvane::reviewer {

// The diff and the validation output are cut to their last characters.
inline constexpr std::size_t CHANGE_SET_CHARACTERS = 24000;
inline constexpr std::size_t VALIDATION_OUTPUT_CHARACTERS = 12000;
inline constexpr std::int64_t MAX_OUTPUT_TOKENS = 768;

inline constexpr std::string_view REVIEWER_SYSTEM_PROMPT =
    "You are a concise read-only code reviewer. Return only the requested JSON.";
inline constexpr std::string_view ADJUDICATOR_SYSTEM_PROMPT =
    "You are a skeptical read-only code review adjudicator. Return only the requested JSON.";

struct ReviewResult {
  bool approved = false;
  std::string reason;  // trimmed
  std::vector<std::string> findings;
  int exit_code = 0;
  std::string started_at;
  std::string ended_at;
  double wall_seconds = 0.0;  // monotonic
};

struct Verdict {
  bool approved = false;
  std::string reason;
  std::vector<std::string> findings;
};

// A first rejection handed to the adjudicating call: reason and findings.
using ProposedRejection = std::pair<std::string, std::vector<std::string>>;

class OpenCodeReviewer {
 public:
  // `model` is the reviewer destination; `selectable_models` is kept for the
  // caller and not used by the review.
  OpenCodeReviewer(config::Config config, std::string model,
                   std::optional<std::vector<std::string>> selectable_models = std::nullopt);

  // Reviews what is staged in `checkout` against HEAD. A failing diff or
  // backend raises its error; a reply without a valid verdict raises
  // InvalidArgument "reviewer output did not contain a valid review JSON
  // object". A final rejection is a normal result. `checkout` must outlive
  // the call.
  Task<ReviewResult> run(const git::Checkout& checkout, std::filesystem::path artifact_dir, std::string goal,
                         records::TaskSpec task, std::string validation_output);

  const std::string& model() const { return model_; }
  const std::optional<std::vector<std::string>>& selectable_models() const { return selectable_models_; }

 private:
  config::Config config_;
  std::string model_;
  std::optional<std::vector<std::string>> selectable_models_;
};

std::string reviewer_prompt(const std::string& goal, const records::TaskSpec& task, std::string_view validation_output,
                            std::string_view change_set = {},
                            const std::optional<ProposedRejection>& proposed_rejection = std::nullopt);

// The verdict object in a reply; InvalidArgument when there is none.
Verdict extract_review(std::string_view text);

}  // namespace korvane::reviewer
