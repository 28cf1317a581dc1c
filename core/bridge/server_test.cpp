// The bridge in-process: lines in through a pipe, protocol lines out through
// another, with a small test command that holds a real child process open.
#include "core/bridge/server.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <climits>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "core/bridge/payload.hpp"
#include "core/environment/environment.hpp"
#include "core/support/errors.hpp"
#include "core/support/files.hpp"
#include "core/support/process.hpp"

namespace korvane::bridge {
namespace {

using namespace std::chrono_literals;

// The children of "test.hold", in the order they started.
std::mutex g_sleepers_mutex;
std::vector<pid_t> g_sleepers;

std::size_t sleepers_started() {
  std::lock_guard lock(g_sleepers_mutex);
  return g_sleepers.size();
}

// Holds its request open on a real child until cancelled.
Task<Json> hold_child(CommandContext&) {
  process::Options options;
  options.argv = {"sleep", "60"};
  auto child = process::Process::start(co_await asio::this_coro::executor, std::move(options));
  {
    std::lock_guard lock(g_sleepers_mutex);
    g_sleepers.push_back(child.pid());
  }
  co_await child.wait();
  co_return Json{{"finished", true}};
}

const Command* test_commands(std::string_view name) {
  static constexpr Command kHold{"test.hold", hold_child, RootScope::payload};
  if (name == kHold.name) return &kHold;
  return find_command(name);
}

struct Session {
  std::vector<Json> lines;
  std::string raw;
};

std::vector<Json> lines_of(const std::string& raw) {
  std::vector<Json> lines;
  std::size_t start = 0;
  while (start < raw.size()) {
    const auto end = raw.find('\n', start);
    if (end == std::string::npos) break;  // a line still being written
    lines.push_back(Json::parse(raw.substr(start, end - start)));
    start = end + 1;
  }
  return lines;
}

// What the bridge has written so far decides when the next input goes in.
using Condition = std::function<bool(const std::vector<Json>& lines)>;

// Input lines, each written once `ready` holds (at once without one); the
// input closes once `before_close` holds.
struct Input {
  std::string lines;
  Condition ready = nullptr;
};

// A response with this id has been written.
Condition answered(const std::string& id) {
  return [id](const std::vector<Json>& lines) {
    return std::any_of(lines.begin(), lines.end(), [&](const Json& line) {
      return line.value("type", "") == "response" && line.value("id", "") == id;
    });
  };
}

// Feeds `inputs` to a bridge, closes the input, and returns everything it
// wrote. A condition that does not hold within 30 s fails the test. With
// `from_file` the bridge reads the inputs from a file instead of a pipe (and
// the conditions are not waited for).
Session run_bridge(const std::vector<Input>& inputs, const Condition& before_close = nullptr,
                   bool from_file = false) {
  files::TemporaryDirectory folder;
  int file = -1;
  if (from_file) {
    std::string all;
    for (const Input& input : inputs) all += input.lines;
    files::write_text(folder.path() / "input", all);
    file = ::open((folder.path() / "input").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(file, 0);
  }
  int in[2], out[2];
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  std::mutex raw_mutex;
  std::string raw;
  std::thread reader([&] {
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) {
      std::lock_guard lock(raw_mutex);
      raw.append(buffer, static_cast<std::size_t>(n));
    }
  });
  auto wait_until = [&](const Condition& condition) {
    if (!condition) return;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      {
        std::lock_guard lock(raw_mutex);
        if (condition(lines_of(raw))) return;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the bridge never wrote what the next input waits for";
        return;
      }
      std::this_thread::sleep_for(5ms);
    }
  };
  std::thread writer([&] {
    for (const Input& input : from_file ? std::vector<Input>() : inputs) {
      wait_until(input.ready);
      std::string_view rest(input.lines);
      while (!rest.empty()) {
        const ssize_t n = ::write(in[1], rest.data(), rest.size());
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
    }
    wait_until(before_close);
    ::close(in[1]);
  });
  {
    asio::io_context loop;
    DesktopBridge bridge(loop.get_executor(), false, out[1], test_commands);
    asio::co_spawn(loop, bridge.serve(from_file ? file : in[0]), [&](std::exception_ptr) { loop.stop(); });
    loop.run();
  }
  writer.join();
  ::close(out[1]);
  reader.join();
  ::close(out[0]);
  // A pipe is given back open and as blocking as it came; a file's input
  // thread is detached and has seen end of input.
  EXPECT_EQ(::fcntl(in[0], F_GETFL) & O_NONBLOCK, 0) << "the bridge left its input closed or non-blocking";
  ::close(in[0]);
  if (file >= 0) ::close(file);
  return Session{lines_of(raw), raw};
}

Session run_bridge(const std::string& input) { return run_bridge({Input{input}}); }

const Json* response(const Session& session, const std::string& id) {
  const Json* found = nullptr;
  for (const auto& line : session.lines) {
    if (line.value("type", "") == "response" && line.value("id", "") == id) {
      EXPECT_EQ(found, nullptr) << "two responses for " << id;
      found = &line;
    }
  }
  return found;
}

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("KORVANE_STATE_DIR", state_.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("KORVANE_STATE_DIR"); }
  files::TemporaryDirectory state_;
};

TEST_F(BridgeTest, EveryRowIsServedOnceAndItsScopeDecidesTheRoot) {
  std::set<std::string_view> names;
  for (const Command& row : command_table()) {
    EXPECT_NE(row.handler, nullptr) << row.name;
    EXPECT_TRUE(names.insert(row.name).second) << row.name << " is listed twice";
    EXPECT_EQ(find_command(row.name), &row);
  }
  EXPECT_EQ(find_command("no.such"), nullptr);

  asio::io_context loop;
  const DesktopBridge bridge(loop.get_executor(), false, -1);
  files::TemporaryDirectory project;
  const std::filesystem::path given = std::filesystem::canonical(project.path());
  const std::filesystem::path environment = environment::environment_root();
  const Json with_root{{"root", given.string()}};
  const Json without_root = Json::object();
  EXPECT_EQ(bridge.command_root(RootScope::none, with_root), std::filesystem::path());
  EXPECT_EQ(bridge.command_root(RootScope::environment, with_root), environment);
  EXPECT_EQ(bridge.command_root(RootScope::payload_or_environment, with_root), given);
  EXPECT_EQ(bridge.command_root(RootScope::payload_or_environment, without_root), environment);
  EXPECT_EQ(bridge.command_root(RootScope::payload, with_root), given);
  EXPECT_THROW(bridge.command_root(RootScope::payload, without_root), InvalidArgument);
}

TEST_F(BridgeTest, RefusesBadLinesAndAnswersEachWithOneResponse) {
  struct Case {
    std::string line;
    std::string id;       // the id the answer carries
    std::string code;     // expected error code, empty for success
    std::string message;  // expected message (prefix), empty to skip
  };
  const std::string long_id(129, 'x');
  const std::string max_id(128, 'y');
  const std::vector<Case> cases = {
      {"not json", "invalid", "invalid_request", ""},
      {"[1,2]", "invalid", "invalid_request", ""},
      {"{}", "invalid", "invalid_request", ""},
      {R"({"id":"a"})", "a", "invalid_request", ""},
      {R"({"id":7,"command":"app.ping"})", "invalid", "invalid_request", ""},
      {R"({"id":")" + long_id + R"(","command":"app.ping"})", long_id, "invalid_request", ""},
      {R"({"id":")" + max_id + R"(","command":"app.ping"})", max_id, "", ""},
      {R"({"id":"extra","command":"app.ping","extra":1})", "extra", "invalid_request", ""},
      {R"({"id":"p2","command":"app.ping","protocol":2})", "p2", "invalid_request",
       "Unsupported protocol 2; expected 1."},
      {R"({"id":"full","protocol":1,"type":"command","command":"app.ping","payload":{}})", "full", "", ""},
      {R"({"id":"t","type":"event","command":"app.ping"})", "t", "invalid_request", ""},
      {R"({"id":"pl","command":"app.ping","payload":[]})", "pl", "invalid_request", ""},
      // Not JSON, though the parser would read the object before them.
      {R"({"id":"nul","command":"app.ping"})" + std::string(1, '\0'), "invalid", "invalid_request", ""},
      {std::string("\xEF\xBB\xBF") + R"({"id":"bom","command":"app.ping"})", "invalid", "invalid_request", ""},
      {R"({"id":"u1","command":"no.such","payload":{"root":"/"}})", "u1", "invalid_argument",
       "Unsupported desktop command: no.such"},
      // A name no row holds is refused as such, whatever its payload.
      {R"({"id":"u2","command":"no.such"})", "u2", "invalid_argument", "Unsupported desktop command: no.such"},
      {R"({"id":"r0","command":"run.status","payload":{"root":"/"}})", "r0", "invalid_argument",
       "/ is the file system's root, not a project folder: choose a project folder."},
      {R"({"id":"r1","command":"run.status","payload":{"root":"/no/such/folder"}})", "r1", "invalid_argument",
       "Project folder does not exist: /no/such/folder"},
      {R"({"id":"r2","command":"run.status","payload":{"root":"/etc/hostname"}})", "r2", "invalid_argument",
       "Project folder does not exist: /etc/hostname"},
      {R"({"id":"c0","command":"command.cancel","payload":{"request_id":"nobody"}})", "c0", "", ""},
  };
  std::string input = "\n   \n\t\n";  // blank lines produce nothing
  for (const auto& c : cases) input += c.line + "\n";
  const Session session = run_bridge(input);

  ASSERT_FALSE(session.lines.empty());
  EXPECT_EQ(session.lines.front()["event"], "bridge.ready");
  EXPECT_EQ(session.lines.size(), cases.size() + 1) << session.raw;
  // Lines refused before an id could be read all answer as "invalid".
  std::size_t invalid_expected = 0, invalid_seen = 0;
  for (const auto& c : cases) invalid_expected += c.id == "invalid";
  for (const auto& line : session.lines) {
    if (line.value("id", "") != "invalid") continue;
    ++invalid_seen;
    EXPECT_EQ(line["error"]["code"], "invalid_request");
  }
  EXPECT_EQ(invalid_seen, invalid_expected);
  for (const auto& c : cases) {
    if (c.id == "invalid") continue;
    SCOPED_TRACE(c.line.substr(0, 80));
    const Json* answer = response(session, c.id);
    ASSERT_NE(answer, nullptr);
    if (c.code.empty()) {
      EXPECT_TRUE((*answer)["ok"].get<bool>());
      EXPECT_FALSE(answer->contains("error"));
    } else {
      EXPECT_FALSE((*answer)["ok"].get<bool>());
      EXPECT_FALSE(answer->contains("data"));
      EXPECT_EQ((*answer)["error"]["code"], c.code);
      EXPECT_EQ((*answer)["error"]["detail"], Json::object());
      if (!c.message.empty()) {
        EXPECT_EQ((*answer)["error"]["message"], c.message);
      }
    }
  }
  EXPECT_EQ((*response(session, "c0"))["data"]["cancelled"], false);
}

TEST_F(BridgeTest, CancelAndDuplicateIdsAndEndOfInputStopEveryChild) {
  const std::string root = R"("root":")" + state_.path().string() + R"(")";
  {
    std::lock_guard lock(g_sleepers_mutex);
    g_sleepers.clear();
  }
  const Session session = run_bridge(
      {Input{R"({"id":"held","command":"test.hold","payload":{)" + root + "}}\n"},
       // The duplicate and the cancellation come while "held" holds its child.
       Input{R"({"id":"held","command":"app.ping"})" "\n" R"({"id":"c1","command":"command.cancel","payload":{"request_id":"held"}})" "\n",
             [](const std::vector<Json>&) { return sleepers_started() == 1; }},
       // "again" starts once the cancellation has answered "held".
       Input{R"({"id":"again","command":"test.hold","payload":{)" + root + "}}\n",
             [](const std::vector<Json>& lines) {
               return answered("c1")(lines) && std::count_if(lines.begin(), lines.end(), [](const Json& line) {
                                                  return line.value("id", "") == "held";
                                                }) == 2;
             }}},
      // The input ends while "again" holds its child.
      [](const std::vector<Json>&) { return sleepers_started() == 2; });

  const Json* duplicate = nullptr;
  int held_answers = 0;
  for (const auto& line : session.lines) {
    if (line.value("id", "") != "held") continue;
    ++held_answers;
    if (line["error"].value("code", "") == "duplicate_request") duplicate = &line;
  }
  EXPECT_EQ(held_answers, 2);  // the duplicate's refusal and the cancelled answer
  ASSERT_NE(duplicate, nullptr);
  EXPECT_EQ((*duplicate)["error"]["message"], "Request id is already active.");
  EXPECT_EQ((*response(session, "c1"))["data"]["cancelled"], true);

  // "again" was still open when input ended: the stop cancels it.
  const Json* again = response(session, "again");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ((*again)["error"]["code"], "cancelled");
  EXPECT_EQ((*again)["error"]["message"], "Command cancelled.");
  EXPECT_EQ((*again)["error"]["retryable"], true);
  std::lock_guard lock(g_sleepers_mutex);
  ASSERT_EQ(g_sleepers.size(), 2u);
  for (const pid_t sleeper : g_sleepers) {
    EXPECT_NE(::kill(sleeper, 0), 0) << "the child of a cancelled command survived";
  }
}

TEST_F(BridgeTest, SettingsNeverCarryATokenAndReadOnlyTheRootsOwnFile) {
  files::TemporaryDirectory project;
  files::write_text(project.path() / "korvane.toml",
                    "[lmstudio]\napi_token = \"secret-file-token\"\n[worker]\nmax_agents = 5\n");
  std::filesystem::create_directories(project.path() / "sub");
  ::setenv("OLLAMA_API_KEY", "secret-env-token", 1);
  const Session session = run_bridge(R"({"id":"s","command":"settings.get","payload":{"root":")" +
                                     project.path().string() + R"("}})" "\n" R"({"id":"sub","command":"settings.get","payload":{"root":")" +
                                     (project.path() / "sub").string() + R"("}})" "\n");
  ::unsetenv("OLLAMA_API_KEY");
  EXPECT_EQ(session.raw.find("-token"), std::string::npos);
  const Json& settings = (*response(session, "s"))["data"];
  EXPECT_EQ(settings["worker"]["max_agents"], 5);
  EXPECT_FALSE(settings["lmstudio"].contains("api_token"));
  EXPECT_TRUE(settings["lmstudio"].contains("base_url"));
  // A sub-folder has no korvane.toml of its own: defaults, not the parent's.
  EXPECT_EQ((*response(session, "sub"))["data"]["worker"]["max_agents"], 8);
}

