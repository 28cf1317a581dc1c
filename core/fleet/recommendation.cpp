/*
 * Chooses up to two downloaded models that fit the memory left after a reserved share, and records
 * for each model why it was or was not eligible. One pass over the models writes an assessment for
 * each and collects the eligible ones; these are then sorted by size, the largest becoming the
 * strong model and the smallest other one that still fits beside it the fast model. Unknown facts
 * are never filled in: they become reasons in the assessment, and when nothing is eligible the
 * status tells a lack of facts from a lack of room.
 */
#include "core/fleet/recommendation.hpp"

#include <algorithm>
#include <cmath>

#include "core/fleet/memory.hpp"
#include "core/records/terms.hpp"
#include "core/support/text.hpp"

namespace korvane::fleet {

using records::Role;
using records::Tier;
namespace {

// Points into the caller's model list, so it lives only within one recommend_fleet call. The
// assessment is kept as an index because that vector grows while candidates are collected, which
// would invalidate a pointer.
struct Candidate {
  const DownloadedModel* model;
  std::int64_t estimate;
  std::size_t assessment;  // index into the assessments
};

// A key that is not in the map and a key stored without a value both come back as unknown.
std::optional<std::int64_t> estimate_of(const MemoryEstimates& estimates, const std::string& key) {
  const auto it = estimates.find(key);
  return it == estimates.end() ? std::nullopt : it->second;
}

}  // namespace

// Works on the digits as text, with the sign taken off first and put back last. A comma goes in
// wherever the digits still to come are a multiple of three: 65536 has three left at index 2 and
// gives 65,536. The test for i > 0 keeps 123 from becoming ,123.
std::string grouped_number(std::int64_t value) {
  const bool negative = value < 0;
  std::string digits = std::to_string(value);
  if (negative) digits.erase(0, 1);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return negative ? "-" + out : out;
}

FleetRecommendation recommend_fleet(const std::vector<DownloadedModel>& models,
                                    std::optional<std::int64_t> available_memory_bytes,
                                    const MemoryEstimates& estimated_memory_bytes, int max_loaded_instances,
                                    double memory_headroom_fraction, std::int64_t requested_context_length) {
  FleetRecommendation result;
  result.requested_context_length = requested_context_length;
  result.available_memory_bytes = available_memory_bytes;
  result.max_loaded_instances = max_loaded_instances;
  // Unknown available memory leaves the budget unknown, which makes every model ineligible below.
  const std::optional<std::int64_t> budget =
      available_memory_bytes ? std::optional(headroom_budget(*available_memory_bytes, memory_headroom_fraction))
                             : std::nullopt;
  result.memory_budget_bytes = budget;

  std::vector<Candidate> eligible;
  bool fully_described = false;  // some model has size, context limit and estimate
  for (const auto& model : models) {
    const auto estimate = estimate_of(estimated_memory_bytes, model.model_key);
    // Collects all the reasons instead of stopping at the first, so the assessment names
    // everything that stands in the way. An empty list means eligible.
    std::vector<std::string> missing;
    if (!model.size_bytes) missing.emplace_back("model size");
    if (!model.max_context_length) {
      // A limit equal to the request is enough; only a smaller one is a reason.
      missing.emplace_back("LM Studio context limit");
    } else if (*model.max_context_length < requested_context_length) {
      missing.push_back("maximum context " + grouped_number(*model.max_context_length) + " is below the " +
                        grouped_number(requested_context_length) + "-token requirement");
    }
    if (!estimate) missing.emplace_back("LM Studio memory estimate");
    if (!budget) missing.emplace_back("available system memory");
    // An empty list proves that both the estimate and the budget hold a value, so the check on
    // missing must come first. An estimate equal to the budget still fits.
    if (missing.empty() && *estimate > *budget) {
      missing.emplace_back("estimated memory exceeds the headroom-adjusted available budget");
    }
    // Asks whether the facts are known, not whether they suffice: a model limited to 32,768 tokens
    // still counts when 65,536 are requested.
    if (model.size_bytes && model.max_context_length && estimate) fully_described = true;

    ModelRecommendationAssessment assessment;
    assessment.model_key = model.model_key;
    assessment.size_bytes = model.size_bytes;
    assessment.max_context_length = model.max_context_length;
    assessment.estimated_memory_bytes = estimate;
    assessment.eligible = missing.empty();
    assessment.reason = missing.empty()
                            ? "All required facts are known and the LM Studio estimate fits the memory budget."
                            : "Not auto-selected: " + text::join(missing, "; ") + ".";
    // Must run before the push_back below: the current size is the index this model's assessment
    // is about to get.
    if (missing.empty()) eligible.push_back({&model, *estimate, result.assessments.size()});
    result.assessments.push_back(std::move(assessment));
  }

  if (eligible.empty()) {
    // With a known budget and a fully described model, the refusal rests on real figures;
    // otherwise facts were missing.
    const bool no_safe_fit = budget && fully_described;
    result.status = no_safe_fit ? "no_safe_fit" : "insufficient_data";
    result.explanation = {"Korvane did not invent missing capacity or model metadata.",
                          no_safe_fit ? "No fully described model fits the conservative available-memory budget."
                                      : "A recommendation needs available memory, model size, context limit, and an "
                                        "LM Studio memory estimate."};
    return result;
  }

  // Ascending by size on disk, then by key, so the choice between equal sizes does not depend on
  // the input order. The sizes can be dereferenced because eligibility requires them.
  std::stable_sort(eligible.begin(), eligible.end(), [](const Candidate& a, const Candidate& b) {
    if (*a.model->size_bytes != *b.model->size_bytes) return *a.model->size_bytes < *b.model->size_bytes;
    return a.model->model_key < b.model->model_key;
  });
  // The largest by file size, which need not be the largest estimate. The reference holds because
  // the list is not changed after the sort.
  const Candidate& strong = eligible.back();
  result.models.push_back(RecommendedFleetModel{
      .name = "auto-strong",
      .model = strong.model->model_key,
      .tier = word(Tier::strong),
      .roles = records::words({Role::planner, Role::worker, Role::reviewer}),
      .instances = 1,
      .context_length = requested_context_length,
      .parallel_limit = std::nullopt,
      .explanation = "Largest fully described candidate that LM Studio estimates at " +
                     grouped_number(strong.estimate) + " bytes for " + grouped_number(requested_context_length) +
                     " tokens.",
  });
  result.assessments[strong.assessment].selected_as = word(Tier::strong);

  if (max_loaded_instances > 1) {
    // Cannot be negative, since the strong estimate passed the budget check. A budget of
    // 16,000,000,000 with a strong estimate of 10,000,000,000 leaves 6,000,000,000.
    const std::int64_t remaining = *budget - strong.estimate;
    for (const Candidate& candidate : eligible) {
      // Comparing keys also skips a second entry for the strong model. The loop goes on after a
      // candidate that is too big, because a larger file may have a smaller estimate.
      if (candidate.model->model_key == strong.model->model_key || candidate.estimate > remaining) continue;
      result.models.push_back(RecommendedFleetModel{
          .name = "auto-fast",
          .model = candidate.model->model_key,
          .tier = word(Tier::fast),
          .roles = records::words({Role::worker}),
          .instances = 1,
          .context_length = requested_context_length,
          .parallel_limit = std::nullopt,
          .explanation = "Smallest additional proven-safe candidate; combined LM Studio estimates remain within the " +
                         grouped_number(*budget) + "-byte budget.",
      });
      result.assessments[candidate.assessment].selected_as = word(Tier::fast);
      // One fast model at most, however high max_loaded_instances is.
      break;
    }
  }

  result.status = "recommended";
  // The available memory is known here, since a candidate can only be eligible with a budget. The
  // share is rounded to a whole percent, so 0.125 reads as 13%.
  result.explanation = {
      "Context is fixed at the measured " + grouped_number(requested_context_length) + "-token agent requirement.",
      "The OS reported " + grouped_number(*available_memory_bytes) + " bytes available; " +
          std::to_string(std::lround(memory_headroom_fraction * 100.0)) + "% remains reserved.",
      "Korvane reads the backend ceiling after load and calibration decides how much to use.",
  };
  return result;
}

}  // namespace korvane::fleet
