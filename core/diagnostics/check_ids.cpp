#include "core/diagnostics/check_ids.hpp"

#include <cstddef>

#include "core/support/value_rows.hpp"

namespace korvane::diagnostics {
namespace {

struct CheckRow {
  CheckId id;
  std::string_view text;
};

constexpr CheckRow kCheckIds[] = {
    {CheckId::operating_system, "operating_system"},
    {CheckId::architecture, "architecture"},
    {CheckId::core_runtime, "core_runtime"},
    {CheckId::git, "git"},
    {CheckId::opencode, "opencode"},
    {CheckId::backend_cli, "backend_cli"},
    {CheckId::native_api, "native_api"},
    {CheckId::models, "models"},
    {CheckId::selected_model, "selected_model"},
    {CheckId::concurrency, "concurrency"},
    {CheckId::context_length, "context_length"},
    {CheckId::runtime_format, "runtime_format"},
    {CheckId::openai_api, "openai_api"},
    {CheckId::server, "server"},
    {CheckId::opencode_provider, "opencode_provider"},
    {CheckId::korvane_config, "korvane_config"},
    {CheckId::git_repository, "git_repository"},
    {CheckId::telemetry, "telemetry"},
    {CheckId::capacity_profile, "capacity_profile"},
    {CheckId::agent_sandbox, "agent_sandbox"},
    {CheckId::fleet_support, "fleet_support"},
    {CheckId::fleet_discovery, "fleet_discovery"},
    {CheckId::downloaded_models, "downloaded_models"},
    {CheckId::loaded_instances, "loaded_instances"},
    {CheckId::duplicate_instances, "duplicate_instances"},
    {CheckId::planner_model, "planner_model"},
    {CheckId::reviewer_model, "reviewer_model"},
    {CheckId::fast_pool, "fast_pool"},
    {CheckId::strong_pool, "strong_pool"},
    {CheckId::fleet_profile, "fleet_profile"},
};

static_assert(one_row_per_value<CheckId>(kCheckIds, [](const CheckRow& row) { return row.id; }),
              "kCheckIds must hold one row per CheckId, in its order");

}  // namespace

std::string_view id_text(CheckId id) { return kCheckIds[static_cast<std::size_t>(id)].text; }

std::vector<std::string_view> check_ids() {
  std::vector<std::string_view> ids;
  for (const CheckRow& row : kCheckIds) ids.push_back(row.text);
  return ids;
}

}  // namespace korvane::diagnostics
