#include "core/bridge/server.hpp"

#include <signal.h>
#include <unistd.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <cerrno>
#include <clocale>
#include <cstring>
#include <thread>

#include "core/bridge/commands.hpp"
#include "core/bridge/payload.hpp"
#include "core/bridge/protocol.hpp"
#include "core/downloads/registry.hpp"
#include "core/environment/environment.hpp"
#include "core/services/services.hpp"
#include "core/support/errors.hpp"
#include "core/support/log.hpp"
#include "core/support/text.hpp"

namespace korvane::bridge {
namespace {

using namespace std::chrono_literals;

// A longer line is refused without keeping it: a peer that never sends a line
// end must not be able to exhaust memory.
constexpr std::size_t kMaxLineBytes = 64 * 1024 * 1024;
constexpr const char* kOverlongMarker = "\x01overlong";

// Reads standard input on its own thread and hands every line to the loop.
// It touches nothing else; at end of input it hands over an end marker.
void read_input(int fd, async::Executor executor, std::function<void(std::optional<std::string>)> push) {
  std::string pending;
  bool discarding = false;
  std::vector<char> buffer(65536);
  while (true) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::size_t start = 0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
      if (buffer[i] != '\n') continue;
      if (!discarding) {
        pending.append(buffer.data() + start, i + 1 - start);
        asio::post(executor, [push, line = text::repair_utf8(pending)]() mutable { push(std::move(line)); });
      }
      pending.clear();
      discarding = false;
      start = i + 1;
    }
    if (!discarding) pending.append(buffer.data() + start, static_cast<std::size_t>(n) - start);
    if (!discarding && pending.size() > kMaxLineBytes) {
      asio::post(executor, [push] { push(std::string(kOverlongMarker)); });
      pending.clear();
      discarding = true;
    }
  }
  if (!pending.empty() && !discarding) {
    asio::post(executor, [push, line = text::repair_utf8(pending)]() mutable { push(std::move(line)); });
  }
  asio::post(executor, [push] { push(std::nullopt); });
}

}  // namespace

struct DesktopBridge::Request {
  asio::cancellation_signal cancel;
};

DesktopBridge::DesktopBridge(async::Executor executor, bool demo, int output_fd, CommandLookup lookup)
    : executor_(std::move(executor)),
      demo_(demo),
      output_fd_(output_fd),
      lookup_(lookup),
      queue_ready_(std::make_unique<async::Notifier>(executor_)),
      requests_done_(std::make_unique<async::Notifier>(executor_)),
      services_(std::make_unique<services::ApplicationServices>(/*project_scoped_config=*/true)),
      downloads_(std::make_unique<downloads::DownloadRegistry>(executor_)) {}

DesktopBridge::~DesktopBridge() = default;

void DesktopBridge::write(const std::string& line) {
  std::lock_guard lock(write_mutex_);
  std::string_view rest(line);
  while (!rest.empty()) {
    const ssize_t n = ::write(output_fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a closed or broken output: the line is lost
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void DesktopBridge::emit(std::string_view event, Json data) { write(event_line(event, data)); }

void DesktopBridge::push_line(std::optional<std::string> line) {
  queue_.push_back(std::move(line));
  queue_ready_->notify();
}

void DesktopBridge::request_close() {
  closing_ = true;
  queue_ready_->notify();
}

bool DesktopBridge::cancel_request(const std::string& id) {
  auto it = requests_.find(id);
  if (it == requests_.end()) return false;
  // Emitted later, so that a request cancelling itself still answers first.
  asio::post(executor_, [request = it->second] { request->cancel.emit(asio::cancellation_type::terminal); });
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
  DesktopCommand command;
  try {
    const Json value = json::parse(raw_line);
    if (value.is_object()) {
      if (auto id = json::get_string(value, "id")) request_id = *id;
    }
    command = DesktopCommand::from_json(value);
    if (command.protocol != PROTOCOL_VERSION) {
      throw InvalidArgument("Unsupported protocol " + std::to_string(command.protocol) + "; expected 1.");
    }
  } catch (const std::exception& error) {
    write(error_line(request_id, {"invalid_request", text::trim(error.what()), false, Json::object()}));
    return;
  }
  if (requests_.count(command.id)) {
    write(error_line(command.id, {"duplicate_request", "Request id is already active.", false, Json::object()}));
    return;
  }
  auto request = std::make_shared<Request>();
  requests_.emplace(command.id, request);
  asio::co_spawn(executor_, execute(command.id, std::move(command.command), std::move(command.payload)),
                 asio::bind_cancellation_slot(request->cancel.slot(), [this, id = command.id](std::exception_ptr) {
                   // Forget the request after the completion has unwound.
                   asio::post(executor_, [this, id] {
                     requests_.erase(id);
                     if (requests_.empty()) requests_done_->notify();
                   });
                 }));
}

Task<void> DesktopBridge::execute(std::string id, std::string command, Json payload) {
  std::string line;
  try {
    const Json result = co_await dispatch(command, payload, id);
    line = response_line(id, result);
  } catch (...) {
    line = error_line(id, error_for(std::current_exception()));
  }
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

Task<Json> DesktopBridge::dispatch(const std::string& command, const Json& payload, const std::string& request_id) {
  const Command* row = lookup_(command);
  if (!row) throw InvalidArgument("Unsupported desktop command: " + command);
  CommandContext context{*this, command, payload, command_root(row->scope, payload), request_id};
  co_return co_await row->handler(context);
}

Task<void> DesktopBridge::serve(int input_fd) {
  asio::signal_set signals(executor_, SIGTERM, SIGINT);
  signals.async_wait([this](const std::error_code& error, int) {
    if (error) return;
    closing_ = true;
    push_line(std::nullopt);
  });

  std::thread input(read_input, input_fd, executor_,
                    [this](std::optional<std::string> line) { push_line(std::move(line)); });
  input.detach();  // it blocks in read() and must not hold the process open

  emit("bridge.ready", Json{{"pid", static_cast<std::int64_t>(::getpid())}, {"version", VERSION}});

  while (!closing_) {
    if (queue_.empty()) {
      co_await queue_ready_->wait_for(250ms);
      continue;
    }
    std::optional<std::string> line = std::move(queue_.front());
    queue_.pop_front();
    if (!line) break;
    if (text::is_blank(*line)) continue;
    accept(*line);
  }

  // Stop in order: every live run is aborted; every download is cancelled
  // and given up to 10 s to unwind; then every open request is cancelled and
  // answers "cancelled" while the output is still open; wait for them at
  // most 3 s.
  services_->abort_all();
  co_await downloads_->cancel(std::nullopt, {}, 10s);
  for (auto& [id, request] : requests_) request->cancel.emit(asio::cancellation_type::terminal);
  const auto deadline = async::Clock::now() + 3s;
  while (!requests_.empty() && async::Clock::now() < deadline) {
    co_await requests_done_->wait_for(deadline - async::Clock::now());
  }
  std::error_code ignored;
  signals.cancel(ignored);
}

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "C.UTF-8");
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
  std::fflush(nullptr);
  ::_exit(0);
}

}  // namespace korvane::bridge
