#include "core/records/telemetry.hpp"

#include "core/records/fields.hpp"
#include "core/support/record.hpp"

namespace korvane::records {

TelemetrySample TelemetrySample::from_json(const Json& value, const std::string& path) {
  record::Reader r(value, path, record::UnknownKeys::ignore);
  TelemetrySample s;
  s.timestamp = r.optional<std::string>("timestamp", s.timestamp);
  s.generating = r.optional<std::optional<bool>>("generating", std::nullopt);
  s.queued_predictions = r.optional<std::optional<int>>("queued_predictions", std::nullopt);
  s.tokens_per_second = r.optional<std::optional<double>>("tokens_per_second", std::nullopt);
  s.ttft_seconds = r.optional<std::optional<double>>("ttft_seconds", std::nullopt);
  s.source = fields::choice(r, "source", {"native", "lms_ps", "lms_log"});
  s.raw = fields::object(r, "raw", Json::object());
  r.finish();
  return s;
}

Json TelemetrySample::to_json() const {
  Json out = {{"timestamp", timestamp}};
  record::put(out, "generating", generating);
  record::put(out, "queued_predictions", queued_predictions);
  record::put(out, "tokens_per_second", tokens_per_second);
  record::put(out, "ttft_seconds", ttft_seconds);
  out["source"] = source;
  out["raw"] = raw;
  return out;
}

ControllerDecision ControllerDecision::from_json(const Json& value, const std::string& path) {
  record::Reader r(value, path, record::UnknownKeys::ignore);
  ControllerDecision d;
  d.timestamp = r.optional<std::string>("timestamp", d.timestamp);
  d.old_target = r.required<int>("old_target");
  d.new_target = r.required<int>("new_target");
  d.reason = r.required<std::string>("reason");
  d.signals = fields::required_object(r, "signals");
  r.finish();
  return d;
}

Json ControllerDecision::to_json() const {
  return Json{{"timestamp", timestamp},
              {"old_target", old_target},
              {"new_target", new_target},
              {"reason", reason},
              {"signals", signals}};
}

}  // namespace korvane::records
