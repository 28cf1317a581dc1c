// "model.download", "model.download.cancel", "command.cancel" of a download
// and "model.delete" answered by korvane-core as a whole program: LM Studio
// downloads from the fake hub into a models folder, Ollama pulls from the
// fake Ollama, the events the window draws from, cancels that answer only
// once the transfer has stopped, and deletions into the trash that never
// follow a link out of LM Studio's folders.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/support/files.hpp"
#include "tests/app/fleet_core.hpp"
#include "tests/fakes/hub.hpp"

namespace korvane::app {
namespace {

namespace fs = std::filesystem;
using fakes::HubBehaviour;
using fakes::Json;

constexpr const char* kRepo = "org/Model-GGUF";
// The part after the colon picks the file within the repository: "Q4_K_M" stands for
// model-Q4_K_M.gguf.
constexpr const char* kKey = "org/Model-GGUF:Q4_K_M";
// 3145728 bytes. The window's "3.0 MB" counts in steps of 1024; in millions it would read 3.1.
constexpr std::int64_t kSize = 3 * 1024 * 1024;

const char* const kLmStudioToml = "[inference]\nbackend = \"lmstudio\"\n";

// The core against a fake server of one flavour and the fake hub, with its
// home, state and models folder in a temporary folder.
struct DownloadCore {
  // The server and the hub come first because their addresses go into the core's environment. Both
  // backends' base addresses lead to the one fake server, so the configuration alone decides which
  // is used.
  DownloadCore(const std::string& flavor, const Json& script, const std::string& toml) {
    server = std::make_unique<fakes::FakeServer>(flavor, script);
    hub.add_repository(kRepo, {{"README.md", 100, 1, false}, {"model-Q4_K_M.gguf", kSize, 2, true}});
    // With HOME in the temporary folder, the core's ".lmstudio" folder is the test's own and not
    // that of the user running it.
    fakes::Environment environment = {{"HOME", home().string()},
                                      {"KORVANE_STATE_DIR", (dir.path() / "state").string()},
                                      {"KORVANE_LMS_EXECUTABLE", fakes::fake_lms_path().string()},
                                      {"KORVANE_LMSTUDIO_BASE_URL", server->url()},
                                      {"KORVANE_OLLAMA_BASE_URL", server->url()},
                                      {"KORVANE_HUGGINGFACE_ENDPOINT", hub.url()},
                                      {"KORVANE_LMSTUDIO_MODELS_DIR", models().string()}};
    for (const auto& entry : server->lms_environment()) environment.push_back(entry);
    write_file(root() / "korvane.toml", toml);
    // Started last: a process gets its environment at its start, so each address and path has to
    // be settled before this line.
    core = std::make_unique<runs::Driver>(fs::path(KORVANE_CORE_BINARY), std::vector<std::string>{}, environment,
                                          dir.path() / "core.log");
  }

  fs::path home() const { return dir.path() / "home"; }
  fs::path models() const { return dir.path() / "models"; }
  fs::path root() const { return dir.path() / "state" / "environment"; }
  // Where the bytes gather during a transfer, beside the final file, which appears only when the
  // download is complete.
  fs::path part() const { return models() / "org" / "Model-GGUF" / "model-Q4_K_M.gguf.part"; }
  fs::path model() const { return models() / "org" / "Model-GGUF" / "model-Q4_K_M.gguf"; }

