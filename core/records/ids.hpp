#pragma once
// The ids that payloads and folders name: runs, saved plans and tasks. They
// become parts of paths under a project's `.korvane/` and of branch names, so
// only their own forms are accepted: no id can reach outside the folder it
// indexes. Checks never fail; they answer.

#include <string>
#include <string_view>

namespace korvane::records {

// The form every task id must have, as the plan schema states it.
inline constexpr const char* kTaskIdPattern = "^[A-Za-z0-9][A-Za-z0-9._-]*$";

// Run ids: "run-YYYY-MM-DD-" and 10 lower-case hexadecimal digits.
bool is_run_id(std::string_view value);
// Saved plan ids: "plan-YYYY-MM-DD-" and 8 lower-case hexadecimal digits.
bool is_plan_id(std::string_view value);
// A plain name (kTaskIdPattern over the whole text): a letter or digit, then
// letters, digits, ".", "_" or "-" (so never "..", "/" or a leading "-").
// Every task id has this form, and so must every id joined into a path,
// including the run ids read back from stored files.
bool is_plain_id(std::string_view value);
// InvalidArgument naming `what` ("run id", "task id") unless `is_plain_id`.
void require_plain_id(std::string_view value, std::string_view what);

// A fresh id of today's date (UTC) and random digits.
std::string new_run_id();
std::string new_plan_id();

}  // namespace korvane::records
