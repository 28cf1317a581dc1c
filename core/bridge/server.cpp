#include "core/bridge/server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/signal_set.hpp>
#include <cerrno>
#include <clocale>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "core/bridge/commands.hpp"
#include "core/bridge/payload.hpp"
#include "core/bridge/protocol.hpp"
#include "core/downloads/registry.hpp"
#include "core/environment/environment.hpp"
#include "core/services/services.hpp"
#include "core/support/errors.hpp"
#include "core/support/guardian.hpp"
#include "core/support/log.hpp"
#include "core/support/text.hpp"

namespace korvane::bridge {
namespace {

using namespace std::chrono_literals;

// A longer line is refused without keeping it: a peer that never sends a line
// end must not be able to exhaust memory.
constexpr std::size_t kMaxLineBytes = 64 * 1024 * 1024;
constexpr const char* kOverlongMarker = "\x01overlong";

}  // namespace

// The lines standard input gives, shared by what reads it and the loop. An
// input thread blocks in read() and may outlive the bridge: it shares only
// this, and once the bridge has closed it the thread hands over and wakes
// nothing more.
struct InputLines : std::enable_shared_from_this<InputLines> {
  std::mutex mutex;
  std::deque<std::optional<std::string>> lines;
  bool open = true;
  async::Executor executor;
  async::Notifier* ready;

  // False once closed: the reader then stops. From the loop's own thread
  // the waiting loop is woken at once, from another through a post.
  bool hand_over(std::vector<std::optional<std::string>>& batch, bool on_loop = false) {
    std::lock_guard lock(mutex);
    if (!open) return false;
    if (batch.empty()) return true;
    for (auto& line : batch) lines.push_back(std::move(line));
    batch.clear();
    if (on_loop) {
      ready->notify();
    } else {
      // Never run inline, so the lock is not held when it runs.
      asio::post(executor, [self = shared_from_this()] {
        std::lock_guard again(self->mutex);
        if (self->open) self->ready->notify();
      });
    }
    return true;
  }
  std::optional<std::optional<std::string>> take() {
    std::lock_guard lock(mutex);
    if (lines.empty()) return std::nullopt;
    auto line = std::move(lines.front());
    lines.pop_front();
    return line;
  }
  void close() {
    std::lock_guard lock(mutex);
    open = false;
  }
};

struct OutputLines : std::enable_shared_from_this<OutputLines> {
  std::mutex mutex;
  int fd;
  std::string waiting;
  bool flush_posted = false;

  // Writes what waits; the caller holds the lock.
  void write_waiting() {
    std::string_view rest(waiting);
    while (!rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // a closed or broken output: the lines are lost
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    waiting.clear();
  }
};

namespace {

// Past this much waiting output the lines go out at once, so that a burst
// never holds much in memory.
constexpr std::size_t kFlushBytes = 256 * 1024;

// Cuts what standard input gives into lines (end of input ends the last
// one), repairing invalid UTF-8. A line longer than kMaxLineBytes becomes
// the overlong marker, and the rest of it is dropped as it comes.
class LineCutter {
 public:
  void cut(std::string_view chunk, std::vector<std::optional<std::string>>& batch) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      if (chunk[i] != '\n') continue;
      if (!discarding_) {
        // A line read whole in this chunk is taken straight from it.
        std::string_view line = chunk.substr(start, i + 1 - start);
        if (!pending_.empty()) {
          pending_.append(line);
          line = pending_;
        }
        batch.emplace_back(text::is_valid_utf8(line) ? std::string(line) : text::repair_utf8(line));
      }
      pending_.clear();
      discarding_ = false;
      start = i + 1;
    }
    if (!discarding_) pending_.append(chunk.substr(start));
    if (!discarding_ && pending_.size() > kMaxLineBytes) {
      batch.emplace_back(std::string(kOverlongMarker));
      pending_.clear();
      discarding_ = true;
    }
  }
  void end(std::vector<std::optional<std::string>>& batch) {
    if (!pending_.empty() && !discarding_) batch.emplace_back(text::repair_utf8(pending_));
    batch.emplace_back(std::nullopt);
  }

 private:
  std::string pending_;
  bool discarding_ = false;
};

// Reads standard input on its own thread, for input the loop cannot wait on
// (a file, a terminal), and hands the lines of each read to the loop
// together, so that lines that arrived together are all taken before any
// one of them is served. It touches nothing but `lines`.
void read_input(int fd, std::shared_ptr<InputLines> lines) {
  LineCutter cutter;
  std::vector<char> buffer(65536);
  std::vector<std::optional<std::string>> batch;
  while (true) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    cutter.cut(std::string_view(buffer.data(), static_cast<std::size_t>(n)), batch);
    if (!lines->hand_over(batch)) return;
  }
  cutter.end(batch);
  lines->hand_over(batch);
}

