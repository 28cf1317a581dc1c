// korvane-core as the shell runs it: a child process fed on standard input.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <iterator>

#include "core/support/files.hpp"
#include "core/support/json.hpp"
#include "core/support/process.hpp"
#include "core/support/text.hpp"

namespace korvane {
namespace {

using namespace std::chrono_literals;

struct CoreRun {
  process::ExitStatus status = 0;
  std::vector<Json> lines;
  std::string err;
};

class CoreProcess : public ::testing::Test {
 protected:
  // Starts the core, writes `input`, then closes its input (or, with
  // `signal_after`, sends that signal once the first response has arrived) and
  // collects everything it wrote.
  CoreRun run(std::string input, int signal_number = 0, std::vector<std::string> args = {}) {
    return async::run_blocking([&]() -> Task<CoreRun> {
      process::Options options;
      options.argv = {KORVANE_CORE_BINARY};
      options.argv.insert(options.argv.end(), args.begin(), args.end());
      options.stdin_mode = process::Stream::pipe;
      options.environment = {{"KORVANE_STATE_DIR", state_.path().string()}};
      auto core = process::Process::start(co_await asio::this_coro::executor, std::move(options));
      using namespace asio::experimental::awaitable_operators;
      std::string out, err;
      if (signal_number) {
        // The signal goes only once the core has answered, so its handlers
        // are surely in place: what is tested is the stop, not the start.
        co_await core.write_stdin(input);
        auto until_answered = [&]() -> Task<void> {
          std::vector<char> buffer(1 << 16);
          while (out.find("\"response\"") == std::string::npos) {
            const std::size_t n = co_await core.read_stdout(buffer);
            if (n == 0) co_return;
            out.append(buffer.data(), n);
          }
          core.signal(signal_number);
        };
        err = co_await (until_answered() && core.read_all_stderr());
        out += co_await core.read_all_stdout();
      } else {
        auto feed = [&]() -> Task<void> {
          co_await core.write_stdin(input);
          core.close_stdin();
        };
        auto [all, error_text] = co_await (core.read_all_stdout() && (core.read_all_stderr() && feed()));
        out = all;
        err = error_text;
      }
      CoreRun result;
      result.status = co_await core.wait();
      result.err = err;
      for (const auto& line : text::split(out, '\n')) {
        if (line.empty()) continue;
        auto value = json::try_parse(line);
        EXPECT_TRUE(value && value->is_object() && (*value)["protocol"] == 1)
            << "not a protocol line: " << line.substr(0, 200);
        if (value) result.lines.push_back(*value);
      }
      co_return result;
    }());
  }

  static std::size_t responses(const CoreRun& run) {
    return static_cast<std::size_t>(std::count_if(run.lines.begin(), run.lines.end(),
                                                  [](const Json& line) { return line["type"] == "response"; }));
  }

