/*
 * Sets up fakes and scratch folders for driving an agent and an inference server. FakeServer
 * writes its script to a temporary folder, starts the fake as a child process, reads the chosen
 * port from the child's stdout, and from then on talks to it over HTTP on the loopback address.
 * AgentHome lays out a private home folder and builds the environment and provider settings that
 * point an agent at such a server. The git helpers return shell script text; writing it out and
 * placing it on a path is left to the caller.
 */
#include "tests/fakes/harness.hpp"

#include <httplib.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <cstdlib>
#include <stdexcept>

#include "core/support/files.hpp"
#include "core/support/process.hpp"

namespace korvane::fakes {

namespace fs = std::filesystem;

namespace {

// Runs `task` on `loop` until it ends; the loop is the one the server's
// process belongs to.
template <class T>
T run_on(asio::io_context& loop, Task<T> task) {
  auto future = asio::co_spawn(loop, std::move(task), asio::use_future);
  // A loop that has run out of work stays stopped, and run() would then return at once. The
  // constructor and the destructor both come through here, so the second task depends on this
  // restart.
  loop.restart();
  loop.run();
  // Rethrows whatever the task threw.
  return future.get();
}

// Throws on a transport failure and on any status but 200, naming the request, so callers only see
// a parsed body.
Json checked(const httplib::Result& result, const std::string& what) {
  if (!result) throw std::runtime_error(what + ": " + httplib::to_string(result.error()));
  if (result->status != 200) throw std::runtime_error(what + " answered " + std::to_string(result->status) + ": " + result->body);
  return Json::parse(result->body);
}

}  // namespace

fs::path fake_inference_path() { return KORVANE_FAKE_INFERENCE_PATH; }
fs::path fake_lms_path() { return KORVANE_FAKE_LMS_PATH; }
fs::path fake_tools_folder() { return fake_lms_path().parent_path(); }

// Keeps the existing settings and appends to them. The leading newline protects against a last
// line without one. The file must not already hold a [worker] table, since TOML forbids defining a
// table twice.
void run_agents_unconfined(const fs::path& state_folder) {
  const fs::path file = state_folder / "environment" / "korvane.toml";
  fs::create_directories(file.parent_path());
  files::write_text(file, files::read_text_if_exists(file).value_or("") + "\n[worker]\nunconfined = true\n");
}

// The script drops a leading "-c core.hooksPath=/dev/null" and supplies its own hooks path, so
// "git -c core.hooksPath=/dev/null commit" runs as "git -c core.hooksPath='<hooks>' commit". The
// shell lines in `middle` run after that shift and must end with a newline, because exec follows
// directly. Real git is looked up now and embedded in the text.
std::string git_running_hooks(const fs::path& hooks, const std::string& middle) {
  const std::string real = process::find_on_path("git", std::getenv("PATH"));
  return "#!/bin/sh\n"
         "if [ \"$1\" = -c ] && [ \"$2\" = core.hooksPath=/dev/null ]; then shift 2; fi\n" +
         middle + "exec '" + (real.empty() ? std::string("/usr/bin/git") : real) + "' -c core.hooksPath='" +
         hooks.string() + "' \"$@\"\n";
}

// `pattern` goes unquoted into a shell case and is matched against the arguments joined by spaces,
// with one more at each end, so *" commit "* matches a whole word. mkdir succeeds for just one
// caller, so only the first matching call stops; later ones pass through. That call records its
// pid and loops until killed, either before git runs or, with `after`, once git has finished.
std::string git_stopping_at(const std::string& pattern, const fs::path& pids, bool after) {
  const std::string real = process::find_on_path("git", std::getenv("PATH"));
  const std::string stop = "if [ $stopping = yes ]; then\n"
                           "  echo $$ >> '" + pids.string() + "'\n"
                           "  while :; do sleep 0.05; done\n"
                           "fi\n";
  return "#!/bin/sh\n"
         "stopping=no\n"
         "case \" $* \" in " + pattern + ") mkdir '" + pids.string() + ".once' 2>/dev/null && stopping=yes ;; esac\n" +
         (after ? "" : stop) + "'" + (real.empty() ? std::string("/usr/bin/git") : real) + "' \"$@\"\n" +
         "status=$?\n" + (after ? stop : "") + "exit $status\n";
}

fs::path opencode_path() {
  // An empty variable counts as unset.
  if (const char* configured = std::getenv("KORVANE_OPENCODE_BIN"); configured && *configured) return configured;
  return fs::path(KORVANE_SOURCE_DIR) / ".tools" / "opencode" / "opencode";
}

// ------------------------------------------------------------------ server

struct FakeServer::Impl {
  // Declared before `child` so that it is destroyed after it; the child is started on this loop's
  // executor.
  asio::io_context loop;
  files::TemporaryDirectory folder{"korvane-fake-"};
  std::optional<process::Process> child;
  int port = 0;