  // Sends without waiting and returns the id, so that a test can have a download and its cancel
  // under way together. The counter gives "c1", "c2" and so on, which keeps their answers apart.
  std::string send(const std::string& command, const Json& payload) {
    const std::string id = "c" + std::to_string(++next);
    core->send(Json{{"id", id}, {"command", command}, {"payload", payload}}.dump());
    return id;
  }
  // The position of the first line `match` accepts among everything the
  // core wrote, or -1.
  int position(const std::function<bool(const Json&)>& match) const {
    // Works on one copy of the lines, because the core may write more during the search. Positions
    // follow the order of writing, so two of them tell which line came first.
    const auto lines = core->lines();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (match(lines[i])) return static_cast<int>(i);
    }
    return -1;
  }
  int response_position(const std::string& id) const {
    return position([&](const Json& line) { return line.value("type", "") == "response" && line.value("id", "") == id; });
  }
  // Finds the first event of that name only, and -1 if there is none; callers that compare
  // positions must rule out -1 first.
  int event_position(const std::string& name) const {
    return position([&](const Json& line) { return line.value("event", "") == name; });
  }
  // Picks the answer by its id, so events and the answers to other commands do not end the wait.
  // It gives up after 120 seconds.
  Json answer(const std::string& id) {
    return core->wait_for(
        [&](const Json& line) { return line.value("type", "") == "response" && line.value("id", "") == id; },
        std::chrono::seconds(120));
  }
  Json call(const std::string& command, const Json& payload) { return answer(send(command, payload)); }
  Json ok(const std::string& command, const Json& payload) {
    const Json reply = call(command, payload);
    EXPECT_TRUE(reply.value("ok", false)) << command << " " << reply.dump();
    // A reply without data gives an empty object, so the caller can go on after the failure
    // reported above.
    return reply.value("data", Json::object());
  }
  std::vector<Json> events(const std::string& name) const {
    std::vector<Json> out;
    for (const auto& line : core->lines()) {
      if (line.value("type", "") == "event" && line.value("event", "") == name) out.push_back(line["data"]);
    }
    return out;
  }
  void wait_for_event(const std::string& name) {
    core->wait_for([&](const Json& line) { return line.value("event", "") == name; }, std::chrono::seconds(60));
  }
  std::int64_t part_size() const {
    // With the error code, a missing file gives -1 instead of an exception. An absent part can
    // thus be told from an empty one.
    std::error_code error;
    const auto size = fs::file_size(part(), error);
    return error ? -1 : static_cast<std::int64_t>(size);
  }
  // The hub trickles the model's bytes until the client goes away.
  void make_transfer_slow() {
    HubBehaviour slow;
    // Full speed for the first 512 KiB, which is eight chunks or a sixth of the file, then a
    // trickle. That leaves ample time to cancel before the end.
    slow.chunk_bytes = 64 * 1024;
    slow.trickle_after = 512 * 1024;
    hub.set_behaviour(kRepo, "model-Q4_K_M.gguf", slow);
  }
  // Waits until the transfer is midway: bytes in the ".part" on disk.
  void wait_until_midway() {
    // Both -1 for no file and 0 for an empty one keep it waiting. A failure here leaves only this
    // helper, not the calling test.
    ASSERT_TRUE(runs::eventually([&] { return part_size() > 0; }, std::chrono::seconds(60)));
  }
  // The newest request for file contents; at least one must have been made, since back() needs an
  // entry.
  fakes::HubRequest last_transfer() const { return hub.requests_for("/cdn/").back(); }

