#include "core/calibration/runner.hpp"

#include <chrono>

#include "core/calibration/aggregate.hpp"
#include "core/calibration/plan.hpp"
#include "core/calibration/reports.hpp"
#include "core/inference/backend.hpp"
#include "core/inference/gather.hpp"
#include "core/layout/layout.hpp"
#include "core/lmstudio/telemetry.hpp"
#include "core/reporting/report.hpp"
#include "core/support/errors.hpp"
#include "core/support/files.hpp"
#include "core/support/text.hpp"
#include "core/support/time.hpp"

namespace korvane::calibration {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kShortGeneration = "generation shorter than workload tolerance";

double seconds_between(Clock::time_point start, Clock::time_point end) {
  return std::chrono::duration<double>(end - start).count();
}

std::string joined_keys(const std::vector<CalibrationTarget>& targets, const char* separator) {
  std::vector<std::string> keys;
  for (const auto& target : targets) keys.push_back(target.key);
  return text::join(keys, separator);
}

}  // namespace

struct CalibrationRunner::Impl {
  fs::path root;
  config::Config config;
  inference::InferenceBackend& client;
  Progress progress;
  // The newest telemetry sample's queue length; the poller writes it and
  // the requests read it when they make their rows.
  std::optional<int> latest_queued;

  void report(const std::string& message) const {
    if (progress) progress(message);
  }

  Task<Sample> request(const Destination& destination, const Workload& workload, int sequence, int slot,
                       int concurrency, const std::string& phase, const std::string& group) {
    const std::string prompt =
        workload.prompt + "\nRun nonce: " + std::to_string(sequence) + "-" + std::to_string(slot);
    Sample sample;
    // An invalid first answer is asked again once, identically; only the
    // second attempt's row is kept, whatever it says.
    for (int attempt = 1; attempt <= 2; ++attempt) {
      const auto sent = Clock::now();
      const inference::ChatResponse response =
          co_await client.chat(destination.id, prompt, workload.max_output_tokens, 0.0);
      const double latency = seconds_between(sent, Clock::now());
      sample = Sample{};
      sample.timestamp = utc_now();
      sample.phase = phase;
      sample.group = group;
      sample.model = destination.owner;
      sample.destination = destination.id;
      sample.sequence = sequence;
      sample.slot = slot;
      sample.concurrency = concurrency;
      sample.workload = workload.name;
      sample.max_output_tokens = workload.max_output_tokens;
      sample.minimum_output_tokens = workload.minimum_output_tokens();
      sample.input_tokens = response.stats.input_tokens;
      sample.output_tokens = response.stats.total_output_tokens;
      sample.tokens_per_second = response.stats.tokens_per_second;
      sample.ttft_seconds = response.stats.time_to_first_token_seconds;
      sample.latency_seconds = latency;
      sample.valid = sample.output_tokens && *sample.output_tokens >= sample.minimum_output_tokens;
      sample.attempt = attempt;
      sample.queued_predictions = latest_queued;
      if (!sample.valid) sample.invalid_reason = kShortGeneration;
      if (sample.valid) break;
    }
    co_return sample;
  }

  // `concurrency` requests at once, request i to destination i modulo the
  // ring with workload (sequence + i) modulo 5; rows in slot order.
  Task<std::vector<Sample>> batch(const std::vector<Destination>& ring, int concurrency,
                                  const std::vector<Workload>& work, int sequence, const std::string& phase,
                                  const std::string& group) {
    std::vector<Task<Sample>> requests;
    requests.reserve(static_cast<std::size_t>(concurrency));
    for (int i = 0; i < concurrency; ++i) {
      const Destination& destination = ring[static_cast<std::size_t>(i) % ring.size()];
      const Workload& workload = work[static_cast<std::size_t>(sequence + i) % work.size()];
      requests.push_back(request(destination, workload, sequence, i, concurrency, phase, group));
    }
    const auto start = Clock::now();
    std::vector<Sample> rows = co_await inference::gather(std::move(requests));
    const double wall = seconds_between(start, Clock::now());
    for (Sample& row : rows) row.batch_wall_seconds = wall;
    co_return rows;
  }

  static void append_samples(const fs::path& path, const std::vector<Sample>& rows) {
    std::string lines;
    for (const Sample& row : rows) lines += json::journal_line(row.to_json()) + "\n";
    files::append_line(path, lines);
  }

  struct Measured {
    std::vector<Sample> model_rows;     // phase "model"
    std::vector<Sample> combined_rows;  // phase "combined"
  };

