// Reading LM Studio's load from `lms ps --json`, the model list and the log
// stream, with real child processes standing in for `lms`.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/lmstudio/log_stream.hpp"
#include "core/lmstudio/telemetry.hpp"
#include "core/support/errors.hpp"
#include "core/support/files.hpp"

namespace korvane::lmstudio {
namespace {

TEST(PsTelemetry, FindsQueueAndGenerationByNameAnywhere) {
  struct Case {
    std::string json;
    std::optional<int> queued;
    std::optional<bool> generating;
  };
  const std::vector<Case> cases = {
      {R"({"queuedRequests": 3})", 3, std::nullopt},
      {R"({"Queued-Requests": 3})", 3, std::nullopt},
      {R"({"queued": 2.0})", std::nullopt, std::nullopt},
      {R"({"status": "Busy"})", std::nullopt, true},
      {R"({"status": "idle"})", std::nullopt, false},
      {R"({"status": ""})", std::nullopt, std::nullopt},
      {R"({"models": [{"state": "generating", "pending predictions": 1}], "isGenerating": false})", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto sample = parse_ps_json(c.json);
    EXPECT_EQ(sample.source, "lms_ps");
    EXPECT_EQ(sample.queued_predictions, c.queued);
    EXPECT_EQ(sample.generating, c.generating);
  }
  // The tool's own form: an array of loaded instances.
  const auto listed = parse_ps_json(R"([{"identifier": "m", "status": "generating", "queued": 2}])");
  EXPECT_EQ(listed.queued_predictions, 2);
  EXPECT_EQ(listed.generating, true);
  EXPECT_THROW(parse_ps_json("7"), InvalidArgument);
  EXPECT_THROW(parse_ps_json("not json"), InvalidArgument);
}

TEST(PsTelemetry, PerInstancePressureSearchesEachSubtree) {
  const auto pressure = parse_instance_pressure(Json::parse(
      R"({"models": [{"identifier": "m1", "queued": 1, "instances": [{"id": "m1:2", "generating": true}]}]})"));
  ASSERT_EQ(pressure.size(), 2u);
  EXPECT_EQ(pressure.at("m1"), (InstancePressure{1, true}));
  EXPECT_EQ(pressure.at("m1:2"), (InstancePressure{std::nullopt, true}));
  EXPECT_TRUE(parse_instance_pressure(Json(3)).empty());
}

TEST(LogTelemetry, ReadsSpeedAndTimeToFirstToken) {
  EXPECT_FALSE(parse_log_event("not json"));
  EXPECT_FALSE(parse_log_event("[1]"));
  EXPECT_EQ(parse_log_event(R"({"stats": {"tokensPerSecond": null, "tokens_per_second": 12}})")->tokens_per_second,
            std::nullopt);
  EXPECT_EQ(parse_log_event(R"({"tokens_per_second": 12})")->tokens_per_second, 12.0);
  const auto both = parse_log_event(R"({"stats": {"tokensPerSecond": 40.5, "timeToFirstTokenSeconds": 0.25}})");
  EXPECT_EQ(both->tokens_per_second, 40.5);
  EXPECT_EQ(both->ttft_seconds, 0.25);
  EXPECT_EQ(both->source, "lms_log");
  const auto nested = parse_log_event(
      R"({"timestamp": 1, "data": {"type": "llm.prediction.output", "stats": {"tokensPerSecond": 22.5, "timeToFirstTokenSec": 0.4}}})");
  EXPECT_EQ(nested->tokens_per_second, 22.5);
  EXPECT_EQ(nested->ttft_seconds, 0.4);
}

std::string write_tool(const files::TemporaryDirectory& folder, const std::string& script) {
  const auto path = folder.path() / "lms";
  std::ofstream(path) << "#!/bin/sh\n" << script;
  ::chmod(path.c_str(), 0755);
  return path.string();
}

TEST(PsTelemetry, SamplerFallsBackToTheModelListForGoodAfterTheToolFails) {
  files::TemporaryDirectory folder;
  const std::string tool = write_tool(folder, "exit 3\n");  // the tool fails
  int native_calls = 0;
  RuntimeTelemetrySampler sampler(
      tool,
      [&]() -> Task<std::optional<Json>> {
        ++native_calls;
        co_return Json::parse(R"([{"key": "m", "queued": 4}])");
      },
      /*native_poll_seconds=*/3600);
  const auto first = async::run_blocking(sampler.sample());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->source, "native");
  EXPECT_EQ(first->queued_predictions, 4);
  EXPECT_EQ(sampler.cli_available(), false);
  // Within the native interval: nothing, and no request.
  EXPECT_FALSE(async::run_blocking(sampler.sample()));
  EXPECT_EQ(native_calls, 1);
}

TEST(LogTelemetry, ObserverFollowsTheStreamSkipsJunkAndStopsItsChild) {
  files::TemporaryDirectory folder;
  const std::string tool = write_tool(folder,
                                      "echo '{\"stats\":{\"tokensPerSecond\":30}}'\n"
                                      "echo 'garbage'\n"
                                      "echo '{\"tokens_per_second\":20'\n"
                                      "echo '{\"tokens_per_second\":10}'\n"
                                      "echo $$ > " + (folder.path() / "pid.part").string() + " && mv " +
                                          (folder.path() / "pid.part").string() + " " +
                                          (folder.path() / "pid").string() + "\n"
                                      "exec sleep 60\n");
  std::vector<double> speeds;
  async::run_blocking([&]() -> Task<void> {
    LogObserver observer(tool);
    EXPECT_TRUE(observer.start(co_await asio::this_coro::executor,
                               [&](const records::TelemetrySample& s) -> Task<void> {
                                 speeds.push_back(s.tokens_per_second.value_or(-1));
                                 co_return;
                               }));
    while (speeds.size() < 2 || !std::filesystem::exists(folder.path() / "pid")) {
      co_await async::sleep_for(std::chrono::milliseconds(10));
    }
    co_await observer.stop();
  }());
  EXPECT_EQ(speeds, (std::vector<double>{30, 10}));
  const pid_t pid = std::stoi(files::read_text(folder.path() / "pid"));
  EXPECT_NE(::kill(pid, 0), 0);

  LogObserver missing("/no/such/lms");
  async::run_blocking([&]() -> Task<void> {
    EXPECT_FALSE(missing.start(co_await asio::this_coro::executor, {}));
    co_await missing.stop();
  }());
}

}  // namespace
}  // namespace korvane::lmstudio