  // Members are destroyed in reverse order: the core goes first, then the server and the hub it
  // talks to, and the folder last. Moving dir further down would remove the files while the core
  // still runs.
  files::TemporaryDirectory dir;
  fakes::FakeHub hub;
  std::unique_ptr<fakes::FakeServer> server;
  std::unique_ptr<runs::Driver> core;
  int next = 0;
};

TEST(ModelDownload, LmStudioFetchesIntoTheModelsFolderWithThrottledProgress) {
  DownloadCore core("lmstudio", Json::object(), kLmStudioToml);
  HubBehaviour paced;
  // 3 MiB in pieces of 32 KiB makes 96 writes, and at 5 ms each they last about half a second.
  // That gives the throttling something to thin out.
  paced.chunk_bytes = 32 * 1024;
  paced.chunk_delay = std::chrono::milliseconds(5);
  core.hub.set_behaviour(kRepo, "model-Q4_K_M.gguf", paced);

  const Json data = core.ok("model.download", {{"model", "  org/Model-GGUF:Q4_K_M "}});
  // The blanks around the name sent are trimmed before it is used as the key.
  EXPECT_EQ(data["model"], kKey);
  EXPECT_TRUE(data["status"].contains("downloaded_models"));
  // Compares the whole content, so a missing or doubled piece would show even where the size is
  // right.
  EXPECT_EQ(files::read_text(core.model()), core.hub.content(kRepo, "model-Q4_K_M.gguf"));
  EXPECT_FALSE(fs::exists(core.part()));

  EXPECT_EQ(core.events("model.download.started"), (std::vector<Json>{{{"backend", "lmstudio"}, {"model", kKey}}}));
  const auto completed = core.events("model.download.completed");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0]["log_path"], data["log_path"]);
  const std::string log = files::read_text(data["log_path"].get<std::string>());
  EXPECT_NE(log.find("Downloading org/Model-GGUF into " + core.models().string()), std::string::npos) << log;
  EXPECT_NE(log.find("Downloaded org/Model-GGUF to " + (core.models() / "org" / "Model-GGUF").string()),
            std::string::npos);

  // Thinned: far fewer events than the hub's 96 writes, the first and the
  // finishing ones always among them, each mirrored as "setup.progress".
  const auto progress = core.events("model.download.progress");
  const auto messages = core.events("setup.progress");
  ASSERT_GE(progress.size(), 2u);
  // Half of the 96 writes is 48, so between 2 and 47 events pass. The exact number depends on
  // timing and is left open.
  EXPECT_LT(progress.size(), 96u / 2);
  EXPECT_EQ(messages.size(), progress.size());
  EXPECT_EQ(progress.front()["detail"], "Reading org/Model-GGUF\u2026");
  // The first event comes before the size is known, so there is no percentage to give yet.
  EXPECT_TRUE(progress.front()["percent"].is_null());
  EXPECT_EQ(progress.back()["detail"], "Download complete \u00b7 3.0 MB of 3.0 MB");
  EXPECT_EQ(progress.back()["percent"], 100.0);
  EXPECT_EQ(progress.back()["backend"], "lmstudio");
  EXPECT_EQ(messages.back()["message"], progress.back()["detail"]);
}

// Two kinds of refusal: a name that is not acceptable at all is turned down without a trace, while
// a failure after the start is announced by an event and answered as a "core_error".
TEST(ModelDownload, RefusalsAndFailures) {
  DownloadCore core("lmstudio", Json::object(), kLmStudioToml);
  // A name that would read as a command-line option, one of blanks alone, and one of 301
  // characters, which is too long.
  for (const std::string& key : std::vector<std::string>{"--help", "   ", std::string(301, 'a')}) {
    const Json reply = core.call("model.download", {{"model", key}});
    EXPECT_EQ(reply["error"]["code"], "invalid_argument");
    EXPECT_EQ(reply["error"]["message"], "Enter a valid model name, without command-line options.");
  }
  EXPECT_FALSE(fs::exists(core.root() / ".korvane" / "logs")) << "refused before anything is logged";
  EXPECT_TRUE(core.events("model.download.started").empty());

  // A download failure: announced, and wrapped with the key.
  const Json missing = core.call("model.download", {{"model", "org/missing"}});
  EXPECT_EQ(missing["error"]["code"], "core_error");
  // The answer puts the key in front of the reason; the event below carries the bare reason, since
  // it names the model in a field of its own.
  EXPECT_EQ(missing["error"]["message"], "Could not download org/missing: org/missing was not found on Hugging Face.");
  EXPECT_EQ(core.events("model.download.failed"),
            (std::vector<Json>{{{"backend", "lmstudio"},
                                {"model", "org/missing"},
                                {"message", "org/missing was not found on Hugging Face."}}}));
  // "no-owner" passes the first check on names and fails only as a download, so it adds a second
  // failed event where the three names above added none.
  const Json bad = core.call("model.download", {{"model", "no-owner"}});
  EXPECT_EQ(bad["error"]["message"],
            "Could not download no-owner: Enter a Hugging Face model ID in owner/repository format, such as "
            "lmstudio-community/Qwen2.5-Coder-14B-Instruct-GGUF.");
  EXPECT_EQ(core.events("model.download.failed").size(), 2u);

  // Nothing to cancel.
  EXPECT_EQ(core.ok("model.download.cancel", Json::object()),
            (Json{{"cancelled", true}, {"models", Json::array()}}));
}