  Task<void> measure(const std::vector<CalibrationTarget>& targets, const std::vector<std::vector<int>>& orders,
                     const std::vector<int>& combined_order, const std::vector<Workload>& work,
                     const fs::path& samples, Measured& measured) {
    for (std::size_t t = 0; t < targets.size(); ++t) {
      const CalibrationTarget& target = targets[t];
      report("Warming up " + target.key + "…");
      co_await client.chat(target.destinations.front(), "Calibration warm-up. Reply with exactly: warm", 8, 0.0);
      std::vector<Destination> ring;
      for (const auto& id : target.destinations) ring.push_back(Destination{id, target.key});
      const std::vector<int>& order = orders[t];
      for (std::size_t sequence = 0; sequence < order.size(); ++sequence) {
        report(target.key + ": concurrency " + std::to_string(order[sequence]) + " (" +
               std::to_string(sequence + 1) + "/" + std::to_string(order.size()) + ")");
        auto rows = co_await batch(ring, order[sequence], work, static_cast<int>(sequence), "model", target.key);
        append_samples(samples, rows);
        measured.model_rows.insert(measured.model_rows.end(), rows.begin(), rows.end());
      }
    }
    if (targets.size() < 2) co_return;
    const std::vector<Destination> ring = combined_ring(targets);
    const std::string group = joined_keys(targets, " + ");
    for (std::size_t sequence = 0; sequence < combined_order.size(); ++sequence) {
      report("All models together: concurrency " + std::to_string(combined_order[sequence]) + " (" +
             std::to_string(sequence + 1) + "/" + std::to_string(combined_order.size()) + ")");
      auto rows = co_await batch(ring, combined_order[sequence], work, static_cast<int>(sequence), "combined", group);
      append_samples(samples, rows);
      measured.combined_rows.insert(measured.combined_rows.end(), rows.begin(), rows.end());
    }
  }

  // The phases, then the stop flag, whatever their outcome, so the poller
  // beside them ends within its next wait. The outcome is kept rather than
  // raised: raising would cancel the poller midway and hand the caller two
  // errors for one.
  Task<void> measure_then_stop(const std::vector<CalibrationTarget>& targets,
                               const std::vector<std::vector<int>>& orders, const std::vector<int>& combined_order,
                               const std::vector<Workload>& work, const fs::path& samples, Measured& measured,
                               bool& stop, std::exception_ptr& failure) {
    try {
      co_await measure(targets, orders, combined_order, work, samples, measured);
    } catch (...) {
      failure = std::current_exception();
    }
    stop = true;
  }

  // Telemetry until `stop`; a cancellation or a failure is kept, like the
  // phases' outcome.
  Task<void> poll(const fs::path& telemetry, const bool& stop, std::exception_ptr& failure) {
    try {
      co_await poll_telemetry(telemetry, stop);
    } catch (...) {
      failure = std::current_exception();
    }
  }

  Task<void> poll_telemetry(const fs::path& telemetry, const bool& stop) {
    const config::LMStudioConfig& settings = config.lmstudio;
    lmstudio::RuntimeTelemetrySampler sampler = lmstudio::runtime_sampler(settings);
    // A named callback: a closure built inside the co_await expression is
    // destroyed twice by this compiler.
    std::function<Task<void>(const records::TelemetrySample&)> record =
        [this, telemetry](const records::TelemetrySample& sample) -> Task<void> {
      latest_queued = sample.queued_predictions;
      files::append_line(telemetry, json::compact(sample.to_json()) + "\n");
      co_return;
    };
    co_await lmstudio::poll_ps(sampler, settings.telemetry_poll_seconds, std::move(record), stop);
  }
};

CalibrationRunner::CalibrationRunner(fs::path root, config::Config config, inference::InferenceBackend& client,
                                     Progress progress)
    : impl_(std::make_unique<Impl>(Impl{std::move(root), std::move(config), client, std::move(progress), {}})) {}

CalibrationRunner::~CalibrationRunner() = default;

