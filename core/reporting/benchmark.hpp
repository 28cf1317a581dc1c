#pragma once
// Comparing admission modes by their runs: medians per configuration of
// benchmark run summaries, and the two documents they are read in, a CSV
// table and a standalone HTML page. The product itself never calls these;
// the admission benchmark does.
//
// A benchmark run summary is a run's summary.json (its `wall_seconds`,
// `pass_rate`, `worker_retries` and `tasks_merged`) with the member
// `configuration` naming what ran: "adaptive", "naive", "fixed-c3", ...

#include <filesystem>
#include <string>
#include <vector>

#include "core/support/json_fwd.hpp"

namespace korvane::reporting {

// {"configurations": {name: row}, "oracle_fixed": name or null,
//  "formal_comparison": bool}. Configurations keep the order they are first
// met in; a row holds `runs` and the medians `median_total_duration_seconds`
// (of `wall_seconds`), `median_success_rate` (of `pass_rate`),
// `median_retry_count` (of `worker_retries`) and `median_tasks_per_second`
// (of `tasks_merged` / `wall_seconds`), each the mean of the two middle
// values for an even count and null when no run has the figure.
// `oracle_fixed` is the configuration named "fixed-c..." with the shortest
// median duration, taken among those whose every run merged every task when
// there are any (the first met among equals); `formal_comparison` is true
// when every configuration has at least three runs. A run without a
// configuration text fails with InvalidArgument.
Json benchmark_summary(const std::vector<Json>& runs);

// The modes of a full benchmark report, in the order its rows are written:
// a report is an object holding one run summary under each mode it ran.
inline constexpr const char* BENCHMARK_REPORT_MODES[] = {"serial", "fixed", "naive", "adaptive"};

// `document` is a benchmark_summary or a full report (one run per mode).
// The CSV has the columns configuration, runs, the four medians and
// oracle_fixed (true or false), one row per configuration; CRLF line ends, a
// missing figure an empty field. The HTML page draws the same table with
// the durations as bars, marks the oracle and says whether the comparison
// is formal; texts from data are HTML-escaped.
void write_benchmark_csv(const std::filesystem::path& path, const Json& document);
void write_benchmark_html(const std::filesystem::path& path, const Json& document,
                          const std::string& title = "Korvane benchmark");

}  // namespace korvane::reporting
