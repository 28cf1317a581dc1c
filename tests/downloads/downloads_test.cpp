// Downloads over real HTTP on 127.0.0.1: Hugging Face repositories from the
// fake hub into a models folder (resume from ".part", a restart on a 200
// answer, a ".part" that is already whole, files that do not match their
// listing, listed paths that lead outside, a full disk, cancelling), and
// Ollama pulls from the fake Ollama.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <cstring>
#include <fstream>

#include "core/downloads/huggingface.hpp"
#include "core/downloads/ollama_pull.hpp"
#include "core/support/async.hpp"
#include "core/support/failing_disk.hpp"
#include "core/support/http.hpp"
#include "core/support/files.hpp"
#include "tests/fakes/harness.hpp"
#include "tests/fakes/hub.hpp"
#include "tests/inference/local_server.hpp"

namespace korvane::downloads {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::FakeHub;
using fakes::HubBehaviour;
using fakes::HubFile;
using fakes::HubRequest;

// The two segments of the name become nested folders under the models folder, which is what
// folder() below spells out.
constexpr const char* kRepo = "org/Model-GGUF";
// 3,145,745 bytes: 48 chunks of 64 KiB with 17 bytes left over, so the tests that send 64 KiB
// chunks also meet a short last one.
constexpr std::int64_t kSize = 3 * 1024 * 1024 + 17;

std::string read_file(const fs::path& path) { return files::read_text(path); }

// Returns -1 when the size can't be read, so an assertion about a missing file fails as a plain
// comparison instead of throwing.
std::int64_t size_of(const fs::path& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  return error ? -1 : static_cast<std::int64_t>(size);
}

// A models folder, the hub, and the download's progress as it came.
struct Downloads : ::testing::Test {
  files::TemporaryDirectory root;
  // GoogleTest builds a new fixture for each test, so the request log, the behaviours and the
  // folder start afresh and request counts can be exact.
  FakeHub hub;
  // Filled by the callback in start() across downloads; a test that looks at a second run by
  // position or by first match has to clear it before that run.
  std::vector<DownloadProgress> progress;

  fs::path folder() const { return root.path() / "org" / "Model-GGUF"; }
  fs::path model() const { return folder() / "model-Q4_K_M.gguf"; }
  // The partial file sits beside the final one under the same name plus ".part"; the tests rely on
  // this to plant one or to look for leftovers.
  fs::path part() const { return folder() / "model-Q4_K_M.gguf.part"; }

  // Two quantizations make a selection necessary, and the README shows whether files outside the
  // selection are left alone.
  void SetUp() override {
    hub.add_repository(kRepo, {{"README.md", 300, 7, false}, {"model-Q4_K_M.gguf", kSize, 3, true},
                               {"model-Q5_K_M.gguf", 1000, 4, true}});
  }