Task<fs::path> CalibrationRunner::run(CalibrationOptions options) {
  using namespace asio::experimental::awaitable_operators;
  Impl& self = *impl_;
  const config::Config& config = self.config;

  const std::vector<inference::Model> models = co_await self.client.models();
  const auto fallback = config::traits(config.inference.backend).default_parallel;
  const std::vector<CalibrationTarget> targets =
      resolve_targets(models, config, [&] { return static_cast<int>(fallback); });

  const std::vector<int> levels = options.candidates.empty() ? config.calibration.concurrency : options.candidates;
  const int repetitions =
      options.repetitions && *options.repetitions > 0 ? *options.repetitions : config.calibration.repetitions;
  const int ceiling = options.max_agents && *options.max_agents > 0 ? *options.max_agents : config.worker.max_agents;
  const std::int64_t seed = config.calibration.seed;
  int fleet_capacity = 0;
  for (const auto& target : targets) fleet_capacity += target.capacity();
  const std::vector<int> combined_levels =
      targets.size() > 1 ? cap_candidates(levels, fleet_capacity, ceiling) : std::vector<int>{};

  const std::string id = "cal-" + utc_date() + "-" + text::random_hex(8);
  const fs::path folder = layout::calibrations_folder(self.root) / id;
  files::create_new_folder(folder, "calibration folder");

  std::vector<std::vector<int>> orders;
  Json manifest_models = Json::array();
  for (const auto& target : targets) {
    orders.push_back(interleaved_order(cap_candidates(levels, target.capacity(), ceiling), repetitions, seed));
    manifest_models.push_back(Json{{"key", target.key},
                                   {"instances", target.destinations.size()},
                                   {"parallel_limit", target.parallel_limit},
                                   {"capacity", target.capacity()},
                                   {"order", orders.back()}});
  }
  const std::vector<int> combined_order =
      targets.size() > 1 ? interleaved_order(combined_levels, repetitions, seed) : std::vector<int>{};

  Json manifest = Json::object();
  manifest["calibration_id"] = id;
  manifest["created_at"] = utc_now();
  manifest["seed"] = seed;
  manifest["quick"] = options.quick;
  manifest["repetitions"] = repetitions;
  manifest["max_agents"] = ceiling;
  manifest["fleet_capacity"] = fleet_capacity;
  manifest["models"] = manifest_models;
  manifest["combined_order"] = combined_order;
  manifest["model"] = targets.front().key;
  manifest["parallel_limit"] = targets.front().parallel_limit;
  manifest["warmup_included_in_samples"] = false;
  files::atomic_write(folder / "manifest.json", json::sorted_document(manifest, true));

  const std::vector<Workload> work = workloads(options.quick);
  const fs::path telemetry = folder / "telemetry.jsonl";
  const fs::path samples = folder / "samples.jsonl";
  files::append_line(telemetry, "");

  Impl::Measured measured;
  bool stop = false;
  std::exception_ptr measure_failure;
  std::exception_ptr poll_failure;
  co_await (self.measure_then_stop(targets, orders, combined_order, work, samples, measured, stop, measure_failure) &&
            self.poll(telemetry, stop, poll_failure));
  if (measure_failure) std::rethrow_exception(measure_failure);
  if (poll_failure) std::rethrow_exception(poll_failure);

  PerModel per_model;
  for (const auto& target : targets) {
    std::vector<Sample> own;
    for (const Sample& row : measured.model_rows) {
      if (row.group == target.key) own.push_back(row);
    }
    per_model.emplace_back(target.key, aggregate_samples(own));
  }
  const Aggregate combined = aggregate_samples(measured.combined_rows);

  const Aggregate* headline = nullptr;
  if (!combined.empty()) {
    headline = &combined;
  } else if (!per_model.empty()) {
    headline = &per_model.front().second;
  }
  const Recommendation figures = headline ? recommend(*headline) : Recommendation{};

  ProfileInputs inputs;
  for (const auto& target : targets) inputs.targets.push_back(target.describe());
  for (const auto& [key, aggregate] : per_model) inputs.per_model.push_back(aggregate);
  inputs.combined = combined;
  inputs.headline = figures;
  inputs.fleet_capacity = fleet_capacity;
  inputs.max_agents = ceiling;
  const Json profile = build_profile(inputs);

  Json document = manifest;
  document["aggregate"] = per_model.empty() ? Json::object() : aggregate_json(per_model.front().second);
  Json per_model_json = Json::object();
  for (const auto& [key, aggregate] : per_model) per_model_json[key] = aggregate_json(aggregate);
  document["per_model"] = per_model_json;
  document["combined"] = aggregate_json(combined);
  document["profile"] = profile;
  files::atomic_write(folder / "aggregate.json", json::sorted_document(document, true));
  files::atomic_write(layout::capacity_file(self.root), json::sorted_document(profile, true));
  write_csv(folder / "report.csv", per_model, combined);
  write_html(folder / "report.html", per_model, combined, figures.recommended, id);
  self.report("Calibration complete: " + folder.string());
  co_return folder;
}

}  // namespace korvane::calibration
