/*
 * Groups benchmark runs by configuration, reduces each group to medians, and writes the result as
 * a CSV table or an HTML page. benchmark_summary collects figures per group with add_run, turns
 * them into rows, and then lets oracle_of pick the winner from those rows, so the rows must be
 * complete first. Both writers pass their input through summary_of, which returns a summary
 * unchanged or builds one from a report, and then read it through rows_of. They build the whole
 * text in memory and write it last, so input rejected on the way writes nothing.
 */
#include "core/reporting/benchmark.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "core/support/errors.hpp"
#include "core/support/files.hpp"
#include "core/support/json.hpp"
#include "core/support/statistics.hpp"
#include "core/support/text.hpp"

namespace korvane::reporting {
namespace {

// The page text in write_benchmark_html spells this number out as "three", so a change here needs
// a change there.
constexpr int kFormalRuns = 3;
// The "-c" matters: "fixed-c3" can become the oracle, while the plain "fixed" mode of a full
// report cannot.
constexpr const char* kFixedPrefix = "fixed-c";

// The raw figures of one configuration. A run adds only the figures it has, so the vectors may
// differ in length and equal indexes need not belong to the same run; `runs` counts every run
// regardless.
struct Figures {
  std::vector<double> durations, success_rates, retries, tasks_per_second;
  int runs = 0;
  bool fully_passing = true;
};

// A figure that no run supplied becomes null rather than 0, which a reader could take for a
// measurement.
Json median_or_null(const std::vector<double>& values) {
  const std::optional<double> median = statistics::median(values);
  return median ? Json(*median) : Json(nullptr);
}

void add_run(Figures& figures, const Json& run) {
  ++figures.runs;
  const auto wall = json::get_number(run, "wall_seconds");
  const auto pass_rate = json::get_number(run, "pass_rate");
  const auto retries = json::get_number(run, "worker_retries");
  const auto merged = json::get_number(run, "tasks_merged");
  if (wall) figures.durations.push_back(*wall);
  if (pass_rate) figures.success_rates.push_back(*pass_rate);
  if (retries) figures.retries.push_back(*retries);
  // The rate is taken per run and its median later, which differs from dividing the medians: 24
  // tasks in 30 s and in 36 s give 0.8 and 0.667, so 0.733, not 24 / 33 = 0.727. A duration of
  // zero is kept above but yields no rate, as it cannot divide.
  if (wall && *wall > 0 && merged) figures.tasks_per_second.push_back(*merged / *wall);
  // A run without a pass rate counts as not passing, and one such run settles it for the whole
  // configuration. The median would hide it: 1.0, 1.0 and 0.5 have the median 1.0.
  figures.fully_passing = figures.fully_passing && pass_rate && *pass_rate >= 1.0;
}

// The fastest "fixed-c..." configuration, among the fully passing ones when
// any is; null when none has a duration.
Json oracle_of(const std::vector<std::pair<std::string, Figures>>& groups, const Json& rows) {
  const auto fixed = [](const std::string& name) { return name.starts_with(kFixedPrefix); };
  const bool any_passing = std::any_of(groups.begin(), groups.end(), [&](const auto& group) {
    return fixed(group.first) && group.second.fully_passing;
  });
  Json oracle = nullptr;
  std::optional<double> best;
  for (const auto& [name, figures] : groups) {
    if (!fixed(name) || (any_passing && !figures.fully_passing)) continue;
    // benchmark_summary has already made a row for each group. This lookup relies on that, because
    // a const object cannot add a missing key.
    const Json& duration = rows[name]["median_total_duration_seconds"];
    if (!duration.is_number()) continue;
    if (!best || duration.get<double>() < *best) {
      best = duration.get<double>();
      oracle = name;
    }
  }
  return oracle;
}

// The summary a writer draws: the document itself, or the summary of a full
// report's modes.
Json summary_of(const Json& document) {
  if (!document.is_object()) throw InvalidArgument("A benchmark summary or report must be a JSON object.");
  // Returned without checking its rows; the writers read each member with a fallback instead.
  if (document.contains("configurations")) return document;
  std::vector<Json> runs;
  for (const char* mode : BENCHMARK_REPORT_MODES) {
    const Json* run = json::get_object(document, mode);
    if (!run) continue;
    Json named = *run;
    // Replaces any name the run carries, so rows are named by mode and benchmark_summary does not
    // reject a run for lacking one. Absent modes are skipped, and other members of the report are
    // ignored.
    named["configuration"] = mode;
    runs.push_back(std::move(named));
  }
  return benchmark_summary(runs);
}

// Returns a reference into `summary`, which must outlive its use; a temporary argument would leave
// it dangling. Without a configurations object it refers to a static empty one, so callers can
// loop without a check.
const Json& rows_of(const Json& summary) {
  const Json* rows = json::get_object(summary, "configurations");
  static const Json none = Json::object();
  return rows ? *rows : none;
}

// dump() keeps the JSON form of the number, so a floating 1 is written as 1.0 and an integer 1 as
// 1.
std::string csv_number(const Json& value) { return value.is_number() ? value.dump() : ""; }

// `format` must take exactly one double, so even the integer run count is printed with "%.0f".
// snprintf cuts text that exceeds the buffer. `scale` turns a share into percent: 23 / 24 times
// 100 prints as 95.8 with "%.1f".
std::string formatted(const Json& value, const char* format, double scale = 1.0) {
  if (!value.is_number()) return "—";
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, value.get<double>() * scale);
  return buffer;
}

// Embedded in the page, so no separate style sheet is needed. The class names must match those
// written by write_benchmark_html; min-width keeps a very short bar visible.
constexpr const char* kStyle =
    "body{font:16px system-ui,-apple-system,\"Segoe UI\",Roboto,sans-serif;max-width:960px;margin:3rem auto;"
    "padding:0 1rem;color:#222}\n"
    "table{border-collapse:collapse;width:100%;margin:1.5rem 0}\n"
    "th,td{padding:.5rem .6rem;text-align:right;border-bottom:1px solid #ddd;white-space:nowrap}\n"
    "th:first-child,td:first-child{text-align:left}\n"
    "td.duration{width:40%}\n"
    ".bar-cell{display:grid;grid-template-columns:1fr 5.5rem;align-items:center;gap:.6rem}\n"
    ".bar{height:1.1rem;background:#69b3a2;min-width:2px}\n"
    "tr.oracle{background:#fff5cc}\n"
    ".mark{font-size:.75rem;background:#e0b400;color:#fff;border-radius:.3rem;padding:.1rem .4rem;margin-left:.5rem}\n"
    "code{color:#555}\n";

}  // namespace

