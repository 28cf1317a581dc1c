#pragma once
// The two human-readable documents of a calibration folder: report.csv (the
// aggregate rows as a table) and report.html (a standalone throughput
// chart).

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/calibration/aggregate.hpp"

namespace korvane::calibration {

// Each measured model's aggregate, in target order.
using PerModel = std::vector<std::pair<std::string, Aggregate>>;

// One row per level: each model's (column `model` = its key), then the
// combined phase's ("all models together"). CRLF line ends; a field is
// quoted only when it holds a comma, a quote or a line break; a missing
// figure is an empty field. No rows: an empty file.
void write_csv(const std::filesystem::path& path, const PerModel& per_model, const Aggregate& combined);

// A bar per level and section, widths relative to the highest rate; the
// recommended level is highlighted in the combined section, or in every
// section when there is none. Texts from data are HTML-escaped.
void write_html(const std::filesystem::path& path, const PerModel& per_model, const Aggregate& combined,
                int recommended, const std::string& title);

}  // namespace korvane::calibration
