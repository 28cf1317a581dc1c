// bench_calibration: a quick capacity calibration against the fake LM
// Studio server, whose capacity model serves `kKnee` requests at once per
// instance and queues the rest, each answer `kTokens` long.
//
// Printed: the core's own time per request, the processor time the
// calibration's thread spends (its loop runs every request, sample, report
// and telemetry poll; the fake serves from a process of its own) over the
// requests it made, beside the fake's mean service time; and, per level, the
// aggregate throughput the calibration measured beside the rate the capacity
// model defines: c / (ceil(c / knee) * (ttft + (tokens - 1) / stream rate)).
// Aims: own time under 1 % of the service time, throughput within 3 % of the
// model at every level. Nothing is asserted.
//
// The recorded latency minus the fake's service time is printed too, but it
// is not the core's own time: it holds what the fake spends outside its
// service time (reading and parsing the request, writing the answer) and the
// waits of both processes for a processor, which on a busy machine are
// milliseconds and move from run to run. So it is printed beside its floor
// from the same run: a plain blocking client, one thread and one kept
// connection per slot, sending the same requests at the same levels in the
// same order, measured the same way. The load average is printed beside both.

#include <httplib.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "bench/load_average.hpp"
#include "core/calibration/plan.hpp"
#include "core/calibration/runner.hpp"
#include "core/lmstudio/client.hpp"
#include "core/support/async.hpp"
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

// Mean service time of the finished measured generations the fake lists
// from position `from` on.
struct Served {
  double seconds = 0;
  int count = 0;
  std::size_t listed = 0;  // generations listed in all
};

Served served_since(const fakes::FakeServer& server, std::size_t from) {
  Served out;
  const Json generations = server.state()["generations"];
  out.listed = generations.size();
  for (std::size_t i = from; i < generations.size(); ++i) {
    const Json& generation = generations[i];
    // The warm-up is not a measured request.
    if (!generation.contains("total_seconds") || generation.value("output", "") == "warm") continue;
    out.seconds += generation["total_seconds"].get<double>();
    ++out.count;
  }
  if (out.count > 0) out.seconds /= out.count;
  return out;
}

// The floor's mean latency over the batches of `order` (levels), each
// request the body the core sends for the same slot and workload.
double floor_latency(const std::string& url, const std::string& destination, const std::vector<int>& order) {
  const std::vector<calibration::Workload> work = calibration::workloads(true);
  int widest = 0;
  for (int level : order) widest = std::max(widest, level);
  std::vector<std::unique_ptr<httplib::Client>> clients;
  for (int i = 0; i < widest; ++i) {
    clients.push_back(std::make_unique<httplib::Client>(url));
    clients.back()->set_keep_alive(true);
    clients.back()->set_tcp_nodelay(true);
    clients.back()->set_read_timeout(60, 0);
  }
  double total = 0;
  int requests = 0;
  for (std::size_t sequence = 0; sequence < order.size(); ++sequence) {
    std::vector<double> latencies(static_cast<std::size_t>(order[sequence]));
    std::vector<std::thread> threads;
    for (int slot = 0; slot < order[sequence]; ++slot) {
      const calibration::Workload& workload = work[(sequence + static_cast<std::size_t>(slot)) % work.size()];
      const Json body = {{"model", destination},
                         {"input", workload.prompt + "\nRun nonce: " + std::to_string(sequence) + "-" +
                                       std::to_string(slot)},
                         {"temperature", 0.0},
                         {"max_output_tokens", workload.max_output_tokens},
                         {"store", false}};
      threads.emplace_back([&, slot, text = body.dump()] {
        const auto sent = std::chrono::steady_clock::now();
        const auto answer = clients[static_cast<std::size_t>(slot)]->Post("/api/v1/chat", text, "application/json");
        latencies[static_cast<std::size_t>(slot)] =
            answer && answer->status == 200
                ? std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count()
                : -1;
      });
    }
    for (auto& thread : threads) thread.join();
    for (double latency : latencies) {
      if (latency < 0) continue;
      total += latency;
      ++requests;
    }
  }
  return total / std::max(1, requests);
}