Json benchmark_summary(const std::vector<Json>& runs) {
  // A vector rather than a map, so that the order of first appearance survives; each lookup is
  // linear in the number of configurations.
  std::vector<std::pair<std::string, Figures>> groups;
  for (const Json& run : runs) {
    const auto configuration = json::get_string(run, "configuration");
    if (!configuration || configuration->empty()) {
      throw InvalidArgument("Every benchmark run summary must name its configuration.");
    }
    auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == *configuration; });
    // The insertion may reallocate, so the iterator it returns replaces the old one.
    if (group == groups.end()) group = groups.insert(groups.end(), {*configuration, Figures{}});
    add_run(group->second, run);
  }
  Json rows = Json::object();
  // With no runs there is nothing to compare, so this starts false; otherwise one configuration
  // below kFormalRuns is enough to clear it.
  bool formal = !groups.empty();
  for (const auto& [name, figures] : groups) {
    rows[name] = Json{{"runs", figures.runs},
                      {"median_total_duration_seconds", median_or_null(figures.durations)},
                      {"median_success_rate", median_or_null(figures.success_rates)},
                      {"median_retry_count", median_or_null(figures.retries)},
                      {"median_tasks_per_second", median_or_null(figures.tasks_per_second)}};
    formal = formal && figures.runs >= kFormalRuns;
  }
  // Must run before `rows` is moved from in the next statement.
  Json oracle = oracle_of(groups, rows);
  return Json{{"configurations", std::move(rows)}, {"oracle_fixed", std::move(oracle)}, {"formal_comparison", formal}};
}

