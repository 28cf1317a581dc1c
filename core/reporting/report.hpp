#pragma once
// Finding and reading the result of a capacity calibration: the
// aggregate.json of a folder under <root>/.korvane/calibration/. A
// calibration that did not finish has no aggregate.json and is never taken
// for the newest.

#include <filesystem>
#include <optional>

#include "core/support/json.hpp"

namespace korvane::reporting {

// The folder under the root's calibration folder holding an aggregate.json whose
// own modification time is the latest (the first listed among equal ones),
// or nullopt.
std::optional<std::filesystem::path> latest_calibration(const std::filesystem::path& root);

struct Report {
  std::filesystem::path folder;
  Json report;  // the parsed aggregate.json, an object; members unchecked
};

// The report of `calibration`, or of the newest calibration. Fails with
// NotFoundError "no calibration report found; run korvane calibrate" when
// there is none, the file system's NotFoundError when the folder has no
// aggregate.json, InvalidArgument when it is not JSON, and InvalidArgument
// "invalid report: <path>" when it is not an object.
Report read_report(const std::filesystem::path& root,
                   const std::optional<std::filesystem::path>& calibration = std::nullopt);

// A folder named by a request, checked before anything is read from it:
// with links and ".." resolved it must be a calibration folder directly
// inside the root's calibration or fleet calibration folders (layout.hpp), so a
// request can never read a file elsewhere. A relative folder is taken from
// the working folder. InvalidArgument otherwise.
std::filesystem::path checked_report_folder(const std::filesystem::path& root, const std::filesystem::path& folder);

}  // namespace korvane::reporting
