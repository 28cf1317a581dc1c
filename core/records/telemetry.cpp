#include "core/records/telemetry.hpp"

#include "core/support/record.hpp"

namespace korvane::records {
namespace {

const std::initializer_list<std::string_view> kSampleSources = {"native", "lms_ps", "lms_log"};

// The fields of each record in their stored order.
const auto telemetry_sample_fields = [](auto& io, auto& s) {
  io("timestamp", s.timestamp);
  io("generating", s.generating);
  io("queued_predictions", s.queued_predictions);
  io("tokens_per_second", s.tokens_per_second);
  io("ttft_seconds", s.ttft_seconds);
  io.required("source", s.source, record::one_of(kSampleSources));
  io("raw", s.raw, record::json_object);
};

const auto controller_decision_fields = [](auto& io, auto& d) {
  io("timestamp", d.timestamp);
  io.required("old_target", d.old_target);
  io.required("new_target", d.new_target);
  io.required("reason", d.reason);
  io.required("signals", d.signals, record::json_object);
};

}  // namespace

TelemetrySample TelemetrySample::from_json(const Json& value, const std::string& path) {
  return record::read<TelemetrySample>(value, path, record::UnknownKeys::ignore, telemetry_sample_fields);
}

Json TelemetrySample::to_json() const { return record::write(*this, telemetry_sample_fields); }

ControllerDecision ControllerDecision::from_json(const Json& value, const std::string& path) {
  return record::read<ControllerDecision>(value, path, record::UnknownKeys::ignore, controller_decision_fields);
}

Json ControllerDecision::to_json() const { return record::write(*this, controller_decision_fields); }

}  // namespace korvane::records