void write_benchmark_csv(const std::filesystem::path& path, const Json& document) {
  const Json summary = summary_of(document);
  // A missing member becomes null, which equals no name, so the last column is then false in each
  // row.
  const Json oracle = summary.value("oracle_fixed", Json());
  std::string out =
      "configuration,runs,median_total_duration_seconds,median_success_rate,median_retry_count,"
      "median_tasks_per_second,oracle_fixed\r\n";
  for (const auto& [name, row] : rows_of(summary).items()) {
    out += text::csv_field(name) + "," + csv_number(row.value("runs", Json())) + "," +
           csv_number(row.value("median_total_duration_seconds", Json())) + "," +
           csv_number(row.value("median_success_rate", Json())) + "," +
           csv_number(row.value("median_retry_count", Json())) + "," +
           csv_number(row.value("median_tasks_per_second", Json())) + "," + (oracle == name ? "true" : "false") +
           "\r\n";
  }
  files::atomic_write(path, out);
}

void write_benchmark_html(const std::filesystem::path& path, const Json& document, const std::string& title) {
  const Json summary = summary_of(document);
  const Json& rows = rows_of(summary);
  const Json oracle = summary.value("oracle_fixed", Json());
  // A first pass finds the longest duration, because each bar is scaled against it and rows are
  // written in one go.
  double slowest = 0;
  for (const auto& [name, row] : rows.items()) {
    const Json duration = row.value("median_total_duration_seconds", Json());
    if (duration.is_number()) slowest = std::max(slowest, duration.get<double>());
  }

  std::string out = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" +
                    text::html_escape(title) + "</title>\n<style>\n" + kStyle + "</style>\n</head>\n<body>\n";
  out += "<h1>Korvane benchmark</h1>\n<p><code>" + text::html_escape(title) + "</code></p>\n";
  out += "<p>Medians over each configuration's runs. The bars compare the total durations.</p>\n";
  out +=
      "<table>\n<thead><tr><th>Configuration</th><th>Runs</th><th>Total duration</th><th>Success rate</th>"
      "<th>Retries</th><th>Tasks per second</th></tr></thead>\n<tbody>\n";
  for (const auto& [name, row] : rows.items()) {
    const Json duration = row.value("median_total_duration_seconds", Json());
    // With 115 s as the slowest, 46 s gives 46 / 115 * 100 = 40.0. A missing duration, or a
    // slowest of 0, gives width 0 and avoids the division.
    const double width = duration.is_number() && slowest > 0 ? duration.get<double>() / slowest * 100.0 : 0.0;
    const bool marked = oracle == name;
    out += std::string("<tr") + (marked ? " class=\"oracle\"" : "") + "><td>" + text::html_escape(name) +
           (marked ? "<span class=\"mark\">oracle fixed</span>" : "") + "</td><td>" +
           formatted(row.value("runs", Json()), "%.0f") + "</td><td class=\"duration\"><div class=\"bar-cell\">" +
           "<div class=\"bar\" style=\"width:" + formatted(Json(width), "%.1f") + "%\"></div><span>" +
           formatted(duration, "%.1f s") + "</span></div></td><td>" +
           formatted(row.value("median_success_rate", Json()), "%.1f %%", 100.0) + "</td><td>" +
           formatted(row.value("median_retry_count", Json()), "%g") + "</td><td>" +
           formatted(row.value("median_tasks_per_second", Json()), "%.3f") + "</td></tr>\n";
  }
  out += "</tbody>\n</table>\n";
  if (oracle.is_string()) {
    out += "<p>Oracle fixed concurrency: <strong>" + text::html_escape(oracle.get<std::string>()) +
           "</strong>, the fastest fixed concurrency, preferring those that merged every task.</p>\n";
  } else {
    out += "<p>No fixed concurrency was measured, so there is no oracle to compare with.</p>\n";
  }
  out += summary.value("formal_comparison", false)
             ? "<p>Every configuration has at least three runs: a formal comparison.</p>\n"
             : "<p>Some configuration has fewer than three runs: the figures are indicative, not a formal "
               "comparison.</p>\n";
  out += "</body>\n</html>\n";
  files::atomic_write(path, out);
}

}  // namespace korvane::reporting
