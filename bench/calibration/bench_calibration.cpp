// bench_calibration: a quick capacity calibration against the fake LM
// Studio server, whose capacity model serves `kKnee` requests at once per
// instance and queues the rest, each answer `kTokens` long.
//
// Printed: the core's own time per measured request (the latency it
// records minus the time the fake spent serving that request, queueing
// included) beside the fake's service time; and, per level, the aggregate
// throughput the calibration measured beside the rate the capacity model
// defines: c / (ceil(c / knee) * (ttft + (tokens - 1) / stream rate)).
// Aims: overhead under 1 % of the service time, throughput within 3 % of
// the model at every level. Nothing is asserted.

#include <cmath>
#include <cstdio>

#include "core/calibration/runner.hpp"
#include "core/lmstudio/client.hpp"
#include "core/support/files.hpp"
#include "core/support/text.hpp"
#include "tests/calibration/calibration_fixture.hpp"

namespace {

using namespace korvane;
using fakes::Json;
namespace fs = std::filesystem;

constexpr int kKnee = 4;
constexpr int kTokens = 48;
constexpr double kStream = 400.0;  // tokens per second of one answer
constexpr double kTtft = 0.02;

Task<fs::path> calibrate(fs::path root, config::Config config) {
  lmstudio::LMStudioClient client(config.lmstudio.base_url, std::nullopt, 60.0);
  calibration::CalibrationRunner runner(root, config, client);
  calibration::CalibrationOptions options;
  options.quick = true;
  options.candidates = {1, 2, 4, 8, 16};
  options.repetitions = 2;
  options.max_agents = 16;
  co_return co_await runner.run(options);
}

double model_rate(int level) {
  const double answer = kTtft + (kTokens - 1) / kStream;
  const double waves = std::ceil(static_cast<double>(level) / kKnee);
  return level / (waves * answer);
}

}  // namespace

int main() {
  calibration::fixture::CalibrationSite site(calibration::fixture::knee_script(kKnee, kTokens, kStream, kTtft));
  const fs::path folder = async::run_blocking(calibrate(site.root(), site.config()));

  double latency = 0;
  int requests = 0;
  for (const auto& line : text::split(files::read_text(folder / "samples.jsonl"), '\n')) {
    if (line.empty()) continue;
    latency += Json::parse(line)["latency_seconds"].get<double>();
    ++requests;
  }
  double service = 0;
  int served = 0;
  const Json state = site.server().state();
  for (const Json& generation : state["generations"]) {
    // The warm-up is not a measured request.
    if (!generation.contains("total_seconds") || generation.value("output", "") == "warm") continue;
    service += generation["total_seconds"].get<double>();
    ++served;
  }
  latency /= std::max(1, requests);
  service /= std::max(1, served);
  const double overhead = latency - service;
  std::printf("capacity calibration against the fake capacity model: knee %d, %d tokens at %.0f tokens/s, ttft %.0f ms\n",
              kKnee, kTokens, kStream, kTtft * 1000);
  std::printf("per measured request (%d measured, %d served): recorded latency %.2f ms, fake service time %.2f ms\n",
              requests, served, latency * 1000, service * 1000);
  std::printf("  core's own time %.0f us = %.2f %% of the service time (aim: under 1 %%)\n", overhead * 1e6,
              overhead / service * 100);

  const Json aggregate = Json::parse(files::read_text(folder / "aggregate.json"))["aggregate"];
  std::printf("%6s %14s %14s %8s   (aim: within 3 %% at every level)\n", "level", "measured req/s", "model req/s",
              "ratio");
  for (int level : {1, 2, 4, 8, 16}) {
    const Json& row = aggregate[std::to_string(level)];
    const double measured = row.value("requests_per_second", 0.0);
    std::printf("%6d %14.2f %14.2f %8.3f\n", level, measured, model_rate(level), measured / model_rate(level));
  }
  std::printf("recommended starting concurrency %d, safe maximum %d (the knee is %d)\n",
              Json::parse(files::read_text(folder / "aggregate.json"))["profile"]["recommended_starting_concurrency"]
                  .get<int>(),
              Json::parse(files::read_text(folder / "aggregate.json"))["profile"]["safe_max_concurrency"].get<int>(),
              kKnee);
  return 0;
}
