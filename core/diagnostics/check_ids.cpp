/*
 * Keeps the text and the live-look rule of each check in one constexpr table, indexed by the
 * numeric value of CheckId. id_text reads a row directly by that index, while check_ids and
 * live_replaced_checks walk the rows and answer in table order. The direct index holds only while
 * rows and enum values run in step, which a static_assert enforces at build time.
 */
#include "core/diagnostics/check_ids.hpp"

#include <cstddef>

#include "core/support/value_rows.hpp"

namespace korvane::diagnostics {
namespace {

// What a live look at the server replaces of a check: nothing, the check
// whatever the server says, or the check only when the server is silent.
enum class Live { kept, replaced, replaced_when_silent };

struct CheckRow {
  CheckId id;
  std::string_view text;
  // A row that names no rule is kept, so a new check is left alone by the live look unless it says
  // otherwise.
  Live live = Live::kept;
};

constexpr CheckRow kCheckIds[] = {
    {CheckId::operating_system, "operating_system"},
    {CheckId::architecture, "architecture"},
    {CheckId::core_runtime, "core_runtime"},
    {CheckId::git, "git"},
    {CheckId::opencode, "opencode"},
    {CheckId::backend_cli, "backend_cli"},
    {CheckId::native_api, "native_api", Live::replaced},
    {CheckId::models, "models", Live::replaced},
    {CheckId::selected_model, "selected_model", Live::replaced},
    {CheckId::concurrency, "concurrency"},
    {CheckId::context_length, "context_length", Live::replaced_when_silent},
    {CheckId::runtime_format, "runtime_format", Live::replaced_when_silent},
    {CheckId::openai_api, "openai_api", Live::replaced_when_silent},
    {CheckId::server, "server", Live::replaced},
    {CheckId::opencode_provider, "opencode_provider"},
    {CheckId::korvane_config, "korvane_config"},
    {CheckId::git_repository, "git_repository"},
    {CheckId::telemetry, "telemetry", Live::replaced_when_silent},
    {CheckId::capacity_profile, "capacity_profile"},
    {CheckId::agent_sandbox, "agent_sandbox"},
    {CheckId::fleet_support, "fleet_support"},
    {CheckId::fleet_discovery, "fleet_discovery"},
    {CheckId::downloaded_models, "downloaded_models", Live::replaced_when_silent},
    {CheckId::loaded_instances, "loaded_instances", Live::replaced_when_silent},
    {CheckId::duplicate_instances, "duplicate_instances", Live::replaced_when_silent},
    {CheckId::planner_model, "planner_model", Live::replaced_when_silent},
    {CheckId::reviewer_model, "reviewer_model"},
    {CheckId::fast_pool, "fast_pool", Live::replaced_when_silent},
    {CheckId::strong_pool, "strong_pool", Live::replaced_when_silent},
    {CheckId::fleet_profile, "fleet_profile"},
};

// Without this, a row out of place would still compile and id_text would send one check under
// another's id.
static_assert(one_row_per_value<CheckId>(kCheckIds, [](const CheckRow& row) { return row.id; }),
              "kCheckIds must hold one row per CheckId, in its order");

}  // namespace

// The enum value is the row number, with no bounds check: CheckId::count lies one past the last
// row and must not be passed.
std::string_view id_text(CheckId id) { return kCheckIds[static_cast<std::size_t>(id)].text; }

std::vector<std::string_view> check_ids() {
  std::vector<std::string_view> ids;
  // The views point at string literals in the table, so they stay valid after the vector is gone.
  for (const CheckRow& row : kCheckIds) ids.push_back(row.text);
  return ids;
}

std::vector<CheckId> live_replaced_checks(bool reachable) {
  std::vector<CheckId> ids;
  for (const CheckRow& row : kCheckIds) {
    // With reachable true only native_api, models, selected_model and server are returned; with
    // false the replaced_when_silent rows, such as telemetry, join them.
    if (row.live == Live::replaced || (row.live == Live::replaced_when_silent && !reachable)) ids.push_back(row.id);
  }
  return ids;
}

}  // namespace korvane::diagnostics
