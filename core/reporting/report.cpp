/*
 * Finds the newest finished calibration folder, reads its aggregate file, and checks folders that
 * come from a request. read_report uses the folder it is given or falls back to
 * latest_calibration; it does not call checked_report_folder, so a caller holding a requested
 * folder has to run that check first and pass on the path it returns.
 */
#include "core/reporting/report.hpp"

#include "core/layout/layout.hpp"
#include "core/support/errors.hpp"
#include "core/support/files.hpp"

namespace korvane::reporting {
namespace {

namespace fs = std::filesystem;

constexpr const char* kAggregate = "aggregate.json";

// `path` with every link and ".." resolved as far as it exists.
fs::path resolved(const fs::path& path) {
  std::error_code error;
  fs::path out = fs::weakly_canonical(fs::absolute(path, error), error);
  return error ? fs::absolute(path).lexically_normal() : out;
}

}  // namespace

std::optional<fs::path> latest_calibration(const fs::path& root) {
  const fs::path base = layout::calibrations_folder(root);
  std::error_code error;
  // The error_code overload makes a missing or unreadable base folder mean "no calibration"
  // instead of an exception.
  if (!fs::is_directory(base, error)) return std::nullopt;
  std::optional<fs::path> newest;
  fs::file_time_type newest_time{};
  for (const auto& entry : fs::directory_iterator(base, error)) {
    // Kept apart from the loop's own error, so a folder that vanishes or cannot be read is skipped
    // and the search goes on.
    std::error_code entry_error;
    if (!fs::is_regular_file(entry.path() / kAggregate, entry_error)) continue;
    // The time compared is that of the folder, not of the aggregate file inside it.
    const auto when = fs::last_write_time(entry.path(), entry_error);
    if (entry_error) continue;
    if (!newest || when > newest_time) {
      newest = entry.path();
      newest_time = when;
    }
  }
  return newest;
}

Report read_report(const fs::path& root, const std::optional<fs::path>& calibration) {
  const std::optional<fs::path> folder = calibration ? calibration : latest_calibration(root);
  if (!folder) throw NotFoundError("no calibration report found; run korvane calibrate");
  const fs::path path = *folder / kAggregate;
  Json report = json::parse(files::read_text(path));
  if (!report.is_object()) throw InvalidArgument("invalid report: " + path.string());
  return Report{*folder, std::move(report)};
}

fs::path checked_report_folder(const fs::path& root, const fs::path& folder) {
  const fs::path wanted = resolved(folder);
  for (const fs::path& base : {layout::calibrations_folder(root), layout::fleet_calibrations_folder(root)}) {
    // Both sides are resolved, so links in the root itself do not matter. Comparing the parent
    // admits exactly one level: the base folder and anything deeper fail. The folder need not
    // exist.
    if (wanted.parent_path() == resolved(base) && wanted.filename() != "..") return wanted;
  }
  throw InvalidArgument("Calibration reports are read only from this environment's calibration folders; " +
                        folder.string() + " is not one of them.");
}

}  // namespace korvane::reporting