// LM Studio accepts a key with a colon, as above; for vLLM the same form is an error. It is found
// after the start, so both the started and the failed event are sent.
TEST(ModelDownload, VllmKeyChecksAreDownloadFailures) {
  DownloadCore core("vllm", Json::object(), "[inference]\nbackend = \"vllm\"\n");
  const Json reply = core.call("model.download", {{"model", "owner/repo:Q4"}});
  EXPECT_EQ(reply["error"]["code"], "core_error");
  EXPECT_EQ(reply["error"]["message"],
            "Could not download owner/repo:Q4: Enter a Hugging Face model ID in owner/repository format.");
  EXPECT_EQ(core.events("model.download.started").size(), 1u);
  EXPECT_EQ(core.events("model.download.failed").size(), 1u);
}

TEST(ModelDownload, CancelAnswersOnceTheTransferHasStoppedAndTheNextDownloadResumes) {
  DownloadCore core("lmstudio", Json::object(), kLmStudioToml);
  core.make_transfer_slow();
  // Only sent, not awaited: its answer comes when the transfer ends, and the test has to act
  // before that.
  const std::string download = core.send("model.download", {{"model", kKey}});
  core.wait_until_midway();

  // One download per key at a time.
  const Json second = core.call("model.download", {{"model", kKey}});
  // The refusal of the second request leaves the first one running, which the cancel below relies
  // on.
  EXPECT_EQ(second["error"]["message"], "A download of org/Model-GGUF:Q4_K_M is already running.");

  const std::string cancel = core.send("model.download.cancel", {{"model", kKey}});
  const Json cancelled = core.answer(cancel);
  // Read right after the cancel's answer. If the transfer were still writing then, the size
  // compared further down would have grown.
  const std::int64_t size_at_answer = core.part_size();
  EXPECT_EQ(cancelled["data"], (Json{{"cancelled", true}, {"models", Json::array({kKey})}}));
  // The download had unwound (and said so) before the cancel answered.
  ASSERT_GE(core.event_position("model.download.cancelled"), 0);
  // Without the check above, a missing event would pass here, since -1 is smaller than any
  // position.
  EXPECT_LT(core.event_position("model.download.cancelled"), core.response_position(cancel));
  const Json reply = core.answer(download);
  EXPECT_EQ(reply["error"]["code"], "cancelled");
  EXPECT_EQ(core.events("model.download.cancelled"), (std::vector<Json>{{{"backend", "lmstudio"}, {"model", kKey}}}));
  // A cancel is an outcome of its own and must not be reported as a failure too.
  EXPECT_TRUE(core.events("model.download.failed").empty());

  // The hub sees the connection closed at its next write; the part has not
  // grown since the cancel answered.
  EXPECT_TRUE(core.hub.wait_for([](const auto& requests) { return requests.back().client_closed; }));
  EXPECT_FALSE(core.last_transfer().complete);
  EXPECT_EQ(core.part_size(), size_at_answer);
  EXPECT_FALSE(fs::exists(core.model()));

  // The default behaviour replaces the trickle, so the rest of the file arrives at full speed.
  core.hub.set_behaviour(kRepo, "model-Q4_K_M.gguf", HubBehaviour{});
  core.ok("model.download", {{"model", kKey}});
  // The kept part decides where to go on. With 524288 bytes on disk, the range is "bytes=524288-"
  // and the hub sends the other 3145728 - 524288 = 2621440 bytes.
  EXPECT_EQ(core.last_transfer().range, "bytes=" + std::to_string(size_at_answer) + "-");
  EXPECT_EQ(core.last_transfer().bytes_sent, kSize - size_at_answer);
  // The old part and the resumed rest must join without a gap or an overlap.
  EXPECT_EQ(files::read_text(core.model()), core.hub.content(kRepo, "model-Q4_K_M.gguf"));
}

