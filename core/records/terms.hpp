#pragma once
// The words of the fleet and the runs that are enumerations: a model's tier,
// its roles, and a run's scheduler mode. Records keep them as the words
// korvane.toml, state.json, fleet.json and the bridge carry; code names
// them through these tables and never spells the word itself. The page
// keeps a copy of each table, which a contract test (tests/bridge) holds
// equal to these.

#include <array>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/word_table.hpp"

namespace korvane::records {

enum class Tier { fast, strong };
enum class Role { planner, worker, reviewer };
enum class SchedulerMode { adaptive, fixed, naive };

inline constexpr WordTable<Tier, 2> kTierWords = {{
    {Tier::fast, "fast"},
    {Tier::strong, "strong"},
}};
inline constexpr WordTable<Role, 3> kRoleWords = {{
    {Role::planner, "planner"},
    {Role::worker, "worker"},
    {Role::reviewer, "reviewer"},
}};
inline constexpr WordTable<SchedulerMode, 3> kSchedulerWords = {{
    {SchedulerMode::adaptive, "adaptive"},
    {SchedulerMode::fixed, "fixed"},
    {SchedulerMode::naive, "naive"},
}};

// The mode a run takes when nothing chose one.
inline constexpr SchedulerMode kDefaultScheduler = SchedulerMode::adaptive;
// A task's or a routing rule's word for "whichever tier has room".
inline constexpr std::string_view kAnyTier = "auto";

constexpr std::string_view to_string(Tier tier) { return word_of(kTierWords, tier); }
constexpr std::string_view to_string(Role role) { return word_of(kRoleWords, role); }
constexpr std::string_view to_string(SchedulerMode mode) { return word_of(kSchedulerWords, mode); }

// nullopt when the word is not one of the values.
constexpr std::optional<Tier> tier_from(std::string_view word) { return value_of(kTierWords, word); }
constexpr std::optional<Role> role_from(std::string_view word) { return value_of(kRoleWords, word); }
constexpr std::optional<SchedulerMode> scheduler_mode_from(std::string_view word) {
  return value_of(kSchedulerWords, word);
}

// Every word of each table, in its order (what a file may say).
inline constexpr auto kTierNames = words_in(kTierWords);
inline constexpr auto kRoleNames = words_in(kRoleWords);
inline constexpr auto kSchedulerNames = words_in(kSchedulerWords);

// A task's preferred tier: whichever has room, or one of the tiers.
inline constexpr std::array<std::string_view, 3> kPreferredTierNames = {kAnyTier, to_string(Tier::fast),
                                                                        to_string(Tier::strong)};

// The word of a value as a record's text field holds it.
inline std::string word(Tier tier) { return std::string(to_string(tier)); }
inline std::string word(Role role) { return std::string(to_string(role)); }
inline std::string word(SchedulerMode mode) { return std::string(to_string(mode)); }

// The words of `values`, in their order (a role list as records hold it).
std::vector<std::string> words(std::initializer_list<Role> values);

}  // namespace korvane::records
