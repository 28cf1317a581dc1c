// LM Studio's load read through the fake `lms`, whose answers come from the
// fake server's live state: what the readers see is what the server is under.
#include <gtest/gtest.h>
#include <httplib.h>

#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/config/config.hpp"
#include "core/lmstudio/log_stream.hpp"
#include "core/lmstudio/telemetry.hpp"
#include "core/support/files.hpp"
#include "tests/fakes/harness.hpp"

namespace korvane::lmstudio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fakes::Json kScript = fakes::Json::parse(R"({
  "models": [{"key": "coder"}],
  "loaded": [{"model": "coder", "identifier": "coder-1", "parallel": 1}],
  "capacity": {"tokens_per_second": 200, "stream_tokens_per_second": 200, "parallel": 1, "ttft_seconds": 0.05},
  "chats": [{"match": "", "replies": [{"content": "a reply", "tokens": 100}]}]
})");

class FakeLmsTelemetry : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<fakes::FakeServer>("lmstudio", kScript);
    for (const auto& [name, value] : server_->lms_environment()) ::setenv(name.c_str(), value->c_str(), 1);
  }
  // Chat requests in flight on their own threads.
  void send_chats(int count) {
    for (int i = 0; i < count; ++i) {
      clients_.emplace_back([url = server_->url()] {
        httplib::Client client(url);
        client.set_read_timeout(30);
        client.Post("/v1/chat/completions",
                    R"({"model": "coder-1", "messages": [{"role": "user", "content": "hi"}]})",
                    "application/json");
      });
    }
  }
  void TearDown() override {
    for (auto& client : clients_) client.join();
  }
  std::unique_ptr<fakes::FakeServer> server_;
  std::vector<std::thread> clients_;
  const std::string lms_ = fakes::fake_lms_path().string();
};

TEST_F(FakeLmsTelemetry, PsSamplesReflectRequestsInFlightAndQueued) {
  const auto idle = async::run_blocking(sample_ps(lms_));
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->queued_predictions.value_or(0), 0);

  send_chats(3);  // one slot: one request is served, two wait for it
  std::optional<records::TelemetrySample> busy;
  for (int i = 0; i < 100; ++i) {
    busy = async::run_blocking(sample_ps(lms_));
    if (busy && busy->queued_predictions.value_or(0) >= 2) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->queued_predictions, 2);
  EXPECT_TRUE(busy->generating.has_value());
  const auto pressure = parse_instance_pressure(busy->raw);
  ASSERT_TRUE(pressure.count("coder-1"));
  EXPECT_EQ(pressure.at("coder-1").queued_requests, 2);
}

TEST_F(FakeLmsTelemetry, LogStreamDeliversEachGenerationsSpeedAndStopsItsChild) {
  std::vector<records::TelemetrySample> samples;
  async::run_blocking([&]() -> Task<void> {
    LogObserver observer(lms_);
    EXPECT_TRUE(observer.start(co_await asio::this_coro::executor,
                               [&](const records::TelemetrySample& sample) -> Task<void> {
                                 samples.push_back(sample);
                                 co_return;
                               }));
    // The work starts once the stream follows the server's log: the fake
    // counts the waiting reads of its followers.
    const auto deadline = async::Clock::now() + 30s;
    while (server_->state()["log_polls"].get<int>() == 0 && async::Clock::now() < deadline) {
      co_await async::sleep_for(20ms);
    }
    EXPECT_GT(server_->state()["log_polls"].get<int>(), 0) << "the log stream never attached";
    send_chats(2);
    for (int i = 0; i < 300 && samples.size() < 2; ++i) co_await async::sleep_for(20ms);
    co_await observer.stop();
  }());
  ASSERT_GE(samples.size(), 2u);
  for (const auto& sample : samples) {
    EXPECT_EQ(sample.source, "lms_log");
    ASSERT_TRUE(sample.tokens_per_second);
    EXPECT_GT(*sample.tokens_per_second, 0);
    EXPECT_TRUE(sample.ttft_seconds);
  }
}

// A run's sampler falls back to the server's model list once `lms` fails.
// That request has the short-lived client's 2 s: a server that answers only
// after 3 s gives no sample, where a longer limit would have waited for it
// and held up the run's loop.
TEST(RunTelemetry, TheModelListFallbackWaitsTwoSecondsAtMost) {
  std::mutex mutex;
  std::condition_variable released_changed;
  bool released = false;
  httplib::Server slow;
  slow.Get("/api/v1/models", [&](const httplib::Request&, httplib::Response& response) {
    std::unique_lock lock(mutex);
    released_changed.wait_for(lock, 3s, [&] { return released; });
    response.set_content(R"({"models": [{"key": "coder", "type": "llm", "loaded_instances": []}]})",
                         "application/json");
  });
  const int port = slow.bind_to_any_port("127.0.0.1");
  // Bound and listening already: a request waits in the queue until the
  // server takes it.
  std::thread serving([&] { slow.listen_after_bind(); });

  files::TemporaryDirectory folder;
  const fs::path tool = folder.path() / "lms";
  std::ofstream(tool) << "#!/bin/sh\nexit 3\n";
  ::chmod(tool.c_str(), 0755);
  config::LMStudioConfig settings;
  settings.lms_executable = tool.string();
  settings.base_url = "http://127.0.0.1:" + std::to_string(port);
  RuntimeTelemetrySampler sampler = runtime_sampler(settings);
  const auto sample = async::run_blocking(sampler.sample());
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  released_changed.notify_all();
  slow.stop();
  serving.join();
  EXPECT_EQ(sampler.cli_available(), false);
  EXPECT_FALSE(sample) << "the model list was waited for past its 2 s";
}

}  // namespace
}  // namespace korvane::lmstudio
