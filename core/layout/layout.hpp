#pragma once
// What Korvane keeps inside a project, all under one folder at its root:
//
//   <root>/.korvane/
//     runs/<run id>/                 one folder per run (state.json, journals, tasks/...)
//     runs/<plan id>/plan.json       a saved plan, beside the runs
//     worktrees/<run id>/            the run's Git worktrees (git/worktrees.hpp)
//     calibration/<folder>/          one folder per capacity calibration (calibration/)
//     fleet-calibration/<folder>/    one folder per topology calibration (fleet/calibration.hpp)
//     capacity.json                  the measured capacity profile
//     fleet.json                     the fleet's topology profile
//     model-combinations.json        the saved model combinations
//     preferences.json               the project's preferences
//     backups/                       copies of files setup replaced
//
// Every path into it is made here. An id joined into a path must be a plain
// name (records/ids.hpp), so nothing read from a payload or a stored file can
// reach outside the folder it indexes.

#include <filesystem>
#include <string_view>

namespace korvane::layout {

// The folder's own name, also the project's ignore rule.
inline constexpr std::string_view FOLDER_NAME = ".korvane";

std::filesystem::path state_folder(const std::filesystem::path& root);
std::filesystem::path runs_folder(const std::filesystem::path& root);
// runs/<run id>; InvalidArgument unless the id is a plain name.
std::filesystem::path run_folder(const std::filesystem::path& root, std::string_view run_id);
// runs/<plan id>; InvalidArgument unless the id is a plain name.
std::filesystem::path plan_folder(const std::filesystem::path& root, std::string_view plan_id);
// worktrees/<run id>; InvalidArgument unless the id is a plain name.
std::filesystem::path worktrees_folder(const std::filesystem::path& root, std::string_view run_id);
std::filesystem::path calibrations_folder(const std::filesystem::path& root);
std::filesystem::path fleet_calibrations_folder(const std::filesystem::path& root);
std::filesystem::path capacity_file(const std::filesystem::path& root);
std::filesystem::path fleet_file(const std::filesystem::path& root);
std::filesystem::path combinations_file(const std::filesystem::path& root);
std::filesystem::path preferences_file(const std::filesystem::path& root);
std::filesystem::path backups_folder(const std::filesystem::path& root);

}  // namespace korvane::layout
