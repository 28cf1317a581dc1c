/*
 * Checks the summary against hand-computed medians, and the two documents against exact text. The
 * helpers build input runs and expected rows; summaries are compared as serialized JSON, and
 * documents are written to a temporary folder and read back. The CSV is compared as a whole, while
 * the HTML page is searched for the fragments that matter, so its other markup can change freely.
 */
#include "core/reporting/benchmark.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "core/support/errors.hpp"
#include "core/support/files.hpp"
#include "core/support/json.hpp"

namespace korvane::reporting {
namespace {

// A run summary as summary.json holds it, with its configuration.
Json run(const std::string& configuration, Json wall, double pass_rate, int retries = 0, int tasks = 24) {
  // Rounding matters because the product may fall just beside a whole number: 23.0 / 24 * 24 must
  // give 23, and a plain cast could cut it to 22.
  const int merged = static_cast<int>(std::lround(pass_rate * tasks));
  return Json{{"configuration", configuration}, {"wall_seconds", wall},        {"tasks_total", tasks},
              {"tasks_merged", merged},         {"pass_rate", pass_rate},    {"worker_retries", retries}};
}

// The medians are passed as doubles such as 2.0, not 2, because the comparison is made on dumped
// text, where the two differ.
Json row(int runs, Json duration, Json success, Json retries, Json tasks_per_second) {
  return Json{{"runs", runs},
              {"median_total_duration_seconds", duration},
              {"median_success_rate", success},
              {"median_retry_count", retries},
              {"median_tasks_per_second", tasks_per_second}};
}

// The expected rates are medians of per-run rates. For "adaptive" in the first case the runs merge
// 24, 12 and 24 tasks in 40, 60 and 48 s, which gives 0.6, 0.2 and 0.5, so the median is 0.5. In
// the third case "fixed-c4" has a median success rate of 1.0 and the shorter duration, yet loses
// to "fixed-c2" because one of its runs reached only 0.5.
TEST(BenchmarkSummary, MediansOraclesAndFormality) {
  const struct {
    const char* name;
    std::vector<Json> runs;
    Json configurations;
    Json oracle;
    bool formal;
  } cases[] = {
      {"medians of an odd and an even count, in the order first met",
       {run("adaptive", 40.0, 1.0, 1), run("fixed-c3", 30.0, 1.0), run("adaptive", 60.0, 0.5, 3),
        run("adaptive", 48.0, 1.0, 2), run("fixed-c3", 36.0, 1.0, 1)},
       {{"adaptive", row(3, 48.0, 1.0, 2.0, 0.5)}, {"fixed-c3", row(2, 33.0, 1.0, 0.5, (0.8 + 24.0 / 36.0) / 2)}},
       "fixed-c3",
       false},
      {"the fastest fixed concurrency that merged everything, not a faster one that did not",
       {run("fixed-c8", 20.0, 0.75), run("fixed-c3", 30.0, 1.0), run("fixed-c2", 45.0, 1.0), run("naive", 10.0, 1.0)},
       {{"fixed-c8", row(1, 20.0, 0.75, 0.0, 0.9)},
        {"fixed-c3", row(1, 30.0, 1.0, 0.0, 0.8)},
        {"fixed-c2", row(1, 45.0, 1.0, 0.0, 24.0 / 45.0)},
        {"naive", row(1, 10.0, 1.0, 0.0, 2.4)}},
       "fixed-c3",
       false},
      {"one failed run of three costs the configuration its full pass",
       {run("fixed-c4", 20.0, 1.0), run("fixed-c4", 22.0, 1.0), run("fixed-c4", 21.0, 0.5), run("fixed-c2", 40.0, 1.0),
        run("fixed-c2", 41.0, 1.0), run("fixed-c2", 42.0, 1.0)},
       {{"fixed-c4", row(3, 21.0, 1.0, 0.0, 24.0 / 22.0)}, {"fixed-c2", row(3, 41.0, 1.0, 0.0, 24.0 / 41.0)}},
       "fixed-c2",
       true},
      {"when no fixed concurrency merged everything, the fastest of them",
       {run("fixed-c1", 90.0, 0.5), run("fixed-c4", 50.0, 0.25), run("adaptive", 40.0, 1.0)},
       {{"fixed-c1", row(1, 90.0, 0.5, 0.0, 12.0 / 90.0)},
        {"fixed-c4", row(1, 50.0, 0.25, 0.0, 0.12)},
        {"adaptive", row(1, 40.0, 1.0, 0.0, 0.6)}},
       "fixed-c4",
       false},
      {"a run without a duration gives no duration and no rate; only fixed-c names are fixed",
       {run("fixed", 30.0, 1.0), run("fixed-c2", nullptr, 1.0), run("fixed-c2", nullptr, 1.0),
        run("fixed-c2", nullptr, 1.0), run("fixed", 31.0, 1.0), run("fixed", 32.0, 1.0)},
       {{"fixed", row(3, 31.0, 1.0, 0.0, 24.0 / 31.0)}, {"fixed-c2", row(3, nullptr, 1.0, 0.0, nullptr)}},
       nullptr,
       true},
      {"no runs", {}, Json::object(), nullptr, false},
  };
  for (const auto& c : cases) {
    // Names the failing case in the output, since all cases share the same assertion.
    SCOPED_TRACE(c.name);
    const Json summary = benchmark_summary(c.runs);
    const Json expected = {{"configurations", c.configurations}, {"oracle_fixed", c.oracle}, {"formal_comparison", c.formal}};
    // Comparing dumps is stricter than comparing values: 2 and 2.0 are equal as JSON numbers but
    // not as text. On failure both documents are printed in full.
    EXPECT_EQ(summary.dump(), expected.dump());
  }

  // The bad run comes second, after a valid one, so the check must cover later runs too. A name
  // that is a number is refused like a missing one.
  for (const Json& nameless : {Json{{"wall_seconds", 1.0}}, Json{{"configuration", ""}}, Json{{"configuration", 3}}}) {
    EXPECT_THROW(benchmark_summary({run("naive", 1.0, 1.0), nameless}), InvalidArgument) << nameless.dump();
  }
}

// Runs a writer and returns the text it produced. Each test gets its own fixture and so its own
// folder; within a test, a later call writes to the same path again.
class BenchmarkDocuments : public ::testing::Test {
 protected:
  std::string written(void (*writer)(const std::filesystem::path&, const Json&), const Json& document) {
    const std::filesystem::path path = dir_.path() / "out";
    writer(path, document);
    return files::read_text(path);
  }
  // Default arguments are not part of a function's type, so write_benchmark_html does not fit the
  // two-parameter pointer of `written` directly. This wrapper makes it fit and supplies a title
  // with characters that need escaping.
  static void html(const std::filesystem::path& path, const Json& document) {
    write_benchmark_html(path, document, "admission <plateau> & co");
  }
  files::TemporaryDirectory dir_;
};

TEST_F(BenchmarkDocuments, TheCsvTableOfASummaryAndOfAFullReport) {
  // Covers a plain row, the oracle, a row with a missing duration and therefore no rate, and a
  // name whose comma and quotes force CSV quoting with the inner quotes doubled.
  const Json summary = benchmark_summary(
      {run("adaptive", 40.5, 1.0, 1), run("fixed-c3", 30.0, 1.0), run("fixed-c8", nullptr, 0.5), run("a,\"b\"", 8.0, 1.0)});
  // The rate 24 / 40.5 has no short decimal form, so its expected text comes from the same dump()
  // that the writer uses.
  EXPECT_EQ(written(write_benchmark_csv, summary),
            "configuration,runs,median_total_duration_seconds,median_success_rate,median_retry_count,"
            "median_tasks_per_second,oracle_fixed\r\n"
            "adaptive,1,40.5,1.0,1.0," + Json(24 / 40.5).dump() + ",false\r\n"
            "fixed-c3,1,30.0,1.0,0.0,0.8,true\r\n"
            "fixed-c8,1,,0.5,0.0,,false\r\n"
            "\"a,\"\"b\"\"\",1,8.0,1.0,0.0,3.0,false\r\n");

  // A full report: one run per mode, written in the modes' order; a report
  // has no fixed-c configuration, so no oracle.
  const Json report = {{"adaptive", run("", 40.0, 1.0)},
                       {"machine", {{"cores", 8}}},
                       {"serial", run("", 96.0, 1.0)},
                       {"fixed", run("", 32.0, 1.0)}};
  // "machine" is an object but not a mode, so it must not show up as a row. The rates follow from
  // 24 tasks: 24 / 96 = 0.25, 24 / 32 = 0.75 and 24 / 40 = 0.6.
  EXPECT_EQ(written(write_benchmark_csv, report),
            "configuration,runs,median_total_duration_seconds,median_success_rate,median_retry_count,"
            "median_tasks_per_second,oracle_fixed\r\n"
            "serial,1,96.0,1.0,0.0,0.25,false\r\n"
            "fixed,1,32.0,1.0,0.0,0.75,false\r\n"
            "adaptive,1,40.0,1.0,0.0,0.6,false\r\n");
  // An array is neither a summary nor a report, and is refused before anything is written.
  EXPECT_THROW(written(write_benchmark_csv, Json::array()), InvalidArgument);
}

TEST_F(BenchmarkDocuments, TheStandalonePageMarksTheOracleAndSaysWhetherTheComparisonIsFormal) {
  // Three runs each make the comparison formal. The median durations are 52, 46 and 115 s, so the
  // bar of "fixed-c3" is 46 / 115 = 40.0 % wide and that of "<naive>" is full width.
  std::vector<Json> runs;
  for (double wall : {50.0, 52.0, 54.0}) runs.push_back(run("adaptive", wall, 1.0));
  for (double wall : {40.0, 46.0, 47.0}) runs.push_back(run("fixed-c3", wall, 1.0));
  for (double wall : {100.0, 115.0, 120.0}) runs.push_back(run("<naive>", wall, 23.0 / 24, 2));
  const std::string page = written(html, benchmark_summary(runs));
  for (const char* part : {
           "<!DOCTYPE html>",
           "<title>admission &lt;plateau&gt; &amp; co</title>",
           "<tr class=\"oracle\"><td>fixed-c3<span class=\"mark\">oracle fixed</span></td><td>3</td>",
           // The slowest configuration's bar is the full width.
           "<td>&lt;naive&gt;</td><td>3</td><td class=\"duration\"><div class=\"bar-cell\"><div class=\"bar\" "
           "style=\"width:100.0%\"></div><span>115.0 s</span>",
           "<td>95.8 %</td><td>2</td>",
           "style=\"width:40.0%\"></div><span>46.0 s</span>",
           "Oracle fixed concurrency: <strong>fixed-c3</strong>",
           "Every configuration has at least three runs: a formal comparison.",
       }) {
    EXPECT_NE(page.find(part), std::string::npos) << part << "\n" << page;
  }
  // The page must stand alone, so it may not contain scripts or linked resources.
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find("<link"), std::string::npos);

  // One run per configuration and no fixed-c name turn both closing sentences to their other
  // wording. "naive" has no duration, so it gets a bar of width 0.0 % and a dash instead of a
  // time.
  const std::string informal = written(html, benchmark_summary({run("adaptive", 10.0, 1.0), run("naive", nullptr, 0.0)}));
  for (const char* part : {"No fixed concurrency was measured", "the figures are indicative, not a formal comparison",
                           "<td>naive</td><td>1</td><td class=\"duration\"><div class=\"bar-cell\"><div class=\"bar\" "
                           "style=\"width:0.0%\"></div><span>—</span>"}) {
    EXPECT_NE(informal.find(part), std::string::npos) << part << "\n" << informal;
  }
}

}  // namespace
}  // namespace korvane::reporting