// Cancels by the id of the request instead of the model's key, and has to lead to the same end as
// the test before.
TEST(ModelDownload, CommandCancelOfTheDownloadRequest) {
  DownloadCore core("lmstudio", Json::object(), kLmStudioToml);
  core.make_transfer_slow();
  const std::string download = core.send("model.download", {{"model", kKey}});
  core.wait_until_midway();
  EXPECT_EQ(core.ok("command.cancel", {{"request_id", download}}), (Json{{"cancelled", true}}));
  const Json reply = core.answer(download);
  // Measured after the download's own answer, not the cancel's: this test does not ask that
  // "command.cancel" waits for the transfer to stop.
  const std::int64_t size_at_answer = core.part_size();
  EXPECT_EQ(reply["error"]["code"], "cancelled");
  EXPECT_EQ(core.events("model.download.cancelled").size(), 1u);
  EXPECT_TRUE(core.hub.wait_for([](const auto& requests) { return requests.back().client_closed; }));
  EXPECT_EQ(core.part_size(), size_at_answer);
  // The key is free again once the download has unwound.
  EXPECT_EQ(core.ok("model.download.cancel", Json::object())["models"], Json::array());
  // Cancelling a request that has already ended is no error but answers false.
  // "model.download.cancel" differs: with nothing running it answers true and an empty list.
  EXPECT_EQ(core.ok("command.cancel", {{"request_id", download}}), (Json{{"cancelled", false}}));
}

TEST(ModelDownload, OllamaPullsThroughItsServer) {
  // A pull of two layers, 1000 and 3000 bytes, spread over a tenth of a second.
  const Json script = Json::parse(R"({"pulls": {"coder:7b": {"layers": [1000, 3000], "seconds": 0.1}}})");
  DownloadCore core("ollama", script, "[inference]\nbackend = \"ollama\"\n");
  const Json data = core.ok("model.download", {{"model", "coder:7b"}});
  EXPECT_EQ(data["model"], "coder:7b");
  const auto progress = core.events("model.download.progress");
  // Has to be an ASSERT, because back() on an empty vector is undefined.
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back()["backend"], "ollama");
  EXPECT_EQ(core.events("model.download.completed").size(), 1u);
  // Ollama now lists it.
  const auto& downloaded = data["status"]["downloaded_models"];
  EXPECT_TRUE(std::any_of(downloaded.begin(), downloaded.end(),
                          [](const Json& row) { return row.value("model_key", "") == "coder:7b"; }));
}

// An unload Ollama refuses never fails the stop, but the core's log says
// why the model may still be loaded.
TEST(ModelStop, AnOllamaUnloadThatFailsIsLogged) {
  // The script is empty, so the server knows no "ghost:1b" and the unload has to fail.
  DownloadCore core("ollama", Json::object(),
                    "[inference]\nbackend = \"ollama\"\n[ollama]\nmodel = \"ghost:1b\"\n");
  // The helper demands success, which is half of the test: the failed unload must not turn into a
  // failed stop.
  core.ok("models.stop", {{"root", core.root().string()}});
  const std::string log = files::read_text(core.dir.path() / "core.log");
  // Only the start of the line is compared; the reason after the colon is left open.
  EXPECT_NE(log.find("Could not unload ghost:1b from Ollama: "), std::string::npos) << log;
}

// ------------------------------------------------------------------ delete

const Json kModels = Json::parse(R"({
  "models": [
    {"key": "pub/delme", "size_bytes": 100},
    {"key": "pub/linked", "size_bytes": 100, "path": "pub/linked"},
    {"key": "pub/climber", "size_bytes": 100, "path": "pub/../../../../outside/climber.gguf"},
    {"key": "pub/loaded", "size_bytes": 100},
    {"key": "pub/configured", "size_bytes": 100},
    {"key": "pub/saved", "size_bytes": 100}
  ],
  "loaded": [{"model": "pub/loaded", "identifier": "loaded-1"}]
})");

