// Prints the records' enumerations as the page keeps a copy of them (tiers,
// roles, scheduler modes, the groups of task statuses): what the page's
// enumerations contract test holds desktop/ui/src/lib/protocol.ts to.
#include <iostream>

#include "core/records/status.hpp"
#include "core/records/terms.hpp"
#include "core/support/json.hpp"

namespace {

template <class Words>
korvane::Json list_of(const Words& words) {
  korvane::Json out = korvane::Json::array();
  for (const std::string_view word : words) out.push_back(std::string(word));
  return out;
}

}  // namespace

int main() {
  using namespace korvane;
  Json groups = Json::object();
  for (int value = 0; value < static_cast<int>(records::StatusGroup::count); ++value) {
    const auto group = static_cast<records::StatusGroup>(value);
    Json members = Json::array();
    for (const records::TaskStatus status : records::members(group)) members.push_back(std::string(to_string(status)));
    groups[std::string(to_string(group))] = std::move(members);
  }
  const Json terms{{"tiers", list_of(records::kTierNames)},
                   {"any_tier", std::string(records::kAnyTier)},
                   {"roles", list_of(records::kRoleNames)},
                   {"schedulers", list_of(records::kSchedulerNames)},
                   {"default_scheduler", std::string(to_string(records::kDefaultScheduler))},
                   {"status_groups", std::move(groups)}};
  std::cout << json::compact(terms) << '\n';
  return 0;
}
