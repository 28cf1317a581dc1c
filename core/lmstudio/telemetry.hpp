#pragma once
// LM Studio's load, as samples: `lms ps --json` polled (queue and generation
// state, overall and per instance), with the native model list as fallback.
// The readers look for fields by name anywhere in a document, ignoring key
// case and treating "-" and " " like "_", so they depend on no one shape of
// the tool's output.

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "core/records/telemetry.hpp"
#include "core/support/async.hpp"
#include "core/support/json_fwd.hpp"

namespace korvane::config {
struct LMStudioConfig;
}

namespace korvane::lmstudio {

// A sample with source "lms_ps" from the tool's object, or from its array of
// loaded instances; InvalidArgument for anything else.
records::TelemetrySample parse_ps_json(const std::string& text);

struct InstancePressure {
  std::optional<int> queued_requests;
  std::optional<bool> generation_status;
  bool operator==(const InstancePressure&) const = default;
};
// Instance identifier to its pressure, from any parsed JSON value.
std::map<std::string, InstancePressure> parse_instance_pressure(const Json& value);

// One `lms ps --json` reading, or nullopt when the tool cannot be started,
// fails, runs out of time or prints something else.
Task<std::optional<records::TelemetrySample>> sample_ps(const std::string& executable = "lms",
                                                       double timeout_seconds = 2.0);

// A sample with source "native" from the REST model list's models, each in
// its JSON form.
records::TelemetrySample sample_from_models(const Json& models);

// Reads the REST model list (with a short time limit); nullopt on any error.
using NativeModelList = std::function<Task<std::optional<Json>>()>;

// The REST model list of the LM Studio server at `base_url` (a client of
// its own with `timeout_seconds`, closed every time), each model in its JSON
// form; nullopt on any error but a cancellation.
NativeModelList rest_model_list(std::string base_url, std::optional<std::string> token, double timeout_seconds = 2.0);

// One run's telemetry source: `lms ps` while it works; after its first
// failure never again, and the native model list at most once per
// `native_poll_seconds` instead.
class RuntimeTelemetrySampler {
 public:
  RuntimeTelemetrySampler(std::string executable, NativeModelList native_models, double native_poll_seconds = 10.0);
  Task<std::optional<records::TelemetrySample>> sample();
  std::optional<bool> cli_available() const { return cli_available_; }

 private:
  std::string executable_;
  NativeModelList native_models_;
  double native_poll_seconds_;
  std::optional<bool> cli_available_;
  std::optional<async::Clock::time_point> last_native_;
};

// The sampler a run or a calibration keeps for LM Studio's section: its
// `lms`, and its server's model list through a short-lived client with the
// default 2 s limit, so that a server gone quiet holds up a turn of the run's
// loop no longer than that.
RuntimeTelemetrySampler runtime_sampler(const config::LMStudioConfig& settings);

// Samples until `stop` becomes true: the first at once, then one per
// `interval_seconds`, each handed to `callback`.
Task<void> poll_ps(RuntimeTelemetrySampler& sampler, double interval_seconds,
                   std::function<Task<void>(const records::TelemetrySample&)> callback, const bool& stop);

}  // namespace korvane::lmstudio