// The refusals come first and the one allowed deletion last, so the checks in between can demand
// that no event was sent and nothing outside was touched.
TEST(ModelDelete, MovesProvenFilesIntoTheTrashAndNothingElse) {
  DownloadCore core("lmstudio", kModels, "[lmstudio]\nmodel = \"pub/configured\"\n");
  const fs::path lmstudio = core.home() / ".lmstudio" / "models";
  write_file(lmstudio / "pub" / "delme" / "delme.gguf", "weights");
  // The climber's path ends here. From the models folder, "pub" and the first ".." cancel out, and
  // the other three lead up through ".lmstudio" and the home folder to the temporary folder, then
  // down into "outside".
  const fs::path outside = core.dir.path() / "outside";
  write_file(outside / "keep.gguf", "not LM Studio's");
  write_file(outside / "climber.gguf", "not LM Studio's either");
  fs::create_directories(lmstudio / "pub");
  // By name the link lies inside LM Studio's folder, but it resolves to a folder outside. Checking
  // the path's text alone would let it through.
  fs::create_directory_symlink(outside, lmstudio / "pub" / "linked");
  // No combination is active here, yet pub/saved is refused below: standing in a stored
  // combination is enough.
  write_file(core.root() / ".korvane" / "model-combinations.json", R"({"version": 1, "active_id": null,
    "combinations": [{"id": "aaaaaaaaaaaa", "name": "saved", "fleet": {"enabled": true,
      "models": [{"name": "s", "model": "pub/saved", "tier": "fast"}]}}]})");

  const std::string in_use =
      "Remove this model from every active combination and unload it before deleting its files.";
  // One model for each reason: loaded on the server, named in korvane.toml, and used by a saved
  // combination.
  for (const char* key : {"pub/loaded", "pub/configured", "pub/saved"}) {
    EXPECT_EQ(core.call("model.delete", {{"model", key}})["error"]["message"], in_use) << key;
  }
  const std::string unproven =
      "LM Studio did not expose a verified local path for this model. Delete it from LM Studio's My Models screen.";
  // A link leading outside, a path climbing outside, and a key the server does not list all get
  // the same answer.
  for (const char* key : {"pub/linked", "pub/climber", "pub/unknown"}) {
    EXPECT_EQ(core.call("model.delete", {{"model", key}})["error"]["message"], unproven) << key;
  }
  EXPECT_TRUE(fs::exists(outside / "keep.gguf"));
  EXPECT_TRUE(fs::exists(outside / "climber.gguf"));
  // None of the six refusals may announce a deletion, so the single event expected at the end
  // belongs to pub/delme.
  EXPECT_TRUE(core.events("model.deleted").empty());

  const Json data = core.ok("model.delete", {{"model", " pub/delme "}});
  EXPECT_EQ(data["model"], "pub/delme");
  EXPECT_FALSE(fs::exists(lmstudio / "pub" / "delme" / "delme.gguf"));
  std::vector<fs::path> trashed;
  for (const auto& entry : fs::directory_iterator(core.root() / ".trash" / "models")) trashed.push_back(entry.path());
  // Exactly one entry, so the refused models left nothing in the trash either.
  ASSERT_EQ(trashed.size(), 1u);
  const std::string name = trashed[0].filename().string();
  // Ten hexadecimal digits, a hyphen and the ten characters of "delme.gguf" make 21. The digits
  // are not predictable, so only their number and kind are checked.
  EXPECT_EQ(name.size(), 10u + 1 + std::string("delme.gguf").size()) << name;
  EXPECT_EQ(name.substr(10), "-delme.gguf");
  EXPECT_TRUE(std::all_of(name.begin(), name.begin() + 10, [](char c) { return std::isxdigit(c); })) << name;
  // The file was moved with its content, so it can still be recovered from the trash.
  EXPECT_EQ(files::read_text(trashed[0]), "weights");
  EXPECT_EQ(core.events("model.deleted"), (std::vector<Json>{{{"backend", "lmstudio"}, {"model", "pub/delme"}}}));
}

}  // namespace
}  // namespace korvane::app