  httplib::Client client() const {
    httplib::Client out("127.0.0.1", port);
    out.set_read_timeout(30);
    return out;
  }
};

FakeServer::FakeServer(const std::string& flavor, const Json& script, const std::string& token,
                       const std::vector<std::string>& arguments)
    : impl_(std::make_unique<Impl>()) {
  const fs::path script_file = impl_->folder.path() / "script.json";
  files::write_text(script_file, script.dump(2));
  process::Options spawn;
  spawn.argv = {fake_inference_path().string(), "--flavor", flavor, "--port", "0", "--script", script_file.string()};
  if (!token.empty()) {
    spawn.argv.push_back("--token");
    spawn.argv.push_back(token);
  }
  for (const auto& argument : arguments) spawn.argv.push_back(argument);
  spawn.stdout_mode = process::Stream::pipe;
  spawn.stderr_mode = process::Stream::inherit;
  impl_->child.emplace(process::Process::start(impl_->loop.get_executor(), std::move(spawn)));

  // Output may arrive in pieces, so it is gathered up to the first newline. For "listening
  // 41234\n", substr(10) leaves "41234\n" and stoi stops at the newline. The coroutine uses this
  // closure's capture, so the closure must live until run_on returns.
  auto read_port = [this]() -> Task<std::optional<int>> {
    std::string line;
    char buffer[256];
    while (line.find('\n') == std::string::npos) {
      const std::size_t n = co_await impl_->child->read_stdout(buffer);
      if (n == 0) co_return std::nullopt;
      line.append(buffer, n);
    }
    if (line.rfind("listening ", 0) != 0) co_return std::nullopt;
    co_return std::stoi(line.substr(10));
  };
  const auto port = run_on(impl_->loop, async::with_timeout(read_port(), std::chrono::seconds(30)));
  // The outer optional is empty on timeout, the inner one when output ended early or had another
  // form. Throwing here skips the destructor, but impl_ is complete and still cleans up its
  // members.
  if (!port || !*port) throw std::runtime_error("the fake inference server did not start");
  impl_->port = **port;
}

FakeServer::~FakeServer() {
  try {
    if (impl_->child) run_on(impl_->loop, impl_->child->stop(std::chrono::seconds(5)));
  } catch (const std::exception&) {
    // The child is still killed and reaped when it is destroyed.
  }
}

int FakeServer::port() const { return impl_->port; }
std::string FakeServer::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

Json FakeServer::state() const { return checked(impl_->client().Get("/__fake/state"), "/__fake/state"); }

Json FakeServer::requests(std::uint64_t after) const {
  const std::string path = "/__fake/requests?after=" + std::to_string(after);
  return checked(impl_->client().Get(path.c_str()), path);
}

// The reply is discarded, yet it must still be status 200 with a JSON body, or checked() throws.
void FakeServer::set_script(const Json& script) const {
  checked(impl_->client().Post("/__fake/script", script.dump(), "application/json"), "/__fake/script");
}

Environment FakeServer::lms_environment() const { return {{"KORVANE_FAKE_INFERENCE_URL", url()}}; }

// ------------------------------------------------------------------ agent home

struct AgentHome::Impl {
  files::TemporaryDirectory folder{"korvane-agent-home-"};
};

AgentHome::AgentHome() : impl_(std::make_unique<Impl>()) {
  const fs::path root = impl_->folder.path();
  // environment() points the XDG variables at these same four folders.
  for (const char* sub : {"config", "data", "cache", "state"}) fs::create_directories(root / sub);
  // Without these the agent starts an npm install of its plugin package,
  // which fails offline but leaves noise and work behind.
  const fs::path plugin = root / "config" / "opencode";
  fs::create_directories(plugin / "node_modules");
  files::write_text(plugin / "package.json", R"({"dependencies":{"@opencode-ai/plugin":"*"}})");
  files::write_text(plugin / "package-lock.json",
                    R"({"lockfileVersion":3,"packages":{"":{"dependencies":{"@opencode-ai/plugin":"*"}}}})");
}

AgentHome::~AgentHome() = default;

const fs::path& AgentHome::path() const { return impl_->folder.path(); }

Environment AgentHome::environment(const Json& config) const {
  const fs::path root = path();
  return {{"HOME", root.string()},
          {"XDG_CONFIG_HOME", (root / "config").string()},
          {"XDG_DATA_HOME", (root / "data").string()},
          {"XDG_CACHE_HOME", (root / "cache").string()},
          {"XDG_STATE_HOME", (root / "state").string()},
          {"OPENCODE_DISABLE_MODELS_FETCH", "1"},
          {"OPENCODE_DISABLE_AUTOUPDATE", "1"},
          {"OPENCODE_CONFIG_CONTENT", config.dump()}};
}

Json AgentHome::provider_config(const std::string& server_url, const std::vector<std::string>& models,
                                const std::string& api_key) {
  // Starts as an object so that an empty model list is written as {} and not null.
  Json catalogue = Json::object();
  for (const auto& model : models) catalogue[model] = {{"name", model}};
  Json options = {{"baseURL", server_url + "/v1"}};
  if (!api_key.empty()) options["apiKey"] = api_key;
  return Json{{"provider",
               {{"korvane",
                 {{"npm", "@ai-sdk/openai-compatible"}, {"name", "Fake"}, {"options", options}, {"models", catalogue}}}}}};
}

}  // namespace korvane::fakes
