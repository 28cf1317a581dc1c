#include "core/calibration/reports.hpp"

#include <algorithm>
#include <cstdio>

#include "core/support/files.hpp"
#include "core/support/text.hpp"

namespace korvane::calibration {
namespace {

constexpr const char* kCombinedName = "all models together";

std::string number_text(const Json& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

std::string fixed(double value, int decimals) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}

double rate_of(const AggregateRow& row) { return row.requests_per_second.value_or(0.0); }

constexpr const char* kStyle =
    "body{font:16px system-ui,-apple-system,\"Segoe UI\",Roboto,sans-serif;max-width:900px;margin:3rem auto;"
    "padding:0 1rem}\n"
    "h2{font-size:1rem;color:#333;margin:2rem 0 .5rem}\n"
    ".bar-line{display:grid;grid-template-columns:4rem 1fr 9rem;gap:1rem;align-items:center;margin:.7rem 0}\n"
    ".bar{height:1.6rem;background:#69b3a2;min-width:2px}\n"
    ".bar-line.recommended{background:#fff5cc;padding:.4rem}\n"
    "code{color:#555}\n";

}  // namespace

void write_csv(const std::filesystem::path& path, const PerModel& per_model, const Aggregate& combined) {
  std::vector<std::pair<std::string, const Aggregate*>> sections;
  for (const auto& [key, aggregate] : per_model) sections.emplace_back(key, &aggregate);
  sections.emplace_back(kCombinedName, &combined);

  std::string out;
  bool header = false;
  for (const auto& [name, aggregate] : sections) {
    for (const auto& [level, row] : *aggregate) {
      const Json fields = row.to_json();
      if (!header) {
        out += "model,concurrency";
        for (const auto& [key, value] : fields.items()) out += "," + text::csv_field(key);
        out += "\r\n";
        header = true;
      }
      out += text::csv_field(name) + "," + std::to_string(level);
      for (const auto& [key, value] : fields.items()) out += "," + text::csv_field(number_text(value));
      out += "\r\n";
    }
  }
  files::atomic_write(path, out);
}

void write_html(const std::filesystem::path& path, const PerModel& per_model, const Aggregate& combined,
                int recommended, const std::string& title) {
  struct Section {
    std::string heading;
    const Aggregate* rows;
    bool highlights;
  };
  std::vector<Section> sections;
  for (const auto& [key, aggregate] : per_model) sections.push_back({key, &aggregate, combined.empty()});
  if (!combined.empty()) sections.push_back({"All models together", &combined, true});

  double maximum = 0;
  bool any_row = false;
  for (const Section& section : sections) {
    for (const auto& [level, row] : *section.rows) {
      maximum = std::max(maximum, rate_of(row));
      any_row = true;
    }
  }
  if (!any_row) maximum = 1.0;

  std::string out = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" +
                    text::html_escape(title) + "</title>\n<style>\n" + kStyle + "</style>\n</head>\n<body>\n";
  out += "<h1>Korvane calibration</h1>\n<p><code>" + text::html_escape(title) + "</code></p>\n";
  out +=
      "<p>Throughput by concurrency, per model and with every model generating at once.<br>The recommended starting "
      "concurrency is highlighted.</p>\n";
  for (const Section& section : sections) {
    out += "<h2>" + text::html_escape(section.heading) + "</h2>\n";
    for (const auto& [level, row] : *section.rows) {
      const double rate = rate_of(row);
      const double width = maximum > 0 ? rate / maximum * 100.0 : 0.0;
      const bool marked = section.highlights && level == recommended;
      out += std::string("<div class=\"bar-line") + (marked ? " recommended" : "") + "\"><span>C=" +
             std::to_string(level) + "</span><div class=\"bar\" style=\"width:" + fixed(width, 1) +
             "%\"></div><span>" + fixed(rate, 3) + " req/s</span></div>\n";
    }
  }
  out += "<p>Measurements are specific to this machine, model set, load configuration, and workload.</p>\n";
  out += "</body>\n</html>\n";
  files::atomic_write(path, out);
}

}  // namespace korvane::calibration