// A pipe or a socket is read on the loop itself, the same way: a thread
// between the two cost a wake-up of each thread per read, which was most of
// the time a burst of commands waited. The descriptor is lent: it is given
// back open, in the blocking mode it came in, when the reading ends.
Task<void> read_pipe(asio::posix::stream_descriptor pipe, std::shared_ptr<InputLines> lines) {
  struct GiveBack {
    asio::posix::stream_descriptor& pipe;
    int flags;
    ~GiveBack() { ::fcntl(pipe.release(), F_SETFL, flags); }
  } give_back{pipe, ::fcntl(pipe.native_handle(), F_GETFL)};
  LineCutter cutter;
  std::vector<char> buffer(65536);
  std::vector<std::optional<std::string>> batch;
  while (true) {
    std::error_code error;
    const std::size_t n =
        co_await pipe.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
    if (error == asio::error::operation_aborted) co_return;  // the bridge stops reading
    if (error || n == 0) break;
    cutter.cut(std::string_view(buffer.data(), n), batch);
    if (!lines->hand_over(batch, /*on_loop=*/true)) co_return;
  }
  cutter.end(batch);
  lines->hand_over(batch, /*on_loop=*/true);
}

// Whether the loop can wait for the descriptor to become readable.
bool pollable(int fd) {
  struct stat status {};
  return ::fstat(fd, &status) == 0 && (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode));
}

}  // namespace

DesktopBridge::DesktopBridge(async::Executor executor, bool demo, int output_fd, CommandLookup lookup)
    : executor_(std::move(executor)),
      demo_(demo),
      lookup_(lookup),
      output_(std::make_shared<OutputLines>()),
      commands_(std::make_unique<async::TaskScope>(executor_)),
      queue_ready_(std::make_unique<async::Notifier>(executor_)),
      input_(std::make_shared<InputLines>()),
      services_(std::make_unique<services::ApplicationServices>(/*project_scoped_config=*/true)),
      downloads_(std::make_unique<downloads::DownloadRegistry>(executor_)) {
  input_->executor = executor_;
  input_->ready = queue_ready_.get();
  output_->fd = output_fd;
}

DesktopBridge::~DesktopBridge() {
  input_->close();
  flush();
}

void DesktopBridge::write(const std::string& line) {
  std::lock_guard lock(output_->mutex);
  output_->waiting += line;
  if (output_->waiting.size() >= kFlushBytes) {
    output_->write_waiting();
    return;
  }
  if (output_->flush_posted) return;
  output_->flush_posted = true;
  asio::post(executor_, [output = output_] {
    std::lock_guard again(output->mutex);
    output->flush_posted = false;
    output->write_waiting();
  });
}

void DesktopBridge::flush() {
  std::lock_guard lock(output_->mutex);
  output_->write_waiting();
}

void DesktopBridge::emit(Event event, Json data) { write(event_line(records::name(event), data)); }

services::Emit DesktopBridge::emitter() {
  return [this](Event event, Json data) { emit(event, std::move(data)); };
}

void DesktopBridge::push_line(std::optional<std::string> line) {
  std::vector<std::optional<std::string>> batch;
  batch.push_back(std::move(line));
  input_->hand_over(batch);
}

void DesktopBridge::request_close() {
  closing_ = true;
  queue_ready_->notify();
}

bool DesktopBridge::cancel_request(const std::string& id) {
  auto it = requests_.find(id);
  if (it == requests_.end()) return false;
  // Emitted later, so that a request cancelling itself still answers first.
  asio::post(executor_, [request = it->second]() mutable { request.cancel(); });
  return true;
}

void DesktopBridge::accept(std::string_view raw_line) {
  std::string request_id = "invalid";
  if (raw_line == kOverlongMarker) {
    write(error_line(request_id, {"invalid_request",
                                  "Command line is longer than " + std::to_string(kMaxLineBytes) + " bytes.", false,
                                  Json::object()}));
    return;
  }
  std::optional<DesktopCommand> command;
  try {
    command.emplace(read_command_line(raw_line, request_id));
  } catch (const std::exception& error) {
    write(error_line(request_id, {"invalid_request", text::trim(error.what()), false, Json::object()}));
    return;
  }
  // The id is taken before the command starts: the start may run it at once,
  // and a command that answers before it ever waits frees its id right away.
  if (!requests_.try_emplace(command->id).second) {
    write(error_line(command->id, {"duplicate_request", "Request id is already active.", false, Json::object()}));
    return;
  }
  const std::string& id = command->id;
  auto child = commands_->spawn(execute(id, std::move(command->command), std::move(command->payload)));
  if (auto it = requests_.find(id); it != requests_.end()) it->second = std::move(child);
}