  files::TemporaryDirectory state_;
};

TEST_F(CoreProcess, AnnouncesItselfAnswersOnceAndExitsAtEndOfInput) {
  const CoreRun run = this->run(R"({"id":"1","command":"app.ping"})" "\n");
  EXPECT_EQ(run.status, 0);
  ASSERT_EQ(run.lines.size(), 2u);
  EXPECT_EQ(run.lines[0]["event"], "bridge.ready");
  EXPECT_EQ(run.lines[0]["data"]["version"], "0.8.10");
  EXPECT_EQ(run.lines[1]["id"], "1");
  EXPECT_EQ(run.lines[1]["data"]["demo"], false);
  EXPECT_EQ(run.lines[1]["data"]["pid"], run.lines[0]["data"]["pid"]);
}

TEST_F(CoreProcess, DemoFlagOnlyChangesThePing) {
  const CoreRun run = this->run(R"({"id":"1","command":"app.ping"})" "\n", 0, {"--demo"});
  ASSERT_EQ(run.lines.size(), 2u);
  EXPECT_EQ(run.lines[1]["data"]["demo"], true);
}

TEST_F(CoreProcess, BadInputNeverStopsIt) {
  std::string input;
  // A 10 MB line, valid JSON but no command.
  input += R"({"id":"big","payload":{"blob":")" + std::string(10 * 1024 * 1024, 'a') + "\"}}\n";
  // Invalid UTF-8 bytes, inside and outside a string.
  input += "{\"id\":\"bad\xff\xfe\",\"command\":\"app.ping\"}\n";
  input += "\xc3\x28\xa0\xa1\n";
  // Values nested tens of thousands of levels deep (the payload, the id, a
  // deep value before another key): refused before they are copied, where
  // the copy once took the whole stack and the process with it.
  const std::string deep = std::string(52000, '[') + std::string(52000, ']');
  input += R"({"id":"deep","command":"app.ping","payload":{"x":)" + deep + "}}\n";
  input += R"({"id":)" + deep + R"(,"command":"app.ping"})" "\n";
  input += R"({"id":"deep2","command":"app.ping","payload":{"x":)" + deep + R"(,"y":1}})" "\n";
  // Thousands of commands pipelined without waiting.
  const int pings = 5000;
  for (int i = 0; i < pings; ++i) input += R"({"id":"p)" + std::to_string(i) + R"(","command":"app.ping"})" "\n";
  input += R"({"id":"last","command":"app.ping"})" "\n";

  const CoreRun run = this->run(input);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(responses(run), static_cast<std::size_t>(pings + 4 + 3));
  bool saw_last = false, saw_bad = false;
  int deep_refused = 0;
  for (const auto& line : run.lines) {
    if (line.value("id", "") == "last") saw_last = line["ok"] == true;
    if (line.value("id", "") == "big") {
      EXPECT_EQ(line["error"]["code"], "invalid_request");
    }
    if (line.contains("error") && line["error"].value("message", "") == "Command line is nested more than 256 levels deep.") {
      EXPECT_EQ(line["id"], "invalid");
      EXPECT_EQ(line["error"]["code"], "invalid_request");
      ++deep_refused;
    }
    // Invalid bytes arrive replaced, and the command still runs.
    if (line.value("id", "") == "bad\xEF\xBF\xBD\xEF\xBF\xBD") saw_bad = line["ok"] == true;
  }
  EXPECT_TRUE(saw_last);
  EXPECT_TRUE(saw_bad);
  EXPECT_EQ(deep_refused, 3);
}

TEST_F(CoreProcess, StopsCleanlyOnSigtermAndSigint) {
  for (int number : {SIGTERM, SIGINT}) {
    const CoreRun run = this->run(R"({"id":"1","command":"app.ping"})" "\n", number);
    EXPECT_EQ(run.status, 0) << "signal " << number;
    EXPECT_EQ(responses(run), 1u);
  }
}

// Every line read before "app.shutdown" closed the core gets its answer. The
// lines fit one pipe page, so the core reads them all at once.
TEST_F(CoreProcess, LinesAfterTheShutdownAreAnsweredCancelled) {
  std::string input = R"({"id":"s","command":"app.shutdown"})" "\n";
  for (int i = 0; i < 60; ++i) input += R"({"id":"p)" + std::to_string(i) + R"(","command":"app.ping"})" "\n";
  const CoreRun run = this->run(input, SIGCONT);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(responses(run), 61u);
  for (const auto& line : run.lines) {
    if (line["type"] == "response" && line["ok"] == false) {
      EXPECT_EQ(line["error"]["code"], "cancelled") << line.dump();
    }
  }
}

TEST_F(CoreProcess, ShutdownCommandAnswersThenEnds) {
  // Input stays open: only the command ends the core.
  const CoreRun run = this->run(R"({"id":"s","command":"app.shutdown"})" "\n", SIGCONT);
  EXPECT_EQ(run.status, 0);
  ASSERT_EQ(responses(run), 1u);
  EXPECT_EQ(run.lines.back()["data"]["closing"], true);
}

// The libraries mapped into a process, as /proc shows them.
std::string mapped_libraries(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  return std::string(std::istreambuf_iterator<char>(maps), std::istreambuf_iterator<char>());
}

TEST_F(CoreProcess, StartsWithoutTheHttpLibrariesAndLoadsThemForTheFirstTransfer) {
  async::run_blocking([&]() -> Task<void> {
    process::Options options;
    options.argv = {KORVANE_CORE_BINARY};
    options.stdin_mode = process::Stream::pipe;
    options.stderr_mode = process::Stream::null;
    // A server that refuses: the health check still makes its transfer.
    options.environment = {{"KORVANE_STATE_DIR", state_.path().string()},
                           {"KORVANE_LMSTUDIO_BASE_URL", "http://127.0.0.1:9"}};
    auto core = process::Process::start(co_await asio::this_coro::executor, std::move(options));
    std::string out;
    std::vector<char> buffer(1 << 16);
    auto read_until = [&](std::string_view marker) -> Task<void> {
      while (out.find(marker) == std::string::npos) {
        const std::size_t n = co_await core.read_stdout(buffer);
        if (n == 0) throw std::runtime_error("the core ended before " + std::string(marker));
        out.append(buffer.data(), n);
      }
    };
    co_await read_until("bridge.ready");
    const std::string at_start = mapped_libraries(core.pid());
    EXPECT_EQ(at_start.find("libcurl"), std::string::npos);
    EXPECT_EQ(at_start.find("libcrypto"), std::string::npos);
    co_await core.write_stdin(R"({"id":"h","command":"lmstudio.health"})" "\n");
    co_await read_until(R"("id":"h")");
    EXPECT_NE(mapped_libraries(core.pid()).find("libcurl"), std::string::npos);
    core.close_stdin();
    co_await core.wait();
  }());
}

}  // namespace
}  // namespace korvane
