// The models that go through outside tools, over the bridge of korvane-core:
// llama.cpp and vLLM downloads through the Hugging Face command-line tool (the
// fake `hf`), stopped by either cancel, and Ollama's deletion through
// `ollama rm` against the fake Ollama server.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/support/files.hpp"
#include "tests/fakes/harness.hpp"
#include "tests/setup/setup_fixture.hpp"

namespace korvane::setup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sends model commands to a Core started with fake outside tools and compares three accounts of
// each: the answer, the events, and the tool runs written to record.jsonl. The fixture keeps
// state, home, cache and record in one scratch folder. Each test first writes the backend with
// configure(), then builds the Core with the variables from environment(), and only then sends
// requests. tool_pid() lets a test wait until a tool is really running before it interferes.
class ModelTools : public ::testing::Test {
 protected:
  // The environment's korvane.toml (model commands work in the environment
  // root of the core's state folder).
  void configure(const std::string& toml) const {
    files::write_text(scratch_.path() / "state" / "environment" / "korvane.toml", toml);
  }
  // Given to the core as HF_HUB_CACHE and expected back as the tool's --cache-dir, so the download
  // test also proves that the variable is honoured.
  fs::path cache() const { return scratch_.path() / "hf-cache"; }
  fs::path record() const { return scratch_.path() / "record.jsonl"; }
  // The fake tools' folder comes first in PATH, so it wins over a real tool of the same name in
  // the system folders. An empty hf_mode is passed as no value at all, not as an empty string.
  fakes::Environment environment(const std::string& hf_mode = {}) const {
    return {{"HOME", (scratch_.path() / "home").string()},
            {"PATH", fakes::fake_tools_folder().string() + ":/usr/bin:/bin"},
            {"KORVANE_FAKE_RECORD", record().string()},
            {"HF_HUB_CACHE", cache().string()},
            {"LLAMA_CACHE", std::nullopt},
            {"KORVANE_FAKE_HF_MODE", hf_mode.empty() ? std::nullopt : std::optional<std::string>(hf_mode)}};
  }
  // The process id of the fake tool's run, once it has started.
  pid_t tool_pid(const std::string& tool) const {
    std::vector<Json> runs;
    // The condition assigns as it tests, so runs holds the last reading when the wait ends. The
    // name before :: is looked up among namespaces and types only, which is why the local variable
    // runs does not hide the namespace runs.
    EXPECT_TRUE(runs::eventually([&] { return !(runs = recorded_runs(record(), tool)).empty(); }, 60s));
    // The latest run counts if there are several. After a timeout the result is -1, so callers
    // must check for a positive id before they use it.
    return runs.empty() ? -1 : runs.back()["pid"].get<pid_t>();
  }

  files::TemporaryDirectory scratch_;
};

const char* const kLlamaCpp = "[inference]\nbackend = \"llamacpp\"\n";