  // The callback holds `this`, so the fixture has to outlive the task. The null argument is the
  // place where the stall test hands in a client of its own.
  Task<fs::path> start(std::optional<std::string> quantization = "Q4_K_M") {
    return download_repository(kRepo, root.path(), quantization,
                               [this](const DownloadProgress& step) { progress.push_back(step); }, nullptr, hub.url());
  }
  // Blocks until the task is over and lets its exception through, so a test that expects success
  // fails on a DownloadError without further checks.
  fs::path download(std::optional<std::string> quantization = "Q4_K_M") {
    return async::run_blocking(start(std::move(quantization)));
  }
  // Turns the outcome into text for a direct comparison. An unexpected success shows up as "no
  // error", while exceptions of other types pass through and fail the test.
  std::string failure(std::optional<std::string> quantization = "Q4_K_M") {
    try {
      download(std::move(quantization));
    } catch (const DownloadError& error) {
      return error.what();
    }
    return "no error";
  }
  // Requests that carry file bytes. The listing and the redirect are left out, so one plain
  // download counts as one transfer here and as three in hub.requests().
  std::vector<HubRequest> transfers() const { return hub.requests_for("/cdn/"); }
  // Plants the remains of an earlier attempt. The folder has to exist before the stream opens, and
  // the temporary stream closes at the end of its statement, so the bytes are in the file before a
  // download starts.
  void write_part(const std::string& bytes) const {
    fs::create_directories(folder());
    std::ofstream(part(), std::ios::binary) << bytes;
  }
};

TEST_F(Downloads, FetchesTheSelectedFileIntoTheRepositoryFolder) {
  EXPECT_EQ(download(), folder());
  EXPECT_EQ(read_file(model()), hub.content(kRepo, "model-Q4_K_M.gguf"));
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_FALSE(fs::exists(folder() / "README.md")) << "only the selected GGUF file";
  EXPECT_FALSE(fs::exists(folder() / "model-Q5_K_M.gguf"));

  // Stops the test here if steps are missing, since the fixed indexes below would otherwise read
  // past the end.
  ASSERT_GE(progress.size(), 4u);
  EXPECT_EQ(progress.front().detail, "Reading org/Model-GGUF\u2026");
  // The total can't be known before the listing has been read.
  EXPECT_EQ(progress.front().total, std::nullopt);
  // The figure is in binary units: 3,145,745 / 1,048,576 rounds to 3.0, where decimal megabytes
  // would give 3.1.
  EXPECT_EQ(progress[1].detail, "Downloading 1 file (3.0 MB)");
  EXPECT_EQ(progress[1].completed, 0);
  EXPECT_EQ(progress[1].total, kSize);
  EXPECT_EQ(progress[2].detail, "Downloading model-Q4_K_M.gguf");
  // Starts at the fourth step, whose predecessor is the file's first one, and stops before the
  // closing step. Writing `i + 1 < size()` avoids subtracting from an unsigned size.
  for (std::size_t i = 3; i + 1 < progress.size(); ++i) EXPECT_GE(progress[i].completed, progress[i - 1].completed);
  EXPECT_EQ(progress.back().detail, "Download complete");
  EXPECT_EQ(progress.back().completed, kSize);
  EXPECT_EQ(progress.back().percent(), 100.0);

  // Listed, redirected, fetched once; no credentials on the listing.
  const auto requests = hub.requests();
  // The order matters: the listing, the file's own address answering with a redirect, then the
  // address that delivers the bytes.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].path, "/api/models/org/Model-GGUF/tree/main");
  EXPECT_EQ(requests[1].status, 302);
  EXPECT_EQ(requests[2].status, 200);
  EXPECT_TRUE(requests[2].complete);

  // Done already: nothing is fetched again, and it counts as done.
  progress.clear();
  download();
  // The hub's log still holds the first run, so a count of one means that the second run added no
  // transfer.
  EXPECT_EQ(transfers().size(), 1u);
  EXPECT_EQ(progress.back().completed, kSize);
}

TEST_F(Downloads, AnInterruptedFileContinuesFromItsPart) {
  HubBehaviour cut;
  cut.chunk_bytes = 64 * 1024;
  // 1 MiB is 16 whole chunks of 64 KiB, so the cut falls on a chunk boundary and the size of the
  // part can be checked exactly.
  cut.cut_after = 1024 * 1024;
  hub.set_behaviour(kRepo, "model-Q4_K_M.gguf", cut);
  const std::string message = failure();
  EXPECT_TRUE(message.starts_with("Could not download model-Q4_K_M.gguf: ")) << message;
  EXPECT_FALSE(fs::exists(model())) << "an interrupted file never carries the final name";
  EXPECT_EQ(size_of(part()), 1024 * 1024);

  // Without this the search below would find the first run's step, which began at zero.
  progress.clear();
  download();
  const auto fetched = transfers();
  ASSERT_EQ(fetched.size(), 2u);
  // The range starts at the part's size, 1,048,576, because offsets count from zero: that is the
  // first byte still missing.
  EXPECT_EQ(fetched[1].range, "bytes=1048576-");
  EXPECT_EQ(fetched[1].status, 206);
  // 3,145,745 - 1,048,576 leaves 2,097,169 bytes for the second transfer.
  EXPECT_EQ(fetched[1].bytes_sent, kSize - 1024 * 1024) << "only the rest is sent";
  EXPECT_EQ(read_file(model()), hub.content(kRepo, "model-Q4_K_M.gguf"));
  EXPECT_FALSE(fs::exists(part()));
  // The resumed download counts from where the part stopped.
  const auto first_chunk = std::find_if(progress.begin(), progress.end(), [](const DownloadProgress& step) {
    return step.detail == "Downloading model-Q4_K_M.gguf";
  });
  ASSERT_NE(first_chunk, progress.end());
  // Strictly greater, since the step counts the part and the first new bytes together; a count of
  // the new bytes alone would start far lower.
  EXPECT_GT(first_chunk->completed, 1024 * 1024);
}

TEST_F(Downloads, AServerThatIgnoresTheRangeRestartsTheFile) {
  // These bytes are correct, so what is tested is how the 200 answer is handled and not the
  // digest.
  write_part(hub.content(kRepo, "model-Q4_K_M.gguf", 0, 5000));
  HubBehaviour ignoring;
  ignoring.ignore_range = true;
  hub.set_behaviour(kRepo, "model-Q4_K_M.gguf", ignoring);
  download();
  const auto fetched = transfers();
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(fetched[0].range, "bytes=5000-");
  // A 200 carries the file from its first byte. Appending it to the part would give 5000 bytes too
  // many, so the part has to be started over.
  EXPECT_EQ(fetched[0].status, 200);
  EXPECT_EQ(read_file(model()), hub.content(kRepo, "model-Q4_K_M.gguf")) << "not the old bytes twice";
}

TEST_F(Downloads, APartThatIsAlreadyWholeCompletes) {
  write_part(hub.content(kRepo, "model-Q4_K_M.gguf"));
  download();
  const auto fetched = transfers();
  ASSERT_EQ(fetched.size(), 1u);
  // The range begins one past the last byte, which no server can satisfy; the 416 that follows
  // tells the downloader that nothing is left to fetch.
  EXPECT_EQ(fetched[0].range, "bytes=" + std::to_string(kSize) + "-");
  EXPECT_EQ(fetched[0].status, 416);
  EXPECT_EQ(read_file(model()), hub.content(kRepo, "model-Q4_K_M.gguf"));
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_EQ(progress.back().completed, kSize);

  // A whole part whose bytes are wrong is caught by the digest all the same.
  fs::remove(model());
  std::string wrong = hub.content(kRepo, "model-Q4_K_M.gguf");
  // Flips a single bit and leaves the length alone, so a check by size would accept this part.
  wrong[10] ^= 1;
  write_part(wrong);
  EXPECT_EQ(failure(),
            "model-Q4_K_M.gguf does not match the SHA-256 digest in the repository's listing, so it was discarded.");
  EXPECT_FALSE(fs::exists(model()));
  EXPECT_FALSE(fs::exists(part()));
}

TEST_F(Downloads, APartLongerThanTheFileStartsOver) {
  // Ten bytes too long and filled with the wrong content: it can't be a beginning of the file, so
  // the download may not build on it.
  write_part(std::string(static_cast<std::size_t>(kSize) + 10, 'x'));
  download();
  const auto fetched = transfers();
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(fetched[0].range, "") << "no range past the end of the file";
  EXPECT_EQ(read_file(model()), hub.content(kRepo, "model-Q4_K_M.gguf"));
}

TEST_F(Downloads, AFileThatDoesNotMatchItsListingIsNotKept) {
  HubBehaviour corrupt;
  // The transfer itself goes through; the fault lies in the bytes and shows when they are compared
  // with the listing.
  corrupt.corrupt = true;
  hub.set_behaviour(kRepo, "model-Q4_K_M.gguf", corrupt);
  EXPECT_EQ(failure(),
            "model-Q4_K_M.gguf does not match the SHA-256 digest in the repository's listing, so it was discarded.");
  EXPECT_FALSE(fs::exists(model()));
  EXPECT_FALSE(fs::exists(part())) << "a later attempt must not resume from wrong bytes";

  // A corrupted resume is caught as well: the digest covers the old part.
  hub.set_behaviour(kRepo, "model-Q4_K_M.gguf", HubBehaviour{});
  // The hub serves correct bytes again at this point, so a mismatch can come from the planted part
  // alone.
  std::string start = hub.content(kRepo, "model-Q4_K_M.gguf", 0, 4096);
  start[100] ^= 1;
  write_part(start);
  EXPECT_NE(failure().find("SHA-256"), std::string::npos);
  EXPECT_FALSE(fs::exists(model()));

  // A file the listing gives a size (and no digest) is checked by its size.
  hub.add_repository("org/sized", {{"weights.bin", 900, 5, false}});
  // The hub holds 900 bytes and the listing claims 1000. The entry has no "lfs" object and so no
  // digest, which leaves the size as the thing to compare.
  hub.set_listing("org/sized", nlohmann::json::parse(R"([{"type": "file", "path": "weights.bin", "size": 1000}])"));
  try {
    async::run_blocking(download_repository("org/sized", root.path(), std::nullopt, {}, nullptr, hub.url()));
    // Reached when nothing was thrown; without it a download that wrongly succeeds would skip the
    // catch block and pass.
    ADD_FAILURE();
  } catch (const DownloadError& error) {
    EXPECT_STREQ(error.what(), "weights.bin arrived with 900 bytes instead of the listed 1000, so it was discarded.");
  }
  EXPECT_FALSE(fs::exists(root.path() / "org" / "sized" / "weights.bin"));
}

TEST_F(Downloads, NothingIsWrittenOutsideTheRepositoryFolder) {
  // Stands for the rest of the disk: it must still be empty after each attempt to reach it through
  // a link.
  files::TemporaryDirectory outside;
  hub.add_repository("org/tricky", {{"model.gguf", 100, 1, true}, {"sub/evil.gguf", 100, 2, true}});
  // The listing is written by hand below, so the digest of the one good file is taken from the hub
  // to let it pass verification.
  const std::string digest = hub.sha256("org/tricky", "model.gguf");
  // By their text: absolute paths and ".." segments are not even listed.
  hub.set_listing("org/tricky", nlohmann::json::parse(R"([
    {"type": "file", "path": "../../escape.gguf", "size": 100},
    {"type": "file", "path": "/tmp/absolute.gguf", "size": 100},
    {"type": "file", "path": "model.gguf", "size": 100, "lfs": {"oid": ")" + digest + R"(", "size": 100}}
  ])"));
  // This download succeeds: the two bad paths are dropped from the listing and do not spoil the
  // good file beside them.
  async::run_blocking(download_repository("org/tricky", root.path(), std::nullopt, {}, nullptr, hub.url()));
  EXPECT_TRUE(fs::exists(root.path() / "org" / "tricky" / "model.gguf"));
  EXPECT_EQ(hub.requests_for("escape").size(), 0u);
  EXPECT_EQ(hub.requests_for("absolute").size(), 0u);

  // By where they land: a listed folder that is a link to elsewhere.
  hub.set_listing("org/tricky", nlohmann::json::parse(R"([{"type": "file", "path": "sub/evil.gguf", "size": 100}])"));
  // The path "sub/evil.gguf" looks harmless as text, so the refusal has to come from resolving
  // where the folder leads. The repository's folder exists already from the download above.
  fs::create_directory_symlink(outside.path(), root.path() / "org" / "tricky" / "sub");
  try {
    async::run_blocking(download_repository("org/tricky", root.path(), std::nullopt, {}, nullptr, hub.url()));
    ADD_FAILURE();
  } catch (const DownloadError& error) {
    EXPECT_STREQ(error.what(),
                 "sub/evil.gguf in the listing of org/tricky would be written outside the repository's folder, so "
                 "the download was refused.");
  }
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_EQ(hub.requests_for("evil").size(), 0u) << "refused before anything is fetched";

  // A ".part" that is a link is not written through.
  hub.add_repository("org/linked", {{"linked.gguf", 100, 2, false}});
  fs::create_directories(root.path() / "org" / "linked");
  // The link's target does not exist. Opening the part through the link would create it, and the
  // check for an empty folder at the end would notice.
  fs::create_symlink(outside.path() / "target", root.path() / "org" / "linked" / "linked.gguf.part");
  try {
    async::run_blocking(download_repository("org/linked", root.path(), std::nullopt, {}, nullptr, hub.url()));
    ADD_FAILURE();
  } catch (const DownloadError& error) {
    // Just the beginning is compared, as the rest is the reason for the failed write.
    EXPECT_TRUE(std::string(error.what()).starts_with("Could not write linked.gguf: ")) << error.what();
  }
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

TEST_F(Downloads, ARepositoryWithoutGgufComesWhole) {
  // With no GGUF file there is no quantization to choose. One file lies in a subfolder, whose
  // creation is part of the test, and ".gitattributes" appears at two depths because it is skipped
  // in both.
  hub.add_repository("org/plain", {{"config.json", 50, 1, false},
                                   {"weights/part-1.safetensors", 2000, 2, true},
                                   {".gitattributes", 10, 3, false},
                                   {"tokenizer/.gitattributes", 10, 3, false}});
  async::run_blocking(download_repository("org/plain", root.path(), std::nullopt, {}, nullptr, hub.url()));
  const fs::path plain = root.path() / "org" / "plain";
  EXPECT_EQ(read_file(plain / "config.json"), hub.content("org/plain", "config.json"));
  EXPECT_EQ(read_file(plain / "weights" / "part-1.safetensors"), hub.content("org/plain", "weights/part-1.safetensors"));
  EXPECT_FALSE(fs::exists(plain / ".gitattributes"));
  EXPECT_FALSE(fs::exists(plain / "tokenizer" / ".gitattributes"));
}

TEST_F(Downloads, RefusalsOfTheHub) {
  // The two GGUF files from SetUp() make the choice ambiguous, so the message offers both names.
  EXPECT_EQ(failure(std::nullopt),
            "This repository ships several quantizations. Add one after a colon \u2014 Q4_K_M, Q5_K_M.");
  try {
    async::run_blocking(download_repository("org/missing", root.path(), std::nullopt, {}, nullptr, hub.url()));
    ADD_FAILURE();
  } catch (const DownloadError& error) {
    EXPECT_STREQ(error.what(), "org/missing was not found on Hugging Face.");
  }
  HubBehaviour refusing;
  // The listing still works and the refusal comes for the file itself, which is why the message
  // names the file and the status.
  refusing.status = 503;
  hub.set_behaviour(kRepo, "model-Q4_K_M.gguf", refusing);
  EXPECT_EQ(failure(), "Could not download model-Q4_K_M.gguf (503).");
  EXPECT_FALSE(fs::exists(part())) << "an error page is not written";

  try {
    // Nothing is expected to listen on port 1 of the loopback address, so the connection fails
    // before there is a listing to read.
    async::run_blocking(download_repository(kRepo, root.path(), "Q4_K_M", {}, nullptr, "http://127.0.0.1:1"));
    ADD_FAILURE();
  } catch (const DownloadError& error) {
    EXPECT_TRUE(std::string(error.what()).starts_with("Could not reach Hugging Face: ")) << error.what();
  }
}

// A disk that fills up in the middle of a file ends the download with one
// sentence; what was written stays as the part, and a download once there
// is room again continues from it.
TEST_F(Downloads, AFullDiskEndsTheDownloadAndTheNextContinuesFromThePart) {
  {
    durable::FailingDisk full(3);
    // Applies within this block. It is declared after `full` and therefore destroyed first, and
    // once both are gone the second download below writes normally.
    durable::UseDisk use(full);
    // strerror() supplies the platform's own wording, so the expected text isn't tied to one C
    // library.
    EXPECT_EQ(failure(), std::string("Could not write model-Q4_K_M.gguf: ") + std::strerror(ENOSPC) + ".");
  }
  EXPECT_FALSE(fs::exists(model()));
  const std::int64_t kept = size_of(part());
  // Together with the next check this shows that the disk failed midway: some bytes were kept, and
  // the file was not yet whole.
  EXPECT_GT(kept, 0);
  EXPECT_LT(kept, kSize);

  download();
  const auto fetched = transfers();
  ASSERT_EQ(fetched.size(), 2u);
  EXPECT_EQ(fetched[1].range, "bytes=" + std::to_string(kept) + "-");
  EXPECT_EQ(read_file(model()), hub.content(kRepo, "model-Q4_K_M.gguf"));
  EXPECT_FALSE(fs::exists(part()));
}

TEST_F(Downloads, CancellingClosesTheConnectionAndStopsTheWrites) {
  HubBehaviour slow;
  slow.chunk_bytes = 64 * 1024;
  // Four chunks of 64 KiB go out before the hub slows down, so there is something in the part when
  // the cancellation comes.
  slow.trickle_after = 256 * 1024;
  hub.set_behaviour(kRepo, "model-Q4_K_M.gguf", slow);

  // The test drives its own loop instead of using run_blocking(), because it has to emit the
  // signal from this same thread while the transfer is under way.
  asio::io_context loop;
  asio::cancellation_signal cancel;
  std::exception_ptr outcome;
  bool ended = false;
  // The slot is bound to the completion handler, which is how co_spawn() passes a cancellation on
  // to the coroutine. The handler writes to locals by reference, so the loop has to run until
  // `ended` is set.
  asio::co_spawn(loop, start(), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr error, fs::path) {
                   outcome = error;
                   ended = true;
                 }));
  // Until the hub is trickling, so the transfer is midway and alive.
  while (!hub.wait_for([](const auto& requests) {
    // More than 256 KiB sent means that the trickle has begun; the check for an empty log protects
    // back().
    return !requests.empty() && requests.back().bytes_sent > 256 * 1024;
  }, 10ms)) {
    // Runs whatever is ready without blocking. The download makes progress only here, between the
    // 10 ms waits on the hub, as both share the thread.
    loop.poll();
  }
  loop.poll();
  cancel.emit(asio::cancellation_type::terminal);
  while (!ended) loop.run_one();
  ASSERT_TRUE(outcome);
  // A cancellation has to stay recognisable as one and not turn into a DownloadError, which the
  // user would see as a failure.
  EXPECT_TRUE(is_cancellation(outcome)) << error_text(outcome);