Task<void> DesktopBridge::execute(std::string id, std::string command, Json payload) {
  std::string line;
  try {
    // The row's handler is awaited here rather than through dispatch(): a
    // coroutine frame less for every request.
    const Command& row = command_row(command);
    CommandContext context = context_for(row, command, payload, id);
    const Json result = co_await row.handler(context);
    line = response_line(id, result);
  } catch (...) {
    line = error_line(id, error_for(std::current_exception()));
  }
  // The id is free again before the answer is out: a client may send the
  // same id as soon as it reads the answer.
  requests_.erase(id);
  write(line);
}

std::filesystem::path DesktopBridge::command_root(RootScope scope, const Json& payload) const {
  switch (scope) {
    case RootScope::none:
      return {};
    case RootScope::environment:
      return environment::environment_root();
    case RootScope::payload_or_environment:
      return has_payload_root(payload) ? payload_root(payload) : environment::environment_root();
    case RootScope::payload:
      break;
  }
  return payload_root(payload);
}

const Command& DesktopBridge::command_row(const std::string& command) const {
  const Command* row = lookup_(command);
  if (!row) throw InvalidArgument("Unsupported desktop command: " + command);
  return *row;
}

CommandContext DesktopBridge::context_for(const Command& row, const std::string& command, const Json& payload,
                                         const std::string& request_id) {
  CommandContext context{*this, command, payload, command_root(row.scope, payload), request_id};
  if (!row.refused_while_live.empty() && services_->has_live_runs()) {
    throw CoreError(std::string(row.refused_while_live));
  }
  return context;
}

Task<Json> DesktopBridge::dispatch(const std::string& command, const Json& payload, const std::string& request_id) {
  const Command& row = command_row(command);
  CommandContext context = context_for(row, command, payload, request_id);
  co_return co_await row.handler(context);
}

Task<void> DesktopBridge::serve(int input_fd) {
  asio::signal_set signals(executor_, SIGTERM, SIGINT);
  signals.async_wait([this](const std::error_code& error, int) {
    if (error) return;
    closing_ = true;
    push_line(std::nullopt);
  });

  async::TaskScope reading(executor_);
  if (pollable(input_fd)) {
    reading.spawn(read_pipe(asio::posix::stream_descriptor(executor_, input_fd), input_));
  } else {
    std::thread input(read_input, input_fd, input_);
    input.detach();  // it blocks in read() and must not hold the process open
  }

  emit(Event::bridge_ready, Json{{"pid", static_cast<std::int64_t>(::getpid())}, {"version", VERSION}});
  flush();
  // The guardian is forked once the ready line is out and before any
  // command can start a child: the peer reads the line while the fork runs,
  // and the core is still small, so the guardian shares little memory.
  process::guardian::ensure_started();

  while (!closing_) {
    auto next = input_->take();
    if (!next) {
      co_await queue_ready_->wait_for(250ms);
      continue;
    }
    std::optional<std::string> line = std::move(*next);
    if (!line) break;
    if (text::is_blank(*line)) continue;
    accept(*line);
  }

  // Stop in order: lines read but not served answer "cancelled"; every live
  // run is aborted; every download is cancelled and given up to 10 s to
  // unwind; then every open request is cancelled and answers "cancelled"
  // while the output is still open; wait for them at most 3 s.
  answer_unserved_lines();
  services_->abort_all();
  co_await downloads_->cancel(std::nullopt, {}, 10s);
  commands_->cancel();
  co_await commands_->join_until(async::Clock::now() + 3s);
  co_await reading.close();
  answer_unserved_lines();
  flush();
  std::error_code ignored;
  signals.cancel(ignored);
}

void DesktopBridge::answer_unserved_lines() {
  while (auto next = input_->take()) {
    const std::optional<std::string> line = std::move(*next);
    if (!line || text::is_blank(*line)) continue;
    std::string request_id = "invalid";
    if (*line != kOverlongMarker) {
      try {
        read_command_line(*line, request_id);
      } catch (const std::exception&) {
        // Its id is all that is needed, when it has one.
      }
    }
    write(error_line(request_id, {"cancelled", "Command cancelled.", true, Json::object()}));
  }
}

int main(int argc, char** argv) {
  // Only the character type matters: every other category of C.UTF-8 is
  // the C locale's, and loading them all is a dozen files at each start.
  std::setlocale(LC_CTYPE, "C.UTF-8");
  // Writing to a closed output must not end the core; the write fails instead.
  ::signal(SIGPIPE, SIG_IGN);
  bool demo = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--demo") == 0) demo = true;
  }
  asio::io_context loop;
  DesktopBridge bridge(loop.get_executor(), demo);
  asio::co_spawn(loop, bridge.serve(), [&loop](std::exception_ptr error) {
    if (error) log::error("The bridge stopped: " + error_text(error));
    loop.stop();
  });
  loop.run();
  // Leave without running destructors: the input thread may still be
  // blocked in read(), and everything that had to finish has finished.
  bridge.flush();
  std::fflush(nullptr);
  ::_exit(0);
}

}  // namespace korvane::bridge