// The processor time of the calling thread so far. The calibration runs on
// this thread's loop, and the fake serves from a process of its own, so
// what this thread spends during the calibration is the core's own work.
double thread_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double model_rate(int level) {
  const double answer = kTtft + (kTokens - 1) / kStream;
  const double waves = std::ceil(static_cast<double>(level) / kKnee);
  return level / (waves * answer);
}

}  // namespace

int main() {
  calibration::fixture::CalibrationSite site(calibration::fixture::knee_script(kKnee, kTokens, kStream, kTtft));
  const std::string load_before = bench::load_average();
  // The core opens its HTTP library at its first request, long before a
  // calibration; here that first request is one listing the models, outside
  // the measured processor time.
  async::run_blocking([&]() -> Task<void> {
    lmstudio::LMStudioClient client(site.config().lmstudio.base_url, std::nullopt, 60.0);
    co_await client.models();
  }());
  const double cpu_before = thread_cpu_seconds();
  const fs::path folder = async::run_blocking(calibrate(site.root(), site.config()));
  const double core_cpu = thread_cpu_seconds() - cpu_before;

  double latency = 0;
  int requests = 0;
  for (const auto& line : text::split(files::read_text(folder / "samples.jsonl"), '\n')) {
    if (line.empty()) continue;
    latency += Json::parse(line)["latency_seconds"].get<double>();
    ++requests;
  }
  latency /= std::max(1, requests);
  const Served service = served_since(site.server(), 0);

  // The floor: the same batches in the calibration's own order.
  const Json manifest = Json::parse(files::read_text(folder / "manifest.json"));
  std::vector<int> order;
  for (const Json& level : manifest["models"][0]["order"]) order.push_back(level.get<int>());
  const std::string destination =
      Json::parse(files::read_text(folder / "samples.jsonl").substr(0, files::read_text(folder / "samples.jsonl").find('\n')))
          ["destination"].get<std::string>();
  const double floor = floor_latency(site.server().url(), destination, order);
  const Served floor_service = served_since(site.server(), service.listed);
  const std::string load_after = bench::load_average();

  const double overhead = latency - service.seconds;
  const double floor_overhead = floor - floor_service.seconds;
  std::printf("capacity calibration against the fake capacity model: knee %d, %d tokens at %.0f tokens/s, ttft %.0f ms\n",
              kKnee, kTokens, kStream, kTtft * 1000);
  std::printf("load average %s before, %s after, on %u cores\n", load_before.c_str(), load_after.c_str(),
              std::thread::hardware_concurrency());
  std::printf("per measured request (%d measured, %d served): recorded latency %.2f ms, fake service time %.2f ms\n",
              requests, service.count, latency * 1000, service.seconds * 1000);
  // Each request's processor time, all of the run's other work on the
  // loop (its samples, reports and telemetry polls) counted in with it.
  const double cpu_per_request = core_cpu / static_cast<double>(std::max<std::size_t>(1, service.listed));
  std::printf("  core's own time: %.0f us of processor time per request = %.2f %% of the service time (aim: under "
              "1 %%; the calibration thread's %.1f ms over the %zu requests it made)\n",
              cpu_per_request * 1e6, cpu_per_request / service.seconds * 100, core_cpu * 1000, service.listed);
  std::printf("  recorded latency beyond the service time %.0f us = %.2f %% (the fake's reading and writing and the "
              "waits for a processor of both sides in it, as in the floor's below)\n",
              overhead * 1e6, overhead / service.seconds * 100);
  std::printf("floor, a plain blocking client over the same batches (%d served): latency %.2f ms, service %.2f ms\n",
              floor_service.count, floor * 1000, floor_service.seconds * 1000);
  std::printf("  its latency beyond the service time %.0f us = %.2f %%; the core's beyond the floor's: %.0f us = %.2f %%\n",
              floor_overhead * 1e6, floor_overhead / floor_service.seconds * 100, (overhead - floor_overhead) * 1e6,
              (overhead - floor_overhead) / service.seconds * 100);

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
