#include "core/lmstudio/telemetry.hpp"

#include <array>
#include <span>
#include <string_view>

#include "core/config/config.hpp"
#include "core/lmstudio/client.hpp"
#include "core/support/errors.hpp"
#include "core/support/text.hpp"
#include "core/support/tools.hpp"

namespace korvane::lmstudio {
namespace {

using Names = std::span<const std::string_view>;

constexpr std::array<std::string_view, 8> kDocumentQueue = {"queued", "queue_length", "queuedrequests", "queued_requests",
                                  "queuedpredictions", "pendingpredictions", "queued_predictions",
                                  "pending_predictions"};
constexpr std::array<std::string_view, 5> kDocumentGenerating = {"generating", "isgenerating", "is_generating", "generationactive",
                                       "generation_active"};
constexpr std::array<std::string_view, 5> kInstanceQueue = {"queued", "queuedrequests", "queued_requests", "queuedpredictions",
                                  "queued_predictions"};
constexpr std::array<std::string_view, 3> kInstanceGenerating = {"generating", "isgenerating", "is_generating"};
constexpr std::array<std::string_view, 2> kStatus = {"status", "state"};
constexpr std::array<std::string_view, 4> kIdentifierKeys = {"identifier", "instance_id", "instanceId", "id"};

enum class Wanted { integer, boolean, string };

std::string normalize(std::string key) {
  key = text::lower_ascii(key);
  for (char& c : key) {
    if (c == '-' || c == ' ') c = '_';
  }
  return key;
}

bool has_type(const Json& value, Wanted wanted) {
  switch (wanted) {
    case Wanted::integer: return value.is_number_integer();
    case Wanted::boolean: return value.is_boolean();
    case Wanted::string: return value.is_string();
  }
  return false;
}

bool contains(Names names, const std::string& key) {
  for (auto name : names) {
    if (name == key) return true;
  }
  return false;
}

// Depth first in document order: each member's key, then its value's members.
const Json* first(const Json& value, Names names, Wanted wanted) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (contains(names, normalize(it.key())) && has_type(it.value(), wanted)) return &it.value();
      if (const Json* found = first(it.value(), names, wanted)) return found;
    }
  } else if (value.is_array()) {
    for (const auto& item : value) {
      if (const Json* found = first(item, names, wanted)) return found;
    }
  }
  return nullptr;
}

std::optional<bool> status_rule(const Json& document) {
  const Json* status = first(document, kStatus, Wanted::string);
  if (!status) return std::nullopt;
  const std::string text = text::lower_ascii(status->get<std::string>());
  if (text.empty()) return std::nullopt;
  return text == "busy" || text == "generating" || text == "processing";
}

std::optional<int> integer_of(const Json* value) {
  if (!value) return std::nullopt;
  return value->get<int>();
}

records::TelemetrySample sample_of(const Json& document, std::string source) {
  records::TelemetrySample sample;
  sample.source = std::move(source);
  sample.queued_predictions = integer_of(first(document, kDocumentQueue, Wanted::integer));
  if (const Json* flag = first(document, kDocumentGenerating, Wanted::boolean)) {
    sample.generating = flag->get<bool>();
  } else {
    sample.generating = status_rule(document);
  }
  sample.raw = document;
  return sample;
}

void visit_instances(const Json& value, std::map<std::string, InstancePressure>& out) {
  if (value.is_array()) {
    for (const auto& item : value) visit_instances(item, out);
    return;
  }
  if (!value.is_object()) return;
  std::string identifier;
  for (auto key : kIdentifierKeys) {
    if (auto id = json::get_string(value, key)) {
      identifier = *id;
      break;
    }
  }
  if (!identifier.empty()) {
    InstancePressure pressure;
    pressure.queued_requests = integer_of(first(value, kInstanceQueue, Wanted::integer));
    if (const Json* flag = first(value, kInstanceGenerating, Wanted::boolean)) {
      pressure.generation_status = flag->get<bool>();
    } else {
      pressure.generation_status = status_rule(value);
    }
    out[identifier] = pressure;
  }
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (it.value().is_object() || it.value().is_array()) visit_instances(it.value(), out);
  }
}

}  // namespace

