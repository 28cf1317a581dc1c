/*
 * Builds calibration folders in temporary directories, then checks which one counts as newest, how
 * bad reports fail, and which requested folders are accepted. Modification times are set
 * explicitly, so the order does not depend on how fast the files are written.
 */
#include "core/reporting/report.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "core/layout/layout.hpp"
#include "core/support/errors.hpp"
#include "core/support/files.hpp"

namespace korvane::reporting {
namespace {

namespace fs = std::filesystem;
using layout::calibrations_folder;
using layout::fleet_calibrations_folder;

void age(const fs::path& path, int seconds_ago) {
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
}

// Starts with no calibration folder at all, then adds finished, unfinished and malformed ones. The
// malformed ones come after the check for the newest and are read by explicit path, so they cannot
// disturb it.
TEST(CalibrationReport, TheNewestFinishedCalibration) {
  files::TemporaryDirectory dir;
  const fs::path base = calibrations_folder(dir.path());
  EXPECT_FALSE(latest_calibration(dir.path()));
  try {
    read_report(dir.path());
    FAIL() << "nothing to read";
  } catch (const NotFoundError& error) {
    EXPECT_STREQ(error.what(), "no calibration report found; run korvane calibrate");
  }

  files::atomic_write(base / "cal-old" / "aggregate.json", R"({"profile": {"n": 1}})");
  files::atomic_write(base / "cal-new" / "aggregate.json", R"({"profile": {"n": 2}})");
  files::atomic_write(base / "cal-failed" / "manifest.json", "{}");
  // Set after all files are in place, because creating a file in a folder updates the folder's
  // time. "cal-failed" is made the newest of the three on purpose: without an aggregate.json it
  // must still lose to "cal-new".
  age(base / "cal-old", 30);
  age(base / "cal-new", 20);
  age(base / "cal-failed", 0);
  ASSERT_EQ(latest_calibration(dir.path()), base / "cal-new");
  EXPECT_EQ(read_report(dir.path()).report["profile"]["n"], 2);
  EXPECT_EQ(read_report(dir.path(), base / "cal-old").report["profile"]["n"], 1);
  // Naming an unfinished folder explicitly does not fall back to another one.
  EXPECT_THROW(read_report(dir.path(), base / "cal-failed"), NotFoundError);

  // Valid JSON of the wrong kind, which passes the parser and is caught by the object check.
  files::atomic_write(base / "cal-list" / "aggregate.json", "[1, 2]");
  try {
    read_report(dir.path(), base / "cal-list");
    FAIL() << "a list is not a report";
  } catch (const InvalidArgument& error) {
    EXPECT_EQ(std::string(error.what()), "invalid report: " + (base / "cal-list" / "aggregate.json").string());
  }
  files::atomic_write(base / "cal-text" / "aggregate.json", "not json");
  EXPECT_THROW(read_report(dir.path(), base / "cal-text"), InvalidArgument);
}

TEST(CalibrationReport, RequestsNameOnlyCalibrationFolders) {
  files::TemporaryDirectory dir;
  files::TemporaryDirectory outside;
  const fs::path root = dir.path();
  files::atomic_write(calibrations_folder(root) / "cal-1" / "aggregate.json", "{}");
  files::atomic_write(fleet_calibrations_folder(root) / "fleet-1" / "profile.json", "{}");
  files::atomic_write(outside.path() / "aggregate.json", "{}");
  // By its text this path lies directly in the calibration folder; only resolving the link reveals
  // that it leads outside.
  fs::create_directory_symlink(outside.path(), calibrations_folder(root) / "cal-link");

  // The function returns the resolved path, so these equalities also need the temporary
  // directory's own path to be free of links.
  EXPECT_EQ(checked_report_folder(root, calibrations_folder(root) / "cal-1"), calibrations_folder(root) / "cal-1");
  EXPECT_EQ(checked_report_folder(root, fleet_calibrations_folder(root) / "fleet-1"),
            fleet_calibrations_folder(root) / "fleet-1");
  // Not yet there is not outside: reading it then fails as missing.
  EXPECT_NO_THROW(checked_report_folder(root, calibrations_folder(root) / "cal-2"));

  // Each entry fails the parent comparison in its own way: "cal-1" is taken from the working
  // folder, "cal-1/.." resolves to the base folder itself, "deeper" lies one level too low, and
  // the link resolves to the other temporary directory.
  const std::vector<fs::path> refused = {
      outside.path(),
      "/etc",
      "cal-1",
      "../../etc",
      calibrations_folder(root),
      calibrations_folder(root) / "cal-1" / "..",
      calibrations_folder(root) / ".." / "runs",
      calibrations_folder(root) / "cal-1" / "deeper",
      calibrations_folder(root) / "cal-link",
      root / ".korvane",
  };
  for (const fs::path& folder : refused) {
    SCOPED_TRACE(folder.string());
    try {
      checked_report_folder(root, folder);
      FAIL() << "accepted";
    } catch (const InvalidArgument& error) {
      // Only the fixed end of the message is compared, since the text before it contains the
      // folder.
      EXPECT_NE(std::string(error.what()).find("is not one of them."), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace korvane::reporting