// Each backend turns the model name into arguments in its own way. For llamacpp,
// "owner/coder-gguf:Q5_K_S" becomes the repository "owner/coder-gguf" with the filter
// "*Q5_K_S*.gguf", and a name without a tag gets "*Q4_K_M*.gguf". For vllm the repository is
// passed without a filter.
TEST_F(ModelTools, TheHuggingFaceToolDownloadsIntoTheCacheAndItsFailuresAreReportedInItsOwnWords) {
  struct Case {
    std::string backend, model, mode;
    std::vector<std::string> include;  // the arguments between the repository and --cache-dir
    std::string failure;               // empty: the download succeeds
  };
  const std::vector<Case> cases = {
      {"llamacpp", "owner/coder-gguf:Q5_K_S", "", {"--include", "*Q5_K_S*.gguf"}, ""},
      {"vllm", "owner/coder", "", {}, ""},
      {"llamacpp", "owner/missing", "fail", {"--include", "*Q4_K_M*.gguf"},
       "Could not download owner/missing: Repository Not Found for url: "
       "https://huggingface.co/api/models/owner/missing"},
      {"vllm", "owner/hollow", "empty", {},
       "Could not download owner/hollow: Hugging Face finished without creating a cache entry for owner/hollow."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.backend + " " + c.model + " " + c.mode);
    // Without this the runs of earlier cases would still be in the record and the count of one
    // below would fail.
    fs::remove(record());
    configure("[inference]\nbackend = \"" + c.backend + "\"\n");
    // A new Core for each case picks up the backend just written and the fake tool's mode, and its
    // event counts start from nothing.
    Core core(scratch_.path(), environment(c.mode));
    const Json answer = core.request("model.download", {{"model", c.model}}, 120s);
    const std::vector<Json> runs = recorded_runs(record(), "hf");
    // Fatal, because runs[0] is read below; the answer is printed since it tells why the tool was
    // not started.
    ASSERT_EQ(runs.size(), 1u) << answer.dump();
    // Without a colon find gives npos and substr keeps the whole name, so "owner/coder" is passed
    // unchanged.
    std::vector<std::string> argv = {"download", c.model.substr(0, c.model.find(':'))};
    argv.insert(argv.end(), c.include.begin(), c.include.end());
    argv.insert(argv.end(), {"--cache-dir", cache().string()});
    // The whole list is compared, so an extra argument or a different order fails as well.
    EXPECT_EQ(runs[0]["argv"], Json(argv));
    EXPECT_EQ(runs[0]["cwd"], (scratch_.path() / "state" / "environment").string());
    // Checked before the outcome is told apart: a download that goes on to fail also announces its
    // start once.
    EXPECT_EQ(core.events("model.download.started").size(), 1u);
    if (c.failure.empty()) {
      EXPECT_TRUE(answer["ok"].get<bool>()) << answer.dump();
      EXPECT_EQ(answer["data"]["model"], c.model);
      // The tool's own progress lines, with the percentage they show.
      const std::vector<Json> progress = core.events("model.download.progress");
      // One matching event is enough, since the tool prints other lines as well.
      EXPECT_TRUE(std::any_of(progress.begin(), progress.end(), [](const Json& event) {
        return event["percent"] == 100.0 && event["detail"].get<std::string>().starts_with("Fetching 1 files: 100%");
      })) << Json(progress).dump();
      EXPECT_TRUE(progress.back()["percent"].is_null()) << "a line without a percentage has none";
      EXPECT_EQ(core.events("model.download.completed").size(), 1u);
      const std::string log = files::read_text(answer["data"]["log_path"].get<std::string>());
      EXPECT_NE(log.find("stdout: Fetching 1 files: 100%"), std::string::npos) << log;
    } else {
      // Both failing cases end here, including the "empty" mode, where the tool finishes but
      // leaves no cache entry. Finishing is therefore not enough for success.
      EXPECT_FALSE(answer["ok"].get<bool>());
      EXPECT_EQ(answer["error"]["message"], c.failure) << answer.dump();
      ASSERT_EQ(core.events("model.download.failed").size(), 1u);
      EXPECT_EQ(core.events("model.download.completed").size(), 0u);
    }
  }
}

