/*
 * Reviews one staged change with a model and leaves a record of the outcome on disk. The run
 * method takes the staged diff, builds a prompt from it with the goal, task and validation output,
 * and turns the model's reply into a verdict through extract_review. A rejection goes back through
 * the same backend with the same inputs plus its own reason and findings, and the verdict of that
 * call replaces the first. What stands at the end fills the result, which is both returned and
 * written as JSON.
 */
#include "core/reviewer/opencode.hpp"

#include "core/backends/backends.hpp"
#include "core/git/integration.hpp"
#include "core/inference/backend.hpp"
#include "core/support/files.hpp"
#include "core/support/json.hpp"
#include "core/support/time.hpp"

namespace korvane::reviewer {
namespace {

namespace fs = std::filesystem;

void write_response(const fs::path& path, const inference::ChatResponse& response) {
  files::atomic_write(path, json::document(response.to_json(), false));
}

}  // namespace

OpenCodeReviewer::OpenCodeReviewer(config::Config config, std::string model,
                                   std::optional<std::vector<std::string>> selectable_models)
    : config_(std::move(config)), model_(std::move(model)), selectable_models_(std::move(selectable_models)) {}

Task<ReviewResult> OpenCodeReviewer::run(const git::Checkout& checkout, fs::path artifact_dir, std::string goal,
                                         records::TaskSpec task, std::string validation_output) {
  // Created up front because a first rejection writes into this folder before the second call.
  fs::create_directories(artifact_dir);
  const std::string diff = co_await git::staged_diff(checkout);

  ReviewResult result;
  result.started_at = utc_now();
  // Started after the diff is taken, so wall_seconds covers the model calls and file writes but
  // not the diff.
  const auto clock_start = async::Clock::now();
  auto backend = backends::create_inference_backend(config_, config_.worker.timeout_seconds);

  inference::ChatResponse response =
      co_await backend->chat(model_, reviewer_prompt(goal, task, validation_output, diff),
                             MAX_OUTPUT_TOKENS, 0.0, std::string(REVIEWER_SYSTEM_PROMPT));
  std::string reply = response.text();
  // A reply without a verdict throws here, before the final response, the log and review.json are
  // written.
  Verdict verdict = extract_review(reply);
  if (!verdict.approved) {
    // A rejection is a claim to verify, once: the second verdict is final.
    write_response(artifact_dir / "reviewer-initial-response.json", response);
    const ProposedRejection proposed{verdict.reason, verdict.findings};
    response = co_await backend->chat(model_, reviewer_prompt(goal, task, validation_output, diff, proposed),
                                      MAX_OUTPUT_TOKENS, 0.0, std::string(ADJUDICATOR_SYSTEM_PROMPT));
    reply = response.text();
    verdict = extract_review(reply);
  }
  co_await backend->close();

  write_response(artifact_dir / "reviewer-response.json", response);
  files::write_text(artifact_dir / "reviewer-output.log", reply + "\n");
  result.approved = verdict.approved;
  result.reason = std::move(verdict.reason);
  result.findings = std::move(verdict.findings);
  // Zero for a final rejection too; only approved tells the two outcomes apart.
  result.exit_code = 0;
  result.ended_at = utc_now();
  result.wall_seconds = std::chrono::duration<double>(async::Clock::now() - clock_start).count();

  // Built from result, since the reason and findings were moved out of verdict.
  Json review = Json::object();
  review["approved"] = result.approved;
  review["reason"] = result.reason;
  review["findings"] = result.findings;
  review["model"] = model_;
  review["started_at"] = result.started_at;
  review["ended_at"] = result.ended_at;
  review["wall_seconds"] = result.wall_seconds;
  files::atomic_write(artifact_dir / "review.json", json::document(review, true));
  co_return result;
}

}  // namespace korvane::reviewer
