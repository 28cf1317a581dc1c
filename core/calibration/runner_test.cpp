#include "core/calibration/runner.hpp"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <functional>
#include <map>

#include "core/calibration/plan.hpp"
#include "core/inference/backend.hpp"
#include "core/support/async.hpp"
#include "core/support/errors.hpp"
#include "core/support/files.hpp"
#include "core/support/text.hpp"

namespace korvane::calibration {
namespace {

namespace fs = std::filesystem;

// A backend that answers from the test: what each chat returns, and a
// record of what was sent and how many chats were in flight at once.
class ScriptedBackend : public inference::InferenceBackend {
 public:
  std::vector<inference::Model> listed;
  // Output tokens for a prompt, given how often that exact prompt was sent.
  std::function<std::optional<std::int64_t>(const std::string& prompt, int times)> tokens;
  std::vector<std::pair<std::string, std::string>> sent;  // destination, prompt
  int in_flight = 0;
  int most_in_flight = 0;

  Task<void> close() override { co_return; }
  Task<std::vector<inference::Model>> models() override { co_return listed; }
  Task<Json> openai_models() override { co_return Json::object(); }

 protected:
  Task<inference::ChatResponse> send_chat(ChatRequest request) override {
    sent.emplace_back(request.model, request.prompt);
    const int times = ++times_sent_[request.prompt];
    ++in_flight;
    most_in_flight = std::max(most_in_flight, in_flight);
    // Let every other request of the batch start before this one answers.
    for (int i = 0; i < 4; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    --in_flight;
    inference::ChatResponse response;
    response.stats.total_output_tokens = tokens ? tokens(request.prompt, times) : request.max_output_tokens;
    response.stats.input_tokens = 100;
    response.stats.tokens_per_second = 50.0;
    response.stats.time_to_first_token_seconds = 0.01;
    co_return response;
  }

 private:
  std::map<std::string, int> times_sent_;
};

inference::Model loaded(const std::string& key, std::vector<std::string> ids, int parallel) {
  Json value{{"type", "llm"}, {"key", key}, {"format", "gguf"}, {"loaded_instances", Json::array()}};
  for (const auto& id : ids) {
    value["loaded_instances"].push_back(Json{{"id", id}, {"config", {{"parallel", parallel}, {"context_length", 8192}}}});
  }
  return inference::Model::from_json(value);
}

// No telemetry source answers: the poller runs and finds nothing.
config::Config quiet_config() {
  config::Config config;
  config.lmstudio.lms_executable = "/nonexistent/lms";
  config.lmstudio.base_url = "http://127.0.0.1:1";
  config.lmstudio.telemetry_poll_seconds = 0.25;
  return config;
}

std::vector<Json> lines_of(const fs::path& path) {
  std::vector<Json> out;
  for (const auto& line : text::split(files::read_text(path), '\n')) {
    if (!line.empty()) out.push_back(json::parse(line));
  }
  return out;
}

TEST(CalibrationRunner, OneModelWritesEveryDocumentAndRetriesAShortAnswer) {
  files::TemporaryDirectory dir;
  ScriptedBackend backend;
  backend.listed = {loaded("pub/coder", {"coder-1"}, 2)};
  // The prefill-heavy answer of the first batch is short once (30 of at
  // least 48 tokens), then long enough.
  backend.tokens = [](const std::string& prompt, int times) -> std::optional<std::int64_t> {
    if (prompt.starts_with("UNIQUE-PREFILL-17") && prompt.ends_with("Run nonce: 0-0")) return times == 1 ? 30 : 50;
    if (prompt.starts_with("UNIQUE-DECODE-29")) return 384;
    return 192;
  };
  std::vector<std::string> messages;
  CalibrationRunner runner(dir.path(), quiet_config(), backend, [&](const std::string& m) { messages.push_back(m); });
  CalibrationOptions options;
  options.candidates = {1, 2};
  options.repetitions = 3;
  options.max_agents = 2;
  const fs::path folder = async::run_blocking(runner.run(options));

  ASSERT_EQ(folder.parent_path(), dir.path() / ".korvane" / "calibration");
  EXPECT_TRUE(folder.filename().string().starts_with("cal-"));
  for (const char* name : {"manifest.json", "samples.jsonl", "telemetry.jsonl", "aggregate.json", "report.csv",
                           "report.html"}) {
    EXPECT_TRUE(fs::is_regular_file(folder / name)) << name;
  }
  const Json manifest = json::parse(files::read_text(folder / "manifest.json"));
  EXPECT_EQ(manifest["combined_order"], Json::array());
  EXPECT_EQ(manifest["model"], "pub/coder");
  EXPECT_EQ(manifest["models"][0]["order"].size(), 6u);
  EXPECT_EQ(manifest["warmup_included_in_samples"], false);

  // The warm-up first, unrecorded; then one row per request, each with the
  // workload of its slot and its nonce.
  EXPECT_EQ(backend.sent.front().second, "Calibration warm-up. Reply with exactly: warm");
  const std::vector<Json> rows = lines_of(folder / "samples.jsonl");
  const auto work = workloads(false);
  const Json order = manifest["models"][0]["order"];
  int expected_rows = 0;
  for (const auto& level : order) expected_rows += level.get<int>();
  ASSERT_EQ(static_cast<int>(rows.size()), expected_rows);
  for (const Json& row : rows) {
    const int sequence = row["sequence"];
    const int slot = row["slot"];
    EXPECT_EQ(row["concurrency"], order[static_cast<std::size_t>(sequence)]);
    EXPECT_EQ(row["workload"], work[static_cast<std::size_t>(sequence + slot) % 5].name);
    EXPECT_EQ(row["destination"], "coder-1");
    EXPECT_EQ(row["phase"], "model");
    EXPECT_TRUE(row["batch_wall_seconds"].is_number());
  }
  const Json& retried = rows.front();
  EXPECT_EQ(retried["workload"], "prefill-heavy");
  EXPECT_EQ(retried["attempt"], 2);
  EXPECT_EQ(retried["valid"], true);
  EXPECT_EQ(retried["output_tokens"], 50);
  EXPECT_EQ(retried["invalid_reason"], nullptr);
  EXPECT_EQ(backend.most_in_flight, 2);
  // What the window says it sends: all of it, but the one short answer asked again.
  EXPECT_EQ(static_cast<int>(backend.sent.size()), planned_requests({2}, {1, 2}, 3, 2) + 1);

  const Json aggregate = json::parse(files::read_text(folder / "aggregate.json"));
  EXPECT_EQ(aggregate["combined"], Json::object());
  EXPECT_EQ(aggregate["aggregate"], aggregate["per_model"]["pub/coder"]);
  EXPECT_EQ(aggregate["calibration_id"], manifest["calibration_id"]);
  const Json capacity = json::parse(files::read_text(dir.path() / ".korvane" / "capacity.json"));
  EXPECT_EQ(capacity, aggregate["profile"]);
  EXPECT_EQ(capacity["configuration_signature"], "pub/coder:1:8192:2");
  EXPECT_EQ(capacity["combined"]["measured"], false);
  EXPECT_EQ(messages.back(), "Calibration complete: " + folder.string());
  EXPECT_EQ(messages.front(), "Warming up pub/coder…");
}

TEST(CalibrationRunner, SeveralModelsAlsoMeasureTogether) {
  files::TemporaryDirectory dir;
  ScriptedBackend backend;
  backend.listed = {loaded("A", {"A1", "A2"}, 1), loaded("B", {"B1"}, 1)};
  CalibrationRunner runner(dir.path(), quiet_config(), backend);
  CalibrationOptions options;
  options.candidates = {4};
  options.repetitions = 1;
  options.quick = true;
  options.max_agents = 4;
  const fs::path folder = async::run_blocking(runner.run(options));

  const Json manifest = json::parse(files::read_text(folder / "manifest.json"));
  EXPECT_EQ(manifest["fleet_capacity"], 3);
  EXPECT_EQ(manifest["combined_order"], Json::array({4}));
  std::vector<std::string> combined;
  for (const Json& row : lines_of(folder / "samples.jsonl")) {
    if (row["phase"] == "combined") {
      combined.push_back(row["destination"]);
      EXPECT_EQ(row["group"], "A + B");
    }
  }
  EXPECT_EQ(combined, (std::vector<std::string>{"A1", "B1", "A2", "A1"}));
  EXPECT_EQ(static_cast<int>(backend.sent.size()), planned_requests({2, 1}, {4}, 1, 4));
  const Json capacity = json::parse(files::read_text(dir.path() / ".korvane" / "capacity.json"));
  EXPECT_EQ(capacity["combined"]["measured"], true);
  EXPECT_EQ(capacity["measured_models"], Json::array({"A", "B"}));
}

TEST(CalibrationRunner, AFailedChatLeavesAnUnfinishedFolderAndTheOldProfile) {
  files::TemporaryDirectory dir;
  files::atomic_write(dir.path() / ".korvane" / "capacity.json", "{\"old\": true}\n");
  ScriptedBackend backend;
  backend.listed = {loaded("pub/coder", {"coder-1"}, 2)};
  backend.tokens = [](const std::string& prompt, int) -> std::optional<std::int64_t> {
    if (prompt.find("Run nonce: 1-") != std::string::npos) throw CoreError("LM Studio POST /api/v1/chat failed: boom");
    return 400;
  };
  CalibrationRunner runner(dir.path(), quiet_config(), backend);
  CalibrationOptions options;
  options.candidates = {1, 2};
  options.repetitions = 1;
  EXPECT_THROW(async::run_blocking(runner.run(options)), CoreError);

  std::vector<fs::path> folders;
  for (const auto& entry : fs::directory_iterator(dir.path() / ".korvane" / "calibration")) folders.push_back(entry);
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_TRUE(fs::exists(folders[0] / "manifest.json"));
  EXPECT_TRUE(fs::exists(folders[0] / "telemetry.jsonl"));
  EXPECT_FALSE(fs::exists(folders[0] / "aggregate.json"));
  EXPECT_EQ(files::read_text(dir.path() / ".korvane" / "capacity.json"), "{\"old\": true}\n");
}

}  // namespace
}  // namespace korvane::calibration