// Both cancels stop the tool's whole process group before they answer; the
// fake tool ignores the first, polite signal, as a tool busy writing may.
TEST_F(ModelTools, EitherCancelStopsTheToolBeforeItAnswersAndTheDownloadEndsCancelled) {
  configure(kLlamaCpp);
  // One Core serves both rounds, so the second also shows that the same model can be downloaded
  // again after a cancel.
  Core core(scratch_.path(), environment("hold"));
  for (const std::string cancel : {"command.cancel", "model.download.cancel"}) {
    SCOPED_TRACE(cancel);
    // Otherwise tool_pid could return the process of the previous round, which is already gone.
    fs::remove(record());
    // Events pile up over the rounds, so the count is compared with this starting value: 0 becomes
    // 1, then 1 becomes 2.
    const std::size_t cancelled_before = core.events("model.download.cancelled").size();
    // Sent without waiting for the answer, which comes only when the download ends; the returned
    // id is used to cancel it and to collect that answer.
    const std::string download = core.send("model.download", {{"model", "owner/slow"}});
    const pid_t pid = tool_pid("hf");
    ASSERT_GT(pid, 0);
    // The cancel is held back until the tool has reported 0 percent, so it meets a download in
    // progress.
    core.event("model.download.progress", [](const Json& data) { return data["percent"] == 0.0; });
    ASSERT_TRUE(process_alive(pid));

    // The general cancel names the request, the model cancel names the model. Their answers differ
    // accordingly: a flag for the first, the list of stopped models for the second.
    const Json answer = cancel == "command.cancel" ? core.request(cancel, {{"request_id", download}}, 60s)
                                                   : core.request(cancel, {{"model", "owner/slow"}}, 60s);
    ASSERT_TRUE(answer["ok"].get<bool>()) << answer.dump();
    if (cancel == "command.cancel") {
      EXPECT_TRUE(answer["data"]["cancelled"].get<bool>());
    } else {
      EXPECT_EQ(answer["data"]["models"], Json::array({"owner/slow"}));
    }
    // Checked before the download's own response is read, so the cancel's answer alone is held to
    // the promise.
    EXPECT_TRUE(runs::process_gone(pid)) << "the tool outlived the cancel's answer";
    const Json ended = core.response(download, 60s);
    // A cancelled download answers with an error code of its own and sends a cancelled event, not
    // a failed one.
    EXPECT_EQ(ended["error"]["code"], "cancelled") << ended.dump();
    EXPECT_EQ(core.events("model.download.cancelled").size(), cancelled_before + 1);
    EXPECT_TRUE(core.events("model.download.failed").empty());
  }
}

TEST_F(ModelTools, OllamaDeletesThroughItsOwnToolAndAMissingModelIsRefusedInItsWords) {
  // Two models, so that the test can see one go and the other stay.
  fakes::FakeServer server("ollama", Json{{"models", {{{"key", "coder:7b"}}, {{"key", "spare:1b"}}}}});
  configure("[inference]\nbackend = \"ollama\"\n\n[ollama]\nbase_url = \"" + server.url() + "\"\nexecutable = \"" +
            (fakes::fake_tools_folder() / "ollama").string() + "\"\n");
  fakes::Environment changes = environment();
  // Points the ollama tool at the same fake server as base_url, so the deletion lands in the state
  // read below.
  changes.push_back({"OLLAMA_HOST", server.url()});
  Core core(scratch_.path(), changes);

  const Json deleted = core.request("model.delete", {{"model", "spare:1b"}}, 120s);
  ASSERT_TRUE(deleted["ok"].get<bool>()) << deleted.dump();
  EXPECT_EQ(deleted["data"]["model"], "spare:1b");
  const std::vector<Json> runs = recorded_runs(record(), "ollama");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["argv"], Json::array({"rm", "spare:1b"}));
  // Taken from the server itself, so the deletion is confirmed independently of what the core
  // answered.
  const Json models = server.state()["models"];
  ASSERT_EQ(models.size(), 1u) << models.dump();
  EXPECT_EQ(models[0]["key"], "coder:7b");
  ASSERT_EQ(core.events("model.deleted").size(), 1u);
  EXPECT_EQ(core.events("model.deleted")[0], Json({{"backend", "ollama"}, {"model", "spare:1b"}}));

  const Json refused = core.request("model.delete", {{"model", "ghost:1b"}}, 120s);
  EXPECT_FALSE(refused["ok"].get<bool>());
  EXPECT_EQ(refused["error"]["message"], "Could not delete ghost:1b: Error: model 'ghost:1b' not found");
  // Still the one event from the first deletion: a refused one announces nothing.
  EXPECT_EQ(core.events("model.deleted").size(), 1u);
}

}  // namespace
}  // namespace korvane::setup
