#pragma once
// The planner's prompt.

#include <optional>
#include <string>

#include "core/records/plan.hpp"

namespace korvane::planner {

// The prompt for one planning attempt: the rules, the Plan schema and the
// goal; for a revision the current plan; after a failed attempt its error.
std::string planner_prompt(const std::string& goal, const std::optional<std::string>& validation_error = std::nullopt,
                           const std::optional<records::Plan>& previous = std::nullopt);

}  // namespace korvane::planner
