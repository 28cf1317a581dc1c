/*
 * Checks the setup log against real files in temporary folders: how logs are named and records
 * written, what a failed write costs, and which logs pruning removes. The tests pass the same
 * fixed moment to `create_setup_logger`, so the expected file names can be spelled out and two
 * logs can be made to fall in one second. They then read the files or list the folder to see the
 * effect.
 */
#include "core/setup/setup_log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "core/support/failing_disk.hpp"
#include "core/support/files.hpp"
#include "core/support/text.hpp"

namespace korvane::setup {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// Sorted because a directory iterator gives its entries in no fixed order.
std::vector<std::string> log_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// 2026-03-01 08:15:02 UTC.
const system_clock::time_point MOMENT = system_clock::from_time_t(1772352902);

TEST(SetupLogs, TwoLogsOfTheSameSecondGetTwoFiles) {
  files::TemporaryDirectory root;
  const SetupLog first = create_setup_logger(root.path(), false, MOMENT);
  const SetupLog second = create_setup_logger(root.path(), true, MOMENT);
  EXPECT_EQ(first.path.filename(), "setup-20260301-081502.log");
  EXPECT_EQ(second.path.filename(), "setup-20260301-081502-2.log");
  first.logger->info("first pass");
  second.logger->error("second pass\nwith a second line");

  const std::string one = files::read_text(first.path);
  const std::string two = files::read_text(second.path);
  // Each file holds only its own pass's records, which shows that the second logger did not append
  // to the first file.
  EXPECT_EQ(one.find("second pass"), std::string::npos);
  EXPECT_EQ(two.find("first pass"), std::string::npos);
  const std::regex record(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} (DEBUG|INFO|ERROR) .*)");
  // The trim drops the final line break, which would otherwise give an empty third line. The two
  // left are the record written at creation and "first pass".
  const auto lines = text::split(text::trim(one), '\n');
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[0], record)) << lines[0];
  EXPECT_NE(lines[0].find(" DEBUG setup started; verbose=false"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" INFO first pass"), std::string::npos) << lines[1];
  EXPECT_NE(two.find(" DEBUG setup started; verbose=true\n"), std::string::npos) << two;
  // A message with a line break is written as it is: its second line has no time or level of its
  // own, so this file is not matched line by line.
  EXPECT_NE(two.find(" ERROR second pass\nwith a second line\n"), std::string::npos) << two;
}

// A full disk loses the records it has no room for, never the pass that
// writes them.
TEST(SetupLogs, AFullDiskLosesRecordsButNeverFailsThePass) {
  files::TemporaryDirectory root;
  const SetupLog log = create_setup_logger(root.path(), false, MOMENT);
  log.logger->info("before the disk filled up");
  {
    // The failing disk is in use only inside this block; the log was opened before it and stays
    // open after it.
    durable::FailingDisk full(1);
    durable::UseDisk use(full);
    EXPECT_NO_THROW(log.logger->error("no room for this record"));
    // Shows that the write was attempted and failed, and was neither skipped nor repeated.
    EXPECT_EQ(full.writes(), 1);
  }
  log.logger->info("room again");
  const std::string text = files::read_text(log.path);
  EXPECT_NE(text.find(" INFO before the disk filled up\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("no room"), std::string::npos) << text;
  // One lost record does not end the log: the same open file takes the next one.
  EXPECT_NE(text.find(" INFO room again\n"), std::string::npos) << text;
}

TEST(SetupLogs, CreatingALogKeepsTheNewestTenIncludingItself) {
  files::TemporaryDirectory root;
  const fs::path folder = root.path() / ".korvane" / "logs";
  fs::create_directories(folder);
  // Twelve older logs, two of them second logs of their second, and files
  // that are not setup logs.
  for (int day = 1; day <= 10; ++day) {
    // The zero keeps the day at two digits, as in "20260105", since the order of the logs is read
    // from their names.
    files::write_text(folder / ("setup-202601" + std::string(day < 10 ? "0" : "") + std::to_string(day) + "-120000.log"),
                      "old\n");
  }
  // Written after the log of 10 January but older by name, so an order based on file times would
  // give a different result.
  files::write_text(folder / "setup-20260105-120000-2.log", "old\n");
  files::write_text(folder / "setup-20260110-120000-2.log", "old\n");
  files::write_text(folder / "notes.txt", "kept\n");
  files::write_text(folder / "other.log", "kept\n");

  // Creation first prunes the twelve to nine and then adds its own file, which makes ten. The nine
  // are both logs of the 10th, the 9th to the 6th, both of the 5th, and the 4th.
  const SetupLog created = create_setup_logger(root.path(), false, MOMENT);
  // Twelve old logs and the new one: the three oldest go.
  std::vector<std::string> names = log_names(folder);
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.starts_with("setup-"); }), 10);
  EXPECT_NE(std::find(names.begin(), names.end(), created.path.filename().string()), names.end());
  for (const char* gone : {"setup-20260101-120000.log", "setup-20260102-120000.log", "setup-20260103-120000.log"}) {
    EXPECT_EQ(std::find(names.begin(), names.end(), gone), names.end()) << gone;
  }
  // A second log of a second is newer than the first one of that second.
  for (const char* kept : {"setup-20260105-120000-2.log", "setup-20260110-120000-2.log", "notes.txt", "other.log"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), kept), names.end()) << kept;
  }

  // Of the ten left, the new log of March and "setup-20260110-120000-2.log" are kept. The other
  // eight are returned in the order of deletion, newest first; a name without a counter counts as
  // 1, so "-2" of the 5th comes before the plain one.
  EXPECT_EQ(prune_setup_logs(folder, 2),
            (std::vector<fs::path>{folder / "setup-20260110-120000.log", folder / "setup-20260109-120000.log",
                                   folder / "setup-20260108-120000.log", folder / "setup-20260107-120000.log",
                                   folder / "setup-20260106-120000.log", folder / "setup-20260105-120000-2.log",
                                   folder / "setup-20260105-120000.log", folder / "setup-20260104-120000.log"}));
}

}  // namespace
}  // namespace korvane::setup