records::TelemetrySample parse_ps_json(const std::string& text) {
  const auto document = json::try_parse(text);
  // The tool prints its loaded instances as a JSON array; read it as the
  // object {"models": [...]} so that the same name search applies.
  if (document && document->is_array()) return sample_of(Json{{"models", *document}}, "lms_ps");
  if (!document || !document->is_object()) throw InvalidArgument("lms ps did not print JSON.");
  return sample_of(*document, "lms_ps");
}

std::map<std::string, InstancePressure> parse_instance_pressure(const Json& value) {
  std::map<std::string, InstancePressure> out;
  visit_instances(value, out);
  return out;
}

Task<std::optional<records::TelemetrySample>> sample_ps(const std::string& executable, double timeout_seconds) {
  tools::CommandResult result;
  try {
    std::vector<std::string> command = {executable, "ps", "--json"};
    result = co_await tools::run_command(std::move(command), timeout_seconds);
  } catch (const Error&) {
    co_return std::nullopt;  // the tool cannot be started
  }
  if (result.returncode != 0) co_return std::nullopt;
  try {
    co_return parse_ps_json(result.stdout_text);
  } catch (const InvalidArgument&) {
    co_return std::nullopt;
  }
}

records::TelemetrySample sample_from_models(const Json& models) {
  return sample_of(Json{{"models", models.is_array() ? models : Json::array()}}, "native");
}

NativeModelList rest_model_list(std::string base_url, std::optional<std::string> token, double timeout_seconds) {
  return [base_url = std::move(base_url), token = std::move(token), timeout_seconds]() -> Task<std::optional<Json>> {
    try {
      LMStudioClient client(base_url, token, timeout_seconds);
      const auto listed = co_await client.models();
      co_await client.close();
      Json out = Json::array();
      for (const auto& model : listed) out.push_back(model.to_json());
      co_return out;
    } catch (const std::exception&) {
      rethrow_cancellation();
    }
    co_return std::nullopt;
  };
}

RuntimeTelemetrySampler::RuntimeTelemetrySampler(std::string executable, NativeModelList native_models,
                                                 double native_poll_seconds)
    : executable_(std::move(executable)),
      native_models_(std::move(native_models)),
      native_poll_seconds_(native_poll_seconds) {}

RuntimeTelemetrySampler runtime_sampler(const config::LMStudioConfig& settings) {
  return RuntimeTelemetrySampler(settings.lms_executable, rest_model_list(settings.base_url, settings.api_token));
}

Task<std::optional<records::TelemetrySample>> RuntimeTelemetrySampler::sample() {
  if (cli_available_ != false) {
    if (auto sample = co_await sample_ps(executable_)) {
      cli_available_ = true;
      co_return sample;
    }
    cli_available_ = false;
  }
  const auto now = async::Clock::now();
  if (last_native_ && now - *last_native_ < std::chrono::duration<double>(native_poll_seconds_)) {
    co_return std::nullopt;
  }
  last_native_ = now;
  if (!native_models_) co_return std::nullopt;
  auto models = co_await native_models_();
  if (!models) co_return std::nullopt;
  co_return sample_from_models(*models);
}

Task<void> poll_ps(RuntimeTelemetrySampler& sampler, double interval_seconds,
                   std::function<Task<void>(const records::TelemetrySample&)> callback, const bool& stop) {
  const auto interval =
      std::chrono::duration_cast<async::Clock::duration>(std::chrono::duration<double>(interval_seconds));
  while (!stop) {
    if (auto sample = co_await sampler.sample()) co_await callback(*sample);
    // Look at the stop flag at least every 50 ms while waiting.
    const auto until = async::Clock::now() + interval;
    while (!stop && async::Clock::now() < until) {
      co_await async::sleep_for(std::min<async::Clock::duration>(until - async::Clock::now(),
                                                                   std::chrono::milliseconds(50)));
    }
  }
}

}  // namespace korvane::lmstudio
