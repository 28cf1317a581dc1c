#pragma once
// Observations of inference pressure and changes of an admission target:
// the lines of the telemetry and controller journals.

#include <optional>
#include <string>

#include "core/support/json.hpp"
#include "core/support/time.hpp"

namespace korvane::records {

struct TelemetrySample {
  std::string timestamp = utc_now();
  std::optional<bool> generating{};
  std::optional<int> queued_predictions{};
  std::optional<double> tokens_per_second{};
  std::optional<double> ttft_seconds{};  // time to first token
  std::string source{};                  // "native", "lms_ps" or "lms_log"
  Json raw = Json::object();             // the data the sample was read from

  static TelemetrySample from_json(const Json& value, const std::string& path = "TelemetrySample");
  Json to_json() const;
  bool operator==(const TelemetrySample&) const = default;
};

struct ControllerDecision {
  std::string timestamp = utc_now();
  int old_target = 0;
  int new_target = 0;
  std::string reason{};
  Json signals = Json::object();  // the observations behind the change; keys are the producer's

  static ControllerDecision from_json(const Json& value, const std::string& path = "ControllerDecision");
  Json to_json() const;
  bool operator==(const ControllerDecision&) const = default;
};

}  // namespace korvane::records