  // Once the call has returned nothing more is written, and the hub sees
  // the connection gone at its next write.
  const std::int64_t size_at_return = size_of(part());
  EXPECT_GT(size_at_return, 0);
  EXPECT_TRUE(hub.wait_for([](const auto& requests) { return requests.back().client_closed; }, 30s));
  const HubRequest transfer = transfers().back();
  EXPECT_FALSE(transfer.complete);
  // Compared after the hub has seen the connection close, so a late write would show as a larger
  // part.
  EXPECT_EQ(size_of(part()), size_at_return);
  // Bytes can have left the hub without reaching the file before the cancellation, so the part may
  // be smaller than what was sent but not larger.
  EXPECT_LE(size_at_return, transfer.bytes_sent);
  EXPECT_FALSE(fs::exists(model()));

  // The part stays, and the next download continues from it.
  hub.set_behaviour(kRepo, "model-Q4_K_M.gguf", HubBehaviour{});
  download();
  EXPECT_EQ(transfers().back().range, "bytes=" + std::to_string(size_at_return) + "-");
  EXPECT_EQ(read_file(model()), hub.content(kRepo, "model-Q4_K_M.gguf"));
}

// A hub that took the request and then sends nothing, before the body or
// within it, ends the download once nothing has moved for the stall limit
// (the client's, shortened here); its part stays for the next download. A
// transfer that keeps moving, with pauses and for longer than the limit,
// is never stopped by it.
TEST_F(Downloads, AHubThatGoesQuietEndsTheDownloadAndItsPartStays) {
  // The slow download at the end needs well over a second with `total` at zero, so zero sets no
  // deadline; `stall` is the limit being tested.
  http::Client client(http::ClientOptions{"", http::Limits{.connect = 15s, .total = 0ms, .stall = 1s}});
  // Like failure(), but with the client that has the short stall limit. The task is finished when
  // run_blocking() returns, so lending out the client's address is fine.
  const auto attempt = [&](std::optional<std::string> quantization) -> std::string {
    try {
      async::run_blocking(download_repository(kRepo, root.path(), std::move(quantization), {}, &client, hub.url()));
    } catch (const DownloadError& error) {
      return error.what();
    }
    return "no error";
  };
  const std::string stalled = "Could not download model-Q4_K_M.gguf: The connection to " + hub.url() +
                              " stalled with nothing sent or received for 1 s.";
  struct Case {
    const char* where;
    std::int64_t part_before;  // bytes of an earlier attempt
    std::int64_t stall_after;  // bytes the hub sends before it goes quiet
  };
  // The first case keeps 524,288 + 0 bytes, so it stalls with a resumed answer that brings no
  // body; the second keeps 0 + 1,048,576 and stalls partway through the body.
  for (const Case& c : {Case{"after the head of a resumed file", 512 * 1024, 0},
                        Case{"within the body", 0, 1024 * 1024}}) {
    SCOPED_TRACE(c.where);
    // The first case ends with a finished model file; left in place, it would make the second
    // download count as done.
    fs::remove_all(folder());
    if (c.part_before) write_part(hub.content(kRepo, "model-Q4_K_M.gguf", 0, c.part_before));
    HubBehaviour quiet;
    quiet.chunk_bytes = 64 * 1024;
    quiet.stall_after = c.stall_after;
    hub.set_behaviour(kRepo, "model-Q4_K_M.gguf", quiet);
    EXPECT_EQ(attempt("Q4_K_M"), stalled);
    EXPECT_TRUE(hub.wait_for([](const auto& requests) { return requests.back().client_closed; }, 30s));
    // What the part must hold after the stall: the earlier bytes plus those the hub sent, with
    // nothing lost when the connection was given up.
    const std::int64_t kept = c.part_before + c.stall_after;
    EXPECT_EQ(size_of(part()), kept);
    EXPECT_FALSE(fs::exists(model()));

    hub.set_behaviour(kRepo, "model-Q4_K_M.gguf", HubBehaviour{});
    EXPECT_EQ(attempt("Q4_K_M"), "no error");
    // The log grows over both cases, so the last transfer is the one that belongs to this attempt.
    EXPECT_EQ(transfers().back().range, "bytes=" + std::to_string(kept) + "-");
    EXPECT_EQ(read_file(model()), hub.content(kRepo, "model-Q4_K_M.gguf"));
  }

  HubBehaviour slow;
  slow.chunk_bytes = 250;
  // 1000 bytes in chunks of 250 make four chunks. One pause of 600 ms stays below the 1 s limit,
  // while three of them already add up to 1.8 s.
  slow.chunk_delay = 600ms;
  hub.set_behaviour(kRepo, "model-Q5_K_M.gguf", slow);
  EXPECT_EQ(attempt("Q5_K_M"), "no error");
  EXPECT_EQ(read_file(folder() / "model-Q5_K_M.gguf"), hub.content(kRepo, "model-Q5_K_M.gguf"));
}

