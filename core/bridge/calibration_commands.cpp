// Both calibrations and the calibration report. The bridge sets no time
// limit of its own: a calibration takes as long as its measurements (the
// interface waits up to a day), and "command.cancel" stops it.
#include <algorithm>
#include <limits>

#include "core/bridge/commands.hpp"
#include "core/bridge/payload.hpp"
#include "core/bridge/server.hpp"
#include "core/fleet/combinations.hpp"
#include "core/layout/layout.hpp"
#include "core/reporting/report.hpp"
#include "core/services/services.hpp"
#include "core/support/errors.hpp"
#include "core/support/files.hpp"
#include "core/support/json.hpp"

namespace korvane::bridge {
namespace {

namespace fs = std::filesystem;

// Every progress line of a calibration becomes a "calibration.sample".
services::ApplicationServices::CalibrationProgress sample_events(DesktopBridge& bridge) {
  return [&bridge](const std::string& message) {
    bridge.emit_nowait(Event::calibration_sample, Json{{"message", message}});
  };
}

}  // namespace

Task<Json> calibration_start(CommandContext& context) {
  const bool quick = payload_truth(context.payload, "quick");
  std::optional<int> max_agents;
  if (const auto value = json::get_integer(context.payload, "max_agents"); value && *value > 0 && *value <= std::numeric_limits<int>::max()) {
    max_agents = static_cast<int>(*value);
  }
  context.bridge.emit(Event::calibration_started,
                      Json{{"quick", quick}, {"max_agents", max_agents ? Json(*max_agents) : Json(nullptr)}});
  const fs::path folder =
      co_await context.bridge.services().calibrate(context.root, quick, max_agents, sample_events(context.bridge));
  // A combination in use keeps the measurement with its fleet.
  if (fleet::active_report(context.root)) {
    fleet::capture_active_capacity(context.root, reporting::read_report(context.root, folder).report);
  }
  context.bridge.emit(Event::calibration_completed, Json{{"directory", folder.string()}});
  co_return Json{{"directory", folder.string()}};
}

Task<Json> fleet_calibration_start(CommandContext& context) {
  const auto repetitions = static_cast<int>(
      std::min<std::int64_t>(payload_integer(context.payload, "repetitions", 1, 3), std::numeric_limits<int>::max()));
  const bool agent_validation = payload_truth(context.payload, "agent_validation", true);
  context.bridge.emit(Event::calibration_started, Json{{"kind", "fleet"}});
  const fs::path folder = co_await context.bridge.services().calibrate_fleet(context.root, repetitions, agent_validation,
                                                                             sample_events(context.bridge));
  context.bridge.emit(Event::calibration_completed, Json{{"kind", "fleet"}, {"directory", folder.string()}});
  // The layout it chose and why, which the window shows for the project:
  // the fleet status reads the environment's profile, not the project's.
  Json answer{{"directory", folder.string()}};
  const auto profile = json::try_parse(files::read_text(folder / "profile.json"));
  if (profile && profile->is_object()) {
    answer["recommended_topology"] = profile->value("recommended_topology", Json::object());
    answer["selection_reason"] = profile->value("selection_reason", "");
  }
  co_return answer;
}

Task<Json> report_get(CommandContext& context) {
  const auto directory = json::get_string(context.payload, "directory");
  if (!directory) {
    if (const auto active = fleet::active_report(context.root)) {
      if (!active->report.is_object()) throw NotFoundError("the selected model combination has not been measured yet");
      Json answer{{"directory", fleet::combinations_path(context.root).string()},
                  {"combination_id", active->combination_id},
                  {"report", active->report}};
      // The calibration that measured it, while its folder (and the report
      // page written there) is still on disk.
      if (const auto id = json::get_string(active->report, "calibration_id"); id && !id->empty()) {
        std::error_code missing;
        const fs::path folder = layout::calibrations_folder(context.root) / *id;
        if (fs::path(*id).filename() == *id && *id != ".." && fs::is_directory(folder, missing)) {
          answer["calibration_directory"] = folder.string();
        }
      }
      co_return answer;
    }
  }
  std::optional<fs::path> folder;
  if (directory) folder = reporting::checked_report_folder(context.root, *directory);
  const reporting::Report found = reporting::read_report(context.root, folder);
  co_return Json{{"directory", found.folder.string()}, {"report", found.report}};
}

}  // namespace korvane::bridge