// A value nested far deeper than any command needs is refused before it is
// parsed or copied (copying recursed once per level and took the stack), and
// the bridge serves on.
TEST_F(BridgeTest, RefusesDeeplyNestedLinesAndServesOn) {
  const auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  const std::string refusal = "Command line is nested more than 256 levels deep.";
  struct Case {
    std::string line;
    std::string id, message;
  };
  const std::vector<Case> cases = {
      {R"({"id":"deep","command":"app.ping","payload":{"x":)" + nested(52000) + "}}", "invalid", refusal},
      {R"({"id":)" + nested(52000) + R"(,"command":"app.ping"})", "invalid", refusal},
      {R"({"id":"k","command":"app.ping","payload":{"x":)" + nested(52000) + R"(,"y":1}})", "invalid", refusal},
      {R"({"id":"d257","command":"app.ping","payload":{"x":)" + nested(255) + "}}", "invalid", refusal},
      // 256 levels in all: the line, the payload and 254 arrays.
      {R"({"id":"d256","command":"app.ping","payload":{"x":)" + nested(254) + "}}", "d256", ""},
      {R"({"id":"s","command":"app.ping","payload":{"x":"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["}})",
       "s", ""},
      {R"({"id":"after","command":"app.ping"})", "after", ""},
  };
  std::string input;
  for (const Case& c : cases) input += c.line + "\n";
  const Session session = run_bridge(input);
  ASSERT_EQ(session.lines.size(), cases.size() + 1) << session.raw.substr(0, 2000);
  std::size_t refused = 0;
  for (const Json& line : session.lines) {
    if (line.value("id", "") != "invalid") continue;
    ++refused;
    EXPECT_EQ(line["error"]["code"], "invalid_request");
    EXPECT_EQ(line["error"]["message"], refusal);
  }
  EXPECT_EQ(refused, 4u);
  for (const char* id : {"d256", "s", "after"}) {
    const Json* answer = response(session, id);
    ASSERT_NE(answer, nullptr) << id;
    EXPECT_TRUE((*answer)["ok"].get<bool>()) << id;
  }
}

// Lines already read when "app.shutdown" closes the bridge are not dropped:
// each gets its one answer. The lines fit one pipe page, so they are all read
// at once.
TEST_F(BridgeTest, EveryLineReadBeforeTheShutdownIsAnswered) {
  std::string input = R"({"id":"bye","command":"app.shutdown"})" "\n";
  for (int i = 0; i < 60; ++i) input += R"({"id":"p)" + std::to_string(i) + R"(","command":"app.ping"})" "\n";
  input += "not json\n";
  // Under PIPE_BUF: one write, so the core reads every line before it serves
  // the first.
  ASSERT_LT(input.size(), static_cast<std::size_t>(PIPE_BUF));
  const Session session = run_bridge(input);
  EXPECT_TRUE((*response(session, "bye"))["ok"].get<bool>());
  for (int i = 0; i < 60; ++i) {
    const Json* answer = response(session, "p" + std::to_string(i));
    ASSERT_NE(answer, nullptr) << i;
    EXPECT_FALSE((*answer)["ok"].get<bool>()) << i;
    EXPECT_EQ((*answer)["error"]["code"], "cancelled") << i;
  }
  // One line for "bridge.ready", one per line of input.
  EXPECT_EQ(session.lines.size(), 1u + 1u + 60u + 1u);
}

TEST_F(BridgeTest, RefusesFoldersThatCannotBeProjects) {
  const std::string home = files::home_directory();
  struct Case {
    std::string root, message;
  };
  const std::vector<Case> cases = {
      {"/", "/ is the file system's root, not a project folder: choose a project folder."},
      {home, home + " is the home folder itself, not a project folder: choose a project folder."},
      {"~", home + " is the home folder itself, not a project folder: choose a project folder."},
      {"/tmp", "/tmp is the temporary folder itself, not a project folder: choose a project folder."},
      {"/etc", "/etc is a system folder, not a project folder: choose a project folder."},
      {"/tmp/../etc/", "/etc is a system folder, not a project folder: choose a project folder."},
      {"/usr/share", "/usr/share is a system folder, not a project folder: choose a project folder."},
      {"/home", "/home is a system folder, not a project folder: choose a project folder."},
  };
  // What the refused commands would have written, as it stands before.
  std::vector<std::filesystem::path> written;
  for (const std::string& folder : {std::string("/"), home, std::string("/tmp"), std::string("/etc")}) {
    for (const char* name : {".git", ".korvane", "korvane.toml", "opencode.json", ".gitignore"}) {
      written.push_back(std::filesystem::path(folder) / name);
    }
  }
  std::vector<bool> existed;
  for (const auto& path : written) existed.push_back(std::filesystem::exists(path));
  std::string input;
  for (std::size_t k = 0; k < cases.size(); ++k) {
    for (const char* command : {"project.inspect", "project.initialize_git", "project.preferences.update"}) {
      input += Json{{"id", std::string(command) + std::to_string(k)},
                    {"command", command},
                    {"payload", {{"root", cases[k].root}}}}
                   .dump() +
               "\n";
    }
  }
  const Session session = run_bridge(input);
  for (std::size_t k = 0; k < cases.size(); ++k) {
    for (const char* command : {"project.inspect", "project.initialize_git", "project.preferences.update"}) {
      SCOPED_TRACE(std::string(command) + " " + cases[k].root);
      const Json* answer = response(session, std::string(command) + std::to_string(k));
      ASSERT_NE(answer, nullptr);
      EXPECT_EQ((*answer)["error"]["code"], "invalid_argument");
      EXPECT_EQ((*answer)["error"]["message"], cases[k].message);
    }
  }
  for (std::size_t k = 0; k < written.size(); ++k) EXPECT_EQ(std::filesystem::exists(written[k]), existed[k]) << written[k];
}

// A pipe is read on the loop; a file, which the loop cannot wait on, by a
// thread of its own. Both give the same lines: whole ones, repaired ones,
// blank ones that answer nothing and a last one without its line end.
TEST_F(BridgeTest, AFileOnStandardInputIsAnsweredAsAPipeIs) {
  std::string input;
  for (int i = 0; i < 3000; ++i) input += R"({"id":"p)" + std::to_string(i) + R"(","command":"app.ping"})" "\n";
  input += "{\"id\":\"bad\xff\",\"command\":\"app.ping\"}\n\n  \nnot json\n";
  input += R"({"id":"last","command":"app.ping"})";
  const Session piped = run_bridge(input);
  const Session filed = run_bridge({Input{input}}, nullptr, /*from_file=*/true);
  EXPECT_EQ(piped.lines.size(), 3000u + 4u);
  EXPECT_TRUE((*response(piped, "bad\xEF\xBF\xBD"))["ok"].get<bool>());
  EXPECT_TRUE((*response(piped, "last"))["ok"].get<bool>());
  EXPECT_EQ(filed.raw, piped.raw);
}

TEST_F(BridgeTest, AnIdIsFreeAgainOnceItsRequestAnswered) {
  const std::string ping = R"({"id":"x","command":"app.ping"})" "\n";
  // The second request with the id comes once the first has been answered.
  const Session session = run_bridge({Input{ping}, Input{ping, answered("x")}});
  int answers = 0, ok = 0;
  for (const auto& line : session.lines) {
    if (line.value("id", "") != "x") continue;
    ++answers;
    ok += line.value("ok", false);
  }
  EXPECT_EQ(answers, 2) << session.raw;
  EXPECT_EQ(ok, 2) << session.raw;
}

}  // namespace
}  // namespace korvane::bridge