// ------------------------------------------------------------------ Ollama

const fakes::Json kPulls = fakes::Json::parse(R"({
  "models": [{"key": "present:1b"}],
  "pulls": {
    "coder:7b": {"layers": [100, 300], "seconds": 0.05},
    "broken:1b": {"error": "disk full"}
  }
})");

TEST(OllamaPull, ProgressSummedOverLayersUntilTheStreamEnds) {
  fakes::FakeServer ollama("ollama", kPulls);
  std::vector<DownloadProgress> steps;
  // The trailing slash is deliberate: the request must still arrive at "/api/pull", as checked
  // below, and not at a path with two slashes.
  async::run_blocking(pull_ollama_model("coder:7b", ollama.url() + "/",
                                        [&](const DownloadProgress& step) { steps.push_back(step); }));
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.front().detail, "pulling manifest");
  EXPECT_EQ(steps.back().detail, "success");
  // The sum of both scripted layers, 100 + 300.
  EXPECT_EQ(steps.back().completed, 400);
  EXPECT_EQ(steps.back().total, 400);
  // While the second layer runs, the first one's bytes still count.
  const bool summed = std::any_of(steps.begin(), steps.end(), [](const DownloadProgress& step) {
    // Progress reported for the second layer alone would have a total of 300, so a total of 400
    // with more than 100 done can only be the sum.
    return step.total == 400 && step.completed > 100 && step.completed < 400;
  });
  EXPECT_TRUE(summed);

  const auto body = ollama.requests();
  bool sent = false;
  for (const auto& request : body) {
    if (request["path"] == "/api/pull") {
      sent = true;
      // The model is named under both "model" and "name", and streaming is asked for explicitly
      // because the progress arrives as a stream.
      EXPECT_EQ(request["body"], fakes::Json::parse(R"({"model": "coder:7b", "name": "coder:7b", "stream": true})"));
    }
  }
  EXPECT_TRUE(sent);
}

