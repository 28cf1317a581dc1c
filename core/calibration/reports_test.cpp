#include "core/calibration/reports.hpp"

#include <gtest/gtest.h>

#include "core/support/files.hpp"

namespace korvane::calibration {
namespace {

AggregateRow row(int valid, std::optional<double> rate) {
  AggregateRow out;
  out.valid_requests = valid;
  out.requests_per_second = rate;
  out.input_tokens = 10;
  out.median_latency_seconds = 0.125;
  return out;
}

TEST(CalibrationReports, CsvQuotesOnlyWhatNeedsIt) {
  files::TemporaryDirectory dir;
  const PerModel per_model = {{"org/plain", {{1, row(2, 0.5)}, {4, row(4, 1.0 / 3.0)}}},
                              {"odd, \"quoted\"\nkey", {{2, row(1, std::nullopt)}}}};
  write_csv(dir.path() / "report.csv", per_model, {{8, row(8, 2.0)}});
  const std::string text = files::read_text(dir.path() / "report.csv");
  const std::string header =
      "model,concurrency,valid_requests,invalid_requests,median_wall_seconds,requests_per_second,input_tokens,"
      "output_tokens,input_tokens_per_second,generation_tokens_per_second,median_ttft_seconds,p95_ttft_seconds,"
      "median_latency_seconds,p95_latency_seconds,queued_request_observations\r\n";
  EXPECT_EQ(text, header +
                      "org/plain,1,2,0,,0.5,10,0,,,,,0.125,,0\r\n"
                      "org/plain,4,4,0,,0.3333333333333333,10,0,,,,,0.125,,0\r\n"
                      "\"odd, \"\"quoted\"\"\nkey\",2,1,0,,,10,0,,,,,0.125,,0\r\n"
                      "all models together,8,8,0,,2.0,10,0,,,,,0.125,,0\r\n");

  write_csv(dir.path() / "empty.csv", {{"m", {}}}, {});
  EXPECT_EQ(files::read_text(dir.path() / "empty.csv"), "");
}

TEST(CalibrationReports, HtmlChartEscapesAndHighlights) {
  files::TemporaryDirectory dir;
  const PerModel per_model = {{"<b>m&\"'</b>", {{1, row(1, 1.0)}, {2, row(2, 4.0)}}}};
  write_html(dir.path() / "a.html", per_model, {}, 2, "cal-<x>");
  const std::string page = files::read_text(dir.path() / "a.html");
  EXPECT_NE(page.find("<title>cal-&lt;x&gt;</title>"), std::string::npos);
  EXPECT_NE(page.find("<code>cal-&lt;x&gt;</code>"), std::string::npos);
  EXPECT_NE(page.find("<h2>&lt;b&gt;m&amp;&quot;&#x27;&lt;/b&gt;</h2>"), std::string::npos);
  EXPECT_EQ(page.find("<b>m"), std::string::npos);
  // Widths relative to the highest rate, with one decimal; without a
  // combined section the recommended level is marked in every section.
  EXPECT_NE(page.find("<div class=\"bar-line\"><span>C=1</span><div class=\"bar\" style=\"width:25.0%\"></div>"
                      "<span>1.000 req/s</span></div>"),
            std::string::npos);
  EXPECT_NE(page.find("<div class=\"bar-line recommended\"><span>C=2</span><div class=\"bar\" "
                      "style=\"width:100.0%\"></div><span>4.000 req/s</span></div>"),
            std::string::npos);
  EXPECT_NE(page.find("Measurements are specific to this machine, model set, load configuration, and workload."),
            std::string::npos);

  // With a combined section only its line is marked.
  write_html(dir.path() / "b.html", per_model, {{2, row(2, 8.0)}}, 2, "cal");
  const std::string both = files::read_text(dir.path() / "b.html");
  EXPECT_NE(both.find("<h2>All models together</h2>"), std::string::npos);
  std::size_t marked = 0;
  for (auto at = both.find("bar-line recommended"); at != std::string::npos;
       at = both.find("bar-line recommended", at + 1)) {
    ++marked;
  }
  EXPECT_EQ(marked, 1u);
  EXPECT_GT(both.find("bar-line recommended\"><span>C=2</span><div class=\"bar\" style=\"width:100.0%"),
            both.find("All models together"));
}

}  // namespace
}  // namespace korvane::calibration
