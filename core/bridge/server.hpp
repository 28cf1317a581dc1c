#pragma once
// The desktop bridge: reads one command per line, runs every accepted command
// as its own coroutine, and writes exactly one response line per command plus
// any number of event lines. Nothing but protocol lines reaches the output.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/bridge/commands.hpp"
#include "core/bridge/events.hpp"
#include "core/services/emit.hpp"
#include "core/support/async.hpp"
#include "core/support/json.hpp"
#include "core/support/task_scope.hpp"

namespace korvane::services {
class ApplicationServices;
}
namespace korvane::downloads {
class DownloadRegistry;
}

namespace korvane::bridge {

// The lines standard input has given, shared with what reads it (the loop
// for a pipe, a thread of its own for a file or a terminal).
struct InputLines;
// The lines written but not yet out, shared with the loop's flush.
struct OutputLines;

class DesktopBridge {
 public:
  // `lookup` finds a command's row; tests may pass their own table.
  using CommandLookup = const Command* (*)(std::string_view);
  DesktopBridge(async::Executor executor, bool demo, int output_fd = 1, CommandLookup lookup = find_command);
  ~DesktopBridge();
  DesktopBridge(const DesktopBridge&) = delete;
  DesktopBridge& operator=(const DesktopBridge&) = delete;

  // Serves until input ends, SIGTERM or SIGINT arrives, or a shutdown is
  // requested; then stops in order (runs, downloads, open requests). A pipe
  // or socket as input is read on the loop and given back open.
  Task<void> serve(int input_fd = 0);

  // Validates one line and starts its command; returns at once.
  void accept(std::string_view raw_line);

  // The command table: runs one command (also nested ones, which write no
  // response and have no request id) and returns its result.
  Task<Json> dispatch(const std::string& command, const Json& payload, const std::string& request_id = {});

  // Writes one event line. Safe to call from any callback on the loop; it
  // never waits for anything but the write itself.
  void emit(Event event, Json data = Json::object());
  // Lines are written whole and in order, and go out together at the end of
  // the loop's current pass, so that the answers of lines that came together
  // leave in one write. This puts out what is waiting at once.
  void flush();
  void emit_nowait(Event event, Json data = Json::object()) { emit(event, std::move(data)); }
  // emit() as the services take it, for the events they report while a
  // command runs.
  services::Emit emitter();

  // Cancels an open request; false when no open request has that id.
  bool cancel_request(const std::string& id);
  bool has_request(const std::string& id) const { return requests_.count(id) > 0; }
  void request_close();
  bool closing() const { return closing_; }
  bool demo() const { return demo_; }
  const async::Executor& executor() const { return executor_; }
  services::ApplicationServices& services() { return *services_; }
  downloads::DownloadRegistry& downloads() { return *downloads_; }

  // The root a command of `scope` works in; empty for RootScope::none.
  std::filesystem::path command_root(RootScope scope, const Json& payload) const;

 private:
  Task<void> execute(std::string id, std::string command, Json payload);
  // The row of a command; fails for a name the table does not hold.
  const Command& command_row(const std::string& command) const;
  // What a row's handler runs with: the root its scope names, resolved. The
  // one place where a row's live-run refusal is made, for every command,
  // nested ones too.
  CommandContext context_for(const Command& row, const std::string& command, const Json& payload,
                             const std::string& request_id);
  void write(const std::string& line);
  void push_line(std::optional<std::string> line);
  // Lines read but not accepted when the bridge closes: each still gets its
  // one answer, "cancelled".
  void answer_unserved_lines();

  async::Executor executor_;
  bool demo_;
  CommandLookup lookup_;
  std::shared_ptr<OutputLines> output_;
  bool closing_ = false;
  // Every open request's coroutine, and each by its id.
  std::unique_ptr<async::TaskScope> commands_;
  std::map<std::string, async::TaskScope::Child> requests_;
  std::unique_ptr<async::Notifier> queue_ready_;
  std::shared_ptr<InputLines> input_;
  std::unique_ptr<services::ApplicationServices> services_;
  std::unique_ptr<downloads::DownloadRegistry> downloads_;
};

// The core's entry: serves the bridge protocol on the standard streams.
int main(int argc, char** argv);

}  // namespace korvane::bridge