TEST(OllamaPull, ErrorsAsOllamaWordsThem) {
  fakes::FakeServer ollama("ollama", kPulls);
  const auto failure = [](Task<void> task) -> std::string {
    try {
      async::run_blocking(std::move(task));
    } catch (const DownloadError& error) {
      return error.what();
    }
    return "no error";
  };
  EXPECT_EQ(failure(pull_ollama_model("broken:1b", ollama.url())), "disk full");
  const std::string unreachable = failure(pull_ollama_model("coder:7b", "http://127.0.0.1:1/"));
  // The address appears as the caller gave it, slash included; the system's reason after it is not
  // compared.
  EXPECT_TRUE(unreachable.starts_with("Could not reach Ollama at http://127.0.0.1:1/: ")) << unreachable;

  // A refused pull: Ollama's "error", else the body's text, else ours.
  const struct {
    const char* body;
    const char* message;
  } refusals[] = {
      {R"({"error": "pull model manifest: file does not exist"})", "pull model manifest: file does not exist"},
      {"  upstream unavailable \n", "upstream unavailable"},
      {R"({"error": ""})", "Ollama refused to pull coder:7b."},
      {"", "Ollama refused to pull coder:7b."},
  };
  // A server for each row. Its handler refers to `refusal`, which stays valid because the server
  // is destroyed at the end of the same round.
  for (const auto& refusal : refusals) {
    testing::LocalServer server([&](httplib::Server& routes, testing::Gate&) {
      routes.Post("/api/pull", [&](const httplib::Request&, httplib::Response& response) {
        response.status = 500;
        // Sent as plain text even where the body is JSON, so the client has to find the "error"
        // field by parsing the body, not by trusting the content type.
        response.set_content(refusal.body, "text/plain");
      });
    });
    EXPECT_EQ(failure(pull_ollama_model("coder:7b", server.url())), refusal.message) << refusal.body;
  }
}

}  // namespace
}  // namespace korvane::downloads
